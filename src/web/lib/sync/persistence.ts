// A document's copy on this device (y-indexeddb by default) and the small
// values kept beside it, written a while after their last change.

import type * as Y from 'yjs';
import { IndexeddbPersistence } from 'y-indexeddb';

export const PERSIST_DEBOUNCE_MS = 1_000;

/** A document's copy on this device, with a small key-value store beside it. */
export interface DocPersistence {
  whenSynced: Promise<unknown>;
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<unknown>;
  del(key: string): Promise<unknown>;
  destroy(): Promise<unknown> | void;
}
export type PersistenceFactory = (name: string, doc: Y.Doc) => DocPersistence;

export function defaultPersistence(): PersistenceFactory | null {
  if (typeof indexedDB === 'undefined') return null;
  return (name, doc) => new IndexeddbPersistence(name, doc) as unknown as DocPersistence;
}

/**
 * Values kept beside one document's copy, each written a while after its last
 * change (one debounce per value). A value may be a function, called when it
 * is written, so many changes within the delay cost one encoding; undefined
 * deletes the value.
 */
export class PersistedValues {
  private timers = new Map<string, ReturnType<typeof setTimeout>>();
  private pending = new Map<string, unknown>();

  constructor(private readonly target: () => DocPersistence | null) {}

  set(key: string, value: unknown, delayMs = PERSIST_DEBOUNCE_MS): void {
    this.pending.set(key, value);
    const old = this.timers.get(key);
    if (old) clearTimeout(old);
    this.timers.set(
      key,
      setTimeout(() => {
        this.timers.delete(key);
        this.write(key);
      }, delayMs),
    );
  }

  /** Writes everything that waits now: the copy is about to close. */
  flush(): void {
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    for (const key of [...this.pending.keys()]) this.write(key);
  }

  private write(key: string): void {
    const store = this.target();
    if (!this.pending.has(key) || !store) return;
    const pending = this.pending.get(key);
    this.pending.delete(key);
    const value = typeof pending === 'function' ? pending() : pending;
    const p = value === undefined ? store.del(key) : store.set(key, value);
    Promise.resolve(p).catch(() => {
      /* the next change writes it again */
    });
  }
}
