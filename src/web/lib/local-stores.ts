// Names of the client's local databases, the small workspace caches, and the
// three wipes (sign-out, device reset, one deleted workspace). Every wipe step
// swallows its own failure so the next step still runs.

import { shutKeyStore } from './key-store-gate.ts';
import { allPrefKeys, readJsonPref, removePref, writeJsonPref } from './prefs.ts';

export const DEFAULT_DB_PREFIX = 'tq';
export const BACKGROUND_DB_PREFIX = 'tq-bg';
export const KEY_STORE_DB = 'tq-e2ee';
export { BLOB_CACHE_DB } from '../../shared/blob-upload.ts';

/** Values the sync client keeps beside a document's updates in its database. */
export const SYNCED_SV_KEY = 'tq:e2ee:syncedSv';
export const MAX_SEQ_KEY = 'tq:e2ee:maxSeq';
/**
 * A document's last frame applied with nothing missing before it (the
 * workspace document's, or a file's), never stored ahead of the changes it
 * covers: the next start's catch-up asks only for what came after it. A
 * copy without it (an older program's) asks for everything, as before.
 */
export const APPLIED_SEQ_KEY = 'tq:e2ee:appliedSeq';
export const STORED_FILE_ID_KEY = 'tq:e2ee:fileId';

const WORKSPACE_LIST_KEY = 'tq:workspaces';
const WORKSPACE_KEY_PREFIX = 'tq:workspace:';

export function documentDatabaseName(workspaceId: string, path?: string | null, prefix = DEFAULT_DB_PREFIX): string {
  return path ? `${prefix}:${workspaceId}:${path}` : `${prefix}:${workspaceId}`;
}

// ---- workspace caches ---------------------------------------------------------------------------

export interface CachedWorkspace {
  id: string;
  name: string;
  slug: string | null;
  logo: string | null;
  memberCount?: number;
  role: string | null;
}

/** What the list cache keeps of a workspace row. */
export interface WorkspaceListFields {
  id: string;
  name?: string | null;
  slug?: string | null;
  logo?: string | null;
  memberCount?: number | null;
  role?: string | null;
}

export function writeWorkspaceListCache(workspaces: readonly WorkspaceListFields[]): void {
  const rows = workspaces.map((w) => {
    const row: CachedWorkspace = {
      id: String(w.id),
      name: typeof w.name === 'string' && w.name ? w.name : 'Workspace',
      slug: w.slug ?? null,
      logo: w.logo ?? null,
      role: w.role ?? null,
    };
    if (typeof w.memberCount === 'number') row.memberCount = w.memberCount;
    return row;
  });
  writeJsonPref(WORKSPACE_LIST_KEY, rows);
}

export function readWorkspaceListCache(): CachedWorkspace[] {
  const v = readJsonPref<unknown>(WORKSPACE_LIST_KEY, []);
  return Array.isArray(v) ? (v.filter((x) => x && typeof x === 'object' && typeof x.id === 'string') as CachedWorkspace[]) : [];
}

export function writeWorkspaceCache(record: Record<string, unknown>): void {
  if (!record || typeof record.id !== 'string') return;
  writeJsonPref(WORKSPACE_KEY_PREFIX + record.id, record);
}

export function readWorkspaceCache(workspaceId: string): Record<string, unknown> | null {
  const v = readJsonPref<unknown>(WORKSPACE_KEY_PREFIX + workspaceId, null);
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

export function clearWorkspaceCaches(): void {
  removePref(WORKSPACE_LIST_KEY);
  for (const k of allPrefKeys()) if (k.startsWith(WORKSPACE_KEY_PREFIX)) removePref(k);
}

// ---- databases ----------------------------------------------------------------------------------

function idb(): IDBFactory | null {
  try {
    return typeof indexedDB === 'undefined' ? null : indexedDB;
  } catch {
    return null;
  }
}

/** Resolves when the deletion succeeded, failed or was blocked; never rejects. */
export function deleteDatabase(name: string): Promise<void> {
  const factory = idb();
  if (!factory) return Promise.resolve();
  return new Promise<void>((resolve) => {
    try {
      const req = factory.deleteDatabase(name);
      req.onsuccess = () => resolve();
      req.onerror = () => resolve();
      req.onblocked = () => resolve();
    } catch {
      resolve();
    }
  });
}

/** A file's own database, as earlier versions kept one per file; `deleteFileCopy` deletes a file's copy now. */
export function deleteFileDatabase(workspaceId: string, path: string, prefix = DEFAULT_DB_PREFIX): Promise<void> {
  return deleteDatabase(documentDatabaseName(workspaceId, path, prefix));
}

/** Database names, or an empty list where the platform cannot list them. */
export async function listDatabaseNames(): Promise<string[]> {
  const factory = idb();
  if (!factory || typeof factory.databases !== 'function') return [];
  try {
    const list = await factory.databases();
    return list.map((d) => d.name).filter((n): n is string => typeof n === 'string');
  } catch {
    return [];
  }
}

/** One deletion request; resolves once it succeeded or failed, which for a blocked one is when the other connections close. */
function requestDeletion(factory: IDBFactory, name: string): Promise<void> {
  return new Promise<void>((resolve) => {
    try {
      const req = factory.deleteDatabase(name);
      req.onsuccess = () => resolve();
      req.onerror = () => resolve();
    } catch {
      resolve();
    }
  });
}

/** True when `work` ended within `ms`. */
function within(work: Promise<void>, ms: number): Promise<boolean> {
  return new Promise<boolean>((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    void work.then(() => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

export const DELETE_ATTEMPTS = 3;
export const DELETE_SETTLE_MS = 2000;

/**
 * Deletes the database and checks the list of databases that it is gone. A
 * blocked deletion stays queued and happens once the other connections close
 * (the key store closes its own on the version change), so it is waited for;
 * while the name is still listed, the wait goes on, or a deletion that did
 * finish is made again, a bounded number of times. Resolves with whether the
 * database is gone as far as the platform can tell (where it cannot list
 * databases, the deletion is taken at its word). Never rejects.
 */
export async function deleteDatabaseVerified(name: string, options: { settleMs?: number } = {}): Promise<boolean> {
  const factory = idb();
  if (!factory) return true;
  const settleMs = options.settleMs ?? DELETE_SETTLE_MS;
  let pending: Promise<void> | null = null;
  for (let attempt = 0; attempt < DELETE_ATTEMPTS; attempt++) {
    // A new request only once the last one ended: one queued behind a blocked one would wait the same.
    pending ??= requestDeletion(factory, name);
    if (await within(pending, settleMs)) pending = null;
    if (!(await listDatabaseNames()).includes(name)) return true;
  }
  return false;
}

/**
 * Sign-out: the person's keys and caches go; documents, blobs and preferences
 * stay. The key store is shut first, so nothing of the ending session writes
 * it back once it is deleted.
 */
export async function wipeLocalKeys(): Promise<void> {
  shutKeyStore();
  try {
    removePref('tq:last-user');
    removePref('tq-app-meta');
    for (const k of allPrefKeys()) if (k.startsWith('tq:e2ee:')) removePref(k);
  } catch {
    /* go on */
  }
  try {
    clearWorkspaceCaches();
  } catch {
    /* go on */
  }
  await deleteDatabaseVerified(KEY_STORE_DB);
}

/** Device reset: every key and database of the client. */
export async function wipeAllLocalData(): Promise<void> {
  shutKeyStore();
  try {
    for (const k of allPrefKeys()) if (k.startsWith('tq-') || k.startsWith('tq:')) removePref(k);
  } catch {
    /* go on */
  }
  const names = await listDatabaseNames();
  const others = names.filter((n) => n !== KEY_STORE_DB && (n.startsWith('tq:') || n.startsWith('tq-')));
  // The key store is deleted and checked even where the list did not name it.
  await Promise.all([deleteDatabaseVerified(KEY_STORE_DB), ...others.map(deleteDatabase)]);
}

/** After a workspace was deleted on the service: its document databases, both prefixes. */
export async function forgetWorkspaceLocally(workspaceId: string): Promise<void> {
  const bases = [DEFAULT_DB_PREFIX, BACKGROUND_DB_PREFIX].map((p) => documentDatabaseName(workspaceId, null, p));
  const names = await listDatabaseNames();
  const doomed = names.filter((n) => bases.some((b) => n === b || n.startsWith(b + ':')));
  await Promise.all(doomed.map(deleteDatabase));
}
