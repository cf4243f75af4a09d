// The workspaces a person belongs to, as the client holds them: one record
// shape, the person's own order, the hidden ones, and the row the sidebar and
// the switcher draw. Every change of the arrangement is announced so that all
// lists re-read it.

import { apiClient } from '../lib/api';
import { PREF_KEYS, readJsonPref, readPref, writeJsonPref, type AccountPreferences } from '../lib/prefs';

export type WorkspaceRole = 'owner' | 'admin' | 'member' | string;
/** `incomplete`: connected or not, the copy lacks changes it could not open or that never came. */
export type SyncStatus = 'connected' | 'connecting' | 'offline' | 'incomplete';

export interface WorkspaceRecord {
  id: string;
  name: string;
  slug: string | null;
  logo: string | null;
  memberCount?: number;
  role?: WorkspaceRole;
  type?: string;
  ownerId?: string;
  storageBytes?: number;
  localPath?: string;
  [extra: string]: unknown;
}

export interface WorkspaceRow {
  id: string;
  name: string;
  handle?: string;
  imageUrl: string | null;
  memberCount?: number;
  syncStatus?: SyncStatus;
}

export const ORDER_CHANGE = 'tq:order-change';

/** The fields of a workspace the list rows are made from: the service's list, its records, the local cache. */
export interface WorkspaceFields {
  id?: string;
  name?: string | null;
  slug?: string | null;
  logo?: string | null;
  memberCount?: number | null;
  role?: WorkspaceRole | null;
}

export function normalizeWorkspaces(list: readonly WorkspaceFields[] | null | undefined): WorkspaceRecord[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((w): w is WorkspaceFields & { id: string } => !!w && typeof w === 'object' && typeof w.id === 'string')
    .map((w) => {
      const r: WorkspaceRecord = {
        id: w.id,
        name: typeof w.name === 'string' && w.name ? w.name : 'Workspace',
        slug: w.slug ?? null,
        logo: w.logo ?? null,
      };
      if (w.memberCount !== undefined && w.memberCount !== null) r.memberCount = w.memberCount;
      if (w.role !== undefined && w.role !== null) r.role = w.role;
      return r;
    });
}

// ---- arrangement ---------------------------------------------------------------------------

const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');

function storedList(key: string): string[] {
  const v = readJsonPref<unknown>(key, []);
  return isTextList(v) ? v : [];
}

/** The stored order; empty when absent or not a list of ids. */
export function storedWorkspaceOrder(): string[] {
  return storedList(PREF_KEYS.workspaceOrder);
}

/** The stored hidden ids; empty when absent or not a list of ids. */
export function storedHiddenWorkspaces(): string[] {
  return storedList(PREF_KEYS.hiddenWorkspaces);
}

export function emitWorkspaceOrderChange(): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(ORDER_CHANGE));
}

export function onWorkspaceOrderChange(listener: () => void): () => void {
  if (typeof window === 'undefined') return () => {};
  window.addEventListener(ORDER_CHANGE, listener);
  return () => window.removeEventListener(ORDER_CHANGE, listener);
}

export function setWorkspaceOrder(ids: string[]): void {
  writeJsonPref(PREF_KEYS.workspaceOrder, ids);
  emitWorkspaceOrderChange();
}

export function setHiddenWorkspaces(ids: string[]): void {
  writeJsonPref(PREF_KEYS.hiddenWorkspaces, ids);
  emitWorkspaceOrderChange();
}

export function workspaceOrderPref(prefs?: Pick<AccountPreferences, 'workspaceOrder'> | null): string[] {
  const v = prefs?.workspaceOrder;
  if (isTextList(v)) {
    setWorkspaceOrder(v);
    return v;
  }
  return storedList(PREF_KEYS.workspaceOrder);
}

export function hiddenWorkspacesPref(prefs?: Pick<AccountPreferences, 'hiddenWorkspaces'> | null): string[] {
  const v = prefs?.hiddenWorkspaces;
  if (isTextList(v)) {
    writeJsonPref(PREF_KEYS.hiddenWorkspaces, v);
    return v;
  }
  return storedList(PREF_KEYS.hiddenWorkspaces);
}

export function workspacePrefsSignature(): string {
  return (readPref(PREF_KEYS.workspaceOrder) ?? '') + '|' + (readPref(PREF_KEYS.hiddenWorkspaces) ?? '');
}

export function orderById<T extends { id: string }>(items: readonly T[], order: readonly string[]): T[] {
  if (order.length === 0) return [...items];
  const rank = new Map<string, number>();
  order.forEach((id, i) => {
    if (!rank.has(id)) rank.set(id, i);
  });
  const last = order.length;
  return [...items].sort((a, b) => (rank.get(a.id) ?? last) - (rank.get(b.id) ?? last));
}

export function visibleWorkspaces<T extends { id: string }>(
  records: readonly T[],
  options: { order?: readonly string[]; hidden?: readonly string[]; includeHidden?: boolean } = {},
): T[] {
  const hidden = new Set(options.hidden ?? []);
  const kept = options.includeHidden ? [...records] : records.filter((r) => !hidden.has(r.id));
  return orderById(kept, options.order ?? []);
}

// ---- rows ----------------------------------------------------------------------------------

export function toWorkspaceRow(record: WorkspaceRecord, syncStatus?: SyncStatus): WorkspaceRow {
  const row: WorkspaceRow = { id: record.id, name: record.name, imageUrl: record.logo ?? null };
  if (record.slug) row.handle = record.slug;
  if (record.memberCount !== undefined) row.memberCount = record.memberCount;
  if (syncStatus) row.syncStatus = syncStatus;
  return row;
}

export function workspaceSubtitle(row: WorkspaceRow, folderLine?: string | null): string {
  const parts: string[] = [];
  if (folderLine) parts.push(folderLine);
  else if (row.handle) parts.push('@' + row.handle);
  const n = row.memberCount;
  if (typeof n === 'number' && n === 1) parts.push('1 person');
  else if (typeof n === 'number' && n > 1) parts.push(n + ' people');
  if (row.syncStatus === 'offline') parts.push('offline');
  return parts.join(' · ');
}

/** Shows a folder under a home folder as "~/…". */
export function tildePath(path: string): string {
  const m = /^\/(?:Users|home)\/[^/]+(\/.*)?$/.exec(path);
  if (!m) return path;
  return '~' + (m[1] ?? '');
}

// ---- helpers shared with the apps and the import ---------------------------------------------

export function isWorkspaceAdmin(workspace: { role?: unknown } | null | undefined): boolean {
  return workspace?.role === 'owner' || workspace?.role === 'admin';
}

interface CreateAnswer {
  ok: boolean;
  json(): Promise<unknown>;
}

/** Creates a workspace and gives its id; fails with the service's own sentence when it has one. */
/** The longest workspace name the service accepts, in characters (its own rule). */
export const WORKSPACE_NAME_MAX = 100;

/** Shown beside a name field while the name is over the service's limit. */
export function workspaceNameLimitText(name: string): string | null {
  const n = name.trim().length;
  return n > WORKSPACE_NAME_MAX ? `A workspace name holds at most ${WORKSPACE_NAME_MAX} characters; this one has ${n}.` : null;
}

/** The service's reason for a refused request, else the fallback. */
export async function refusalReason(res: { json(): Promise<unknown> }, fallback: string): Promise<string> {
  try {
    const body = (await res.json()) as { error?: unknown } | null;
    return body && typeof body.error === 'string' && body.error ? body.error : fallback;
  } catch {
    return fallback;
  }
}

export async function createWorkspaceOrThrow(
  name: string,
  create: (body: { name: string }) => Promise<CreateAnswer> = apiClient.createWorkspace,
): Promise<string> {
  const res = await create({ name: name.trim() });
  let body: { id?: unknown; error?: unknown } | null = null;
  try {
    const parsed = await res.json();
    body = parsed && typeof parsed === 'object' ? parsed : null;
  } catch {
    body = null;
  }
  if (!res.ok) {
    const error = body && typeof body.error === 'string' && body.error ? body.error : null;
    throw new Error(error ?? 'Could not create the workspace.');
  }
  if (!body || typeof body.id !== 'string' || !body.id) throw new Error('Could not create the workspace.');
  return body.id;
}
