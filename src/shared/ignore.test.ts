import { describe, expect, it } from 'vitest';
import { BINARY_EXTENSIONS, IGNORE_PATTERNS, isAppCodePath, isBinaryPath, isBlobEntry, isBlobPath, isIgnoredPath, looksBinary } from './ignore.ts';

describe('blob rules', () => {
  it('has the full lists', () => {
    expect(new Set(BINARY_EXTENSIONS).size).toBe(42);
    expect(new Set(IGNORE_PATTERNS).size).toBe(23);
  });

  it.each([
    ['Photo.JPG', true, true],
    ['Makefile', false, false],
    ['notes/a.md', false, false],
    ['archive.tar.gz', true, true],
    ['_tqApps/todo/code/1.0.0/index.html', false, true],
    ['_tqApps/todo/data/a.json', false, false],
    ['_tqApps/code/x.html', false, false],
  ])('%s', (path, binary, blob) => {
    expect(isBinaryPath(path)).toBe(binary);
    expect(isBlobPath(path)).toBe(blob);
  });

  it('treats a blob kind as a blob whatever the path', () => {
    expect(isBlobEntry('readme.md', 'blob')).toBe(true);
    expect(isBlobEntry('readme.md', undefined)).toBe(false);
    expect(isAppCodePath('_tqApps/a/code/')).toBe(true);
  });

  it('looks for a zero byte only in the first 8 KiB', () => {
    const late = new Uint8Array(9000).fill(65);
    late[8500] = 0;
    const early = new Uint8Array(100).fill(65);
    early[50] = 0;
    expect(looksBinary(late)).toBe(false);
    expect(looksBinary(early)).toBe(true);
    expect(looksBinary(new Uint8Array(0))).toBe(false);
  });
});

describe('isIgnoredPath', () => {
  it.each([
    ['src/.env.local', true],
    ['app.log.txt', false],
    ['logs/app.log', true],
    ['dist/a.js', true],
    ['a/dist/b.js', true],
    ['distribution/a.js', false],
    ['.git/config', true],
    ['x/node_modules/y/z.js', true],
    ['src/main.pyc', true],
    ['src/pyc/main.py', false],
    ['notes/today.md', false],
  ])('%s', (path, ignored) => {
    expect(isIgnoredPath(path)).toBe(ignored);
  });

  it('treats regex characters in patterns literally', () => {
    expect(isIgnoredPath('a+b.c', ['a+b.*'])).toBe(true);
    expect(isIgnoredPath('aab.c', ['a+b.*'])).toBe(false);
    expect(isIgnoredPath('anything', ['*'])).toBe(true);
  });
});
