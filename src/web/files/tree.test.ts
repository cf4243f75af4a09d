import { describe, expect, it } from 'vitest';
import { buildFileTree, countTreeFiles, fileCategory, fileExtension, userFiles, type FileEntry, type TreeNode } from './tree.ts';
import { folderChain, newFilePath, pathAfterRename, planDelete, planRename, uploadTargetPath } from './file-actions-core.ts';

const f = (path: string, kind?: 'blob', sizeBytes = 1): FileEntry => (kind ? { path, sizeBytes, kind } : { path, sizeBytes });

/** The tree as an outline: folders end in "/", children indented. */
function outline(nodes: TreeNode[], depth = 0): string[] {
  return nodes.flatMap((n) => [`${'  '.repeat(depth)}${n.name}${n.file ? '' : '/'}`, ...outline(n.children, depth + 1)]);
}

describe('buildFileTree', () => {
  const cases: Array<[string, FileEntry[], string[], string[]]> = [
    ['empty folder from its marker, before files', [f('b.md'), f('a/.gitkeep')], [], ['a/', 'b.md']],
    ['a path that is also a folder shows only as the folder', [f('x'), f('x/y.md')], [], ['x/', '  y.md']],
    ['folders before files, each in locale order', [f('alpha.md'), f('Zeta/z.md'), f('beta/b.md'), f('Alpha.txt')], [], ['beta/', '  b.md', 'Zeta/', '  z.md', 'alpha.md', 'Alpha.txt']],
    ['deep chains share their folders', [f('a/b/c.md'), f('a/b/d.md'), f('a/e.md')], [], ['a/', '  b/', '    c.md', '    d.md', '  e.md']],
    ['extra folders are added', [f('n.md')], ['x/y'], ['x/', '  y/', 'n.md']],
    ['a marker inside an existing folder changes nothing', [f('a/.gitkeep'), f('a/f.md')], [], ['a/', '  f.md']],
    ['nothing', [], [], []],
  ];
  it.each(cases)('%s', (_name, entries, extra, expected) => {
    expect(outline(buildFileTree(entries, extra))).toEqual(expected);
  });

  it('file nodes carry their entry and full path', () => {
    const [folder] = buildFileTree([f('notes/a.md', undefined, 42)]);
    expect(folder.path).toBe('notes');
    expect(folder.file).toBeUndefined();
    expect(folder.children[0]).toEqual({ name: 'a.md', path: 'notes/a.md', children: [], file: f('notes/a.md', undefined, 42) });
  });
});

describe('countTreeFiles', () => {
  const cases: Array<[string, FileEntry[], number]> = [
    ['only a marker', [f('a/.gitkeep')], 0],
    ['two files and a marker', [f('a/.gitkeep'), f('a/x.md'), f('a/b/y.md')], 2],
  ];
  it.each(cases)('%s', (_n, entries, n) => {
    expect(countTreeFiles(buildFileTree(entries)[0])).toBe(n);
  });
});

describe('fileCategory and extensions', () => {
  const cases: Array<[FileEntry, string]> = [
    [f('README'), 'text'],
    [f('data.bin', 'blob'), 'bin'],
    [f('photo.HEIC', 'blob'), 'image'],
    [f('notes/my.folder/README'), 'text'],
    [f('blob-without-ext', 'blob'), 'file'],
    [f('report.pdf', 'blob'), 'document'],
    [f('font.woff2', 'blob'), 'font'],
    [f('clip.m4a', 'blob'), 'media'],
    [f('tiles.pmtiles', 'blob'), 'map tiles'],
    [f('t.tsv'), 'table'],
    [f('log.jsonl'), 'table'],
    [f('a.md'), 'text'],
    [f('main.ts'), 'ts'],
    [f('odd.constructor'), 'constructor'],
    [f('odd.constructor', 'blob'), 'constructor'],
  ];
  it.each(cases)('%o is %s', (entry, category) => {
    expect(fileCategory(entry)).toBe(category);
  });

  it('extension is of the last segment only', () => {
    expect(fileExtension('a.dir/file')).toBe('');
    expect(fileExtension('x/Y.TXT')).toBe('txt');
  });

  it('user files leave out app folders, reserved paths and folder markers', () => {
    const all = [f('a.md'), f('_tqApps/n/data/x'), f('_tq/settings'), f('d/.gitkeep'), f('d/e.md')];
    expect(userFiles(all).map((e) => e.path)).toEqual(['a.md', 'd/e.md']);
  });
});

describe('rename planning', () => {
  const entries = [f('a/x.md'), f('a/sub/y.md'), f('a/.gitkeep'), f('b/x.md'), f('c.md'), f('d.md'), f('notes/n.md')];
  const cases: Array<[string, string | null, string, ReturnType<typeof planRename>]> = [
    ['no target', null, 'x', { kind: 'close' }],
    ['blank text', 'c.md', '   ', { kind: 'close' }],
    ['unchanged', 'c.md', ' c.md ', { kind: 'close' }],
    ['only slashes', 'c.md', '/', { kind: 'close' }],
    ['file, slashes trimmed', 'c.md', ' /docs/c2.md/ ', { kind: 'rename', moves: [['c.md', 'docs/c2.md']] }],
    ['file onto an existing file', 'c.md', 'd.md', { kind: 'collision', message: '"d.md" already exists.' }],
    ['file onto an existing folder', 'c.md', 'notes', { kind: 'collision', message: '"notes" already exists.' }],
    ['folder where one file would land on another: all refused', 'a', 'b', { kind: 'collision', message: '"x.md" already exists.' }],
    ['folder onto an existing file', 'a', 'c.md', { kind: 'collision', message: '"c.md" already exists.' }],
    [
      'folder moves every entry under it, markers included',
      'a',
      'z/a2',
      { kind: 'rename', moves: [['a/x.md', 'z/a2/x.md'], ['a/sub/y.md', 'z/a2/sub/y.md'], ['a/.gitkeep', 'z/a2/.gitkeep']] },
    ],
    ['a prefix that is not a folder is not one', 'no', 'yes', { kind: 'rename', moves: [['no', 'yes']] }],
  ];
  it.each(cases)('%s', (_n, from, text, plan) => {
    expect(planRename(entries, from, text)).toEqual(plan);
  });

  const open: Array<[string | null, string, string, string | null]> = [
    ['a/x.md', 'a', 'b', 'b/x.md'],
    ['a', 'a', 'b', 'b'],
    ['ab/x.md', 'a', 'b', null],
    [null, 'a', 'b', null],
  ];
  it.each(open)('open %s after %s → %s is %s', (openPath, from, to, after) => {
    expect(pathAfterRename(openPath, from, to)).toBe(after);
  });
});

describe('delete planning', () => {
  const cases: Array<[string, FileEntry[], string, ReturnType<typeof planDelete>]> = [
    [
      'a file',
      [f('a.md')],
      'a.md',
      { isFolder: false, targets: ['a.md'], title: 'Delete file?', body: "Delete a.md? This can't be undone." },
    ],
    [
      'a folder holding only its marker',
      [f('e/.gitkeep')],
      'e',
      { isFolder: true, targets: ['e/.gitkeep'], title: 'Delete folder?', body: "Delete folder e? This can't be undone." },
    ],
    [
      'a folder with two files and a marker',
      [f('d/.gitkeep'), f('d/a.md'), f('d/s/b.md'), f('dx.md')],
      'd',
      { isFolder: true, targets: ['d/.gitkeep', 'd/a.md', 'd/s/b.md'], title: 'Delete folder?', body: "Delete folder d and its 2 items? This can't be undone." },
    ],
    [
      'a folder with one file',
      [f('d/a.md')],
      'd',
      { isFolder: true, targets: ['d/a.md'], title: 'Delete folder?', body: "Delete folder d and its 1 item? This can't be undone." },
    ],
  ];
  it.each(cases)('%s', (_n, entries, path, plan) => {
    expect(planDelete(entries, path)).toEqual(plan);
  });
});

describe('paths typed or chosen', () => {
  it.each([
    ['  /notes/todo.md ', 'notes/todo.md'],
    ['   ', ''],
    ['//a', 'a'],
  ])('new file %j → %j', (text, path) => expect(newFilePath(text)).toBe(path));

  it('folder chain', () => {
    expect(folderChain('a/b/c')).toEqual(['a', 'a/b', 'a/b/c']);
  });

  it.each([
    [{ name: 'x.png', webkitRelativePath: '' }, 'x.png'],
    [{ name: 'x.png', webkitRelativePath: 'pics/x.png' }, 'pics/x.png'],
    [{ name: '/y.md' }, 'y.md'],
  ])('upload target of %o is %s', (file, path) => expect(uploadTargetPath(file)).toBe(path));
});
