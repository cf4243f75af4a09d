// Page-wide values apps see through their frame host: where the shell's
// floating bubble sits (the shell chrome) and how far an app asks it to move
// in (the nudge). Each change is a plain window event; listeners re-read.

export interface ShellChrome {
  fleuron: { size: number; inset: { right: number; bottom: number } } | null;
}
export interface ShellNudge {
  right: number;
  bottom: number;
}

export const SHELL_CHROME_EVENT = 'tq:shell-chrome';
export const SHELL_OPEN_EVENT = 'tq:shell-open';
export const SHELL_NUDGE_EVENT = 'tq:shell-nudge';
export const NUDGE_MAX = 400;

let chrome: ShellChrome = { fleuron: null };
let nudge: ShellNudge | null = null;

function emit(name: string): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(name));
}
function on(name: string, listener: () => void): () => void {
  if (typeof window === 'undefined') return () => {};
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}

export function getShellChrome(): ShellChrome {
  return chrome;
}

export function setShellChrome(fleuron: ShellChrome['fleuron']): void {
  const next: ShellChrome = { fleuron };
  if (JSON.stringify(next) === JSON.stringify(chrome)) return;
  chrome = next;
  emit(SHELL_CHROME_EVENT);
}

export const onShellChrome = (l: () => void) => on(SHELL_CHROME_EVENT, l);
export const requestShellOpen = () => emit(SHELL_OPEN_EVENT);
export const onShellOpen = (l: () => void) => on(SHELL_OPEN_EVENT, l);

export function getShellNudge(): ShellNudge | null {
  return nudge;
}

const clampNudge = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.max(0, Math.min(NUDGE_MAX, Math.round(v))) : 0);

export function setShellNudge(value: unknown): void {
  const v = value && typeof value === 'object' ? (value as Record<string, unknown>) : null;
  const finite = (x: unknown) => typeof x === 'number' && Number.isFinite(x);
  const next = v && (finite(v.right) || finite(v.bottom)) ? { right: clampNudge(v.right), bottom: clampNudge(v.bottom) } : null;
  if (JSON.stringify(next) === JSON.stringify(nudge)) return;
  nudge = next;
  emit(SHELL_NUDGE_EVENT);
}

export const onShellNudge = (l: () => void) => on(SHELL_NUDGE_EVENT, l);

/** Left pane widths stay between these while dragged. */
export const LEFT_PANE = { min: 180, max: 400 } as const;
export const RIGHT_PANE = { min: 260, max: 600 } as const;

export function resizedWidth(side: 'left' | 'right', startWidth: number, startX: number, x: number): number {
  const { min, max } = side === 'left' ? LEFT_PANE : RIGHT_PANE;
  const w = side === 'left' ? startWidth + (x - startX) : startWidth - (x - startX);
  return Math.max(min, Math.min(max, w));
}
