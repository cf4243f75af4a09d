import { describe, expect, it } from 'vitest';
import {
  appActiveHosts,
  appDefaultGrants,
  appHue,
  canonicalAppHost,
  hashHue,
  hostLabel,
  isProtectedAppPath,
  isSharedPath,
  isValidScope,
  parseAppHosts,
  sanitizeAppHosts,
  scopesAllow,
  type AppScope,
} from './app-scope';

describe('scopesAllow with the default grants of app "notes"', () => {
  const scopes = appDefaultGrants('notes');
  const cases: [string, string, boolean, boolean][] = [
    ['own data, read', '_tqApps/notes/data/a.json', false, true],
    ['own data, write', '_tqApps/notes/data/a.json', true, true],
    ['own data, nested write', '_tqApps/notes/data/x/y/z.txt', true, true],
    ['own install record, read', '_tqApps/notes/installed.json', false, false],
    ['own install record, write', '_tqApps/notes/installed.json', true, false],
    ['own code, write', '_tqApps/notes/code/1.0.0/index.html', true, false],
    ['shared file, read', 'notes/todo.md', false, true],
    ['shared file, write', 'notes/todo.md', true, false],
    ['other app data, read', '_tqApps/other/data/a.json', false, false],
    ['platform file, read', '_tq/settings.json', false, false],
    ['platform folder itself', '_tq', false, false],
    ['empty path', '', false, false],
    ['rooted path', '/notes/todo.md', false, false],
    ['backslash', 'notes\\todo.md', false, false],
    ['dot segment', 'notes/./todo.md', false, false],
    ['dot-dot escape from own data', '_tqApps/notes/data/../installed.json', false, false],
    ['dot-dot at the start', '../x', false, false],
    ['empty segment is not refused', 'notes//todo.md', false, true],
    ['draft data is not own data', '_tqApps/notes/draft-data/a', true, false],
  ];
  it.each(cases)('%s', (_name, path, write, expected) => {
    expect(scopesAllow(scopes, path, write)).toBe(expected);
  });

  it('draft grants cover the draft data folder instead', () => {
    const draft = appDefaultGrants('notes', { draft: true });
    expect(scopesAllow(draft, '_tqApps/notes/draft-data/a', true)).toBe(true);
    expect(scopesAllow(draft, '_tqApps/notes/data/a', true)).toBe(false);
  });
});

describe('scopesAllow with other scope kinds', () => {
  const ext: AppScope[] = [{ kind: 'ext', ext: 'MD', mode: 'readwrite' }];
  const cases: [string, AppScope[], string, boolean, boolean][] = [
    ['ext matches case-insensitively', ext, 'docs/Read.Md', true, true],
    ['ext needs the dot', ext, 'docs/readmd', false, false],
    ['ext covers only shared files', ext, '_tqApps/x/data/a.md', false, false],
    ['read scope never writes', [{ kind: 'prefix', prefix: 'docs/', mode: 'read' }], 'docs/a', true, false],
    ['prefix read', [{ kind: 'prefix', prefix: 'docs/', mode: 'read' }], 'docs/a', false, true],
    ['no scopes', [], 'docs/a', false, false],
    ['protected path beats a broad write grant', [{ kind: 'prefix', prefix: 'x/', mode: 'readwrite' }, { kind: 'ext', ext: 'json', mode: 'readwrite' }], '_tqApps/a/installed.json', true, false],
  ];
  it.each(cases)('%s', (_n, scopes, path, write, expected) => {
    expect(scopesAllow(scopes, path, write)).toBe(expected);
  });
});

describe('path classes', () => {
  it.each([
    ['notes/a.md', true, false],
    ['_tq', false, false],
    ['_tqApps', false, false],
    ['_tqx/a', true, false],
    ['_tq/a', false, true],
    ['_tqApps/a/installed.json', false, true],
    ['_tqApps/a/b/installed.json', false, false],
    ['_tqApps/a/code/v/x', false, true],
    ['_tqApps/a/data/x', false, false],
  ])('%s shared=%s protected=%s', (path, shared, prot) => {
    expect(isSharedPath(path)).toBe(shared);
    expect(isProtectedAppPath(path)).toBe(prot);
  });
});

describe('isValidScope', () => {
  it.each<[string, unknown, boolean]>([
    ['prefix', { kind: 'prefix', prefix: 'docs/', mode: 'read' }, true],
    ['prefix without trailing slash', { kind: 'prefix', prefix: 'docs', mode: 'read' }, false],
    ['prefix starting with _tq', { kind: 'prefix', prefix: '_tqApps/x/', mode: 'read' }, false],
    ['prefix rooted', { kind: 'prefix', prefix: '/docs/', mode: 'read' }, false],
    ['prefix with ..', { kind: 'prefix', prefix: 'a/../b/', mode: 'read' }, false],
    ['prefix with backslash', { kind: 'prefix', prefix: 'a\\b/', mode: 'read' }, false],
    ['ext', { kind: 'ext', ext: 'md', mode: 'readwrite' }, true],
    ['ext with a dot', { kind: 'ext', ext: '.md', mode: 'read' }, false],
    ['ext empty', { kind: 'ext', ext: '', mode: 'read' }, false],
    ['shared read', { kind: 'shared', mode: 'read' }, true],
    ['shared readwrite', { kind: 'shared', mode: 'readwrite' }, false],
    ['bad mode', { kind: 'shared', mode: 'write' }, false],
    ['unknown kind', { kind: 'all', mode: 'read' }, false],
    ['a list', [], false],
    ['null', null, false],
  ])('%s', (_n, value, expected) => {
    expect(isValidScope(value)).toBe(expected);
  });
});

describe('canonicalAppHost', () => {
  it.each<[string, unknown, boolean, string | null]>([
    ['bare host gets https', 'api.example.com', false, 'https://api.example.com'],
    ['bare host with "/"', 'api.example.com/', false, 'https://api.example.com'],
    ['upper case and default port', 'HTTPS://API.Example.COM:443', false, 'https://api.example.com'],
    ['wss keeps another port', 'wss://rt.example.com:8443', false, 'wss://rt.example.com:8443'],
    ['wss drops its default port', 'wss://rt.example.com:443', false, 'wss://rt.example.com'],
    ['international name to ASCII', 'https://bücher.example', false, 'https://xn--bcher-kva.example'],
    ['white space trimmed', '  https://a.example  ', false, 'https://a.example'],
    ['a path', 'https://a.example/api', false, null],
    ['a query', 'https://a.example/?x=1', false, null],
    ['an empty query', 'https://a.example?', false, null],
    ['a fragment', 'https://a.example#x', false, null],
    ['a user name', 'https://me@a.example', false, null],
    ['a password', 'https://me:pw@a.example', false, null],
    ['a wildcard', 'https://*.example.com', false, null],
    ['http on localhost, not allowed', 'http://localhost:5173', false, null],
    ['http on localhost, allowed', 'http://localhost:5173', true, 'http://localhost:5173'],
    ['ws on 127.0.0.1, allowed', 'ws://127.0.0.1:9000', true, 'ws://127.0.0.1:9000'],
    ['http on [::1], allowed', 'http://[::1]:8080', true, 'http://[::1]:8080'],
    ['http elsewhere, never', 'http://a.example', true, null],
    ['ftp', 'ftp://a.example', true, null],
    ['not text', 42, false, null],
    ['empty', '   ', false, null],
    ['too long', 'a'.repeat(255) + '.example', false, null],
    ['a semicolon ends the directive', 'https://a.com;x', false, null],
    ['a comma', 'https://a.com,b.com', false, null],
    ['a single quote', "https://a.com'", false, null],
    ['a double quote', 'https://a.com"', false, null],
    ['inner white space', 'https://a.com https://b.com', false, null],
    ['a tab inside', 'https://a.com\tx', false, null],
  ])('%s', (_n, raw, allowLocal, expected) => {
    expect(canonicalAppHost(raw, { allowLocal })).toBe(expected);
  });
});

describe('parseAppHosts and sanitizeAppHosts', () => {
  it('accepts, canonicalises and de-duplicates', () => {
    expect(parseAppHosts(['A.example/', 'https://a.example', 'wss://b.example:444'])).toEqual({
      ok: true,
      hosts: ['https://a.example', 'wss://b.example:444'],
    });
    expect(parseAppHosts(undefined)).toEqual({ ok: true, hosts: [] });
    expect(parseAppHosts(null)).toEqual({ ok: true, hosts: [] });
  });

  it.each<[string, unknown, string]>([
    ['not a list', 'https://a.example', '`hosts` must be a list of origins.'],
    ['17 duplicates', Array(17).fill('a.example'), '`hosts` lists more than 16 origins.'],
    ['a number', [42], '`hosts` entry "42" is not an https:// or wss:// origin (scheme + host, no path).'],
    ['a path', [' https://a.example/x '], '`hosts` entry "https://a.example/x" is not an https:// or wss:// origin (scheme + host, no path).'],
  ])('fails on %s', (_n, raw, error) => {
    expect(parseAppHosts(raw)).toEqual({ ok: false, error });
  });

  it('sanitize keeps only canonical entries and never rewrites', () => {
    const raw = ['https://a.example/', 'https://a.example', 'https://a.example', 'HTTPS://B.example', 'http://localhost:1', 7];
    expect(sanitizeAppHosts(raw)).toEqual(['https://a.example']);
    expect(sanitizeAppHosts(raw, { allowLocal: true })).toEqual(['https://a.example', 'http://localhost:1']);
    expect(sanitizeAppHosts('https://a.example')).toEqual([]);
    const many = Array.from({ length: 20 }, (_, i) => `https://h${i}.example`);
    expect(sanitizeAppHosts(many)).toEqual(many.slice(0, 16));
  });
});

describe('appActiveHosts and hostLabel', () => {
  const record = {
    version: '1.0.0',
    versions: { '1.0.0': { hosts: ['https://a.example'] }, '2.0.0': {}, draft: { hosts: ['wss://b.example'] } },
  };
  it.each<[string, any, string | undefined, string[]]>([
    ['current version', record, undefined, ['https://a.example']],
    ['named version', record, 'draft', ['wss://b.example']],
    ['version without hosts', record, '2.0.0', []],
    ['missing version', record, '9.9.9', []],
    ['no record', null, undefined, []],
  ])('%s', (_n, rec, version, expected) => {
    expect(appActiveHosts(rec, version)).toEqual(expected);
  });

  it.each([
    ['https://a.example', 'a.example'],
    ['https://a.example:8443', 'a.example:8443'],
    ['wss://rt.example', 'wss://rt.example'],
    ['ws://localhost:9', 'ws://localhost:9'],
    ['not a url', 'not a url'],
  ])('hostLabel(%s)', (origin, label) => {
    expect(hostLabel(origin)).toBe(label);
  });
});

describe('colours', () => {
  it('hashHue follows the 31-multiplier rule modulo 2^32', () => {
    expect(hashHue('')).toBe(0);
    expect(hashHue('a')).toBe(97);
    // "ab" = 97*31 + 98 = 3105 -> 3105 % 360
    expect(hashHue('ab')).toBe(3105 % 360);
    // Long seeds overflow 32 bits; the result stays a whole degree in range.
    const h = hashHue('x'.repeat(200));
    expect(Number.isInteger(h) && h >= 0 && h < 360).toBe(true);
  });

  it('appHue uses the named colour, else the seed', () => {
    expect(appHue('blue', 'anything')).toBe(235);
    expect(appHue('chartreuse', 'ab')).toBe(hashHue('ab'));
    expect(appHue(null, 'a')).toBe(97);
  });
});
