// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { reactHostPerTest } from '../test-utils/react-host.ts';
import { CustomThemeEditor, NOT_A_THEME, parseThemeJson, pickerValue } from './CustomThemeEditor';
import { THEMES, type ThemeDefinition } from './tokens';

const dom = reactHostPerTest();

describe('pickerValue', () => {
  it.each([
    ['#3E5C4E', '#3E5C4E'],
    ['', '#000000'],
    ['rgb(10, 20, 30)', '#0a141e'],
    ['rgba(44,43,41,0.10)', '#2c2b29'],
    ['not a colour', '#000000'],
  ])('%s', (value, expected) => {
    expect(pickerValue(value)).toBe(expected);
  });
  it('without a document', () => {
    expect(pickerValue('rgb(1,2,3)', null)).toBe('#000000');
  });
});

describe('parseThemeJson', () => {
  it.each<[string, boolean]>([
    ['{"light":{"--tq-bg":"#fff"},"dark":{}}', true],
    ['{"light":{}}', false],
    ['[1]', false],
    ['nope', false],
  ])('%s', (text, ok) => {
    expect(parseThemeJson(text) !== null).toBe(ok);
  });
});

function setValue(el: HTMLInputElement | HTMLTextAreaElement, v: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, v);
  el.dispatchEvent(new Event('input', { bubbles: true }));
}
const button = (t: string) => [...dom.host.querySelectorAll('button')].find((b) => b.textContent === t) as HTMLButtonElement;

describe('CustomThemeEditor', () => {
  it('an edit applies a deep copy with the token set in the edited mode only', () => {
    const applied: ThemeDefinition[] = [];
    const base = JSON.parse(JSON.stringify(THEMES.Forest)) as ThemeDefinition;
    dom.root = createRoot(dom.host);
    act(() => dom.root!.render(<CustomThemeEditor mode="dark" base={base} onApply={(d) => applied.push(d)} />));
    expect(dom.host.textContent).toContain('Editing dark');
    const fields = dom.host.querySelectorAll<HTMLInputElement>('input.tq-theme-value');
    expect(fields).toHaveLength(21);
    act(() => setValue(fields[0], '#123456'));
    expect(applied[0].dark['--tq-bg']).toBe('#123456');
    expect(applied[0].light).toEqual(THEMES.Forest.light);
    expect(base.dark['--tq-bg']).toBe(THEMES.Forest.dark['--tq-bg']);
  });

  it('import: refuses what is not a theme, applies one that is', () => {
    const applied: ThemeDefinition[] = [];
    dom.root = createRoot(dom.host);
    act(() => dom.root!.render(<CustomThemeEditor mode="light" base={THEMES.Teal} onApply={(d) => applied.push(d)} />));
    act(() => button('Import JSON').click());
    expect(button('Apply').disabled).toBe(true);
    const area = dom.host.querySelector('textarea')!;
    act(() => setValue(area, '{"light": {}}'));
    act(() => button('Apply').click());
    expect(dom.host.textContent).toContain(NOT_A_THEME);
    expect(applied).toEqual([]);
    act(() => setValue(area, '{"light": {"--tq-bg": "#fff"}, "dark": {"--tq-bg": "#000"}}'));
    act(() => button('Apply').click());
    expect(applied).toEqual([{ light: { '--tq-bg': '#fff' }, dark: { '--tq-bg': '#000' } }]);
    expect(dom.host.querySelector('textarea')).toBeNull();
  });
});
