// An installed app is nothing but workspace files under "_tqApps/<name>/":
// the install record, the code of each version and the draft, and the app's
// data. This module fixes that layout, parses the install record, orders
// versions, and lists, watches and removes apps through the workspace's sync
// view and file operations.

import type * as Y from 'yjs';
import { fileEntriesFromMeta, type FileEntry } from './file-entries.ts';
import { changedMetaPaths, fileMetaMap, someOf } from './workspace-meta.ts';
import { isValidScope, sanitizeAppHosts, type AppScope } from './app-scope.ts';

export const APPS_ROOT = '_tqApps';
export const APP_NAME = /^[a-z0-9][a-z0-9.-]*$/;
export const DRAFT_VERSION = 'draft';
export const SEMVER_RE = /^\d+\.\d+\.\d+(-[A-Za-z0-9.-]+)?$/;
export const SHA256_HEX = /^[0-9a-f]{64}$/;
export const INSTALL_RECORD_RE = /^_tqApps\/([^/]+)\/installed\.json$/;

export interface AppVersionEntry {
  files: Record<string, string>;
  installedAt: string;
  source: string;
  hosts?: string[];
  [extra: string]: unknown;
}

export interface PublishedAs {
  id: string;
  handle: string;
  slug: string;
  versions: string[];
}

export interface AppRecord {
  name: string;
  displayName?: string;
  version: string;
  source: string;
  installedAt: string;
  extensions?: string[];
  icon?: unknown;
  color?: string;
  galleryId?: string;
  grants?: AppScope[];
  publishedAs?: PublishedAs;
  versions: Record<string, AppVersionEntry>;
  [extra: string]: unknown;
}

export interface AppEntry {
  name: string;
  displayName?: string;
  version: string;
  sourceUrl: string;
  extensions: string[];
  installedAt: string;
  icon?: unknown;
  color?: string;
  galleryId?: string;
  grants?: AppScope[];
}

// ---- paths and checks ----------------------------------------------------------------------

export function isValidAppName(name: unknown): name is string {
  return typeof name === 'string' && APP_NAME.test(name);
}

export function appRecordPath(app: string): string {
  return APPS_ROOT + '/' + app + '/installed.json';
}

export function appCodePath(app: string, version: string, asset?: string): string {
  return APPS_ROOT + '/' + app + '/code/' + version + (asset ? '/' + asset : '');
}

export function isSafeAssetPath(path: unknown): path is string {
  if (typeof path !== 'string' || path === '' || path.startsWith('/') || path.includes('\\')) return false;
  return path.split('/').every((seg) => seg !== '' && seg !== '.' && seg !== '..');
}

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  !!v && typeof v === 'object' && !Array.isArray(v);

export function isValidFiles(files: unknown, allowEmpty: boolean): files is Record<string, string> {
  if (!isPlainObject(files)) return false;
  const keys = Object.keys(files);
  if (keys.length === 0) return allowEmpty;
  return keys.every((k) => isSafeAssetPath(k) && typeof files[k] === 'string' && SHA256_HEX.test(files[k] as string));
}

export function versionSizes(app: string, entries: readonly { path: string; sizeBytes?: number }[]): Record<string, number> {
  const prefix = APPS_ROOT + '/' + app + '/code/';
  const out: Record<string, number> = {};
  for (const e of entries) {
    if (!e.path.startsWith(prefix)) continue;
    const version = e.path.slice(prefix.length).split('/')[0];
    if (!version) continue;
    out[version] = (out[version] ?? 0) + (typeof e.sizeBytes === 'number' ? e.sizeBytes : 0);
  }
  return out;
}

export function workspacePrefix(workspaceId: string): string {
  return '/w/' + workspaceId;
}

// ---- versions ------------------------------------------------------------------------------

export function isValidSemver(text: unknown): boolean {
  return typeof text === 'string' && SEMVER_RE.test(text);
}

function semverParts(v: string): string[] {
  const dash = v.indexOf('-');
  const core = dash >= 0 ? v.slice(0, dash) : v;
  return core.split('.');
}

// Decimal digits only: "0x10" or "1e3" are not version parts.
function semverPart(part: string | undefined): number {
  if (part === undefined || part === '') return 0;
  return /^\d+$/.test(part) ? Number(part) : NaN;
}

/** Orders by the first three numeric parts; pre-release tags are ignored. */
export function compareSemver(a: string, b: string): 1 | -1 | 0 {
  const pa = semverParts(String(a));
  const pb = semverParts(String(b));
  for (let i = 0; i < 3; i++) {
    const na = semverPart(pa[i]);
    const nb = semverPart(pb[i]);
    // A part that is not a number differs from everything (NaN) and sorts as older.
    if (na !== nb) return na > nb ? 1 : -1;
  }
  return 0;
}

export function isSavedVersion(key: string): boolean {
  return key !== DRAFT_VERSION;
}

export function savedVersions(record: Pick<AppRecord, 'versions'>): string[] {
  const keys = Object.keys(record.versions ?? {}).filter(isSavedVersion);
  // Array.prototype.sort is stable: equal versions keep their record order.
  return keys.sort((x, y) => compareSemver(y, x));
}

export function newestVersion(record: Pick<AppRecord, 'versions'>): string | null {
  const saved = savedVersions(record);
  if (saved.length > 0) return saved[0];
  return record.versions && Object.prototype.hasOwnProperty.call(record.versions, DRAFT_VERSION) ? DRAFT_VERSION : null;
}

export function draftEntry(record: Pick<AppRecord, 'versions'>): AppVersionEntry | null {
  return record.versions?.[DRAFT_VERSION] ?? null;
}

export function isEmptyVersion(record: Pick<AppRecord, 'versions' | 'version'>, version?: string): boolean {
  const entry = record.versions?.[version ?? record.version];
  return !!entry && Object.keys(entry.files ?? {}).length === 0;
}

export function versionLabel(version: string): string {
  return version === DRAFT_VERSION ? 'draft' : 'v' + version;
}

// ---- records -------------------------------------------------------------------------------

function publishedVersions(list: string[]): string[] {
  const seen: string[] = [];
  for (const v of list) if (v !== DRAFT_VERSION && !seen.includes(v)) seen.push(v);
  return seen.sort((x, y) => compareSemver(y, x));
}

export function parseAppRecord(text: string | null | undefined, options: { allowLocal?: boolean } = {}): AppRecord | null {
  if (!text) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isPlainObject(value)) return null;
  const rec = value as Record<string, unknown>;
  if (!isValidAppName(rec.name)) return null;
  if (typeof rec.version !== 'string' || rec.version === '') return null;
  if (!isPlainObject(rec.versions)) return null;

  const versions = rec.versions as Record<string, unknown>;
  for (const [key, entry] of Object.entries(versions)) {
    if (!isPlainObject(entry)) return null;
    if (!isValidFiles(entry.files, key === DRAFT_VERSION)) return null;
    if ('hosts' in entry) {
      const hosts = sanitizeAppHosts(entry.hosts, { allowLocal: options.allowLocal ?? false });
      if (hosts.length > 0) entry.hosts = hosts;
      else delete entry.hosts;
    }
  }
  const record = rec as unknown as AppRecord;

  if (!Object.prototype.hasOwnProperty.call(versions, record.version)) {
    const newest = newestVersion(record);
    if (newest === null) return null;
    record.version = newest;
  }

  if ('publishedAs' in rec) {
    const p = rec.publishedAs;
    if (isPlainObject(p) && typeof p.id === 'string' && typeof p.handle === 'string' && typeof p.slug === 'string') {
      const list = Array.isArray(p.versions)
        ? p.versions.filter((v): v is string => typeof v === 'string')
        : typeof p.version === 'string'
          ? [p.version]
          : [];
      record.publishedAs = { id: p.id, handle: p.handle, slug: p.slug, versions: publishedVersions(list) };
    } else {
      delete record.publishedAs;
    }
  }

  if ('grants' in rec) {
    record.grants = Array.isArray(rec.grants) ? (rec.grants as unknown[]).filter(isValidScope) : [];
  }
  return record;
}

export interface FileReader {
  readFile(path: string): Promise<string>;
}

/**
 * The record as the workflows that write it back read it: a loopback host a
 * version was installed with (an app pulled from a dev server on this
 * machine) is kept, so the next whole-record write does not drop it. Readers
 * that run or list an app parse without loopback hosts.
 */
export async function readRecord(fileOps: FileReader, app: string): Promise<AppRecord | null> {
  return parseAppRecord(await fileOps.readFile(appRecordPath(app)), { allowLocal: true });
}

export function appEntryFromRecord(record: AppRecord): AppEntry {
  const entry: AppEntry = {
    name: record.name,
    version: record.version,
    sourceUrl: typeof record.source === 'string' ? record.source : '',
    extensions: Array.isArray(record.extensions) ? record.extensions : [],
    installedAt: record.installedAt,
  };
  if (record.displayName !== undefined) entry.displayName = record.displayName;
  if (record.icon !== undefined) entry.icon = record.icon;
  if (record.color !== undefined) entry.color = record.color;
  if (record.galleryId !== undefined) entry.galleryId = record.galleryId;
  if (Array.isArray(record.grants) && record.grants.length > 0) entry.grants = record.grants;
  return entry;
}

export function mergePublishedAs(
  previous: PublishedAs | null | undefined,
  next: { id: string; handle: string; slug: string; version: string },
): PublishedAs {
  const kept = previous && previous.id === next.id ? previous.versions : [];
  return { id: next.id, handle: next.handle, slug: next.slug, versions: publishedVersions([...kept, next.version]) };
}

export function withoutPublishedVersion(p: PublishedAs | null | undefined, version: string): PublishedAs | undefined {
  if (!p) return undefined;
  return { ...p, versions: p.versions.filter((v) => v !== version) };
}

export function applyDeleteVersion(record: AppRecord, version: string): AppRecord {
  if (version === DRAFT_VERSION) throw new Error('The draft is discarded, not deleted.');
  if (!Object.prototype.hasOwnProperty.call(record.versions, version)) {
    throw new Error(`Version ${version} is not in this app's history.`);
  }
  if (savedVersions(record).length === 1) {
    throw new Error(`v${version} is the only saved version of "${record.name}". Delete the app instead.`);
  }
  const versions = { ...record.versions };
  delete versions[version];
  const next: AppRecord = { ...record, versions };
  next.version = newestVersion(next) as string;
  return next;
}

// ---- a workspace's apps --------------------------------------------------------------------

/** The part of a sync client the app listing needs. */
export interface AppSyncView {
  doc: Y.Doc;
  subscribeFile(path: string): Y.Text;
}

export interface AppFileOps {
  readFile(path: string): Promise<string>;
  writeFile(path: string, text: string): Promise<void>;
  deleteFile(path: string): Promise<void>;
}

function installRecordPaths(doc: Y.Doc): [string, string][] {
  const out: [string, string][] = [];
  for (const path of fileMetaMap(doc).keys()) {
    const m = INSTALL_RECORD_RE.exec(path);
    if (m) out.push([path, m[1]]);
  }
  return out;
}

const byDisplayName = (a: { displayName?: string; name: string }, b: { displayName?: string; name: string }) =>
  (a.displayName || a.name).localeCompare(b.displayName || b.name, undefined, { sensitivity: 'base' });

export function listInstalledApps(sync: AppSyncView): AppEntry[] {
  const seen = new Set<string>();
  const out: AppEntry[] = [];
  for (const [path] of installRecordPaths(sync.doc)) {
    const record = parseAppRecord(sync.subscribeFile(path).toString());
    if (!record || seen.has(record.name)) continue;
    seen.add(record.name);
    out.push(appEntryFromRecord(record));
  }
  return out.sort(byDisplayName);
}

export function watchAppRecords(sync: AppSyncView, callback: () => void): () => void {
  interface Watch {
    text: Y.Text;
    observer: () => void;
    onDestroy: () => void;
  }
  const watched = new Map<string, Watch>();
  let stopped = false;
  let again: ReturnType<typeof setTimeout> | null = null;
  const unwatch = (w: Watch) => {
    w.text.unobserve(w.observer);
    w.text.doc?.off('destroy', w.onDestroy);
  };
  // A record's document can be let go by another reader (the editor closing
  // it) or replaced (deleted and installed again): its old text then never
  // changes again, so each pass watches whatever text the path has now.
  const watchNew = () => {
    const current = new Set<string>();
    for (const [path] of installRecordPaths(sync.doc)) {
      current.add(path);
      const text = sync.subscribeFile(path);
      const prev = watched.get(path);
      if (prev?.text === text) continue;
      if (prev) unwatch(prev);
      const w: Watch = {
        text,
        observer: () => callback(),
        onDestroy: () => {
          if (watched.get(path) !== w) return;
          unwatch(w);
          watched.delete(path);
          // Not from inside the closing document's own teardown.
          if (!stopped && !again) {
            again = setTimeout(() => {
              again = null;
              if (stopped) return;
              watchNew();
              callback();
            }, 0);
          }
        },
      };
      text.observe(w.observer);
      text.doc?.on('destroy', w.onDestroy);
      watched.set(path, w);
    }
    for (const [path, w] of watched) {
      if (current.has(path)) continue;
      unwatch(w);
      watched.delete(path);
    }
  };
  const meta = fileMetaMap(sync.doc);
  // After the first change (a document read from the workspace at last),
  // only a change of an install record's entry matters here; the records'
  // texts are followed by their own observers.
  let first = true;
  const onMeta = (events: Y.YEvent<Y.AbstractType<unknown>>[]) => {
    if (!first && !someOf(changedMetaPaths(events, meta), (path) => INSTALL_RECORD_RE.test(path))) return;
    first = false;
    watchNew();
    callback();
  };
  watchNew();
  meta.observeDeep(onMeta);
  return () => {
    stopped = true;
    if (again) clearTimeout(again);
    meta.unobserveDeep(onMeta);
    for (const w of watched.values()) unwatch(w);
    watched.clear();
  };
}

export function readAppRecord(sync: AppSyncView, app: string): AppRecord | null {
  return parseAppRecord(sync.subscribeFile(appRecordPath(app)).toString());
}

export function hasAppRecord(sync: Pick<AppSyncView, 'doc'>, app: string): boolean {
  return fileMetaMap(sync.doc).has(appRecordPath(app));
}

export function findAppByGalleryId(sync: AppSyncView, galleryId: string): string | null {
  for (const [path, folder] of installRecordPaths(sync.doc)) {
    const record = parseAppRecord(sync.subscribeFile(path).toString());
    if (record && record.galleryId === galleryId) return folder;
  }
  return null;
}

export function appFileEntries(sync: Pick<AppSyncView, 'doc'>, app: string): FileEntry[] {
  return fileEntriesFromMeta(sync.doc, APPS_ROOT + '/' + app + '/');
}

export function serializeAppRecord(record: AppRecord): string {
  return JSON.stringify(record, null, 2);
}

export async function deleteAppVersion(fileOps: AppFileOps, app: string, version: string): Promise<void> {
  const record = await readRecord(fileOps, app);
  if (!record) throw new Error('App record not found.');
  const files = Object.keys(record.versions[version]?.files ?? {});
  const next = applyDeleteVersion(record, version);
  await fileOps.writeFile(appRecordPath(app), serializeAppRecord(next));
  for (const asset of files) {
    try {
      await fileOps.deleteFile(appCodePath(app, version, asset));
    } catch {
      /* the record no longer lists it; a leftover file is harmless */
    }
  }
}

export async function uninstallApp(fileOps: AppFileOps, sync: Pick<AppSyncView, 'doc'>, app: string, withData = false): Promise<void> {
  const prefix = APPS_ROOT + '/' + app + '/';
  const dataPrefix = prefix + 'data/';
  const paths = [...fileMetaMap(sync.doc).keys()].filter(
    (p) => p.startsWith(prefix) && (withData || !p.startsWith(dataPrefix)),
  );
  for (const p of paths) await fileOps.deleteFile(p);
}

export async function clearAppData(fileOps: AppFileOps, sync: Pick<AppSyncView, 'doc'>, app: string): Promise<void> {
  const dataPrefix = APPS_ROOT + '/' + app + '/data/';
  const paths = [...fileMetaMap(sync.doc).keys()].filter((p) => p.startsWith(dataPrefix));
  for (const p of paths) await fileOps.deleteFile(p);
}
