// The draft of an app: a working version under the key "draft", with its own
// code folder and its own scratch data folder "draft-data", so it can run
// beside the saved versions without touching the app's real data. The record
// transitions are pure; the workflows write code blobs first and the install
// record last, and roll nothing back.

import {
  DRAFT_VERSION,
  appCodePath,
  appRecordPath,
  compareSemver,
  draftEntry,
  isSafeAssetPath,
  newestVersion,
  readRecord,
  savedVersions,
  serializeAppRecord,
  type AppRecord,
  type AppVersionEntry,
} from './app-install.ts';
import { appActiveHosts, appDataPrefix } from './app-scope.ts';
import { sha256Hex } from './crypto.ts';
import type { FileEntry } from './file-entries.ts';
import { isBlobEntry } from './ignore.ts';
import {
  assertAssetPaths,
  assertInstallName,
  assertVersionKey,
  digestFiles,
  type AppFileAccess,
} from './install-assets.ts';
import type { AppFiles, AppManifest } from './single-file.ts';

export const DRAFT_DATA_COPY_LIMIT_BYTES = 25 * 1024 * 1024;

export interface DraftPushArgs {
  name: string;
  displayName?: string;
  icon?: unknown;
  color?: string;
  galleryId?: string;
  source?: string;
  files: Record<string, string>;
  installedAt: string;
  hosts?: string[];
}

export type BumpKind = 'patch' | 'minor' | 'major';

export interface VersionChoice {
  kind: BumpKind;
  version: string;
  meaning: string;
}

export interface DraftDiff {
  against: string | null;
  added: string[];
  changed: string[];
  removed: string[];
  unchanged: number;
  newHosts: string[];
  droppedHosts: string[];
}

const nonEmpty = <T>(list: T[] | undefined | null): list is T[] => Array.isArray(list) && list.length > 0;
const has = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);
const now = () => new Date().toISOString();

// ---- record transitions ----------------------------------------------------------------------

export function applyDraftPush(record: AppRecord | null, args: DraftPushArgs): AppRecord {
  const versions: Record<string, AppVersionEntry> = { ...(record?.versions ?? {}) };
  versions[DRAFT_VERSION] = {
    files: { ...args.files },
    installedAt: args.installedAt,
    source: args.source ?? '',
    ...(nonEmpty(args.hosts) ? { hosts: [...args.hosts] } : {}),
  };
  const displayName = args.displayName || record?.displayName;
  const icon = args.icon ?? record?.icon;
  const color = args.color || record?.color;
  const galleryId = args.galleryId || record?.galleryId;
  const next: AppRecord = {
    name: args.name,
    ...(displayName ? { displayName } : {}),
    version: DRAFT_VERSION,
    source: record?.source ?? args.source ?? '',
    installedAt: record?.installedAt || args.installedAt,
    ...(nonEmpty(record?.extensions) ? { extensions: record!.extensions } : {}),
    ...(icon !== undefined && icon !== null ? { icon } : {}),
    ...(color ? { color } : {}),
    ...(galleryId ? { galleryId } : {}),
    ...(nonEmpty(record?.grants) ? { grants: record!.grants } : {}),
    ...(record?.publishedAs ? { publishedAs: record.publishedAs } : {}),
    versions,
  };
  next.version = newestVersion(next) ?? DRAFT_VERSION;
  return next;
}

export function applySaveVersion(record: AppRecord, version: string, installedAt: string): AppRecord {
  const draft = draftEntry(record);
  if (!draft) throw new Error(`${record.name} has no draft to save.`);
  if (Object.keys(draft.files ?? {}).length === 0) throw new Error(`${record.name}'s draft is empty; there is nothing to save.`);
  if (version === DRAFT_VERSION) throw new Error('"draft" is not a version number.');
  if (has(record.versions, version)) throw new Error(`Version ${version} of "${record.name}" already exists.`);
  const versions: Record<string, AppVersionEntry> = {};
  for (const [key, entry] of Object.entries(record.versions)) if (key !== DRAFT_VERSION) versions[key] = entry;
  versions[version] = {
    files: { ...draft.files },
    installedAt,
    source: draft.source,
    ...(nonEmpty(draft.hosts) ? { hosts: [...draft.hosts] } : {}),
  };
  const next: AppRecord = { ...record, source: draft.source, versions };
  next.version = newestVersion(next) ?? version;
  return next;
}

export function applyDiscardDraft(record: AppRecord): AppRecord {
  const versions: Record<string, AppVersionEntry> = {};
  for (const [key, entry] of Object.entries(record.versions)) if (key !== DRAFT_VERSION) versions[key] = entry;
  if (Object.keys(versions).length === 0) {
    throw new Error(`${record.name} has no saved version, so its draft cannot be discarded.`);
  }
  const next: AppRecord = { ...record, versions };
  next.version = newestVersion(next) as string;
  return next;
}

// ---- versions ----------------------------------------------------------------------------------

export function bumpFrom(newest: string | null | undefined, kind: BumpKind): string {
  if (!newest) return kind === 'major' ? '1.0.0' : kind === 'minor' ? '0.1.0' : '0.0.1';
  const core = newest.split('-')[0];
  const [major, minor, patch] = [0, 1, 2].map((i) => {
    const n = Number.parseInt(core.split('.')[i] ?? '0', 10);
    return Number.isFinite(n) ? n : 0;
  });
  if (kind === 'major') return `${major + 1}.0.0`;
  if (kind === 'minor') return `${major}.${minor + 1}.0`;
  return `${major}.${minor}.${patch + 1}`;
}

function newestSaved(record: Pick<AppRecord, 'versions'>): string | null {
  return savedVersions(record)[0] ?? null;
}

export function nextVersionFor(record: Pick<AppRecord, 'versions'>): string {
  return bumpFrom(newestSaved(record), 'patch');
}

export function nextVersionChoices(record: Pick<AppRecord, 'versions'>): VersionChoice[] {
  const newest = newestSaved(record);
  return [
    { kind: 'patch', version: bumpFrom(newest, 'patch'), meaning: 'a fix' },
    { kind: 'minor', version: bumpFrom(newest, 'minor'), meaning: 'a feature' },
    { kind: 'major', version: bumpFrom(newest, 'major'), meaning: 'a breaking change to its data' },
  ];
}

const byCodeUnit = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function diffDraft(record: AppRecord): DraftDiff {
  const against = newestSaved(record);
  const draft = draftEntry(record)?.files ?? {};
  const saved = against ? (record.versions[against]?.files ?? {}) : {};
  const added: string[] = [];
  const changed: string[] = [];
  const removed: string[] = [];
  let unchanged = 0;
  for (const [path, digest] of Object.entries(draft)) {
    if (!has(saved, path)) added.push(path);
    else if (saved[path] !== digest) changed.push(path);
    else unchanged++;
  }
  for (const path of Object.keys(saved)) if (!has(draft, path)) removed.push(path);
  const draftHosts = appActiveHosts(record, DRAFT_VERSION);
  const savedHosts = against ? appActiveHosts(record, against) : [];
  return {
    against,
    added: added.sort(byCodeUnit),
    changed: changed.sort(byCodeUnit),
    removed: removed.sort(byCodeUnit),
    unchanged,
    newHosts: draftHosts.filter((h) => !savedHosts.includes(h)),
    droppedHosts: savedHosts.filter((h) => !draftHosts.includes(h)),
  };
}

// ---- file helpers ------------------------------------------------------------------------------

export function under(files: readonly FileEntry[] | null | undefined, prefix: string): FileEntry[] {
  return (files ?? []).filter((f) => f.path.startsWith(prefix));
}

export function draftDataPlan(app: string, files: readonly FileEntry[] | null | undefined) {
  const data = under(files, appDataPrefix(app));
  const bytes = data.reduce((n, f) => n + (typeof f.sizeBytes === 'number' ? f.sizeBytes : 0), 0);
  return { files: data, bytes, overLimit: bytes > DRAFT_DATA_COPY_LIMIT_BYTES };
}

export async function copyOne(fileOps: AppFileAccess, entry: FileEntry, to: string): Promise<void> {
  if (isBlobEntry(entry.path, entry.kind)) {
    const bytes = await fileOps.readBlob(entry.path);
    if (!bytes) throw new Error(`${entry.path} isn\u2019t on this device yet, so the draft has no copy of it.`);
    await fileOps.writeBlob(to, bytes);
  } else {
    await fileOps.writeFile(to, await fileOps.readFile(entry.path));
  }
}

export async function clearDraftData(fileOps: AppFileAccess, app: string, files: readonly FileEntry[] | null | undefined): Promise<number> {
  const prefix = appDataPrefix(app, { draft: true });
  // A key such as "draft-data/../../notes/a.md" is not scratch data, whatever its prefix says.
  const scratch = under(files, prefix).filter((f) => isSafeAssetPath(f.path.slice(prefix.length)));
  for (const f of scratch) {
    try {
      await fileOps.deleteFile(f.path);
    } catch {
      /* scratch data left behind is harmless; the draft it served is gone */
    }
  }
  return scratch.length;
}

async function deleteDraftCode(fileOps: AppFileAccess, app: string, paths: Iterable<string>): Promise<void> {
  for (const path of paths) {
    try {
      await fileOps.deleteFile(appCodePath(app, DRAFT_VERSION, path));
    } catch {
      /* the record no longer lists it */
    }
  }
}

async function requireRecord(fileOps: AppFileAccess, name: string): Promise<AppRecord> {
  const record = await readRecord(fileOps, name);
  if (!record) throw new Error(`No app called "${name}" here.`);
  return record;
}

// ---- workflows ---------------------------------------------------------------------------------

export async function createApp(fileOps: AppFileAccess, opts: { name: string; displayName?: string }): Promise<void> {
  const name = assertInstallName(opts.name);
  if (await readRecord(fileOps, name)) throw new Error(`There is already an app called "${name}" here.`);
  const record = applyDraftPush(null, {
    name,
    ...(opts.displayName ? { displayName: opts.displayName } : {}),
    source: '',
    files: {},
    installedAt: now(),
  });
  await fileOps.writeFile(appRecordPath(name), serializeAppRecord(record));
}

export async function openDraft(
  fileOps: AppFileAccess,
  opts: { name: string; files?: readonly FileEntry[] | null; copyData?: boolean },
): Promise<{ name: string; seededFrom: string | null; copied: number }> {
  const name = assertInstallName(opts.name);
  const record = await requireRecord(fileOps, name);
  // Which data to copy is settled, and its paths checked, before the first write.
  const scratchPrefix = appDataPrefix(name, { draft: true });
  const dataPrefix = appDataPrefix(name);
  // Scratch data already there is the draft's own work: never overwrite it.
  const copying = opts.copyData !== false && under(opts.files, scratchPrefix).length === 0;
  const toCopy = copying ? draftDataPlan(name, opts.files).files : [];
  const relative = toCopy.map((f) => f.path.slice(dataPrefix.length));
  assertAssetPaths(relative);
  let seededFrom: string | null = null;
  if (!draftEntry(record)) {
    const version = newestSaved(record);
    if (!version) throw new Error(`${name} has no version to open a draft from.`);
    // The key comes from a record any member may have written; it names a folder.
    assertVersionKey(version);
    const entry = record.versions[version];
    for (const asset of Object.keys(entry.files)) {
      const bytes = await fileOps.readBlob(appCodePath(name, version, asset));
      if (!bytes) throw new Error(`v${version}'s ${asset} is missing; the draft was not opened.`);
      await fileOps.writeBlob(appCodePath(name, DRAFT_VERSION, asset), bytes);
    }
    const next = applyDraftPush(record, {
      name,
      source: entry.source,
      files: entry.files,
      installedAt: now(),
      ...(nonEmpty(entry.hosts) ? { hosts: entry.hosts } : {}),
    });
    await fileOps.writeFile(appRecordPath(name), serializeAppRecord(next));
    seededFrom = version;
  }
  for (let i = 0; i < toCopy.length; i++) await copyOne(fileOps, toCopy[i], scratchPrefix + relative[i]);
  return { name, seededFrom, copied: toCopy.length };
}

export async function pushDraft(
  fileOps: AppFileAccess,
  opts: { name: string; assets: AppFiles; manifest?: AppManifest | null; source?: string },
): Promise<{ name: string; files: number }> {
  const name = assertInstallName(opts.name);
  assertAssetPaths(Object.keys(opts.assets));
  const record = await requireRecord(fileOps, name);
  const files = await digestFiles(opts.assets);
  const old = draftEntry(record)?.files ?? {};
  for (const [path, digest] of Object.entries(files)) {
    if (old[path] === digest) continue;
    await fileOps.writeBlob(appCodePath(name, DRAFT_VERSION, path), opts.assets[path]);
  }
  const m: Partial<AppManifest> = opts.manifest ?? {};
  const hosts = Array.isArray(m.hosts) ? m.hosts.filter((h): h is string => typeof h === 'string') : undefined;
  const next = applyDraftPush(record, {
    name,
    ...(typeof m.displayName === 'string' && m.displayName ? { displayName: m.displayName } : {}),
    ...(m.icon !== undefined && m.icon !== null ? { icon: m.icon } : {}),
    ...(typeof m.color === 'string' && m.color ? { color: m.color } : {}),
    source: opts.source || record.source || '',
    files,
    installedAt: now(),
    ...(hosts ? { hosts } : {}),
  });
  await fileOps.writeFile(appRecordPath(name), serializeAppRecord(next));
  await deleteDraftCode(fileOps, name, Object.keys(old).filter((p) => !has(files, p)));
  return { name, files: Object.keys(files).length };
}

export async function saveDraftAsVersion(
  fileOps: AppFileAccess,
  opts: { name: string; version: string; files?: readonly FileEntry[] | null },
): Promise<{ name: string; version: string }> {
  const name = assertInstallName(opts.name);
  const record = await requireRecord(fileOps, name);
  const draft = draftEntry(record);
  if (!draft) throw new Error(`${name} has no draft to save.`);
  const version = opts.version;
  const newest = newestSaved(record);
  if (newest && compareSemver(version, newest) <= 0) throw new Error(`Version ${version} is not newer than ${newest}.`);
  // The transition's own checks, run before any copy: an empty draft or the
  // key "draft" would otherwise copy files into a folder no record lists.
  applySaveVersion(record, version, now());
  assertVersionKey(version);
  for (const [asset, digest] of Object.entries(draft.files)) {
    if (!isSafeAssetPath(asset)) throw new Error(`The app holds an unsafe file path "${asset}"; nothing was written.`);
    const bytes = await fileOps.readBlob(appCodePath(name, DRAFT_VERSION, asset));
    if (!bytes) throw new Error(`The draft's ${asset} is missing; nothing was saved.`);
    if ((await sha256Hex(bytes)) !== digest) throw new Error(`The draft's ${asset} does not match its recorded hash; nothing was saved.`);
    await fileOps.writeBlob(appCodePath(name, version, asset), bytes);
  }
  await fileOps.writeFile(appRecordPath(name), serializeAppRecord(applySaveVersion(record, version, now())));
  await deleteDraftCode(fileOps, name, Object.keys(draft.files));
  await clearDraftData(fileOps, name, opts.files);
  return { name, version };
}

export async function discardDraft(fileOps: AppFileAccess, opts: { name: string; files?: readonly FileEntry[] | null }): Promise<void> {
  const name = assertInstallName(opts.name);
  const record = await requireRecord(fileOps, name);
  const draft = draftEntry(record);
  if (!draft) return;
  await fileOps.writeFile(appRecordPath(name), serializeAppRecord(applyDiscardDraft(record)));
  await deleteDraftCode(fileOps, name, Object.keys(draft.files));
  await clearDraftData(fileOps, name, opts.files);
}

