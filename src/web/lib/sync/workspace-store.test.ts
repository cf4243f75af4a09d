import 'fake-indexeddb/auto';
import { describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { IndexeddbPersistence } from 'y-indexeddb';
import { FILE_READS_FIRST_MS, MERGE_AFTER, WorkspaceStore } from './workspace-store.ts';
import { failNextWrites as failNext } from './test-storage-faults.ts';

let n = 0;
const freshName = () => `tq:ws-store-${++n}`;

function countRecords(name: string): Promise<number> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(name);
    req.onerror = () => reject(req.error);
    req.onsuccess = () => {
      const db = req.result;
      const r = db.transaction('updates').objectStore('updates').count();
      r.onsuccess = () => {
        db.close();
        resolve(r.result);
      };
      r.onerror = () => reject(r.error);
    };
  });
}

const entries = (doc: Y.Doc) => doc.getMap('fileMeta').toJSON();

/** Another device filling the workspace: one change per file, as the sync client applies them. */
function fill(doc: Y.Doc, from: number, to: number) {
  for (let i = from; i < to; i++) doc.getMap('fileMeta').set(`bulk/f${i}.md`, i);
}

async function reopen(name: string) {
  const doc = new Y.Doc();
  const p = new WorkspaceStore(name, doc);
  await p.whenSynced;
  return { doc, p };
}

describe('the local copy of a workspace document', () => {
  it('reads a copy written by earlier versions, values included, and earlier versions read its copy', async () => {
    const name = freshName();
    const old = new Y.Doc();
    const before = new IndexeddbPersistence(name, old);
    await before.whenSynced;
    fill(old, 0, 5);
    await before.set('sv', new Uint8Array([1, 2]).buffer);
    await before.destroy();

    const { doc, p } = await reopen(name);
    expect(entries(doc)).toEqual(entries(old));
    expect(new Uint8Array((await p.get('sv')) as ArrayBuffer)).toEqual(new Uint8Array([1, 2]));
    fill(doc, 5, 8);
    await p.set('seq', 7);
    await p.destroy();

    const back = new Y.Doc();
    const after = new IndexeddbPersistence(name, back);
    await after.whenSynced;
    expect(entries(back)).toEqual(entries(doc));
    expect(await after.get('seq')).toBe(7);
    await after.destroy();
  });

  it('writes a burst of changes in a few records, merges them once there are many, and loses none', async () => {
    const name = freshName();
    const { doc, p } = await reopen(name);
    // Many changes in one task, then many tasks of one change each.
    fill(doc, 0, 300);
    for (let i = 300; i < 300 + 2 * MERGE_AFTER; i++) {
      fill(doc, i, i + 1);
      await new Promise((r) => setTimeout(r, 0));
    }
    await p.destroy();
    expect(await countRecords(name)).toBeLessThan(MERGE_AFTER);
    const again = await reopen(name);
    expect(Object.keys(entries(again.doc))).toHaveLength(300 + 2 * MERGE_AFTER);
    await again.p.destroy();
  });

  it.each([
    // Written with the document's whole state, in place of every record before it.
    ['while a write is under way', false, 1],
    // Closed at once: what waits is merged MERGE_AFTER changes at a time, after the first record.
    ['just before it closes', true, 1 + 4],
  ])('keeps a batch of more than MERGE_AFTER changes gathered %s', async (_when, closeAtOnce, records) => {
    const name = freshName();
    const { doc, p } = await reopen(name);
    // The first change starts a write; the rest gather behind it as one batch.
    fill(doc, 0, 1);
    fill(doc, 1, 1 + 4 * MERGE_AFTER);
    // Both writes finish while the copy is open (waited for, not timed: a
    // loaded machine takes longer than any fixed pause).
    if (!closeAtOnce) await vi.waitFor(async () => expect(await countRecords(name)).toBe(records), { timeout: 10_000, interval: 20 });
    await p.destroy();
    expect(await countRecords(name)).toBe(records);
    const again = await reopen(name);
    expect(entries(again.doc)).toEqual(entries(doc));
    await again.p.destroy();
  });

  it.each([
    ['made before its copy was read', (doc: Y.Doc) => fill(doc, 0, 3)],
    ['made just before it closes', () => undefined],
  ])('keeps changes %s', async (_what, early) => {
    const name = freshName();
    const first = await reopen(name);
    fill(first.doc, 10, 12);
    await first.p.destroy();

    const doc = new Y.Doc();
    early(doc);
    const p = new WorkspaceStore(name, doc);
    await p.whenSynced;
    fill(doc, 20, 22);
    // No wait for the write: closing writes what waits.
    await p.destroy();
    const again = await reopen(name);
    expect(entries(again.doc)).toEqual(entries(doc));
    await again.p.destroy();
  });
});

describe('a copy opened over a document that holds it already (the sync client made again)', () => {
  /** Adds a record to the copy around the store, as an earlier version's start left one. */
  async function addRecord(name: string, record: Uint8Array) {
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const req = indexedDB.open(name);
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction('updates', 'readwrite');
      tx.objectStore('updates').add(record);
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
    db.close();
  }

  it.each([
    { name: 'opened again and again over the same document', earlierCopies: 0 },
    { name: 'holding the whole state several times over from earlier starts', earlierCopies: 3 },
  ])('keeps one record of the whole state: $name', async ({ earlierCopies }) => {
    const name = freshName();
    const first = await reopen(name);
    fill(first.doc, 0, 50);
    await first.p.destroy();
    for (let i = 0; i < earlierCopies; i++) await addRecord(name, Y.encodeStateAsUpdate(first.doc));

    // The document the page keeps: each new client opens a copy over it.
    const doc = new Y.Doc();
    const counts: number[] = [];
    for (let start = 0; start < 4; start++) {
      const p = new WorkspaceStore(name, doc);
      await p.whenSynced;
      if (start === 2) fill(doc, 50, 52);
      await p.destroy();
      counts.push(await countRecords(name));
    }
    // The first fill’s two records, then the whole state in their place once a client is made again.
    expect(counts.every((c) => c <= 2)).toBe(true);
    expect(counts[counts.length - 1]).toBe(1);
    const again = await reopen(name);
    expect(entries(again.doc)).toEqual(entries(doc));
    expect(Object.keys(entries(again.doc))).toHaveLength(52);
    await again.p.destroy();
  });

  it('a document with changes no copy holds, closed before its copy was read, still gets them written', async () => {
    const name = freshName();
    const doc = new Y.Doc();
    fill(doc, 0, 5);
    const p = new WorkspaceStore(name, doc);
    await p.destroy();
    const again = await reopen(name);
    expect(entries(again.doc)).toEqual(entries(doc));
    await again.p.destroy();
  });
});

describe('the replay of a workspace copy and the files opened meanwhile', () => {
  it.each([
    { name: 'applied once they are read', answered: true },
    { name: 'applied after a bound when they are not', answered: false },
  ])('waits for the files being read: $name', async ({ answered }) => {
    const name = freshName();
    const first = await reopen(name);
    fill(first.doc, 0, 5);
    await first.p.destroy();

    let done!: () => void;
    const reads = new Promise<void>((r) => (done = r));
    const asked = vi.fn(() => reads);
    const doc = new Y.Doc();
    const p = new WorkspaceStore(name, doc, undefined, asked);
    let replayed = false;
    void p.whenSynced.then(() => (replayed = true));
    await vi.waitFor(() => expect(asked).toHaveBeenCalled());
    await new Promise((r) => setTimeout(r, 50));
    expect([replayed, Object.keys(entries(doc))]).toEqual([false, []]);
    if (answered) done();
    else await new Promise((r) => setTimeout(r, FILE_READS_FIRST_MS));
    await p.whenSynced;
    expect(Object.keys(entries(doc))).toHaveLength(5);
    await p.destroy();
  });

  it('holds the replay until two frames have been drawn after the reads, so the note they read is shown first', async () => {
    const name = freshName();
    const first = await reopen(name);
    fill(first.doc, 0, 5);
    await first.p.destroy();

    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    try {
      const doc = new Y.Doc();
      const p = new WorkspaceStore(name, doc, undefined, () => Promise.resolve());
      let replayed = false;
      void p.whenSynced.then(() => (replayed = true));
      const drawn: boolean[] = [];
      for (let frame = 0; frame < 2; frame++) {
        await vi.waitFor(() => expect(frames).toHaveLength(1));
        await new Promise((r) => setTimeout(r, 20));
        drawn.push(replayed);
        frames.shift()!(performance.now());
      }
      await p.whenSynced;
      expect([...drawn, Object.keys(entries(doc)).length]).toEqual([false, false, 5]);
      await p.destroy();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('the values beside a workspace document', () => {
  it('written with every change while a write is under way go out with those changes, the last value of each key once', async () => {
    const name = freshName();
    const { doc, p } = await reopen(name);
    const transaction = vi.spyOn(IDBDatabase.prototype, 'transaction');
    const writes: Promise<void>[] = [];
    try {
      // As the sync client writes what the service holds after each change
      // that arrives, faster than the page's storage answers.
      for (let i = 0; i < 400; i++) {
        fill(doc, i, i + 1);
        writes.push(p.set('sv', i), p.set('ds', `ds ${i}`));
        if (i === 200) writes.push(p.del('seq'));
      }
      expect(await p.get('sv')).toBe(399);
      await Promise.all(writes);
      // The write the first change started, and one for all that came behind it.
      expect(transaction.mock.calls.length).toBeLessThanOrEqual(2);
    } finally {
      transaction.mockRestore();
    }
    await p.set('seq', 4);
    await p.destroy();
    const again = await reopen(name);
    expect([await again.p.get('sv'), await again.p.get('ds'), await again.p.get('seq')]).toEqual([399, 'ds 399', 4]);
    expect(Object.keys(entries(again.doc))).toHaveLength(400);
    await again.p.destroy();
  });

  it('made when written: set with every change, made once for each write and once for a read', async () => {
    const name = freshName();
    const { doc, p } = await reopen(name);
    let made = 0;
    let last = -1;
    const make = () => {
      made++;
      return `ds ${last}`;
    };
    const writes: Promise<void>[] = [];
    for (let i = 0; i < 300; i++) {
      fill(doc, i, i + 1);
      last = i;
      writes.push(p.setLater('ds', make));
    }
    expect(await p.get('ds')).toBe('ds 299');
    await Promise.all(writes);
    // The read, the write the first change started and one for all behind it.
    expect(made).toBeLessThanOrEqual(3);
    await p.destroy();
    const again = await reopen(name);
    expect(await again.p.get('ds')).toBe('ds 299');
    await again.p.destroy();
  });

  it.each([
    ['set', (p: WorkspaceStore) => p.set('seq', 2), 2],
    ['deleted', (p: WorkspaceStore) => p.del('seq'), undefined],
  ])('a value %s just before the copy closes is read back, not waited for', async (_what, change, expected) => {
    const name = freshName();
    const first = await reopen(name);
    await first.p.set('seq', 1);
    await first.p.destroy();
    const { p } = await reopen(name);
    void change(p);
    // Read before the write went out: the newest value answers.
    expect(await p.get('seq')).toBe(expected);
    await p.destroy();
    const again = await reopen(name);
    expect(await again.p.get('seq')).toBe(expected);
    await again.p.destroy();
  });
});

describe("a crash of the page's storage", () => {

  /** The entries the database holds now, read past the copy. */
  async function storedEntries(name: string): Promise<Record<string, unknown>> {
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const req = indexedDB.open(name);
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    const records = await new Promise<Uint8Array[]>((resolve, reject) => {
      const r = db.transaction('updates').objectStore('updates').getAll();
      r.onsuccess = () => resolve(r.result as Uint8Array[]);
      r.onerror = () => reject(r.error);
    });
    db.close();
    const doc = new Y.Doc();
    for (const r of records) Y.applyUpdate(doc, r);
    return entries(doc);
  }

  it.each([
    ['a transaction that fails', 1, false],
    ['the connection closed under a running transaction', 1, true],
    ['several failures in a row', 3, true],
  ])('%s: the change is written again, and the copy says it holds it only once it does', async (_n, failures, close) => {
    const name = freshName();
    const { doc, p } = await reopen(name);
    fill(doc, 0, 1);
    await p.whenStored();
    const restore = failNext(failures, close);
    try {
      fill(doc, 1, 2);
      const stored = p.whenStored();
      expect(stored).not.toBeNull();
      await stored;
    } finally {
      restore();
    }
    // The sync client sends a change once this answers: the database holds it by then.
    expect(Object.keys(await storedEntries(name))).toEqual(['bulk/f0.md', 'bulk/f1.md']);
    fill(doc, 2, 3);
    await p.destroy();
    const again = await reopen(name);
    expect(entries(again.doc)).toEqual(entries(doc));
    await again.p.destroy();
  });

  it('the connection closed by the browser: the copy writes the whole document again, so a committed write the storage lost comes back', async () => {
    const name = freshName();
    const { doc, p } = await reopen(name);
    fill(doc, 0, 3);
    await p.whenStored();
    // The storage process ended and took what it had last taken in with it.
    const raw = await new Promise<IDBDatabase>((resolve) => {
      const req = indexedDB.open(name);
      req.onsuccess = () => resolve(req.result);
    });
    await new Promise<void>((resolve) => {
      const tx = raw.transaction('updates', 'readwrite');
      tx.objectStore('updates').clear();
      tx.oncomplete = () => resolve();
    });
    raw.close();
    const db = await (p as unknown as { db: Promise<IDBDatabase> }).db;
    db.close();
    db.onclose?.(new Event('close'));
    const stored = p.whenStored();
    expect(stored).not.toBeNull();
    await stored;
    expect(Object.keys(await storedEntries(name))).toHaveLength(3);
    await p.destroy();
  });
});
