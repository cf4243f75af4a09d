import { describe, expect, it } from 'vitest';
import { fromDataPath, toDataPath } from './paths.ts';

const DATA = '_tqApps/notes/data/';
const DRAFT = '_tqApps/notes/draft-data/';

describe('toDataPath', () => {
  it.each([
    ['a relative path', 'a/b.txt', DATA, '_tqApps/notes/data/a/b.txt'],
    ['a leading slash', '/a/b.txt', DATA, '_tqApps/notes/data/a/b.txt'],
    ['several leading slashes', '///a/b.txt', DATA, '_tqApps/notes/data/a/b.txt'],
    ['a leading "./"', './a/b.txt', DATA, '_tqApps/notes/data/a/b.txt'],
    ['a leading ".//"', './/a/b.txt', DATA, '_tqApps/notes/data/a/b.txt'],
    ['its own data folder', '_tqApps/notes/data/a/b.txt', DATA, '_tqApps/notes/data/a/b.txt'],
    ['another app\'s data folder', '_tqApps/other/data/a/b.txt', DATA, '_tqApps/notes/data/a/b.txt'],
    ['a draft running', '/a/b.txt', DRAFT, '_tqApps/notes/draft-data/a/b.txt'],
    ['another app\'s data folder in a draft', '_tqApps/other/data/a.txt', DRAFT, '_tqApps/notes/draft-data/a.txt'],
    ['a dot file is not a "./" prefix', '.hidden', DATA, '_tqApps/notes/data/.hidden'],
    ['"../" is kept for the scope check to refuse', '../x', DATA, '_tqApps/notes/data/../x'],
    ['no data folder: as given', '/a/b.txt', null, '/a/b.txt'],
  ])('%s', (_name, path, prefix, expected) => {
    expect(toDataPath(path, prefix)).toBe(expected);
  });

  it('refuses a path that is not text', () => {
    expect(() => toDataPath(42 as unknown as string, DATA)).toThrow('[tq] a file path must be a string');
  });
});

describe('fromDataPath', () => {
  it.each([
    ['inside the data folder', '_tqApps/notes/data/a/b.txt', DATA, 'a/b.txt'],
    ['a Shared File', 'docs/a.md', DATA, 'docs/a.md'],
    ['another app\'s folder', '_tqApps/other/data/a.txt', DATA, '_tqApps/other/data/a.txt'],
    ['the draft folder while the draft runs', '_tqApps/notes/draft-data/x', DRAFT, 'x'],
    ['no data folder', '_tqApps/notes/data/x', null, '_tqApps/notes/data/x'],
  ])('%s', (_name, path, prefix, expected) => {
    expect(fromDataPath(path, prefix)).toBe(expected);
  });

  it('undoes toDataPath for every spelling of one file', () => {
    for (const spelling of ['x/y.txt', '/x/y.txt', './x/y.txt', '_tqApps/other/data/x/y.txt']) {
      expect(fromDataPath(toDataPath(spelling, DATA), DATA)).toBe('x/y.txt');
    }
  });
});
