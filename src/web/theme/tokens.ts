// The palette tokens and the named colour themes. A theme is a pair of token
// maps, one per mode; only the 21 palette tokens belong to a theme, every
// other `--tq-` token is fixed by the style sheet.

export type ThemeMode = 'light' | 'dark';
export type TokenMap = Record<string, string>;
export interface ThemeDefinition {
  light: TokenMap;
  dark: TokenMap;
}

export interface Palette {
  bg: string;
  bgSub: string;
  bgDeep: string;
  bgElev: string;
  bgHover: string;
  bgSel: string;
  fg: string;
  fg2: string;
  fg3: string;
  fg4: string;
  border: string;
  borderStrong: string;
  divider: string;
  accent: string;
  accentSoft: string;
  accentFg: string;
  ok: string;
  warn: string;
  err: string;
  zApps: string;
  zAppsSoft: string;
}

export const PALETTE_TOKENS: readonly { token: string; field: keyof Palette; label: string }[] = [
  { token: '--tq-bg', field: 'bg', label: 'Background' },
  { token: '--tq-bg-sub', field: 'bgSub', label: 'Background · subtle' },
  { token: '--tq-bg-deep', field: 'bgDeep', label: 'Background · deep' },
  { token: '--tq-bg-elev', field: 'bgElev', label: 'Surface' },
  { token: '--tq-bg-hover', field: 'bgHover', label: 'Hover' },
  { token: '--tq-bg-sel', field: 'bgSel', label: 'Selection' },
  { token: '--tq-fg', field: 'fg', label: 'Text' },
  { token: '--tq-fg-2', field: 'fg2', label: 'Text · secondary' },
  { token: '--tq-fg-3', field: 'fg3', label: 'Text · muted' },
  { token: '--tq-fg-4', field: 'fg4', label: 'Text · faint' },
  { token: '--tq-border', field: 'border', label: 'Border' },
  { token: '--tq-border-strong', field: 'borderStrong', label: 'Border · strong' },
  { token: '--tq-divider', field: 'divider', label: 'Divider' },
  { token: '--tq-accent', field: 'accent', label: 'Accent' },
  { token: '--tq-accent-soft', field: 'accentSoft', label: 'Accent · soft' },
  { token: '--tq-accent-fg', field: 'accentFg', label: 'Accent · text' },
  { token: '--tq-ok', field: 'ok', label: 'Success' },
  { token: '--tq-warn', field: 'warn', label: 'Warning' },
  { token: '--tq-err', field: 'err', label: 'Error' },
  { token: '--tq-z-apps', field: 'zApps', label: 'Apps zone' },
  { token: '--tq-z-apps-soft', field: 'zAppsSoft', label: 'Apps zone · soft' },
];

export const FONT_TOKENS: readonly string[] = ['--tq-sans', '--tq-mono', '--tq-serif'];

export function paletteToTokens(p: Palette): TokenMap {
  const out: TokenMap = {};
  for (const { token, field } of PALETTE_TOKENS) out[token] = p[field];
  return out;
}

// ---- derived palettes ------------------------------------------------------------------------

function rgb(hex: string): [number, number, number] {
  const h = hex.replace('#', '');
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
}
function toHex(c: number[]): string {
  return '#' + c.map((v) => Math.round(Math.max(0, Math.min(255, v))).toString(16).padStart(2, '0')).join('');
}
function mix(a: string, b: string, t: number): string {
  const x = rgb(a);
  const y = rgb(b);
  return toHex(x.map((v, i) => v + (y[i] - v) * t));
}
function tint(hex: string, alpha: number): string {
  const [r, g, b] = rgb(hex);
  return `rgba(${r},${g},${b},${alpha})`;
}
/** "oklch(0.55 0.18 260)" with an opacity, as "oklch(0.55 0.18 260 / 0.14)". */
function withAlpha(color: string, alpha: number): string {
  return color.replace(/\)\s*$/, ` / ${alpha})`);
}

interface Seed {
  bg: string;
  fg: string;
  accent: string;
  zApps: string;
}

function lightPalette(s: Seed): Palette {
  return {
    bg: s.bg,
    bgSub: mix(s.bg, s.fg, 0.045),
    bgDeep: mix(s.bg, s.fg, 0.09),
    bgElev: mix(s.bg, '#ffffff', 0.7),
    bgHover: tint(s.fg, 0.04),
    bgSel: tint(s.fg, 0.08),
    fg: s.fg,
    fg2: mix(s.fg, s.bg, 0.28),
    fg3: mix(s.fg, s.bg, 0.4),
    fg4: mix(s.fg, s.bg, 0.5),
    border: tint(s.fg, 0.1),
    borderStrong: tint(s.fg, 0.18),
    divider: tint(s.fg, 0.06),
    accent: s.accent,
    accentSoft: withAlpha(s.accent, 0.12),
    accentFg: '#ffffff',
    ok: 'oklch(0.62 0.13 152)',
    warn: 'oklch(0.66 0.13 70)',
    err: 'oklch(0.56 0.16 25)',
    zApps: s.zApps,
    zAppsSoft: withAlpha(s.zApps, 0.14),
  };
}

function darkPalette(s: Seed): Palette {
  return {
    bg: s.bg,
    bgSub: mix(s.bg, s.fg, 0.035),
    bgDeep: mix(s.bg, '#000000', 0.28),
    bgElev: mix(s.bg, s.fg, 0.075),
    bgHover: 'rgba(255,255,255,0.05)',
    bgSel: 'rgba(255,255,255,0.09)',
    fg: s.fg,
    fg2: mix(s.fg, s.bg, 0.24),
    fg3: mix(s.fg, s.bg, 0.38),
    fg4: mix(s.fg, s.bg, 0.5),
    border: 'rgba(255,255,255,0.08)',
    borderStrong: 'rgba(255,255,255,0.13)',
    divider: 'rgba(255,255,255,0.06)',
    accent: s.accent,
    accentSoft: withAlpha(s.accent, 0.16),
    accentFg: '#ffffff',
    ok: 'oklch(0.70 0.13 152)',
    warn: 'oklch(0.76 0.12 70)',
    err: 'oklch(0.64 0.15 25)',
    zApps: s.zApps,
    zAppsSoft: withAlpha(s.zApps, 0.16),
  };
}

function derived(light: Seed, dark: Seed): ThemeDefinition {
  return { light: paletteToTokens(lightPalette(light)), dark: paletteToTokens(darkPalette(dark)) };
}

// ---- the named themes ----------------------------------------------------------------------

const LETTERPRESS: ThemeDefinition = {
  light: paletteToTokens({
    bg: '#F7F5F0',
    bgSub: '#EAE6DD',
    bgDeep: '#DDD8CE',
    bgElev: '#FDFCF9',
    bgHover: 'rgba(44,43,41,0.04)',
    bgSel: 'rgba(44,43,41,0.08)',
    fg: '#2C2B29',
    fg2: '#5A5854',
    fg3: '#72706a',
    fg4: '#8a8780',
    border: 'rgba(44,43,41,0.10)',
    borderStrong: 'rgba(44,43,41,0.18)',
    divider: 'rgba(44,43,41,0.06)',
    accent: '#3E5C4E',
    accentSoft: 'rgba(62,92,78,0.12)',
    accentFg: '#ffffff',
    ok: 'oklch(0.62 0.13 152)',
    warn: '#9E745A',
    err: '#8B4B4B',
    zApps: 'oklch(0.68 0.14 155)',
    zAppsSoft: 'oklch(0.68 0.14 155 / 0.14)',
  }),
  dark: paletteToTokens({
    bg: '#1c1b19',
    bgSub: '#242320',
    bgDeep: '#141310',
    bgElev: '#2c2a27',
    bgHover: 'rgba(255,255,255,0.05)',
    bgSel: 'rgba(255,255,255,0.09)',
    fg: '#e8e5df',
    fg2: '#b5b0a6',
    fg3: '#98948b',
    fg4: '#7a7770',
    border: 'rgba(255,255,255,0.08)',
    borderStrong: 'rgba(255,255,255,0.13)',
    divider: 'rgba(255,255,255,0.06)',
    accent: '#4a7a60',
    accentSoft: 'rgba(74,122,96,0.18)',
    accentFg: '#ffffff',
    ok: 'oklch(0.70 0.13 152)',
    warn: '#b8896a',
    err: '#a85858',
    zApps: 'oklch(0.75 0.14 155)',
    zAppsSoft: 'oklch(0.75 0.14 155 / 0.16)',
  }),
};

export const DEFAULT_THEME_NAME = 'Letterpress';
export const CUSTOM_THEME_NAME = 'Custom';

export const THEMES: Readonly<Record<string, ThemeDefinition>> = Object.freeze({
  Letterpress: LETTERPRESS,
  'Warm Stone': derived(
    { bg: '#fafaf9', fg: '#1c1c1a', accent: 'oklch(0.62 0.16 250)', zApps: 'oklch(0.68 0.14 155)' },
    { bg: '#1a1a1e', fg: '#e4e4e0', accent: 'oklch(0.62 0.16 250)', zApps: 'oklch(0.75 0.14 155)' },
  ),
  'Cool Gray': derived(
    { bg: '#f8f9fa', fg: '#212529', accent: 'oklch(0.55 0.18 260)', zApps: 'oklch(0.68 0.16 155)' },
    { bg: '#18191c', fg: '#d8d9de', accent: 'oklch(0.65 0.16 260)', zApps: 'oklch(0.75 0.16 155)' },
  ),
  'Ink & Paper': derived(
    { bg: '#fefcf8', fg: '#2c2a25', accent: 'oklch(0.50 0.12 30)', zApps: 'oklch(0.65 0.12 155)' },
    { bg: '#1c1a17', fg: '#e8e4db', accent: 'oklch(0.58 0.12 30)', zApps: 'oklch(0.72 0.12 155)' },
  ),
  'Ocean Blue': derived(
    { bg: '#f8f9fc', fg: '#1a1e2e', accent: 'oklch(0.55 0.18 255)', zApps: 'oklch(0.68 0.16 155)' },
    { bg: '#161b22', fg: '#e6edf3', accent: 'oklch(0.65 0.15 250)', zApps: 'oklch(0.75 0.16 155)' },
  ),
  Forest: derived(
    { bg: '#f6f8f5', fg: '#1e2a1a', accent: 'oklch(0.55 0.14 155)', zApps: 'oklch(0.68 0.14 155)' },
    { bg: '#171c15', fg: '#e0e5db', accent: 'oklch(0.62 0.14 155)', zApps: 'oklch(0.75 0.14 155)' },
  ),
  Rosewood: derived(
    { bg: '#faf8f7', fg: '#2a1f1e', accent: 'oklch(0.55 0.16 15)', zApps: 'oklch(0.65 0.14 155)' },
    { bg: '#1c1818', fg: '#e5deda', accent: 'oklch(0.62 0.16 15)', zApps: 'oklch(0.72 0.14 155)' },
  ),
  Plum: derived(
    { bg: '#faf8fb', fg: '#261f2b', accent: 'oklch(0.52 0.16 310)', zApps: 'oklch(0.66 0.14 300)' },
    { bg: '#1b1820', fg: '#e6e0ec', accent: 'oklch(0.66 0.15 310)', zApps: 'oklch(0.74 0.14 300)' },
  ),
  Teal: derived(
    { bg: '#f5faf9', fg: '#182826', accent: 'oklch(0.55 0.11 195)', zApps: 'oklch(0.66 0.13 165)' },
    { bg: '#14191a', fg: '#dde7e5', accent: 'oklch(0.68 0.12 195)', zApps: 'oklch(0.74 0.13 165)' },
  ),
});

export const THEME_NAMES: readonly string[] = Object.keys(THEMES);

/** Every palette token any named theme defines: what applying a theme clears first. */
export const NAMED_THEME_TOKENS: readonly string[] = [
  ...new Set(Object.values(THEMES).flatMap((d) => [...Object.keys(d.light), ...Object.keys(d.dark)])),
];
