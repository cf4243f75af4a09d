// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyTheme, resetThemeState, resolveThemeState, setThemePrefsSender, themeActions, themeVars, useThemeState } from './theme';
import { NAMED_THEME_TOKENS, PALETTE_TOKENS, THEMES, THEME_NAMES } from './tokens';
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let sent: Record<string, unknown>[] = [];
beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('style');
  document.documentElement.className = '';
  resetThemeState();
  sent = [];
  setThemePrefsSender(async (p) => void sent.push(p));
});
afterEach(() => vi.useRealTimers());

const custom = { light: { '--tq-bg': '#101010' }, dark: { '--tq-bg': '#202020', '--tq-accent': 'red' } };

describe('the named themes', () => {
  it('are nine, Letterpress first, each with all 21 palette tokens in both modes', () => {
    expect(THEME_NAMES).toEqual(['Letterpress', 'Warm Stone', 'Cool Gray', 'Ink & Paper', 'Ocean Blue', 'Forest', 'Rosewood', 'Plum', 'Teal']);
    const tokens = PALETTE_TOKENS.map((t) => t.token).sort();
    for (const name of THEME_NAMES) {
      for (const mode of ['light', 'dark'] as const) {
        expect(Object.keys(THEMES[name][mode]).sort(), `${name} ${mode}`).toEqual(tokens);
        for (const v of Object.values(THEMES[name][mode])) expect(v).toMatch(/^(#[0-9a-fA-F]{6}|rgba\(|oklch\()/);
      }
    }
    expect(THEMES['Warm Stone'].dark['--tq-bg']).toBe('#1a1a1e');
    expect(THEMES.Plum.light['--tq-accent-soft']).toBe('oklch(0.52 0.16 310 / 0.12)');
  });
});

describe('resolving the state', () => {
  it.each<[string, Record<string, string>, any, { mode: string; colorTheme: string; custom: boolean }]>([
    ['empty storage, no account', {}, null, { mode: 'light', colorTheme: 'Letterpress', custom: false }],
    ['local keys win', { 'tq-mode': 'dark', 'tq-color-theme': 'Forest' }, { mode: 'light', colorTheme: 'Plum' }, { mode: 'dark', colorTheme: 'Forest', custom: false }],
    ['account fills what is missing', {}, { mode: 'dark', colorTheme: 'Plum' }, { mode: 'dark', colorTheme: 'Plum', custom: false }],
    ['legacy mode after the account', { 'tq-theme': 'dark' }, { mode: 'light' }, { mode: 'light', colorTheme: 'Letterpress', custom: false }],
    ['legacy mode alone', { 'tq-theme': 'dark' }, null, { mode: 'dark', colorTheme: 'Letterpress', custom: false }],
    ['bad mode values ignored', { 'tq-mode': 'DARK' }, { mode: 'sepia' }, { mode: 'light', colorTheme: 'Letterpress', custom: false }],
    ['Custom without a definition falls to the account', { 'tq-color-theme': 'Custom' }, { colorTheme: 'Teal' }, { mode: 'light', colorTheme: 'Teal', custom: false }],
    ['Custom without a definition, nothing else', { 'tq-color-theme': 'Custom' }, null, { mode: 'light', colorTheme: 'Letterpress', custom: false }],
    ['unknown theme name', { 'tq-color-theme': 'Neon' }, { colorTheme: 'Neon' }, { mode: 'light', colorTheme: 'Letterpress', custom: false }],
    ['local custom definition', { 'tq-color-theme': 'Custom', 'tq-custom-theme': JSON.stringify(custom) }, null, { mode: 'light', colorTheme: 'Custom', custom: true }],
    ['account custom definition', { 'tq-color-theme': 'Custom' }, { customTheme: custom }, { mode: 'light', colorTheme: 'Custom', custom: true }],
    ['cleared custom (empty text)', { 'tq-color-theme': 'Custom', 'tq-custom-theme': '' }, null, { mode: 'light', colorTheme: 'Letterpress', custom: false }],
    ['custom without dark is ignored', { 'tq-color-theme': 'Custom', 'tq-custom-theme': '{"light":{}}' }, null, { mode: 'light', colorTheme: 'Letterpress', custom: false }],
    ['unparsable custom', { 'tq-color-theme': 'Custom', 'tq-custom-theme': '{' }, null, { mode: 'light', colorTheme: 'Letterpress', custom: false }],
  ])('%s', (_n, stored, prefs, expected) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const s = resolveThemeState(prefs);
    expect({ mode: s.mode, colorTheme: s.colorTheme, custom: s.customDef !== null }).toEqual(expected);
  });
});

describe('applying the state', () => {
  const root = () => document.documentElement;

  it('first start: Letterpress light tokens on the root and in "tq-theme-vars"', () => {
    applyTheme(resolveThemeState(null));
    expect(root().style.getPropertyValue('--tq-bg')).toBe('#F7F5F0');
    expect(root().classList.contains('dark')).toBe(false);
    expect(JSON.parse(localStorage.getItem('tq-theme-vars')!)).toEqual(THEMES.Letterpress.light);
  });

  it('dark mode sets the class, the dark map and the colour scheme, and drops the boot background', () => {
    root().style.backgroundColor = 'rgb(1, 2, 3)';
    applyTheme({ mode: 'dark', colorTheme: 'Warm Stone', customDef: null });
    expect(root().classList.contains('dark')).toBe(true);
    expect(root().style.getPropertyValue('--tq-bg')).toBe('#1a1a1e');
    expect(root().style.colorScheme).toBe('dark');
    expect(root().style.backgroundColor).toBe('');
  });

  it('a partial custom theme sets only its tokens; the named ones and fonts are removed first', () => {
    applyTheme({ mode: 'light', colorTheme: 'Forest', customDef: null });
    root().style.setProperty('--tq-sans', 'Comic');
    root().style.setProperty('--tq-row-h', '30px');
    applyTheme({ mode: 'dark', colorTheme: 'Custom', customDef: custom });
    expect(root().style.getPropertyValue('--tq-bg')).toBe('#202020');
    expect(root().style.getPropertyValue('--tq-accent')).toBe('red');
    for (const t of NAMED_THEME_TOKENS.filter((t) => t !== '--tq-bg' && t !== '--tq-accent')) {
      expect(root().style.getPropertyValue(t), t).toBe('');
    }
    expect(root().style.getPropertyValue('--tq-sans')).toBe('');
    // Not a palette or font token: left alone.
    expect(root().style.getPropertyValue('--tq-row-h')).toBe('30px');
    expect(JSON.parse(localStorage.getItem('tq-theme-vars')!)).toEqual(custom.dark);
  });

  it('updates the theme-colour meta element', () => {
    const meta = document.createElement('meta');
    meta.name = 'theme-color';
    document.head.appendChild(meta);
    applyTheme({ mode: 'dark', colorTheme: 'Custom', customDef: { light: {}, dark: {} } });
    expect(meta.getAttribute('content')).toBe('#1a1a1e');
    applyTheme({ mode: 'light', colorTheme: 'Teal', customDef: null });
    expect(meta.getAttribute('content')).toBe('#f5faf9');
    meta.remove();
  });

  it('the app theme follows mode and colour theme', () => {
    expect(themeVars({ mode: 'dark', colorTheme: 'Warm Stone', customDef: null })).toEqual(THEMES['Warm Stone'].dark);
    expect(themeVars({ mode: 'light', colorTheme: 'Custom', customDef: null })).toEqual({});
  });
});

describe('changing the state', () => {
  it('stores locally and tells the account at once', () => {
    themeActions.setMode('dark');
    themeActions.setColorTheme('Plum');
    themeActions.toggleMode();
    themeActions.clearCustomTheme();
    expect(localStorage.getItem('tq-mode')).toBe('light');
    expect(localStorage.getItem('tq-color-theme')).toBe('Plum');
    expect(localStorage.getItem('tq-custom-theme')).toBe('');
    expect(sent).toEqual([{ mode: 'dark' }, { colorTheme: 'Plum' }, { mode: 'light' }, { customTheme: null }]);
  });

  it('five custom edits within 600 ms send one account update, the last', () => {
    vi.useFakeTimers();
    for (let i = 0; i < 5; i++) {
      themeActions.setCustomTheme({ light: { '--tq-bg': '#00000' + i }, dark: {} });
      vi.advanceTimersByTime(100);
    }
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(600);
    expect(sent).toEqual([{ customTheme: { light: { '--tq-bg': '#000004' }, dark: {} }, colorTheme: 'Custom' }]);
    expect(localStorage.getItem('tq-color-theme')).toBe('Custom');
  });

  it('a failing account update is ignored', () => {
    setThemePrefsSender(async () => {
      throw new Error('offline');
    });
    expect(() => themeActions.setMode('dark')).not.toThrow();
    expect(localStorage.getItem('tq-mode')).toBe('dark');
  });

  it('another window changing "tq-mode" re-resolves; a change of "tq-theme-vars" alone does not', () => {
    const seen: string[] = [];
    function Probe() {
      const s = useThemeState();
      seen.push(s.mode);
      return null;
    }
    const el = document.createElement('div');
    const r = createRoot(el);
    act(() => r.render(createElement(Probe)));
    const before = seen.length;
    localStorage.setItem('tq-theme-vars', '{}');
    act(() => void window.dispatchEvent(new StorageEvent('storage', { key: 'tq-theme-vars' })));
    expect(seen.length).toBe(before);
    localStorage.setItem('tq-mode', 'dark');
    act(() => void window.dispatchEvent(new StorageEvent('storage', { key: 'tq-mode' })));
    expect(seen.at(-1)).toBe('dark');
    act(() => r.unmount());
  });
});

describe('colour names in the style sheet', () => {
  const css = readFileSync(join(__dirname, 'tokens.css'), 'utf8');
  const named = new Map([...css.matchAll(/--color-(tq-[a-z0-9-]+):\s*var\(--(tq-[a-z0-9-]+)\)/g)].map((m) => [m[1], m[2]]));
  it.each(PALETTE_TOKENS.map((t) => t.token))('%s', (token) => {
    const stem = token.slice(2);
    const appsZone = stem.startsWith('tq-z-apps');
    expect(named.get(stem)).toBe(appsZone ? undefined : stem);
  });
});
