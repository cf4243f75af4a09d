// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { appIconContent, loadAssetIcon } from './AppIcon';
import { sha256Hex } from '../../shared/crypto.ts';

describe('appIconContent', () => {
  it.each<[string, unknown, unknown]>([
    ['a gallery picture', { kind: 'asset', hash: 'ab'.repeat(32) }, { type: 'asset', src: 'https://svc.example/api/gallery/blob/' + 'ab'.repeat(32), hash: 'ab'.repeat(32) }],
    ['an asset name that is not a digest', { kind: 'asset', hash: 'abc123' }, { type: 'letter' }],
    ['an asset hash that would leave the blob path', { kind: 'asset', hash: '../../x' }, { type: 'letter' }],
    ['a named glyph', { kind: 'lucide', value: 'piggy-bank' }, { type: 'glyph', name: 'piggy-bank' }],
    ['an unknown glyph', { kind: 'lucide', value: 'no-such-icon' }, { type: 'letter' }],
    ['an inherited property name', { kind: 'lucide', value: 'constructor' }, { type: 'letter' }],
    ['a refused svg', { kind: 'svg', value: '<svg onload="x()"></svg>' }, { type: 'letter' }],
    ['null', null, { type: 'letter' }],
    ['another kind', { kind: 'emoji', value: 'x' }, { type: 'letter' }],
  ])('%s', (_n, icon, expected) => {
    expect(appIconContent(icon, 'https://svc.example')).toEqual(expected);
  });

  it('an admitted svg comes back neutralised', () => {
    const d = appIconContent({ kind: 'svg', value: '<svg viewBox="0 0 1 1"><path d="M0" fill="#f00"/></svg>' }, '');
    expect(d.type).toBe('svg');
    expect((d as any).markup).toContain('currentColor');
  });
});

describe('loadAssetIcon', () => {
  const png = new Uint8Array([137, 80, 78, 71, 1, 2, 3]);
  const answer = (status: number, bytes: Uint8Array) => async () => ({ status, arrayBuffer: async () => bytes.slice().buffer });
  // In this order: a failed load is forgotten, so the next case fetches again.
  it.each<[string, number, Uint8Array, boolean]>([
    ['bytes that differ from the digest', 200, new Uint8Array([1]), false],
    ['a refusal', 404, png, false],
    ['bytes with the digest asked for', 200, png, true],
  ])('%s', async (_n, status, bytes, shown) => {
    const hash = await sha256Hex(png);
    const url = await loadAssetIcon('https://svc.example/api/gallery/blob/' + hash, hash, answer(status, bytes));
    expect(url !== null && url.startsWith('blob:')).toBe(shown);
  });
});
