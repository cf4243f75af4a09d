// The app's location in the shell's address. The shell tells the frame where
// it is; the app announces where it went. Replaces are coalesced so an app may
// announce on every keystroke; a push goes at once and drops a pending replace.

import { APP_LOCATION, LOCATION_COALESCE_MS } from '../shared/app-messages.ts';
import { sanitizeLocationPath } from '../shared/app-links.ts';

export interface LocationDeps {
  embedded: boolean;
  post: (message: unknown) => void;
  history: History | null;
  setTimeout: (fn: () => void, ms: number) => number;
  clearTimeout: (id: number) => void;
  console: Pick<Console, 'warn' | 'error'>;
}

export const SET_LOCATION_WARNING =
  "[tq] setLocation ignored: path must be a rooted string ('/…') under 2048 chars without control characters";

export function createLocation(deps: LocationDeps) {
  let last: string | null = null;
  let appSet = false;
  const listeners = new Set<(path: string) => void>();
  let pendingPath: string | null = null;
  let timer: number | null = null;
  let patched = false;

  // The app's own navigation adds no entries to the frame's history; the
  // shell's history, driven by pushes, carries them instead.
  const patchHistory = () => {
    if (patched || !deps.embedded || !deps.history) return;
    patched = true;
    const history = deps.history;
    const replace = history.replaceState.bind(history);
    history.pushState = (data: unknown, unused: string, url?: string | URL | null) => replace(data, unused, url);
  };

  const call = (listener: (path: string) => void, path: string) => {
    try {
      listener(path);
    } catch (error) {
      deps.console.error('[tq] onLocation listener threw:', error);
    }
  };

  return {
    /** A "tq-location" from the shell. */
    receive(raw: unknown): void {
      const path = sanitizeLocationPath(raw);
      if (path === null) return;
      last = path;
      appSet = false;
      for (const listener of [...listeners]) call(listener, path);
    },

    onLocation(listener: (path: string) => void): () => void {
      patchHistory();
      listeners.add(listener);
      if (last !== null && !appSet) call(listener, last);
      return () => {
        listeners.delete(listener);
      };
    },

    setLocation(raw: unknown, options?: { push?: boolean }): void {
      const path = sanitizeLocationPath(raw);
      if (path === null) {
        deps.console.warn(SET_LOCATION_WARNING);
        return;
      }
      if (!deps.embedded) return;
      patchHistory();
      appSet = true;
      if (options?.push === true) {
        if (timer !== null) deps.clearTimeout(timer);
        timer = null;
        pendingPath = null;
        deps.post({ type: APP_LOCATION, path, push: true });
        return;
      }
      pendingPath = path;
      if (timer !== null) return;
      timer = deps.setTimeout(() => {
        timer = null;
        const next = pendingPath;
        pendingPath = null;
        if (next !== null) deps.post({ type: APP_LOCATION, path: next, push: false });
      }, LOCATION_COALESCE_MS);
    },
  };
}
