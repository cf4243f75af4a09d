// `window.tq`: the whole interface between an app and the program. It runs
// before the app's own code, defines the object synchronously, and underneath
// keeps one sync client that talks to the shell's bridge through the parent
// window. Inside the frame it also takes over what the sandbox cannot do
// (modal dialogs, links out of the program) and relays the app's console.

import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';
import {
  APP_OPEN_EXTERNAL,
  APP_READY,
  APP_SHELL_NUDGE,
  APP_SHELL_OPEN,
  SHELL_CHROME,
  SHELL_LOCATION,
  SHELL_SYNC_CONFIG,
  SHELL_THEME,
  isAppChrome,
  isAppThemeMode,
  themeModeFromWindowName,
  type AppChrome,
  type AppThemeMode,
} from '../shared/app-messages.ts';
import { scopesAllow } from '../shared/app-scope.ts';
import { isExternalLink, sanitizeExternalUrl } from '../shared/app-links.ts';
import { applyDiffChunked } from '../shared/diff.ts';
import { isBlobEntry } from '../shared/ignore.ts';
import { createLocation } from './location.ts';
import { installLogBridge } from './log-bridge.ts';
import { fromDataPath, toDataPath } from './paths.ts';
import { SyncClient, type EventCallback, type FrameHost } from './sync-client.ts';
import { RUNTIME_VERSION, atLeast, requireVersion } from './version.ts';

export interface ThemeState {
  mode: AppThemeMode;
  vars: Record<string, string>;
}

export interface RuntimeEntry {
  path: string;
  sizeBytes: number;
  kind: 'blob' | 'file';
}

export interface GrantedEntry extends RuntimeEntry {
  mode: 'read' | 'readwrite';
}

export interface RuntimeHost extends FrameHost {
  /** The console the log bridge wraps; the window's own by default. */
  console?: Console;
}

type BlobInput = Blob | ArrayBuffer | ArrayBufferView;

export const MODAL_TEXT = (name: string, kind: string) =>
  `[tq] window.${name}() is unavailable inside the app sandbox (no allow-modals, so it would silently no-op). Build an in-app ${kind} instead.`;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

async function bytesOf(data: BlobInput): Promise<Uint8Array> {
  if (typeof Blob !== 'undefined' && data instanceof Blob) return new Uint8Array(await data.arrayBuffer());
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('[tq] writeBlob needs a Blob, an ArrayBuffer or a typed array');
}

function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(String(error));
}

/** Builds the runtime on `host` and returns `window.tq` (the caller installs it). */
export function createRuntime(host: RuntimeHost) {
  const { win, parent } = host;
  const con = host.console ?? (win as unknown as { console: Console }).console;
  const doc = win.document;
  const root = doc.documentElement;

  // 1. The sync client.
  const sync = new SyncClient(host);
  const embedded = sync.isEmbedded();
  const post = (message: unknown) => {
    if (embedded && parent) parent.postMessage(message, '*');
  };
  const fromParent = (event: MessageEvent) =>
    event.source === (parent as unknown) && isObject(event.data) ? (event.data as Record<string, unknown>) : null;

  // 2. Theme.
  let theme: ThemeState = Object.freeze({ mode: 'light', vars: Object.freeze({}) }) as ThemeState;
  const themeListeners = new Set<(state: ThemeState) => void>();
  const applyTheme = (next: unknown) => {
    if (!isObject(next) || !isAppThemeMode(next.mode)) return;
    const vars = isObject(next.vars) ? ({ ...next.vars } as Record<string, string>) : theme.vars;
    // Listeners and getters share one state object; frozen, so no app can change it under the others.
    theme = Object.freeze({ mode: next.mode, vars: Object.freeze(vars) }) as ThemeState;
    root.style.colorScheme = theme.mode;
    root.classList.toggle('dark', theme.mode === 'dark');
    for (const [name, value] of Object.entries(vars)) {
      if (typeof value === 'string') root.style.setProperty(name, value);
    }
    for (const listener of [...themeListeners]) {
      try {
        listener(theme);
      } catch {
        // One listener's failure does not stop the others.
      }
    }
  };
  const namedMode = (() => {
    try {
      return themeModeFromWindowName(win.name ?? '');
    } catch {
      return null;
    }
  })();
  if (namedMode) applyTheme({ mode: namedMode });

  // 3. Chrome.
  let chrome: AppChrome = { fleuron: null };
  const chromeListeners = new Set<(state: AppChrome) => void>();
  const applyChrome = (next: unknown) => {
    if (!isAppChrome(next)) return;
    const f = next.fleuron;
    chrome = Object.freeze(
      f === null
        ? { fleuron: null }
        : { fleuron: Object.freeze({ size: f.size, inset: Object.freeze({ right: f.inset.right, bottom: f.inset.bottom }) }) },
    ) as AppChrome;
    const px = (n: number) => `${n}px`;
    root.style.setProperty('--tq-fleuron-size', px(chrome.fleuron?.size ?? 0));
    root.style.setProperty('--tq-fleuron-right', px(chrome.fleuron?.inset.right ?? 0));
    root.style.setProperty('--tq-fleuron-bottom', px(chrome.fleuron?.inset.bottom ?? 0));
    for (const listener of [...chromeListeners]) {
      try {
        listener(chrome);
      } catch {
        // As with theme listeners.
      }
    }
  };
  applyChrome({ fleuron: null });

  // 4. Location.
  const location = createLocation({
    embedded,
    post,
    history: win.history ?? null,
    setTimeout: (fn, ms) => win.setTimeout(fn, ms),
    clearTimeout: (id) => win.clearTimeout(id),
    console: con,
  });

  win.addEventListener('message', (event: MessageEvent) => {
    const data = fromParent(event);
    if (!data) return;
    if ((data.type === SHELL_SYNC_CONFIG || data.type === SHELL_THEME) && 'theme' in data) applyTheme(data.theme);
    else if (data.type === SHELL_CHROME) applyChrome(data.chrome);
    else if (data.type === SHELL_LOCATION) location.receive(data.path);
  });

  // 5. Modal dialogs: the sandbox has no allow-modals, so they would silently do nothing.
  if (embedded) {
    const kinds: [string, string][] = [
      ['alert', 'notice'],
      ['confirm', 'dialog'],
      ['prompt', 'dialog'],
    ];
    for (const [name, kind] of kinds) {
      (win as unknown as Record<string, unknown>)[name] = () => {
        throw new Error(MODAL_TEXT(name, kind));
      };
    }
  }

  // 6. Links that leave the program go through the shell's opener.
  const originalOpen = win.open.bind(win);
  // The shell opens an address only while the person is clicking in the app,
  // one per click, and decides that itself; say so here too, where the app's
  // developer sees it.
  const activation = (win.navigator as { userActivation?: { isActive?: boolean } } | undefined)?.userActivation;
  const openExternal = (url: unknown): void => {
    const safe = sanitizeExternalUrl(url);
    if (embedded) {
      if (safe === null) {
        con.warn(`[tq] refused to open ${String(url)}: apps can open http, https and mailto links only.`);
        return;
      }
      if (activation && activation.isActive !== true) {
        con.warn(`[tq] ${safe} will not open: apps open links only when the person clicks, one link per click.`);
      }
      post({ type: APP_OPEN_EXTERNAL, url: safe });
      return;
    }
    if (safe === null) con.warn(`[tq] refused to open ${String(url)}`);
    else originalOpen(safe, '_blank', 'noopener,noreferrer');
  };
  if (embedded) {
    doc.addEventListener('click', (event: MouseEvent) => {
      if (event.defaultPrevented || event.button !== 0) return;
      if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
      const anchor = findAnchor(event);
      if (!anchor || anchor.hasAttribute('download')) return;
      const href = anchor.getAttribute('href');
      if (href === null || !isExternalLink(href, doc.baseURI)) return;
      event.preventDefault();
      openExternal(new URL(href, doc.baseURI).href);
    });
    win.open = function (url?: string | URL, target?: string, features?: string) {
      const text = url == null ? '' : String(url);
      if (text !== '' && isExternalLink(text, doc.baseURI)) {
        openExternal(new URL(text, doc.baseURI).href);
        return null;
      }
      return originalOpen(url, target, features);
    };
  }

  // 7. Connect.
  const ready = sync.connect().then(
    () => undefined,
    (error: unknown) => {
      con.error('[tq] failed to connect:', error);
      throw asError(error);
    },
  );
  // The rejection is the app's to see through `tq.ready`; the page itself
  // should not report it a second time as unhandled.
  ready.catch(() => undefined);

  // 8. Readiness, two frames after the content has loaded.
  const announce = () => {
    const raf = win.requestAnimationFrame?.bind(win) ?? ((fn: FrameRequestCallback) => win.setTimeout(() => fn(0), 16));
    raf(() =>
      raf(() => {
        try {
          post({ type: APP_READY });
        } catch {
          // Nothing to tell when the shell is gone.
        }
      }),
    );
  };
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', announce, { once: true });
  else announce();

  // ---- the members ---------------------------------------------------------------------------

  const dataPath = (path: string) => toDataPath(path, sync.dataPrefix);
  const appPath = (path: string) => fromDataPath(path, sync.dataPrefix);
  const inFolder = (prefix: string | null) => (path: string) => !prefix || path.startsWith(prefix);
  const kindOf = (path: string): 'blob' | 'file' => (isBlobEntry(path, sync.getFileMeta(path)?.kind) ? 'blob' : 'file');

  const watch = (path: string, callback: (text: string) => void): (() => void) => {
    const text = sync.subscribeFile(path);
    let last = text.toString();
    callback(last);
    const observer = () => {
      const next = text.toString();
      if (next === last) return;
      last = next;
      callback(next);
    };
    text.observe(observer);
    return () => text.unobserve(observer);
  };

  const grantedFileList = (): GrantedEntry[] => {
    const grants = sync.grants;
    if (grants.length === 0) return [];
    return sync
      .getFilePaths()
      .filter((path) => !path.startsWith('_tq') && scopesAllow(grants, path, false))
      .map((path) => ({
        path,
        sizeBytes: sync.getFileMeta(path)?.sizeBytes ?? 0,
        kind: kindOf(path),
        mode: scopesAllow(grants, path, true) ? 'readwrite' : 'read',
      }));
  };

  const assertGranted = (path: string, write: boolean) => {
    if (!scopesAllow(sync.grants, path, write)) throw new Error(`tq.granted: "${path}" is not granted to this app`);
  };
  const afterGrant = <T>(write: boolean, fn: (path: string) => Promise<T> | T) => async (path: string) => {
    await ready;
    assertGranted(path, write);
    return fn(path);
  };
  const nowGranted = <T>(fn: (path: string) => T) => (path: string) => {
    assertGranted(path, false);
    return fn(path);
  };

  /**
   * The minimal edit, in bounded transactions. On a file whose state has not
   * arrived yet the edit waits for it and is then made from the text as it
   * stands, so it never lands beside content the app has not seen. Such a
   * deferred edit settles once the shell has taken it, and fails with the
   * shell's text when it refuses the file or the change, or when the app
   * closes the file first.
   */
  const applyDiff = (text: Y.Text, oldValue: string, newValue: string): Promise<void> => {
    const path = sync.pathOfDoc(text.doc);
    if (path === null) {
      applyDiffChunked(text, oldValue, newValue);
      return Promise.resolve();
    }
    const doc = text.doc!;
    try {
      if (sync.isFileSynced(path) || !sync.isBrokered) {
        sync.applyEdit(path, text, oldValue, newValue);
        return Promise.resolve();
      }
      sync.assertTextPath(path, true);
      sync.assertCreatable(path);
    } catch (error) {
      return Promise.reject(error);
    }
    return sync
      .whenContentArrives(path, doc)
      .then(() => sync.applyEdit(path, text, text.toString(), newValue))
      .then(() => sync.settleChange(path));
  };

  const tq = {
    ready,
    version: RUNTIME_VERSION,
    atLeast: (version: string) => atLeast(version),
    require: (version: string) => requireVersion(version),
    get workspaceId() {
      return sync.currentWorkspaceId;
    },
    get connected() {
      return sync.connected;
    },
    get mode() {
      return sync.sessionMode;
    },
    get theme(): ThemeState {
      return theme;
    },
    shell: {
      get chrome(): AppChrome {
        return chrome;
      },
      onChrome(callback: (state: AppChrome) => void): () => void {
        chromeListeners.add(callback);
        try {
          callback(chrome);
        } catch {
          // Swallowed, as for every chrome listener.
        }
        return () => {
          chromeListeners.delete(callback);
        };
      },
      open(): void {
        post({ type: APP_SHELL_OPEN });
      },
      nudge(inset?: unknown): void {
        if (!isObject(inset)) {
          post({ type: APP_SHELL_NUDGE, inset: null });
          return;
        }
        const out: { right?: number; bottom?: number } = {};
        if (typeof inset.right === 'number' && Number.isFinite(inset.right)) out.right = inset.right;
        if (typeof inset.bottom === 'number' && Number.isFinite(inset.bottom)) out.bottom = inset.bottom;
        post({ type: APP_SHELL_NUDGE, inset: out });
      },
    },
    async readFile(path: string): Promise<string> {
      await ready;
      return sync.readFile(dataPath(path));
    },
    async writeFile(path: string, content: string): Promise<void> {
      await ready;
      await sync.writeFile(dataPath(path), content);
    },
    async deleteFile(path: string): Promise<void> {
      await ready;
      await sync.deleteFile(dataPath(path));
    },
    async listFiles(): Promise<RuntimeEntry[]> {
      await ready;
      const prefix = sync.dataPrefix;
      return sync
        .listFiles()
        .filter((entry) => inFolder(prefix)(entry.path))
        .map((entry) => ({ path: appPath(entry.path), sizeBytes: entry.sizeBytes, kind: kindOf(entry.path) }));
    },
    watch(path: string, callback: (text: string) => void): () => void {
      return watch(dataPath(path), callback);
    },
    files(): string[] {
      return sync.getFilePaths().filter(inFolder(sync.dataPrefix)).map(appPath);
    },
    watchFiles(callback: (paths: string[]) => void): () => void {
      const prefix = sync.dataPrefix;
      return sync.observeFilePaths((paths) => callback(paths.filter(inFolder(prefix)).map((p) => fromDataPath(p, prefix))));
    },
    fileMeta(path: string) {
      return sync.getFileMeta(dataPath(path));
    },
    async readBlob(path: string): Promise<Uint8Array> {
      await ready;
      return sync.readBlob(dataPath(path));
    },
    async writeBlob(path: string, data: BlobInput): Promise<void> {
      await ready;
      await sync.writeBlob(dataPath(path), await bytesOf(data));
    },
    grantedFiles: grantedFileList,
    watchGranted(callback: (files: GrantedEntry[]) => void): () => void {
      return sync.observeFilePaths(() => callback(grantedFileList()));
    },
    granted: {
      readFile: afterGrant(false, (path) => sync.readFile(path)),
      writeFile: async (path: string, content: string) => {
        await ready;
        assertGranted(path, true);
        await sync.writeFile(path, content);
      },
      deleteFile: afterGrant(true, async (path) => {
        await sync.deleteFile(path);
      }),
      whenFileSynced: afterGrant(false, (path) => sync.whenFileSynced(path)),
      readBlob: afterGrant(false, (path) => sync.readBlob(path)),
      writeBlob: async (path: string, data: BlobInput) => {
        await ready;
        assertGranted(path, true);
        await sync.writeBlob(path, await bytesOf(data));
      },
      subscribeFile: nowGranted((path) => sync.subscribeFile(path)),
      subscribeFileDoc: nowGranted((path) => sync.subscribeFileDoc(path)),
      subscribeFileAwareness: nowGranted((path) => sync.subscribeFileAwareness(path)),
      unsubscribeFile: nowGranted((path) => sync.unsubscribeFile(path)),
      watch(path: string, callback: (text: string) => void): () => void {
        assertGranted(path, false);
        return watch(path, callback);
      },
    },
    subscribeFile(path: string): Y.Text {
      return sync.subscribeFile(dataPath(path));
    },
    unsubscribeFile(path: string): void {
      sync.unsubscribeFile(dataPath(path));
    },
    applyDiff,
    subscribeFileDoc(path: string): Y.Doc {
      return sync.subscribeFileDoc(dataPath(path));
    },
    Y,
    subscribeFileAwareness(path: string): awarenessProtocol.Awareness {
      return sync.subscribeFileAwareness(dataPath(path));
    },
    awarenessProtocol,
    async whenFileSynced(path: string): Promise<void> {
      await ready;
      const p = dataPath(path);
      sync.assertTextPath(p, false);
      return sync.whenFileSynced(p);
    },
    /** A promise of the person using the app (`id`, `name`, `image`), or null. */
    get user() {
      return sync.checkAuth();
    },
    setLocation(path: string, options?: { push?: boolean }): void {
      location.setLocation(path, options);
    },
    onLocation(callback: (path: string) => void): () => void {
      return location.onLocation(callback);
    },
    openExternal(url: string): void {
      openExternal(url);
    },
    on(event: string, callback: EventCallback): () => void {
      // An app's listener takes the arguments of the event it names.
      const listener = callback as (...args: unknown[]) => void;
      if (event === 'theme-changed') {
        themeListeners.add(listener);
        return () => {
          themeListeners.delete(listener);
        };
      }
      if (event === 'file-changed-externally') return sync.on(event, (path: string) => listener(appPath(path)));
      if (event === 'sync-error') return sync.on(event, (path: string, error: string) => listener(appPath(path), error));
      return sync.on(event, callback);
    },
    sync,
  };

  return {
    tq,
    /** Steps 10 and 11 of start-up, once `window.tq` is set. */
    started(): void {
      if (embedded) installLogBridge({ win, console: con, post, now: () => Date.now() });
      con.info(`[tq] runtime v${RUNTIME_VERSION}`);
    },
  };
}

export type Tq = ReturnType<typeof createRuntime>['tq'];

function isElement(node: unknown): node is Element {
  return isObject(node) && (node as { nodeType?: unknown }).nodeType === 1;
}

function findAnchor(event: MouseEvent): Element | null {
  for (const node of event.composedPath()) {
    if (isElement(node) && node.localName === 'a') return node;
  }
  const target = event.target;
  return isElement(target) ? target.closest('a') : null;
}
