// Publishing one saved version: who may, reading the version's files from
// this device (each checked against the digest its record holds), and the
// request the gallery gets.

import { DRAFT_VERSION, appCodePath, type AppRecord } from '../../shared/app-install.ts';
import { assertBundlePaths } from '../../shared/bundle-paths.ts';
import { sha256Hex } from '../../shared/crypto.ts';
import { decodeUtf8, encodeUtf8, parseSingleFileManifest, setInlineManifest, type AppFiles } from '../../shared/single-file.ts';
import { isWorkspaceAdmin } from '../workspaces/records.ts';

export function canPublish(workspace: { role?: unknown; slug?: unknown } | null | undefined): boolean {
  return isWorkspaceAdmin(workspace) && typeof workspace?.slug === 'string' && workspace.slug !== '';
}

export const DRAFT_REFUSAL =
  'A draft can’t be published: the gallery hands out bytes people pin to, and a draft’s bytes change under it. Save it as a version first.';

/**
 * The version's files as this device holds them. A file whose bytes differ
 * from the digest its record names (a half-synced or damaged copy) stops the
 * publish: what goes out must be exactly the saved version.
 */
export async function readVersionBundle(
  record: AppRecord,
  version: string,
  fileOps: { readBlob(path: string): Promise<Uint8Array | null> },
): Promise<AppFiles> {
  if (version === DRAFT_VERSION) throw new Error(DRAFT_REFUSAL);
  const entry = record.versions[version];
  if (!entry) throw new Error('This version has no files recorded.');
  // The service refuses these too; saying so here spares reading every file first.
  assertBundlePaths(Object.keys(entry.files), 'Every workspace that forks the app must hold its files: rename it in the app and save a new version.');
  const out: AppFiles = {};
  for (const [path, digest] of Object.entries(entry.files)) {
    const bytes = await fileOps.readBlob(appCodePath(record.name, version, path));
    if (!bytes) throw new Error(`${path} isn’t on this device yet. Let the workspace finish syncing, then try again.`);
    if ((await sha256Hex(bytes)) !== digest) {
      throw new Error(`${path} on this device differs from v${version} as it was saved. Let the workspace finish syncing, then try again.`);
    }
    out[path] = bytes;
  }
  return out;
}

/** The manifest a bundle carries: its tq.json, else the inline manifest of index.html, else none. */
export function bundleManifest(bundle: AppFiles): Record<string, unknown> {
  const tq = bundle['tq.json'];
  if (tq) {
    try {
      const v = JSON.parse(decodeUtf8(tq));
      if (v && typeof v === 'object' && !Array.isArray(v)) return v;
    } catch {
      /* falls back to the inline manifest */
    }
  }
  const index = bundle['index.html'];
  if (index) {
    const parsed = parseSingleFileManifest(decodeUtf8(index));
    if (parsed.ok) return { ...parsed.manifest };
  }
  return {};
}

export function bytesToBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export interface PublishChoice {
  slug: string;
  version: string;
  displayName: string;
  /** Canonical hosts; none means the manifest gets no `hosts` key. */
  hosts: string[];
}

/** The manifest and the rewritten, encoded files of a publish. The workspace's own files are not touched. */
export function buildPublishPayload(bundle: AppFiles, choice: PublishChoice): { manifest: Record<string, unknown>; assets: Record<string, string> } {
  const manifest: Record<string, unknown> = { ...bundleManifest(bundle) };
  manifest.name = choice.slug;
  manifest.version = choice.version;
  manifest.displayName = choice.displayName.trim() || choice.slug;
  delete manifest.hosts;
  if (choice.hosts.length) manifest.hosts = choice.hosts;
  const files: AppFiles = { ...bundle };
  if (files['tq.json']) {
    files['tq.json'] = encodeUtf8(JSON.stringify(manifest, null, 2));
  } else if (files['index.html']) {
    const html = decodeUtf8(files['index.html']);
    if (parseSingleFileManifest(html).ok) files['index.html'] = encodeUtf8(setInlineManifest(html, manifest));
  }
  const assets: Record<string, string> = {};
  for (const [path, bytes] of Object.entries(files)) assets[path] = bytesToBase64(bytes);
  return { manifest, assets };
}
