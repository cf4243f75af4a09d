// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { renderedPerTest } from '../test-utils/react-host.ts';
import { AppIcon, appIconContent, appIconLetter, loadAssetIcon } from './AppIcon';
import { sha256Hex } from '../../shared/crypto.ts';
import { IconPicker } from './IconPicker';
import { ICON_CATALOG, ICON_CATEGORIES, iconLabel, searchIcons } from './icon-catalog';
import { APP_ICON_GLYPHS } from './icon-glyphs';

const dom = renderedPerTest();

describe('appIconContent', () => {
  it.each<[string, unknown, unknown]>([
    ['a gallery picture', { kind: 'asset', hash: 'ab'.repeat(32) }, { type: 'asset', src: 'https://svc.example/api/gallery/blob/' + 'ab'.repeat(32), hash: 'ab'.repeat(32) }],
    ['an asset name that is not a digest', { kind: 'asset', hash: 'abc123' }, { type: 'letter' }],
    ['an asset hash that would leave the blob path', { kind: 'asset', hash: '../../x' }, { type: 'letter' }],
    ['a named glyph', { kind: 'lucide', value: 'piggy-bank' }, { type: 'glyph', name: 'piggy-bank' }],
    ['the accepted alias notebook-pen', { kind: 'lucide', value: 'notebook-pen' }, { type: 'glyph', name: 'notebook-pen' }],
    ['an unknown glyph draws shapes', { kind: 'lucide', value: 'no-such-icon' }, { type: 'glyph', name: 'shapes' }],
    ['an inherited property name draws shapes', { kind: 'lucide', value: 'constructor' }, { type: 'glyph', name: 'shapes' }],
    ['a refused svg draws shapes, not the letter', { kind: 'svg', value: '<svg onload="x()"></svg>' }, { type: 'glyph', name: 'shapes' }],
    ['null', null, { type: 'letter' }],
    ['an unknown kind draws the letter', { kind: 'emoji', value: 'x' }, { type: 'letter' }],
  ])('%s', (_n, icon, expected) => {
    expect(appIconContent(icon, 'https://svc.example')).toEqual(expected);
  });

  it('an admitted svg comes back neutralised', () => {
    const d = appIconContent({ kind: 'svg', value: '<svg viewBox="0 0 1 1"><path d="M0" fill="#f00"/></svg>' }, '');
    expect(d.type).toBe('svg');
    expect((d as any).markup).toContain('currentColor');
  });

  it('"notebook-pen" draws the same glyph as "notebook"', () => {
    expect(APP_ICON_GLYPHS['notebook-pen']).toBe(APP_ICON_GLYPHS.notebook);
  });

  it.each([
    ['Notes', 'N'],
    ['émile', 'É'],
    ['', '?'],
  ])('the letter of %j is %j', (name, letter) => {
    expect(appIconLetter(name)).toBe(letter);
  });
});

describe('the tile', () => {
  const tile = () => dom.host!.querySelector('[data-app-icon]') as HTMLElement;
  it.each<[string, Record<string, unknown>, string | null]>([
    ['no icon, no colour, seed "abc": hue 234', { name: 'Notes', seed: 'abc' }, '234'],
    ['the same app coloured blue: hue 235', { name: 'Notes', seed: 'abc', color: 'blue' }, '235'],
    ['a colour outside the thirteen counts as automatic', { name: 'Notes', seed: 'abc', color: 'chartreuse' }, '234'],
    ['an empty seed falls back to the name', { name: 'abc', seed: '' }, '234'],
    ['a picture draws no tile colour, also before its bytes are checked', { name: 'Notes', seed: 'abc', color: 'blue', icon: { kind: 'asset', hash: 'ab'.repeat(32) } }, null],
  ])('%s', (_n, props, hue) => {
    dom.render(<AppIcon name={props.name as string} {...props} />);
    expect(tile().getAttribute('data-hue')).toBe(hue);
    if (hue === null) expect(tile().style.background).toBe('');
    else expect(tile().style.background).toContain(`hsl(${hue} var(--app-tint-s) var(--app-tint-tile-l) / var(--app-tint-tile-a))`);
  });

  it.each([
    [28, 15, 12],
    [40, 22, 17],
  ])('at %i px a glyph is %i px with a 1.75 px stroke and the letter %s px', (size, glyph, font) => {
    dom.render(<AppIcon name="Notes" icon={{ kind: 'lucide', value: 'list' }} size={size} />);
    const svg = dom.host!.querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe(String(glyph));
    // An absolute stroke keeps 1.75 px at every size: lucide scales the width by 24 / size.
    expect(Number(svg.getAttribute('stroke-width'))).toBeCloseTo((1.75 * 24) / glyph, 5);
    act(() => dom.root!.render(<AppIcon name="Notes" size={size} />));
    expect(parseFloat((tile().firstChild as HTMLElement).style.fontSize)).toBeCloseTo(size * 0.42, 1);
    expect(Math.round(size * 0.42)).toBe(font);
  });

  it('a picture whose bytes are not checked yet shows no letter', () => {
    dom.render(<AppIcon name="Notes" icon={{ kind: 'asset', hash: 'cd'.repeat(32) }} />);
    expect(tile().getAttribute('data-app-icon')).toBe('asset');
    expect(tile().textContent).toBe('');
  });

  it('a custom mark is drawn as a mask image, never as markup in the page', () => {
    const hostile = `<svg viewBox="0 0 24 24" style="position:fixed;inset:0;width:100vw;height:100vh;z-index:99999"><path d="M0 0h24v24H0z" fill="red" data-x="a fill='b' style='position:fixed'"/></svg>`;
    dom.render(<AppIcon name="Notes" icon={{ kind: 'svg', value: hostile }} size={40} />);
    expect(tile().getAttribute('data-app-icon')).toBe('svg');
    expect(dom.host!.querySelectorAll('svg, path, [style*="fixed"]')).toHaveLength(0);
    const mark = tile().firstChild as HTMLElement;
    expect(mark.children).toHaveLength(0);
    expect([mark.style.width, mark.style.height]).toEqual(['24px', '24px']);
    const url = mark.style.maskImage.match(/^url\("data:image\/svg\+xml,([^"]*)"\)$/);
    expect(url).not.toBeNull();
    expect(decodeURIComponent(url![1])).toBe('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M0 0h24v24H0z" fill="currentColor"/></svg>');
  });

  it('the corners are the class rule unless a class is given to override it', () => {
    dom.render(<AppIcon name="Notes" className="tq-app-icon-cover" />);
    expect(tile().className).toBe('tq-app-icon tq-app-icon-cover');
    expect(tile().style.borderRadius).toBe('');
    expect(tile().getAttribute('aria-hidden')).toBe('true');
  });
});

describe('the catalog', () => {
  it('holds 146 names in 11 categories, each name once, every one drawable', () => {
    expect(ICON_CATALOG).toHaveLength(146);
    expect(ICON_CATEGORIES).toEqual(['productivity', 'files', 'time', 'media', 'dev', 'money', 'places', 'communication', 'nature', 'life', 'objects']);
    expect(new Set(ICON_CATALOG.map((e) => e.name)).size).toBe(146);
    for (const e of ICON_CATALOG) expect(APP_ICON_GLYPHS[e.name], e.name).toBeTruthy();
    expect(ICON_CATALOG.some((e) => e.name === 'notebook-pen')).toBe(false);
  });

  it.each([
    ['trending-up', 'Trending up'],
    ['list-checks', 'Checklist'],
    ['users', 'People'],
    ['dna', 'DNA'],
    ['cpu', 'CPU'],
    ['lightbulb', 'Idea'],
    ['calendar-days', 'Calendar days'],
  ])('%s is labelled %s', (name, label) => {
    expect(iconLabel(name)).toBe(label);
  });

  it.each<[string, string, string[]]>([
    ['chart', 'all', ['pie-chart', 'bar-chart']],
    ['people', 'all', ['users']],
    ['  PEOPLE ', 'all', ['users']],
    ['people', 'money', []],
    ['clock', 'time', ['clock', 'alarm-clock']],
  ])('searching %j in %s finds %j', (q, cat, names) => {
    expect(searchIcons(q, cat as any).map((e) => e.name)).toEqual(names);
  });
});

describe('IconPicker', () => {
  const button = (title: string) => [...dom.host!.querySelectorAll('button')].find((b) => b.title === title || b.textContent === title) as HTMLButtonElement;
  const open = (props: Partial<Parameters<typeof IconPicker>[0]> = {}) => {
    const onChange = vi.fn();
    const onColorChange = vi.fn();
    dom.render(<IconPicker icon={null} name="Notes" seed="notes" color={null} onChange={onChange} onColorChange={onColorChange} {...props} />);
    act(() => button('Change icon').click());
    return { onChange, onColorChange };
  };
  const typeInto = (el: HTMLInputElement | HTMLTextAreaElement, value: string) => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    act(() => {
      Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };

  it('opens on the search field, picks a glyph and closes', () => {
    const { onChange } = open();
    const search = dom.host!.querySelector('input[type=search]') as HTMLInputElement;
    expect(search.placeholder).toBe('Search 146 icons');
    expect(document.activeElement).toBe(search);
    typeInto(search, 'people');
    const cells = dom.host!.querySelectorAll('[data-icon-name]');
    expect([...cells].map((c) => c.getAttribute('data-icon-name'))).toEqual(['users']);
    act(() => (cells[0] as HTMLButtonElement).click());
    expect(onChange).toHaveBeenCalledWith({ kind: 'lucide', value: 'users' });
    expect(dom.host!.querySelector('[role=dialog]')).toBeNull();
  });

  it('says when nothing matches, and the colour row reports a name or automatic', () => {
    const { onColorChange } = open({ color: 'blue' });
    typeInto(dom.host!.querySelector('input[type=search]') as HTMLInputElement, 'zzz');
    expect(dom.host!.textContent).toContain('No icons match your search.');
    expect(button('blue').getAttribute('aria-pressed')).toBe('true');
    act(() => button('Auto (from name)').click());
    act(() => button('teal').click());
    expect(onColorChange.mock.calls).toEqual([[null], ['teal']]);
  });

  it.each<[string, string, boolean, string | null]>([
    ['a fill colour is stored as currentColor', '<svg viewBox="0 0 2 2"><rect width="2" height="2" fill="red"/></svg>', true, 'currentColor'],
    ['a script keeps "Use SVG" disabled', '<svg><script>alert(1)</script></svg>', false, null],
  ])('custom SVG: %s', (_n, svg, usable, stored) => {
    const { onChange } = open();
    act(() => button('Paste custom SVG…').click());
    typeInto(dom.host!.querySelector('textarea')!, svg);
    const use = button('Use SVG');
    expect(use.disabled).toBe(!usable);
    expect(dom.host!.textContent!.includes("That SVG can't be used")).toBe(!usable);
    if (usable) {
      act(() => use.click());
      const picked = onChange.mock.calls[0][0];
      expect(picked.kind).toBe('svg');
      expect(picked.value).toContain(`fill="${stored}"`);
      expect(picked.value).not.toBe(svg);
    }
  });

  it('Escape and a press outside close the panel; the mode is kept', () => {
    open();
    act(() => button('Paste custom SVG…').click());
    act(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(dom.host!.querySelector('[role=dialog]')).toBeNull();
    act(() => button('Change icon').click());
    expect(dom.host!.querySelector('textarea')).not.toBeNull();
    act(() => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(dom.host!.querySelector('[role=dialog]')).toBeNull();
  });
});

describe('loadAssetIcon', () => {
  const png = new Uint8Array([137, 80, 78, 71, 1, 2, 3]);
  const answer = (status: number, bytes: Uint8Array) => async () => ({ status, arrayBuffer: async () => bytes.slice().buffer });
  // In this order: a failed load is forgotten, so the next case fetches again.
  it.each<[string, number, Uint8Array, boolean]>([
    ['bytes that differ from the digest', 200, new Uint8Array([1]), false],
    ['a refusal', 404, png, false],
    ['bytes with the digest asked for', 200, png, true],
  ])('%s', async (_n, status, bytes, shown) => {
    const hash = await sha256Hex(png);
    const url = await loadAssetIcon('https://svc.example/api/gallery/blob/' + hash, hash, answer(status, bytes));
    expect(url !== null && url.startsWith('blob:')).toBe(shown);
  });
});
