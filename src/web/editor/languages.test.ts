import { describe, expect, it } from 'vitest';
import { isMarkdownPath, languageForPath, languageKind } from './languages.ts';

describe('languageKind', () => {
  it.each([
    ['index.html', 'html'],
    ['page.HTM', 'html'],
    ['a/b/style.css', 'css'],
    ['tq.json', 'json'],
    ['README.md', 'markdown'],
    ['notes.MD', 'markdown'],
    ['main.js', 'javascript'],
    ['worker.mjs', 'javascript'],
    ['config.cjs', 'javascript'],
    ['App.jsx', 'jsx'],
    ['lib.ts', 'typescript'],
    ['View.tsx', 'tsx'],
    ['archive.tar.gz', null],
    ['Makefile', null],
    ['dir.js/readme', null],
    ['.json', 'json'],
  ])('%s → %s', (path, kind) => {
    expect(languageKind(path)).toBe(kind);
  });
});

describe('isMarkdownPath', () => {
  it.each([
    ['notes.md', true],
    ['notes.MD', false],
    ['notes.md.txt', false],
    ['md', false],
  ])('%s → %s', (path, md) => expect(isMarkdownPath(path)).toBe(md));
});

describe('languageForPath', () => {
  it.each([
    ['a.ts', 'typescript'],
    ['a.tsx', 'typescript'],
    ['a.jsx', 'javascript'],
    ['a.css', 'css'],
    ['a.json', 'json'],
    ['a.html', 'html'],
    ['a.md', 'markdown'],
  ])('%s loads the %s language', async (path, name) => {
    const support = await languageForPath(path);
    expect(support?.language.name).toBe(name);
  });

  it('a path without a language loads nothing', async () => {
    expect(await languageForPath('data.bin')).toBeNull();
  });
});
