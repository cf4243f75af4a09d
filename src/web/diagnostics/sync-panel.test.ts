import * as Y from 'yjs';
import { describe, expect, it } from 'vitest';
import { patchFileMeta } from '../../shared/workspace-meta.ts';
import { EMPTY_AFTER_WAIT, defaultPanelPath, syncPanel, type PanelDeps } from './sync-panel.ts';
import type { LogLevel } from './self-test.ts';

/**
 * A workspace whose documents live in one Y.Doc each and a disk that follows
 * each write after a wait, as the mirror does; `mirror` false plays a mirror
 * that stopped writing.
 */
function fixture(opts: { texts?: Record<string, string>; disk?: Record<string, string>; mirror?: boolean; folder?: string | null; blobs?: string[] } = {}) {
  const doc = new Y.Doc();
  const texts = new Map<string, Y.Text>();
  const disk = new Map(Object.entries(opts.disk ?? {}));
  const pendingDisk: (() => void)[] = [];
  for (const [p, t] of Object.entries(opts.texts ?? {})) {
    patchFileMeta(doc, p, { sizeBytes: t.length });
    const d = new Y.Doc();
    d.getText('content').insert(0, t);
    texts.set(p, d.getText('content'));
  }
  for (const p of opts.blobs ?? []) patchFileMeta(doc, p, { kind: 'blob', blobHash: 'h-' + p, sizeBytes: 3 });
  const unsubscribed: string[] = [];
  const log: [LogLevel, string][] = [];
  let clock = 1000;
  const deps: PanelDeps = {
    sync: {
      connected: true,
      doc,
      peers: [{}, {}],
      awareness: { clientID: 7 },
      subscribeFile: (p) => {
        if (!texts.has(p)) texts.set(p, new Y.Doc().getText('content'));
        return texts.get(p)!;
      },
      unsubscribeFile: (p) => void unsubscribed.push(p),
      getFilePaths: () => [...doc.getMap('fileMeta').keys()],
    },
    writeFile: async (p, next) => {
      const t = deps.sync.subscribeFile(p);
      t.delete(0, t.length);
      t.insert(0, next);
      if (opts.mirror !== false) pendingDisk.push(() => disk.set(p, next));
    },
    folder: opts.folder === undefined ? 'Notes-folder' : opts.folder,
    readDisk: async (_base, p) => {
      if (!disk.has(p)) throw new Error('No such file or directory');
      return disk.get(p)!;
    },
    readDiskBytes: async (_base, p) => {
      if (!disk.has(p)) throw new Error('No such file or directory');
      return new TextEncoder().encode(disk.get(p)!);
    },
    log: (level, message) => void log.push([level, message]),
    clearLog: () => void log.splice(0),
    sleep: async () => {
      pendingDisk.splice(0).forEach((f) => f());
    },
    now: () => ++clock,
  };
  return { deps, log, disk, texts, unsubscribed };
}

describe('the sync panel', () => {
  it.each([
    [['_tq/a', 'notes/b.md', 'c.md'], 'notes/b.md'],
    [['_tqApps/x/installed.json'], '_tqApps/x/installed.json'],
    [[], ''],
  ])('%j presets the path %s', (paths, expected) => {
    expect(defaultPanelPath(paths)).toBe(expected);
  });

  it('a full test of a healthy file: content, match, the edit on disk, snapshot', async () => {
    const f = fixture({ texts: { 'a.md': 'hello' }, disk: { 'a.md': 'hello' } });
    await syncPanel(f.deps).fullTest('a.md');
    expect(f.log.map(([l]) => l)).toEqual(['info', 'ok', 'ok', 'ok', 'info', 'ok', 'info']);
    expect(f.log[3][1]).toBe('Doc and disk MATCH (5 chars)');
    expect(f.disk.get('a.md')).toBe('hello\n[diag-test-1001]');
    expect(f.log[5][1]).toBe('The edit reached the disk file');
    expect(f.log[6][1]).toBe('Snapshot: connected, 2 peers, 1 files, a.md: 22 chars');
  });

  it.each([
    { name: 'empty document', texts: { 'a.md': '' }, disk: { 'a.md': '' }, mirror: true, errors: [EMPTY_AFTER_WAIT] },
    { name: 'disk differs and the mirror stopped', texts: { 'a.md': 'new' }, disk: { 'a.md': 'old' }, mirror: false, errors: ['The edit did not reach the disk file after 2s'] },
    { name: 'file missing on disk', texts: { 'a.md': 'x' }, disk: {}, mirror: false, errors: ['Disk read of a.md failed: No such file or directory', 'Disk read of a.md failed: No such file or directory'] },
  ] as { name: string; texts: Record<string, string>; disk: Record<string, string>; mirror: boolean; errors: string[] }[])('a full test reports $name', async ({ texts, disk, mirror, errors }) => {
    const f = fixture({ texts, disk, mirror });
    await syncPanel(f.deps).fullTest('a.md');
    expect(f.log.filter(([l]) => l === 'error').map(([, m]) => m)).toEqual(errors);
  });

  it('a full test of a blob reports its hash and disk copy and writes nothing', async () => {
    const f = fixture({ blobs: ['pic.png'], disk: { 'pic.png': 'png' } });
    await syncPanel(f.deps).fullTest('pic.png');
    expect(f.log).toEqual([
      ['info', 'Full test of pic.png'],
      ['info', 'pic.png is a blob, hash h-pic.png'],
      ['ok', 'On disk: 3 bytes'],
    ]);
    expect(f.texts.has('pic.png')).toBe(false);
  });

  it('insert marker appends to a text file and skips a blob', async () => {
    const f = fixture({ texts: { 'a.md': 'abc' }, blobs: ['b.bin'] });
    const panel = syncPanel(f.deps);
    await panel.insertMarker('a.md');
    await panel.insertMarker('b.bin');
    expect(f.texts.get('a.md')!.toString()).toBe('abc[diag-1001]');
    expect(f.log).toEqual([
      ['ok', 'Inserted [diag-1001]'],
      ['warn', 'b.bin is a blob; no marker inserted'],
    ]);
  });

  it('disk compare without a local folder says so', async () => {
    const f = fixture({ texts: { 'a.md': 'x' }, folder: null });
    await syncPanel(f.deps).diskCompare('a.md');
    expect(f.log).toEqual([['warn', 'This workspace has no local folder on this device']]);
  });

  it('subscribe, read and unsubscribe log what the document holds', () => {
    const f = fixture({ texts: { 'a.md': 'x'.repeat(150) } });
    const panel = syncPanel(f.deps);
    panel.subscribe('a.md');
    panel.subscribe('empty.md');
    panel.readContent('a.md');
    panel.unsubscribe('empty.md');
    expect(f.log[0]).toEqual(['ok', `Subscribed a.md: 150 chars, "${'x'.repeat(100)}"`]);
    expect(f.log[1]).toEqual(['warn', 'Subscribed empty.md: the document is empty']);
    expect(f.log[2][1]).toBe(`Content of a.md: 150 chars, "${'x'.repeat(150)}"`);
    expect(f.unsubscribed).toEqual(['empty.md']);
    expect(panel.subscribed()).toBeNull();
  });
});
