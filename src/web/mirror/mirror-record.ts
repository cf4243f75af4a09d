// What the disk mirror last wrote into a workspace's folder, kept in the
// page's storage so it outlives the program: a file that another device
// deleted while this program was closed is still known at the next start as
// one the mirror wrote, and goes if the disk still holds exactly that.
//
// One IndexedDB row per file, keyed by the workspace's folder and the path,
// so a change of one file writes one row. A folder of tens of thousands of
// files is read a piece at a time, each piece a transaction of its own: the
// page's storage answers its requests one after another, and one request
// for every row kept the note a person opened waiting half a second behind
// it at every start.

/** What the mirror put at a path (or found there, byte for byte): its length and SHA-256. */
export interface OnDisk {
  size: number;
  hash: string;
}

export interface MirrorRecord {
  /**
   * Every path kept for the folder; empty when nothing is (a device that
   * kept no record yet). `onPiece` is told each time a part of it has been
   * read: the storage is answering, however long the whole takes.
   */
  load(onPiece?: () => void): Promise<Map<string, OnDisk>>;
  /** Puts (a record) and removes (null) in one transaction. */
  save(changes: ReadonlyMap<string, OnDisk | null>): Promise<void>;
}

export const MIRROR_RECORD_DB = 'tq-disk-mirror';
const STORE = 'written';
/** Rows read in one transaction of a load. */
export const LOAD_PIECE = 2_000;
/**
 * The longest a part of a load waits for the reads a screen asked for: while
 * another device adds files, one read can follow another without a pause,
 * and the record is still to be read, only more slowly.
 */
export const READS_FIRST_MAX_MS = 200;

interface Row {
  at: string;
  path: string;
  size: number;
  hash: string;
}

const isRow = (v: unknown): v is Row => {
  const r = v as Row;
  return !!r && typeof r.path === 'string' && typeof r.size === 'number' && typeof r.hash === 'string';
};

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error ?? new Error('IndexedDB request failed'));
  });
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error ?? new Error('IndexedDB transaction failed'));
    tx.onabort = () => reject(tx.error ?? new Error('IndexedDB transaction aborted'));
  });
}

async function waitAtMost(p: Promise<void> | null, ms: number): Promise<void> {
  if (!p) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([p, new Promise<void>((resolve) => (timer = setTimeout(resolve, ms)))]);
  clearTimeout(timer);
}

/** The database, opened once for each factory (the page has one; tests make their own). */
const opened = new WeakMap<IDBFactory, Promise<IDBDatabase>>();

function openDb(factory: IDBFactory): Promise<IDBDatabase> {
  const known = opened.get(factory);
  if (known) return known;
  const req = factory.open(MIRROR_RECORD_DB, 1);
  req.onupgradeneeded = () => {
    if (!req.result.objectStoreNames.contains(STORE)) req.result.createObjectStore(STORE, { keyPath: ['at', 'path'] });
  };
  const forget = () => {
    if (opened.get(factory) === p) opened.delete(factory);
  };
  const p = request(req).then((db) => {
    // Closed by a device reset (which deletes the database) or by the
    // browser: the next use opens it again.
    db.onversionchange = () => {
      db.close();
      forget();
    };
    db.onclose = forget;
    return db;
  });
  opened.set(factory, p);
  p.catch(forget);
  return p;
}

export interface MirrorRecordOptions {
  /** The page's storage (tests make their own); without one nothing is kept. */
  factory?: IDBFactory | null;
  /** Rows read in one transaction of a load. */
  piece?: number;
  /**
   * The reads a screen is waiting for (null when there are none): each part
   * of a load waits for them, up to READS_FIRST_MAX_MS, as the page's
   * storage answers one request after another and a large record is read
   * while the start opens the note a person asked for.
   */
  readsFirst?: () => Promise<void> | null;
}

/** The record of one workspace's folder; a workspace moved to another folder starts another. */
export function indexedDbMirrorRecord(
  workspaceId: string,
  folder: string,
  { factory = globalThis.indexedDB ?? null, piece = LOAD_PIECE, readsFirst = () => null }: MirrorRecordOptions = {},
): MirrorRecord {
  const at = workspaceId + '\n' + folder;
  // The keys of this folder after `path` (all of them without): [at] sorts
  // before [at, path] and an array after any path.
  const after = (path: IDBValidKey | null) => IDBKeyRange.bound(path === null ? [at] : [at, path], [at, []], path !== null);
  return {
    async load(onPiece) {
      if (!factory) return new Map();
      const out = new Map<string, OnDisk>();
      for (let last: IDBValidKey | null = null; ; ) {
        await waitAtMost(readsFirst(), READS_FIRST_MAX_MS);
        const db = await openDb(factory);
        const rows: unknown[] = await request(db.transaction(STORE, 'readonly').objectStore(STORE).getAll(after(last), piece));
        for (const r of rows) if (isRow(r)) out.set(r.path, { size: r.size, hash: r.hash });
        if (rows.length < piece) return out;
        onPiece?.();
        // The key path holds every row's path as a valid key, a row of another shape too.
        last = (rows[rows.length - 1] as { path: IDBValidKey }).path;
      }
    },
    async save(changes) {
      if (!factory || changes.size === 0) return;
      const db = await openDb(factory);
      const tx = db.transaction(STORE, 'readwrite');
      const store = tx.objectStore(STORE);
      for (const [path, rec] of changes) {
        if (rec) store.put({ at, path, size: rec.size, hash: rec.hash } satisfies Row);
        else store.delete([at, path]);
      }
      await done(tx);
    },
  };
}
