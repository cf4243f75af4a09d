import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appRecordPath, parseAppRecord, serializeAppRecord, type AppRecord } from './app-install.ts';
import { sha256Hex } from './crypto.ts';
import { forkFromGallery, forkFromManifest, type InstallManifest } from './fork-assets.ts';
import {
  BundleError,
  MAX_APP_BUNDLE_BYTES,
  applyInstall,
  installAppFromAssets,
  loadAppFromUrl,
  loadBundleFromUrl,
  planInstall,
  sameFileHashes,
  type FetchLike,
} from './install-assets.ts';
import { decodeUtf8, encodeUtf8 } from './single-file.ts';
import { memoryFiles, type MemoryFiles } from './testing/memory-files.ts';

const H = (c: string) => c.repeat(64);
const bytes = (s: string) => encodeUtf8(s);

function record(versions: AppRecord['versions'], extra: Partial<AppRecord> = {}): AppRecord {
  return { name: 'notes', version: Object.keys(versions)[0], source: '', installedAt: 't0', ...extra, versions };
}
const entry = (files: Record<string, string>) => ({ files, installedAt: 't', source: '' });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-05-01T10:00:00.000Z'));
});
afterEach(() => vi.useRealTimers());

describe('planInstall', () => {
  const rec = record({ '1.0.0': entry({ 'index.html': H('a') }), '2.0.0': entry({ 'index.html': H('b') }) });
  it.each([
    ['the draft is never installed over', rec, 'draft', { 'index.html': H('a') }, 'conflict'],
    ['no record', null, '1.0.0', { 'index.html': H('a') }, 'install'],
    ['a new version', rec, '3.0.0', { 'index.html': H('c') }, 'install'],
    ['same files, newest', rec, '2.0.0', { 'index.html': H('b') }, 'noop'],
    ['same files, older', rec, '1.0.0', { 'index.html': H('a') }, 'install'],
    ['one digest changed', rec, '2.0.0', { 'index.html': H('c') }, 'conflict'],
    ['one file more', rec, '2.0.0', { 'index.html': H('b'), 'a.js': H('d') }, 'conflict'],
  ] as const)('%s', (_n, r, version, files, plan) => {
    expect(planInstall(r as AppRecord | null, version, { ...files })).toBe(plan);
  });

  it('sameFileHashes needs the same keys, not only the same count', () => {
    expect(sameFileHashes({ a: H('a') }, { b: H('a') })).toBe(false);
    expect(sameFileHashes({ a: H('a'), b: H('b') }, { b: H('b'), a: H('a') })).toBe(true);
  });
});

describe('applyInstall', () => {
  it('keeps an existing entry, the first install time, grants and publishedAs, and takes new details', () => {
    const old = record(
      { '2.0.0': entry({ 'index.html': H('b') }) },
      { displayName: 'Old', extensions: ['md'], icon: { kind: 'svg', value: 'x' }, color: 'red', grants: [{ kind: 'shared', mode: 'read' }] as any, publishedAs: { id: 'g', handle: 'h', slug: 's', versions: ['2.0.0'] } },
    );
    const next = applyInstall(old, {
      name: 'notes',
      version: '1.0.0',
      source: 'src',
      files: { 'index.html': H('a') },
      installedAt: 'now',
      hosts: ['https://api.example.com'],
    });
    expect(Object.keys(next)).toEqual(['name', 'version', 'source', 'installedAt', 'icon', 'color', 'grants', 'publishedAs', 'versions']);
    expect(next).toMatchObject({ version: '2.0.0', source: 'src', installedAt: 't0', color: 'red' });
    expect(next.displayName).toBeUndefined();
    expect(next.extensions).toBeUndefined();
    expect(next.versions['1.0.0']).toEqual({ files: { 'index.html': H('a') }, installedAt: 'now', source: 'src', hosts: ['https://api.example.com'] });
    expect(next.versions['2.0.0']).toBe(old.versions['2.0.0']);
  });
});

async function seed(files: MemoryFiles, rec: AppRecord) {
  await files.writeFile(appRecordPath(rec.name), serializeAppRecord(rec));
  files.log.length = 0;
}

describe('installAppFromAssets', () => {
  const manifest = (version: string, extra: object = {}) => ({ name: 'notes', version, ...extra });

  it('writes the blobs, then the record; the newest again with the same bytes writes nothing', async () => {
    const files = memoryFiles();
    const assets = { 'index.html': bytes('<p>1</p>'), 'lib/a.js': bytes('a') };
    expect(await installAppFromAssets(files, manifest('1.0.0'), assets, { source: 'http://localhost:5173' })).toEqual({ name: 'notes', version: '1.0.0' });
    expect(files.log).toEqual(['blob _tqApps/notes/code/1.0.0/index.html', 'blob _tqApps/notes/code/1.0.0/lib/a.js', 'write _tqApps/notes/installed.json']);
    const rec = parseAppRecord(await files.readFile(appRecordPath('notes')))!;
    expect(rec).toMatchObject({ name: 'notes', version: '1.0.0', source: 'http://localhost:5173', installedAt: '2026-05-01T10:00:00.000Z' });
    expect(rec.versions['1.0.0'].files['index.html']).toBe(await sha256Hex(bytes('<p>1</p>')));
    expect(rec.displayName).toBeUndefined();

    files.log.length = 0;
    await installAppFromAssets(files, manifest('1.0.0', { displayName: 'Notes' }), assets);
    expect(files.log).toEqual([]);
  });

  it('an older version already present rewrites only the record and keeps opening the newest', async () => {
    const files = memoryFiles();
    const a = { 'index.html': bytes('1') };
    await installAppFromAssets(files, manifest('1.0.0'), a);
    await installAppFromAssets(files, manifest('2.0.0'), { 'index.html': bytes('2') });
    files.log.length = 0;
    await installAppFromAssets(files, manifest('1.0.0', { displayName: 'Notes' }), a);
    expect(files.log).toEqual(['write _tqApps/notes/installed.json']);
    const rec = parseAppRecord(await files.readFile(appRecordPath('notes')))!;
    expect(rec.version).toBe('2.0.0');
    expect(rec.displayName).toBe('Notes');
  });

  it.each([
    ['a changed digest', '1.0.0', {}, 'Version 1.0.0 of "notes" is already installed with different contents.'],
    ['the draft', 'draft', {}, 'Version draft of "notes" is already installed with different contents.'],
  ])('%s is a conflict and writes nothing', async (_n, version, _x, message) => {
    const files = memoryFiles();
    await installAppFromAssets(files, manifest('1.0.0'), { 'index.html': bytes('1') });
    files.log.length = 0;
    await expect(installAppFromAssets(files, manifest(version), { 'index.html': bytes('other') })).rejects.toThrow(message);
    expect(files.log).toEqual([]);
  });
});

describe('paths from a bundle or a gallery answer are checked before the first write', () => {
  const bundleCases: { name: string; manifest: any; assets: Record<string, Uint8Array>; installName?: string; message: string }[] = [
    { name: 'a ".." segment', manifest: { name: 'notes', version: '1.0.0' }, assets: { 'index.html': bytes('x'), '../../etc/x': bytes('y') }, message: 'unsafe file path "../../etc/x"' },
    { name: 'an absolute path', manifest: { name: 'notes', version: '1.0.0' }, assets: { 'index.html': bytes('x'), '/abs.js': bytes('y') }, message: 'unsafe file path "/abs.js"' },
    { name: 'a backslash', manifest: { name: 'notes', version: '1.0.0' }, assets: { 'index.html': bytes('x'), 'a\\..\\b': bytes('y') }, message: 'unsafe file path "a\\..\\b"' },
    { name: 'an empty segment', manifest: { name: 'notes', version: '1.0.0' }, assets: { 'index.html': bytes('x'), 'a//b': bytes('y') }, message: 'unsafe file path "a//b"' },
    { name: 'a version that climbs out', manifest: { name: 'notes', version: '../../x' }, assets: { 'index.html': bytes('x') }, message: '"../../x" is not a version number' },
    { name: 'a version that is not one', manifest: { name: 'notes', version: '1.0' }, assets: { 'index.html': bytes('x') }, message: '"1.0" is not a version number' },
    { name: 'a missing version', manifest: { name: 'notes' }, assets: { 'index.html': bytes('x') }, message: '"undefined" is not a version number' },
    { name: 'an install name with a slash', manifest: { name: 'notes', version: '1.0.0' }, installName: 'other/code', assets: { 'index.html': bytes('x') }, message: '"other/code" is not a valid app name' },
    { name: 'a manifest name with ".."', manifest: { name: '..', version: '1.0.0' }, assets: { 'index.html': bytes('x') }, message: '".." is not a valid app name' },
  ];
  it.each(bundleCases)('install: $name', async ({ manifest, assets, installName, message }) => {
    const files = memoryFiles();
    await expect(installAppFromAssets(files, manifest, assets, installName ? { installName } : {})).rejects.toThrow(message);
    expect(files.log).toEqual([]);
  });

  const good: InstallManifest = { id: 'g1', handle: 'team', slug: 'notes', version: '1.0.0', files: { 'index.html': H('a') } };
  const forkCases: { name: string; info: any; installName?: string; message: string }[] = [
    { name: 'a file path with ".."', info: { ...good, files: { '../installed.json': H('a') } }, message: 'unsafe file path "../installed.json"' },
    { name: 'a version key that is a path', info: { ...good, version: '1.0.0/../../x' }, message: 'is not a version number' },
    { name: 'a handle that makes a bad folder', info: { ...good, handle: 'a/b' }, message: '"a/b.notes" is not a valid app name' },
    { name: 'a digest that is a path', info: { ...good, files: { 'index.html': '../../api/x' } }, message: 'without a valid SHA-256 digest' },
    { name: 'no files', info: { ...good, files: null }, message: 'without files' },
    // Paths a workspace cannot hold on every disk: refused before the install record is even read.
    { name: 'a file that is also a folder', info: { ...good, files: { a: H('a'), 'a/b': H('b') } }, message: '"a" is a file and also the folder of "a/b"' },
    { name: 'names that differ only in case', info: { ...good, files: { 'README.md': H('a'), 'readme.md': H('b') } }, message: 'differ only in case' },
    { name: 'a drive letter', info: { ...good, files: { 'C:/x': H('a') } }, message: 'holds a ":"' },
    { name: 'a 300-byte name', info: { ...good, files: { ['n'.repeat(300)]: H('a') } }, message: '300 bytes long' },
    { name: 'a right-to-left override', info: { ...good, files: { 'x\u202egnp.js': H('a') } }, message: 'reorders how the name is shown' },
  ];
  it.each(forkCases)('fork: $name', async ({ info, installName, message }) => {
    const files = memoryFiles();
    // A workspace where reading an absent file leaves an empty one behind, as a synced workspace can.
    const reads: string[] = [];
    const readFile = files.readFile;
    files.readFile = async (path) => (reads.push(path), readFile(path));
    const readBlob = vi.fn(async () => bytes('x'));
    await expect(forkFromManifest(files, info, readBlob, installName ? { installName } : {})).rejects.toThrow(message);
    expect(readBlob).not.toHaveBeenCalled();
    expect(files.log).toEqual([]);
    expect(reads).toEqual([]);
  });
});

describe('forkFromManifest', () => {
  const page = bytes('<p>gallery</p>');
  let info: InstallManifest;
  beforeEach(async () => {
    info = { id: 'g1', handle: 'team', slug: 'notes', version: '1.2.0', files: { 'index.html': await sha256Hex(page) }, displayName: 'Notes', color: 'teal' };
  });

  it('installs into handle.slug with the gallery source, and a repeat still rewrites the record', async () => {
    const files = memoryFiles();
    const readBlob = vi.fn(async () => page);
    expect(await forkFromManifest(files, info, readBlob)).toEqual({ name: 'team.notes', version: '1.2.0' });
    expect(files.log).toEqual(['blob _tqApps/team.notes/code/1.2.0/index.html', 'write _tqApps/team.notes/installed.json']);
    const rec = parseAppRecord(await files.readFile(appRecordPath('team.notes')))!;
    expect(rec).toMatchObject({ name: 'team.notes', galleryId: 'g1', source: 'gallery:g1@1.2.0', displayName: 'Notes', color: 'teal' });

    files.log.length = 0;
    await forkFromManifest(files, { ...info, displayName: 'Notes 2' }, readBlob);
    expect(files.log).toEqual(['write _tqApps/team.notes/installed.json']);
    expect(readBlob).toHaveBeenCalledTimes(1);
    expect(parseAppRecord(await files.readFile(appRecordPath('team.notes')))!.displayName).toBe('Notes 2');
  });

  it('stops at a blob whose bytes hash differently, before the record', async () => {
    const files = memoryFiles();
    const digest = info.files['index.html'];
    await expect(forkFromManifest(files, info, async () => bytes('tampered'))).rejects.toThrow(`Gallery blob ${digest} failed integrity`);
    expect(files.log).toEqual([]);
  });

  it('refuses a version already here with other contents', async () => {
    const files = memoryFiles();
    await seed(files, record({ '1.2.0': entry({ 'index.html': H('f') }) }, { name: 'team.notes' }));
    await expect(forkFromManifest(files, info, async () => page)).rejects.toThrow('Version 1.2.0 is already here with different contents.');
    expect(files.log).toEqual([]);
  });
});

describe('forkFromGallery', () => {
  it('asks for the manifest, fetches blobs by digest from the address and records the fork without failing on it', async () => {
    const page = bytes('<p>g</p>');
    const digest = await sha256Hex(page);
    const files = memoryFiles();
    const urls: string[] = [];
    const gallery = {
      installManifest: vi.fn(async () => ({ id: 'g1', handle: 'team', slug: 'notes', version: '3.0.0', files: { 'index.html': digest } })),
      fetch: async (url: string) => {
        urls.push(url);
        return { status: 200, arrayBuffer: async () => page.slice().buffer };
      },
      recordFork: vi.fn(async () => {
        throw new Error('service down');
      }),
    };
    expect(await forkFromGallery(files, gallery, 'https://svc.test/', 'g1', null, 'ws1', 'mine')).toEqual({ name: 'mine', version: '3.0.0' });
    expect(gallery.installManifest).toHaveBeenCalledWith('g1', undefined);
    expect(urls).toEqual([`https://svc.test/api/gallery/blob/${digest}`]);
    await vi.waitFor(() => expect(gallery.recordFork).toHaveBeenCalledWith('g1', 'ws1'));
  });

  it('a blob answer outside 2xx fails with its status', async () => {
    const gallery = {
      installManifest: async () => ({ id: 'g1', handle: 'team', slug: 'notes', version: '3.0.0', files: { 'index.html': H('a') } }),
      fetch: async () => ({ status: 404, arrayBuffer: async () => new ArrayBuffer(0) }),
      recordFork: async () => ({}),
    };
    await expect(forkFromGallery(memoryFiles(), gallery, 'https://svc.test', 'g1')).rejects.toThrow(`Gallery blob ${H('a')} failed (404)`);
  });
});

describe('loadBundleFromUrl', () => {
  function server(routes: Record<string, { status?: number; body: string | Uint8Array; type?: string } | Error>): FetchLike & { urls: string[] } {
    const urls: string[] = [];
    const fn = (async (url: string) => {
      urls.push(url);
      const r = routes[url] ?? { status: 404, body: 'nope' };
      if (r instanceof Error) throw r;
      const body = typeof r.body === 'string' ? encodeUtf8(r.body) : r.body;
      return {
        ok: (r.status ?? 200) < 300,
        status: r.status ?? 200,
        headers: { get: (n: string) => (n.toLowerCase() === 'content-type' ? (r.type ?? 'text/plain') : null) },
        text: async () => decodeUtf8(body),
        arrayBuffer: async () => body.slice().buffer,
      };
    }) as FetchLike & { urls: string[] };
    fn.urls = urls;
    return fn;
  }
  const B = 'http://localhost:5173';

  it('gathers the manifest, the page, a README that is not HTML and the assets the page names', async () => {
    const warnings: string[] = [];
    const fetchFn = server({
      [B + '/tq.json']: { body: '{"name":"notes","version":"0.1.0"}' },
      [B + '/']: { body: '<script src="/assets/app.js"></script><link href="./assets/app.css"><img src="assets/../../x.png"><script src="/assets/gone.js"></script>' },
      [B + '/tq-readme.md']: { body: '<!doctype html><p>spa fallback</p>', type: 'text/plain' },
      [B + '/README.md']: { body: '# Notes' },
      [B + '/assets/app.js']: { body: 'js' },
      [B + '/assets/app.css']: { body: 'css' },
    });
    const bundle = await loadBundleFromUrl(B + '/', fetchFn, (m) => warnings.push(m));
    expect(Object.keys(bundle.assets).sort()).toEqual(['README.md', 'assets/app.css', 'assets/app.js', 'index.html', 'tq.json']);
    expect(decodeUtf8(bundle.assets['README.md'])).toBe('# Notes');
    expect(decodeUtf8(bundle.assets['tq.json'])).toBe('{\n  "name": "notes",\n  "version": "0.1.0"\n}');
    expect(warnings).toEqual(['[apps] skipping unsafe asset path: assets/../../x.png', `[apps] asset fetch failed: ${B}/assets/gone.js (404)`]);

    const pulled = await loadAppFromUrl(B + '/', fetchFn, () => {});
    expect(pulled.source).toBe(B);
    expect(pulled.manifest).toEqual({ name: 'notes', version: '0.1.0' });
  });

  it.each([
    ['a manifest answer outside 2xx', { [B + '/tq.json']: { status: 500, body: '' } }, 'Could not fetch tq.json (500).'],
    ['no name', { [B + '/tq.json']: { body: '{"version":"1.0.0"}' } }, 'tq.json must have a "name" field'],
    ['a bad name', { [B + '/tq.json']: { body: '{"name":"My App","version":"1.0.0"}' } }, 'App name must be lowercase alphanumeric with hyphens'],
    ['no version', { [B + '/tq.json']: { body: '{"name":"notes"}' } }, 'tq.json must have a "version" field'],
    ['no page', { [B + '/tq.json']: { body: '{"name":"notes","version":"1.0.0"}' } }, 'Could not fetch index.html from the app URL'],
    ['a page request that fails', { [B + '/tq.json']: { body: '{"name":"notes","version":"1.0.0"}' }, [B + '/']: new Error('socket hang up') }, 'Could not fetch index.html from the app URL'],
  ] as const)('%s', async (_n, routes, message) => {
    await expect(loadBundleFromUrl(B, server(routes as any), () => {})).rejects.toThrow(message);
  });

  it('an unreachable address names the address, both usual causes and the underlying error', async () => {
    const err = await loadBundleFromUrl(B, server({ [B + '/tq.json']: new Error('connect ECONNREFUSED') }), () => {}).catch((e) => e);
    expect(err).toBeInstanceOf(BundleError);
    expect(err.message.startsWith(`Couldn't fetch ${B}/tq.json from our server. Publishing downloads your app server-side, which can fail even when the URL loads in your browser:`)).toBe(true);
    expect(err.message).toMatch(/localhost or private address/);
    expect(err.message).toMatch(/same hosting provider's account as Tovrin/);
    expect(err.message.endsWith('connect ECONNREFUSED')).toBe(true);
  });

  it('a tq.json that is not JSON (a single-page host answering with its page) fails with the parser\'s error', async () => {
    const body = '<!doctype html><p>app</p>';
    let parserSays = '';
    try {
      JSON.parse(body);
    } catch (e) {
      parserSays = (e as Error).message;
    }
    const err = await loadBundleFromUrl(B, server({ [B + '/tq.json']: { body, type: 'text/html' } }), () => {}).catch((e) => e);
    expect(err).toBeInstanceOf(BundleError);
    expect(err.message).toBe(parserSays);
  });

  it('warns of every file of its own folder the page names that the bundle does not hold, and of every failed fetch', async () => {
    const fetchFn = server({
      [B + '/tq.json']: { body: '{"name":"built","version":"1.0.0"}' },
      [B + '/']: {
        body: [
          '<link rel="stylesheet" href="app.css">',
          '<script defer src="./app.bundle.js?v=3"></script>',
          "<link rel='icon' href='/favicon.ico'>",
          '<img src=logo.png alt="">',
          '<script src="/assets/ok.js"></script>',
          '<script src="/assets/gone.js"></script>',
          '<script src="assets/down.js"></script>',
          "<script src='assets/single.js'></script>",
          '<img data-src="lazy.png">',
          '<a href="#top">top</a> <a href="https://example.com/x.js">x</a> <a href="mailto:a@b.c">m</a>',
          '<img src="data:image/png;base64,AAAA"> <script src="//cdn.example.com/lib.js"></script>',
          '<a href="./">home</a> <a href="index.html">again</a> <a href="app.css">twice</a>',
        ].join('\n'),
      },
      [B + '/assets/ok.js']: { body: 'ok' },
      [B + '/assets/down.js']: new Error('connection reset'),
      [B + '/app.css']: { body: 'never asked for' },
    });
    const bundle = await loadBundleFromUrl(B, fetchFn, () => {});
    expect(Object.keys(bundle.assets).sort()).toEqual(['assets/ok.js', 'index.html', 'tq.json']);
    expect(fetchFn.urls).not.toContain(B + '/app.css');
    expect(bundle.warnings).toEqual([
      `assets/gone.js is not copied: ${B}/assets/gone.js answered 404.`,
      `assets/down.js is not copied: fetching ${B}/assets/down.js failed (connection reset).`,
      'app.css is named by the page but not copied: only files under assets/ are taken.',
      'app.bundle.js is named by the page but not copied: only files under assets/ are taken.',
      'favicon.ico is named by the page but not copied: only files under assets/ are taken.',
      'logo.png is named by the page but not copied: only files under assets/ are taken.',
      'assets/single.js is named by the page but not copied: only files under assets/ are taken.',
    ]);
  });

  it('has no warnings when the page names only what it brought', async () => {
    const bundle = await loadBundleFromUrl(
      B,
      server({
        [B + '/tq.json']: { body: '{"name":"tidy","version":"1.0.0"}' },
        [B + '/']: { body: '<script src="/assets/app.js"></script><a href="https://example.com">site</a>' },
        [B + '/assets/app.js']: { body: 'js' },
      }),
      () => {},
    );
    expect(bundle.warnings).toEqual([]);
  });

  it('refuses a bundle above 15 MiB with the status 413', async () => {
    const fetchFn = server({
      [B + '/tq.json']: { body: '{"name":"notes","version":"1.0.0"}' },
      [B + '/']: { body: '<script src="/assets/big.bin"></script>' },
      [B + '/assets/big.bin']: { body: new Uint8Array(MAX_APP_BUNDLE_BYTES) },
    });
    const err = await loadBundleFromUrl(B, fetchFn, () => {}).catch((e) => e);
    expect(err).toBeInstanceOf(BundleError);
    expect(err).toMatchObject({ message: 'App exceeds 15MB size limit', status: 413 });
  });
});
