// @vitest-environment jsdom
import { act } from 'react';
import { renderedPerTest } from '../test-utils/react-host.ts';
import { describe, expect, it, vi } from 'vitest';
import { groupHeadings, nextEnabled, Select, type SelectOption } from './Select.tsx';

const dom = renderedPerTest();

function mount(props: { value: unknown; options: SelectOption<unknown>[]; disabled?: boolean }) {
  const onChange = vi.fn();
  dom.render(<Select ariaLabel="Pick" {...props} onChange={onChange} />);
  const trigger = dom.host!.querySelector('button[aria-haspopup="listbox"]') as HTMLButtonElement;
  return { onChange, trigger };
}

const key = (el: Element, k: string) => {
  const ev = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
  act(() => {
    el.dispatchEvent(ev);
  });
  return ev;
};
const options = () => [...document.querySelectorAll('[role="option"]')] as HTMLButtonElement[];
const listbox = () => document.querySelector('[role="listbox"]');

const abc: SelectOption<string>[] = [
  { value: 'a', label: 'Alpha' },
  { value: 'b', label: 'Beta' },
  { value: 'c', label: 'Gamma' },
];

describe('groupHeadings', () => {
  it.each([
    ['A, A, B, A shows A, B, A', ['A', 'A', 'B', 'A'], ['A', null, 'B', 'A']],
    ['no groups shows none', [undefined, undefined], [null, null]],
    ['an ungrouped option between two of one group repeats the heading', ['A', undefined, 'A'], ['A', null, 'A']],
  ])('%s', (_name, groups, expected) => {
    expect(groupHeadings(groups.map((group) => ({ group })))).toEqual(expected);
  });
});

describe('nextEnabled', () => {
  const opts = (disabled: boolean[]) => disabled.map((d) => ({ disabled: d }));
  it.each([
    ['down from the last wraps to the first', [false, false, false], 2, 1, 0],
    ['up from the first wraps to the last', [false, false, false], 0, -1, 2],
    ['skips disabled ones', [false, true, false], 0, 1, 2],
    ['stays on the only enabled one', [true, false, true], 1, 1, 1],
    ['stays on the only enabled one going up', [true, false, true], 1, -1, 1],
    ['from no option goes to the first enabled', [true, false, false], -1, -1, 1],
    ['from a disabled option goes to the first enabled', [true, false, false], 0, 1, 1],
  ] as const)('%s', (_name, disabled, from, step, expected) => {
    expect(nextEnabled(opts([...disabled]), from, step)).toBe(expected);
  });
});

describe('Select', () => {
  it('shows the chosen label, and nothing for a value no option has', () => {
    const { trigger } = mount({ value: 'b', options: abc });
    expect(trigger.textContent).toBe('Beta');
    act(() => dom.root!.render(<Select ariaLabel="Pick" value="zz" options={abc} onChange={() => {}} />));
    expect(trigger.textContent).toBe('');
  });

  it('opens on click and focuses the current option; choosing calls onChange, closes and refocuses the button', () => {
    const { trigger, onChange } = mount({ value: 'b', options: abc });
    act(() => trigger.click());
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    expect(document.activeElement).toBe(options()[1]);
    expect(options()[1].getAttribute('aria-selected')).toBe('true');
    act(() => options()[2].click());
    expect(onChange).toHaveBeenCalledWith('c');
    expect(listbox()).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it('a click on the button while open closes the list and keeps the focus on the button', () => {
    const { trigger, onChange } = mount({ value: 'a', options: abc });
    act(() => trigger.click());
    expect(getComputedStyle(trigger).zIndex).toBe('1001');
    act(() => trigger.click());
    expect(listbox()).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(onChange).not.toHaveBeenCalled();
  });

  it('focuses the first option when the value is unknown', () => {
    const { trigger } = mount({ value: 'zz', options: abc });
    act(() => trigger.click());
    expect(document.activeElement).toBe(options()[0]);
  });

  it('with a disabled placeholder as the value, the keyboard alone opens the list, moves and chooses', () => {
    const placeholder: SelectOption<string>[] = [{ value: '', label: 'Which app…', disabled: true }, ...abc];
    const { trigger, onChange } = mount({ value: '', options: placeholder });
    expect(trigger.textContent).toBe('Which app…');
    trigger.focus();
    key(trigger, 'ArrowDown');
    expect(document.activeElement).toBe(options()[1]);
    key(document.activeElement!, 'ArrowDown');
    expect(document.activeElement).toBe(options()[2]);
    act(() => (document.activeElement as HTMLButtonElement).click());
    expect(onChange).toHaveBeenCalledWith('b');
    expect(document.activeElement).toBe(trigger);
  });

  it.each(['ArrowDown', 'Enter', ' '])('opens with the key %j and suppresses its default', (k) => {
    const { trigger } = mount({ value: 'a', options: abc });
    const ev = key(trigger, k);
    expect(ev.defaultPrevented).toBe(true);
    expect(listbox()).not.toBeNull();
  });

  it('never opens while disabled', () => {
    const { trigger } = mount({ value: 'a', options: abc, disabled: true });
    act(() => trigger.click());
    key(trigger, 'ArrowDown');
    expect(listbox()).toBeNull();
  });

  it('arrow keys wrap and skip disabled options', () => {
    const { trigger } = mount({ value: 'a', options: [abc[0], { ...abc[1], disabled: true }, abc[2]] });
    act(() => trigger.click());
    key(document.activeElement!, 'ArrowDown');
    expect(document.activeElement).toBe(options()[2]);
    key(document.activeElement!, 'ArrowDown');
    expect(document.activeElement).toBe(options()[0]);
    key(document.activeElement!, 'ArrowUp');
    expect(document.activeElement).toBe(options()[2]);
  });

  it('Escape closes and returns the focus to the button, without reaching a dialog that listens on the window', () => {
    const { trigger } = mount({ value: 'a', options: abc });
    const onWindowKey = vi.fn();
    window.addEventListener('keydown', onWindowKey);
    act(() => trigger.click());
    key(document.activeElement!, 'Escape');
    window.removeEventListener('keydown', onWindowKey);
    expect(listbox()).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(onWindowKey).not.toHaveBeenCalled();
  });

  it.each([
    ['a click on the layer', () => document.querySelector('[data-testid="select-layer"]')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), true],
    ['a page scroll', () => document.dispatchEvent(new Event('scroll')), true],
    ['a window resize', () => window.dispatchEvent(new Event('resize')), true],
    ['a scroll of the list itself', () => listbox()!.dispatchEvent(new Event('scroll')), false],
  ])('%s closes the list: %s', (_name, act_, closes) => {
    const { trigger } = mount({ value: 'a', options: abc });
    act(() => trigger.click());
    act(() => {
      act_();
    });
    expect(listbox() === null).toBe(closes);
  });

  it('draws group headings where the group changes', () => {
    const { trigger } = mount({
      value: 1,
      options: ['A', 'A', 'B', 'A'].map((group, i) => ({ value: i, label: 'o' + i, group })),
    });
    act(() => trigger.click());
    expect([...document.querySelectorAll('.tq-select-group')].map((e) => e.textContent)).toEqual(['A', 'B', 'A']);
  });
});
