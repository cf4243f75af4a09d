import { describe, expect, it } from 'vitest';
import { addTags, bumpPatch, compactCount, normalizeTag, slugFromAppName } from './format.ts';

describe('gallery text rules', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1k'],
    [1049, '1k'],
    [1050, '1.1k'],
    [1250, '1.3k'],
    [12345, '12.3k'],
  ])('compactCount(%d)', (n, text) => {
    expect(compactCount(n)).toBe(text);
  });

  it.each([
    ['1.2.3', '1.2.4'],
    ['1.2.9-beta.1', '1.2.10'],
    ['0.0.0', '0.0.1'],
    ['draft', 'draft'],
    ['1.2', '1.2'],
  ])('bumpPatch(%s)', (v, next) => {
    expect(bumpPatch(v)).toBe(next);
  });

  it.each([
    ['Hello', 'hello'],
    ['  Two Words ', 'two-words'],
    ['--a__b--', 'a-b'],
    ['x'.repeat(30), 'x'.repeat(24)],
    ['!!!', ''],
  ])('normalizeTag(%s)', (piece, tag) => {
    expect(normalizeTag(piece)).toBe(tag);
  });

  it.each([
    [[], 'Hello, World', ['hello', 'world']],
    [['hello'], 'hello HELLO new', ['hello', 'new']],
    [['a'], ' , ', ['a']],
  ])('addTags(%j, %s)', (tags, input, out) => {
    expect(addTags(tags, input)).toEqual(out);
  });

  it.each([
    ['acme.notes', 'notes'],
    ['My App', 'my-app'],
    ['a.b.Mixed_Case', 'mixed-case'],
    ['...', 'app'],
    ['--x--', 'x'],
  ])('slugFromAppName(%s)', (name, slug) => {
    expect(slugFromAppName(name)).toBe(slug);
  });
});
