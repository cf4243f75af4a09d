// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { appIconContent } from './AppIcon';

describe('appIconContent', () => {
  it.each<[string, unknown, unknown]>([
    ['a gallery picture', { kind: 'asset', hash: 'abc123' }, { type: 'asset', src: 'https://svc.example/api/gallery/blob/abc123' }],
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
