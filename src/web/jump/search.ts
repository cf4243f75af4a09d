// What the jump search lists for a query: scored files, apps and workspaces,
// the recently opened items for an empty query, and an entry that creates
// the typed file when nothing by that name exists. Pure, so the ranking can
// be checked without a page.

import { encodePath } from '../../shared/format.ts';
import { appJumpKey, fileJumpKey, globalJumpRecents, type GlobalRecent } from './recents.ts';

export const MAX_RESULTS = 40;
export const EMPTY_QUERY_FILES = 5;

export interface JumpApp {
  name: string;
  displayName?: string;
}

export interface JumpWorkspace {
  id: string;
  name: string;
}

export interface SearchItem {
  wsId: string;
  wsName: string;
  kind: 'file' | 'app';
  ref: string;
  label: string;
  hay: string;
}

export type EntryType = 'file' | 'app' | 'workspace' | 'create';

/** An entry and what choosing it does: open a route, or create a file. */
export interface JumpEntry {
  label: string;
  detail?: string;
  wsName: string;
  fromCurrent: boolean;
  type: EntryType;
  /** Where it leads; for "create" the file path to create. */
  target: string;
  /** The recent id to record before going, for files and apps. */
  recent?: { wsId: string; id: string };
}

export interface JumpInput {
  wsId: string;
  files: readonly { path: string }[];
  apps: readonly JumpApp[];
  routePrefix: string;
  workspaces: readonly JumpWorkspace[];
  canCreate: boolean;
}

const lastSegment = (path: string) => path.slice(path.lastIndexOf('/') + 1);
const listed = (path: string) => !path.startsWith('_tq');

export function searchItems(input: JumpInput): SearchItem[] {
  const wsName = input.workspaces.find((w) => w.id === input.wsId)?.name || 'Workspace';
  const items: SearchItem[] = [];
  for (const f of input.files) {
    if (!listed(f.path)) continue;
    const label = lastSegment(f.path);
    items.push({ wsId: input.wsId, wsName, kind: 'file', ref: f.path, label, hay: (label + ' ' + f.path).toLowerCase() });
  }
  for (const a of input.apps) {
    const label = a.displayName || a.name;
    items.push({ wsId: input.wsId, wsName, kind: 'app', ref: a.name, label, hay: (label + ' ' + a.name).toLowerCase() });
  }
  return items;
}

function itemEntry(item: SearchItem, input: JumpInput): JumpEntry {
  const prefix = item.wsId === input.wsId ? input.routePrefix : '/w/' + item.wsId;
  const target = item.kind === 'file' ? prefix + '/f/' + encodePath(item.ref) : prefix + '/app/' + encodeURIComponent(item.ref);
  return {
    label: item.label,
    detail: item.kind === 'file' ? item.ref : undefined,
    wsName: item.wsName,
    fromCurrent: item.wsId === input.wsId,
    type: item.kind,
    target,
    recent: { wsId: item.wsId, id: item.kind === 'file' ? fileJumpKey(item.ref) : appJumpKey(item.ref) },
  };
}

/** Typed text with an extension keeps it; anything else becomes a Markdown file. */
export function createTarget(input: string): string {
  const n = input.trim();
  return /\.[^./]+$/.test(n) ? n : n + '.md';
}

function scoreItem(item: SearchItem, q: string, wsId: string): number {
  const label = item.label.toLowerCase();
  let s: number;
  if (label === q) s = 100;
  else if (label.startsWith(q)) s = 80;
  else if (label.includes(q)) s = 60;
  else if (item.hay.includes(q)) s = 40;
  else return 0;
  if (item.wsId === wsId) s += 15;
  if (item.kind === 'app') s += 5;
  return s;
}

function scoreWorkspace(name: string, q: string): number {
  const n = name.toLowerCase();
  if (n === q) return 95;
  if (n.startsWith(q)) return 70;
  if (n.includes(q)) return 45;
  return 0;
}

export function jumpEntries(input: JumpInput, query: string, recents: GlobalRecent[] = globalJumpRecents()): JumpEntry[] {
  const items = searchItems(input);
  const q = query.trim().toLowerCase();

  if (!q) {
    const kept: JumpEntry[] = [];
    for (const r of recents) {
      const colon = r.id.indexOf(':');
      const kind = r.id.slice(0, colon);
      if (colon < 0 || (kind !== 'file' && kind !== 'app')) continue;
      const ref = r.id.slice(colon + 1);
      const item = items.find((i) => i.wsId === r.wsId && i.kind === kind && i.ref === ref);
      if (item) kept.push(itemEntry(item, input));
    }
    if (kept.length) return kept;
    return items.filter((i) => i.kind === 'file').slice(0, EMPTY_QUERY_FILES).map((i) => itemEntry(i, input));
  }

  const scored: { score: number; entry: JumpEntry }[] = [];
  for (const item of items) {
    const score = scoreItem(item, q, input.wsId);
    if (score) scored.push({ score, entry: itemEntry(item, input) });
  }
  for (const w of input.workspaces) {
    const score = scoreWorkspace(w.name, q);
    if (score) scored.push({ score, entry: { label: w.name, wsName: w.name, fromCurrent: w.id === input.wsId, type: 'workspace', target: '/w/' + w.id } });
  }
  // Array.prototype.sort is stable: equal scores keep the listing order.
  scored.sort((a, b) => b.score - a.score);
  const entries = scored.slice(0, MAX_RESULTS).map((s) => s.entry);

  const name = query.trim();
  const target = createTarget(name);
  if (input.canCreate && name && target) {
    const exists = input.files.some((f) => listed(f.path) && [f.path, lastSegment(f.path)].some((p) => p === name || p === target));
    if (!exists) {
      const wsName = input.workspaces.find((w) => w.id === input.wsId)?.name || 'Workspace';
      entries.push({ label: `Create “${target}”`, wsName, fromCurrent: true, type: 'create', target });
    }
  }
  return entries;
}
