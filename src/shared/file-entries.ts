// The file list other parts read: one entry per path of the workspace document.

import type * as Y from 'yjs';
import { fileMetaMap, readFileMeta, type FileMetaEntry } from './workspace-meta.ts';

export interface FileEntry {
  path: string;
  sizeBytes: number;
  kind?: 'blob';
}

export function entryOf(path: string, meta: FileMetaEntry | null | undefined): FileEntry {
  const sizeBytes = typeof meta?.sizeBytes === 'number' ? meta.sizeBytes : 0;
  // Entries written before `kind` existed are recognised by their hash.
  if (meta?.kind === 'blob' || meta?.blobHash) return { path, sizeBytes, kind: 'blob' };
  return { path, sizeBytes };
}

// The order of localeCompare, with one collator made once rather than per comparison.
const pathOrder = new Intl.Collator();

export function fileEntriesFromMeta(doc: Y.Doc, prefix?: string): FileEntry[] {
  const out: FileEntry[] = [];
  for (const path of fileMetaMap(doc).keys()) {
    if (prefix && !path.startsWith(prefix)) continue;
    out.push(entryOf(path, readFileMeta(doc, path)));
  }
  return out.sort((a, b) => pathOrder.compare(a.path, b.path));
}

function sameEntry(a: FileEntry | undefined, b: FileEntry | null): boolean {
  if (!a || !b) return !a && !b;
  return a.sizeBytes === b.sizeBytes && a.kind === b.kind;
}

// The path index of a published list, so a lookup of one path does not walk
// every entry. Lists built elsewhere get theirs on first use.
const indexes = new WeakMap<readonly { path: string }[], ReadonlyMap<string, { path: string }>>();

// Lists a FileEntryList published and then followed by a newer one: still
// in order, so a render that holds one finds its entries by halving instead
// of indexing every entry again.
const superseded = new WeakSet<readonly FileEntry[]>();

/** The entry of `path` in `files`, by an index kept beside the list. */
export function entryIn<T extends { path: string }>(files: readonly T[], path: string): T | undefined {
  let index = indexes.get(files);
  if (!index && superseded.has(files as unknown as readonly FileEntry[])) return findSorted(files as unknown as readonly FileEntry[], path) as T | undefined;
  if (!index) {
    const m = new Map<string, T>();
    for (const f of files) m.set(f.path, f);
    indexes.set(files, m);
    index = m;
  }
  return index.get(path) as T | undefined;
}

// A list that holds the same paths as the one it followed (only sizes or
// kinds changed) shares that list's key, so what depends on the paths alone
// (a count of people's files) is worked out once, not after every save.
const pathKeys = new WeakMap<readonly { path: string }[], object>();

/** The same object for lists of the same paths that followed one another; the list itself otherwise. */
export function pathsKey(files: readonly { path: string }[]): object {
  return pathKeys.get(files) ?? files;
}

/** Where `path` sits, or would sit, in a list sorted by `pathOrder`. */
function lowerBound(files: readonly FileEntry[], path: string): number {
  let lo = 0;
  let hi = files.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (pathOrder.compare(files[mid].path, path) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The entry of `path` in a list sorted by `pathOrder`, by halving: no walk of the list. */
function findSorted(files: readonly FileEntry[], path: string): FileEntry | undefined {
  for (let i = lowerBound(files, path); i < files.length && pathOrder.compare(files[i].path, path) === 0; i++) {
    if (files[i].path === path) return files[i];
  }
  return undefined;
}

/**
 * The file list of a document kept up to date by the paths that changed: one
 * changed size costs a look-up and a copy of the array, not a reading of
 * every entry and a sort. `entries` is a new array after each change that
 * shows, and the same array otherwise, so what takes it can stay memoised.
 */
export class FileEntryList {
  entries: FileEntry[];
  readonly doc: Y.Doc;
  private byPath = new Map<string, FileEntry>();

  constructor(doc: Y.Doc) {
    this.doc = doc;
    this.entries = this.readAll();
  }

  private readAll(): FileEntry[] {
    const all = fileEntriesFromMeta(this.doc);
    this.byPath = new Map(all.map((f) => [f.path, f]));
    indexes.set(all, this.byPath);
    return all;
  }

  /** Reads every entry again; true when the list changed. */
  reread(): boolean {
    const prev = this.entries;
    const next = this.readAll();
    const same = next.length === prev.length && next.every((f, i) => f.path === prev[i].path && sameEntry(prev[i], f));
    if (same) {
      // Keep the published array (and its index) so nothing re-renders.
      this.byPath = new Map(prev.map((f) => [f.path, f]));
      indexes.set(prev, this.byPath);
      return false;
    }
    this.entries = next;
    return true;
  }

  /** Reads the entries of `paths` only; true when the list changed. */
  update(paths: Iterable<string>): boolean {
    const meta = fileMetaMap(this.doc);
    const gone = new Set<string>();
    const came: FileEntry[] = [];
    const resized: FileEntry[] = [];
    for (const path of paths) {
      const next = meta.has(path) ? entryOf(path, readFileMeta(this.doc, path)) : null;
      const prev = this.byPath.get(path);
      if (sameEntry(prev, next)) continue;
      if (prev && next) resized.push(next);
      else if (prev) gone.add(path);
      else if (next) came.push(next);
    }
    if (!gone.size && !came.length && !resized.length) return false;
    const prevEntries = this.entries;
    let out: FileEntry[];
    if (!gone.size && !came.length) {
      out = prevEntries.slice();
      pathKeys.set(out, pathsKey(prevEntries));
      for (const e of resized) {
        let i = lowerBound(out, e.path);
        while (i < out.length && out[i].path !== e.path) i++;
        if (i < out.length) out[i] = e;
      }
    } else {
      // One merge of the kept entries with the new ones, both in order.
      const replaced = new Set(gone);
      for (const e of resized) replaced.add(e.path);
      const added = came.concat(resized).sort((a, b) => pathOrder.compare(a.path, b.path));
      out = [];
      let j = 0;
      for (const f of prevEntries) {
        if (replaced.has(f.path)) continue;
        while (j < added.length && pathOrder.compare(added[j].path, f.path) < 0) out.push(added[j++]);
        out.push(f);
      }
      while (j < added.length) out.push(added[j++]);
    }
    for (const path of gone) this.byPath.delete(path);
    for (const e of came) this.byPath.set(e.path, e);
    for (const e of resized) this.byPath.set(e.path, e);
    // The index moves to the new array; a render that still holds the old one
    // (one made by another watcher of the same change, before the new list
    // reached it) looks its entries up by halving, not by indexing 30,000 again.
    indexes.delete(prevEntries);
    superseded.add(prevEntries);
    indexes.set(out, this.byPath);
    this.entries = out;
    return true;
  }
}
