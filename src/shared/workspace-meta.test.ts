import { beforeAll, describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { changedMetaPaths, ensureFileId, fileMetaMap, patchFileMeta, readFileId, readFileMeta, removeFileMeta, workspaceWireId } from './workspace-meta.ts';
import { entryOf, fileEntriesFromMeta } from './file-entries.ts';
import { mintFileId, scopeOfFileId } from './file-id.ts';
import { appOfPath, scopeIdForApp, scopeIdForPath, scopeIdReady } from './scope-id.ts';
import { byteLength, encodePath } from './format.ts';

beforeAll(() => scopeIdReady());

const KEY = new Uint8Array(32).map((_, i) => i);

describe('file ids and scopes', () => {
  it('mints plain and scoped ids that read back', () => {
    const plain = mintFileId();
    expect(plain).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    expect(scopeOfFileId(plain)).toBeNull();
    const scope = scopeIdForApp(KEY, 'todo');
    expect(scope).toMatch(/^[0-9a-f]{32}$/);
    expect(scopeOfFileId(mintFileId(scope))).toBe(scope);
  });

  it.each([
    ['s.' + 'a'.repeat(32) + '.' + '0'.repeat(8) + '-0000-0000-0000-' + '0'.repeat(12), 'a'.repeat(32)],
    ['s.' + 'A'.repeat(32) + '.00000000-0000-0000-0000-000000000000', null],
    ['s.abc.00000000-0000-0000-0000-000000000000', null],
  ])('scopeOfFileId(%s)', (id, scope) => expect(scopeOfFileId(id)).toBe(scope));

  it('keys the scope by workspace key and app name', () => {
    const other = new Uint8Array(32).fill(9);
    expect(scopeIdForApp(KEY, 'todo')).not.toBe(scopeIdForApp(other, 'todo'));
    expect(scopeIdForApp(KEY, 'todo')).not.toBe(scopeIdForApp(KEY, 'todo2'));
    expect(scopeIdForPath(KEY, '_tqApps/todo/data/a.json')).toBe(scopeIdForApp(KEY, 'todo'));
    expect(scopeIdForPath(null, '_tqApps/todo/data/a.json')).toBeNull();
    expect(scopeIdForPath(KEY, 'notes/a.md')).toBeNull();
  });

  it.each([
    ['_tqApps/todo/data/a.json', 'todo'],
    ['_tqApps/todo', null],
    ['_tqAppsX/todo/a', null],
    ['notes/a.md', null],
  ])('appOfPath(%s)', (p, app) => expect(appOfPath(p)).toBe(app));
});

describe('fileMeta entries', () => {
  it('patches fields, sets version 1 once, and keeps other fields', () => {
    const doc = new Y.Doc();
    patchFileMeta(doc, 'a.md', { sizeBytes: 3 });
    patchFileMeta(doc, 'a.md', { sizeBytes: 5, kind: undefined });
    expect(readFileMeta(doc, 'a.md')).toEqual({ sizeBytes: 5, version: 1 });
  });

  it('a second ensureFileId returns the first id even with a scope now given', () => {
    const doc = new Y.Doc();
    const first = ensureFileId(doc, '_tqApps/todo/data/a.json');
    expect(ensureFileId(doc, '_tqApps/todo/data/a.json', scopeIdForApp(KEY, 'todo'))).toBe(first);
    expect(readFileMeta(doc, '_tqApps/todo/data/a.json')).toEqual({ fileId: first });
  });

  it('merges concurrent edits of different fields of one entry', () => {
    const a = new Y.Doc();
    patchFileMeta(a, 'x.png', { sizeBytes: 1 });
    const b = new Y.Doc();
    Y.applyUpdate(b, Y.encodeStateAsUpdate(a));
    patchFileMeta(a, 'x.png', { blobHash: 'h' });
    patchFileMeta(b, 'x.png', { plainHash: 'p' });
    Y.applyUpdate(a, Y.encodeStateAsUpdate(b));
    Y.applyUpdate(b, Y.encodeStateAsUpdate(a));
    expect(readFileMeta(a, 'x.png')).toEqual({ sizeBytes: 1, version: 1, blobHash: 'h', plainHash: 'p' });
    expect(readFileMeta(b, 'x.png')).toEqual(readFileMeta(a, 'x.png'));
  });

  it('lists entries sorted, by prefix, with hashed entries as blobs', () => {
    const doc = new Y.Doc();
    patchFileMeta(doc, 'b.md', { sizeBytes: 2 });
    patchFileMeta(doc, 'a/pic', { blobHash: 'h', sizeBytes: 9 });
    ensureFileId(doc, 'a/new.md');
    expect(fileEntriesFromMeta(doc)).toEqual([
      { path: 'a/new.md', sizeBytes: 0 },
      { path: 'a/pic', sizeBytes: 9, kind: 'blob' },
      { path: 'b.md', sizeBytes: 2 },
    ]);
    expect(fileEntriesFromMeta(doc, 'a/').map((e) => e.path)).toEqual(['a/new.md', 'a/pic']);
    removeFileMeta(doc, 'b.md');
    expect(readFileId(doc, 'b.md')).toBeNull();
    expect(entryOf('x', { kind: 'blob' })).toEqual({ path: 'x', sizeBytes: 0, kind: 'blob' });
  });

  it('names the workspace document with a leading zero byte', () => {
    expect(workspaceWireId('w1')).toBe('\u0000meta:w1');
  });
});

describe('the paths a change touched', () => {
  it('reads them once for every watcher of one batch, and anew for the next batch', () => {
    const doc = new Y.Doc();
    const meta = fileMetaMap(doc);
    patchFileMeta(doc, 'kept.md', { fileId: 'k' });
    const seen: ReadonlySet<string>[][] = [];
    for (let w = 0; w < 3; w++) meta.observeDeep((events) => (seen[w] ??= []).push(changedMetaPaths(events, meta)));
    doc.transact(() => {
      patchFileMeta(doc, 'a.md', { fileId: 'a' });
      patchFileMeta(doc, 'kept.md', { sizeBytes: 4 });
    });
    removeFileMeta(doc, 'a.md');
    const [first, second, third] = seen;
    expect(first.map((paths) => [...paths].sort())).toEqual([['a.md', 'kept.md'], ['a.md']]);
    expect(second.every((paths, i) => paths === first[i]) && third.every((paths, i) => paths === first[i])).toBe(true);
    expect(first[0]).not.toBe(first[1]);
  });
});

describe('text helpers', () => {
  it.each([
    ['', 0],
    ['abc', 3],
    ['é', 2],
    ['€', 3],
    ['\u{1F600}', 4],
    ['\uD83D', 3],
    ['a\uDE00b', 5],
    ['\u{1F600}é'.repeat(2000) + '\uD83D', 12003],
  ])('byteLength(%j)', (t, n) => {
    expect(byteLength(t)).toBe(n);
    expect(byteLength(t)).toBe(new TextEncoder().encode(t).length);
  });

  it('encodes each path segment and keeps the slashes', () => {
    expect(encodePath('a b/c#d')).toBe('a%20b/c%23d');
  });
});
