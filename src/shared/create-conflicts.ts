// Two devices that create the same new path at the same moment each write an
// entry for it. The workspace document keeps one of them for that path (the
// same one everywhere), and the other entry's file, with the text written
// under its file id, would be gone from the workspace. The device that sees
// its entry replaced by one made without knowledge of it keeps the lost file
// beside the path, under a conflict name derived from the lost file id alone,
// so every device that does this writes the same entry.

import * as Y from 'yjs';
import { fileMetaMap, readFileId, type FileMetaEntry } from './workspace-meta.ts';
import { MAX_NAME_BYTES } from './workspace-path.ts';

const encoder = new TextEncoder();

/** A short, stable label of a file id: the first 8 hex digits of its UUID. */
export function conflictLabel(fileId: string): string {
  const uuid = fileId.split('.').pop() ?? fileId;
  const hex = uuid.replace(/[^0-9a-f]/gi, '').toLowerCase();
  return hex.slice(0, 8) || 'copy';
}

/**
 * "dir/notes (conflict <label>).md" for "dir/notes.md": the label goes before
 * the last extension of the name (a leading dot does not start one). A name
 * already taken gets " 2", " 3" and so on inside the brackets.
 */
export function conflictPath(path: string, label: string, taken: (path: string) => boolean = () => false): string {
  const cut = path.lastIndexOf('/') + 1;
  const dir = path.slice(0, cut);
  const name = path.slice(cut);
  const dot = name.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  for (let n = 1; ; n++) {
    const mark = ` (conflict ${label}${n > 1 ? ` ${n}` : ''})`;
    // The name must still fit on disk: a long stem is shortened, by whole characters.
    let kept = [...stem];
    while (kept.length > 0 && encoder.encode(kept.join('') + mark + ext).length > MAX_NAME_BYTES) kept = kept.slice(0, -1);
    const candidate = `${dir}${kept.join('')}${mark}${ext}`;
    if (!taken(candidate)) return candidate;
  }
}

/** An entry replaced by a concurrent one: where it was and what it held. */
export interface LostEntry {
  path: string;
  entry: FileMetaEntry;
}

type MapInternals = Y.Map<unknown> & { _map: Map<string, Y.Item>; _item: Y.Item | null };

/**
 * The fields of an entry that was deleted in the transaction being observed.
 * Its fields read as absent through the map once it is deleted, but their
 * items keep their content until the transaction has been cleaned up.
 */
export function fieldsOf(map: Y.Map<unknown>): FileMetaEntry {
  const out: Record<string, unknown> = {};
  for (const [key, item] of (map as MapInternals)._map) {
    if (!(item.content instanceof Y.ContentAny)) continue;
    const values = item.content.getContent();
    out[key] = values[values.length - 1];
  }
  return out as FileMetaEntry;
}

/**
 * The entries of this change of the file map that were replaced by an entry
 * made without knowledge of them (two devices creating one path at once).
 * A replacement made after seeing the entry (a delete and a new file, a
 * rename onto the path) is the person's intent and is not listed.
 */
export function lostEntries(event: Y.YMapEvent<unknown>): LostEntry[] {
  const meta = event.target as Y.Map<unknown> & { _map: Map<string, Y.Item> };
  const out: LostEntry[] = [];
  event.changes.keys.forEach((change, path) => {
    if (change.action !== 'update' || !(change.oldValue instanceof Y.Map)) return;
    const oldItem = (change.oldValue as MapInternals)._item;
    const winner = meta._map.get(path);
    if (!oldItem || !winner || winner.deleted) return;
    // Every new entry names the entry it replaces (its left origin); one
    // that names another, or none, was made without seeing this one.
    const sawIt = winner.origin !== null && Y.compareIDs(winner.origin, oldItem.lastId);
    if (sawIt) return;
    const entry = fieldsOf(change.oldValue as Y.Map<unknown>);
    if (typeof entry.fileId !== 'string' || !entry.fileId) return;
    const now = meta.get(path);
    if (now instanceof Y.Map && now.get('fileId') === entry.fileId) return;
    out.push({ path, entry });
  });
  return out;
}

/**
 * Gives each lost entry its conflict path, unless some path already holds its
 * file (another device kept it first). Returns where each one now is.
 */
export function keepLostEntries(doc: Y.Doc, lost: readonly LostEntry[]): { from: string; to: string; fileId: string }[] {
  const meta = fileMetaMap(doc);
  const kept: { from: string; to: string; fileId: string }[] = [];
  if (lost.length === 0) return kept;
  const held = new Set<string>();
  for (const p of meta.keys()) {
    const id = readFileId(doc, p);
    if (id) held.add(id);
  }
  doc.transact(() => {
    for (const { path, entry } of lost) {
      const fileId = entry.fileId!;
      if (held.has(fileId)) continue;
      const to = conflictPath(path, conflictLabel(fileId), (p) => meta.has(p));
      const m = new Y.Map<unknown>();
      for (const [k, v] of Object.entries(entry)) if (v !== undefined) m.set(k, v);
      meta.set(to, m as Y.Map<unknown>);
      held.add(fileId);
      kept.push({ from: path, to, fileId });
    }
  });
  return kept;
}
