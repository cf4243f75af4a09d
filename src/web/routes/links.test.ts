import { describe, expect, it } from 'vitest';
import {
  appBuildHref,
  appHref,
  appRunHref,
  appsBrowseHref,
  appsHref,
  appsTabFromQuery,
  deepLinkFor,
  fileHref,
  parseWorkspaceRoute,
  withoutTabQuery,
  withQuery,
} from './links';
import { parseDeepLink } from './deep-links';

describe('parseWorkspaceRoute', () => {
  it.each<[string, Record<string, unknown>]>([
    ['/w/abc', { wsId: 'abc', selectedPath: null, appName: null, isApps: false }],
    ['/w/abc/f/notes/todo%20list.md', { wsId: 'abc', selectedPath: 'notes/todo list.md' }],
    ['/w/abc/f/a%2Fb', { selectedPath: 'a/b' }],
    ['/w/abc/app/my%20app', { appName: 'my app' }],
    ['/w/abc/app/x/y', { appName: null }],
    ['/w/abc/diagnostics', { isDiagnostics: true }],
    ['/w/abc/usage', { isUsage: true }],
    ['/w/abc/e2ee-test', { isE2eeTest: true }],
    ['/w/abc/e2ee-verify', { isE2eeVerify: true }],
    ['/w/abc/docs', { isDocs: true }],
    ['/w/abc/settings', { isSettings: true }],
    ['/w/abc/settings/x', { isSettings: false }],
    ['/w/abc/people', { isPeople: true }],
    ['/w/abc/shared', { isShared: true }],
    ['/w/abc/shared/x', { isShared: false }],
    ['/w/abc/apps', { appsView: 'library', isApps: true, appsDetailName: null }],
    ['/w/abc/apps/studio', { appsView: 'library' }],
    ['/w/abc/apps/browse', { appsView: 'gallery' }],
    ['/w/abc/apps/notes', { appsView: 'app', appsDetailName: 'notes' }],
    ['/w/abc/apps/a%2Eb/build', { appsView: 'build', appsDetailName: 'a.b' }],
    ['/w/x/apps/browse/build', { appsView: null, isApps: false, appsDetailName: null }],
    ['/w/x/apps/studio/build', { appsView: null }],
    ['/w/abc?v=1', { wsId: 'abc' }],
    ['/settings/ws/abc', { wsId: null, isSettings: false }],
    ['/w', { wsId: null }],
    ['/w/', { wsId: null }],
  ])('%s', (path, expected) => {
    expect(parseWorkspaceRoute(path)).toMatchObject(expected);
  });

  it.each(['/w/a/f/%E0%A4%A', '/w/a/app/%zz', '/w/a/apps/%/build'])('throws on malformed encoding: %s', (path) => {
    expect(() => parseWorkspaceRoute(path)).toThrow(URIError);
  });
});

describe('link builders', () => {
  it.each<[string, string, string]>([
    ['file', fileHref('w1', 'notes/a b#1?.md'), '/w/w1/f/notes/a%20b%231%3F.md'],
    ['app frame', appRunHref('w1', 'my app'), '/w/w1/app/my%20app'],
    ['app frame with version', appRunHref('w1', 'notes', '1.0.0-rc&x'), '/w/w1/app/notes?v=1.0.0-rc%26x'],
    ['apps list with query', appsHref('w1', { new: '1', door: '', tab: null, q: 'a b' }), '/w/w1/apps?new=1&q=a+b'],
    ['apps list without query', appsHref('w1'), '/w/w1/apps'],
    ['gallery', appsBrowseHref('w1', { q: 'x' }), '/w/w1/apps/browse?q=x'],
    ['app page', appHref('w1', 'a/b'), '/w/w1/apps/a%2Fb'],
    ['build page', appBuildHref('w1', 'notes'), '/w/w1/apps/notes/build'],
    ['deep link', deepLinkFor('/w/w1/app/notes?v=1'), 'tq://w/w1/app/notes?v=1'],
  ])('%s', (_n, got, expected) => {
    expect(got).toBe(expected);
  });

  it('a file link reads back to the same path', () => {
    for (const p of ['a.md', 'dir/sub/x y.txt', 'weird/%41.md', 'ü/ß.md']) {
      expect(parseWorkspaceRoute(fileHref('w', p)).selectedPath).toBe(p);
    }
  });

  it('query helpers', () => {
    expect(withQuery({})).toBe('');
    expect(withQuery(null)).toBe('');
    expect(appsTabFromQuery('?tab=gallery')).toBe('gallery');
    expect(appsTabFromQuery(new URLSearchParams('view=gallery'))).toBe('gallery');
    expect(appsTabFromQuery('tab=library')).toBeNull();
    expect(withoutTabQuery('?tab=gallery&q=1&view=x&door=url')).toEqual({ q: '1', door: 'url' });
  });
});

describe('parseDeepLink', () => {
  it.each<[string, unknown, string | null]>([
    ['app with query', 'tq://w/abc/app/notes?v=1.2.0', '/w/abc/app/notes?v=1.2.0'],
    ['one slash', 'tq:/w/abc', '/w/abc'],
    ['no slash', 'tq:w/abc', '/w/abc'],
    ['three slashes', 'tq:///w/abc', '/w/abc'],
    ['upper-case scheme', 'TQ://w/abc', '/w/abc'],
    ['mixed-case scheme', 'Tq://w/abc', '/w/abc'],
    ['white space around', '  tq://w/abc \t', '/w/abc'],
    ['fragment kept, nothing decoded', 'tq://w/abc/f/a%20b#x', '/w/abc/f/a%20b#x'],
    ['bare scheme with slashes', 'tq://', null],
    ['bare scheme', 'tq:', null],
    ['backslash', 'tq://w\\abc', null],
    ['unknown prefix', 'tq://unknown/x', null],
    ['prefix alone', 'tq://w', '/w'],
    ['settings', 'tq://settings', '/settings'],
    ['settings with a suffix', 'tq://settingsx', null],
    ['settings sub-page', 'tq://settings/ws/a/details', '/settings/ws/a/details'],
    ['query right after a prefix', 'tq://help?x=1', '/help?x=1'],
    ['other program prefix', 'tq://login', '/login'],
    ['line break', 'tq://w/abc\n/x', null],
    ['carriage return', 'tq://w/a\rb', null],
    ['another scheme', 'https://w/abc', null],
    ['scheme not at the start', 'x tq://w/abc', null],
    ['not text', 42, null],
    ['null', null, null],
  ])('%s', (_n, input, expected) => {
    expect(parseDeepLink(input)).toBe(expected);
  });

  it.each([
    '/home', '/builder', '/help', '/library', '/new', '/login', '/register', '/forgot-password', '/reset-password',
    '/email-verified', '/desktop-auth', '/invite', '/accept-invitation', '/gallery', '/demo', '/superadmin', '/settings',
    '/dev', '/w',
  ])('accepts the prefix %s alone and with a sub-path', (prefix) => {
    expect(parseDeepLink('tq:/' + prefix)).toBe(prefix);
    expect(parseDeepLink('tq:/' + prefix + '/x')).toBe(prefix + '/x');
    expect(parseDeepLink('tq:/' + prefix + 'x')).toBeNull();
  });
});
