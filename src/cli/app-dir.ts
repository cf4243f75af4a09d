// Reads a local app folder into a bundle for `tq app draft push`: every file
// below the folder, hidden entries skipped, node_modules refused, at most
// 15 MiB in all, with its manifest from tq.json or the inline manifest of
// index.html.
import { readdir, readFile, lstat } from 'node:fs/promises';
import { join } from 'node:path';
import { isSafeAssetPath, isValidSemver } from '../shared/app-install.ts';
import { isValidSlug } from '../shared/gallery.ts';
import { MAX_APP_BUNDLE_BYTES } from '../shared/install-assets.ts';
import { decodeUtf8, parseSingleFileManifest, type AppFiles, type AppManifest } from '../shared/single-file.ts';

export async function readAppDir(dir: string): Promise<{ manifest: AppManifest; assets: AppFiles }> {
  const assets: AppFiles = {};
  let total = 0;

  async function walk(folder: string, rel: string): Promise<void> {
    for (const entry of await readdir(folder, { withFileTypes: true })) {
      // Dot entries are tooling (.git, .env, editor state), never app files.
      if (entry.name.startsWith('.')) continue;
      if (entry.name === 'node_modules') throw new Error(`refusing to push node_modules (${folder})`);
      const abs = join(folder, entry.name);
      const path = rel === '' ? entry.name : rel + '/' + entry.name;
      // Links are not followed: a link in a pushed folder could otherwise
      // reach any file this user can read (a key, a config) and upload it
      // into a shared workspace. Dirent types come from lstat, so a link is
      // neither a file nor a folder here and is skipped.
      if (entry.isDirectory()) {
        await walk(abs, path);
        continue;
      }
      if (!entry.isFile()) continue;
      if (!isSafeAssetPath(path)) throw new Error(`unsafe asset path: ${path}`);
      // The size is known before reading, so a huge file is refused without loading it.
      const { size } = await lstat(abs);
      if (total + size > MAX_APP_BUNDLE_BYTES) throw new Error('app exceeds the 15MB size cap');
      const bytes = new Uint8Array(await readFile(abs));
      total += bytes.byteLength;
      if (total > MAX_APP_BUNDLE_BYTES) throw new Error('app exceeds the 15MB size cap');
      assets[path] = bytes;
    }
  }
  const top = await lstat(dir).catch(() => null);
  if (!top?.isDirectory()) throw new Error(`not a folder: ${dir}`);
  await walk(dir, '');

  if (!assets['index.html']) throw new Error(`no index.html in ${dir}`);

  let manifest: unknown;
  if (assets['tq.json']) {
    try {
      manifest = JSON.parse(decodeUtf8(assets['tq.json']));
    } catch {
      throw new Error('tq.json is not valid JSON');
    }
  } else {
    const parsed = parseSingleFileManifest(decodeUtf8(assets['index.html']), { requireVersion: false });
    if (!parsed.ok) throw new Error(parsed.error);
    manifest = parsed.manifest;
  }
  if (!manifest || typeof manifest !== 'object' || Array.isArray(manifest) || !isValidSlug((manifest as AppManifest).name)) {
    throw new Error('manifest "name" must be lowercase alphanumeric with hyphens');
  }
  const version = (manifest as AppManifest).version;
  if (typeof version === 'string' && version !== '' && !isValidSemver(version)) {
    throw new Error(`manifest "version" is not semver: ${version}`);
  }
  return { manifest: manifest as AppManifest, assets };
}
