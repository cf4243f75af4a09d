// An app's `localStorage`, kept across restarts. The frame's origin is not
// the main window's, and the webview holds such a frame's storage only for
// the session; the host keeps a copy per frame host instead (on this device
// only, never in the workspace). At start the runtime fills an empty session
// copy from the host's, before the app's own scripts run, and after every
// change it hands the host the whole storage again.

export const LOCAL_STORAGE_ROUTE = '/__tq/local-storage';

export interface StorageTransport {
  /** The host's items as JSON text, or null when it has none to give. Synchronous: the app's scripts wait. */
  load(): string | null;
  /** Hands the host the whole storage; `now` while the page is going away. */
  save(json: string, now: boolean): void;
}

/** The host's route through the frame's own origin. */
export function xhrTransport(win: Window & typeof globalThis): StorageTransport {
  return {
    load() {
      try {
        const x = new win.XMLHttpRequest();
        x.open('GET', LOCAL_STORAGE_ROUTE, false);
        x.send();
        return x.status === 200 ? x.responseText : null;
      } catch {
        return null;
      }
    },
    save(json, now) {
      try {
        const x = new win.XMLHttpRequest();
        x.open('PUT', LOCAL_STORAGE_ROUTE, !now);
        x.setRequestHeader('Content-Type', 'application/json');
        x.send(json);
      } catch {
        /* the next change tries again */
      }
    },
  };
}

function snapshot(storage: Storage): string {
  const items: Record<string, string> = {};
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null) items[key] = storage.getItem(key) ?? '';
  }
  return JSON.stringify(items);
}

export function mirrorLocalStorage(win: Window & typeof globalThis, transport: StorageTransport): void {
  let storage: Storage;
  try {
    storage = win.localStorage;
  } catch {
    return; // storage refused in this frame: nothing to keep
  }
  if (!storage) return;
  const proto = Object.getPrototypeOf(storage) as Storage;
  const native = { setItem: proto.setItem, removeItem: proto.removeItem, clear: proto.clear };

  let saved: string | null = null;
  // A reload in the same session finds the session copy whole, and it is the newer one.
  if (storage.length === 0) {
    const text = transport.load();
    let items: unknown = null;
    try {
      items = text ? JSON.parse(text) : null;
    } catch {
      items = null;
    }
    if (items && typeof items === 'object' && !Array.isArray(items)) {
      for (const [k, v] of Object.entries(items as Record<string, unknown>)) {
        if (typeof v === 'string') {
          try {
            native.setItem.call(storage, k, v);
          } catch {
            break; // over the webview's quota: keep what fitted
          }
        }
      }
    }
    // What the host holds now (nothing, when it could not answer): only a change goes back.
    saved = snapshot(storage);
  }

  let queued = false;
  const flush = (now: boolean) => {
    queued = false;
    const next = snapshot(storage);
    if (next === saved) return;
    saved = next;
    transport.save(next, now);
  };
  const changed = () => {
    if (queued) return;
    queued = true;
    // Changes made in one task go to the host as one.
    queueMicrotask(() => {
      if (queued) flush(false);
    });
  };
  const wrap = <K extends keyof typeof native>(name: K) => {
    const original = native[name] as (this: Storage, ...args: unknown[]) => unknown;
    Object.defineProperty(proto, name, {
      configurable: true,
      writable: true,
      value: function (this: Storage, ...args: unknown[]) {
        const out = original.apply(this, args);
        if (this === storage) changed();
        return out;
      },
    });
  };
  wrap('setItem');
  wrap('removeItem');
  wrap('clear');
  // Items set as properties (localStorage.x = "1") pass no method: they are caught when the page goes.
  win.addEventListener('pagehide', () => flush(true));
  win.addEventListener('visibilitychange', () => {
    if (win.document.visibilityState === 'hidden') flush(true);
  });
  // After a reload the host is brought up to the session copy.
  if (saved === null) flush(false);
}
