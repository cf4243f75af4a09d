// App bundles and the install of one version: whether a version may be
// installed, the record transition that adds it, the install from a bundle,
// and the loader that pulls a bundle from the address of a dev server.
// Every file goes through the workspace's file operations, code blobs first
// and the install record last, so an interrupted install leaves unlisted
// blobs but never a record that lists missing ones.

import {
  DRAFT_VERSION,
  SHA256_HEX,
  appCodePath,
  appRecordPath,
  isSafeAssetPath,
  isValidAppName,
  isValidSemver,
  newestVersion,
  readRecord,
  serializeAppRecord,
  type AppRecord,
  type AppVersionEntry,
} from './app-install.ts';
import { sha256Hex } from './crypto.ts';
import { MAX_APP_BUNDLE_BYTES } from './limits.ts';
import { isValidSlug } from './gallery.ts';
import { addReadmeFromIndex, decodeUtf8, encodeUtf8, type AppFiles, type AppManifest } from './single-file.ts';

export { MAX_APP_BUNDLE_BYTES };

/** The workspace's file operations as the app workflows use them (the client's and the tools' `WorkspaceFiles`). */
export interface AppFileAccess {
  readFile(path: string): Promise<string>;
  writeFile(path: string, text: string): Promise<void>;
  deleteFile(path: string): Promise<void>;
  readBlob(path: string): Promise<Uint8Array | null>;
  writeBlob(path: string, bytes: Uint8Array): Promise<void>;
}

export type InstallPlan = 'install' | 'noop' | 'conflict';

export interface InstallArgs {
  name: string;
  displayName?: string;
  extensions?: string[];
  icon?: unknown;
  color?: string;
  galleryId?: string;
  version: string;
  source: string;
  files: Record<string, string>;
  installedAt: string;
  hosts?: string[];
}

// ---- checks before the first write ---------------------------------------------------------
//
// Bundle paths, manifests, gallery answers and records written by other
// members all end up inside a workspace path. A name with a "/", a version
// key like "../x" or an asset path with ".." would land files outside the
// app's own folder (or over another app's code), so every piece is checked
// before anything is written, and one bad piece refuses the whole operation.

export function assertInstallName(name: unknown): string {
  if (!isValidAppName(name)) throw new Error(`"${String(name)}" is not a valid app name; nothing was written.`);
  return name;
}

export function assertVersionKey(version: unknown): string {
  if (typeof version !== 'string' || !isValidSemver(version)) {
    throw new Error(`"${String(version)}" is not a version number; nothing was written.`);
  }
  return version;
}

export function assertAssetPaths(paths: Iterable<string>): void {
  for (const path of paths) {
    if (!isSafeAssetPath(path)) throw new Error(`The app holds an unsafe file path "${path}"; nothing was written.`);
  }
}

export function assertDigests(files: Record<string, unknown>): void {
  for (const [path, digest] of Object.entries(files)) {
    if (typeof digest !== 'string' || !SHA256_HEX.test(digest)) {
      throw new Error(`The app lists "${path}" without a valid SHA-256 digest; nothing was written.`);
    }
  }
}

// ---- plans and transitions -----------------------------------------------------------------

export function sameFileHashes(a: Record<string, string>, b: Record<string, string>): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && b[k] === a[k]);
}

export function planInstall(record: AppRecord | null, version: string, files: Record<string, string>): InstallPlan {
  if (version === DRAFT_VERSION) return 'conflict';
  const entry = record?.versions[version];
  if (!record || !entry) return 'install';
  if (!sameFileHashes(entry.files, files)) return 'conflict';
  return version === newestVersion(record) ? 'noop' : 'install';
}

const nonEmpty = <T>(list: T[] | undefined | null): list is T[] => Array.isArray(list) && list.length > 0;

export function applyInstall(record: AppRecord | null, args: InstallArgs): AppRecord {
  const versions: Record<string, AppVersionEntry> = { ...(record?.versions ?? {}) };
  if (!Object.prototype.hasOwnProperty.call(versions, args.version)) {
    versions[args.version] = {
      files: { ...args.files },
      installedAt: args.installedAt,
      source: args.source,
      ...(nonEmpty(args.hosts) ? { hosts: [...args.hosts] } : {}),
    };
  }
  const icon = args.icon ?? record?.icon;
  const color = args.color || record?.color;
  const galleryId = args.galleryId || record?.galleryId;
  const next: AppRecord = {
    name: args.name,
    ...(args.displayName ? { displayName: args.displayName } : {}),
    version: args.version,
    source: args.source,
    installedAt: record?.installedAt || args.installedAt,
    ...(nonEmpty(args.extensions) ? { extensions: args.extensions } : {}),
    ...(icon !== undefined && icon !== null ? { icon } : {}),
    ...(color ? { color } : {}),
    ...(galleryId ? { galleryId } : {}),
    ...(nonEmpty(record?.grants) ? { grants: record!.grants } : {}),
    ...(record?.publishedAs ? { publishedAs: record.publishedAs } : {}),
    versions,
  };
  next.version = newestVersion(next) ?? args.version;
  return next;
}

export async function digestFiles(assets: AppFiles): Promise<Record<string, string>> {
  const files: Record<string, string> = {};
  for (const [path, bytes] of Object.entries(assets)) files[path] = await sha256Hex(bytes);
  return files;
}

const textList = (v: unknown): string[] | undefined =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : undefined;
const text = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);

export async function installAppFromAssets(
  fileOps: AppFileAccess,
  manifest: AppManifest,
  assets: AppFiles,
  options: { source?: string; installName?: string } = {},
): Promise<{ name: string; version: string }> {
  const source = options.source ?? '';
  const name = assertInstallName(options.installName ?? manifest.name);
  const version = manifest.version as string;
  // "draft" is refused below with the conflict text; anything else must be a version.
  if (version !== DRAFT_VERSION) assertVersionKey(version);
  assertAssetPaths(Object.keys(assets));
  const files = await digestFiles(assets);
  const record = await readRecord(fileOps, name);
  const plan = planInstall(record, version, files);
  if (plan === 'conflict') {
    throw new Error(`Version ${version} of "${manifest.name}" is already installed with different contents.`);
  }
  if (plan === 'noop') return { name, version };
  if (!record?.versions[version]) {
    for (const [path, bytes] of Object.entries(assets)) await fileOps.writeBlob(appCodePath(name, version, path), bytes);
  }
  const next = applyInstall(record, {
    name,
    displayName: text(manifest.displayName),
    extensions: textList(manifest.extensions),
    icon: manifest.icon ?? undefined,
    color: text(manifest.color),
    hosts: textList(manifest.hosts),
    version,
    source,
    files,
    installedAt: new Date().toISOString(),
  });
  await fileOps.writeFile(appRecordPath(name), serializeAppRecord(next));
  return { name, version };
}

// ---- pulling a bundle from an address ------------------------------------------------------

export interface FetchLike {
  (url: string, init?: { signal?: AbortSignal; cache?: string; method?: string }): Promise<{
    ok?: boolean;
    status: number;
    /** Absent on transports that do not expose headers; the README's type check is then skipped. */
    headers?: { get(name: string): string | null };
    text(): Promise<string>;
    arrayBuffer(): Promise<ArrayBuffer>;
    /** A stream of the body where the transport has one: read with a running count. */
    body?: { getReader(): { read(): Promise<{ done: boolean; value?: Uint8Array }>; cancel(): Promise<void> } } | null;
  }>;
}

export class BundleError extends Error {
  readonly status?: number;
  constructor(message: string, status?: number) {
    super(message);
    this.status = status;
  }
}

export const BUNDLE_FETCH_TIMEOUT_MS = 10_000;
const ASSET_REF_RE = /(?:src|href)="((?:\/|\.\/)?assets\/[^"]*)"/g;
const ASSET_PREFIX_RE = /^(?:\/|\.\/)?assets\//;
const errorMessage = (err: unknown) => (err instanceof Error ? err.message : String(err));
/** Every src or href value of a page, however it is quoted. */
const ANY_REF_RE = /(?<=\s)(?:src|href)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+))/gi;
/** A value with a scheme ("https:", "data:", "mailto:"…) or a host ("//cdn…") names nothing of the app's own folder. */
const ELSEWHERE_RE = /^(?:[a-z][a-z0-9+.-]*:|\/\/)/i;
const HTML_START_RE = /^\s*<(?:!doctype|html|head|body)/i;
const is2xx = (status: number) => status >= 200 && status <= 299;
const tooLarge = () => new BundleError('App exceeds 15MB size limit', 413);

/**
 * Reads a body but never more than `budget` bytes of it: past that the
 * transfer is cancelled and the bundle refused, so an oversized app is not
 * downloaded whole before it is turned away.
 */
async function readCapped(res: Awaited<ReturnType<FetchLike>>, budget: number): Promise<Uint8Array> {
  const declared = Number(res.headers?.get('content-length') ?? NaN);
  if (Number.isFinite(declared) && declared > budget) {
    void res.body?.getReader().cancel().catch(() => {});
    throw tooLarge();
  }
  const reader = res.body?.getReader();
  if (!reader) {
    const bytes = new Uint8Array(await res.arrayBuffer());
    if (bytes.byteLength > budget) throw tooLarge();
    return bytes;
  }
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (!value) continue;
    size += value.byteLength;
    if (size > budget) {
      await reader.cancel().catch(() => {});
      throw tooLarge();
    }
    chunks.push(value);
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.byteLength;
  }
  return out;
}

/**
 * The files of the app's own folder that a page names but the loader does
 * not follow (it takes only what lies under assets/), as paths.
 */
export function unfollowedPageRefs(page: string): string[] {
  const out = new Set<string>();
  for (const m of page.matchAll(ANY_REF_RE)) {
    const raw = (m[1] ?? m[2] ?? m[3] ?? '').trim();
    if (m[1] !== undefined && ASSET_PREFIX_RE.test(raw)) continue;
    if (raw === '' || raw.startsWith('#') || ELSEWHERE_RE.test(raw)) continue;
    const path = raw.replace(/[?#].*$/, '').replace(/^(?:\.?\/)+/, '');
    if (path === '' || path === 'index.html' || path === 'tq.json') continue;
    out.add(path);
  }
  return [...out];
}

/** A bundle pulled from an address, with what the person should hear about files that did not come along. */
export interface LoadedBundle {
  manifest: AppManifest;
  assets: AppFiles;
  totalSize: number;
  /** One sentence per file the page names that is not in the bundle. */
  warnings: string[];
}

export async function loadBundleFromUrl(
  address: string,
  fetchFn: FetchLike,
  log: (message: string) => void = (m) => console.warn(m),
): Promise<LoadedBundle> {
  const base = address.endsWith('/') ? address.slice(0, -1) : address;
  const get = (url: string) => fetchFn(url, { cache: 'no-store', signal: AbortSignal.timeout(BUNDLE_FETCH_TIMEOUT_MS) });

  let manifestRes;
  try {
    manifestRes = await get(base + '/tq.json');
  } catch (err) {
    throw new BundleError(
      (
        `Couldn't fetch ${base}/tq.json from our server. Publishing downloads your app server-side, which can fail even when the URL loads in your browser: ` +
        `the two usual causes are a localhost or private address, which cannot be reached from there, and an app hosted at the same hosting provider's account as Tovrin. ` +
        errorMessage(err)
      ).trim(),
    );
  }
  if (!is2xx(manifestRes.status)) throw new BundleError(`Could not fetch tq.json (${manifestRes.status}).`);
  const manifestText = decodeUtf8(await readCapped(manifestRes, MAX_APP_BUNDLE_BYTES));
  let manifest: AppManifest;
  try {
    manifest = JSON.parse(manifestText) as AppManifest;
  } catch (err) {
    // A server that answers every path with its page (a single-page host) lands here.
    throw new BundleError(errorMessage(err));
  }
  if (!manifest || typeof manifest !== 'object' || Array.isArray(manifest)) throw new BundleError('tq.json must have a "name" field');
  if (typeof manifest.name !== 'string' || manifest.name === '') throw new BundleError('tq.json must have a "name" field');
  if (!isValidSlug(manifest.name)) throw new BundleError('App name must be lowercase alphanumeric with hyphens');
  if (typeof manifest.version !== 'string' || manifest.version === '') throw new BundleError('tq.json must have a "version" field');

  let pageRes;
  try {
    pageRes = await get(base + '/');
  } catch {
    throw new BundleError('Could not fetch index.html from the app URL');
  }
  if (!is2xx(pageRes.status)) throw new BundleError('Could not fetch index.html from the app URL');
  const manifestBytes = encodeUtf8(JSON.stringify(manifest, null, 2));
  const pageBytes = await readCapped(pageRes, MAX_APP_BUNDLE_BYTES - manifestBytes.byteLength);
  const page = decodeUtf8(pageBytes);
  const assets: AppFiles = { 'index.html': pageBytes, 'tq.json': manifestBytes };
  // What the bundle may still take in: a read that would go past it stops there.
  const room = (replacing?: string) =>
    MAX_APP_BUNDLE_BYTES - Object.entries(assets).reduce((n, [k, b]) => (k === replacing ? n : n + b.byteLength), 0);

  for (const name of ['tq-readme.md', 'README.md']) {
    try {
      const res = await get(base + '/' + name);
      if (!is2xx(res.status) || (res.headers?.get('content-type') ?? '').toLowerCase().includes('html')) continue;
      const bytes = await readCapped(res, room());
      const body = decodeUtf8(bytes);
      if (body.trim() === '' || HTML_START_RE.test(body)) continue;
      assets['README.md'] = bytes;
      break;
    } catch {
      /* a README is optional */
    }
  }

  const warnings: string[] = [];
  const warn = (text: string) => {
    if (!warnings.includes(text)) warnings.push(text);
  };
  for (const m of page.matchAll(ASSET_REF_RE)) {
    const value = m[1];
    const path = value.replace(/^\.?\//, '');
    const url = value.startsWith('/') ? base + value : base + '/' + value.replace(/^\.\//, '');
    if (!isSafeAssetPath(path)) {
      log(`[apps] skipping unsafe asset path: ${path}`);
      warn(`${value} is not copied: its path leaves the app's folder.`);
      continue;
    }
    try {
      const res = await get(url);
      if (!is2xx(res.status)) {
        log(`[apps] asset fetch failed: ${url} (${res.status})`);
        warn(`${path} is not copied: ${url} answered ${res.status}.`);
        continue;
      }
      assets[path] = await readCapped(res, room(path));
    } catch (err) {
      if (err instanceof BundleError && err.status === 413) throw err;
      log(`[apps] asset fetch error: ${url} — ${errorMessage(err)}`);
      warn(`${path} is not copied: fetching ${url} failed (${errorMessage(err)}).`);
    }
  }
  for (const path of unfollowedPageRefs(page)) {
    if (!assets[path]) warn(`${path} is named by the page but not copied: only files under assets/ are taken.`);
  }
  addReadmeFromIndex(assets);

  const totalSize = Object.values(assets).reduce((n, b) => n + b.byteLength, 0);
  if (totalSize > MAX_APP_BUNDLE_BYTES) throw new BundleError('App exceeds 15MB size limit', 413);
  return { manifest, assets, totalSize, warnings };
}


/** A bundle from a dev server, with the address it came from as its source. */
export async function loadAppFromUrl(
  address: string,
  fetchFn: FetchLike,
  log?: (message: string) => void,
): Promise<{ manifest: AppManifest; assets: AppFiles; source: string; warnings: string[] }> {
  const source = address.endsWith('/') ? address.slice(0, -1) : address;
  const { manifest, assets, warnings } = await loadBundleFromUrl(source, fetchFn, log);
  return { manifest, assets, source, warnings };
}
