// readAppDir over real folders: what a push takes, skips and refuses.
import { afterEach, describe, expect, it } from 'vitest';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readAppDir } from './app-dir.ts';
import { decodeUtf8 } from '../shared/single-file.ts';

const dirs: string[] = [];
afterEach(() => {
  for (const d of dirs.splice(0)) rmSync(d, { recursive: true, force: true });
});

const PAGE = '<html><head><script type="application/tq+json">{"name":"notes","version":"1.0.0"}</script></head></html>';

/** A folder made from a map of relative path to content (a number: that many zero bytes). */
function folder(files: Record<string, string | number>): string {
  const dir = mkdtempSync(join(tmpdir(), 'tq-appdir-'));
  dirs.push(dir);
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(join(dir, path, '..'), { recursive: true });
    writeFileSync(join(dir, path), typeof content === 'number' ? Buffer.alloc(content) : content);
  }
  return dir;
}

describe('readAppDir', () => {
  it('takes every file below the folder, skipping dot entries at any depth', async () => {
    const dir = folder({ 'index.html': PAGE, 'lib/app.js': 'js', '.env': 'SECRET=1', '.git/config': 'x', 'lib/.cache/a': 'x' });
    const { manifest, assets } = await readAppDir(dir);
    expect(Object.keys(assets).sort()).toEqual(['index.html', 'lib/app.js']);
    expect(decodeUtf8(assets['lib/app.js'])).toBe('js');
    expect(manifest).toEqual({ name: 'notes', version: '1.0.0' });
  });

  it('does not follow links, so a link cannot pull a file from elsewhere into the push', async () => {
    const outside = folder({ 'secret.key': 'private' });
    const dir = folder({ 'index.html': PAGE });
    symlinkSync(join(outside, 'secret.key'), join(dir, 'key.txt'));
    symlinkSync(outside, join(dir, 'more'));
    const { assets } = await readAppDir(dir);
    expect(Object.keys(assets)).toEqual(['index.html']);
  });

  it('prefers tq.json over the inline manifest and accepts a missing version', async () => {
    const dir = folder({ 'index.html': PAGE, 'tq.json': '{"name":"other"}' });
    expect((await readAppDir(dir)).manifest).toEqual({ name: 'other' });
    const inline = folder({ 'index.html': '<script type="application/tq+json">{"name":"solo"}</script>' });
    expect((await readAppDir(inline)).manifest).toEqual({ name: 'solo' });
  });

  it('accepts exactly 15 MiB', async () => {
    const dir = folder({ 'index.html': PAGE, 'big.bin': 15 * 1024 * 1024 - PAGE.length });
    expect(Object.keys((await readAppDir(dir)).assets).sort()).toEqual(['big.bin', 'index.html']);
  });

  it('refuses a folder that does not exist, or a file given as the folder', async () => {
    const dir = folder({ 'index.html': PAGE });
    await expect(readAppDir(join(dir, 'missing'))).rejects.toThrow(`not a folder: ${join(dir, 'missing')}`);
    await expect(readAppDir(join(dir, 'index.html'))).rejects.toThrow(`not a folder: ${join(dir, 'index.html')}`);
  });

  it.each<[string, Record<string, string | number>, (dir: string) => string]>([
    ['one byte over 15 MiB', { 'index.html': PAGE, 'big.bin': 15 * 1024 * 1024 - PAGE.length + 1 }, () => 'app exceeds the 15MB size cap'],
    ['node_modules, at any depth', { 'index.html': PAGE, 'lib/node_modules/x/index.js': 'x' }, (dir) => `refusing to push node_modules (${join(dir, 'lib')})`],
    ['a path with a backslash', { 'index.html': PAGE, 'a\\b.js': 'x' }, () => 'unsafe asset path: a\\b.js'],
    ['no index.html at the root', { 'app/index.html': PAGE }, (dir) => `no index.html in ${dir}`],
    ['tq.json that is not JSON', { 'index.html': PAGE, 'tq.json': '{' }, () => 'tq.json is not valid JSON'],
    ['a tq.json that is a list', { 'index.html': PAGE, 'tq.json': '[]' }, () => 'manifest "name" must be lowercase alphanumeric with hyphens'],
    ['a dotted manifest name', { 'index.html': PAGE, 'tq.json': '{"name":"team.notes"}' }, () => 'manifest "name" must be lowercase alphanumeric with hyphens'],
    ['a bad version', { 'index.html': PAGE, 'tq.json': '{"name":"notes","version":"1.0"}' }, () => 'manifest "version" is not semver: 1.0'],
    ['no manifest at all', { 'index.html': '<p>hi</p>' }, () => 'No <script type="application/tq+json"> manifest found in the HTML head.'],
  ])('refuses %s', async (_name, files, message) => {
    const dir = folder(files);
    await expect(readAppDir(dir)).rejects.toThrow(message(dir));
  });
});
