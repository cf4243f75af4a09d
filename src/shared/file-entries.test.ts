import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { FileEntryList, entryIn, fileEntriesFromMeta, pathsKey } from './file-entries.ts';
import { changedMetaPaths, fileMetaMap, patchFileMeta, removeFileMeta } from './workspace-meta.ts';

/** A list that follows `doc` by the paths each transaction touched, as the session does. */
function follow(doc: Y.Doc) {
  const list = new FileEntryList(doc);
  const meta = fileMetaMap(doc);
  const published: unknown[] = [list.entries];
  meta.observeDeep((events) => {
    if (list.update(changedMetaPaths(events, meta))) published.push(list.entries);
  });
  return { list, published };
}

function seeded(): Y.Doc {
  const doc = new Y.Doc();
  doc.transact(() => {
    for (const p of ['b.md', 'a/one.md', 'a/two.md', 'Z.md', 'c/pic.png']) patchFileMeta(doc, p, { sizeBytes: p.length });
    patchFileMeta(doc, 'c/pic.png', { blobHash: 'h' });
  });
  return doc;
}

describe('the file list kept up to date by changed paths', () => {
  const cases: { name: string; change(doc: Y.Doc): void }[] = [
    { name: 'a size changes', change: (d) => patchFileMeta(d, 'a/two.md', { sizeBytes: 99 }) },
    { name: 'a file is deleted', change: (d) => removeFileMeta(d, 'b.md') },
    { name: 'a file is added between others', change: (d) => patchFileMeta(d, 'a/middle.md', { sizeBytes: 1 }) },
    { name: 'a file is added first and last', change: (d) => d.transact(() => (patchFileMeta(d, '0.md', {}), patchFileMeta(d, 'zz/last.md', {}))) },
    {
      name: 'a rename in one transaction',
      change: (d) =>
        d.transact(() => {
          removeFileMeta(d, 'a/one.md');
          patchFileMeta(d, 'd/one.md', { sizeBytes: 8 });
        }),
    },
    {
      name: 'delete, then re-add the same path with another size, in one transaction',
      change: (d) =>
        d.transact(() => {
          removeFileMeta(d, 'b.md');
          patchFileMeta(d, 'b.md', { sizeBytes: 40 });
        }),
    },
    { name: 'a text becomes a blob', change: (d) => patchFileMeta(d, 'b.md', { blobHash: 'k' }) },
    {
      name: 'many changes of every kind in one transaction',
      change: (d) =>
        d.transact(() => {
          for (let i = 0; i < 300; i++) patchFileMeta(d, `bulk/f${i}.md`, { sizeBytes: i });
          removeFileMeta(d, 'Z.md');
          patchFileMeta(d, 'a/one.md', { sizeBytes: 7 });
          removeFileMeta(d, 'bulk/f17.md');
        }),
    },
  ];
  for (const c of cases) {
    it(`${c.name}: the same list as a full reading, found by path, in a new array`, () => {
      const doc = seeded();
      const { list, published } = follow(doc);
      const before = list.entries;
      c.change(doc);
      expect(list.entries).toEqual(fileEntriesFromMeta(doc));
      expect(list.entries).not.toBe(before);
      expect(published).toHaveLength(2);
      for (const e of fileEntriesFromMeta(doc)) expect(entryIn(list.entries, e.path)).toEqual(e);
      for (const gone of before.filter((f) => !fileMetaMap(doc).has(f.path))) expect(entryIn(list.entries, gone.path)).toBeUndefined();
      // The old array, still held by a render, answers for itself, without reading every entry again.
      const held = [...before];
      Object.defineProperty(before, Symbol.iterator, { value: () => { throw new Error('the whole list was read'); } });
      for (const e of held) expect(entryIn(before, e.path)).toBe(e);
      expect(entryIn(before, 'not/there.md')).toBeUndefined();
      // The new list shares the old one's key exactly when it holds the same paths.
      const paths = (l: readonly { path: string }[]) => l.map((f) => f.path).join('\n');
      expect(pathsKey(list.entries) === pathsKey(before)).toBe(paths(list.entries) === paths(before));
    });
  }

  it('a change that does not show (a hash, an id, a deletion and re-add as it was) keeps the same array', () => {
    const doc = seeded();
    const { list, published } = follow(doc);
    const before = list.entries;
    patchFileMeta(doc, 'b.md', { plainHash: 'p', fileId: 'id-b' });
    doc.transact(() => {
      removeFileMeta(doc, 'a/one.md');
      patchFileMeta(doc, 'a/one.md', { sizeBytes: 'a/one.md'.length });
    });
    expect(list.entries).toBe(before);
    expect(published).toHaveLength(1);
  });

  it('a deletion, a re-add and a rename back, one after another, end where a full reading ends', () => {
    const doc = seeded();
    const { list } = follow(doc);
    removeFileMeta(doc, 'a/two.md');
    expect(entryIn(list.entries, 'a/two.md')).toBeUndefined();
    patchFileMeta(doc, 'a/two.md', { sizeBytes: 3 });
    doc.transact(() => {
      removeFileMeta(doc, 'a/two.md');
      patchFileMeta(doc, 'x/two.md', { sizeBytes: 3 });
    });
    doc.transact(() => {
      removeFileMeta(doc, 'x/two.md');
      patchFileMeta(doc, 'a/two.md', { sizeBytes: 3 });
    });
    expect(list.entries).toEqual(fileEntriesFromMeta(doc));
    expect(entryIn(list.entries, 'a/two.md')).toEqual({ path: 'a/two.md', sizeBytes: 3 });
  });

  it('reread sees changes made while nothing watched, and keeps the array when there were none', () => {
    const doc = seeded();
    const list = new FileEntryList(doc);
    const first = list.entries;
    expect(list.reread()).toBe(false);
    expect(list.entries).toBe(first);
    patchFileMeta(doc, 'late.md', { sizeBytes: 1 });
    patchFileMeta(doc, 'b.md', { sizeBytes: 12 });
    expect(list.reread()).toBe(true);
    expect(list.entries).toEqual(fileEntriesFromMeta(doc));
    expect(entryIn(list.entries, 'late.md')).toEqual({ path: 'late.md', sizeBytes: 1 });
  });

  it('a lookup in a list built elsewhere finds its entries', () => {
    const files = [{ path: 'a', sizeBytes: 1 }, { path: 'b', sizeBytes: 2, kind: 'blob' as const }];
    expect(entryIn(files, 'b')).toBe(files[1]);
    expect(entryIn(files, 'c')).toBeUndefined();
  });
});
