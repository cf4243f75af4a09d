// A file deleted on one device while another device changed it, neither
// having seen the other's change. The delete records, beside the file map,
// how far its device had seen the file's text (the text's state vector). A
// device that holds changes beyond that keeps the file beside its old path,
// under the conflict name, so no text disappears without a person having
// seen it go. The id of the kept file comes from the deleted one and the
// workspace key alone, so every device that keeps it writes the same entry.
// Devices that do not know this map ignore it, and their deletes record
// nothing: such a delete wins, as before.

import * as Y from 'yjs';
import { keyedHashHex } from './crypto.ts';
import { fieldsOf } from './create-conflicts.ts';
import { fileMetaMap } from './workspace-meta.ts';

export const DELETED_FILES_KEY = 'deletedFiles';

/** File id → the encoded state vector of its text on the device that deleted it. */
export function deletedFilesMap(doc: Y.Doc): Y.Map<Uint8Array> {
  return doc.getMap(DELETED_FILES_KEY) as Y.Map<Uint8Array>;
}

/** Removes the path's entry and, in the same change, records what the deleting device had seen of its text. */
export function removeFileSeen(doc: Y.Doc, path: string, fileId: string | null, seen: Uint8Array | null): void {
  const meta = fileMetaMap(doc);
  if (!meta.has(path)) return;
  doc.transact(() => {
    meta.delete(path);
    if (fileId && seen) deletedFilesMap(doc).set(fileId, seen);
  });
}

/** The entries this change of the file map deleted, with their file ids. */
export function deletedEntries(event: Y.YMapEvent<unknown>): { path: string; fileId: string }[] {
  const out: { path: string; fileId: string }[] = [];
  event.changes.keys.forEach((change, path) => {
    if (change.action !== 'delete' || !(change.oldValue instanceof Y.Map)) return;
    const fileId = fieldsOf(change.oldValue as Y.Map<unknown>).fileId;
    if (typeof fileId === 'string' && fileId) out.push({ path, fileId });
  });
  return out;
}

/** What the deleting device had seen of the file's text, or null when its delete recorded nothing. */
export function seenAtDelete(doc: Y.Doc, fileId: string): Map<number, number> | null {
  const v = deletedFilesMap(doc).get(fileId);
  if (!(v instanceof Uint8Array)) return null;
  try {
    return Y.decodeStateVector(v);
  } catch {
    return null;
  }
}

/** Whether a document's state holds a change beyond what `seen` covers. */
export function holdsUnseen(state: Uint8Array, seen: Map<number, number>): boolean {
  for (const [client, clock] of Y.decodeStateVector(Y.encodeStateVectorFromUpdate(state))) {
    if (clock > (seen.get(client) ?? 0)) return true;
  }
  return false;
}

/**
 * The id of the file kept from a deleted one: a UUID from the keyed hash of
 * the deleted id (a scoped id keeps its scope), the same on every device.
 */
export function keptFileId(key: Uint8Array, fileId: string): string {
  const hex = keyedHashHex(key, `tq-kept:v1:${fileId}`, 16);
  const uuid = `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-${((parseInt(hex[16], 16) & 3) | 8).toString(16)}${hex.slice(17, 20)}-${hex.slice(20, 32)}`;
  const scoped = /^(s\.[0-9a-f]{32}\.)/.exec(fileId);
  return scoped ? scoped[1] + uuid : uuid;
}
