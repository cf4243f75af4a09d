// The local copy of a workspace document, in the layout earlier versions
// wrote with y-indexeddb: the store "updates" holds document updates under
// rising numbers, "custom" the small values beside the document. What
// changed is how it is written. Another device adding files sends one change
// of the workspace document per file, hundreds a second, and a transaction
// for each kept the browser engine's storage process busy well after the
// last one, while the file copies waited behind them. Here the changes that
// arrive while a write is under way go out together in the next one, and the
// records are merged into one once there are many. The values beside the
// document (what the service is known to hold, which changes with every
// change that arrives) go out in those same transactions, the last value of
// each key once.

import * as Y from 'yjs';
import { STORE_RETRY_DELAYS_MS } from './file-store.ts';
import type { DocPersistence } from './persistence.ts';

const UPDATES = 'updates';
const VALUES = 'custom';
/** Records past which the next write puts the whole state in their place. */
export const MERGE_AFTER = 500;
/**
 * How long a replay waits for the files opened meanwhile to be read first.
 * Applying the copy of a workspace of tens of thousands of files holds the
 * page's thread for a second or more, and the note a link or a reload opens
 * is read and drawn before that, not after.
 */
export const FILE_READS_FIRST_MS = 1_000;

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/**
 * Resolves once what the reads handed on has been drawn: after a task, for
 * the render they scheduled, and two frames, since the editor is made once
 * its screen's first render is painted and draws its text in the frame
 * after. One frame was not always enough: the replay then held the thread
 * with the text read but not yet shown. Where there are no frames, after a
 * task.
 */
async function afterDrawn(): Promise<void> {
  await nextTask();
  if (typeof requestAnimationFrame !== 'function') return;
  for (let i = 0; i < 2; i++) await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
  // Past the frame's paint, not inside its callbacks.
  await nextTask();
}

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(tx.error ?? new Error('a write of the local copy was aborted'));
  });
}

/** `onClose`: the browser closed the connection (its storage process ended). */
function openDatabase(name: string, onClose: (db: IDBDatabase) => void): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(name);
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains(UPDATES)) db.createObjectStore(UPDATES, { autoIncrement: true });
      if (!db.objectStoreNames.contains(VALUES)) db.createObjectStore(VALUES);
    };
    req.onerror = () => reject(req.error ?? new Error(`could not open ${name}`));
    req.onsuccess = () => {
      const db = req.result;
      // A wipe deletes the database: let it.
      db.onversionchange = () => db.close();
      db.onclose = () => onClose(db);
      resolve(db);
    };
  });
}

/** A value waiting for the next write (undefined: to be deleted) and the callers waiting for it. */
interface PendingValue {
  /** The value, or what makes it when it is written. */
  value?: unknown;
  make?: () => unknown;
  waiters: { resolve: () => void; reject: (err: unknown) => void }[];
}

function made(v: PendingValue): unknown {
  return v.make ? v.make() : v.value;
}

export class WorkspaceStore implements DocPersistence {
  readonly whenSynced: Promise<void>;
  private db: Promise<IDBDatabase>;
  private pending: Uint8Array[] = [];
  private pendingValues = new Map<string, PendingValue>();
  private writing: Promise<void> | null = null;
  private records = 0;
  /** Batches taken for a write, and those whose write has ended (written or failed). */
  private batchesTaken = 0;
  private batchesDone = 0;
  private batchWaiters: (() => void)[] = [];
  private loaded = false;
  /**
   * The next write puts the whole state in place of every record: the
   * document held changes of its own when the copy was opened (a sync client
   * made again over the same document, when the key arrived), or the copy
   * holds the same changes several times over. Appended, each new client
   * added the whole workspace once more, and every later start read and
   * applied all of them.
   */
  private wholeNext = false;
  private destroyed = false;
  private closed: Promise<void> | null = null;
  private readonly onUpdate = (update: Uint8Array, origin: unknown) => {
    if (origin === this || this.destroyed) return;
    this.pending.push(update);
    if (this.loaded) this.schedule();
  };
  private readonly onDestroy = () => void this.destroy();

  constructor(
    readonly name: string,
    private readonly doc: Y.Doc,
    private readonly log: (m: string) => void = (m) => console.warn(m),
    /** Reads of file documents under way (null: none), let through before the replay is applied. */
    private readonly fileReads: () => Promise<void> | null = () => null,
  ) {
    this.db = this.connect();
    // What the document held before it had a copy is written with the first write.
    if (doc.store.clients.size > 0) this.wholeNext = true;
    doc.on('update', this.onUpdate);
    doc.on('destroy', this.onDestroy);
    this.whenSynced = this.load();
  }

  private async load(): Promise<void> {
    try {
      const db = await this.db;
      const tx = db.transaction(UPDATES, 'readonly');
      const records = await request(tx.objectStore(UPDATES).getAll());
      await this.afterFileReads();
      if (!this.destroyed && records.length > 0) {
        Y.transact(
          this.doc,
          () => {
            for (const r of records) Y.applyUpdate(this.doc, r as Uint8Array);
          },
          this,
          false,
        );
      }
      this.records = records.length;
      if (records.length > 1) {
        let total = 0;
        let largest = 0;
        for (const r of records as Uint8Array[]) {
          total += r.byteLength;
          largest = Math.max(largest, r.byteLength);
        }
        // Twice the largest record or more: copies of the whole state, left by earlier starts.
        if (total >= 2 * largest) this.wholeNext = true;
      }
    } finally {
      this.loaded = true;
      // What changed before the replay goes out now, after what was stored.
      if (((this.pending.length > 0 || this.wholeNext) && !this.destroyed) || this.pendingValues.size > 0) this.schedule();
    }
  }

  private async afterFileReads(): Promise<void> {
    const reads = this.fileReads();
    if (!reads) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<void>((resolve) => (timer = setTimeout(resolve, FILE_READS_FIRST_MS)));
    await Promise.race([reads.then(afterDrawn), late]);
    clearTimeout(timer);
  }

  private connect(): Promise<IDBDatabase> {
    const opening = openDatabase(this.name, (db) => this.connectionLost(db, opening));
    return opening;
  }

  /**
   * The browser closed the connection (its storage process ended): what it
   * had taken in may be gone with it, committed or not. The next write goes
   * on a new connection and puts the whole document, still held here, in
   * place of the records.
   */
  private connectionLost(db: IDBDatabase, opening: Promise<IDBDatabase>): void {
    if (this.db !== opening || this.destroyed) return;
    this.db = this.connect();
    try {
      db.close();
    } catch {
      /* closed already */
    }
    if (!this.loaded) return;
    this.wholeNext = true;
    this.schedule();
  }

  private schedule(): void {
    if (this.writing) return;
    this.writing = (async () => {
      try {
        // Everything queued while one write runs goes into the next. A
        // failed transaction stored nothing: what it held is written again,
        // on a new connection, a few times before the copy gives up on it
        // (the next change then tries again).
        for (let failures = 0; this.pending.length > 0 || this.pendingValues.size > 0 || (this.wholeNext && !this.destroyed); ) {
          if (await this.writeBatch()) {
            failures = 0;
            this.batchEnded();
            continue;
          }
          if (failures >= STORE_RETRY_DELAYS_MS.length) break;
          await new Promise((r) => setTimeout(r, STORE_RETRY_DELAYS_MS[failures++]));
        }
      } finally {
        this.writing = null;
        this.batchEnded();
      }
    })();
  }

  /**
   * Null when every change given to the copy so far is written; else what
   * resolves once it is (or the copy gave up on it after failed writes: the
   * next change tries again).
   */
  whenStored(): Promise<void> | null {
    const waiting = this.pending.length > 0 || this.pendingValues.size > 0 || this.wholeNext;
    if (this.destroyed || (!this.writing && !waiting)) return null;
    // What waits now goes in the next batch taken; what was taken is in the
    // one being written. Later changes (a stream from another device) are
    // not waited for.
    const goal = this.batchesTaken + (waiting ? 1 : 0);
    return (async () => {
      await this.whenSynced.catch(() => {});
      while (this.writing && this.batchesDone < goal) await new Promise<void>((r) => this.batchWaiters.push(r));
    })();
  }

  private batchEnded(): void {
    this.batchesDone = this.batchesTaken;
    for (const wake of this.batchWaiters.splice(0)) wake();
  }

  /** Writes what waits in one transaction; false when it could not. */
  private async writeBatch(): Promise<boolean> {
    this.batchesTaken++;
    const batch = this.pending;
    this.pending = [];
    const values = this.pendingValues;
    this.pendingValues = new Map();
    // Made as the batch is taken: with the changes taken beside them.
    const madeNow = new Map([...values].map(([key, v]) => [key, made(v)]));
    const whole = this.wholeNext && !this.destroyed;
    if (whole) this.wholeNext = false;
    try {
      const db = await this.db;
      const tx = db.transaction([UPDATES, VALUES], 'readwrite');
      const store = tx.objectStore(UPDATES);
      const custom = tx.objectStore(VALUES);
      for (const [key, value] of madeNow) {
        if (value === undefined) custom.delete(key);
        else custom.put(value, key);
      }
      if (whole || (batch.length > 0 && (this.records + 1 >= MERGE_AFTER || batch.length >= MERGE_AFTER) && !this.destroyed)) {
        // The document's state holds every record stored and every change in
        // this batch: one record of it replaces them all. A batch of many
        // changes goes this way too: merging updates costs more than linear
        // time in their number, and the thousands that gather while the
        // page's storage answers late took the page's thread for seconds.
        const add = store.add(Y.encodeStateAsUpdate(this.doc));
        add.onsuccess = () => store.delete(IDBKeyRange.upperBound(add.result, true));
        this.records = 1;
      } else if (batch.length > 0) {
        // A small batch is one merged record. Once destroyed, the copy no
        // longer follows the document, so even a large batch goes this way,
        // merged a bounded number of changes at a time.
        for (let i = 0; i < batch.length; i += MERGE_AFTER) {
          const part = batch.slice(i, i + MERGE_AFTER);
          store.add(part.length === 1 ? part[0] : Y.mergeUpdates(part));
          this.records++;
        }
      }
      await done(tx);
      for (const { waiters } of values.values()) for (const w of waiters) w.resolve();
      return true;
    } catch (err) {
      // Kept for the next write: nothing changed is lost to a failure. A
      // value set again meanwhile is newer than the one that failed.
      this.pending = batch.concat(this.pending);
      if (whole) this.wholeNext = true;
      for (const [key, v] of values) {
        for (const w of v.waiters) w.reject(err);
        if (!this.pendingValues.has(key)) this.pendingValues.set(key, { value: madeNow.get(key), waiters: [] });
      }
      this.log(`[sync] could not write the local copy ${this.name}: ${String(err)}`);
      // Whatever failed it, the next write starts on a new connection.
      const failedOn = this.db;
      this.db = this.connect();
      void failedOn.then(
        (db) => db.close(),
        () => undefined,
      );
      return false;
    }
  }

  async get(key: string): Promise<unknown> {
    // A value not yet handed to a transaction is the newest; one being
    // written is read after its transaction, which was made first.
    const waiting = this.pendingValues.get(key);
    if (waiting) return made(waiting);
    const db = await this.db;
    return request(db.transaction(VALUES, 'readonly').objectStore(VALUES).get(key));
  }

  /** Resolves once the value is written, with what changed of the document up to then. */
  set(key: string, value: unknown): Promise<void> {
    return this.setPending(key, { value });
  }

  /**
   * The value is made when its transaction is written: what the service
   * holds of the workspace changes with every change that arrives, and
   * encoding it for each, while storage answers one transaction in many
   * changes, took the page's thread and memory.
   */
  setLater(key: string, make: () => unknown): Promise<void> {
    return this.setPending(key, { make });
  }

  private setPending(key: string, next: { value: unknown } | { make: () => unknown }): Promise<void> {
    return new Promise((resolve, reject) => {
      const waiters = this.pendingValues.get(key)?.waiters ?? [];
      waiters.push({ resolve, reject });
      this.pendingValues.set(key, { ...next, waiters });
      if (this.loaded) this.schedule();
    });
  }

  del(key: string): Promise<void> {
    return this.set(key, undefined);
  }

  /** Writes what waits, then closes the database. */
  destroy(): Promise<void> {
    this.closed ??= (async () => {
      this.destroyed = true;
      this.doc.off('update', this.onUpdate);
      this.doc.off('destroy', this.onDestroy);
      try {
        await this.whenSynced.catch(() => undefined);
        if (this.wholeNext) {
          // No longer following the document: what it held goes as it is now.
          this.wholeNext = false;
          this.pending.push(Y.encodeStateAsUpdate(this.doc));
        }
        if (this.pending.length > 0 || this.pendingValues.size > 0) this.schedule();
        await this.writing?.catch(() => undefined);
      } finally {
        (await this.db.catch(() => null))?.close();
      }
    })();
    return this.closed;
  }
}
