// Copies of a published gallery version into a workspace: from the service's
// install manifest, every file fetched by its digest and checked before it
// is written, the install record last.

import { appCodePath, appRecordPath, readRecord, serializeAppRecord } from './app-install.ts';
import { assertBundlePaths } from './bundle-paths.ts';
import { sha256Hex } from './crypto.ts';
import { localInstallName } from './gallery.ts';
import {
  applyInstall,
  assertAssetPaths,
  assertDigests,
  assertInstallName,
  assertVersionKey,
  planInstall,
  type AppFileAccess,
} from './install-assets.ts';

export interface InstallManifest {
  id: string;
  handle: string;
  slug: string;
  version: string;
  files: Record<string, string>;
  displayName?: string;
  extensions?: string[];
  icon?: unknown;
  color?: string;
  hosts?: string[];
}

const text = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);
const textList = (v: unknown): string[] | undefined =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : undefined;

export async function forkFromManifest(
  fileOps: AppFileAccess,
  info: InstallManifest,
  readBlob: (digest: string) => Promise<Uint8Array>,
  options: { installName?: string } = {},
): Promise<{ name: string; version: string }> {
  if (!info || typeof info !== 'object' || !info.files || typeof info.files !== 'object' || Array.isArray(info.files)) {
    throw new Error('The gallery sent an install manifest without files; nothing was written.');
  }
  const name = assertInstallName(options.installName ?? localInstallName(info.handle, info.slug));
  const version = assertVersionKey(info.version);
  assertAssetPaths(Object.keys(info.files));
  // Before anything is read or written here: a refused fork leaves nothing behind.
  assertBundlePaths(Object.keys(info.files), 'This workspace cannot hold the app’s files, so nothing was written.');
  // A digest is also part of the blob's address, so it must be exactly a digest.
  assertDigests(info.files);

  const record = await readRecord(fileOps, name);
  const plan = planInstall(record, version, info.files);
  if (plan === 'conflict') throw new Error(`Version ${version} is already here with different contents.`);
  if (plan !== 'noop' && !record?.versions[version]) {
    for (const [path, digest] of Object.entries(info.files)) {
      const bytes = await readBlob(digest);
      if ((await sha256Hex(bytes)) !== digest) throw new Error(`Gallery blob ${digest} failed integrity`);
      await fileOps.writeBlob(appCodePath(name, version, path), bytes);
    }
  }
  // Written on a no-op too, so the record's display details follow the gallery.
  const next = applyInstall(record, {
    name,
    displayName: text(info.displayName),
    extensions: textList(info.extensions),
    icon: info.icon ?? undefined,
    color: text(info.color),
    galleryId: info.id,
    version,
    source: 'gallery:' + info.id + '@' + version,
    files: info.files,
    installedAt: new Date().toISOString(),
    hosts: textList(info.hosts),
  });
  await fileOps.writeFile(appRecordPath(name), serializeAppRecord(next));
  return { name, version };
}

/** What a gallery fork needs of the service. */
export interface GalleryAccess {
  installManifest(galleryId: string, version?: string | null): Promise<InstallManifest>;
  /** GET of a URL without a bearer token. */
  fetch(url: string): Promise<{ status: number; arrayBuffer(): Promise<ArrayBuffer> }>;
  recordFork(galleryId: string, workspaceId: string): Promise<unknown>;
}

export async function forkFromGallery(
  fileOps: AppFileAccess,
  gallery: GalleryAccess,
  address: string,
  galleryId: string,
  version?: string | null,
  workspaceId?: string | null,
  installName?: string | null,
): Promise<{ name: string; version: string }> {
  const base = address.endsWith('/') ? address.slice(0, -1) : address;
  const info = await gallery.installManifest(galleryId, version || undefined);
  const result = await forkFromManifest(
    fileOps,
    info,
    async (digest) => {
      const res = await gallery.fetch(base + '/api/gallery/blob/' + digest);
      if (res.status < 200 || res.status > 299) throw new Error(`Gallery blob ${digest} failed (${res.status})`);
      return new Uint8Array(await res.arrayBuffer());
    },
    installName ? { installName } : {},
  );
  if (workspaceId) void Promise.resolve().then(() => gallery.recordFork(galleryId, workspaceId)).catch(() => {});
  return result;
}
