// The local copies of a workspace's file documents, all in one database per
// workspace (and per database prefix). A database per file cannot be bounded:
// the browser engine keeps each database's files open and a share of memory
// long after the page has closed its connection, and a workspace can hold
// tens of thousands of files.
//
// Layout: the store "updates" keeps each document update under [path, n],
// n rising per path; the store "values" keeps the small values beside a
// document under [path, key]. Every read and write of every document goes
// through one queue, and what is queued while a transaction runs goes into
// the next one, so a drain of thousands of documents costs a few transactions.
// A document's replay reads its values too, and while it is open they are
// answered from memory: opening a file then waits for one transaction, not
// one after another for each value the sync client reads. The paths the store
// holds are listed once, so a path it has never held (every file another
// device adds) opens without reading anything.
//
// Copies made earlier, one database per file (by y-indexeddb, with the object
// stores "updates" and "custom"), are moved in when the workspace opens: a few
// at a time in the background, and before anything else for a document that is
// opened while its old copy is still waiting.

import * as Y from 'yjs';
import { DEFAULT_DB_PREFIX, STORED_FILE_ID_KEY, deleteDatabase, documentDatabaseName, listDatabaseNames } from '../local-stores.ts';
import type { DocPersistence } from './persistence.ts';

/**
 * What follows the workspace's name and ":" in the database's name. A path
 * cannot be "/" (it may neither start nor end with "/"), so the name is never
 * that of an earlier per-file copy, and the wipes that delete everything under
 * the workspace's name delete it too.
 */
export const FILE_STORE_SUFFIX = '/';
/** A path holding more records than this has them merged into one. */
export const COMPACT_AFTER = 300;
/** How many earlier per-file copies are moved in at the same time. */
export const MOVE_AT_ONCE = 16;
/**
 * The most queued operations one transaction takes beside the reads. The
 * page's storage answers a request in about a tenth of a millisecond, so
 * a read that waits behind the writes of thousands of files (a file opened
 * while another device adds them) waits for one transaction of them at most.
 */
export const BATCH_OPS = 500;
/**
 * The most reads for the background (the disk mirror's pass through every
 * file) one transaction takes. Two hundred and fifty of them held one
 * transaction for two seconds at ten thousand files, and a note opened by a
 * link waited for all of it.
 */
export const BACKGROUND_READS_AT_ONCE = 32;
/**
 * How often a record whose transaction failed is written again (the page's
 * storage process was restarted, or the connection was closed under it),
 * and the waits before each try.
 */
export const STORE_RETRY_DELAYS_MS = [20, 100, 500, 2_000, 5_000];
/**
 * How many keys one piece of the listing of held paths reads. A store of
 * tens of thousands of files holds hundreds of thousands of keys: read in one
 * request, they took the page's storage for seconds, and the note opened at
 * start waited in the same transaction. In pieces, a read waits for one.
 */
export const LIST_KEYS_AT_ONCE = 5_000;

const UPDATES = 'updates';
const VALUES = 'values';
const LEGACY_UPDATES = 'updates';
const LEGACY_VALUES = 'custom';

export function fileStoreName(workspaceId: string, prefix = DEFAULT_DB_PREFIX): string {
  return `${documentDatabaseName(workspaceId, null, prefix)}:${FILE_STORE_SUFFIX}`;
}

type UpdateKey = [string, number];

/** Every key of one path in either store: [path] sorts before [path, x], and any number or string before []. */
function pathRange(path: string): IDBKeyRange {
  return IDBKeyRange.bound([path], [path, []]);
}

function factory(): IDBFactory | null {
  try {
    return typeof indexedDB === 'undefined' ? null : indexedDB;
  } catch {
    return null;
  }
}

interface Op {
  /** Issues the op's requests in the batch's transaction. */
  run(updates: IDBObjectStore, values: IDBObjectStore): void;
  done(): void;
  fail(err: unknown): void;
  /** The path whose records or values it reads or writes; null for none in particular. */
  path: string | null;
}

/** One operation of `path` less in `counts`. */
function countDown(counts: Map<string, number>, path: string | null): void {
  if (path === null) return;
  const n = (counts.get(path) ?? 1) - 1;
  if (n > 0) counts.set(path, n);
  else counts.delete(path);
}

/** A path with a live document: its next record number and its values as the queue will leave them. */
interface LivePath {
  next: number;
  docs: number;
  /** Every value written or deleted (undefined) since the path went live, laid over what was read. */
  values: Map<string, unknown>;
  /** The values were read (or the path emptied): a key missing from `values` is not stored. */
  valuesRead: boolean;
  /** Counts the deletions of the path: a read queued before one must not fill `values` after it. */
  generation: number;
  /** Value writes queued and not yet run: a value set again meanwhile is written by the same request. */
  unwritten: Map<string, { value: unknown; written: Promise<void> }>;
}

interface Legacy {
  name: string;
  moving: Promise<void> | null;
}

interface LegacyCopy {
  updates: Uint8Array[];
  values: [IDBValidKey, unknown][];
}

/**
 * Reads an earlier per-file copy; null when it no longer exists. Opening a
 * database that does not exist would make it, so that open is aborted.
 */
function readLegacy(name: string): Promise<LegacyCopy | null> {
  const idb = factory();
  if (!idb) return Promise.resolve(null);
  return new Promise((resolve, reject) => {
    let missing = false;
    const req = idb.open(name);
    req.onupgradeneeded = () => {
      missing = true;
      req.transaction?.abort();
    };
    req.onerror = () => (missing ? resolve(null) : reject(req.error));
    req.onsuccess = () => {
      const db = req.result;
      db.onversionchange = () => db.close();
      const stores = [LEGACY_UPDATES, LEGACY_VALUES].filter((s) => db.objectStoreNames.contains(s));
      if (stores.length === 0) {
        db.close();
        resolve({ updates: [], values: [] });
        return;
      }
      const tx = db.transaction(stores, 'readonly');
      const out: LegacyCopy = { updates: [], values: [] };
      if (stores.includes(LEGACY_UPDATES)) {
        const r = tx.objectStore(LEGACY_UPDATES).getAll();
        r.onsuccess = () => (out.updates = (r.result as unknown[]).filter((u): u is Uint8Array => u instanceof Uint8Array));
      }
      if (stores.includes(LEGACY_VALUES)) {
        const s = tx.objectStore(LEGACY_VALUES);
        const keys = s.getAllKeys();
        const vals = s.getAll();
        vals.onsuccess = () => (out.values = keys.result.map((k, i) => [k, vals.result[i]]));
      }
      tx.oncomplete = () => {
        db.close();
        resolve(out);
      };
      tx.onabort = () => {
        db.close();
        reject(tx.error ?? new Error(`reading ${name} was aborted`));
      };
    };
  });
}

/**
 * One workspace's database of file documents: one connection, opened when
 * something needs it and closed once nothing uses it and nothing waits.
 */
export class FileStore {
  readonly name: string;
  private readonly legacyBase: string;
  private db: IDBDatabase | null = null;
  private opening: Promise<IDBDatabase> | null = null;
  private queue: Op[] = [];
  /** Reads of paths nothing in `queue` writes: they go ahead of it, into the next transaction, alone. */
  private reads: Op[] = [];
  /**
   * Reads for the background, with what was queued of their paths before
   * them: a few go into each transaction beside the queue. What `queue`
   * holds of their paths waits until they have gone.
   */
  private later: Op[] = [];
  /** How many operations of each path wait in `queue`, and in `later`. */
  private queuedOf = new Map<string, number>();
  private laterOf = new Map<string, number>();
  private belowWaiters: { n: number; resolve: () => void }[] = [];
  /** Reads in the transaction under way, and who waits for no read to be left. */
  private readsRunning = 0;
  private readWaiters: (() => void)[] = [];
  private scheduled = false;
  private running = false;
  private users = 0;
  /** The paths with a live document. */
  private paths = new Map<string, LivePath>();
  private legacy = new Map<string, Legacy>();
  /** The open copies, told when the browser closed the connection under them. */
  private readonly live = new Set<{ connectionLost(): void }>();
  private listed: Promise<void> | null = null;
  private migrating: Promise<void> | null = null;
  /**
   * Every path the store holds something of, or will once what is queued
   * now has run: the paths listed once, and every path written since the
   * listing was queued. A path deleted meanwhile may linger here; that
   * costs only a read that finds nothing.
   */
  private held: Set<string> | null = null;
  private heldListed = false;

  constructor(
    readonly workspaceId: string,
    readonly prefix = DEFAULT_DB_PREFIX,
    private readonly log: (m: string) => void = (m) => console.warn(m),
    private readonly listAtOnce = LIST_KEYS_AT_ONCE,
  ) {
    this.name = fileStoreName(workspaceId, prefix);
    this.legacyBase = `${documentDatabaseName(workspaceId, null, prefix)}:`;
  }

  note(message: string): void {
    this.log(message);
  }

  /** An open copy that writes its whole document again when the connection is lost under it. */
  watch(copy: { connectionLost(): void }): () => void {
    this.live.add(copy);
    return () => this.live.delete(copy);
  }

  /**
   * A document's copy in this store, read into `doc` and kept up to date from
   * it. With `fileId`, what the path holds for another file id is dropped
   * unread (see `StoredDoc`). With `background`, its read waits behind the
   * ones a screen asked for, until `hurry`.
   */
  open(path: string, doc: Y.Doc, fileId: string | null = null, background = false): DocPersistence {
    return new StoredDoc(this, path, doc, fileId, background);
  }

  /** Moves the earlier per-file copies of the workspace in, in the background; once per store. */
  migrate(): Promise<void> {
    this.migrating ??= (async () => {
      this.acquire();
      try {
        await this.listing();
        const paths = [...this.legacy.keys()];
        let next = 0;
        const worker = async () => {
          while (next < paths.length) {
            const path = paths[next++];
            await this.moveLegacy(path).catch((err) => this.log(`[store] could not move the local copy of ${path}: ${String(err)}`));
          }
        };
        await Promise.all(Array.from({ length: Math.min(MOVE_AT_ONCE, paths.length) }, worker));
      } finally {
        this.release();
      }
    })();
    return this.migrating;
  }

  /** Deletes a path's copy: its records here and an earlier per-file copy of it. */
  async forget(path: string): Promise<void> {
    this.acquire();
    try {
      await this.listing();
      const pending = this.legacy.get(path);
      this.legacy.delete(path);
      // A move under way either sees the entry gone before it copies, or has
      // queued its copy already, ahead of the deletion below.
      if (pending?.moving) await pending.moving.catch(() => undefined);
      await deleteDatabase(documentDatabaseName(this.workspaceId, path, this.prefix));
      const live = this.paths.get(path);
      if (live) this.emptied(live);
      await this.enqueue((u, v) => {
        u.delete(pathRange(path));
        v.delete(pathRange(path));
      }, path);
    } finally {
      this.release();
    }
  }

  /**
   * Lists the paths the store holds, once, in the queue's order: the keys of
   * both stores a piece at a time, each piece a queued operation of its own,
   * so reads go ahead of the pieces still to come. Until the last piece is
   * in, every path may be held. A path written after the listing began is
   * added as its write is queued, so the listing misses none.
   */
  listHeld(): void {
    if (this.held) return;
    const held = (this.held = new Set());
    const piece = (store: typeof UPDATES | typeof VALUES, after: string | null): void => {
      this.enqueue<string | null | undefined>((u, v, result) => {
        const s = store === UPDATES ? u : v;
        // [path, []] sorts after every key of the path: the next piece starts at the next path.
        const r = s.getAllKeys(after === null ? null : IDBKeyRange.lowerBound([after, []], true), this.listAtOnce);
        r.onsuccess = () => {
          for (const k of r.result) held.add((k as [string, unknown])[0]);
          const full = r.result.length >= this.listAtOnce;
          result(full ? (r.result[r.result.length - 1] as [string, unknown])[0] : null);
        };
      }).then(
        (last) => {
          if (this.held !== held) return;
          if (typeof last === 'string') piece(store, last);
          else if (store === UPDATES) piece(VALUES, null);
          else this.heldListed = true;
        },
        (err) => {
          if (this.held === held) this.held = null;
          this.log(`[store] could not list the paths of ${this.name}: ${String(err)}`);
        },
      );
    };
    piece(UPDATES, null);
  }

  /** False only when the store holds nothing of the path and nothing queued writes any. */
  mayHold(path: string): boolean {
    return !this.heldListed || !!this.held?.has(path);
  }

  /** Resolves once an earlier per-file copy of the path, if there was one, has been moved in. */
  async ready(path: string): Promise<void> {
    await this.listing();
    if (this.legacy.has(path)) {
      await this.moveLegacy(path).catch((err) => this.log(`[store] could not move the local copy of ${path}: ${String(err)}`));
    }
  }

  // ---- the queue ---------------------------------------------------------------------------------

  acquire(): void {
    this.users++;
  }

  release(): void {
    this.users--;
    this.closeIfIdle();
  }

  /**
   * Runs `run` in a later transaction, after everything queued before it
   * that reads or writes `path`; resolves once that transaction has
   * committed. Anything but a read (`read`) counts as a write of the path.
   * A read goes ahead of the writes of other paths; one for the background
   * (`background`) waits behind the reads a screen asked for.
   */
  enqueue<T = void>(
    run: (updates: IDBObjectStore, values: IDBObjectStore, result: (r: T) => void) => void,
    path: string | null = null,
    read = false,
    background = false,
  ): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      let value: T;
      const op: Op = {
        run: (u, v) => run(u, v, (r) => (value = r)),
        done: () => resolve(value),
        fail: reject,
        path,
      };
      if (read && path !== null && background && !this.reads.some((o) => o.path === path)) {
        // What is queued of the path goes ahead with it, in its order.
        const mine = this.queuedOf.has(path) ? this.takePath(path) : [];
        mine.push(op);
        this.later.push(...mine);
        this.laterOf.set(path, (this.laterOf.get(path) ?? 0) + mine.length);
      } else if (read && path !== null) {
        this.hurryOps(path);
        this.reads.push(op);
      } else {
        this.queue.push(op);
        if (path !== null) {
          this.queuedOf.set(path, (this.queuedOf.get(path) ?? 0) + 1);
          // The listing of what the store holds counts what is on its way too.
          this.held?.add(path);
        }
      }
      this.schedule();
    });
  }

  /** Null when no read of a document waits or runs; else what resolves once none does. */
  readsPending(): Promise<void> | null {
    if (this.reads.length === 0 && this.readsRunning === 0) return null;
    return new Promise((resolve) => this.readWaiters.push(resolve));
  }

  private wakeReads(): void {
    if (this.reads.length > 0 || this.readsRunning > 0) return;
    for (const wake of this.readWaiters.splice(0)) wake();
  }

  /** Null while fewer than `n` operations wait; else what resolves once fewer do. */
  backlogAbove(n: number): Promise<void> | null {
    if (this.waiting() < n) return null;
    return new Promise((resolve) => this.belowWaiters.push({ n, resolve }));
  }

  private wakeBelow(): void {
    if (this.belowWaiters.length === 0) return;
    const waiting = this.waiting();
    const still = this.belowWaiters.filter((w) => waiting >= w.n);
    const woken = this.belowWaiters.filter((w) => waiting < w.n);
    this.belowWaiters = still;
    for (const w of woken) w.resolve();
  }

  /**
   * A screen wants the path's copy now: what waits of it for the background
   * goes into the next transaction instead.
   */
  hurry(path: string): void {
    if (!this.laterOf.has(path) && !this.queuedOf.has(path)) return;
    this.hurryOps(path);
    this.schedule();
  }

  /** Moves what waits of the path, in `later` and then in `queue`, to the end of `reads`, in its order. */
  private hurryOps(path: string): void {
    if (this.laterOf.has(path)) {
      this.laterOf.delete(path);
      this.later = this.later.filter((op) => {
        if (op.path !== path) return true;
        this.reads.push(op);
        return false;
      });
    }
    if (this.queuedOf.has(path)) this.reads.push(...this.takePath(path));
  }

  /** Takes the path's operations out of the queue, in their order. */
  private takePath(path: string): Op[] {
    this.queuedOf.delete(path);
    const mine: Op[] = [];
    this.queue = this.queue.filter((op) => {
      if (op.path !== path) return true;
      mine.push(op);
      return false;
    });
    return mine;
  }

  private waiting(): number {
    return this.reads.length + this.later.length + this.queue.length;
  }

  /**
   * The next transaction's operations: the reads that went ahead, alone, so
   * that a screen waits for its own; else a few reads for the background,
   * then the queue's oldest, but for the paths whose reads still wait.
   */
  private takeBatch(): Op[] {
    if (this.reads.length > 0) return this.reads.splice(0);
    const early = this.later.splice(0, BACKGROUND_READS_AT_ONCE);
    for (const op of early) countDown(this.laterOf, op.path);
    let taken: Op[];
    if (this.laterOf.size === 0) taken = this.queue.splice(0, BATCH_OPS);
    else {
      taken = [];
      const kept: Op[] = [];
      for (const op of this.queue) {
        if (taken.length < BATCH_OPS && (op.path === null || !this.laterOf.has(op.path))) taken.push(op);
        else kept.push(op);
      }
      this.queue = kept;
    }
    for (const op of taken) countDown(this.queuedOf, op.path);
    return early.concat(taken);
  }

  private takeAll(): Op[] {
    this.queuedOf.clear();
    this.laterOf.clear();
    return this.reads.splice(0).concat(this.later.splice(0), this.queue.splice(0));
  }

  private schedule(): void {
    if (this.scheduled || this.running) return;
    this.scheduled = true;
    queueMicrotask(() => {
      this.scheduled = false;
      void this.drain();
    });
  }

  private async drain(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      let retried = false;
      while (this.waiting() > 0) {
        let db: IDBDatabase;
        try {
          db = await this.connection();
        } catch (err) {
          for (const op of this.takeAll()) op.fail(err);
          break;
        }
        this.readsRunning = this.reads.length;
        const batch = this.takeBatch();
        const started = this.runBatch(db, batch);
        if (started === 'closed' && !retried) {
          // The connection was closed under us (another page deletes the
          // database): the batch goes first on a new one.
          retried = true;
          this.reads.unshift(...batch);
          continue;
        }
        retried = false;
        if (started !== 'closed') await started;
        this.readsRunning = 0;
        this.wakeReads();
        this.wakeBelow();
      }
    } finally {
      this.running = false;
      this.readsRunning = 0;
      this.wakeReads();
      this.wakeBelow();
      this.closeIfIdle();
    }
  }

  private runBatch(db: IDBDatabase, batch: Op[]): Promise<void> | 'closed' {
    let tx: IDBTransaction;
    try {
      tx = db.transaction([UPDATES, VALUES], 'readwrite');
    } catch (err) {
      this.dropConnection(db);
      if ((err as DOMException)?.name === 'InvalidStateError') return 'closed';
      for (const op of batch) op.fail(err);
      return Promise.resolve();
    }
    const updates = tx.objectStore(UPDATES);
    const values = tx.objectStore(VALUES);
    const failed = new Map<Op, unknown>();
    for (const op of batch) {
      try {
        op.run(updates, values);
      } catch (err) {
        failed.set(op, err);
      }
    }
    return new Promise<void>((resolve) => {
      tx.oncomplete = () => {
        for (const op of batch) {
          if (failed.has(op)) op.fail(failed.get(op));
          else op.done();
        }
        resolve();
      };
      tx.onabort = () => {
        const err = tx.error ?? new Error(`a transaction of ${this.name} was aborted`);
        // Whatever failed it, the next transaction starts on a new connection.
        this.dropConnection(db);
        for (const op of batch) op.fail(failed.get(op) ?? err);
        resolve();
      };
    });
  }

  private connection(): Promise<IDBDatabase> {
    if (this.opening) return this.opening;
    const idb = factory();
    if (!idb) return Promise.reject(new Error('no IndexedDB here'));
    const opening = new Promise<IDBDatabase>((resolve, reject) => {
      const req = idb.open(this.name, 1);
      req.onupgradeneeded = () => {
        const db = req.result;
        if (!db.objectStoreNames.contains(UPDATES)) db.createObjectStore(UPDATES);
        if (!db.objectStoreNames.contains(VALUES)) db.createObjectStore(VALUES);
      };
      req.onsuccess = () => {
        const db = req.result;
        // A wipe deletes the database: let it, and open a new one for what
        // comes later. The values known here went with it.
        db.onversionchange = () => {
          for (const live of this.paths.values()) this.emptied(live);
          this.dropConnection(db);
        };
        // Closed by the browser (its storage process ended): the next
        // transaction opens a new connection.
        db.onclose = () => {
          this.dropConnection(db);
          for (const copy of [...this.live]) copy.connectionLost();
        };
        this.db = db;
        resolve(db);
      };
      req.onerror = () => {
        if (this.opening === opening) this.opening = null;
        reject(req.error ?? new Error(`could not open ${this.name}`));
      };
    });
    this.opening = opening;
    return opening;
  }

  private dropConnection(db: IDBDatabase): void {
    try {
      db.close();
    } catch {
      /* closed already */
    }
    if (this.db === db) {
      this.db = null;
      this.opening = null;
    }
  }

  private closeIfIdle(): void {
    if (this.users > 0 || this.running || this.scheduled || this.waiting() > 0 || !this.db) return;
    this.dropConnection(this.db);
  }

  // ---- record numbers ----------------------------------------------------------------------------

  /** A live document of the path: its numbers come from here from now on. */
  attach(path: string): void {
    const p = this.paths.get(path);
    if (p) p.docs++;
    else this.paths.set(path, { next: 0, docs: 1, values: new Map(), valuesRead: false, generation: 0, unwritten: new Map() });
  }

  detach(path: string): void {
    const p = this.paths.get(path);
    if (p && --p.docs === 0) this.paths.delete(path);
  }

  /** Whether one document alone writes the path (so its state holds every record of it). */
  soleWriter(path: string): boolean {
    return this.paths.get(path)?.docs === 1;
  }

  /** Makes the next number of the path at least `n`. */
  raise(path: string, n: number): void {
    const p = this.paths.get(path);
    if (p && p.next < n) p.next = n;
  }

  /** A live path whose stored values are all deleted from here on. */
  private emptied(live: LivePath): void {
    live.values = new Map();
    live.valuesRead = true;
    live.generation++;
    // A value set from now on must be written after the deletion.
    live.unwritten.clear();
  }

  /** The path's value of `key` as the queue will leave it; null while its values are not known here. */
  knownValue(path: string, key: string): { value: unknown } | null {
    const p = this.paths.get(path);
    if (!p || (!p.valuesRead && !p.values.has(key))) return null;
    return { value: p.values.get(key) };
  }

  /**
   * Writes a value of a path (undefined deletes it) in the next transaction.
   * The sync client writes what the service holds of a document after each
   * change that arrives for it; a value set again before its write has run
   * is written by that same request instead of one more.
   */
  writeValue(path: string, key: string, value: unknown): Promise<void> {
    const live = this.paths.get(path);
    live?.values.set(key, value);
    const waiting = live?.unwritten.get(key);
    if (waiting) {
      waiting.value = value;
      return waiting.written;
    }
    const entry = { value, written: Promise.resolve() };
    live?.unwritten.set(key, entry);
    entry.written = this.enqueue((_u, v) => {
      if (live?.unwritten.get(key) === entry) live.unwritten.delete(key);
      if (entry.value === undefined) v.delete([path, key]);
      else v.put(entry.value, [path, key]);
    }, path);
    return entry.written;
  }

  valueGeneration(path: string): number {
    return this.paths.get(path)?.generation ?? -1;
  }

  /** The values a replay read; what was written since the read was queued stays over them. */
  valuesRead(path: string, generation: number, keys: IDBValidKey[], values: unknown[]): void {
    const p = this.paths.get(path);
    if (!p || p.generation !== generation || p.valuesRead) return;
    keys.forEach((k, i) => {
      const key = (k as [string, IDBValidKey])[1];
      if (typeof key === 'string' && !p.values.has(key)) p.values.set(key, values[i]);
    });
    p.valuesRead = true;
  }

  takeNumber(path: string): number {
    const p = this.paths.get(path);
    if (!p) throw new Error(`no document of ${path} writes to ${this.name}`);
    return p.next++;
  }

  /** Puts `records` after the path's last record, in the running transaction. */
  private append(updates: IDBObjectStore, path: string, records: Uint8Array[]): void {
    if (records.length === 0) return;
    const last = updates.openKeyCursor(pathRange(path), 'prev');
    last.onsuccess = () => {
      const key = last.result?.key as UpdateKey | undefined;
      let n = key ? key[1] + 1 : 0;
      const live = this.paths.get(path);
      if (live) n = Math.max(n, live.next);
      for (const r of records) updates.put(r, [path, n++]);
      this.raise(path, n);
    };
  }

  /** Appends records of a path that has no number of its own yet (its replay failed). */
  appendLoose(path: string, records: Uint8Array[]): Promise<void> {
    return this.enqueue((u) => this.append(u, path, records), path);
  }

  // ---- earlier per-file copies -------------------------------------------------------------------

  /** The earlier per-file copies of this workspace, listed once. */
  private listing(): Promise<void> {
    // Where the platform cannot list its databases, nothing is moved: opening
    // a name to see whether it exists would make the database.
    this.listed ??= listDatabaseNames().then((names) => {
      for (const name of names) {
        if (name === this.name || !name.startsWith(this.legacyBase)) continue;
        const path = name.slice(this.legacyBase.length);
        if (path && !this.legacy.has(path)) this.legacy.set(path, { name, moving: null });
      }
    });
    return this.listed;
  }

  /**
   * Copies one earlier copy in and deletes it once the copy has committed. A
   * crash in between leaves both, and the next run copies it again: an update
   * applied twice changes nothing, and values already here are newer.
   */
  private moveLegacy(path: string): Promise<void> {
    const entry = this.legacy.get(path);
    if (!entry) return Promise.resolve();
    entry.moving ??= (async () => {
      this.acquire();
      try {
        const copy = await readLegacy(entry.name);
        // Deleted while it was read: nothing of it may come back.
        if (this.legacy.get(path) !== entry) return;
        if (copy) {
          let records: Uint8Array[];
          try {
            records = copy.updates.length > 1 ? [Y.mergeUpdates(copy.updates)] : copy.updates;
          } catch {
            records = copy.updates;
          }
          await this.enqueue((u, v) => {
            this.append(u, path, records);
            if (copy.values.length === 0) return;
            const have = v.getAllKeys(pathRange(path));
            have.onsuccess = () => {
              const present = new Set(have.result.map((k) => String((k as [string, IDBValidKey])[1])));
              for (const [key, value] of copy.values) {
                if (typeof key === 'string' && !present.has(key)) v.put(value, [path, key]);
              }
            };
          }, path);
        }
        await deleteDatabase(entry.name);
      } finally {
        if (this.legacy.get(path) === entry) this.legacy.delete(path);
        this.release();
      }
    })();
    return entry.moving;
  }
}

/**
 * One document's copy in a workspace's store. It replays the path's records
 * into the document, then writes each later update of the document as a new
 * record; updates made before the replay finished are written after it.
 */
class StoredDoc implements DocPersistence {
  readonly whenSynced: Promise<void>;
  private state: 'loading' | 'loaded' | 'loose' = 'loading';
  private early: Uint8Array[] = [];
  private records = 0;
  private destroyed = false;
  private closed: Promise<void> | null = null;
  /** The last write queued. */
  private lastWrite: Promise<unknown> = Promise.resolve();
  /** Writes given and not yet stored (a write tried again finishes after later ones). */
  private unstored = new Set<Promise<void>>();
  /** Writes that failed and wait to be tried again. */
  private retrying = 0;
  private handedOver: Promise<void> | null = null;
  private readonly unwatch: () => void;
  private readonly migrated: Promise<void>;
  private readonly onUpdate = (update: Uint8Array, origin: unknown) => {
    if (origin === this) return;
    if (this.state === 'loading') this.early.push(update);
    else this.write(update);
  };
  private readonly onDestroy = () => void this.destroy();

  constructor(
    private readonly store: FileStore,
    private readonly path: string,
    private readonly doc: Y.Doc,
    /** The wire id the file has now, when known. */
    private readonly fileId: string | null = null,
    /** Opened for the background: its read waits behind the ones a screen asked for. */
    private background = false,
  ) {
    store.acquire();
    store.attach(path);
    this.unwatch = store.watch(this);
    doc.on('update', this.onUpdate);
    doc.on('destroy', this.onDestroy);
    this.migrated = store.ready(path);
    this.whenSynced = this.load();
  }

  /** A screen wants the copy now: a read still waiting goes first. */
  hurry(): void {
    if (!this.background) return;
    this.background = false;
    if (this.state === 'loading') this.store.hurry(this.path);
  }

  private async load(): Promise<void> {
    await this.migrated;
    this.store.listHeld();
    const generation = this.store.valueGeneration(this.path);
    if (!this.store.mayHold(this.path)) {
      // Nothing stored and nothing on its way: there is nothing to replay.
      this.store.valuesRead(this.path, generation, [], []);
      this.state = 'loaded';
      this.flushEarly();
      return;
    }
    try {
      await this.store.enqueue((u, v) => {
        const range = pathRange(this.path);
        // The values are asked first, so they are known when the records
        // arrive (a transaction answers in the order it was asked).
        const valueKeys = v.getAllKeys(range);
        const values = v.getAll(range);
        const keys = u.getAllKeys(range);
        const records = u.getAll(range);
        records.onsuccess = () => {
          if (this.storedForOther(valueKeys.result, values.result)) {
            // The path's copy is that of an earlier file (deleted and made
            // again elsewhere): replayed, its text would merge into the new
            // file and go out to everyone with the catch-up. It goes, with
            // the acknowledgement state kept for it, before anything of it
            // is read.
            u.delete(range);
            v.delete(range);
            v.put(this.fileId, [this.path, STORED_FILE_ID_KEY]);
            this.store.valuesRead(this.path, generation, [[this.path, STORED_FILE_ID_KEY]], [this.fileId]);
            this.replay(u, [], []);
            return;
          }
          this.store.valuesRead(this.path, generation, valueKeys.result, values.result);
          this.replay(u, keys.result as UpdateKey[], records.result as Uint8Array[]);
        };
      }, this.path, true, this.background);
    } catch (err) {
      // The early updates still go to the store, after whatever it holds.
      this.state = 'loose';
      this.flushEarly();
      throw err;
    }
  }

  /** Whether the values read say the path's copy was kept for another file id than the one opened. */
  private storedForOther(keys: IDBValidKey[], values: unknown[]): boolean {
    if (!this.fileId) return false;
    const at = keys.findIndex((k) => (k as [string, IDBValidKey])[1] === STORED_FILE_ID_KEY);
    return at >= 0 && values[at] !== undefined && values[at] !== this.fileId;
  }

  /** In the load's transaction: applies the records and merges them when there are many. */
  private replay(u: IDBObjectStore, keys: UpdateKey[], records: Uint8Array[]): void {
    const last = keys.length > 0 ? keys[keys.length - 1][1] : -1;
    this.store.raise(this.path, last + 1);
    if (!this.destroyed && records.length > 0) {
      Y.transact(
        this.doc,
        () => {
          for (const r of records) Y.applyUpdate(this.doc, r);
        },
        this,
        false,
      );
    }
    this.records = records.length;
    if (records.length > COMPACT_AFTER && this.store.soleWriter(this.path)) {
      const merged = this.destroyed ? Y.mergeUpdates(records) : Y.encodeStateAsUpdate(this.doc);
      u.put(merged, [this.path, this.store.takeNumber(this.path)]);
      u.delete(IDBKeyRange.bound([this.path, keys[0][1]], [this.path, last]));
      this.records = 1;
    }
    this.state = 'loaded';
    this.flushEarly();
  }

  private flushEarly(): void {
    const early = this.early;
    this.early = [];
    if (this.state === 'loose') {
      if (early.length > 0) this.track(this.store.appendLoose(this.path, early));
      return;
    }
    for (const update of early) this.write(update);
  }

  private write(update: Uint8Array): void {
    if (this.state === 'loose') {
      this.track(this.store.appendLoose(this.path, [update]));
      return;
    }
    const path = this.path;
    if (++this.records > COMPACT_AFTER && !this.destroyed && this.store.soleWriter(path)) {
      // Every record of the path is in the document's state by now: one
      // record of that state replaces them all.
      const n = this.store.takeNumber(path);
      const state = Y.encodeStateAsUpdate(this.doc);
      this.records = 1;
      this.track(
        this.store
          .enqueue((u) => {
            u.put(state, [path, n]);
            u.delete(IDBKeyRange.bound([path], [path, n], false, true));
          }, path)
          // Failed, the transaction left every older record in place: the
          // update alone is what is missing.
          .catch(() => this.storeRecord(update, 0)),
      );
      return;
    }
    this.track(this.storeRecord(update, 0));
  }

  /**
   * Writes one update as the path's next record. A failed transaction
   * (the storage process restarted, the connection closed under it) stored
   * nothing, so the update, still held here, is written again on a new
   * connection, a few times before the store gives up on it.
   */
  private storeRecord(update: Uint8Array, tries: number): Promise<void> {
    const path = this.path;
    const n = this.store.takeNumber(path);
    return this.store.enqueue((u) => void u.put(update, [path, n]), path).catch(async (err) => {
      if (tries >= STORE_RETRY_DELAYS_MS.length) {
        this.store.note(`[store] could not store a change of ${path}: ${String(err)}`);
        throw err;
      }
      this.retrying++;
      try {
        await new Promise((r) => setTimeout(r, STORE_RETRY_DELAYS_MS[tries]));
      } finally {
        this.retrying--;
      }
      return this.storeRecord(update, tries + 1);
    });
  }

  private track<T>(p: Promise<T>): Promise<T> {
    const settled = p.then(
      () => undefined,
      () => undefined,
    );
    this.unstored.add(settled);
    void settled.then(() => this.unstored.delete(settled));
    this.lastWrite = settled;
    return p;
  }

  /**
   * The browser closed the store's connection (its storage process ended):
   * what it had taken in may be gone with it, committed or not. The whole
   * document, still held here, is written again as one record (an update
   * applied twice changes nothing).
   */
  connectionLost(): void {
    if (this.destroyed || this.state !== 'loaded') return;
    this.track(this.storeRecord(Y.encodeStateAsUpdate(this.doc), 0));
  }

  /**
   * The store runs the writes of one path in their order, and a read of the
   * path after them: once everything is queued, a copy opened anew reads it
   * all, without waiting behind the writes of every other file.
   */
  whenHandedOver(): Promise<void> {
    return this.handedOver ?? this.destroy();
  }

  whenStored(): Promise<void> | null {
    // A change made while the copy still reads what it holds waits for that
    // read before it is written: answered as stored now, a crash would take it.
    if (this.state === 'loading' && this.early.length > 0) {
      return this.whenSynced.then(
        () => this.whenStored() ?? undefined,
        () => this.whenStored() ?? undefined,
      );
    }
    if (this.unstored.size === 0) return null;
    return Promise.all([...this.unstored]).then(() => undefined);
  }

  async get(key: string): Promise<unknown> {
    await this.migrated;
    const known = this.store.knownValue(this.path, key);
    if (known) return known.value;
    return this.store.enqueue<unknown>((_u, v, result) => {
      const r = v.get([this.path, key]);
      r.onsuccess = () => result(r.result);
    }, this.path, true);
  }

  async set(key: string, value: unknown): Promise<void> {
    await this.migrated;
    return this.track(this.store.writeValue(this.path, key, value));
  }

  async del(key: string): Promise<void> {
    return this.set(key, undefined);
  }

  /**
   * The value is made once everything given to the copy before it is
   * stored: a value that names what the copy holds (the last frame applied)
   * never commits ahead of the records it names, also when one of those had
   * to be written again.
   */
  async setLater(key: string, make: () => unknown): Promise<void> {
    await this.whenSynced.catch(() => undefined);
    const before = this.whenStored();
    if (before) await before;
    return this.set(key, make());
  }

  /**
   * Stops following the document; resolves once everything it was given has
   * been written (the updates made before its replay finished included).
   */
  destroy(): Promise<void> {
    if (this.closed) return this.closed;
    this.destroyed = true;
    this.doc.off('update', this.onUpdate);
    this.doc.off('destroy', this.onDestroy);
    this.handedOver = (async () => {
      await this.whenSynced.catch(() => undefined);
      await this.migrated;
      await Promise.resolve();
      // A write waiting to be tried again is not in the queue yet.
      if (this.retrying > 0) await this.closed;
    })();
    this.closed = (async () => {
      try {
        await this.whenSynced.catch(() => undefined);
        // Values set just before the destroy wait for the move first.
        await this.migrated;
        await Promise.resolve();
        await this.lastWrite;
        // Writes tried again after a failed transaction finish after later ones.
        while (this.unstored.size > 0) await Promise.all([...this.unstored]);
      } finally {
        this.unwatch();
        this.store.detach(this.path);
        this.store.release();
      }
    })();
    return this.closed;
  }
}

const stores = new Map<string, FileStore>();

/** The page's store of a workspace's file documents (one per workspace and prefix). */
export function fileStore(workspaceId: string, prefix = DEFAULT_DB_PREFIX): FileStore {
  const name = fileStoreName(workspaceId, prefix);
  let s = stores.get(name);
  if (!s) stores.set(name, (s = new FileStore(workspaceId, prefix)));
  return s;
}

/** Deletes a file's copy on this device: its records in the workspace's store and any earlier per-file copy. */
export async function deleteFileCopy(workspaceId: string, path: string, prefix = DEFAULT_DB_PREFIX): Promise<void> {
  if (!factory()) return;
  await fileStore(workspaceId, prefix).forget(path);
}
