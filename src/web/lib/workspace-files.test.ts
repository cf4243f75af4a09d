import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { newSymmetricKey, sodiumReady } from '../../shared/crypto.ts';
import { MAX_TEXT_FILE_BYTES } from '../../shared/limits.ts';
import { ensureFileId, patchFileMeta, readFileMeta } from '../../shared/workspace-meta.ts';
import { WorkspaceSync, type DocPersistence, type PersistenceFactory } from './workspace-sync.ts';
import { FILE_ARRIVAL_WAIT_MS, holdFileLoaded, makeWorkspaceFiles, subscribeFileLoaded, type FileClientView, type FileSyncView, type WorkspaceFiles, type WorkspaceFilesDeps } from './workspace-files.ts';
import { twoRelayedDevices } from './sync/test-device-store.ts';

let KEY: Uint8Array;
beforeAll(async () => {
  await sodiumReady();
  KEY = newSymmetricKey();
});
afterEach(() => vi.useRealTimers());

/** Local copies whose replay finishes only when the test says so, with the text they hold. */
function slowCopies(stored: Record<string, string>) {
  const release: (() => void)[] = [];
  const factory: PersistenceFactory = (name, doc) => {
    let done!: () => void;
    const whenSynced = new Promise<void>((r) => (done = r));
    release.push(() => {
      const path = name.split(':').slice(2).join(':');
      if (stored[path]) doc.getText('content').insert(0, stored[path]);
      done();
    });
    const kv = new Map<string, unknown>();
    const p: DocPersistence = {
      whenSynced,
      get: async (k) => kv.get(k),
      set: async (k, v) => kv.set(k, v),
      del: async (k) => kv.delete(k),
      destroy: () => {},
    };
    return p;
  };
  return { factory, releaseAll: () => release.splice(0).forEach((r) => r()) };
}

const held = (text: Y.Text) => ({ text, release: () => {} });
/** A view with no copy on the device: writes are kept as they are made, entries go with what the document holds. */
const noStore = { whenStored: async () => {}, writesNewFile: () => () => {} };

function offlineClient(persistence: PersistenceFactory | null = null) {
  const c = new WorkspaceSync({ workspaceId: 'w', wsUrl: null, encryption: { key: KEY, author: null }, persistence, pageEvents: null });
  c.start();
  return c;
}

function fakeBlobs() {
  const uploads: { path: string; bytes: Uint8Array }[] = [];
  const stored = new Map<string, Uint8Array>();
  const blobs: WorkspaceFilesDeps['blobs'] = {
    async uploadBlob(doc, _ws, path, bytes) {
      uploads.push({ path, bytes });
      const id = 'blob-' + path;
      stored.set(id, bytes);
      patchFileMeta(doc, path, { fileId: id, kind: 'blob', blobHash: 'h', plainHash: 'p', sizeBytes: bytes.length });
      return { hash: 'h', plainHash: 'p' };
    },
    async downloadBlob(_ws, fileId) {
      return stored.get(fileId) ?? null;
    },
  };
  return { blobs, uploads, stored };
}

describe('text files', () => {
  it('writes a new file, records its UTF-8 size, and reads it back', async () => {
    const c = offlineClient();
    const files = makeWorkspaceFiles(c, 'w', KEY, { blobs: fakeBlobs().blobs });
    await files.writeFile('notes/é.md', 'héllo \u{1F600}');
    expect(await files.readFile('notes/é.md')).toBe('héllo \u{1F600}');
    expect(readFileMeta(c.doc, 'notes/é.md')).toMatchObject({ sizeBytes: 11, version: 1 });
    expect(readFileMeta(c.doc, 'notes/é.md')!.fileId).toMatch(/^[0-9a-f-]{36}$/);
    c.stop();
  });

  it('writing the same text again changes nothing in the document', async () => {
    const c = offlineClient();
    const files = makeWorkspaceFiles(c, 'w', KEY);
    await files.writeFile('a.md', 'same');
    const updates: Uint8Array[] = [];
    c.fileDoc('a.md')!.on('update', (u: Uint8Array) => updates.push(u));
    await files.writeFile('a.md', 'same');
    expect(updates).toEqual([]);
    c.stop();
  });

  it('writes 300,000 units in three transactions', async () => {
    const c = offlineClient();
    const files = makeWorkspaceFiles(c, 'w', KEY);
    c.subscribeFile('big.md');
    const updates: Uint8Array[] = [];
    c.fileDoc('big.md')!.on('update', (u: Uint8Array) => updates.push(u));
    await files.writeFile('big.md', 'q'.repeat(300_000));
    expect(updates).toHaveLength(3);
    expect(c.getFileText('big.md')!.length).toBe(300_000);
    c.stop();
  });

  it('answers an empty text for a path that is not in the workspace without waiting', async () => {
    vi.useFakeTimers();
    const c = offlineClient();
    const files = makeWorkspaceFiles(c, 'w', KEY);
    let answer: string | null = null;
    void files.readFile('missing.md').then((t) => (answer = t));
    await vi.advanceTimersByTimeAsync(0);
    expect(answer).toBe('');
    c.stop();
  });

  it('waits for the whole catch-up of a file the entry says has text, not its first frame', async () => {
    vi.useFakeTimers();
    const doc = new Y.Doc();
    patchFileMeta(doc, 'late.md', { sizeBytes: 9 });
    const fileDoc = new Y.Doc();
    let synced!: () => void;
    const view: FileSyncView = {
      ...noStore,
      doc,
      holdFile: () => held(fileDoc.getText('content')),
      whenFileLoaded: async () => {},
      whenFileSynced: () => new Promise<void>((r) => (synced = r)),
      purgeFileLocal: () => {},
    };
    const files = makeWorkspaceFiles(view, 'w', KEY);
    let answer: string | null = null;
    void files.readFile('late.md').then((t) => (answer = t));
    await vi.advanceTimersByTimeAsync(1000);
    fileDoc.getText('content').insert(0, 'first ');
    await vi.advanceTimersByTimeAsync(1000);
    expect(answer).toBeNull();
    fileDoc.getText('content').insert(6, 'and');
    synced();
    await vi.advanceTimersByTimeAsync(0);
    expect(answer).toBe('first and');
  });

  it.each([
    ['a sync client that never catches up', true],
    ['a view that cannot tell', false],
  ])('gives up after 8 s with %s', async (_n, withSynced) => {
    vi.useFakeTimers();
    const doc = new Y.Doc();
    patchFileMeta(doc, 'never.md', { sizeBytes: 4 });
    const text = new Y.Doc().getText('content');
    const view: FileSyncView = {
      ...noStore,
      doc,
      holdFile: () => held(text),
      whenFileLoaded: async () => {},
      ...(withSynced ? { whenFileSynced: () => new Promise<void>(() => {}) } : {}),
      purgeFileLocal: () => {},
    };
    const files = makeWorkspaceFiles(view, 'w', KEY);
    let none: string | null = null;
    void files.readFile('never.md').then((t) => (none = t));
    await vi.advanceTimersByTimeAsync(7999);
    expect(none).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(none).toBe('');
  });

  describe('changes wait for the stored text', () => {
    /** A view of one file whose catch-up the test finishes; `local` is the copy already on this device. */
    function arriving(local: Y.Doc | null, sizeBytes: number) {
      const doc = new Y.Doc();
      patchFileMeta(doc, 'todo.md', { sizeBytes, fileId: 'f-todo' });
      const fileDoc = new Y.Doc();
      if (local) Y.applyUpdate(fileDoc, Y.encodeStateAsUpdate(local));
      let synced!: () => void;
      const caughtUp = new Promise<void>((r) => (synced = r));
      const purged: string[] = [];
      const view: FileSyncView = {
      ...noStore,
        doc,
        holdFile: () => held(fileDoc.getText('content')),
        whenFileLoaded: async () => {},
        whenFileSynced: () => caughtUp,
        purgeFileLocal: (p) => void purged.push(p),
      };
      return { doc, fileDoc, view, purged, arrive: (update: Uint8Array) => (Y.applyUpdate(fileDoc, update), synced()) };
    }

    it.each([
      ['write', (f: WorkspaceFiles) => f.writeFile('todo.md', '- buy milk\n- offline\n'), '- buy milk\n- offline\n'],
      ['read', (f: WorkspaceFiles) => f.readFile('todo.md'), '- buy milk\n'],
      ['delete', (f: WorkspaceFiles) => f.deleteFile('todo.md'), ''],
    ])('offline, a %s of a file whose copy holds its text is done at once', async (_n, op, after) => {
      vi.useFakeTimers();
      const stored = new Y.Doc();
      stored.getText('content').insert(0, '- buy milk\n');
      const { fileDoc, view } = arriving(stored, 11);
      view.onceOffline = (l) => (l(), () => {});
      let answer: unknown = 'pending';
      void op(makeWorkspaceFiles(view, 'w', KEY, { deleteRemote: async () => undefined })).then(
        (r) => (answer = r ?? 'done'),
        (e) => (answer = e),
      );
      await vi.advanceTimersByTimeAsync(0);
      expect(answer).not.toBe('pending');
      expect(answer).not.toBeInstanceOf(Error);
      expect(fileDoc.getText('content').toString()).toBe(after);
    });

    it('going offline while a write waits for the catch-up ends the wait and writes', async () => {
      vi.useFakeTimers();
      const stored = new Y.Doc();
      stored.getText('content').insert(0, 'a\n');
      const { fileDoc, view } = arriving(stored, 2);
      const listeners = new Set<() => void>();
      view.onceOffline = (l) => (listeners.add(l), () => listeners.delete(l));
      const goOffline = () => listeners.forEach((l) => l());
      let done = false;
      void makeWorkspaceFiles(view, 'w', KEY).writeFile('todo.md', 'a\nb\n').then(() => (done = true));
      await vi.advanceTimersByTimeAsync(100);
      expect(done).toBe(false);
      goOffline();
      await vi.advanceTimersByTimeAsync(0);
      expect([done, fileDoc.getText('content').toString()]).toEqual([true, 'a\nb\n']);
    });

    it('offline, a write of a file whose text has not reached this device is refused at once, not merged beside it', async () => {
      vi.useFakeTimers();
      const { fileDoc, view } = arriving(null, 11);
      view.onceOffline = (l) => (l(), () => {});
      let error: unknown = null;
      void makeWorkspaceFiles(view, 'w', KEY).writeFile('todo.md', '- new\n').catch((e) => (error = e));
      await vi.advanceTimersByTimeAsync(0);
      expect(String(error)).toContain('[files] todo.md has not reached this device and the service cannot be reached; not written');
      expect(fileDoc.getText('content').toString()).toBe('');
    });

    it('a file refused because its catch-up timed out is written once the catch-up arrives', async () => {
      vi.useFakeTimers();
      const stored = new Y.Doc();
      stored.getText('content').insert(0, '- buy milk\n');
      const { fileDoc, view, arrive } = arriving(null, 11);
      const files = makeWorkspaceFiles(view, 'w', KEY);
      let error: unknown = null;
      void files.writeFile('todo.md', '- buy milk\n- late\n').catch((e) => (error = e));
      await vi.advanceTimersByTimeAsync(FILE_ARRIVAL_WAIT_MS);
      expect(String(error)).toContain('has not arrived from the service yet');
      arrive(Y.encodeStateAsUpdate(stored));
      const again = files.writeFile('todo.md', '- buy milk\n- late\n');
      await vi.advanceTimersByTimeAsync(0);
      await again;
      expect(fileDoc.getText('content').toString()).toBe('- buy milk\n- late\n');
      expect(await files.readFile('todo.md')).toBe('- buy milk\n- late\n');
    });

    it.each([
      ['a fresh device with no copy', false],
      ['a device whose copy is behind', true],
    ])('a write edits the stored text, never a second copy beside it: %s', async (_n, hasCopy) => {
      vi.useFakeTimers();
      const stored = new Y.Doc();
      stored.getText('content').insert(0, '- buy milk\n');
      const { fileDoc, view, arrive } = arriving(hasCopy ? stored : null, 11);
      const before = Y.encodeStateVector(stored);
      stored.getText('content').insert(11, '- call Bo\n');
      let done = false;
      void makeWorkspaceFiles(view, 'w', KEY).writeFile('todo.md', '- buy milk\n- call Bo\n- pay\n').then(() => (done = true));
      await vi.advanceTimersByTimeAsync(1000);
      expect(done).toBe(false);
      arrive(Y.encodeStateAsUpdate(stored, hasCopy ? before : undefined));
      await vi.advanceTimersByTimeAsync(0);
      expect(done).toBe(true);
      expect(fileDoc.getText('content').toString()).toBe('- buy milk\n- call Bo\n- pay\n');
    });

    it.each([
      ['write', 'written', (f: WorkspaceFiles) => f.writeFile('todo.md', '- new\n')],
      ['delete', 'deleted', (f: WorkspaceFiles) => f.deleteFile('todo.md')],
      ['rename', 'renamed', (f: WorkspaceFiles) => f.renameFile('todo.md', 'moved.md')],
    ])('a %s of a file whose text never arrives is refused after 8 s and changes nothing', async (_n, word, op) => {
      vi.useFakeTimers();
      const { doc, fileDoc, view, purged } = arriving(null, 11);
      const removed: string[] = [];
      const files = makeWorkspaceFiles(view, 'w', KEY, { deleteRemote: async (_ws, id) => void removed.push(id) });
      let error: unknown = null;
      void op(files).catch((e) => (error = e));
      await vi.advanceTimersByTimeAsync(7999);
      expect(error).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      expect(String(error)).toContain(`[files] todo.md has not arrived from the service yet; not ${word}`);
      expect(fileDoc.getText('content').toString()).toBe('');
      expect(readFileMeta(doc, 'todo.md')).toMatchObject({ sizeBytes: 11, fileId: 'f-todo' });
      expect(readFileMeta(doc, 'moved.md')).toBeNull();
      expect([removed, purged]).toEqual([[], []]);
    });
  });

  it.each([
    ['read', (f: WorkspaceFiles) => f.readFile('todo.md'), 'f-stored'],
    ['write', (f: WorkspaceFiles) => f.writeFile('todo.md', '- buy milk\n- call Bo\n'), 'f-stored'],
    // The test's blob store gives the entry an id of its own once it uploads.
    ['blob write', (f: WorkspaceFiles) => f.writeBlob('todo.md', new Uint8Array([1])), 'blob-todo.md'],
  ])('a %s of a path this copy does not know waits for the workspace to catch up before giving it an id', async (_n, op, id) => {
    vi.useFakeTimers();
    // Another device made the file; its entry is on its way.
    const other = new Y.Doc();
    patchFileMeta(other, 'todo.md', { fileId: 'f-stored', sizeBytes: 11 });
    const stored = new Y.Doc();
    stored.getText('content').insert(0, '- buy milk\n');
    const doc = new Y.Doc();
    const texts = new Map<string, Y.Text>();
    let caughtUp!: () => void;
    const workspace = new Promise<void>((r) => (caughtUp = r));
    const view: FileSyncView = {
      ...noStore,
      doc,
      holdFile: (path) => {
        const id = ensureFileId(doc, path);
        if (!texts.has(id)) texts.set(id, new Y.Doc().getText('content'));
        return held(texts.get(id)!);
      },
      whenFileLoaded: async () => {},
      whenFileSynced: async () => {
        const t = texts.get('f-stored');
        if (t && t.length === 0) Y.applyUpdate(t.doc!, Y.encodeStateAsUpdate(stored));
      },
      whenWorkspaceSynced: () => workspace,
      purgeFileLocal: () => {},
    };
    const { blobs, uploads } = fakeBlobs();
    void op(makeWorkspaceFiles(view, 'w', KEY, { blobs }));
    await vi.advanceTimersByTimeAsync(1000);
    expect([readFileMeta(doc, 'todo.md'), texts.size, uploads.length]).toEqual([null, 0, 0]);
    Y.applyUpdate(doc, Y.encodeStateAsUpdate(other));
    caughtUp();
    await vi.advanceTimersByTimeAsync(0);
    expect(readFileMeta(doc, 'todo.md')!.fileId).toBe(id);
    expect([...texts.keys()].every((k) => k === 'f-stored')).toBe(true);
  });

  it('without sync information, answers the first text that arrives', async () => {
    vi.useFakeTimers();
    const doc = new Y.Doc();
    patchFileMeta(doc, 'late.md', { sizeBytes: 4 });
    const text = new Y.Doc().getText('content');
    const view: FileSyncView = { ...noStore, doc, holdFile: () => held(text), whenFileLoaded: async () => {}, purgeFileLocal: () => {} };
    let answer: string | null = null;
    void makeWorkspaceFiles(view, 'w', KEY).readFile('late.md').then((t) => (answer = t));
    await vi.advanceTimersByTimeAsync(3000);
    text.insert(0, 'came');
    await vi.advanceTimersByTimeAsync(0);
    expect(answer).toBe('came');
  });

  it('renaming a text file whose copy is still loading keeps its text', async () => {
    const copies = slowCopies({ 'old.md': 'stored text' });
    const c = offlineClient(copies.factory);
    patchFileMeta(c.doc, 'old.md', { sizeBytes: 11, fileId: 'f-old' });
    const files = makeWorkspaceFiles(c, 'w', KEY, { deleteRemote: async () => {} });
    const done = files.renameFile('old.md', 'new.md');
    await new Promise((r) => setTimeout(r, 0));
    copies.releaseAll();
    await new Promise((r) => setTimeout(r, 0));
    copies.releaseAll();
    await done;
    expect(await files.readFile('new.md')).toBe('stored text');
    expect(readFileMeta(c.doc, 'old.md')).toBeNull();
    expect(readFileMeta(c.doc, 'new.md')!.fileId).not.toBe('f-old');
    c.stop();
  });

  it('deletes: empties the text, removes the entry, asks the service and purges the local copy', async () => {
    const c = offlineClient();
    const removed: string[] = [];
    const logs: string[] = [];
    const files = makeWorkspaceFiles(c, 'w', KEY, {
      deleteRemote: async (_ws, id) => {
        removed.push(id);
        throw new Error('503: busy');
      },
      log: (m) => logs.push(m),
    });
    await files.writeFile('gone.md', 'bye');
    const fileId = readFileMeta(c.doc, 'gone.md')!.fileId!;
    const text = c.subscribeFile('gone.md');
    await files.deleteFile('gone.md');
    expect(text.toString()).toBe('');
    expect(readFileMeta(c.doc, 'gone.md')).toBeNull();
    expect(removed).toEqual([fileId]);
    expect(logs).toEqual([`[files] server delete cascade failed for gone.md (${fileId}):`]);
    expect(c.getFileText('gone.md')).toBeUndefined();
    c.stop();
  });

  it('refuses to rename a file that does not exist', async () => {
    const c = offlineClient();
    const files = makeWorkspaceFiles(c, 'w', KEY);
    await expect(files.renameFile('nope.md', 'x.md')).rejects.toThrow('No such file: nope.md');
    expect(readFileMeta(c.doc, 'x.md')).toBeNull();
    c.stop();
  });
});

describe('the largest text file', () => {
  // [name, the text, whether an earlier text stands at the path]
  const over: [string, () => string, boolean][] = [
    ['one byte over, new', () => 'a'.repeat(MAX_TEXT_FILE_BYTES + 1), false],
    ['over in two-byte letters, new', () => 'é'.repeat(Math.ceil((MAX_TEXT_FILE_BYTES + 1) / 2)), false],
    ['17 MiB over an existing file', () => 'b'.repeat(17 * 1_048_576), true],
  ];
  it.each(over)('refuses a text %s with the limit in the message, leaving nothing behind', async (_name, text, existing) => {
    const c = offlineClient();
    const files = makeWorkspaceFiles(c, 'w', KEY);
    if (existing) await files.writeFile('big.md', 'kept');
    const before = readFileMeta(c.doc, 'big.md');
    await expect(files.writeFile('big.md', text())).rejects.toThrow(/"big\.md" is 1[67]\.\d MB of text; a text file holds less than 16 MB/);
    expect(readFileMeta(c.doc, 'big.md')).toEqual(before);
    if (existing) expect(await files.readFile('big.md')).toBe('kept');
    else expect(c.fileDoc('big.md')).toBeNull();
    c.stop();
  });

  it('writes a text of exactly the limit', async () => {
    const c = offlineClient();
    const files = makeWorkspaceFiles(c, 'w', KEY);
    await files.writeFile('edge.md', 'z'.repeat(MAX_TEXT_FILE_BYTES));
    expect(readFileMeta(c.doc, 'edge.md')?.sizeBytes).toBe(MAX_TEXT_FILE_BYTES);
    c.stop();
  });
});

describe('binary files', () => {
  it('writes a Blob, reads it as bytes and, through readFile, as text', async () => {
    const c = offlineClient();
    const fb = fakeBlobs();
    const files = makeWorkspaceFiles(c, 'w', KEY, { blobs: fb.blobs });
    await files.writeBlob('a.png', new Blob([new Uint8Array([104, 105])]));
    expect(fb.uploads[0].bytes).toEqual(new Uint8Array([104, 105]));
    expect(await files.readBlob('a.png')).toEqual(new Uint8Array([104, 105]));
    expect(await files.readFile('a.png')).toBe('hi');
    expect(await files.readBlob('none.png')).toBeNull();
    fb.stored.clear();
    expect(await files.readFile('a.png')).toBe('');
    c.stop();
  });

  it('renaming a blob keeps its id and hashes and transfers nothing', async () => {
    const c = offlineClient();
    const fb = fakeBlobs();
    let downloads = 0;
    const blobs = { ...fb.blobs!, downloadBlob: async (...a: Parameters<NonNullable<WorkspaceFilesDeps['blobs']>['downloadBlob']>) => (downloads++, fb.blobs!.downloadBlob(...a)) };
    const files = makeWorkspaceFiles(c, 'w', KEY, { blobs });
    await files.writeBlob('pics/a.png', new Uint8Array([1, 2, 3]));
    const before = readFileMeta(c.doc, 'pics/a.png');
    await files.renameFile('pics/a.png', 'pics/b.png');
    expect(readFileMeta(c.doc, 'pics/b.png')).toEqual(before);
    expect(readFileMeta(c.doc, 'pics/a.png')).toBeNull();
    expect(fb.uploads).toHaveLength(1);
    expect(downloads).toBe(0);
    c.stop();
  });
});

describe('subscribeFileLoaded', () => {
  /** A client whose documents are made by `next` and whose replays end when the test says so. */
  function client(next: (opened: number) => Y.Text, loaded?: (path: string) => Promise<void>) {
    let current: Y.Text | null = null;
    let opened = 0;
    const view = {
      subscribeFile: vi.fn((_path: string) => {
        if (!current || current.doc!.isDestroyed) current = next(opened++);
        return current;
      }),
      whenFileLoaded: loaded,
    };
    return { view, opened: () => opened };
  }
  const fresh = () => new Y.Doc().getText('content');

  it.each([
    ['without a replay to wait for', undefined],
    ['once the replay has finished', async () => {}],
    ['when the replay fails (the document is all there is)', async () => Promise.reject(new Error('store gone'))],
  ])('answers the subscribed text %s', async (_name, loaded) => {
    const c = client(fresh, loaded);
    const text = await subscribeFileLoaded(c.view, 'a.md');
    expect(c.view.subscribeFile).toHaveBeenCalledWith('a.md');
    expect(text.doc!.isDestroyed).toBe(false);
    expect(c.opened()).toBe(1);
  });

  it('waits for the replay before answering', async () => {
    let finish!: () => void;
    const c = client(fresh, () => new Promise<void>((r) => (finish = r)));
    let answered: Y.Text | null = null;
    void subscribeFileLoaded(c.view, 'a.md').then((t) => (answered = t));
    await Promise.resolve();
    await Promise.resolve();
    expect(answered).toBeNull();
    finish();
    await vi.waitFor(() => expect(answered).not.toBeNull());
  });

  it('waits on the new document when the first is destroyed during its replay', async () => {
    const docs: Y.Text[] = [];
    const c = client((n) => {
      const t = fresh();
      docs.push(t);
      // The first document goes before its replay ends; the second replays.
      if (n === 0) queueMicrotask(() => t.doc!.destroy());
      return t;
    }, (path) => (docs.length === 1 ? new Promise(() => {}) : Promise.resolve(void path)));
    const text = await subscribeFileLoaded(c.view, 'a.md');
    expect(text).toBe(docs[1]);
    expect(c.opened()).toBe(2);
  });

  it('gives up after 50 replacements of the document', async () => {
    const c = client(() => {
      const t = fresh();
      queueMicrotask(() => t.doc!.destroy());
      return t;
    }, () => new Promise(() => {}));
    await expect(subscribeFileLoaded(c.view, 'p.md')).rejects.toThrow('[files] p.md: doc kept being destroyed before its replay finished');
    expect(c.opened()).toBe(51);
  });
});

describe('file access over a client without holds', () => {
  it('reads, writes, renames and deletes through subscribeFile, keeping the documents it opened', async () => {
    const doc = new Y.Doc();
    const docs = new Map<string, Y.Doc>();
    const purged: string[] = [];
    const view: FileClientView = {
      doc,
      subscribeFile: (path) => {
        let d = docs.get(path);
        if (!d) docs.set(path, (d = new Y.Doc()));
        return d.getText('content');
      },
      whenFileLoaded: async () => {},
      purgeFileLocal: (path) => {
        purged.push(path);
        docs.get(path)?.destroy();
        docs.delete(path);
      },
    };
    const files = makeWorkspaceFiles(view, 'w', KEY, { deleteRemote: async () => {} });
    await files.writeFile('notes/a.md', 'hello');
    expect(readFileMeta(doc, 'notes/a.md')?.sizeBytes).toBe(5);
    expect(await files.readFile('notes/a.md')).toBe('hello');
    await files.renameFile('notes/a.md', 'notes/b.md');
    expect(await files.readFile('notes/b.md')).toBe('hello');
    expect(readFileMeta(doc, 'notes/a.md')).toBeNull();
    expect(purged).toEqual(['notes/a.md']);
    await files.deleteFile('notes/b.md');
    expect(readFileMeta(doc, 'notes/b.md')).toBeNull();
    expect(purged).toEqual(['notes/a.md', 'notes/b.md']);
  });
});

describe('holdFileLoaded', () => {
  it('follows a replaced document, holds each one it opened, and gives up after 50 replacements', async () => {
    const doc = new Y.Doc();
    let opened = 0;
    let holding = 0;
    const view: FileSyncView = {
      ...noStore,
      doc,
      holdFile: () => {
        opened++;
        holding++;
        const d = new Y.Doc();
        queueMicrotask(() => d.destroy());
        return { text: d.getText('content'), release: () => void holding-- };
      },
      whenFileLoaded: () => new Promise(() => {}),
      purgeFileLocal: () => {},
    };
    await expect(holdFileLoaded(view, 'p.md')).rejects.toThrow('[files] p.md: doc kept being destroyed before its replay finished');
    expect([opened, holding]).toEqual([50, 0]);

    // The first document is destroyed during its replay and opened anew once.
    const first = new Y.Doc().getText('content');
    const second = new Y.Doc().getText('content');
    let current = first;
    const released: Y.Text[] = [];
    const settling: FileSyncView = {
      ...noStore,
      doc,
      holdFile: () => {
        const text = current;
        return { text, release: () => void released.push(text) };
      },
      whenFileLoaded: async () => {
        if (current === first) {
          current = second;
          first.doc!.destroy();
        }
      },
      purgeFileLocal: () => {},
    };
    const file = await holdFileLoaded(settling, 'q.md');
    expect(file.text).toBe(second);
    file.release();
    file.release();
    expect(released).toEqual([first, second]);
  });
});

describe('the path rule', () => {
  const ops: [string, (f: WorkspaceFiles, path: string) => Promise<unknown>][] = [
    ['writeFile', (f, p) => f.writeFile(p, 'text')],
    ['writeBlob', (f, p) => f.writeBlob(p, new Uint8Array([1, 2]))],
    ['renameFile (the new name)', async (f, p) => {
      await f.writeFile('source.md', 'moved');
      await f.renameFile('source.md', p);
    }],
  ];
  const refused = [
    '../evil.md', 'trail/', '/rooted.md', 'a//b.md', 'dir\\f.md', 'bell\u0007.md', 'x'.repeat(256) + '.md',
    'two\nlines.md', 'cr\r.md', 'esc\u001b[31m.md', 'folder\u009b/c1.md', 'del\u007f.md',
  ];
  it.each(ops.flatMap(([op, run]) => refused.map((path) => [op, path, run] as const)))(
    '%s refuses %j and makes no entry',
    async (_op, path, run) => {
      const c = offlineClient();
      const files = makeWorkspaceFiles(c, 'w', KEY, { blobs: fakeBlobs().blobs });
      await expect(run(files, path)).rejects.toThrow(/name|"\/"|\\|control character|bytes/);
      expect(readFileMeta(c.doc, path)).toBeNull();
      expect(c.fileDoc(path)).toBeNull();
      c.stop();
    },
  );

  it.each(
    (['readFile', 'deleteFile'] as const).flatMap((op) => [...refused, 'absent/but-fine.md'].map((path) => [op, path] as const)),
  )('%s of the absent path %j succeeds and writes nothing', async (op, path) => {
    const c = offlineClient();
    const files = makeWorkspaceFiles(c, 'w', KEY, { deleteRemote: async () => expect.unreachable('nothing to delete at the service') });
    const changes: Uint8Array[] = [];
    c.doc.on('update', (u: Uint8Array) => changes.push(u));
    if (op === 'readFile') expect(await files.readFile(path)).toBe('');
    else await expect(files.deleteFile(path)).resolves.toBeUndefined();
    expect([readFileMeta(c.doc, path), c.fileDoc(path), changes.length]).toEqual([null, null, 0]);
    c.stop();
  });

  it('a stored path that the rule would refuse keeps working', async () => {
    const c = offlineClient();
    const files = makeWorkspaceFiles(c, 'w', KEY, { deleteRemote: async () => undefined });
    // Made before the rule existed (or by an older client).
    ensureFileId(c.doc, 'old//name.md');
    await files.writeFile('old//name.md', 'still here');
    expect(await files.readFile('old//name.md')).toBe('still here');
    await files.renameFile('old//name.md', 'fixed/name.md');
    expect(await files.readFile('fixed/name.md')).toBe('still here');
    expect(readFileMeta(c.doc, 'old//name.md')).toBeNull();
    c.stop();
  });

  it('the sync client gives no file id to a new path the rule refuses', () => {
    const c = offlineClient();
    expect(() => c.subscribeFile('../evil.md')).toThrow(/holds "\.\." as a name/);
    expect(readFileMeta(c.doc, '../evil.md')).toBeNull();
    c.stop();
  });
});

describe('documents held only while an operation runs', () => {
  /** A fake client that counts the holds still out. */
  function countingView() {
    const doc = new Y.Doc();
    const texts = new Map<string, Y.Text>();
    let out = 0;
    let taken = 0;
    let arrived = true;
    const view: FileSyncView = {
      ...noStore,
      doc,
      holdFile: (path) => {
        if (!texts.has(path)) {
          ensureFileId(doc, path);
          texts.set(path, new Y.Doc().getText('content'));
        }
        out++;
        taken++;
        let held = true;
        return {
          text: texts.get(path)!,
          release: () => {
            if (held) out--;
            held = false;
          },
        };
      },
      whenFileLoaded: async () => {},
      whenFileSynced: () => (arrived ? Promise.resolve() : new Promise<void>(() => {})),
      purgeFileLocal: (path) => void texts.delete(path),
    };
    const seed = (path: string, text: string) => {
      view.holdFile(path).text.insert(0, text);
      patchFileMeta(doc, path, { sizeBytes: text.length });
      out--;
      taken--;
    };
    return {
      view,
      seed,
      stall: () => (arrived = false),
      counts: () => ({ out, taken }),
    };
  }

  it.each([
    ['a read', (f: WorkspaceFiles) => f.readFile('kept.md'), 'kept'],
    ['a write of a new file', (f: WorkspaceFiles) => f.writeFile('new.md', 'x'), undefined],
    ['a write of a stored file', (f: WorkspaceFiles) => f.writeFile('kept.md', 'kept more'), undefined],
    ['a delete', (f: WorkspaceFiles) => f.deleteFile('kept.md'), undefined],
    ['a rename', (f: WorkspaceFiles) => f.renameFile('kept.md', 'moved.md'), undefined],
  ] as const)('%s lets go of every document it held', async (_n, op, answer) => {
    const c = countingView();
    c.seed('kept.md', 'kept');
    const files = makeWorkspaceFiles(c.view, 'w', KEY, { deleteRemote: async () => {} });
    expect(await op(files)).toBe(answer);
    expect(c.counts().taken).toBeGreaterThan(0);
    expect(c.counts().out).toBe(0);
  });

  it.each([
    ['a write', (f: WorkspaceFiles) => f.writeFile('kept.md', 'blind')],
    ['a delete', (f: WorkspaceFiles) => f.deleteFile('kept.md')],
    ['a rename', (f: WorkspaceFiles) => f.renameFile('kept.md', 'moved.md')],
  ] as const)('%s refused because the stored text has not arrived lets go too', async (_n, op) => {
    vi.useFakeTimers();
    const c = countingView();
    c.seed('kept.md', 'kept');
    // The entry says there is text, this copy has none yet, and the catch-up never comes.
    c.view.holdFile('kept.md').text.delete(0, 4);
    c.stall();
    const files = makeWorkspaceFiles(c.view, 'w', KEY, { deleteRemote: async () => {} });
    const done = op(files).then(
      () => 'done',
      (e: Error) => e.message,
    );
    await vi.advanceTimersByTimeAsync(FILE_ARRIVAL_WAIT_MS);
    expect(await done).toMatch(/has not arrived from the service yet/);
    // The one hold left is the test's own.
    expect(c.counts().out).toBe(1);
  });

  const twoDevices = () => twoRelayedDevices(KEY);

  it.each([
    ['a new file (written before its catch-up has come)', false],
    ['an edit of a stored file', true],
  ])('a write let go at once still reaches the service and the other device: %s', async (_n, stored) => {
    const d = await twoDevices();
    if (stored) {
      await d.writer.files.writeFile('a.md', 'first');
      await d.settle();
      expect(d.writer.sync.isFileOpen('a.md')).toBe(false);
    }
    await d.writer.files.writeFile('a.md', stored ? 'first, then more' : 'only text');
    await d.settle();
    const wireId = readFileMeta(d.writer.sync.doc, 'a.md')!.fileId!;
    expect(d.relay.frames.get(wireId)?.length).toBeGreaterThan(0);
    expect([d.writer.sync.pendingSubmits(), d.writer.sync.isFileOpen('a.md')]).toEqual([0, false]);
    const read = d.reader.files.readFile('a.md');
    await vi.advanceTimersByTimeAsync(50);
    expect(await read).toBe(stored ? 'first, then more' : 'only text');
    d.stop();
  });

  it("after reads of many files none stays open; a screen's document read meanwhile stays open and current", async () => {
    const d = await twoDevices();
    const paths = Array.from({ length: 40 }, (_, i) => `n/f${i}.md`);
    for (const [i, p] of paths.entries()) await d.writer.files.writeFile(p, `note ${i}`);
    await d.settle();
    expect(paths.filter((p) => d.writer.sync.isFileOpen(p))).toEqual([]);

    const screen = d.reader.sync.subscribeFile(paths[0]);
    const reads = Promise.all(paths.map((p) => d.reader.files.readFile(p)));
    await vi.advanceTimersByTimeAsync(50);
    expect(await reads).toEqual(paths.map((_, i) => `note ${i}`));
    await d.settle();
    expect(paths.filter((p) => d.reader.sync.isFileOpen(p))).toEqual([paths[0]]);
    expect(d.reader.sync.fileDoc(paths[0])).toBe(screen.doc);

    // The screen's document still follows the file, and a closed one is read current again.
    await d.writer.files.writeFile(paths[0], 'changed on the other device');
    await d.writer.files.writeFile(paths[1], 'changed too');
    await d.settle();
    expect(screen.toString()).toBe('changed on the other device');
    const again = d.reader.files.readFile(paths[1]);
    await vi.advanceTimersByTimeAsync(50);
    expect(await again).toBe('changed too');
    d.stop();
  });
});
