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
 * typed key and kept while the list's paths stay the same (a new array for
 * a changed size keeps it). The labels and the paths are also joined into
 * one string each, so a key finds the files that hold the query with the
 * engine's own search through that string, stopping once it has the rows
 * shown, instead of a call for every file.
 */
interface FileIndex {
  paths: string[];
  lowerPaths: string[];
  /** Where the last segment starts in each path. */
  labelAt: number[];
  /** The lower-cased labels, each followed by a newline (no query holds one), and where each starts. */
  labelText: string;
  labelStarts: Int32Array;
  /** The same for the lower-cased paths. */
  pathText: string;
  pathStarts: Int32Array;
}

const fileIndexes = new WeakMap<readonly { path: string }[], FileIndex>();
let lastIndex: FileIndex | null = null;

/** `parts` as one text, each after a newline and the last followed by one, and where each starts. */
function joined(parts: string[]): { text: string; starts: Int32Array } {
  const starts = new Int32Array(parts.length + 1);
  let at = 1;
  for (let i = 0; i < parts.length; i++) {
    starts[i] = at;
    at += parts[i].length + 1;
  }
  starts[parts.length] = at;
  return { text: '\n' + parts.join('\n') + '\n', starts };
}

function fileIndex(files: readonly { path: string }[]): FileIndex {
  let ix = fileIndexes.get(files);
  if (ix) return ix;
  const paths: string[] = [];
  for (const f of files) if (listed(f.path)) paths.push(f.path);
  const last = lastIndex;
  if (last && last.paths.length === paths.length && last.paths.every((p, i) => p === paths[i])) {
    fileIndexes.set(files, last);
    return last;
  }
  const lowerPaths = paths.map((p) => p.toLowerCase());
  const labelAt = paths.map((p) => p.lastIndexOf('/') + 1);
  const labelJoin = joined(lowerPaths.map((lp, i) => lp.slice(labelAt[i])));
  const pathJoin = joined(lowerPaths);
  ix = {
    paths,
    lowerPaths,
    labelAt,
    labelText: labelJoin.text,
    labelStarts: labelJoin.starts,
    pathText: pathJoin.text,
    pathStarts: pathJoin.starts,
  };
  fileIndexes.set(files, ix);
  lastIndex = ix;
  return ix;
}

/** Makes the index of a file list ahead of the first key, which then need not wait for it. */
export function prepareFileIndex(files: readonly { path: string }[]): void {
  fileIndex(files);
}

/** The part of a joined text that holds `pos`. */
function partAt(starts: Int32Array, pos: number): number {
  let lo = 0;
  let hi = starts.length - 2;
  while (lo < hi) {
    const mid = (lo + hi + 1) >>> 1;
    if (starts[mid] <= pos) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/**
 * Calls `visit` with each part of a joined text that holds `q` (that starts
 * with it, if `atStart`; that is it, if also `whole`), in order, until it
 * returns false.
 */
function eachHolding(text: string, starts: Int32Array, q: string, atStart: boolean, visit: (i: number) => boolean, whole = false): void {
  const needle = atStart ? '\n' + q + (whole ? '\n' : '') : q;
  const skip = atStart ? 1 : 0;
  if (starts.length < 2) return;
  for (let pos = text.indexOf(needle); pos >= 0; ) {
    const i = partAt(starts, pos + skip);
    if (!visit(i) || i + 1 >= starts.length - 1) return;
    pos = text.indexOf(needle, starts[i + 1] - skip);
  }
}

/**
 * The files a lower-cased query shows, by the score `scoreItem` would give
 * them (FILE_SCORES), each bucket the first MAX_RESULTS in listing order.
 * The buckets are filled best first, and a file of a worse bucket cannot
 * enter once the better ones fill the shown rows: the search stops there,
 * so a key costs about the rows it shows.
 */
function rankedFiles(ix: FileIndex, q: string): number[][] {
  const ranks: number[][] = [[], [], [], []];
  const filled = (upTo: number) => {
    let n = 0;
    for (let r = 0; r <= upTo; r++) n += ranks[r].length;
    return n >= MAX_RESULTS;
  };
  const fill = (rank: number) => (i: number) => {
    if (fileRank(ix, i, q) === rank) ranks[rank].push(i);
    return !filled(rank);
  };
  if (q.includes(' ')) {
    // A query with a space may span the label and the path: each file is looked at.
    for (let i = 0; i < ix.paths.length; i++) {
      const lp = ix.lowerPaths[i];
      if (!(lp.slice(ix.labelAt[i]) + ' ' + lp).includes(q)) continue;
      const rank = fileRank(ix, i, q);
      if (ranks[rank].length < MAX_RESULTS) ranks[rank].push(i);
    }
    return ranks;
  }
  eachHolding(ix.labelText, ix.labelStarts, q, true, fill(0), true);
  if (!filled(0)) eachHolding(ix.labelText, ix.labelStarts, q, true, fill(1));
  if (!filled(1)) eachHolding(ix.labelText, ix.labelStarts, q, false, fill(2));
  if (!filled(2)) eachHolding(ix.pathText, ix.pathStarts, q, false, fill(3));
  return ranks;
}

/** What `scoreItem` gives a matching file of the current workspace, best first: the label is the query, starts with it, holds it; only the path holds it. */
const FILE_SCORES = [115, 95, 75, 55];

/** The place in FILE_SCORES of a file that holds the query, from the index without cutting out its label. */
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
  const name = query.trim();
  const target = createTarget(name);
  // A file named as typed: its path, or its label, is the typed name.
  const isFile = (p: string) => listed(p) && !!entryIn(input.files, p);
  const isLabel = (label: string) => {
    let found = false;
    eachHolding(ix.labelText, ix.labelStarts, label.toLowerCase(), true, (i) => !(found = ix.paths[i].slice(ix.labelAt[i]) === label), true);
    return found;
  };
  const exists = isFile(name) || isFile(target) || isLabel(name) || isLabel(target);

  // Scores take a few values: each keeps its first MAX_RESULTS entries in
  // listing order, which is what a stable sort of every match would keep.
  // A file is kept as its place in the index until it is among those shown.
  const buckets = new Map<number, (number | JumpEntry)[]>();
  const bucket = (score: number) => {
    let b = buckets.get(score);
    if (!b) buckets.set(score, (b = []));
    return b;
  };
  rankedFiles(ix, q).forEach((files, rank) => bucket(FILE_SCORES[rank]).push(...files));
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

  if (input.canCreate && name && target && !exists) entries.push({ label: `Create “${target}”`, wsName, fromCurrent: true, type: 'create', target });
  return entries;
}
