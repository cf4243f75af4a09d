// A document's copy on this device and the small values kept beside it,
// written a while after their last change. The workspace document keeps its
// own database (`workspace-store.ts`); the file documents share one per
// workspace.

import type * as Y from 'yjs';
import { DEFAULT_DB_PREFIX, documentDatabaseName } from '../local-stores.ts';
import { fileStore } from './file-store.ts';
import { WorkspaceStore } from './workspace-store.ts';

export const PERSIST_DEBOUNCE_MS = 1_000;

/** A document's copy on this device, with a small key-value store beside it. */
export interface DocPersistence {
  whenSynced: Promise<unknown>;
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<unknown>;
  /**
   * Sets the value `make` gives when the store writes it (or is asked for
   * it): set again before that, it is made once. Where a store lacks it, the
   * value is made at once.
   */
  setLater?(key: string, make: () => unknown): Promise<unknown>;
  del(key: string): Promise<unknown>;
  /**
   * Null when everything given to the copy so far is stored; else what
   * resolves once it is (or the store gave up on it). The sync client sends
   * a change only after the copy holds it, so a crash of the page's storage
   * never leaves the service with text this device lost.
   */
  whenStored?(): Promise<void> | null;
  /**
   * Once `destroy` was called: resolves when everything given to the copy is
   * in its store's queue, so that a copy of the same document opened then
   * reads all of it without waiting for the writes to finish.
   */
  whenHandedOver?(): Promise<void>;
  /** Opened for the background and now wanted by a screen: a read of it still waiting goes first. */
  hurry?(): void;
  destroy(): Promise<unknown> | void;
}
/**
 * `fileId`: the wire id the opened file has now. A copy stored for another
 * id belongs to an earlier file at the same path (deleted and made again
 * elsewhere), and a store that can tell drops it before anything of it is
 * replayed. `background`: opened by a reader going through many files, whose
 * reads may wait behind those of the files a person opened.
 */
export type PersistenceFactory = (name: string, doc: Y.Doc, opts?: { fileId?: string | null; background?: boolean }) => DocPersistence;

/**
 * The copies of one workspace's documents on this device. A file document's
 * name is the workspace's name, ":" and its path (`documentDatabaseName`); it
 * is kept in the workspace's file store. Opening the workspace document moves
 * the file copies made one database per file into that store.
 */
export function defaultPersistence(workspaceId: string, prefix = DEFAULT_DB_PREFIX): PersistenceFactory | null {
  if (typeof indexedDB === 'undefined') return null;
  const workspaceName = documentDatabaseName(workspaceId, null, prefix);
  return (name, doc, opts) => {
    if (name.startsWith(`${workspaceName}:`)) {
      return fileStore(workspaceId, prefix).open(name.slice(workspaceName.length + 1), doc, opts?.fileId ?? null, opts?.background ?? false);
    }
    if (name !== workspaceName) return new WorkspaceStore(name, doc);
    const files = fileStore(workspaceId, prefix);
    void files.migrate();
    return new WorkspaceStore(name, doc, undefined, () => files.readsPending());
  };
}

/**
 * Values kept beside one document's copy, each written a while after its last
 * change (one debounce per value). A value may be a function, called when it
 * is written (by a store that can, when its write runs), so many changes
 * within the delay cost one encoding; undefined deletes the value.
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
    const make = typeof pending === 'function' ? (pending as () => unknown) : null;
    let p: unknown;
    if (make && store.setLater) p = store.setLater(key, make);
    else {
      const value = make ? make() : pending;
      p = value === undefined ? store.del(key) : store.set(key, value);
    }
    Promise.resolve(p).catch(() => {
      /* the next change writes it again */
    });
  }
}
