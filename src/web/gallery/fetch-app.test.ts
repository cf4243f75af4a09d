// The bundle loader against a real loopback server: the cap is exact, and an
// oversized asset is cut off while it streams instead of fetched whole.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { MAX_APP_BUNDLE_BYTES } from '../../shared/install-assets.ts';
import { fetchAppFromUrl } from './fetch-app.ts';

const MANIFEST = { name: 'big', version: '1.0.0' };
const PAGE = '<!doctype html><script src="/assets/pad.bin"></script>';
// The loader stores tq.json as it re-writes it (two-space JSON).
const FIXED = Buffer.byteLength(JSON.stringify(MANIFEST, null, 2)) + Buffer.byteLength(PAGE);

let server: Server;
let base = '';
let padSize = 0;
let streamed = 0;
let streamClosedEarly = false;

beforeAll(async () => {
  server = createServer((req, res) => {
    if (req.url === '/tq.json') return res.end(JSON.stringify(MANIFEST));
    if (req.url === '/') return res.end(PAGE);
    if (req.url === '/assets/pad.bin') return res.end(Buffer.alloc(padSize, 1));
    if (req.url === '/endless/tq.json') return res.end(JSON.stringify(MANIFEST));
    if (req.url === '/endless/') return res.end('<script src="/assets/huge.bin"></script>');
    if (req.url === '/endless/assets/huge.bin') {
      // No length announced: only counting while reading can stop this one.
      streamed = 0;
      streamClosedEarly = false;
      const chunk = Buffer.alloc(1024 * 1024, 2);
      const push = () => {
        while (streamed < 64 * 1024 * 1024) {
          streamed += chunk.length;
          if (!res.write(chunk)) return void res.once('drain', push);
        }
        res.end();
      };
      res.on('close', () => {
        if (!res.writableFinished) streamClosedEarly = true;
      });
      return push();
    }
    res.statusCode = 404;
    res.end('nope');
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', () => ok()));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((ok) => server.close(() => ok())));

describe('fetchAppFromUrl', () => {
  it.each([
    ['exactly 15 MiB', 0, null],
    ['one byte more', 1, 'App exceeds 15MB size limit'],
  ])('%s', async (_n, extra, error) => {
    padSize = MAX_APP_BUNDLE_BYTES - FIXED + extra;
    const got = await fetchAppFromUrl(base + '/').then(
      (b) => Object.values(b.assets).reduce((n, x) => n + x.byteLength, 0),
      (e: Error & { status?: number }) => [e.message, e.status],
    );
    expect(got).toEqual(error ? [error, 413] : MAX_APP_BUNDLE_BYTES);
  });

  it('stops reading an asset once the bundle is past the cap', async () => {
    const err = await fetchAppFromUrl(base + '/endless').catch((e) => e);
    expect(err).toMatchObject({ message: 'App exceeds 15MB size limit', status: 413 });
    await expect.poll(() => streamClosedEarly).toBe(true);
    expect(streamed).toBeLessThan(64 * 1024 * 1024);
  });
});
