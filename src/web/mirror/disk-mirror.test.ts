import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { createHash } from 'node:crypto';
import { FILE_CONTENT_KEY, patchFileMeta, removeFileMeta } from '../../shared/workspace-meta.ts';
import {
  MIRROR_OPEN_LIMIT,
  MIRROR_SYNC_WAIT_MS,
  TEXT_RETRY_FIRST_MS,
  TEXT_RETRY_LONGEST_MS,
  folderPrefixes,
  isMirrorablePath,
  MIRROR_BEHIND_SHOWN_MS,
  MIRROR_CHECK_MS,
  MIRROR_RECORD_SAVE_MS,
  MIRROR_REPORT_MS,
  SWEEP_DELAY_MS,
  MIRROR_RECORD_WAIT_MS,
  SWEEP_SLICE,
  TEXT_WRITE_DELAY_MS,
  startDiskMirror,
  type DiskMirrorDeps,
} from './disk-mirror.ts';
import { indexedDbMirrorRecord, type MirrorRecord, type OnDisk } from './mirror-record.ts';
import type { MirrorState } from './mirror-status.ts';

const KEY = new Uint8Array(32).fill(7);
const enc = () => ({ workspaceId: 'w1', key: KEY as Uint8Array | null });
const bytes = (...n: number[]) => new Uint8Array(n);
const sha256Hex = (b: Uint8Array) => createHash('sha256').update(b).digest('hex');
/** What the mirror records for a text it wrote: its length and hash. */
const onDisk = (text: string): OnDisk => ({ size: new TextEncoder().encode(text).length, hash: sha256Hex(new TextEncoder().encode(text)) });

function fakeClient() {
  const doc = new Y.Doc();
  const files = new Map<string, Y.Doc>();
  const subscribed: string[] = [];
  return {
    doc,
    files,
    subscribed,
    subscribeFile(path: string): Y.Text {
      subscribed.push(path);
      let d = files.get(path);
      if (!d || d.isDestroyed) {
        d = new Y.Doc();
        files.set(path, d);
      }
      return d.getText(FILE_CONTENT_KEY);
    },
    edit(path: string, text: string) {
      const t = this.subscribeFile(path);
      t.delete(0, t.length);
      t.insert(0, text);
    },
  };
}

/**
 * A folder in memory behind the folder commands: files by path, the folders
 * writes made, and what the mirror reported of itself.
 */
function fakeDisk(over: Partial<DiskMirrorDeps> = {}) {
  const disk = new Map<string, string | Uint8Array>();
  const folders = new Set<string>();
  const log: unknown[][] = [];
  const writes: { path: string; content: string | Uint8Array }[] = [];
  const removed: string[] = [];
  const removedFolders: string[] = [];
  const downloads: string[] = [];
  const blobs = new Map<string, Uint8Array>();
  const reports: (MirrorState | null)[] = [];
  const counts = { changed: 0, lists: 0 };
  const put = (path: string, content: string | Uint8Array) => {
    writes.push({ path, content });
    disk.set(path, content);
    for (const f of folderPrefixes(path)) folders.add(f);
  };
  const deps: DiskMirrorDeps = {
    writeText: async (_b, path, content) => put(path, content),
    writeBytes: async (_b, path, content) => put(path, content),
    readBytes: async (_b, path) => {
      const v = disk.get(path);
      if (v === undefined) throw new Error('No such file or directory');
      return typeof v === 'string' ? new TextEncoder().encode(v) : v;
    },
    remove: async (_b, path) => {
      removed.push(path);
      disk.delete(path);
    },
    downloadBlob: async (_ws, fileId) => {
      downloads.push(fileId);
      return blobs.get(fileId) ?? null;
    },
    log: (...args) => void log.push(args),
    hash: async (b) => sha256Hex(b),
    list: async () => {
      counts.lists++;
      return [...disk].map(([path, v]) => ({ path, size: typeof v === 'string' ? new TextEncoder().encode(v).length : v.length }));
    },
    removeFolder: async (_b, path) => {
      if (!folders.has(path)) throw new Error('No such file or directory');
      if ([...disk.keys(), ...folders].some((p) => p.startsWith(path + '/'))) throw new Error('Directory not empty');
      folders.delete(path);
      removedFolders.push(path);
    },
    report: (_ws, state) => void reports.push(state),
    changed: (n) => void (counts.changed += n),
    ...over,
  };
  const last = () => (reports.length ? reports[reports.length - 1] : undefined);
  return { disk, folders, log, writes, removed, removedFolders, downloads, blobs, reports, last, counts, deps };
}

/** Lets the mirror's awaited work (hashing, downloads) run between timer steps. */
async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('path rules', () => {
  const rows: [string, boolean][] = [
    ['notes/todo.md', true],
    ['.hidden', true],
    ['a..b/c.txt', true],
    ['..notes', true],
    ['_tqApps/x/code/1.0.0/index.html', true],
    ['../evil.txt', false],
    ['a/../../x', false],
    ['./a', false],
    ['a/./b', false],
    ['a/..', false],
    ['/etc/passwd', false],
    ['a\\..\\b', false],
    ['dir\\file', false],
  ];
  it.each(rows)('%s mirrorable: %s', (path, ok) => expect(isMirrorablePath(path)).toBe(ok));

  it('folder paths are every proper prefix', () => {
    expect(['a/b/c.md', 'd.md', 'a/x'].map(folderPrefixes)).toEqual([['a', 'a/b'], [], ['a']]);
  });
});

describe('text files', () => {
  it('writes every text file once at start, and ten quick edits as one write 350 ms after the last', async () => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'notes/todo.md', { fileId: 'f1' });
    c.edit('notes/todo.md', 'v0');
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/Notes', enc, d.deps);
    await settle(350);
    expect(d.writes).toEqual([{ path: 'notes/todo.md', content: 'v0' }]);
    for (let i = 1; i <= 10; i++) {
      c.edit('notes/todo.md', 'v' + i);
      await settle(30);
    }
    await settle(349 - 30);
    expect(d.writes).toHaveLength(1);
    await settle(1);
    expect(d.writes).toEqual([
      { path: 'notes/todo.md', content: 'v0' },
      { path: 'notes/todo.md', content: 'v10' },
    ]);
    stop();
  });

  it('refuses paths outside the folder, logs them once and still mirrors the rest', async () => {
    const c = fakeClient();
    for (const p of ['../evil.txt', '/abs.txt', 'a\\b.txt', 'x/./y.txt', 'ok.txt']) patchFileMeta(c.doc, p, { fileId: p });
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    patchFileMeta(c.doc, 'ok.txt', { sizeBytes: 3 });
    await settle(400);
    expect(d.writes.map((w) => w.path)).toEqual(['ok.txt']);
    expect(c.subscribed.every((p) => p === 'ok.txt')).toBe(true);
    const lines = d.log.filter((l) => String(l[0]).startsWith('[disk-mirror]'));
    expect(lines.map((l) => l[1]).sort()).toEqual(['../evil.txt', '/abs.txt', 'a\\b.txt', 'x/./y.txt'].sort());
    stop();
  });

  it('writes nothing under an ignored name or a name the disk cannot hold, and turns no file into a folder for them', async () => {
    const c = fakeClient();
    const hostile = [
      '.git/HEAD',
      '.git/config',
      '.git/objects/ab/cdef',
      'src/.git/refs/heads/main',
      'plan.md/.git/config',
      'node_modules/x/index.js',
      'evil\u001b]0;x\u0007.md',
      'two\nlines.md',
      'csi\u009b.md',
      'a'.repeat(256) + '.md',
      Array(1100).fill('abc').join('/') + '.md',
    ];
    for (const p of [...hostile, 'plan.md']) {
      patchFileMeta(c.doc, p, { fileId: 'id-' + p.length + p.slice(0, 8) });
      c.edit(p, 'text of ' + p.slice(0, 8));
    }
    patchFileMeta(c.doc, '.git/pack.png', { fileId: 'blob1', kind: 'blob', blobHash: 'h1', plainHash: 'p1' });
    const d = fakeDisk();
    d.blobs.set('blob1', bytes(1, 2, 3));
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    expect(d.writes.map((w) => w.path)).toEqual(['plan.md']);
    expect(d.removed).toEqual([]);
    expect(d.downloads).toEqual([]);
    const skipped = d.log.filter((l) => l[0] === '[disk-mirror] not mirrored').map((l) => l[1]);
    expect(skipped.sort()).toEqual([...hostile, '.git/pack.png'].sort());
    // A later change of a skipped file is still not written, and not logged again.
    c.edit('.git/config', '[core]\n\tfsmonitor = "touch /tmp/pwned"\n');
    patchFileMeta(c.doc, '.git/config', { sizeBytes: 40 });
    await settle(400);
    expect(d.writes.map((w) => w.path)).toEqual(['plan.md']);
    expect(d.log.filter((l) => l[1] === '.git/config')).toHaveLength(1);
    stop();
  });

  it('a file whose path became a folder is deleted once, its children written inside', async () => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'notes', { fileId: 'f0' });
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    expect(d.writes.map((w) => w.path)).toEqual(['notes']);
    patchFileMeta(c.doc, 'notes/a.md', { fileId: 'f1' });
    c.edit('notes/a.md', 'hello');
    await settle(400);
    c.edit('notes', 'edited after it became a folder');
    patchFileMeta(c.doc, 'other.md', { fileId: 'f2' });
    await settle(400);
    expect(d.removed).toEqual(['notes']);
    expect(d.writes.filter((w) => w.path === 'notes')).toHaveLength(1);
    expect(d.disk.get('notes/a.md')).toBe('hello');
    stop();
  });

  it('a folder stays one while any file lies in it, and is a file again once the last leaves', async () => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'a', { fileId: 'f0' });
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    patchFileMeta(c.doc, 'a/x.md', { fileId: 'f1' });
    patchFileMeta(c.doc, 'a/y.md', { fileId: 'f2' });
    await settle(400);
    const writesOfA = () => d.writes.filter((w) => w.path === 'a').map((w) => w.content);
    for (const [gone, text, written] of [
      ['a/x.md', 'still a folder', ['']],
      ['a/y.md', 'a file again', ['', 'a file again']],
    ] as const) {
      removeFileMeta(c.doc, gone);
      await settle(400);
      c.edit('a', text);
      await settle(400);
      expect([gone, writesOfA()]).toEqual([gone, written]);
    }
    // a/x.md left before its first write; a/y.md, written, went from the disk with it.
    expect(d.removed).toEqual(['a', 'a/y.md']);
    stop();
  });

  it('takes a large workspace on a slice at a time, and still tells a folder from a file across slices', async () => {
    const c = fakeClient();
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    // "big" is a file entry, and an entry a slice later lies inside it: it is a folder.
    const many = SWEEP_SLICE + 10;
    c.doc.transact(() => {
      patchFileMeta(c.doc, 'big', { fileId: 'f-big' });
      for (let i = 0; i < many; i++) patchFileMeta(c.doc, `bulk/f${i}.md`, { fileId: `f${i}` });
      patchFileMeta(c.doc, 'big/inside.md', { fileId: 'f-inside' });
    });
    for (const path of ['big', 'big/inside.md', 'bulk/f0.md']) c.edit(path, `text of ${path}`);
    const opened = () => new Set(c.subscribed.slice(3)).size;
    // The first slice leaves the rest of the entries to later tasks.
    await vi.advanceTimersByTimeAsync(SWEEP_DELAY_MS);
    expect(opened()).toBeLessThan(SWEEP_SLICE);
    await settle(400);
    // Every file opened for its write, and the folder's name not as a file.
    expect(opened()).toBe(many + 1);
    expect(c.subscribed.slice(3)).not.toContain('big');
    expect(d.disk.get('big/inside.md')).toBe('text of big/inside.md');
    expect(d.disk.get('bulk/f0.md')).toBe('text of bulk/f0.md');
    expect(d.writes.some((w) => w.path === 'big')).toBe(false);
    stop();
  });

  it('keeps mirroring a file whose document another consumer closed', async () => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'a.md', { fileId: 'f1' });
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    c.files.get('a.md')!.destroy();
    await settle(0);
    c.edit('a.md', 'remote edit');
    await settle(400);
    expect(d.disk.get('a.md')).toBe('remote edit');
    stop();
  });

  it('does not bring back a closed file that left the workspace', async () => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'a.md', { fileId: 'f1' });
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    const before = c.subscribed.length;
    removeFileMeta(c.doc, 'a.md');
    c.files.get('a.md')!.destroy();
    await settle(400);
    expect(c.subscribed.length).toBe(before);
    stop();
  });

  it('logs a failed write and writes again on the next change', async () => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'a.md', { fileId: 'f1' });
    let fail = true;
    const d = fakeDisk();
    const base = d.deps.writeText;
    d.deps.writeText = async (b, p, t) => {
      if (fail) throw 'Permission denied';
      return base(b, p, t);
    };
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    expect(d.log).toContainEqual(['[disk-mirror] fsWrite failed', 'a.md', 'Permission denied']);
    fail = false;
    c.edit('a.md', 'again');
    await settle(400);
    expect(d.disk.get('a.md')).toBe('again');
    stop();
  });

  describe('a failed write is tried again without waiting for a change', () => {
    /** A disk whose text writes fail while `failing` is set, with the time of every attempt. */
    function flakyDisk() {
      const d = fakeDisk();
      const base = d.deps.writeText;
      const attempts: { at: number; content: string }[] = [];
      const state = { failing: true };
      d.deps.writeText = async (b, p, t) => {
        attempts.push({ at: Date.now(), content: t });
        if (state.failing) throw 'No space left on device';
        return base(b, p, t);
      };
      return { ...d, attempts, state };
    }

    /** The mirror over a kept-open `a.md` holding `text`, on a disk that fails until told otherwise. */
    function startFlaky(text: string) {
      const c = fakeClient();
      patchFileMeta(c.doc, 'a.md', { fileId: 'f1' });
      c.edit('a.md', text);
      const d = flakyDisk();
      return { c, d, stop: startDiskMirror(c, '/root/W', enc, d.deps) };
    }

    it.each([
      ['a document the mirror keeps open', () => fakeClient()],
      ['a document the mirror let go of', () => holdingClient()],
    ])('%s: the text lands once the disk takes it', async (_n, make) => {
      const c = make();
      patchFileMeta(c.doc, 'a.md', { fileId: 'f1', sizeBytes: 5 });
      if ('store' in c) c.store('a.md', 'first');
      else c.edit('a.md', 'first');
      const d = flakyDisk();
      const stop = startDiskMirror(c, '/root/W', enc, d.deps);
      await settle(400);
      expect(d.disk.has('a.md')).toBe(false);
      d.state.failing = false;
      await settle(TEXT_RETRY_FIRST_MS);
      expect(d.disk.get('a.md')).toBe('first');
      if ('open' in c) expect(c.open.size).toBe(0);
      stop();
    });

    it('a later change takes the place of the retry, which never writes the older text over it', async () => {
      const { c, d, stop } = startFlaky('old');
      await settle(400);
      d.state.failing = false;
      c.edit('a.md', 'new');
      await settle(TEXT_RETRY_LONGEST_MS);
      expect(d.disk.get('a.md')).toBe('new');
      expect(d.attempts.map((a) => a.content)).toEqual(['old', 'new']);
      stop();
    });

    it('waits twice as long after each round that fails, up to the longest pause', async () => {
      const { d, stop } = startFlaky('text');
      for (let i = 0; i < 40; i++) await settle(5_000);
      const gaps = d.attempts.slice(1).map((a, i) => a.at - d.attempts[i].at);
      const want: number[] = [];
      for (let g = TEXT_RETRY_FIRST_MS; want.reduce((x, y) => x + y, 0) + g <= 200_000 - 400; g = Math.min(g * 2, TEXT_RETRY_LONGEST_MS)) want.push(g);
      expect(gaps).toEqual(want);
      expect(want.filter((g) => g === TEXT_RETRY_LONGEST_MS).length).toBeGreaterThan(0);
      stop();
    });

    it.each([
      ['the mirror stopped', (_c: ReturnType<typeof fakeClient>, stop: () => void) => stop()],
      ['the file left the workspace', (c: ReturnType<typeof fakeClient>) => removeFileMeta(c.doc, 'a.md')],
    ])('writes nothing again once %s', async (_n, meanwhile) => {
      const { c, d, stop } = startFlaky('text');
      await settle(400);
      expect(d.attempts).toHaveLength(1);
      d.state.failing = false;
      meanwhile(c, stop);
      await settle(TEXT_RETRY_LONGEST_MS);
      expect(d.attempts).toHaveLength(1);
      stop();
    });
  });

  it('does not blank a file whose document has not arrived yet', async () => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'big.md', { fileId: 'f1', sizeBytes: 12 });
    patchFileMeta(c.doc, 'empty.md', { fileId: 'f2', sizeBytes: 0 });
    const d = fakeDisk();
    d.disk.set('big.md', 'good content');
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    expect(d.writes).toEqual([{ path: 'empty.md', content: '' }]);
    c.edit('big.md', 'newer content');
    await settle(400);
    expect(d.writes).toContainEqual({ path: 'big.md', content: 'newer content' });
    stop();
  });

  it.each([
    ['in the editor', (c: ReturnType<typeof fakeClient>) => c.edit('a.md', '')],
    [
      'by another device',
      (c: ReturnType<typeof fakeClient>) => {
        const other = new Y.Doc();
        Y.applyUpdate(other, Y.encodeStateAsUpdate(c.files.get('a.md')!));
        const t = other.getText(FILE_CONTENT_KEY);
        t.delete(0, t.length);
        Y.applyUpdate(c.files.get('a.md')!, Y.encodeStateAsUpdate(other), 'remote');
      },
    ],
  ])('writes a file emptied %s, though its entry still records the old size', async (_how, empty) => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'a.md', { fileId: 'f1', sizeBytes: 5 });
    c.edit('a.md', 'hello');
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    expect(d.disk.get('a.md')).toBe('hello');
    empty(c);
    await settle(400);
    expect(d.disk.get('a.md')).toBe('');
    stop();
  });

  it('writes nothing after stop', async () => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'a.md', { fileId: 'f1' });
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    stop();
    c.edit('a.md', 'late');
    patchFileMeta(c.doc, 'b.md', { fileId: 'f2' });
    await settle(1000);
    expect(d.writes).toEqual([]);
  });
});

describe('files that leave the workspace', () => {
  /** A mirror over `files` (path to text), each written once before the test goes on. */
  async function mirrored(files: Record<string, string>) {
    const c = fakeClient();
    for (const [path, text] of Object.entries(files)) {
      patchFileMeta(c.doc, path, { fileId: 'id:' + path });
      c.edit(path, text);
    }
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    expect([...d.disk.keys()].sort()).toEqual(Object.keys(files).sort());
    return { c, d, stop };
  }

  /** The workspace's own rename: the text under the new name, the old entry emptied and removed. */
  function rename(c: ReturnType<typeof fakeClient>, from: string, to: string) {
    const text = c.subscribeFile(from).toString();
    patchFileMeta(c.doc, to, { fileId: 'id:' + to });
    c.edit(to, text);
    c.edit(from, '');
    removeFileMeta(c.doc, from);
  }

  it.each([
    ['deleted', (c: ReturnType<typeof fakeClient>) => removeFileMeta(c.doc, 'a.md'), { 'b.md': 'keep' }],
    [
      'emptied and then deleted, as a delete does',
      (c: ReturnType<typeof fakeClient>) => {
        c.edit('a.md', '');
        removeFileMeta(c.doc, 'a.md');
      },
      { 'b.md': 'keep' },
    ],
    ['renamed', (c: ReturnType<typeof fakeClient>) => rename(c, 'a.md', 'c.md'), { 'b.md': 'keep', 'c.md': 'text' }],
  ])('a file %s leaves nothing at its old path', async (_n, change, after) => {
    const { c, d, stop } = await mirrored({ 'a.md': 'text', 'b.md': 'keep' });
    change(c);
    await settle(600);
    expect(Object.fromEntries(d.disk)).toEqual(after);
    expect(d.writes.filter((w) => w.path === 'a.md').map((w) => w.content)).toEqual(['text']);
    stop();
  });

  it('an emptying that reached the disk before the delete is removed as well', async () => {
    const { c, d, stop } = await mirrored({ 'a.md': 'text' });
    c.edit('a.md', '');
    await settle(400);
    expect(d.disk.get('a.md')).toBe('');
    removeFileMeta(c.doc, 'a.md');
    await settle(200);
    expect(d.disk.has('a.md')).toBe(false);
    stop();
  });

  it.each([
    ['other text', 'changed by a person'],
    ['the same length', 'TEXT'],
  ])('a file changed on disk since it was written stays (%s)', async (_n, theirs) => {
    const { c, d, stop } = await mirrored({ 'a.md': 'text' });
    d.disk.set('a.md', theirs);
    removeFileMeta(c.doc, 'a.md');
    await settle(200);
    expect(d.disk.get('a.md')).toBe(theirs);
    expect(d.removed).toEqual([]);
    stop();
  });

  it('a file it did not write stays', async () => {
    const c = fakeClient();
    const d = fakeDisk();
    d.disk.set('theirs.md', 'from another program');
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    patchFileMeta(c.doc, 'theirs.md', { fileId: 'f1', sizeBytes: 5 });
    await settle(100);
    removeFileMeta(c.doc, 'theirs.md');
    await settle(400);
    expect(d.disk.get('theirs.md')).toBe('from another program');
    stop();
  });

  it('a renamed folder leaves no file and no empty folder behind; a folder that still holds something stays', async () => {
    const { c, d, stop } = await mirrored({ 'old/a.md': 'a', 'old/sub/b.md': 'b', 'old/sub/deep/c.md': 'c', 'keep/x.md': 'x', 'keep/y.md': 'y' });
    d.disk.set('keep/theirs.txt', 'a file of their own');
    for (const p of ['old/a.md', 'old/sub/b.md', 'old/sub/deep/c.md']) rename(c, p, p.replace(/^old\//, 'new/'));
    removeFileMeta(c.doc, 'keep/x.md');
    removeFileMeta(c.doc, 'keep/y.md');
    await settle(600);
    expect(Object.fromEntries(d.disk)).toEqual({ 'new/a.md': 'a', 'new/sub/b.md': 'b', 'new/sub/deep/c.md': 'c', 'keep/theirs.txt': 'a file of their own' });
    expect(d.removedFolders).toEqual(['old/sub/deep', 'old/sub', 'old']);
    expect([...d.folders].sort()).toEqual(['keep', 'new', 'new/sub', 'new/sub/deep']);
    stop();
  });

  it('a blob that leaves is removed when unchanged on disk', async () => {
    const c = fakeClient();
    const plain = bytes(1, 2, 3);
    patchFileMeta(c.doc, 'img/a.png', { fileId: 'b1', kind: 'blob', blobHash: 'h1', plainHash: sha256Hex(plain), sizeBytes: 3 });
    const d = fakeDisk();
    d.blobs.set('b1', plain);
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(10);
    expect(d.disk.get('img/a.png')).toEqual(plain);
    removeFileMeta(c.doc, 'img/a.png');
    await settle(200);
    expect(d.disk.size).toBe(0);
    expect(d.removedFolders).toEqual(['img']);
    stop();
  });

  it('a file made again at the path before the sweep is not removed', async () => {
    const { c, d, stop } = await mirrored({ 'a.md': 'text' });
    removeFileMeta(c.doc, 'a.md');
    patchFileMeta(c.doc, 'a.md', { fileId: 'again' });
    c.edit('a.md', 'new text');
    await settle(400);
    expect(d.disk.get('a.md')).toBe('new text');
    expect(d.removed).toEqual([]);
    stop();
  });
});

describe('emptied folders', () => {
  /**
   * A disk whose commands take turns as a host's could if it ran them at
   * once: a write makes its folders, then (after `gap`) puts the file in the
   * folder it walked to, failing if that folder went meanwhile; a folder's
   * removal looks whether it is empty only after its own `gap`.
   */
  function racingDisk(gap: number, removalGap = gap) {
    const d = fakeDisk();
    const events: string[] = [];
    const pause = (ms = gap) => new Promise<void>((r) => setTimeout(r, ms));
    const write = async (_b: string, path: string, content: string | Uint8Array) => {
      const dirs = folderPrefixes(path);
      for (const f of dirs) d.folders.add(f);
      events.push('write starts ' + path);
      await pause();
      if (dirs.some((f) => !d.folders.has(f))) throw new Error('No such file or directory');
      d.disk.set(path, content);
      d.writes.push({ path, content });
      events.push('write ends ' + path);
    };
    d.deps.writeText = write;
    d.deps.writeBytes = write;
    const removeFolder = d.deps.removeFolder!;
    d.deps.removeFolder = async (b, path) => {
      events.push('removal starts ' + path);
      await pause(removalGap);
      try {
        await removeFolder(b, path);
        events.push('removed ' + path);
      } catch (err) {
        events.push('kept ' + path);
        throw err;
      }
    };
    return { ...d, events, gap };
  }

  async function mirroredOn(d: ReturnType<typeof racingDisk>, files: Record<string, string>) {
    const c = fakeClient();
    for (const [path, text] of Object.entries(files)) {
      patchFileMeta(c.doc, path, { fileId: 'id:' + path });
      c.edit(path, text);
    }
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(TEXT_WRITE_DELAY_MS + d.gap + 100);
    expect([...d.disk.keys()].sort()).toEqual(Object.keys(files).sort());
    d.events.length = 0;
    return { c, stop };
  }

  it('a file written into a folder while its removal runs waits for it, makes the folder again and lands at once', async () => {
    const d = racingDisk(1000);
    const { c, stop } = await mirroredOn(d, { 'd/a.md': 'a' });
    removeFileMeta(c.doc, 'd/a.md');
    // The sweep, the removal of a.md and the decision to remove d.
    await settle(SWEEP_DELAY_MS + 50);
    expect(d.events).toEqual(['removal starts d']);
    // While the host works on d, a new file arrives in it, and its write
    // comes due before the removal has ended.
    patchFileMeta(c.doc, 'd/b.md', { fileId: 'id:b' });
    c.edit('d/b.md', 'b');
    await settle(SWEEP_DELAY_MS + TEXT_WRITE_DELAY_MS + 100);
    expect(d.events).toEqual(['removal starts d']);
    await settle(2000);
    expect(d.events).toEqual(['removal starts d', 'removed d', 'write starts d/b.md', 'write ends d/b.md']);
    expect(d.disk.get('d/b.md')).toBe('b');
    expect(d.folders.has('d')).toBe(true);
    expect(d.log.filter((l) => String(l[0]).includes('failed'))).toEqual([]);
    expect(d.last()?.failure ?? null).toBeNull();
    stop();
  });

  it('a folder is not removed while a write into it runs, even one for a file that left meanwhile', async () => {
    const d = racingDisk(1000, 100);
    const { c, stop } = await mirroredOn(d, { 'e/x.md': 'x', 'e/b.md': 'b' });
    c.edit('e/b.md', 'b, changed');
    await settle(TEXT_WRITE_DELAY_MS + 50);
    expect(d.events).toEqual(['write starts e/b.md']);
    // b.md leaves while its write runs, then x.md, whose removal is quick.
    removeFileMeta(c.doc, 'e/b.md');
    await settle(SWEEP_DELAY_MS + 50);
    removeFileMeta(c.doc, 'e/x.md');
    await settle(SWEEP_DELAY_MS + 300);
    expect(d.events).toEqual(['write starts e/b.md']);
    await settle(1000);
    expect(d.events).toEqual(['write starts e/b.md', 'write ends e/b.md', 'removal starts e', 'removed e']);
    expect(d.disk.size).toBe(0);
    expect(d.log.filter((l) => String(l[0]).includes('failed'))).toEqual([]);
    stop();
  });

  it('removes no folder above a path it never writes', async () => {
    const d = fakeDisk();
    const c = fakeClient();
    for (const p of ['.git/objects/ab/cdef', 'node_modules/x/index.js', 'src/.git/HEAD', 'src/a.md']) {
      patchFileMeta(c.doc, p, { fileId: 'id:' + p });
      c.edit(p, 'text');
    }
    // The person's own empty folders of those names.
    for (const f of ['.git', '.git/objects', '.git/objects/ab', 'node_modules', 'node_modules/x']) d.folders.add(f);
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    for (const p of ['.git/objects/ab/cdef', 'node_modules/x/index.js', 'src/.git/HEAD', 'src/a.md']) removeFileMeta(c.doc, p);
    await settle(400);
    expect(d.removedFolders).toEqual(['src']);
    stop();
  });

  it('leaves alone a folder the workspace names again before the next sweep', async () => {
    const d = fakeDisk();
    const c = fakeClient();
    patchFileMeta(c.doc, 'd/a.md', { fileId: 'id:a' });
    c.edit('d/a.md', 'a');
    let slowRead = false;
    const readBytes = d.deps.readBytes;
    d.deps.readBytes = async (b, p) => {
      // The removal's look at the disk copy takes a while.
      if (slowRead) await new Promise((r) => setTimeout(r, 100));
      return readBytes(b, p);
    };
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    slowRead = true;
    removeFileMeta(c.doc, 'd/a.md');
    await settle(SWEEP_DELAY_MS + 50);
    // Arrives while a.md is being removed; its sweep comes after the removal.
    patchFileMeta(c.doc, 'd/b.md', { fileId: 'id:b' });
    await settle(100);
    await settle(SWEEP_DELAY_MS + TEXT_WRITE_DELAY_MS);
    expect(d.removed).toEqual(['d/a.md']);
    expect(d.removedFolders).toEqual([]);
    stop();
  });
});

describe('what was written, kept between runs', () => {
  /** A record in memory standing for the page's storage, with what was saved to it. */
  function memoryRecord(start: Record<string, string> = {}) {
    const rows = new Map(Object.entries(start).map(([p, t]) => [p, onDisk(t)]));
    const saves: Map<string, OnDisk | null>[] = [];
    const rec: MirrorRecord = {
      load: async () => new Map(rows),
      save: async (changes) => {
        saves.push(new Map(changes));
        for (const [p, r] of changes) {
          if (r) rows.set(p, r);
          else rows.delete(p);
        }
      },
    };
    return { rows, saves, rec };
  }

  /** A client whose catch-up of the file list ends when the test says. */
  function catchingUp(c: ReturnType<typeof fakeClient>) {
    let arrive!: () => void;
    const arrived = new Promise<void>((r) => (arrive = r));
    return Object.assign(c, { whenWorkspaceSynced: () => arrived, arrive });
  }

  /** The disk as an earlier run left it, and the workspace as it is now. */
  function earlierRun() {
    const c = catchingUp(fakeClient());
    patchFileMeta(c.doc, 'a.md', { fileId: 'id:a' });
    c.edit('a.md', 'a');
    const d = fakeDisk();
    const written = { 'a.md': 'a', 'gone.md': 'gone', 'changed.md': 'as written', 'missing.md': 'x', 'deep/dir/f.md': 'f', 'same-size.md': 'abc' };
    for (const [p, t] of Object.entries(written)) {
      d.disk.set(p, t);
      for (const f of folderPrefixes(p)) d.folders.add(f);
    }
    d.disk.delete('missing.md');
    d.disk.set('changed.md', 'changed by the person');
    d.disk.set('same-size.md', 'xyz');
    d.disk.set('theirs.md', 'never written by the mirror');
    return { c, d, written };
  }

  it('removes, once the file list has caught up, what another device removed while the program was closed, unless it changed on disk', async () => {
    const { c, d, written } = earlierRun();
    const r = memoryRecord(written);
    const stop = startDiskMirror(c, '/root/W', enc, { ...d.deps, record: () => r.rec });
    await settle(1000);
    // The list may still be missing entries: nothing has gone yet.
    expect(d.removed).toEqual([]);
    c.arrive();
    await settle(100);
    expect([...d.disk.keys()].sort()).toEqual(['a.md', 'changed.md', 'same-size.md', 'theirs.md']);
    expect(d.removed.sort()).toEqual(['deep/dir/f.md', 'gone.md']);
    expect(d.removedFolders).toEqual(['deep/dir', 'deep']);
    await settle(MIRROR_RECORD_SAVE_MS);
    // What the mirror no longer holds the disk to is out of the record.
    expect([...r.rows.keys()]).toEqual(['a.md']);
    stop();
  });

  it.each([
    ['a device that kept no record', { record: true, rows: false, caughtUp: true, entries: true }],
    ['a client that cannot tell when its file list has caught up', { record: true, rows: true, caughtUp: false, entries: true }],
    ['a mirror without a record', { record: false, rows: true, caughtUp: true, entries: true }],
    ['a file list that is empty after its catch-up', { record: true, rows: true, caughtUp: true, entries: false }],
  ])('removes nothing at start for %s', async (_n, o) => {
    const { c: client, d, written } = earlierRun();
    const c = o.caughtUp ? client : Object.assign(fakeClient(), { doc: client.doc, subscribeFile: client.subscribeFile.bind(client) });
    if (!o.entries) removeFileMeta(client.doc, 'a.md');
    const r = memoryRecord(o.rows ? written : {});
    const stop = startDiskMirror(c, '/root/W', enc, { ...d.deps, ...(o.record ? { record: () => r.rec } : {}) });
    client.arrive();
    await settle(1000);
    expect(d.removed).toEqual([]);
    expect(d.removedFolders).toEqual([]);
    stop();
  });

  // A large record is read a part at a time behind the start's other reads:
  // a storage that keeps answering is waited for, however long the whole
  // takes; one that stops answering is not, and its record is taken in
  // whenever it still comes.
  it.each([
    ['answers a part every 4 s and the rest after 12 s', [4_000, 8_000], 12_000, false],
    ['answers its first part only after the wait', [MIRROR_RECORD_WAIT_MS + 1_000], MIRROR_RECORD_WAIT_MS + 2_000, true],
    ['answers a part, then nothing for longer than the wait', [2_000], 2_000 + MIRROR_RECORD_WAIT_MS + 1_000, true],
  ])('at start, with a record that %s, removes what it tells once it has come', async (_n, parts, whole, givenUp) => {
    const { c, d, written } = earlierRun();
    const r = memoryRecord(written);
    const slow: MirrorRecord = {
      ...r.rec,
      load: (onPiece) =>
        new Promise((resolve) => {
          for (const at of parts) setTimeout(() => onPiece?.(), at);
          setTimeout(() => void r.rec.load().then(resolve), whole);
        }),
    };
    const stop = startDiskMirror(c, '/root/W', enc, { ...d.deps, record: () => slow });
    c.arrive();
    await settle(whole - 500);
    expect(d.removed).toEqual([]);
    await settle(1_500);
    expect(d.removed.sort()).toEqual(['deep/dir/f.md', 'gone.md']);
    expect(d.disk.get('changed.md')).toBe('changed by the person');
    expect(d.log.some((l) => String(l[0]).includes('could not be read in time'))).toBe(givenUp);
    // Given up on, the first writes compared with the disk: what it held already was not written again.
    expect(d.writes.map((w) => w.path)).toEqual([]);
    await settle(MIRROR_RECORD_SAVE_MS + 100);
    expect([...r.rows.keys()]).toEqual(['a.md']);
    stop();
  });

  it('takes a record that comes after the wait in beneath what it wrote and let go meanwhile', async () => {
    const { c, d, written } = earlierRun();
    const r = memoryRecord(written);
    // Read as the run began, answered long after.
    const late: MirrorRecord = {
      ...r.rec,
      load: () => {
        const rows = r.rec.load();
        return new Promise((resolve) => setTimeout(() => void rows.then(resolve), MIRROR_RECORD_WAIT_MS + 4_000));
      },
    };
    const stop = startDiskMirror(c, '/root/W', enc, { ...d.deps, record: () => late });
    await settle(MIRROR_RECORD_WAIT_MS + 500);
    // Made again in the workspace while the record is away, and written over the earlier run's file.
    patchFileMeta(c.doc, 'gone.md', { fileId: 'again' });
    c.edit('gone.md', 'made again');
    // Written by the mirror, then changed by the person on disk.
    patchFileMeta(c.doc, 'mine.md', { fileId: 'id:mine' });
    c.edit('mine.md', 'the mirror wrote this');
    await settle(MIRROR_RECORD_SAVE_MS + 500);
    expect(d.disk.get('mine.md')).toBe('the mirror wrote this');
    d.disk.set('mine.md', 'the person wrote this');
    removeFileMeta(c.doc, 'mine.md');
    c.arrive();
    await settle(3_000);
    expect(d.disk.get('gone.md')).toBe('made again');
    expect(d.disk.get('mine.md')).toBe('the person wrote this');
    expect(d.removed.sort()).toEqual(['deep/dir/f.md']);
    await settle(MIRROR_RECORD_SAVE_MS + 100);
    expect([...r.rows.keys()].sort()).toEqual(['a.md', 'gone.md']);
    expect(r.rows.get('gone.md')).toEqual(onDisk('made again'));
    stop();
  });

  it('at start, leaves a file the person changed while the program was closed, and writes what the workspace changed or the disk lost', async () => {
    const c = catchingUp(fakeClient());
    const texts = { 'same.md': 'as written', 'theirs.md': 'as written', 'changed.md': 'new in the workspace', 'lost.md': 'as written' };
    for (const [p, t] of Object.entries(texts)) {
      patchFileMeta(c.doc, p, { fileId: 'id:' + p });
      c.edit(p, t);
    }
    const d = fakeDisk();
    for (const p of ['same.md', 'theirs.md', 'changed.md']) d.disk.set(p, 'as written');
    d.disk.set('theirs.md', 'the person was here');
    const r = memoryRecord({ 'same.md': 'as written', 'theirs.md': 'as written', 'changed.md': 'as written', 'lost.md': 'as written' });
    const reads: string[] = [];
    const readBytes = d.deps.readBytes;
    const stop = startDiskMirror(c, '/root/W', enc, { ...d.deps, readBytes: (b, p) => (reads.push(p), readBytes(b, p)), record: () => r.rec });
    c.arrive();
    await settle(1000);
    expect(Object.fromEntries(d.disk)).toEqual({ 'same.md': 'as written', 'theirs.md': 'the person was here', 'changed.md': 'new in the workspace', 'lost.md': 'as written' });
    expect(d.writes.map((w) => w.path).sort()).toEqual(['changed.md', 'lost.md']);
    expect(reads).toEqual([]);
    // Deleted in the workspace now, the person's file still stays.
    removeFileMeta(c.doc, 'theirs.md');
    removeFileMeta(c.doc, 'same.md');
    await settle(400);
    expect(d.disk.get('theirs.md')).toBe('the person was here');
    expect(d.disk.has('same.md')).toBe(false);
    stop();
  });

  it('keeps a file made again at the path meanwhile', async () => {
    const { c, d, written } = earlierRun();
    const r = memoryRecord(written);
    const stop = startDiskMirror(c, '/root/W', enc, { ...d.deps, record: () => r.rec });
    patchFileMeta(c.doc, 'gone.md', { fileId: 'again' });
    c.edit('gone.md', 'gone');
    c.arrive();
    await settle(1000);
    expect(d.disk.get('gone.md')).toBe('gone');
    expect(d.removed).toEqual(['deep/dir/f.md']);
    stop();
  });

  it('a delete made while the program was closed leaves the disk at the next start, through the page storage', async () => {
    // The stand-in storage answers on real turns of the event loop, which
    // the mirror's own timers, still faked, leave free.
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const turns = () => new Promise<void>((r) => setImmediate(r));
    const settle = async (ms: number) => {
      for (let t = 0; t <= ms; t += 10) {
        await vi.advanceTimersByTimeAsync(Math.min(10, ms));
        for (let i = 0; i < 5; i++) await turns();
      }
    };
    const idb = new IDBFactory();
    const record = (ws: string, folder: string) => indexedDbMirrorRecord(ws, folder, { factory: idb });
    // The first run writes three files, and one of them is deleted while it runs.
    const c1 = catchingUp(fakeClient());
    for (const p of ['a.md', 'b.md', 'sub/c.md', 'sub/d.md']) {
      patchFileMeta(c1.doc, p, { fileId: 'id:' + p });
      c1.edit(p, 'text of ' + p);
    }
    c1.arrive();
    const d = fakeDisk();
    const stop1 = startDiskMirror(c1, '/root/W', enc, { ...d.deps, record });
    await settle(400);
    removeFileMeta(c1.doc, 'b.md');
    await settle(200);
    expect([...d.disk.keys()].sort()).toEqual(['a.md', 'sub/c.md', 'sub/d.md']);
    // Closed within a moment of the delete: what changed is saved as the mirror stops.
    stop1();
    await settle(10);
    // Closed, another device deletes a.md and sub/c.md, and the person edits sub/d.md on disk.
    d.disk.set('sub/d.md', 'the person was here');
    const c2 = catchingUp(fakeClient());
    const stop2 = startDiskMirror(c2, '/root/W', enc, { ...d.deps, record });
    // A second workspace in the same folder name keeps its own record.
    const other = await indexedDbMirrorRecord('w2', '/root/W', { factory: idb }).load();
    expect(other.size).toBe(0);
    await settle(100);
    patchFileMeta(c2.doc, 'kept.md', { fileId: 'id:kept' });
    c2.edit('kept.md', 'kept');
    c2.arrive();
    await settle(600);
    expect(Object.fromEntries(d.disk)).toEqual({ 'sub/d.md': 'the person was here', 'kept.md': 'kept' });
    stop2();
    await settle(10);
    const left = await record('w1', '/root/W').load();
    expect([...left.keys()]).toEqual(['kept.md']);
  });

  // Read a few rows at a time: each piece starts after the last path of the
  // one before, so a path that begins another, or sorts right at a piece's
  // edge, is read once, and the rows of the folders beside it never.
  it.each([
    ['fewer rows than a piece', 2],
    ['exactly one piece', 3],
    ['a piece and one more', 4],
    ['several pieces and a part', 11],
  ])('reads every row of the folder from storage, with %s', async (_name, n) => {
    // The storage stand-in answers on timers of its own.
    vi.useRealTimers();
    const idb = new IDBFactory();
    const paths = ['a', 'a/b', 'a b', 'a/b/c.md', 'ä.md', 'z.md', 'Z.md', '0', 'a-', 'long/' + 'x'.repeat(300), 'é/ü.md'].slice(0, n);
    const want = new Map(paths.map((p, i) => [p, onDisk('text ' + i)]));
    await indexedDbMirrorRecord('w1', '/root/W', { factory: idb }).save(want);
    // Beside it: another workspace, a folder whose name begins this one's, and one inside it.
    for (const [ws, folder] of [['w0', '/root/W'], ['w1', '/root/W2'], ['w1', '/root/W/sub'], ['w1', '/root']]) {
      await indexedDbMirrorRecord(ws, folder, { factory: idb }).save(new Map([['a', onDisk('other')], ['zz.md', onDisk('other')]]));
    }
    const got = await indexedDbMirrorRecord('w1', '/root/W', { factory: idb, piece: 3 }).load();
    expect(new Map([...got].sort())).toEqual(new Map([...want].sort()));
  });

  it('reads each part of the record only once no read a screen asked for is left', async () => {
    vi.useRealTimers();
    const idb = new IDBFactory();
    const want = new Map(['a.md', 'b.md', 'c.md', 'd.md', 'e.md'].map((p) => [p, onDisk(p)]));
    await indexedDbMirrorRecord('w1', '/root/W', { factory: idb }).save(want);
    let asked = 0;
    let release = () => {};
    const readsFirst = () => {
      asked++;
      return new Promise<void>((r) => (release = r));
    };
    let got: Map<string, OnDisk> | null = null;
    const load = indexedDbMirrorRecord('w1', '/root/W', { factory: idb, piece: 2, readsFirst })
      .load()
      .then((m) => (got = m));
    // Two, two and one: three parts, each held until the screen's reads are done.
    for (let part = 1; part <= 3; part++) {
      await vi.waitFor(() => expect(asked).toBe(part));
      await new Promise((r) => setTimeout(r, 30));
      expect(asked).toBe(part);
      expect(got).toBeNull();
      release();
    }
    await load;
    expect(new Map([...got!].sort())).toEqual(new Map([...want].sort()));
  });

  it('reads the record behind reads that do not end, each part waiting a moment for them', async () => {
    vi.useRealTimers();
    const idb = new IDBFactory();
    const want = new Map(['a.md', 'b.md', 'c.md'].map((p) => [p, onDisk(p)]));
    await indexedDbMirrorRecord('w1', '/root/W', { factory: idb }).save(want);
    // Another device adding files: one screen read after another, never none.
    let asked = 0;
    const endless = () => (asked++, new Promise<void>(() => {}));
    const got = await indexedDbMirrorRecord('w1', '/root/W', { factory: idb, piece: 2, readsFirst: endless }).load();
    expect(new Map([...got].sort())).toEqual(new Map([...want].sort()));
    expect(asked).toBe(2);
  });
});

describe('no needless writes', () => {
  it.each([
    ['the same bytes on disk', 0, 'same text'],
    ['other bytes of the same length', 1, 'SAME TEXT'],
    ['another length', 1, 'longer text here'],
    ['no copy on disk', 1, null],
  ])('at start, with %s, writes %d times', async (_n, n, onDisk) => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'a.md', { fileId: 'f1' });
    c.edit('a.md', 'same text');
    const d = fakeDisk();
    if (onDisk !== null) d.disk.set('a.md', onDisk);
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    expect(d.writes).toHaveLength(n);
    expect(d.disk.get('a.md')).toBe('same text');
    stop();
  });

  it('reads back only files whose size matches the listing', async () => {
    const c = fakeClient();
    for (const p of ['same.md', 'longer.md', 'missing.md']) {
      patchFileMeta(c.doc, p, { fileId: p });
      c.edit(p, 'text');
    }
    const d = fakeDisk();
    d.disk.set('same.md', 'text');
    d.disk.set('longer.md', 'text and more');
    const reads: string[] = [];
    const read = d.deps.readBytes;
    d.deps.readBytes = (b, p) => {
      reads.push(p);
      return read(b, p);
    };
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    expect(reads).toEqual(['same.md']);
    expect(d.writes.map((w) => w.path).sort()).toEqual(['longer.md', 'missing.md']);
    stop();
  });

  it('a change that leaves the text as it was writes nothing; a real change writes', async () => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'a.md', { fileId: 'f1' });
    c.edit('a.md', 'one');
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    c.edit('a.md', 'one');
    await settle(400);
    expect(d.writes.map((w) => w.content)).toEqual(['one']);
    c.edit('a.md', 'two');
    await settle(400);
    expect(d.writes.map((w) => w.content)).toEqual(['one', 'two']);
    stop();
  });

  it('a reload over the same client view writes none of the files it wrote before', async () => {
    const c = holdingClient();
    for (let i = 0; i < 20; i++) {
      patchFileMeta(c.doc, `n/${i}.md`, { fileId: `f${i}`, sizeBytes: 3 });
      c.store(`n/${i}.md`, `t${i}`.padEnd(3, '_'));
    }
    const d = fakeDisk();
    const stop1 = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(1_000);
    expect(d.writes).toHaveLength(20);
    stop1();
    const stop2 = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(1_000);
    expect(d.writes).toHaveLength(20);
    stop2();
  });
});

describe('a disk that fails or goes away', () => {
  /** A disk whose writes (of text and bytes) fail with `reason` while it is set. */
  function failingDisk() {
    const d = fakeDisk();
    const state = { reason: null as string | null };
    const { writeText, writeBytes } = d.deps;
    d.deps.writeText = async (b, p, t) => {
      if (state.reason) throw state.reason;
      return writeText(b, p, t);
    };
    d.deps.writeBytes = async (b, p, x) => {
      if (state.reason) throw state.reason;
      return writeBytes(b, p, x);
    };
    return { ...d, state };
  }

  it('shows the failure until every failed file is written, text and blob alike, without any change', async () => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'a.md', { fileId: 'f1' });
    c.edit('a.md', 'text');
    const plain = bytes(4, 5, 6);
    patchFileMeta(c.doc, 'pic.png', { fileId: 'b1', kind: 'blob', blobHash: 'h1', plainHash: sha256Hex(plain), sizeBytes: 3 });
    const d = failingDisk();
    d.blobs.set('b1', plain);
    d.state.reason = 'Read-only file system';
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400 + MIRROR_BEHIND_SHOWN_MS);
    expect(d.last()).toEqual({ folder: '/root/W', writing: 2, failure: 'Read-only file system' });
    // Still failing after several rounds: still shown.
    await settle(10_000);
    expect(d.last()?.failure).toBe('Read-only file system');
    d.state.reason = null;
    await settle(TEXT_RETRY_LONGEST_MS);
    expect(d.disk.get('a.md')).toBe('text');
    expect(d.disk.get('pic.png')).toEqual(plain);
    expect(d.last()).toEqual({ folder: '/root/W', writing: 0, failure: null });
    stop();
    expect(d.last()).toBeNull();
  });

  it.each([
    ['stays while another file still fails', null, 'No space left on device'],
    ['goes once the file that fails leaves the workspace', 'b.md', null],
  ])('the failure shown %s', async (_n, removed, shown) => {
    const c = fakeClient();
    for (const p of ['a.md', 'b.md']) {
      patchFileMeta(c.doc, p, { fileId: p });
      c.edit(p, 'text of ' + p);
    }
    const d = fakeDisk();
    let refuse = new Set(['a.md', 'b.md']);
    const { writeText } = d.deps;
    d.deps.writeText = async (b, p, t) => {
      if (refuse.has(p)) throw 'No space left on device';
      return writeText(b, p, t);
    };
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(800);
    expect(d.last()?.failure).toBe('No space left on device');
    // Room for one of them only.
    refuse = new Set(['b.md']);
    if (removed) removeFileMeta(c.doc, removed);
    await settle(TEXT_RETRY_FIRST_MS + 400);
    expect(d.disk.get('a.md')).toBe('text of a.md');
    expect(d.last()?.failure ?? null).toBe(shown);
    stop();
  });

  it('after a full disk, files it left cut short are written whole again', async () => {
    const c = fakeClient();
    for (let i = 0; i < 6; i++) {
      patchFileMeta(c.doc, `f${i}.md`, { fileId: `f${i}` });
      c.edit(`f${i}.md`, `content of file ${i}`);
    }
    const d = fakeDisk();
    let room = 40;
    const { writeText } = d.deps;
    // Like a disk without room: what fits is written, and a write that did
    // not fit leaves a cut file behind and fails.
    d.deps.writeText = async (b, p, t) => {
      if (t.length <= room) {
        room -= t.length;
        return writeText(b, p, t);
      }
      await writeText(b, p, t.slice(0, Math.max(room, 0)));
      room = 0;
      throw 'No space left on device';
    };
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(800);
    expect(d.last()?.failure).toBe('No space left on device');
    room = 10_000;
    await settle(TEXT_RETRY_LONGEST_MS);
    for (let i = 0; i < 6; i++) expect(d.disk.get(`f${i}.md`)).toBe(`content of file ${i}`);
    expect(d.last()?.failure).toBeNull();
    stop();
  });

  it.each([
    ['the folder was deleted', (d: ReturnType<typeof fakeDisk>) => {
      d.disk.clear();
      d.folders.clear();
      d.deps.list = async () => {
        throw 'bad workspace root: No such file or directory';
      };
    }],
    ['its files were removed', (d: ReturnType<typeof fakeDisk>) => {
      d.disk.delete('notes/a.md');
      d.disk.delete('pic.png');
    }],
  ])('when %s, every file is written again without a restart or a change', async (_n, meanwhile) => {
    const c = holdingClient();
    patchFileMeta(c.doc, 'notes/a.md', { fileId: 'f1', sizeBytes: 4 });
    c.store('notes/a.md', 'text');
    patchFileMeta(c.doc, 'b.md', { fileId: 'f2', sizeBytes: 2 });
    c.store('b.md', 'bb');
    const plain = bytes(1, 2);
    patchFileMeta(c.doc, 'pic.png', { fileId: 'b1', kind: 'blob', blobHash: 'h1', plainHash: sha256Hex(plain), sizeBytes: 2 });
    const d = fakeDisk();
    d.blobs.set('b1', plain);
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    const before = d.writes.length;
    expect(before).toBe(3);
    meanwhile(d);
    await settle(MIRROR_CHECK_MS + 400);
    expect(d.disk.get('notes/a.md')).toBe('text');
    expect(d.disk.get('pic.png')).toEqual(plain);
    expect(d.disk.get('b.md')).toBe('bb');
    expect(c.open.size).toBe(0);
    stop();
  });

  it('leaves alone a file a person changed on disk while nothing failed', async () => {
    const c = fakeClient();
    patchFileMeta(c.doc, 'a.md', { fileId: 'f1' });
    c.edit('a.md', 'text');
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(400);
    d.disk.set('a.md', 'their longer edit');
    await settle(MIRROR_CHECK_MS * 2);
    expect(d.disk.get('a.md')).toBe('their longer edit');
    stop();
  });
});

describe('what the window is told', () => {
  it('tells how many files are left once the mirror lags, and nothing of a quick write', async () => {
    const c = fakeClient();
    const d = fakeDisk();
    const gates: (() => void)[] = [];
    const { writeText } = d.deps;
    let slow = false;
    d.deps.writeText = async (b, p, t) => {
      if (slow) await new Promise<void>((r) => gates.push(r));
      return writeText(b, p, t);
    };
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    patchFileMeta(c.doc, 'quick.md', { fileId: 'q' });
    // Three seconds of typing: the file waits out the pause after each key, which is no lag.
    for (let i = 0; i < 30; i++) {
      c.edit('quick.md', 'typed'.repeat(i + 1));
      await settle(100);
    }
    await settle(2_000);
    expect(d.disk.get('quick.md')).toBe('typed'.repeat(30));
    expect(d.reports.every((r) => r?.writing === 0)).toBe(true);
    slow = true;
    for (let i = 0; i < 3; i++) {
      patchFileMeta(c.doc, `s${i}.md`, { fileId: `s${i}` });
      c.edit(`s${i}.md`, `slow ${i}`);
    }
    // Their writes begin after the sweep and the pause, and hang: shown once they have hung a moment.
    await settle(SWEEP_DELAY_MS + TEXT_WRITE_DELAY_MS + MIRROR_REPORT_MS + MIRROR_BEHIND_SHOWN_MS + 10);
    expect(d.last()?.writing).toBe(3);
    gates.shift()!();
    await settle(300);
    expect(d.last()?.writing).toBe(2);
    while (gates.length) gates.shift()!();
    await settle(300);
    expect(d.last()).toEqual({ folder: '/root/W', writing: 0, failure: null });
    expect(d.counts.changed).toBe(4);
    stop();
  });
});

describe('blobs', () => {
  async function blobEntry(c: ReturnType<typeof fakeClient>, path: string, fileId: string, plain: Uint8Array, blobHash: string) {
    patchFileMeta(c.doc, path, { fileId, kind: 'blob', blobHash, plainHash: sha256Hex(plain), sizeBytes: plain.length });
  }

  it('does not download a blob whose disk copy already matches', async () => {
    const c = fakeClient();
    const plain = bytes(1, 2, 3);
    await blobEntry(c, 'img/a.png', 'b1', plain, 'h1');
    const d = fakeDisk();
    d.disk.set('img/a.png', plain);
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(10);
    expect(d.downloads).toEqual([]);
    expect(d.writes).toEqual([]);
    stop();
  });

  it('downloads and writes a differing blob, once per blobHash', async () => {
    const c = fakeClient();
    const plain = bytes(9, 9, 9, 9);
    await blobEntry(c, 'a.bin.zip', 'b1', plain, 'h1');
    const d = fakeDisk();
    d.blobs.set('b1', plain);
    d.disk.set('a.bin.zip', bytes(0));
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(10);
    expect(d.disk.get('a.bin.zip')).toEqual(plain);
    patchFileMeta(c.doc, 'other.txt', { fileId: 'f9' });
    await settle(400);
    expect(d.downloads).toEqual(['b1']);
    stop();
  });

  it('retries a blob whose write failed at the next sweep', async () => {
    const c = fakeClient();
    const plain = bytes(4, 5, 6);
    await blobEntry(c, 'pic.png', 'b1', plain, 'h1');
    const d = fakeDisk();
    d.blobs.set('b1', plain);
    let fail = true;
    const base = d.deps.writeBytes;
    d.deps.writeBytes = async (b, p, x) => {
      if (fail) throw 'No space left on device';
      return base(b, p, x);
    };
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(10);
    expect(d.disk.has('pic.png')).toBe(false);
    expect(d.log.some((l) => String(l[0]).startsWith('[disk-mirror]') && l[1] === 'pic.png')).toBe(true);
    fail = false;
    patchFileMeta(c.doc, 'note.md', { fileId: 'f2' });
    await settle(200);
    expect(d.disk.get('pic.png')).toEqual(plain);
    expect(d.downloads).toEqual(['b1', 'b1']);
    stop();
  });

  it('waits for the key, and tries again at a later sweep', async () => {
    const c = fakeClient();
    const plain = bytes(1);
    await blobEntry(c, 'a.pdf', 'b1', plain, 'h1');
    const d = fakeDisk();
    d.blobs.set('b1', plain);
    let key: Uint8Array | null = null;
    const stop = startDiskMirror(c, '/root/W', () => ({ workspaceId: 'w1', key }), d.deps);
    await settle(10);
    expect(d.downloads).toEqual([]);
    key = KEY;
    patchFileMeta(c.doc, 'a.pdf', { version: 2 });
    await settle(200);
    expect(d.disk.get('a.pdf')).toEqual(plain);
    stop();
  });

  it('fetches again when the entry changed while it was being fetched', async () => {
    const c = fakeClient();
    const v1 = bytes(1, 1);
    const v2 = bytes(2, 2, 2);
    await blobEntry(c, 'a.png', 'b1', v1, 'h1');
    const d = fakeDisk();
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    let served = 0;
    d.deps.downloadBlob = async () => {
      served++;
      if (served === 1) {
        await gate;
        return v1;
      }
      return v2;
    };
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(10);
    await blobEntry(c, 'a.png', 'b1', v2, 'h2');
    await settle(200);
    release();
    await settle(10);
    await settle(10);
    expect(served).toBe(2);
    expect(d.disk.get('a.png')).toEqual(v2);
    stop();
  });

  it('a blob whose bytes are not to be had yet is asked for again and reaches the disk once they are', async () => {
    // Its entry came from another device before that device's upload ended.
    const c = fakeClient();
    const v = bytes(4, 5, 6);
    await blobEntry(c, 'code/app.js', 'b1', v, 'h1');
    const d = fakeDisk();
    d.blobs.delete('b1');
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(10);
    expect(d.downloads).toEqual(['b1']);
    expect(d.disk.has('code/app.js')).toBe(false);
    d.blobs.set('b1', v);
    await settle(TEXT_RETRY_FIRST_MS + 400);
    expect(d.disk.get('code/app.js')).toEqual(v);
    stop();
  });

  it('a blob that cannot be downloaded stays as it is on disk', async () => {
    const c = fakeClient();
    await blobEntry(c, 'a.png', 'b1', bytes(1, 2), 'h1');
    const d = fakeDisk();
    d.disk.set('a.png', bytes(7));
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(10);
    expect(d.downloads).toEqual(['b1']);
    expect(d.disk.get('a.png')).toEqual(bytes(7));
    stop();
  });
});

/**
 * A sync client that closes a document once nobody holds it, as the real one
 * does: its contents live on in `stored`, a change for a closed document
 * opens it again (telling who follows), applies and lets go.
 */
function holdingClient(syncDelayMs = 10) {
  const doc = new Y.Doc();
  const stored = new Map<string, Uint8Array>();
  const open = new Map<string, { d: Y.Doc; holds: number; pinned: boolean }>();
  const listeners = new Set<(path: string, text: Y.Text) => void>();
  let mostOpen = 0;
  const openDoc = (path: string) => {
    let o = open.get(path);
    if (!o) {
      const d = new Y.Doc();
      const s = stored.get(path);
      if (s) Y.applyUpdate(d, s);
      o = { d, holds: 0, pinned: false };
      open.set(path, o);
      mostOpen = Math.max(mostOpen, open.size);
      for (const l of [...listeners]) l(path, d.getText(FILE_CONTENT_KEY));
    }
    return o;
  };
  const letGo = (path: string) => {
    const o = open.get(path);
    if (!o || o.holds > 0 || o.pinned) return;
    stored.set(path, Y.encodeStateAsUpdate(o.d));
    open.delete(path);
    o.d.destroy();
  };
  return {
    doc,
    open,
    mostOpen: () => mostOpen,
    subscribeFile(path: string) {
      const o = openDoc(path);
      o.pinned = true;
      return o.d.getText(FILE_CONTENT_KEY);
    },
    unsubscribeFile(path: string) {
      const o = open.get(path);
      if (o) o.pinned = false;
      letGo(path);
    },
    holdFile(path: string) {
      const o = openDoc(path);
      o.holds++;
      let held = true;
      return {
        text: o.d.getText(FILE_CONTENT_KEY),
        release: () => {
          if (!held) return;
          held = false;
          o.holds--;
          letGo(path);
        },
      };
    },
    onFileOpen(l: (path: string, text: Y.Text) => void) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    whenFileLoaded: () => Promise.resolve(),
    whenFileSynced: () => new Promise<void>((r) => setTimeout(r, syncDelayMs)),
    /** The content of a file as a change from another device brings it. */
    remote(path: string, text: string) {
      const h = this.holdFile(path);
      h.text.delete(0, h.text.length);
      h.text.insert(0, text);
      h.release();
    },
    store(path: string, text: string) {
      const d = new Y.Doc();
      d.getText(FILE_CONTENT_KEY).insert(0, text);
      stored.set(path, Y.encodeStateAsUpdate(d));
    },
  };
}

describe('text files over a client that closes what nobody holds', () => {
  it('opens a few documents at a time, writes each file once and lets every one go', async () => {
    const c = holdingClient();
    const n = MIRROR_OPEN_LIMIT * 3 + 5;
    for (let i = 0; i < n; i++) {
      patchFileMeta(c.doc, `bulk/${i}.md`, { fileId: `f${i}`, sizeBytes: 4 });
      c.store(`bulk/${i}.md`, `n ${i}`);
    }
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    for (let i = 0; i < 10; i++) await settle(20);
    await settle(400);
    expect(d.writes).toHaveLength(n);
    for (let i = 0; i < n; i++) expect(d.disk.get(`bulk/${i}.md`)).toBe(`n ${i}`);
    expect(c.mostOpen()).toBe(MIRROR_OPEN_LIMIT);
    expect(c.open.size).toBe(0);
    stop();
  });

  it('opens no file before what an earlier run wrote is read, and then writes only what changed', async () => {
    const c = holdingClient();
    const n = MIRROR_OPEN_LIMIT * 2;
    const before: Record<string, OnDisk> = {};
    const d = fakeDisk();
    for (let i = 0; i < n; i++) {
      const text = i === 3 ? 'changed since' : `n ${i}`;
      patchFileMeta(c.doc, `bulk/${i}.md`, { fileId: `f${i}`, sizeBytes: new TextEncoder().encode(text).length });
      c.store(`bulk/${i}.md`, text);
      d.disk.set(`bulk/${i}.md`, `n ${i}`);
      before[`bulk/${i}.md`] = onDisk(`n ${i}`);
    }
    const record: MirrorRecord = {
      load: () => new Promise((resolve) => setTimeout(() => resolve(new Map(Object.entries(before))), 3_000)),
      save: async () => undefined,
    };
    const stop = startDiskMirror(c, '/root/W', enc, { ...d.deps, record: () => record });
    await settle(2_900);
    expect([c.mostOpen(), d.writes.length]).toEqual([0, 0]);
    for (let i = 0; i < 10; i++) await settle(50);
    expect(d.writes.map((w) => w.path)).toEqual(['bulk/3.md']);
    expect(d.disk.get('bulk/3.md')).toBe('changed since');
    expect(c.mostOpen()).toBe(MIRROR_OPEN_LIMIT);
    expect(c.open.size).toBe(0);
    stop();
  });

  it.each([
    ['arriving from another device', (c: ReturnType<typeof holdingClient>) => c.remote('a.md', 'from afar')],
    [
      'made in a screen that closes it at once',
      (c: ReturnType<typeof holdingClient>) => {
        const t = c.subscribeFile('a.md');
        t.insert(t.length, ' typed');
        c.unsubscribeFile('a.md');
      },
    ],
  ])('a change to a released document reaches the disk 350 ms later, and the document goes again: %s', async (_n, change) => {
    const c = holdingClient();
    patchFileMeta(c.doc, 'a.md', { fileId: 'f1', sizeBytes: 5 });
    c.store('a.md', 'first');
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(50);
    expect(d.disk.get('a.md')).toBe('first');
    expect(c.open.size).toBe(0);
    change(c);
    expect(c.open.has('a.md')).toBe(true);
    await settle(349);
    expect(d.writes).toHaveLength(1);
    await settle(1);
    expect(d.writes).toHaveLength(2);
    expect(d.disk.get('a.md')).toMatch(/^(from afar|first typed)$/);
    expect(c.open.size).toBe(0);
    stop();
  });

  it('writes a file again that was made anew at the same path under a new id', async () => {
    const c = holdingClient();
    patchFileMeta(c.doc, 'a.md', { fileId: 'f1', sizeBytes: 3 });
    c.store('a.md', 'old');
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(50);
    removeFileMeta(c.doc, 'a.md');
    c.store('a.md', 'new');
    patchFileMeta(c.doc, 'a.md', { fileId: 'f2', sizeBytes: 3 });
    await settle(200);
    await settle(50);
    expect(d.writes.map((w) => w.content)).toEqual(['old', 'new']);
    expect(c.open.size).toBe(0);
    stop();
  });

  it('opens no further document while the device’s storage is behind, and goes on once it has caught up', async () => {
    const c = holdingClient();
    const n = MIRROR_OPEN_LIMIT * 2;
    for (let i = 0; i < n; i++) {
      patchFileMeta(c.doc, `bulk/${i}.md`, { fileId: `f${i}`, sizeBytes: 4 });
      c.store(`bulk/${i}.md`, `n ${i}`);
    }
    // Behind once the first ten files are written.
    let caughtUp: (() => void) | null = null;
    const behind = new Promise<void>((r) => (caughtUp = r));
    let opened = 0;
    const hold = c.holdFile.bind(c);
    const view = {
      ...c,
      holdFile: (path: string) => (opened++, hold(path)),
      holdBack: () => (opened >= 10 && caughtUp ? behind : null),
    };
    const d = fakeDisk();
    const stop = startDiskMirror(view, '/root/W', enc, d.deps);
    for (let i = 0; i < 10; i++) await settle(20);
    expect(opened).toBe(10);
    expect(d.writes).toHaveLength(10);
    const done = caughtUp!;
    caughtUp = null;
    done();
    for (let i = 0; i < 10; i++) await settle(20);
    expect(d.writes).toHaveLength(n);
    stop();
  });

  it('lets go of everything it holds when stopped', async () => {
    const c = holdingClient(60_000);
    for (let i = 0; i < 5; i++) patchFileMeta(c.doc, `${i}.md`, { fileId: `f${i}` });
    const d = fakeDisk();
    const stop = startDiskMirror(c, '/root/W', enc, d.deps);
    await settle(10);
    expect(c.open.size).toBe(5);
    stop();
    await settle(MIRROR_SYNC_WAIT_MS);
    expect(c.open.size).toBe(0);
    expect(d.writes).toEqual([]);
  });
});
