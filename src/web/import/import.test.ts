import { describe, expect, it } from 'vitest';
import { memoryFiles } from '../../shared/testing/memory-files.ts';
import { MAX_FILE_BYTES } from '../../shared/limits.ts';
import { fakeDataTransfer, fakeFolder } from './fixtures.ts';
import {
  captureDrop,
  droppedFileItems,
  importSizeText,
  importSummary,
  mapWithConcurrency,
  previewLines,
  readDroppedFolder,
  readFolderEntry,
  uploadFailureText,
  uploadFileList,
  uploadIntoFolder,
  writeImportedFile,
  type ImportItem,
} from './import.ts';

// A project folder of 20 files as a person would drop it: sources, docs and
// the usual clutter the ignore list is for.
const PROJECT: Record<string, string> = {
  'README.md': '# Trip\n',
  'build.txt': 'not a build folder',
  'debug.log': 'noise',
  '.env': 'SECRET=1',
  '.env.local': 'SECRET=2',
  '.DS_Store': 'x',
  '.git/config': '[core]',
  '.git/HEAD': 'ref: main',
  'node_modules/x.js': 'module.exports = 1',
  'node_modules/y/index.js': '',
  'src/a.js': 'export const a = 1;',
  'src/b.pyc': 'compiled',
  'src/lib/util.ts': 'export {}',
  'src/lib/dist/bundle.js': 'nested dist is skipped too',
  'src/__pycache__/m.cpython.pyc': '',
  'docs/guide.md': 'guide',
  'docs/img/map.png': 'png bytes',
  'docs/notes.dat': 'text\u0000with a zero',
  'dist/app.js': 'out',
  'assets/logo.svg': '<svg/>',
};

const KEPT = ['README.md', 'assets/logo.svg', 'build.txt', 'docs/guide.md', 'docs/img/map.png', 'docs/notes.dat', 'src/a.js', 'src/lib/util.ts'];

describe('reading a dropped folder', () => {
  it('keeps the folder structure and leaves out every ignored path of a 20-file folder', async () => {
    expect(Object.keys(PROJECT)).toHaveLength(20);
    const tree = fakeFolder('trip', PROJECT);
    const { folderName, files } = await readFolderEntry(tree.root);
    expect(folderName).toBe('trip');
    expect(files.map((f) => f.path).sort()).toEqual(KEPT);
    for (const item of files) expect(item.sizeBytes).toBe(new Blob([PROJECT[item.path]]).size);
  });

  it('never enters an ignored folder', async () => {
    const tree = fakeFolder('trip', PROJECT);
    await readFolderEntry(tree.root);
    for (const skipped of ['.git', 'node_modules', 'node_modules/y', 'src/lib/dist', 'src/__pycache__', 'dist']) {
      expect(tree.opened.has(skipped), skipped).toBe(false);
    }
    expect(tree.opened.has('src/lib')).toBe(true);
  });

  it.each([
    ['entries in batches of one', 1],
    ['one batch holding everything', 100],
  ])('reads every entry with %s', async (_name, batch) => {
    const { files } = await readFolderEntry(fakeFolder('trip', PROJECT, batch).root);
    expect(files.map((f) => f.path).sort()).toEqual(KEPT);
  });

  it('lists a folder before its next sibling', async () => {
    const { files } = await readFolderEntry(fakeFolder('p', { 'a/1.md': '', 'a/b/2.md': '', 'c.md': '' }).root);
    expect(files.map((f) => f.path)).toEqual(['a/1.md', 'a/b/2.md', 'c.md']);
  });

  it.each([
    { name: 'no items', entries: [], folder: null },
    { name: 'a file first', entries: ['file', 'dir'], folder: null },
    { name: 'an item without an entry', entries: [null], folder: null },
    { name: 'a folder first, files after it', entries: ['dir', 'file'], folder: 'trip' },
  ] as const)('a drop of $name', async ({ entries, folder }) => {
    const dir = fakeFolder('trip', { 'a.md': 'x' }).root;
    const file = { name: 'loose.md', isFile: true, isDirectory: false } as FileSystemEntry;
    const dt = fakeDataTransfer(entries.map((e) => (e === 'dir' ? dir : e === 'file' ? file : null)));
    expect(captureDrop(dt).folder?.name ?? null).toBe(folder);
    const read = await readDroppedFolder(dt);
    expect(read?.folderName ?? null).toBe(folder);
    if (read) expect(read.files.map((f) => f.path)).toEqual(['a.md']);
  });

  it('places loose files at their relative path or their name, without a leading "/"', () => {
    const plain = new File(['a'], 'a.md');
    const nested = new File(['b'], 'b.md');
    Object.defineProperty(nested, 'webkitRelativePath', { value: '/notes/b.md' });
    // Loose files are not filtered: the person picked each one.
    const log = new File(['c'], 'debug.log');
    expect(droppedFileItems([plain, nested, log]).map((i) => i.path)).toEqual(['a.md', 'notes/b.md', 'debug.log']);
  });
});

/** A blob whose bytes must never be read: only its size is known. */
function hugeBlob(size: number): Blob {
  const never = () => Promise.reject(new Error('read the whole file'));
  const fake = { size, type: '', arrayBuffer: never, text: never, bytes: never, stream: () => { throw new Error('read'); } };
  return { ...fake, slice: () => new Blob([new Uint8Array([0, 1, 2])]) } as unknown as Blob;
}

describe('writing one file', () => {
  it.each([
    { path: 'notes/a.md', content: '# hi', stored: 'text' },
    { path: 'notes.dat', content: 'looks like text\u0000but is not', stored: 'blob' },
    { path: 'photo.png', content: 'plain words', stored: 'blob' },
    { path: 'PHOTO.JPG', content: 'plain words', stored: 'blob' },
    { path: '_tqApps/todo/code/index.js', content: 'console.log(1)', stored: 'blob' },
    { path: 'data.bin', content: 'no zero in here', stored: 'text' },
  ])('$path is stored as $stored', async ({ path, content, stored }) => {
    const fs = memoryFiles();
    await writeImportedFile(fs, path, new Blob([content]));
    if (stored === 'text') expect(fs.texts.get(path)).toBe(content);
    else expect(new TextDecoder().decode(fs.blobs.get(path))).toBe(content);
  });

  it('only looks at the first 8,192 bytes to tell text from binary', async () => {
    const fs = memoryFiles();
    const late = 'a'.repeat(8192) + '\u0000';
    await writeImportedFile(fs, 'late-zero.txt', new Blob([late]));
    expect(fs.texts.get('late-zero.txt')).toBe(late);
  });

  it.each([
    { name: 'a blob path', path: 'movie.mp4' },
    { name: 'binary content', path: 'disk.img' },
  ])('refuses $name over the synced-file limit without reading it', async ({ path }) => {
    const fs = memoryFiles();
    await expect(writeImportedFile(fs, path, hugeBlob(MAX_FILE_BYTES + 1))).rejects.toThrow(
      'This file is over the 100MB limit for synced files.',
    );
    expect(fs.log).toEqual([]);
  });

  it.each([
    { name: 'a text over a text', before: 'text', path: 'a.md', content: 'new', stored: 'text' },
    { name: 'a text over a longer text', before: 'text', path: 'a.md', content: 'x', stored: 'text' },
    { name: 'a blob over a blob', before: 'blob', path: 'a.png', content: 'new', stored: 'blob' },
    { name: 'binary content over a text', before: 'text', path: 'a.md', content: 'b\u0000', stored: 'blob' },
  ])('an existing file at the path is replaced: $name', async ({ before, path, content, stored }) => {
    const fs = memoryFiles();
    if (before === 'text') await fs.writeFile(path, 'the old content, longer than the new');
    else await fs.writeBlob(path, new Uint8Array([9, 9, 9, 9]));
    await writeImportedFile(fs, path, new Blob([content]));
    expect(fs.paths()).toEqual([path]);
    if (stored === 'text') expect(fs.texts.get(path)).toBe(content);
    else expect(new TextDecoder().decode(fs.blobs.get(path))).toBe(content);
  });
});

const item = (path: string, content = 'x'): ImportItem => ({ path, file: new Blob([content]) });

describe('writing a list', () => {
  it('keeps at most four writes in flight and reports progress after each', async () => {
    let inFlight = 0;
    let most = 0;
    const release: (() => void)[] = [];
    const files = {
      writeFile: async () => {
        inFlight++;
        most = Math.max(most, inFlight);
        await new Promise<void>((r) => release.push(r));
        inFlight--;
      },
      writeBlob: async () => {},
    };
    const progress: [number, number][] = [];
    const items = Array.from({ length: 10 }, (_, i) => item(`f${i}.md`));
    const run = uploadFileList(files, items, (d, t) => progress.push([d, t]));
    while (progress.length < items.length) {
      await new Promise((r) => setTimeout(r, 0));
      release.splice(0).forEach((r) => r());
    }
    expect(await run).toEqual([]);
    expect(most).toBe(4);
    expect(progress).toEqual(items.map((_, i) => [i + 1, 10]));
  });

  it('collects each failure by path and carries on with the rest', async () => {
    const fs = memoryFiles();
    const files = {
      writeFile: async (path: string, text: string) => {
        if (path === 'bad.md') throw new Error('refused by the service');
        if (path === 'quiet.md') throw new Error('');
        await fs.writeFile(path, text);
      },
      writeBlob: fs.writeBlob,
    };
    const failures = await uploadFileList(files, [item('a.md'), item('bad.md'), item('quiet.md'), item('big.png'), item('b.md')]);
    expect(failures).toEqual([
      { path: 'bad.md', error: 'refused by the service' },
      { path: 'quiet.md', error: 'Upload failed' },
    ]);
    expect(fs.paths()).toEqual(['a.md', 'b.md', 'big.png']);
  });

  it('copies a read folder under its name, keeping its structure', async () => {
    const fs = memoryFiles();
    const { folderName, files } = await readFolderEntry(fakeFolder('trip', PROJECT).root);
    const failures = await uploadIntoFolder(fs, folderName, files);
    expect(failures).toEqual([]);
    expect(fs.paths()).toEqual(KEPT.map((p) => 'trip/' + p).sort());
    expect(fs.texts.get('trip/src/lib/util.ts')).toBe('export {}');
    expect([...fs.blobs.keys()].sort()).toEqual(['trip/docs/img/map.png', 'trip/docs/notes.dat']);
  });
});

describe('mapWithConcurrency', () => {
  it('gives results in input order whatever order the calls end in', async () => {
    const delays = [30, 0, 10, 5, 0];
    const out = await mapWithConcurrency(delays, 2, (ms, i) => new Promise<string>((r) => setTimeout(() => r(`${i}:${ms}`), ms)));
    expect(out).toEqual(['0:30', '1:0', '2:10', '3:5', '4:0']);
  });

  it('rejects with the first failure', async () => {
    await expect(mapWithConcurrency([1, 2, 3], 4, async (n) => {
      if (n === 2) throw new Error('two');
      return n;
    })).rejects.toThrow('two');
  });

  it.each([
    { limit: 0, count: 3, expected: 1 },
    { limit: 4, count: 2, expected: 2 },
    { limit: 4, count: 0, expected: 0 },
  ])('limit $limit over $count items starts $expected at once', async ({ limit, count, expected }) => {
    let started = 0;
    const gate = new Promise<void>(() => {});
    void mapWithConcurrency(Array.from({ length: count }), limit, () => {
      started++;
      return gate;
    });
    await Promise.resolve();
    expect(started).toBe(expected);
  });
});

describe('texts', () => {
  const failures = (n: number) => Array.from({ length: n }, (_, i) => ({ path: `p${i + 1}`, error: 'x' }));
  it.each([
    [[{ path: 'notes/a.md', error: 'x' }], '1 file failed to upload: notes/a.md'],
    [failures(3), '3 files failed to upload: p1, p2, p3'],
    [failures(4), '4 files failed to upload: p1, p2, p3 and 1 more'],
    [failures(6), '6 files failed to upload: p1, p2, p3 and 3 more'],
  ])('failure summary %#', (list, text) => {
    expect(uploadFailureText(list)).toBe(text);
  });

  it.each([
    [0, '0 B'],
    [500, '500 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.0 MB'],
    [5 * 1_048_576 + 104_858, '5.1 MB'],
  ])('%d bytes read as %s', (bytes, text) => {
    expect(importSizeText(bytes)).toBe(text);
  });

  it.each([
    [[item('a.md', 'x'.repeat(500))], '1 file (500 B)'],
    [[item('a.md', 'x'.repeat(1000)), item('b.md', 'y'.repeat(536))], '2 files (1.5 KB)'],
  ])('summary %#', (items, text) => {
    expect(importSummary(items)).toBe(text);
  });

  it.each([
    { count: 50, shown: 50, more: null },
    { count: 51, shown: 50, more: '…and 1 more' },
    { count: 120, shown: 50, more: '…and 70 more' },
  ])('a preview of $count paths shows $shown', ({ count, shown, more }) => {
    const lines = previewLines(Array.from({ length: count }, (_, i) => item(`f${i}.md`)));
    expect(lines.paths).toHaveLength(shown);
    expect(lines.paths[0]).toBe('f0.md');
    expect(lines.more).toBe(more);
  });
});
