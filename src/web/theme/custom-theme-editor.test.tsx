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

  // A document as WebKit's is: the computed colour of an oklch value stays in
  // oklch, and only a painted pixel gives its sRGB numbers.
  function webkitLike(pixels: Record<string, number[]> | null) {
    const computed = (v: string) => (v.startsWith('oklch') ? 'oklch(0.62 0.13 152)' : v);
    return {
      body: { appendChild() {} },
      defaultView: { getComputedStyle: (el: { style: { color: string } }) => ({ color: computed(el.style.color) }) },
      createElement(tag: string) {
        if (tag === 'canvas') {
          return {
            width: 0,
            height: 0,
            getContext: () => {
              if (!pixels) return null;
              let fill = '#000000';
              return {
                set fillStyle(v: string) {
                  if (v in pixels) fill = v;
                },
                get fillStyle() {
                  return fill;
                },
                fillRect() {},
                getImageData: () => ({ data: Uint8ClampedArray.from([...(pixels[fill] ?? [0, 0, 0]), 255]) }),
              };
            },
          };
        }
        return { style: { color: '', display: '' }, remove() {} };
      },
    } as unknown as Document;
  }

  it.each<[string, Record<string, number[]> | null, string]>([
    ['an oklch value, painted', { 'oklch(62% .13 152)': [63, 160, 107], '#000000': [0, 0, 0] }, '#3fa06b'],
    ['a value the painter does not take', { '#000000': [0, 0, 0] }, '#000000'],
    // Without a canvas the computed colour serves only when it is rgb(): the
    // oklch numbers 0.62, 0.13 and 152 are not a colour's red, green and blue.
    ['an oklch value without a canvas', null, '#000000'],
  ])('%s', (_name, pixels, expected) => {
    const value = _name.includes('does not take') ? 'bogus' : 'oklch(62% .13 152)';
    expect(pickerValue(value, webkitLike(pixels))).toBe(expected);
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
    act(() => dom.root!.render(<CustomThemeEditor mode="dark" baseDef={base} onApply={(d) => applied.push(d)} />));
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
    act(() => dom.root!.render(<CustomThemeEditor mode="light" baseDef={THEMES.Teal} onApply={(d) => applied.push(d)} />));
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
