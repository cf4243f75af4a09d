// The workspace document: one Yjs map "fileMeta" from workspace path to the
// file's metadata record (itself a Yjs map, so concurrent edits of different
// fields merge).

import * as Y from 'yjs';
import { mintFileId } from './file-id.ts';
import { FILE_CONTENT_KEY, FILE_META_KEY, workspaceWireId } from './sync-protocol.ts';

export { FILE_CONTENT_KEY, FILE_META_KEY, workspaceWireId };

export interface FileMetaEntry {
  fileId?: string;
  kind?: 'blob';
  sizeBytes?: number;
  version?: number;
  blobHash?: string;
  plainHash?: string;
  /**
   * A text file made by a rename: the file id of the file it was renamed
   * from, so two devices that renamed one file at once can tell.
   */
  renamedFrom?: string;
}

export function fileMetaMap(doc: Y.Doc): Y.Map<Y.Map<unknown>> {
  return doc.getMap(FILE_META_KEY) as Y.Map<Y.Map<unknown>>;
}

/** The events one `observeDeep` call hands every observer of a map. */
export type MetaBatch = readonly Y.YEvent<Y.AbstractType<unknown>>[];

/**
 * `read` worked out once per batch of events. Every observer of the map gets
 * the same events of a transaction: the file list, the view, the mirror and
 * the apps' watchers each read them, and a start that applies the local copy
 * of 40,000 files hands them 40,000 paths. What `read` returns is shared, so
 * it must not be changed.
 */
export function oncePerBatch<T>(read: (events: MetaBatch, meta: object) => T): (events: MetaBatch, meta: object) => T {
  const known = new WeakMap<MetaBatch, { meta: object; value: T }>();
  return (events, meta) => {
    const k = known.get(events);
    if (k?.meta === meta) return k.value;
    const value = read(events, meta);
    known.set(events, { meta, value });
    return value;
  };
}

/**
 * The paths whose entry came, went or changed in one `observeDeep` batch on
 * `fileMeta`. Readers of a few paths look at these instead of walking every
 * entry for every change, which grows with the square of the files while
 * another device adds them.
 */
export const changedMetaPaths = oncePerBatch((events, meta): ReadonlySet<string> => {
  const out = new Set<string>();
  for (const e of events) {
    if (e.target === meta) for (const key of e.changes.keys.keys()) out.add(key);
    else if (typeof e.path[0] === 'string') out.add(e.path[0]);
  }
  return out;
});

/** Whether any path of `paths` passes `test`, without copying them into an array. */
export function someOf(paths: Iterable<string>, test: (path: string) => boolean): boolean {
  for (const path of paths) if (test(path)) return true;
  return false;
}

/** A plain copy of one path's entry, or null. Older documents may hold plain objects. */
export function readFileMeta(doc: Y.Doc, path: string): FileMetaEntry | null {
  const v = fileMetaMap(doc).get(path) as unknown;
  if (v instanceof Y.Map) return v.toJSON() as FileMetaEntry;
  if (v && typeof v === 'object') return { ...(v as FileMetaEntry) };
  return null;
}

function entryMap(doc: Y.Doc, path: string): Y.Map<unknown> {
  const meta = fileMetaMap(doc);
  const cur = meta.get(path) as unknown;
  if (cur instanceof Y.Map) return cur;
  const next = new Y.Map<unknown>();
  if (cur && typeof cur === 'object') {
    for (const [k, v] of Object.entries(cur as Record<string, unknown>)) next.set(k, v);
  }
  meta.set(path, next);
  return next;
}

/** Creates the entry when absent, sets every given field, and sets `version` 1 when it has none. */
export function patchFileMeta(doc: Y.Doc, path: string, fields: Partial<FileMetaEntry>): void {
  doc.transact(() => {
    const m = entryMap(doc, path);
    for (const [k, v] of Object.entries(fields)) {
      if (v === undefined) continue;
      if (m.get(k) !== v) m.set(k, v);
    }
    if (m.get('version') === undefined) m.set('version', 1);
  });
}

export function readFileId(doc: Y.Doc, path: string): string | null {
  const id = readFileMeta(doc, path)?.fileId;
  return typeof id === 'string' && id ? id : null;
}

/** The entry's id, or a freshly minted one stored at once; an existing id is never replaced. */
export function ensureFileId(doc: Y.Doc, path: string, scopeId?: string | null): string {
  const existing = readFileId(doc, path);
  if (existing) return existing;
  const id = mintFileId(scopeId);
  doc.transact(() => entryMap(doc, path).set('fileId', id));
  return id;
}

export function removeFileMeta(doc: Y.Doc, path: string): void {
  const meta = fileMetaMap(doc);
  if (meta.has(path)) doc.transact(() => meta.delete(path));
}
