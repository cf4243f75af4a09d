// The theme of the page: light or dark mode plus a colour theme. One state per
// page, resolved at the first use of the hook from local keys first and the
// account's preferences second; every change is applied to the root element,
// stored locally, and sent to the account without waiting for it.

import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { apiClient, getAuthToken } from '../lib/api';
import { PREF_KEYS, readPref, writeJsonPref, writePref } from '../lib/prefs';
import {
  CUSTOM_THEME_NAME,
  DEFAULT_THEME_NAME,
  FONT_TOKENS,
  NAMED_THEME_TOKENS,
  THEMES,
  type ThemeDefinition,
  type ThemeMode,
  type TokenMap,
} from './tokens';

export interface ThemeState {
  mode: ThemeMode;
  colorTheme: string;
  customDef: ThemeDefinition | null;
}

export interface ThemePrefs {
  mode?: unknown;
  colorTheme?: unknown;
  customTheme?: unknown;
}

export const CUSTOM_THEME_DEBOUNCE_MS = 600;
const isMode = (v: unknown): v is ThemeMode => v === 'light' || v === 'dark';
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

function localCustomTheme(): ThemeDefinition | null {
  const text = readPref(PREF_KEYS.customTheme);
  if (!text) return null;
  try {
    const v = JSON.parse(text);
    return isObject(v) && v.light && v.dark ? (v as unknown as ThemeDefinition) : null;
  } catch {
    return null;
  }
}

export function resolveThemeState(prefs?: ThemePrefs | null): ThemeState {
  let customDef = localCustomTheme();
  if (!customDef && isObject(prefs?.customTheme) && 'light' in prefs.customTheme && 'dark' in prefs.customTheme) {
    customDef = prefs.customTheme as unknown as ThemeDefinition;
  }

  const localMode = readPref(PREF_KEYS.mode);
  const legacyMode = readPref(PREF_KEYS.modeLegacy);
  const mode: ThemeMode = isMode(localMode) ? localMode : isMode(prefs?.mode) ? prefs.mode : isMode(legacyMode) ? legacyMode : 'light';

  const usable = (name: unknown): name is string =>
    typeof name === 'string' &&
    ((name === CUSTOM_THEME_NAME && customDef !== null) || Object.prototype.hasOwnProperty.call(THEMES, name));
  const localTheme = readPref(PREF_KEYS.colorTheme);
  const colorTheme = usable(localTheme) ? localTheme : usable(prefs?.colorTheme) ? prefs.colorTheme : DEFAULT_THEME_NAME;
  return { mode, colorTheme, customDef };
}

export function themeDefinition(state: ThemeState): ThemeDefinition | null {
  if (state.colorTheme === CUSTOM_THEME_NAME) return state.customDef;
  return THEMES[state.colorTheme] ?? null;
}

/** The token map of the current theme in the current mode: what apps receive and the boot page repaints. */
export function themeVars(state: ThemeState): TokenMap {
  const def = themeDefinition(state);
  const map = def?.[state.mode];
  return isObject(map) ? { ...(map as TokenMap) } : {};
}

export function applyTheme(state: ThemeState, doc: Document = document): void {
  const root = doc.documentElement;
  for (const token of NAMED_THEME_TOKENS) root.style.removeProperty(token);
  for (const token of FONT_TOKENS) root.style.removeProperty(token);
  const def = themeDefinition(state);
  if (def) {
    const vars = themeVars(state);
    for (const [token, value] of Object.entries(vars)) {
      if (typeof value === 'string') root.style.setProperty(token, value);
    }
    writeJsonPref(PREF_KEYS.themeVars, vars);
  }
  root.classList.toggle('dark', state.mode === 'dark');
  // The boot page set these inline for its first paint; they must follow the theme now.
  root.style.backgroundColor = '';
  root.style.colorScheme = state.mode;
  const meta = doc.querySelector('meta[name="theme-color"]');
  if (meta) {
    const bg = doc.defaultView?.getComputedStyle(root).getPropertyValue('--tq-bg').trim();
    meta.setAttribute('content', bg || (state.mode === 'dark' ? '#1a1a1e' : '#fafaf9'));
  }
}

// ---- the shared state ------------------------------------------------------------------------

type Sender = (partial: Record<string, unknown>) => Promise<unknown>;

let sendPrefs: Sender = (partial) => (getAuthToken() ? apiClient.updatePreferences(partial) : Promise.resolve());

/** Replaces the account sender (tests). */
export function setThemePrefsSender(fn: Sender): void {
  sendPrefs = fn;
}

function send(partial: Record<string, unknown>): void {
  try {
    sendPrefs(partial).catch(() => {});
  } catch {
    /* the local choice stands */
  }
}

let state: ThemeState | null = null;
const listeners = new Set<() => void>();
let customTimer: ReturnType<typeof setTimeout> | null = null;
let storageListening = false;

function setState(next: ThemeState): void {
  state = next;
  for (const l of [...listeners]) l();
}

function onStorage(e: StorageEvent): void {
  if (e.key === PREF_KEYS.mode || e.key === PREF_KEYS.colorTheme || e.key === PREF_KEYS.customTheme) {
    setState(resolveThemeState(null));
  }
}

function ensureState(prefs?: ThemePrefs | null): ThemeState {
  if (!state) state = resolveThemeState(prefs);
  if (!storageListening && typeof window !== 'undefined') {
    window.addEventListener('storage', onStorage);
    storageListening = true;
  }
  return state;
}

/** Forgets the page's state (tests). */
export function resetThemeState(): void {
  state = null;
  if (customTimer) clearTimeout(customTimer);
  customTimer = null;
}

export const themeActions = {
  setMode(mode: ThemeMode): void {
    writePref(PREF_KEYS.mode, mode);
    setState({ ...ensureState(), mode });
    send({ mode });
  },
  toggleMode(): void {
    themeActions.setMode(ensureState().mode === 'dark' ? 'light' : 'dark');
  },
  setColorTheme(name: string): void {
    writePref(PREF_KEYS.colorTheme, name);
    setState({ ...ensureState(), colorTheme: name });
    send({ colorTheme: name });
  },
  setCustomTheme(def: ThemeDefinition): void {
    writeJsonPref(PREF_KEYS.customTheme, def);
    writePref(PREF_KEYS.colorTheme, CUSTOM_THEME_NAME);
    setState({ ...ensureState(), customDef: def, colorTheme: CUSTOM_THEME_NAME });
    // Every keystroke of the editor lands here; the account hears only the last one.
    if (customTimer) clearTimeout(customTimer);
    customTimer = setTimeout(() => {
      customTimer = null;
      send({ customTheme: def, colorTheme: CUSTOM_THEME_NAME });
    }, CUSTOM_THEME_DEBOUNCE_MS);
  },
  clearCustomTheme(): void {
    writePref(PREF_KEYS.customTheme, '');
    setState({ ...ensureState(), customDef: null });
    send({ customTheme: null });
  },
};

function subscribe(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function useThemeState(prefs?: ThemePrefs | null): ThemeState {
  ensureState(prefs);
  return useSyncExternalStore(subscribe, () => state as ThemeState, () => state as ThemeState);
}

export function useTheme(prefs?: ThemePrefs | null) {
  const s = useThemeState(prefs);
  useEffect(() => {
    if (typeof document !== 'undefined') applyTheme(s);
  }, [s]);
  return useMemo(
    () => ({
      mode: s.mode,
      setMode: themeActions.setMode,
      toggleMode: themeActions.toggleMode,
      colorTheme: s.colorTheme,
      setColorTheme: themeActions.setColorTheme,
      customTheme: s.customDef,
      setCustomTheme: themeActions.setCustomTheme,
      clearCustomTheme: themeActions.clearCustomTheme,
      theme: s.mode,
      toggleTheme: themeActions.toggleMode,
    }),
    [s],
  );
}

export interface AppTheme {
  mode: ThemeMode;
  vars: TokenMap;
}

export function useAppTheme(): AppTheme {
  const s = useThemeState();
  return useMemo(() => ({ mode: s.mode, vars: themeVars(s) }), [s]);
}
