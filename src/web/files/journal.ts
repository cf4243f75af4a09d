// A small journal of the long file operations that run one file after
// another (a folder's import, rename or delete), kept in local storage on
// this device. A crash or a closed window mid-way leaves the journal
// behind; the next time the workspace opens, what it names is finished (a
// rename or a delete) or cleaned up and reported (an import), and the person
// is told what was done.

import type { WorkspaceFiles } from '../lib/workspace-files.ts';
import type { FileEntry } from './tree.ts';

export const JOURNAL_KEY_PREFIX = 'tq:journal:';

export type JournalOp =
  /** `items`: every path being imported with the size of its source. */
  | { kind: 'import'; folder: string; items: { path: string; size: number }[] }
  | { kind: 'rename'; from: string; to: string; moves: [from: string, to: string][] }
  | { kind: 'delete'; folder: string; targets: string[] };

export interface JournalRecord {
  id: string;
  /** The page that runs it: a record of another page load was cut short. */
  page: string;
  op: JournalOp;
}

/** One page load: what it writes is its own; anything else in the journal was left by an earlier one. */
const PAGE_ID = globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random()}`;

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function keyOf(workspaceId: string): string {
  return JOURNAL_KEY_PREFIX + workspaceId;
}

function isRecord(v: unknown): v is JournalRecord {
  if (!v || typeof v !== 'object') return false;
  const r = v as JournalRecord;
  if (typeof r.id !== 'string' || typeof r.page !== 'string' || !r.op || typeof r.op !== 'object') return false;
  const op = r.op;
  if (op.kind === 'import') return typeof op.folder === 'string' && Array.isArray(op.items);
  if (op.kind === 'rename') return typeof op.from === 'string' && typeof op.to === 'string' && Array.isArray(op.moves);
  if (op.kind === 'delete') return typeof op.folder === 'string' && Array.isArray(op.targets);
  return false;
}

export function readJournal(workspaceId: string): JournalRecord[] {
  const raw = storage()?.getItem(keyOf(workspaceId));
  if (!raw) return [];
  try {
    const list: unknown = JSON.parse(raw);
    return Array.isArray(list) ? list.filter(isRecord) : [];
  } catch {
    return [];
  }
}

function writeJournal(workspaceId: string, records: JournalRecord[]): void {
  const s = storage();
  if (!s) return;
  try {
    if (records.length === 0) s.removeItem(keyOf(workspaceId));
    else s.setItem(keyOf(workspaceId), JSON.stringify(records));
  } catch {
    // A full storage loses only the notice after a crash, never the operation.
  }
}

/** Notes an operation before its first file; the returned function ends it (once). */
export function beginOperation(workspaceId: string, op: JournalOp): () => void {
  const id = globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random()}`;
  writeJournal(workspaceId, [...readJournal(workspaceId), { id, page: PAGE_ID, op }]);
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    dropRecord(workspaceId, id);
  };
}

/**
 * The operations an earlier page load left unfinished, claimed by this one:
 * they stay in the journal until each is dealt with, so a crash during the
 * recovery leaves them for the next start.
 */
export function claimInterrupted(workspaceId: string): JournalRecord[] {
  const all = readJournal(workspaceId);
  const left = all.filter((r) => r.page !== PAGE_ID);
  if (left.length > 0) writeJournal(workspaceId, all.map((r) => ({ ...r, page: PAGE_ID })));
  return left;
}

/** Gives claimed records back, for a later view of this page or the next start. */
export function unclaim(workspaceId: string, ids: readonly string[]): void {
  const set = new Set(ids);
  writeJournal(
    workspaceId,
    readJournal(workspaceId).map((r) => (set.has(r.id) ? { ...r, page: '' } : r)),
  );
}

export function dropRecord(workspaceId: string, id: string): void {
  writeJournal(
    workspaceId,
    readJournal(workspaceId).filter((r) => r.id !== id),
  );
}

export type RecoveryFiles = Pick<WorkspaceFiles, 'readFile' | 'deleteFile' | 'renameFile'>;

/**
 * Finishes or cleans up one interrupted operation; answers what the person
 * is told. `entryOf` gives a path's entry as the workspace holds it now.
 */
export async function recoverOperation(files: RecoveryFiles, entryOf: (path: string) => FileEntry | undefined, op: JournalOp): Promise<string> {
  if (op.kind === 'import') {
    let imported = 0;
    for (const item of op.items) {
      const entry = entryOf(item.path);
      if (!entry) continue;
      // An entry whose text never got in is what the crash left: an empty
      // file in place of the one being imported. It goes; the rest stays.
      if (entry.kind !== 'blob' && item.size > 0 && (await files.readFile(item.path)) === '') {
        await files.deleteFile(item.path);
        continue;
      }
      imported++;
    }
    return `Import of ${op.folder} was interrupted: ${imported} of ${op.items.length} files imported`;
  }
  if (op.kind === 'rename') {
    let moved = 0;
    for (const [from, to] of op.moves) {
      const source = entryOf(from);
      if (!source) continue;
      if (entryOf(to)) {
        // Cut between writing the new path and deleting the old one: the
        // old one goes only when the new one holds the same text.
        if (source.kind !== 'blob' && (await files.readFile(from)) === (await files.readFile(to))) await files.deleteFile(from);
        continue;
      }
      await files.renameFile(from, to);
      moved++;
    }
    return `Rename of ${op.from} to ${op.to} was interrupted and has been finished (${moved} more ${moved === 1 ? 'file' : 'files'} moved)`;
  }
  let deleted = 0;
  for (const target of op.targets) {
    if (!entryOf(target)) continue;
    await files.deleteFile(target);
    deleted++;
  }
  return `Delete of ${op.folder} was interrupted and has been finished (${deleted} more ${deleted === 1 ? 'file' : 'files'} deleted)`;
}
