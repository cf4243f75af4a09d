import { describe, expect, it } from 'vitest';
import { appFrameHost } from './app-origin.ts';
import { sanitizeExternalUrl, sanitizeLocationPath, sha256Hex, waitForAppFiles } from './app-frame.ts';

const enc = (s: string) => new TextEncoder().encode(s);

/** A folder of files whose contents show up at given rounds (a missing file never does). */
function folder(contents: Record<string, string>) {
  const reads: string[] = [];
  return {
    reads,
    readBytes: async (base: string, path: string) => {
      reads.push(base + '|' + path);
      if (!(path in contents)) throw new Error('no such file');
      return enc(contents[path]);
    },
  };
}

/** A clock that jumps ahead on every sleep, so a 15 s wait runs at once. */
function fakeClock() {
  let t = 0;
  return { now: () => t, sleep: async (ms: number) => void (t += ms) };
}

describe('waitForAppFiles', () => {
  it('resolves once every file has its digest, reading under the version folder', async () => {
    const f = folder({ '_tqApps/notes/code/1.0.0/index.html': '<p>hi</p>' });
    await waitForAppFiles({
      folder: '/ws',
      app: 'notes',
      version: '1.0.0',
      files: { 'index.html': await sha256Hex(enc('<p>hi</p>')) },
      cancelled: () => false,
      readBytes: f.readBytes,
      ...fakeClock(),
    });
    expect(f.reads).toEqual(['/ws|_tqApps/notes/code/1.0.0/index.html']);
  });

  it('passes an empty file map at once', async () => {
    const f = folder({});
    await waitForAppFiles({ folder: '/ws', app: 'a', version: 'draft', files: {}, cancelled: () => false, readBytes: f.readBytes });
    expect(f.reads).toEqual([]);
  });

  it('keeps waiting while a file holds other bytes, and a cancel ends the wait quietly', async () => {
    const f = folder({ '_tqApps/a/code/draft/x.js': 'old' });
    let rounds = 0;
    await waitForAppFiles({
      folder: '/ws',
      app: 'a',
      version: 'draft',
      files: { 'x.js': await sha256Hex(enc('new')) },
      cancelled: () => ++rounds > 3,
      readBytes: f.readBytes,
      ...fakeClock(),
    });
    expect(f.reads).toHaveLength(3);
  });

  it.each<[string, string[], string]>([
    ['five missing name three and "…"', ['a.js', 'b.js', 'c.js', 'd.js', 'e.js'], '5 of its file(s) never reached /ws (a.js, b.js, c.js…)'],
    ['three missing name all three', ['a.js', 'b.js', 'c.js'], '3 of its file(s) never reached /ws (a.js, b.js, c.js)'],
  ])('%s', async (_n, paths, part) => {
    const files = Object.fromEntries(paths.map((p) => [p, '0'.repeat(64)]));
    const clock = fakeClock();
    await expect(
      waitForAppFiles({ folder: '/ws', app: 'notes', version: '1.0.0', files, cancelled: () => false, readBytes: folder({}).readBytes, ...clock }),
    ).rejects.toThrow(`notes couldn't start: ${part}. Check that this workspace's folder exists and is writable.`);
    expect(clock.now()).toBeGreaterThanOrEqual(15_000);
  });
});

describe('sanitizeLocationPath', () => {
  it.each<[unknown, string | null]>([
    ['/', '/'],
    ['/notes/3?x=1#y', '/notes/3?x=1#y'],
    ['/' + 'a'.repeat(2047), '/' + 'a'.repeat(2047)],
    ['/' + 'a'.repeat(2048), null],
    ['notes', null],
    ['', null],
    ['/a\nb', null],
    ['/a\u007fb', null],
    [42, null],
  ])('%j → %j', (value, expected) => {
    expect(sanitizeLocationPath(value)).toBe(expected);
  });
});

describe('sanitizeExternalUrl', () => {
  it.each<[unknown, string | null]>([
    ['https://Example.com', 'https://example.com/'],
    ['http://example.com/a b', 'http://example.com/a%20b'],
    ['mailto:ada@example.com', 'mailto:ada@example.com'],
    ['   ', null],
    ['javascript:alert(1)', null],
    ['data:text/html,hi', null],
    ['https:', null],
    ['https://example.com/' + 'a'.repeat(4100), null],
    ['https://example.com/\u0000', null],
    [null, null],
  ])('%j → %j', (value, expected) => {
    expect(sanitizeExternalUrl(value)).toBe(expected);
  });
});

describe('appFrameHost', () => {
  it('is distinct per workspace, app and draft, and the same on every call', async () => {
    const hosts = await Promise.all([
      appFrameHost('ws-1', 'notes', false),
      appFrameHost('ws-2', 'notes', false),
      appFrameHost('ws-1', 'notes', true),
      appFrameHost('ws-1', 'tasks', false),
    ]);
    expect(new Set(hosts).size).toBe(4);
    for (const h of hosts) expect(h).toMatch(/^[0-9a-f]{32}$/);
    expect(await appFrameHost('ws-1', 'notes', false)).toBe(hosts[0]);
  });
});
