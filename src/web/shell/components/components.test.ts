import { describe, expect, it } from 'vitest';
import { PERSON_COLORS, initialOf, personColor } from './Avatar';
import { openExternal, sanitizeExternalUrl } from './open-external';
import { workspaceDotGeometry } from './WorkspaceAvatar';

describe('personColor', () => {
  // Fixed colours: the same name must keep its colour on every device and
  // after any rewrite of the rule ("Ada": ((65·31)+100)·31+97 = 65662, mod 8 = 6).
  it.each<[string, string]>([
    ['Ada', 'oklch(0.60 0.16 280)'],
    ['Bo', 'oklch(0.60 0.16 250)'],
    ['Cleo', 'oklch(0.65 0.14 150)'],
    ['Zoë', 'oklch(0.60 0.16 280)'],
    ['ada@example.com', 'oklch(0.65 0.14 150)'],
    // The hash wraps to a negative 32-bit value (-878886773): its magnitude picks.
    ['Ada Lovelace', 'oklch(0.60 0.16 250)'],
    ['Grace Hopper', 'oklch(0.60 0.14 210)'],
    ['x'.repeat(40), 'oklch(0.65 0.14 30)'],
  ])('%j', (name, colour) => {
    expect(personColor(name)).toBe(colour);
  });
  it('an empty name gives the first colour and no initial', () => {
    expect(personColor('')).toBe(PERSON_COLORS[0]);
    expect(initialOf('')).toBe('');
    expect(initialOf('ada')).toBe('A');
    expect(initialOf('😀x')).toBe('😀');
  });
});

describe('workspaceDotGeometry', () => {
  it.each<[number, { dot: number; gap: number; centre: number; cut: number }]>([
    [28, { dot: 10, gap: 2, centre: 25, cut: 6.5 }],
    [32, { dot: 11, gap: 2, centre: 28.5, cut: 7 }],
    [10, { dot: 5, gap: 1, centre: 8.5, cut: 4 }],
  ])('size %i', (size, expected) => {
    expect(workspaceDotGeometry(size)).toEqual(expected);
  });
});

describe('openExternal', () => {
  it.each<[string, string | null]>([
    ['https://example.com/a?b#c', 'https://example.com/a?b#c'],
    ['http://example.com', 'http://example.com'],
    ['mailto:ada@example.com', 'mailto:ada@example.com'],
    ['https://localhost:5173/register', 'http://localhost:5173/register'],
    ['file:///etc/passwd', null],
    ['javascript:alert(1)', null],
    ['tq://w/abc', null],
    ['ftp://example.com', null],
    ['https://exa\nmple.com', null],
    ['not a url', null],
    ['https://' + 'a'.repeat(4100) + '.com', null],
  ])('%s', async (url, expected) => {
    const opened: string[] = [];
    const ok = await openExternal(url, 'desktop', async (u) => void opened.push(u));
    expect(ok).toBe(expected !== null);
    expect(opened).toEqual(expected === null ? [] : [expected]);
  });

  it('passes a failing open command on as a rejection', async () => {
    await expect(openExternal('https://example.com', 'desktop', async () => Promise.reject('xdg-open failed'))).rejects.toBe(
      'xdg-open failed',
    );
  });

  it('sanitizeExternalUrl wants a host for web links', () => {
    expect(sanitizeExternalUrl('https:')).toBeNull();
    expect(sanitizeExternalUrl(5)).toBeNull();
  });
});
