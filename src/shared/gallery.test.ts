import { describe, expect, it } from 'vitest';
import { isValidHandle, localInstallName, parseGalleryRef } from './gallery.ts';

describe('gallery references', () => {
  it.each([
    ['a1/b', { handle: 'a1', slug: 'b' }],
    ['ab/b@1.2.3', { handle: 'ab', slug: 'b', version: '1.2.3' }],
    ['acme/notes@1.2.3-beta.1', { handle: 'acme', slug: 'notes', version: '1.2.3-beta.1' }],
    ['ab/x@1.0.0@junk', { handle: 'ab', slug: 'x', version: '1.0.0' }],
    ['my-org/app-2', { handle: 'my-org', slug: 'app-2' }],
    ['/b', null],
    ['ab/', null],
    ['ab/b@1.2', null],
    ['A/b', null],
    ['Ab/b', null],
    ['ab-/x', null],
    ['a--b/x', null],
    ['a/b', null],
    ['ab/B', null],
    ['ab', null],
    ['ab/b@', null],
  ])('%s', (text, expected) => {
    expect(parseGalleryRef(text)).toEqual(expected);
  });

  it.each([
    ['ab', true],
    ['a'.repeat(39), true],
    ['a'.repeat(40), false],
    ['a', false],
    ['-ab', false],
    ['a-b-c', true],
    ['a_b', false],
    ['', false],
    ['ab-', false],
    ['a--b', false],
    ['0a', true],
    // Hyphens count toward the 39 characters.
    ['a-'.repeat(19) + 'a', true],
    ['a-'.repeat(19) + 'ab', false],
    ['a-'.repeat(38) + 'a', false],
    [null, false],
  ])('handle %s', (h, ok) => {
    expect(isValidHandle(h)).toBe(ok);
  });

  it('lands a gallery copy in handle.slug', () => {
    expect(localInstallName('acme', 'notes')).toBe('acme.notes');
  });
});
