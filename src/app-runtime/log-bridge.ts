// Relays the app's console lines, uncaught errors and unhandled rejections to
// the shell, at most 501 per document: the 501st says no more will follow.

import { APP_LOG, APP_LOG_LIMIT, APP_LOG_TEXT_MAX, LOG_LEVELS, type LogLevel } from '../shared/app-messages.ts';

export function logText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (typeof value === 'bigint' || typeof value === 'symbol') return value.toString();
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // Cycles and throwing getters fall through to the plain form.
  }
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

export interface LogBridgeDeps {
  win: Pick<Window, 'addEventListener'>;
  console: Console;
  post: (message: unknown) => void;
  now: () => number;
}

export function installLogBridge(deps: LogBridgeDeps): void {
  let count = 0;
  const relay = (level: LogLevel, text: string, finalMark: boolean) => {
    if (count >= APP_LOG_LIMIT) return;
    count++;
    const message: Record<string, unknown> = { type: APP_LOG, level, text: text.slice(0, APP_LOG_TEXT_MAX), at: deps.now() };
    if (finalMark && count === APP_LOG_LIMIT) message.muted = true;
    try {
      deps.post(message);
    } catch {
      // The shell may be gone; the console line itself was printed.
    }
  };

  const con = deps.console as unknown as Record<LogLevel, (...args: unknown[]) => void>;
  for (const level of LOG_LEVELS) {
    const original = con[level];
    if (typeof original !== 'function') continue;
    con[level] = function (this: unknown, ...args: unknown[]) {
      original.apply(deps.console, args);
      if (count >= APP_LOG_LIMIT) return;
      relay(level, args.map(logText).join(' '), true);
    };
  }

  deps.win.addEventListener('error', (event: Event) => {
    const e = event as ErrorEvent;
    const where = e.filename ? ` (${e.filename}:${e.lineno})` : '';
    relay('error', `${e.message ?? logText(e.error)}${where}`, false);
  });
  deps.win.addEventListener('unhandledrejection', (event: Event) => {
    relay('error', `Unhandled rejection: ${logText((event as PromiseRejectionEvent).reason)}`, false);
  });
}
