import 'fake-indexeddb/auto';
import { describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { IndexeddbPersistence } from 'y-indexeddb';
import { workspacePathProblem } from '../../../shared/workspace-path.ts';
import { MAX_SEQ_KEY, STORED_FILE_ID_KEY, SYNCED_SV_KEY, documentDatabaseName, forgetWorkspaceLocally, listDatabaseNames } from '../local-stores.ts';
import { BACKGROUND_READS_AT_ONCE, BATCH_OPS, COMPACT_AFTER, FILE_STORE_SUFFIX, FileStore, deleteFileCopy, fileStore, fileStoreName } from './file-store.ts';
import { failNextWrites as failNext } from './test-storage-faults.ts';

let wsCount = 0;
/** A workspace of its own for each test: the databases outlive a test. */
const freshWorkspace = () => `ws-${++wsCount}`;

/** Opens a path's copy in `store` (a new store stands for a new page) and waits for its replay. */
async function openDoc(store: FileStore, path: string) {
  const doc = new Y.Doc();
  const p = store.open(path, doc);
  await p.whenSynced;
  return { doc, p, text: doc.getText('content') };
}

function openRaw(name: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(name);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

/** The update records a path holds in the workspace's store, read around the store. */
async function recordsOf(ws: string, path: string): Promise<Uint8Array[]> {
  const db = await openRaw(fileStoreName(ws));
  try {
    return await new Promise((resolve, reject) => {
      const r = db.transaction('updates').objectStore('updates').getAll(IDBKeyRange.bound([path], [path, []]));
      r.onsuccess = () => resolve(r.result as Uint8Array[]);
      r.onerror = () => reject(r.error);
    });
  } finally {
    db.close();
  }
}

/** A per-file copy as earlier versions made it: y-indexeddb's database of the path, with values beside it. */
async function makeLegacy(ws: string, path: string, text: string | Uint8Array, values: Record<string, unknown> = {}) {
  const doc = new Y.Doc();
  const p = new IndexeddbPersistence(documentDatabaseName(ws, path), doc);
  await p.whenSynced;
  if (typeof text === 'string') {
    // A few records, as a copy that was edited over time holds.
    for (const part of text.match(/.{1,4}/g) ?? []) doc.getText('content').insert(doc.getText('content').length, part);
  } else Y.applyUpdate(doc, text);
  for (const [k, v] of Object.entries(values)) await p.set(k, v as string | number | ArrayBuffer);
  const state = Y.encodeStateAsUpdate(doc);
  await p.destroy();
  return state;
}

const names = () => listDatabaseNames();

describe('the name of the workspace store', () => {
  it('lies under the workspace name, so the wipes take it, and is one no file path can have', () => {
    const name = fileStoreName('w1', 'tq');
    expect(name.startsWith(documentDatabaseName('w1', null, 'tq') + ':')).toBe(true);
    expect(fileStoreName('w1', 'tq-bg').startsWith('tq-bg:w1:')).toBe(true);
    expect(workspacePathProblem(FILE_STORE_SUFFIX)).not.toBeNull();
  });
});

describe('a document in the workspace store', () => {
  it('comes back after the page is gone: text, and values of every kind', async () => {
    const ws = freshWorkspace();
    const first = await openDoc(new FileStore(ws), 'notes/a.md');
    first.text.insert(0, 'hello');
    first.text.insert(5, ' world');
    const sv = Y.encodeStateVector(first.doc);
    await first.p.set(SYNCED_SV_KEY, sv);
    await first.p.set(MAX_SEQ_KEY, 7);
    await first.p.set(STORED_FILE_ID_KEY, 'file-1');
    await first.p.set('gone', 'soon');
    await first.p.del('gone');
    await first.p.destroy();

    const again = await openDoc(new FileStore(ws), 'notes/a.md');
    expect(again.text.toString()).toBe('hello world');
    expect(await again.p.get(SYNCED_SV_KEY)).toEqual(sv);
    expect(await again.p.get(MAX_SEQ_KEY)).toBe(7);
    expect(await again.p.get(STORED_FILE_ID_KEY)).toBe('file-1');
    expect(await again.p.get('gone')).toBeUndefined();
    await again.p.destroy();
  });

  it('keeps what the document got before its replay finished, and what was set just before the destroy', async () => {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    const doc = new Y.Doc();
    const p = store.open('a.md', doc);
    doc.getText('content').insert(0, 'early');
    void p.set(MAX_SEQ_KEY, 3);
    const closed = p.destroy();
    doc.destroy();
    await closed;

    const again = await openDoc(new FileStore(ws), 'a.md');
    expect(again.text.toString()).toBe('early');
    expect(await again.p.get(MAX_SEQ_KEY)).toBe(3);
    await again.p.destroy();
  });

  it('does not store the replay again, and merges a path of many records into one', async () => {
    const ws = freshWorkspace();
    const first = await openDoc(new FileStore(ws), 'long.md');
    for (let i = 0; i < COMPACT_AFTER - 10; i++) first.text.insert(first.text.length, String(i % 10));
    await first.p.destroy();
    const expected = first.text.toString();
    expect(await recordsOf(ws, 'long.md')).toHaveLength(COMPACT_AFTER - 10);

    // Reopened: the replay is no new record; twenty more edits pass the bound while open.
    const second = await openDoc(new FileStore(ws), 'long.md');
    expect(second.text.toString()).toBe(expected);
    expect(await recordsOf(ws, 'long.md')).toHaveLength(COMPACT_AFTER - 10);
    for (let i = 0; i < 20; i++) second.text.insert(0, 'x');
    await second.p.destroy();
    const after = second.text.toString();
    expect((await recordsOf(ws, 'long.md')).length).toBeLessThan(20);

    const third = await openDoc(new FileStore(ws), 'long.md');
    expect(third.text.toString()).toBe(after);
    await third.p.destroy();
  });

  it('merges on the replay a path that holds more than the bound', async () => {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    // Two documents of one path (a copy still closing while it opens again)
    // write records without merging: neither holds all of them.
    const a = await openDoc(store, 'many.md');
    const b = await openDoc(store, 'many.md');
    for (let i = 0; i < COMPACT_AFTER + 20; i++) a.text.insert(a.text.length, 'a');
    await Promise.all([a.p.destroy(), b.p.destroy()]);
    expect((await recordsOf(ws, 'many.md')).length).toBeGreaterThan(COMPACT_AFTER);

    const again = await openDoc(new FileStore(ws), 'many.md');
    expect(again.text.toString()).toBe('a'.repeat(COMPACT_AFTER + 20));
    await again.p.destroy();
    expect(await recordsOf(ws, 'many.md')).toHaveLength(1);
  });

  it('two documents of one workspace see only their own updates and values; deleting one path leaves the other', async () => {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    const a = await openDoc(store, 'a.md');
    // A path that begins with the other's text must not pick up its records.
    const b = await openDoc(store, 'a.md.bak');
    a.text.insert(0, 'A');
    b.text.insert(0, 'B');
    await a.p.set(MAX_SEQ_KEY, 1);
    await b.p.set(MAX_SEQ_KEY, 2);
    await Promise.all([a.p.destroy(), b.p.destroy()]);

    const later = new FileStore(ws);
    const [a2, b2] = await Promise.all([openDoc(later, 'a.md'), openDoc(later, 'a.md.bak')]);
    expect([a2.text.toString(), b2.text.toString(), await a2.p.get(MAX_SEQ_KEY), await b2.p.get(MAX_SEQ_KEY)]).toEqual(['A', 'B', 1, 2]);
    await Promise.all([a2.p.destroy(), b2.p.destroy()]);

    await later.forget('a.md');
    const [a3, b3] = await Promise.all([openDoc(later, 'a.md'), openDoc(later, 'a.md.bak')]);
    expect([a3.text.toString(), b3.text.toString(), await a3.p.get(MAX_SEQ_KEY), await b3.p.get(MAX_SEQ_KEY)]).toEqual(['', 'B', undefined, 2]);
    await Promise.all([a3.p.destroy(), b3.p.destroy()]);
  });

  it('writes many documents in a few transactions and closes its one connection when none is left', async () => {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    const transaction = vi.spyOn(IDBDatabase.prototype, 'transaction');
    const close = vi.spyOn(IDBDatabase.prototype, 'close');
    const open = vi.spyOn(IDBFactory.prototype, 'open');
    try {
      const docs = await Promise.all(Array.from({ length: 500 }, (_, i) => openDoc(store, `n/${i}.md`)));
      for (const [i, d] of docs.entries()) d.text.insert(0, `note ${i}`);
      await Promise.all(docs.map((d) => d.p.destroy()));
      // The connection closes once the store's last transaction ends, which
      // on a busy machine can come a few turns after the copies are closed.
      await vi.waitFor(() => expect(close).toHaveBeenCalled());
      expect(transaction.mock.calls.length).toBeLessThan(10);
      expect(open.mock.calls.filter(([n]) => n === store.name)).toHaveLength(1);
      expect(close).toHaveBeenCalledTimes(1);
    } finally {
      transaction.mockRestore();
      close.mockRestore();
      open.mockRestore();
    }
    const again = await openDoc(new FileStore(ws), 'n/499.md');
    expect(again.text.toString()).toBe('note 499');
    await again.p.destroy();
  });
});

describe('the values of an open document', () => {
  /** A path whose stored copy holds MAX_SEQ_KEY = 1 and the file id "old". */
  async function storedPath() {
    const ws = freshWorkspace();
    const first = await openDoc(new FileStore(ws), 'v.md');
    await first.p.set(MAX_SEQ_KEY, 1);
    await first.p.set(STORED_FILE_ID_KEY, 'old');
    await first.p.destroy();
    return ws;
  }

  const cases: { name: string; act: (store: FileStore) => Promise<Awaited<ReturnType<typeof openDoc>>[]>; seq: unknown; id: unknown }[] = [
    {
      name: 'as stored, when nothing was written since',
      act: async (store) => [await openDoc(store, 'v.md')],
      seq: 1,
      id: 'old',
    },
    {
      name: 'a value set and one deleted before the replay finished stay over what the replay read',
      act: async (store) => {
        const doc = new Y.Doc();
        const p = store.open('v.md', doc);
        void p.set(MAX_SEQ_KEY, 5);
        void p.del(STORED_FILE_ID_KEY);
        await p.whenSynced;
        return [{ doc, p, text: doc.getText('content') }];
      },
      seq: 5,
      id: undefined,
    },
    {
      name: 'a value another document of the path wrote',
      act: async (store) => {
        const a = await openDoc(store, 'v.md');
        const b = await openDoc(store, 'v.md');
        await b.p.set(MAX_SEQ_KEY, 9);
        return [a, b];
      },
      seq: 9,
      id: 'old',
    },
    {
      name: 'nothing once the path was deleted while it was open, then what was set after',
      act: async (store) => {
        const a = await openDoc(store, 'v.md');
        await store.forget('v.md');
        await a.p.set(MAX_SEQ_KEY, 2);
        return [a];
      },
      seq: 2,
      id: undefined,
    },
  ];

  it.each(cases)('are read back as the store holds them: $name', async ({ act, seq, id }) => {
    const ws = await storedPath();
    const docs = await act(new FileStore(ws));
    const first = docs[0];
    expect([await first.p.get(MAX_SEQ_KEY), await first.p.get(STORED_FILE_ID_KEY)]).toEqual([seq, id]);
    await Promise.all(docs.map((d) => d.p.destroy()));
    // What the store holds after the page is gone agrees with what was answered.
    const again = await openDoc(new FileStore(ws), 'v.md');
    expect([await again.p.get(MAX_SEQ_KEY), await again.p.get(STORED_FILE_ID_KEY)]).toEqual([seq, id]);
    await again.p.destroy();
  });

  it('are read with the replay: reading them after it costs no transaction of its own', async () => {
    const ws = await storedPath();
    const a = await openDoc(new FileStore(ws), 'v.md');
    const transaction = vi.spyOn(IDBDatabase.prototype, 'transaction');
    try {
      expect(await a.p.get(STORED_FILE_ID_KEY)).toBe('old');
      expect(await a.p.get(SYNCED_SV_KEY)).toBeUndefined();
      expect(transaction).not.toHaveBeenCalled();
    } finally {
      transaction.mockRestore();
    }
    await a.p.destroy();
  });

  it('set again and again before the store writes them cost one request each, holding the last value', async () => {
    const ws = await storedPath();
    const store = new FileStore(ws);
    const [a, b] = await Promise.all([openDoc(store, 'v.md'), openDoc(store, 'w.md')]);
    const put = vi.spyOn(IDBObjectStore.prototype, 'put');
    try {
      const writes: Promise<unknown>[] = [];
      for (let i = 1; i <= 100; i++) writes.push(a.p.set(MAX_SEQ_KEY, i), b.p.set(MAX_SEQ_KEY, -i));
      writes.push(a.p.del(STORED_FILE_ID_KEY));
      await Promise.all(writes);
      expect(put).toHaveBeenCalledTimes(2);
    } finally {
      put.mockRestore();
    }
    await Promise.all([a.p.destroy(), b.p.destroy()]);
    const later = new FileStore(ws);
    const [a2, b2] = await Promise.all([openDoc(later, 'v.md'), openDoc(later, 'w.md')]);
    expect([await a2.p.get(MAX_SEQ_KEY), await a2.p.get(STORED_FILE_ID_KEY), await b2.p.get(MAX_SEQ_KEY)]).toEqual([100, undefined, -100]);
    await Promise.all([a2.p.destroy(), b2.p.destroy()]);
  });

  it('are forgotten with the workspace when it is wiped while the document is open', async () => {
    const ws = await storedPath();
    const a = await openDoc(new FileStore(ws), 'v.md');
    await forgetWorkspaceLocally(ws);
    expect(await a.p.get(MAX_SEQ_KEY)).toBeUndefined();
    await a.p.destroy();
  });
});

describe('the order of the store', () => {
  /** Spies on the reads of records; restored by the caller. */
  const spyReads = () => vi.spyOn(IDBObjectStore.prototype, 'getAll');

  it.each([
    { name: 'a path the store never held', before: async () => undefined, text: '', reads: false },
    {
      name: 'a path an earlier page wrote',
      before: async (ws: string) => {
        const d = await openDoc(new FileStore(ws), 'p.md');
        d.text.insert(0, 'stored');
        await d.p.destroy();
      },
      text: 'stored',
      reads: true,
    },
  ])('opens $name, reading it only when it holds something', async ({ before, text, reads }) => {
    const ws = freshWorkspace();
    await before(ws);
    const store = new FileStore(ws);
    // The first document lists what the store holds, in pieces after its replay.
    const first = await openDoc(store, 'first.md');
    await vi.waitFor(() => expect(store.mayHold('never.md')).toBe(false));
    const getAll = spyReads();
    try {
      const d = await openDoc(store, 'p.md');
      expect(d.text.toString()).toBe(text);
      expect(getAll.mock.calls.length > 0).toBe(reads);
      await d.p.destroy();
    } finally {
      getAll.mockRestore();
    }
    await first.p.destroy();
  });

  it('lists what it holds a piece at a time: the first replay does not wait for the whole listing, and no held path is missed', async () => {
    const ws = freshWorkspace();
    // Paths held by records only, by values only, and by both, over several pieces of 3 keys.
    const earlier = new FileStore(ws);
    for (let i = 0; i < 7; i++) {
      const d = await openDoc(earlier, `r/${i}.md`);
      d.text.insert(0, `records ${i}`);
      await d.p.destroy();
    }
    for (let i = 0; i < 7; i++) await earlier.writeValue(`v/${i}.md`, MAX_SEQ_KEY, i);
    const both = await openDoc(earlier, 'both.md');
    both.text.insert(0, 'both');
    await both.p.set(MAX_SEQ_KEY, 1);
    await both.p.destroy();

    const store = new FileStore(ws, undefined, undefined, 3);
    const first = await openDoc(store, 'r/0.md');
    expect(first.text.toString()).toBe('records 0');
    // Replayed while most of the listing is still to come.
    expect(store.mayHold('never.md')).toBe(true);
    await vi.waitFor(() => expect(store.mayHold('never.md')).toBe(false));
    const held = ['both.md', ...[0, 1, 2, 3, 4, 5, 6].flatMap((i) => [`r/${i}.md`, `v/${i}.md`])];
    expect(held.filter((p) => !store.mayHold(p))).toEqual([]);
    for (const [path, text] of [['r/6.md', 'records 6'], ['both.md', 'both']]) {
      const d = await openDoc(store, path);
      expect(d.text.toString()).toBe(text);
      await d.p.destroy();
    }
    expect(await openDoc(store, 'v/6.md').then((d) => d.p.get(MAX_SEQ_KEY))).toBe(6);
    await first.p.destroy();
  });

  it('a path written in this page and not yet stored is read with what was written', async () => {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    const first = await openDoc(store, 'first.md');
    const a = await openDoc(store, 'p.md');
    a.text.insert(0, 'unstored');
    void a.p.set(MAX_SEQ_KEY, 4);
    // Closed at once; a second document of the path opens before the writes have run.
    const closing = a.p.destroy();
    const b = await openDoc(store, 'p.md');
    expect([b.text.toString(), await b.p.get(MAX_SEQ_KEY)]).toEqual(['unstored', 4]);
    await Promise.all([closing, b.p.destroy(), first.p.destroy()]);
  });

  it('a read goes ahead of the writes of other paths and takes its own path’s writes with it', async () => {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    const order: string[] = [];
    // Thousands of writes queued, the read's own path among the first ones.
    const writes = Array.from({ length: 4 * BATCH_OPS }, (_, i) =>
      store.writeValue(`n/${i}.md`, MAX_SEQ_KEY, i).then(() => order.push(`write ${i}`)),
    );
    const read = store.enqueue<unknown>(
      (_u, v, result) => {
        const r = v.get(['n/1.md', MAX_SEQ_KEY]);
        r.onsuccess = () => result(r.result);
      },
      'n/1.md',
      true,
    );
    expect(await read).toBe(1);
    order.push('read');
    await Promise.all(writes);
    expect(order.indexOf('write 1')).toBeLessThan(order.indexOf('read'));
    expect(order.indexOf('read')).toBeLessThan(BATCH_OPS);
    expect(order).toHaveLength(4 * BATCH_OPS + 1);
  });

  it('tells while a document is being read, and when no read is left', async () => {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    await store.writeValue('p.md', MAX_SEQ_KEY, 3);
    expect(store.readsPending()).toBeNull();
    let answered: unknown = null;
    void store.enqueue<unknown>((_u, v, result) => {
      const r = v.get(['p.md', MAX_SEQ_KEY]);
      r.onsuccess = () => result(r.result);
    }, 'p.md', true).then((v) => (answered = v));
    const pending = store.readsPending();
    expect(pending).not.toBeNull();
    await pending;
    await Promise.resolve();
    expect(answered).toBe(3);
    expect(store.readsPending()).toBeNull();
  });

  it('tells while more writes wait than a bound, and when fewer do again', async () => {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    const d = await openDoc(store, 'b.md');
    expect(store.backlogAbove(10)).toBeNull();
    for (let i = 0; i < 20; i++) void store.appendLoose(`x/${i}.md`, [Y.encodeStateAsUpdate(d.doc)]);
    const backlog = store.backlogAbove(10);
    expect(backlog).not.toBeNull();
    await backlog;
    expect(store.backlogAbove(10)).toBeNull();
    await d.p.destroy();
  });
});

describe('reads for the background', () => {
  /** A workspace whose store holds `n` notes "b/<i>.md" and "note.md", each with its own text. */
  async function storedNotes(n: number) {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    const docs = await Promise.all([...Array.from({ length: n }, (_, i) => `b/${i}.md`), 'note.md'].map((path) => openDoc(store, path)));
    for (const d of docs) d.text.insert(0, 'text');
    await Promise.all(docs.map((d) => d.p.destroy()));
    return ws;
  }

  /** Opens the paths on a new page's store and tells the order in which their copies were read. */
  function openAll(store: FileStore, paths: { path: string; background: boolean }[]) {
    const order: string[] = [];
    const opened = paths.map(({ path, background }) => {
      const doc = new Y.Doc();
      const p = store.open(path, doc, null, background);
      const read = p.whenSynced.then(() => {
        order.push(path);
        expect(doc.getText('content').toString()).toBe('text');
      });
      return { path, p, read };
    });
    return { order, opened, all: () => Promise.all(opened.map((o) => o.read)) };
  }

  const many = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `b/${i}.md`, background: true }));

  it.each([
    ['a note a screen opens after them', (o: ReturnType<typeof openAll>) => void o, false],
    ['a note opened for the background, then wanted by a screen', (o: ReturnType<typeof openAll>) => o.opened.at(-1)!.p.hurry?.(), true],
  ])('%s is read first, in a transaction of its own', async (_name, act, background) => {
    const ws = await storedNotes(100);
    const store = new FileStore(ws);
    const transaction = vi.spyOn(IDBDatabase.prototype, 'transaction');
    try {
      const o = openAll(store, [...many(100), { path: 'note.md', background }]);
      act(o);
      await o.all();
      expect(o.order[0]).toBe('note.md');
      // The background's reads went a few at a time, not all in one.
      expect(transaction.mock.calls.length).toBeGreaterThanOrEqual(100 / BACKGROUND_READS_AT_ONCE);
      await Promise.all(o.opened.map((x) => x.p.destroy()));
    } finally {
      transaction.mockRestore();
    }
  });

  it("a write queued after a background read of its path waits for it, while other paths' writes go ahead", async () => {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    const put = (path: string, n: number) => store.enqueue((u) => void u.put(new Uint8Array([n]), [path, n]), path);
    const count = (path: string) =>
      store.enqueue<number>(
        (u, _v, result) => {
          const r = u.count(IDBKeyRange.bound([path], [path, []]));
          r.onsuccess = () => result(r.result);
        },
        path,
        true,
        true,
      );
    const first = put('p.md', 1);
    // More background reads ahead than one transaction takes: the read of p.md is left for a later one.
    const ahead = Array.from({ length: BACKGROUND_READS_AT_ONCE * 2 }, (_, i) => count(`o/${i}.md`));
    const read = count('p.md');
    const second = put('p.md', 2);
    const other = put('q.md', 1);
    const otherDone = other.then(() => 'q.md');
    const readDone = read.then(() => 'p.md');
    const [seen] = await Promise.all([read, first, second, ...ahead]);
    expect(seen).toBe(1);
    expect(await Promise.race([otherDone, readDone])).toBe('q.md');
    expect(await count('p.md')).toBe(2);
  });
});

describe('copies made one database per file', () => {
  const values = (id: string) => ({ [SYNCED_SV_KEY]: new Uint8Array([1, 2, 3]), [MAX_SEQ_KEY]: 12, [STORED_FILE_ID_KEY]: id });

  it('are moved in with their text and values, and deleted after', async () => {
    const ws = freshWorkspace();
    await makeLegacy(ws, 'notes/a.md', 'first file text', values('id-a'));
    await makeLegacy(ws, 'b.md', 'second', values('id-b'));
    // Another workspace's copy and a longer workspace id that starts the same stay where they are.
    await makeLegacy(`${ws}0`, 'c.md', 'other');

    const store = new FileStore(ws);
    await store.migrate();
    const left = await names();
    expect(left).not.toContain(documentDatabaseName(ws, 'notes/a.md'));
    expect(left).not.toContain(documentDatabaseName(ws, 'b.md'));
    expect(left).toContain(documentDatabaseName(`${ws}0`, 'c.md'));
    expect(await recordsOf(ws, 'notes/a.md')).toHaveLength(1);

    const a = await openDoc(store, 'notes/a.md');
    expect(a.text.toString()).toBe('first file text');
    expect(await a.p.get(SYNCED_SV_KEY)).toEqual(new Uint8Array([1, 2, 3]));
    expect(await a.p.get(MAX_SEQ_KEY)).toBe(12);
    expect(await a.p.get(STORED_FILE_ID_KEY)).toBe('id-a');
    const b = await openDoc(store, 'b.md');
    expect(b.text.toString()).toBe('second');
    await Promise.all([a.p.destroy(), b.p.destroy()]);
  });

  it('moved again after a crash left the old copy behind: the text is not doubled, newer values stay', async () => {
    const ws = freshWorkspace();
    const state = await makeLegacy(ws, 'a.md', 'only once', values('id-a'));
    await new FileStore(ws).migrate();
    // What a crash between the copy and the deletion leaves: the copy in the
    // store and the old database as it was. The store has moved on since.
    await makeLegacy(ws, 'a.md', state, values('id-a'));
    expect(await names()).toContain(documentDatabaseName(ws, 'a.md'));

    const store = new FileStore(ws);
    await store.migrate();
    expect(await names()).not.toContain(documentDatabaseName(ws, 'a.md'));
    const a = await openDoc(store, 'a.md');
    expect(a.text.toString()).toBe('only once');
    expect(await a.p.get(MAX_SEQ_KEY)).toBe(12);
    await a.p.set(MAX_SEQ_KEY, 40);
    await a.p.destroy();

    await makeLegacy(ws, 'a.md', state, values('id-a'));
    const third = new FileStore(ws);
    await third.migrate();
    const again = await openDoc(third, 'a.md');
    expect(again.text.toString()).toBe('only once');
    expect(await again.p.get(MAX_SEQ_KEY)).toBe(40);
    await again.p.destroy();
  });

  it('a document opened before its copy was moved reads that copy first', async () => {
    const ws = freshWorkspace();
    for (let i = 0; i < 40; i++) await makeLegacy(ws, `n/${i}.md`, `text ${i}`);
    const store = new FileStore(ws);
    const migrated = store.migrate();
    // Opened at once: the background moves have only begun.
    const docs = await Promise.all([39, 0, 20].map((i) => openDoc(store, `n/${i}.md`)));
    expect(docs.map((d) => d.text.toString())).toEqual(['text 39', 'text 0', 'text 20']);
    await migrated;
    await Promise.all(docs.map((d) => d.p.destroy()));
    expect((await names()).filter((n) => n.startsWith(documentDatabaseName(ws) + ':'))).toEqual([store.name]);

    // Without the background moves at all (they have not started yet).
    await makeLegacy(ws, 'late.md', 'late text');
    const fresh = new FileStore(ws);
    const late = await openDoc(fresh, 'late.md');
    expect(late.text.toString()).toBe('late text');
    expect(await names()).not.toContain(documentDatabaseName(ws, 'late.md'));
    await late.p.destroy();
  });

  it('a path deleted while its old copy waits to be moved stays deleted', async () => {
    const ws = freshWorkspace();
    await makeLegacy(ws, 'doomed.md', 'doomed');
    await makeLegacy(ws, 'kept.md', 'kept');
    const store = new FileStore(ws);
    const forgotten = store.forget('doomed.md');
    await Promise.all([store.migrate(), forgotten]);
    expect(await names()).not.toContain(documentDatabaseName(ws, 'doomed.md'));
    const [doomed, kept] = await Promise.all([openDoc(store, 'doomed.md'), openDoc(store, 'kept.md')]);
    expect([doomed.text.toString(), kept.text.toString()]).toEqual(['', 'kept']);
    await Promise.all([doomed.p.destroy(), kept.p.destroy()]);
  });

  it('a name the listing gave that is gone by the time it is read leaves nothing behind', async () => {
    const ws = freshWorkspace();
    await makeLegacy(ws, 'a.md', 'a');
    const store = new FileStore(ws);
    const listed = vi.spyOn(IDBFactory.prototype, 'databases');
    try {
      const real = await indexedDB.databases();
      // The listing is older than a deletion that happened meanwhile.
      await new Promise<void>((r) => {
        const q = indexedDB.deleteDatabase(documentDatabaseName(ws, 'a.md'));
        q.onsuccess = () => r();
      });
      listed.mockResolvedValueOnce(real);
      await store.migrate();
    } finally {
      listed.mockRestore();
    }
    expect(await names()).not.toContain(documentDatabaseName(ws, 'a.md'));
    const a = await openDoc(store, 'a.md');
    expect(a.text.toString()).toBe('');
    await a.p.destroy();
  });
});

describe('deleting and wiping', () => {
  it('deleting a file copy removes its records and any old per-file copy of the path', async () => {
    const ws = freshWorkspace();
    const store = fileStore(ws);
    const a = await openDoc(store, 'a.md');
    a.text.insert(0, 'new');
    await a.p.destroy();
    // An old copy of the path the background moves have not reached.
    await makeLegacy(ws, 'a.md', 'old');
    await deleteFileCopy(ws, 'a.md');
    expect(await recordsOf(ws, 'a.md')).toEqual([]);
    expect(await names()).not.toContain(documentDatabaseName(ws, 'a.md'));
  });

  it('forgetting the workspace deletes its store, even with a document open; the store opens afresh after', async () => {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    const a = await openDoc(store, 'a.md');
    a.text.insert(0, 'x');
    await a.p.get(MAX_SEQ_KEY);
    expect(await names()).toContain(store.name);
    await forgetWorkspaceLocally(ws);
    expect(await names()).not.toContain(store.name);
    a.text.insert(1, 'y');
    await a.p.destroy();
    expect(await recordsOf(ws, 'a.md')).toHaveLength(1);
  });
});

describe("a crash of the page's storage", () => {
  it('a change made before the copy has read what it holds is stored once it is said to be', async () => {
    const ws = freshWorkspace();
    const doc = new Y.Doc();
    const p = new FileStore(ws).open('new.md', doc);
    doc.getText('content').insert(0, 'imported text');
    const stored = p.whenStored?.();
    expect(stored).toBeTruthy();
    await stored;
    // Read around the store, as a start after a crash would.
    const records = await recordsOf(ws, 'new.md');
    const again = new Y.Doc();
    for (const r of records) Y.applyUpdate(again, r);
    expect(again.getText('content').toString()).toBe('imported text');
    await p.destroy();
  });


  it.each([
    ['a transaction that fails', 1, false],
    ['the connection closed under a running transaction', 1, true],
    ['several failures in a row', 3, true],
  ])('%s: the change is written again, and the reopened copy holds every character', async (_n, failures, close) => {
    const ws = freshWorkspace();
    const { doc, p, text } = await openDoc(new FileStore(ws), 'typed.md');
    text.insert(0, 'hello');
    await p.whenStored?.();
    const restore = failNext(failures, close);
    try {
      text.insert(5, ' world');
      expect(p.whenStored?.()).not.toBeNull();
      await p.whenStored?.();
    } finally {
      restore();
    }
    // A closed connection has every copy write its document again, too.
    for (let w = p.whenStored?.(); w; w = p.whenStored?.()) await w;
    await p.destroy();
    doc.destroy();
    const again = await openDoc(new FileStore(ws), 'typed.md');
    expect(again.text.toString()).toBe('hello world');
    await again.p.destroy();
  });

  it('the connection closed by the browser: each open copy writes its whole document again, so a committed write the storage lost comes back', async () => {
    const ws = freshWorkspace();
    const store = new FileStore(ws);
    store.acquire();
    const a = await openDoc(store, 'a.md');
    const b = await openDoc(store, 'b.md');
    a.text.insert(0, 'typed in a');
    b.text.insert(0, 'typed in b');
    await a.p.whenStored?.();
    await b.p.whenStored?.();
    // The storage process ended and took what it had last taken in with it.
    const raw = await openRaw(fileStoreName(ws));
    await new Promise<void>((resolve) => {
      const tx = raw.transaction('updates', 'readwrite');
      tx.objectStore('updates').delete(IDBKeyRange.bound(['a.md'], ['a.md', []]));
      tx.oncomplete = () => resolve();
    });
    raw.close();
    const db = (store as unknown as { db: IDBDatabase }).db;
    db.close();
    db.onclose?.(new Event('close'));
    expect(a.p.whenStored?.()).not.toBeNull();
    await a.p.whenStored?.();
    await b.p.whenStored?.();
    await a.p.destroy();
    await b.p.destroy();
    store.release();
    const fresh = new FileStore(ws);
    expect([(await openDoc(fresh, 'a.md')).text.toString(), (await openDoc(fresh, 'b.md')).text.toString()]).toEqual(['typed in a', 'typed in b']);
  });
});
