// What the jump search lists for a query: scored files, apps and workspaces,
// the recently opened items for an empty query, and an entry that creates
// the typed file when nothing by that name exists. Pure, so the ranking can
// be checked without a page.

import { entryIn } from '../../shared/file-entries.ts';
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

/**
 * The listed files of one file list, lower-cased once, made at the first
 * typed key: the list is kept as long as it is the same array, so each key
 * costs a pass over the names, not a new copy of each. A query that extends
 * the last one only looks again at the files the last one matched.
 */
interface FileIndex {
  paths: string[];
  lowerPaths: string[];
  /** Where the last segment starts in each path. */
  labelAt: number[];
  lastQuery: string;
  lastMatches: number[] | null;
}

const fileIndexes = new WeakMap<readonly { path: string }[], FileIndex>();

function fileIndex(files: readonly { path: string }[]): FileIndex {
  let ix = fileIndexes.get(files);
  if (ix) return ix;
  const paths: string[] = [];
  const lowerPaths: string[] = [];
  const labelAt: number[] = [];
  for (const f of files) {
    if (!listed(f.path)) continue;
    paths.push(f.path);
    lowerPaths.push(f.path.toLowerCase());
    labelAt.push(f.path.lastIndexOf('/') + 1);
  }
  ix = { paths, lowerPaths, labelAt, lastQuery: '', lastMatches: null };
  fileIndexes.set(files, ix);
  return ix;
}

/** Files whose label or path holds `q` (a lower-cased query), in list order. */
function matchingFiles(ix: FileIndex, q: string): number[] {
  const from = ix.lastMatches && ix.lastQuery && q.includes(ix.lastQuery) ? ix.lastMatches : null;
  const out: number[] = [];
  // Without a space the query cannot span the label and the path, and the label is the path's end.
  const spaced = q.includes(' ');
  const test = (i: number) => {
    const lp = ix.lowerPaths[i];
    if (!spaced) return lp.includes(q);
    return (lp.slice(ix.labelAt[i]) + ' ' + lp).includes(q);
  };
  if (from) {
    for (const i of from) if (test(i)) out.push(i);
  } else {
    for (let i = 0; i < ix.paths.length; i++) if (test(i)) out.push(i);
  }
  ix.lastQuery = q;
  ix.lastMatches = out;
  return out;
}

/** What `scoreItem` gives a matching file of the current workspace, best first: the label is the query, starts with it, holds it; only the path holds it. */
const FILE_SCORES = [115, 95, 75, 55];

/** The place in FILE_SCORES of a matching file's score, from the index without cutting out its label. */
function fileRank(ix: FileIndex, i: number, q: string): number {
  const lp = ix.lowerPaths[i];
  const at = ix.labelAt[i];
  if (lp.startsWith(q, at)) return lp.length - at === q.length ? 0 : 1;
  return lp.indexOf(q, at) >= 0 ? 2 : 3;
}

function fileItem(path: string, input: JumpInput, wsName: string): SearchItem {
  const label = lastSegment(path);
  return { wsId: input.wsId, wsName, kind: 'file', ref: path, label, hay: (label + ' ' + path).toLowerCase() };
}

/** `recents` defaults to the stored ones, read only for an empty query. */
export function jumpEntries(input: JumpInput, query: string, recents?: GlobalRecent[]): JumpEntry[] {
  const wsName = input.workspaces.find((w) => w.id === input.wsId)?.name || 'Workspace';
  const appItems = searchItems({ ...input, files: [] });
  const q = query.trim().toLowerCase();

  if (!q) {
    const kept: JumpEntry[] = [];
    for (const r of recents ?? globalJumpRecents()) {
      const colon = r.id.indexOf(':');
      const kind = r.id.slice(0, colon);
      if (colon < 0 || (kind !== 'file' && kind !== 'app') || r.wsId !== input.wsId) continue;
      const ref = r.id.slice(colon + 1);
      if (kind === 'file') {
        if (listed(ref) && entryIn(input.files, ref)) kept.push(itemEntry(fileItem(ref, input, wsName), input));
      } else {
        const item = appItems.find((i) => i.ref === ref);
        if (item) kept.push(itemEntry(item, input));
      }
    }
    if (kept.length) return kept;
    const first: JumpEntry[] = [];
    for (const f of input.files) {
      if (first.length === EMPTY_QUERY_FILES) break;
      if (listed(f.path)) first.push(itemEntry(fileItem(f.path, input, wsName), input));
    }
    return first;
  }

  const ix = fileIndex(input.files);
  const matches = matchingFiles(ix, q);
  const name = query.trim();
  const target = createTarget(name);
  const offerCreate = input.canCreate && !!name && !!target;
  // A file named as typed holds the query in its path, so it is among the matches.
  const named = (i: number) => {
    const path = ix.paths[i];
    const labelLength = path.length - ix.labelAt[i];
    return path === name || path === target || (labelLength === name.length && path.endsWith(name)) || (labelLength === target.length && path.endsWith(target));
  };
  let exists = false;

  // Scores take a few values: each keeps its first MAX_RESULTS entries in
  // listing order, which is what a stable sort of every match would keep.
  // A file is kept as its place in the index until it is among those shown.
  const buckets = new Map<number, (number | JumpEntry)[]>();
  const bucket = (score: number) => {
    let b = buckets.get(score);
    if (!b) buckets.set(score, (b = []));
    return b;
  };
  const files = FILE_SCORES.map(bucket);
  for (const i of matches) {
    const b = files[fileRank(ix, i, q)];
    if (b.length < MAX_RESULTS) b.push(i);
    if (offerCreate && !exists) exists = named(i);
  }
  for (const item of appItems) {
    const score = scoreItem(item, q, input.wsId);
    const b = score ? bucket(score) : null;
    if (b && b.length < MAX_RESULTS) b.push(itemEntry(item, input));
  }
  for (const w of input.workspaces) {
    const score = scoreWorkspace(w.name, q);
    const b = score ? bucket(score) : null;
    if (b && b.length < MAX_RESULTS) b.push({ label: w.name, wsName: w.name, fromCurrent: w.id === input.wsId, type: 'workspace', target: '/w/' + w.id });
  }
  const entries = [...buckets.keys()]
    .sort((a, b) => b - a)
    .flatMap((score) => buckets.get(score)!)
    .slice(0, MAX_RESULTS)
    .map((e) => (typeof e === 'number' ? itemEntry(fileItem(ix.paths[e], input, wsName), input) : e));

  if (offerCreate && !exists) entries.push({ label: `Create “${target}”`, wsName, fromCurrent: true, type: 'create', target });
  return entries;
}
