import { describe, expect, it } from 'vitest';
import { LINE_DIFF_CAP, diffCounts, diffFileMaps, diffLines, type LineChange } from './diff.ts';

const show = (d: LineChange[]) => d.map((c) => (c.kind === 'same' ? ' ' : c.kind === 'add' ? '+' : '-') + c.text);

describe('diffLines', () => {
  it.each([
    ['one changed line', 'a\nb\nc\n', 'a\nx\nc\n', [' a', '-b', '+x', ' c']],
    ['equal texts', 'a\nb', 'a\nb', [' a', ' b']],
    ['from nothing', '', 'a\nb\n', ['+a', '+b']],
    ['to nothing', 'a\nb\n', '', ['-a', '-b']],
    ['an insertion in the middle', 'a\nc\n', 'a\nb\nc\n', [' a', '+b', ' c']],
    ['common runs do not overlap', 'a\na\n', 'a\n', [' a', '-a']],
    ['a moved line', 'a\nb\nc\nd\n', 'a\nc\nb\nd\n', [' a', '-b', ' c', '+b', ' d']],
    ['a trailing newline only', 'a', 'a\n', [' a']],
  ])('%s', (_n, a, b, expected) => {
    expect(show(diffLines(a, b))).toEqual(expected);
  });

  it('counts added and removed lines for the header', () => {
    expect(diffCounts(diffLines('a\nb\nc\n', 'a\nx\nc\n'))).toEqual({ added: 1, removed: 1 });
  });

  it('shows a middle above the cap as a whole replacement', () => {
    const n = 2000;
    const old = Array.from({ length: n }, (_, i) => (i === 0 || i === n - 1 ? 'edge' : 'old ' + i)).join('\n');
    const next = Array.from({ length: n }, (_, i) => (i === 0 || i === n - 1 ? 'edge' : 'new ' + i)).join('\n');
    const d = diffLines(old, next);
    expect(n - 2).toBeGreaterThan(LINE_DIFF_CAP);
    const kinds = d.map((c) => c.kind);
    expect(kinds[0]).toBe('same');
    expect(kinds.at(-1)).toBe('same');
    expect(kinds.slice(1, 1 + 1998).every((k) => k === 'del')).toBe(true);
    expect(kinds.slice(1999, 1999 + 1998).every((k) => k === 'add')).toBe(true);
    expect(d).toHaveLength(1 + 1998 + 1998 + 1);
  });

  it('still aligns a middle of exactly the cap', () => {
    const old = Array.from({ length: LINE_DIFF_CAP }, (_, i) => 'l' + i);
    const next = [...old];
    next[0] = 'first';
    next[LINE_DIFF_CAP - 1] = 'last';
    const d = diffLines(old.join('\n'), next.join('\n'));
    expect(diffCounts(d)).toEqual({ added: 2, removed: 2 });
  });
});

describe('diffFileMaps', () => {
  it('lists added, removed and changed paths in path order and skips equal ones', () => {
    expect(diffFileMaps({ 'b.js': '1', 'a.js': '2', 'same.css': '3' }, { 'c.js': '9', 'a.js': '5', 'same.css': '3' })).toEqual([
      { path: 'a.js', kind: 'changed' },
      { path: 'b.js', kind: 'removed' },
      { path: 'c.js', kind: 'added' },
    ]);
    expect(diffFileMaps({ x: '1' }, { x: '1' })).toEqual([]);
  });
});
