// The disk mirror: every synced workspace as plain files in its folder. It runs
// one way, documents to disk: text files are written shortly after each
// change, blobs are downloaded when the disk copy differs, and a file whose
// path has become a folder is removed. The folder is an output of the
// workspace and is never read back into it: a file that leaves the workspace
// (deleted, or renamed away) leaves the folder too, as long as the disk
// still holds exactly what the mirror wrote there, and so do the folders that
// are left empty. A file a person or another program changed stays.

import { useEffect, useRef } from 'react';
import type * as Y from 'yjs';
import type { BlobExpectation } from '../../shared/blob-upload.ts';
import { sha256Hex } from '../../shared/crypto.ts';
import { isBlobPath } from '../../shared/ignore.ts';
import { changedMetaPaths, fileMetaMap, readFileMeta } from '../../shared/workspace-meta.ts';
import { fsDelete, fsList, fsReadBytes, fsWrite, fsWriteBytes, type FsEntry } from '../lib/desktop.ts';
import { fileStore } from '../lib/sync/file-store.ts';
import { webBlobs } from '../lib/workspace-files.ts';
import { isMirroredPath, mirrorSkipReason } from './mirror-paths.ts';
import { indexedDbMirrorRecord, type MirrorRecord, type OnDisk } from './mirror-record.ts';
import { failureText, noteMirrorChanges, publishMirrorState, type MirrorState } from './mirror-status.ts';

export const TEXT_WRITE_DELAY_MS = 350;
export const SWEEP_DELAY_MS = 150;
/** Entries a sweep looks at in one task (a few tens of milliseconds of the page's thread). */
export const SWEEP_SLICE = 2_000;
/**
 * A text write that failed (a full disk, a folder made read-only for a while)
 * is tried again after this pause, doubled after each round that still
 * fails, up to the longest: a released document may see no other change for
 * a long time, and its file must not stay stale until then.
 */
export const TEXT_RETRY_FIRST_MS = 1_000;
export const TEXT_RETRY_LONGEST_MS = 60_000;
/**
 * File documents the mirror's first pass holds open at once, so that a
 * workspace of tens of thousands of files is not all in memory at once. The
 * opening of each document's copy waits on the page's storage; fewer than a
 * few hundred at a time leave the drain waiting on it.
 */
export const MIRROR_OPEN_LIMIT = 256;
/** Longest wait of the first pass for a file's catch-up before it writes what it has. */
export const MIRROR_SYNC_WAIT_MS = 5_000;
/**
 * While nothing is left to write, the folder is listed this often, and every
 * file the mirror wrote that is no longer there (the folder was deleted or
 * emptied behind the program's back) is written again.
 */
export const MIRROR_CHECK_MS = 20_000;
/** The window tells of the files still to write only once the mirror has lagged this long: a keystroke's write is no news. */
export const MIRROR_BEHIND_SHOWN_MS = 1_000;
/** How often, at most, the mirror tells the window how it stands. */
export const MIRROR_REPORT_MS = 200;
/** What the mirror wrote is saved to the page's storage this long after a change, in one transaction for all that changed meanwhile. */
export const MIRROR_RECORD_SAVE_MS = 1_000;
/** Longest wait at start for that record to be read, or for its next part. */
export const MIRROR_RECORD_WAIT_MS = 5_000;

/** A file document held open until `release`. */
export interface MirrorHold {
  text: Y.Text;
  release(): void;
}

/**
 * The part of a sync client the mirror reads. With `holdFile` and
 * `onFileOpen` the mirror holds a document only while it writes it: a first
 * pass opens every text file a few at a time, writes it once its catch-up
 * has arrived and lets go; later it follows the documents that others open,
 * and the sync client opens a released one again when a change for it
 * arrives. Without them it keeps every text file open.
 */
export interface MirrorClientView {
  doc: Y.Doc;
  subscribeFile(path: string): Y.Text;
  holdFile?(path: string, opts?: { follow?: boolean; brief?: boolean }): MirrorHold;
  onFileOpen?(listener: (path: string, text: Y.Text) => void): () => void;
  whenFileLoaded?(path: string): Promise<void>;
  whenFileSynced?(path: string): Promise<void>;
  /** Null while the first pass may open the next file; else what resolves once it may (the device's storage is behind, or a screen waits for a file). */
  holdBack?(): Promise<void> | null;
  /** False for a client without copies on the device, which keeps what it follows open anyway. */
  readonly releasesFiles?: boolean;
  /**
   * Resolves once the service's catch-up of the workspace's file list has
   * been applied. Only then are the files another device removed while this
   * program was closed known to be gone; without it none is removed at start.
   */
  whenWorkspaceSynced?(): Promise<void>;
}

export interface MirrorEnc {
  workspaceId: string;
  key: Uint8Array | null;
}

export interface DiskMirrorDeps {
  writeText(base: string, path: string, content: string): Promise<void>;
  writeBytes(base: string, path: string, bytes: Uint8Array): Promise<void>;
  readBytes(base: string, path: string): Promise<Uint8Array>;
  remove(base: string, path: string): Promise<void>;
  downloadBlob(workspaceId: string, fileId: string, key: Uint8Array, expect: BlobExpectation): Promise<Uint8Array | null>;
  log(message: string, ...rest: unknown[]): void;
  /** SHA-256 as lower-case hex. */
  hash?(bytes: Uint8Array): Promise<string>;
  /**
   * The files under the folder with their sizes. Without it every file is
   * read back before its first write, to leave one that already holds the
   * same bytes alone.
   */
  list?(base: string): Promise<FsEntry[]>;
  /** Removes the folder `path` inside `base` when it holds nothing; a folder that holds anything stays. */
  removeFolder?(base: string, path: string): Promise<void>;
  /** Told how the mirror of a workspace stands; null once it has stopped. */
  report?(workspaceId: string, state: MirrorState | null): void;
  /** Told how many files the mirror wrote or removed. */
  changed?(count: number): void;
  /** Where what the mirror wrote into the folder is kept between runs. Without it nothing is removed at start. */
  record?(workspaceId: string, folder: string): MirrorRecord;
}

export const hostMirrorDeps: DiskMirrorDeps = {
  writeText: fsWrite,
  writeBytes: fsWriteBytes,
  readBytes: fsReadBytes,
  remove: fsDelete,
  downloadBlob: (ws, id, key, expect) => webBlobs().downloadBlob(ws, id, key, expect),
  log: (m, ...rest) => console.warn(m, ...rest),
  list: fsList,
  // A path that ends in "/" names a folder only: the host removes it when it
  // holds nothing at all (a hidden name included), and leaves a file of that
  // name alone.
  removeFolder: (base, path) => fsDelete(base, path + '/'),
  report: publishMirrorState,
  changed: noteMirrorChanges,
  record: (ws, folder) => indexedDbMirrorRecord(ws, folder, { readsFirst: () => fileStore(ws).readsPending() }),
};

/** Whether the mirror writes a workspace path at all (the whole rule is in `mirror-paths`). */
export function isMirrorablePath(path: string): boolean {
  return isMirroredPath(path);
}

/** Every proper prefix of a path, cut at each "/": the folders it lies in. */
export function folderPrefixes(path: string): string[] {
  const out: string[] = [];
  for (let i = path.indexOf('/'); i !== -1; i = path.indexOf('/', i + 1)) out.push(path.slice(0, i));
  return out;
}

interface Watch {
  doc: Y.Doc;
  text: Y.Text;
  onUpdate: () => void;
  onDestroy: () => void;
}

function sameBytesLength(a: Uint8Array | null, b: Uint8Array): a is Uint8Array {
  return !!a && a.length === b.length;
}

const encoder = new TextEncoder();

/** Starts mirroring the client's documents into `folder`; returns the stop function. */
export function startDiskMirror(
  client: MirrorClientView,
  folder: string,
  getEnc: () => MirrorEnc,
  deps: DiskMirrorDeps = hostMirrorDeps,
): () => void {
  const meta = fileMetaMap(client.doc);
  const workspaceId = getEnc().workspaceId;
  let stopped = false;
  /**
   * How many entries lie beneath each folder. A sweep looks only at the
   * entries that changed since the last one, so a workspace of tens of
   * thousands of files is not walked whole at every change while another
   * device adds files.
   */
  const beneath = new Map<string, number>();
  const counted = new Set<string>();
  const isFolder = (path: string) => beneath.has(path);
  /** Entries changed since the last sweep; at start, all of them. */
  const dirty = new Set<string>(meta.keys());
  /** Blob entries whose disk copy is not yet known to match: each sweep tries them again. */
  const blobsDue = new Set<string>();
  const watches = new Map<string, Watch>();
  const textTimers = new Map<string, ReturnType<typeof setTimeout>>();
  const deletedFolders = new Set<string>();
  const refused = new Set<string>();
  const blobOnDisk = new Map<string, string>();
  const fetching = new Set<string>();
  let sweepTimer: ReturnType<typeof setTimeout> | null = null;
  const hash = deps.hash ?? sha256Hex;
  const holdFile = client.holdFile?.bind(client);
  const onFileOpen = client.onFileOpen?.bind(client);
  // A client that closes nothing gains nothing from holding a few at a time.
  const holding = !!holdFile && !!onFileOpen && client.releasesFiles !== false;
  /** Holds of the documents whose write is pending. */
  const writeHolds = new Map<string, MirrorHold>();
  /** The file id each text path was first written under (a new id is a new file). */
  const firstDone = new Map<string, string>();
  const firstQueue: string[] = [];
  let firstActive = 0;
  /** The newest write begun for each text path, while it runs. */
  const textWriting = new Map<string, object>();
  /** Texts whose write failed with no later write of the path begun since: tried again. */
  const textRetries = new Map<string, string>();
  /** Blobs whose write failed: fetched and written again at the next retry. */
  const blobRetries = new Set<string>();
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let retryDelay = TEXT_RETRY_FIRST_MS;
  /** What the mirror put on disk, by path: what a removal or a check compares the disk with. */
  const written = new Map<string, OnDisk>();
  /**
   * The same kept in the page's storage, so that the next start still knows
   * what it wrote: `kept` is what the storage holds (null until it has been
   * read), `unsaved` the changes still to save.
   */
  const record = deps.record?.(workspaceId, folder) ?? null;
  let kept: Map<string, OnDisk> | null = null;
  const unsaved = new Map<string, OnDisk | null>();
  let saveTimer: ReturnType<typeof setTimeout> | null = null;
  // A storage that does not answer holds up no write: past the wait the
  // mirror goes on as a device without a record would, removing nothing, and
  // takes the record in if it still comes. A large record comes a part at a
  // time behind the start's other reads, and each part that arrives starts
  // the wait again.
  const recordRead: Promise<void> = record
    ? new Promise<void>((resolve) => {
        const giveUp = () => {
          deps.log('[disk-mirror] what was written before could not be read in time');
          kept ??= new Map();
          resolve();
        };
        let late = setTimeout(giveUp, MIRROR_RECORD_WAIT_MS);
        const answering = () => {
          clearTimeout(late);
          if (kept === null) late = setTimeout(giveUp, MIRROR_RECORD_WAIT_MS);
        };
        record.load(answering).then(
          (rows) => {
            if (kept === null) kept = rows;
            else takeLate(rows);
          },
          (err) => {
            deps.log('[disk-mirror] could not read what was written before', err);
            kept ??= new Map();
          },
        ).finally(() => {
          clearTimeout(late);
          resolve();
        });
      })
    : Promise.resolve();
  /**
   * The sizes the folder's listing gave, for the first write of each path:
   * a file whose size differs is written without reading it back. Null
   * without a listing (every first write reads the disk copy back).
   */
  let diskSizes: Map<string, number> | null = null;
  const listed: Promise<void> = deps.list
    ? deps.list(folder).then(
        (entries) => {
          diskSizes = new Map(entries.map((e) => [e.path, e.size]));
        },
        // A folder that cannot be listed (not made yet, or gone) holds nothing to keep.
        () => {
          diskSizes = new Map();
        },
      )
    : Promise.resolve();
  /** The work on each path's disk copy, one step after another. */
  const chains = new Map<string, Promise<void>>();
  /**
   * Writes under way, counted for each folder above their path. A folder is
   * removed only while none is, and a write waits for the removal of any
   * folder above it to end: the host makes missing folders anew for a write,
   * but a write whose folder went in the middle of it would fail.
   */
  const writesBeneath = new Map<string, number>();
  /** The folders whose removal is under way. */
  const removing = new Map<string, Promise<void>>();
  /** Paths whose disk copy is behind the workspace. */
  const due = new Set<string>();
  let behindSince: number | null = null;
  let failure: string | null = null;
  /** Paths whose last write failed: the failure shows while any is left. */
  const failing = new Set<string>();
  let reportTimer: ReturnType<typeof setTimeout> | null = null;
  let checkTimer: ReturnType<typeof setTimeout> | null = null;
  let changes = 0;

  // ---- what the window is told -------------------------------------------------------------------

  const report = () => {
    reportTimer = null;
    if (stopped) return;
    if (changes > 0) deps.changed?.(changes);
    changes = 0;
    // A file waiting out the pause after its last change is not behind yet:
    // typing alone never shows as a lag.
    if (due.size - textTimers.size <= 0) behindSince = null;
    else behindSince ??= Date.now();
    const lagged = behindSince !== null ? Date.now() - behindSince : 0;
    const writing = behindSince !== null && lagged >= MIRROR_BEHIND_SHOWN_MS ? due.size : 0;
    deps.report?.(workspaceId, { folder, writing, failure });
    // A lag not yet shown is looked at again once it would be.
    if (behindSince !== null && writing === 0) later(report, MIRROR_BEHIND_SHOWN_MS - lagged);
  };

  let reportAt = 0;
  const later = (fn: () => void, ms: number) => {
    const at = Date.now() + ms;
    if (reportTimer !== null) {
      if (reportAt <= at) return;
      clearTimeout(reportTimer);
    }
    reportAt = at;
    reportTimer = setTimeout(fn, ms);
  };

  const reportSoon = () => {
    if (!stopped) later(report, MIRROR_REPORT_MS);
  };

  const markDue = (path: string) => {
    if (due.has(path)) return;
    due.add(path);
    reportSoon();
  };

  const markDone = (path: string) => {
    if (!due.delete(path)) return;
    reportSoon();
  };

  const noteFailure = (path: string, err: unknown) => {
    failing.add(path);
    failure = failureText(err);
    reportSoon();
  };

  /** A path that failed is written or no longer to be written. */
  const noteNotFailing = (path: string) => {
    if (!failing.delete(path) || failing.size > 0 || failure === null) return;
    failure = null;
    reportSoon();
    // What was written while the disk refused (a full one may have cut a
    // file short) is looked over once it takes writes again.
    checkSoon(0, true);
  };

  // ---- what was written, kept between runs ----------------------------------------------------------

  const saveRecord = () => {
    if (saveTimer !== null) clearTimeout(saveTimer);
    saveTimer = null;
    // Saved once the storage has been read, so the changes are weighed against what it holds.
    if (!record || kept === null || unsaved.size === 0) return;
    const batch = new Map<string, OnDisk | null>();
    for (const [path, rec] of unsaved) {
      const k = kept.get(path);
      if (rec ? k && k.size === rec.size && k.hash === rec.hash : !k) continue;
      batch.set(path, rec);
      if (rec) kept.set(path, rec);
      else kept.delete(path);
    }
    unsaved.clear();
    if (batch.size === 0) return;
    record.save(batch).catch((err) => deps.log('[disk-mirror] could not save what was written', err));
  };

  const noteRecord = (path: string, rec: OnDisk | null) => {
    if (!record) return;
    unsaved.set(path, rec);
    if (saveTimer === null && !stopped) saveTimer = setTimeout(saveRecord, MIRROR_RECORD_SAVE_MS);
  };

  /** Notes what the disk holds at a path because the mirror wrote it (or found it so). */
  const remember = (path: string, rec: OnDisk) => {
    written.set(path, rec);
    const k = unsaved.has(path) ? unsaved.get(path) : kept?.get(path);
    if (!k || k.size !== rec.size || k.hash !== rec.hash) noteRecord(path, rec);
  };

  /** The disk no longer holds (or may no longer hold) what the mirror wrote at a path. */
  const forget = (path: string) => {
    written.delete(path);
    if (kept === null || kept.has(path) || unsaved.get(path)) noteRecord(path, null);
  };

  /**
   * The record came after the wait was given up on: its rows are taken in
   * beneath what this run has saved since, and what the workspace no longer
   * names is cleared as at start (each file only if the disk still holds
   * exactly what the row says was written).
   */
  const takeLate = (rows: Map<string, OnDisk>) => {
    if (stopped || !kept) return;
    deps.log(`[disk-mirror] what was written before was read late (${rows.size} files)`);
    for (const [path, row] of rows) if (!kept.has(path)) kept.set(path, row);
    void clearLeftovers().catch((err) => deps.log('[disk-mirror] clearing what left while closed failed', err));
  };

  /** A write landed: the failure shown stays only while a failed write is still to be done. */
  const noteWritten = (path: string, onDisk: OnDisk) => {
    remember(path, onDisk);
    changes++;
    markDone(path);
    noteNotFailing(path);
  };

  const countWrite = (path: string, by: 1 | -1) => {
    for (const f of folderPrefixes(path)) {
      const n = (writesBeneath.get(f) ?? 0) + by;
      if (n > 0) writesBeneath.set(f, n);
      else writesBeneath.delete(f);
    }
  };

  /** Runs one write of a file once no folder above it is being removed, counted while it runs. */
  const diskWrite = async (path: string, write: () => Promise<void>): Promise<void> => {
    for (;;) {
      const waits = folderPrefixes(path).flatMap((f) => removing.get(f) ?? []);
      if (waits.length === 0) break;
      await Promise.all(waits);
    }
    // Counted in the same turn as the look above, so no removal starts in between.
    countWrite(path, 1);
    try {
      await write();
    } finally {
      countWrite(path, -1);
    }
  };

  const chain = (path: string, step: () => Promise<void>): Promise<void> => {
    const prev = chains.get(path) ?? Promise.resolve();
    const next = prev.then(step).catch((err) => deps.log('[disk-mirror] disk step failed', path, err));
    chains.set(path, next);
    void next.then(() => {
      if (chains.get(path) === next) chains.delete(path);
    });
    return next;
  };

  /**
   * The path rule's answer for each path of the workspace: it depends on the
   * path and the folder alone, and the first pass of a large workspace asks
   * it twice for every entry (the rule's checks were most of that pass).
   */
  const skipReasons = new Map<string, string | null>();
  const skipReason = (path: string): string | null => {
    let why = skipReasons.get(path);
    if (why === undefined) {
      why = mirrorSkipReason(path, { base: folder });
      skipReasons.set(path, why);
    }
    return why;
  };

  /** The one place that decides whether a path may be written into the folder; every write passes it. A path left out is logged once. */
  const allowed = (path: string): boolean => {
    const why = skipReason(path);
    if (why === null) return true;
    if (!refused.has(path)) {
      refused.add(path);
      deps.log('[disk-mirror] not mirrored', path, why);
    }
    return false;
  };

  const isBlobEntry = (path: string): boolean => {
    const m = readFileMeta(client.doc, path);
    return isBlobPath(path) || !!m?.blobHash || m?.kind === 'blob';
  };

  const readDisk = async (path: string): Promise<Uint8Array | null> => {
    try {
      return await deps.readBytes(folder, path);
    } catch {
      return null;
    }
  };

  /** Whether the disk already holds these bytes at the path (asked before the mirror's first write of it). */
  const diskHolds = async (path: string, bytes: Uint8Array, digest: string): Promise<boolean> => {
    await listed;
    const size = diskSizes?.get(path);
    if (diskSizes && size !== bytes.length) return false;
    const copy = await readDisk(path);
    return !!copy && copy.length === bytes.length && (await hash(copy)) === digest;
  };

  /**
   * What an earlier run wrote at a path, taken as what this run wrote, as
   * long as the file is still there: a workspace file whose text has not
   * changed since is not written again, and a change a person made on disk
   * while the program was closed stays, as one made while it runs does.
   */
  const writtenBefore = async (path: string): Promise<OnDisk | undefined> => {
    if (!record) return undefined;
    await recordRead;
    await listed;
    const now = written.get(path);
    if (now) return now;
    const k = unsaved.has(path) ? (unsaved.get(path) ?? undefined) : kept?.get(path);
    // Gone from disk meanwhile: written again.
    if (!k || (diskSizes && !diskSizes.has(path))) return undefined;
    written.set(path, k);
    return k;
  };

  // ---- text files ---------------------------------------------------------------------------------

  const letGo = (path: string) => {
    const h = writeHolds.get(path);
    writeHolds.delete(path);
    h?.release();
  };

  const cancelText = (path: string) => {
    const t = textTimers.get(path);
    if (t !== undefined) clearTimeout(t);
    textTimers.delete(path);
    letGo(path);
  };

  const writeTextNow = (path: string) => {
    // Out of its pause, a file still unwritten counts as behind.
    if (textTimers.delete(path)) reportSoon();
    try {
      writeText(path);
    } finally {
      letGo(path);
    }
  };

  const writeText = (path: string) => {
    const w = watches.get(path);
    if (stopped || !meta.has(path) || isBlobEntry(path) || isFolder(path) || !w) {
      markDone(path);
      return;
    }
    const content = w.text.toString();
    // An empty document for an entry that records a size has not arrived
    // yet: writing it would blank a good copy on disk, and the arrival itself
    // triggers the write. A document that holds history and no text was
    // emptied, and the disk must follow (the size may lag behind).
    const arrived = w.doc.store.clients.size > 0;
    if (content === '' && !arrived && (readFileMeta(client.doc, path)?.sizeBytes ?? 0) > 0) {
      markDone(path);
      return;
    }
    putText(path, content);
  };

  const putText = (path: string, content: string, retry = false) => {
    if (!allowed(path)) {
      markDone(path);
      return;
    }
    // A later write of the path takes the place of a retry of an earlier one.
    const mine = {};
    textWriting.set(path, mine);
    textRetries.delete(path);
    markDue(path);
    const current = () => !stopped && textWriting.get(path) === mine;
    void chain(path, async () => {
      if (!current()) return;
      const bytes = encoder.encode(content);
      const digest = await hash(bytes);
      if (!current()) return;
      const last = written.get(path) ?? (await writtenBefore(path));
      if (!current()) return;
      // The same bytes as on disk are not written again: the file keeps its
      // modification time, and a restart or reload costs no writes.
      const same = last ? last.size === bytes.length && last.hash === digest : await diskHolds(path, bytes, digest);
      if (!current()) return;
      if (same) {
        textWriting.delete(path);
        if (!last) remember(path, { size: bytes.length, hash: digest });
        markDone(path);
        noteNotFailing(path);
        return;
      }
      try {
        await diskWrite(path, () => deps.writeText(folder, path, content));
      } catch (err) {
        deps.log('[disk-mirror] fsWrite failed', path, err);
        if (!current()) return;
        textWriting.delete(path);
        // Whatever the failed write left there is not what the mirror wrote.
        forget(path);
        textRetries.set(path, content);
        noteFailure(path, err);
        if (retryTimer === null) retryTimer = setTimeout(retryFailed, retryDelay);
        return;
      }
      if (textWriting.get(path) === mine) textWriting.delete(path);
      // The disk takes writes again: a later failure starts from the shortest pause.
      if (retry && textRetries.size === 0 && blobRetries.size === 0 && retryTimer === null) retryDelay = TEXT_RETRY_FIRST_MS;
      if (stopped) return;
      noteWritten(path, { size: bytes.length, hash: digest });
    });
  };

  const retryFailed = () => {
    retryTimer = null;
    if (stopped) return;
    const texts = [...textRetries];
    const blobs = [...blobRetries];
    textRetries.clear();
    blobRetries.clear();
    // While the writes keep failing, each round waits twice as long.
    retryDelay = Math.min(retryDelay * 2, TEXT_RETRY_LONGEST_MS);
    for (const [path, content] of texts) {
      if (meta.has(path) && !isBlobEntry(path) && !isFolder(path)) putText(path, content, true);
      else {
        markDone(path);
        noteNotFailing(path);
      }
    }
    for (const path of blobs) {
      blobOnDisk.delete(path);
      if (meta.has(path) && isBlobEntry(path) && !isFolder(path)) void mirrorBlob(path, true);
      else {
        markDone(path);
        noteNotFailing(path);
      }
    }
  };

  const armText = (path: string) => {
    const t = textTimers.get(path);
    if (t !== undefined) clearTimeout(t);
    markDue(path);
    // The document stays open until its write: a change to a document
    // nobody else holds must still reach the disk.
    if (holdFile && !writeHolds.has(path)) writeHolds.set(path, holdFile(path));
    textTimers.set(path, setTimeout(() => writeTextNow(path), TEXT_WRITE_DELAY_MS));
  };

  const unwatch = (path: string) => {
    const w = watches.get(path);
    if (!w) return;
    w.doc.off('update', w.onUpdate);
    w.doc.off('destroy', w.onDestroy);
    watches.delete(path);
  };

  /** Follows an open document's changes without holding it; it goes when its holders let go. */
  const follow = (path: string, text: Y.Text) => {
    const doc = text.doc;
    if (stopped || !doc || watches.get(path)?.doc === doc || !allowed(path)) return;
    unwatch(path);
    const onUpdate = () => armText(path);
    const onDestroy = () => {
      if (watches.get(path)?.doc !== doc) return;
      unwatch(path);
      const t = textTimers.get(path);
      if (t !== undefined) clearTimeout(t);
      textTimers.delete(path);
      writeHolds.delete(path);
      // A write armed for it goes with the document; the sync client opens
      // it again when a change for it arrives.
      if (t !== undefined && !textWriting.has(path) && !textRetries.has(path)) markDone(path);
    };
    doc.on('update', onUpdate);
    doc.on('destroy', onDestroy);
    watches.set(path, { doc, text, onUpdate, onDestroy });
  };

  const within = (p: Promise<void> | undefined, ms: number) =>
    p
      ? new Promise<void>((resolve) => {
          const t = setTimeout(resolve, ms);
          void p.then(
            () => {
              clearTimeout(t);
              resolve();
            },
            () => {
              clearTimeout(t);
              resolve();
            },
          );
        })
      : Promise.resolve();

  /** The first write of one text file: open it, let its catch-up arrive, write, let go. */
  const firstWrite = async (path: string) => {
    if (stopped || !meta.has(path) || isBlobEntry(path) || isFolder(path)) {
      markDone(path);
      return;
    }
    let hold: MirrorHold;
    try {
      hold = holdFile!(path, { follow: true, brief: true });
    } catch (err) {
      deps.log('[disk-mirror] could not open', path, err);
      markDone(path);
      return;
    }
    try {
      follow(path, hold.text);
      await client.whenFileLoaded?.(path);
      await within(client.whenFileSynced?.(path), MIRROR_SYNC_WAIT_MS);
      if (stopped) return;
      // Whatever arrived meanwhile armed a write; this one takes its place.
      const t = textTimers.get(path);
      if (t !== undefined) clearTimeout(t);
      writeTextNow(path);
    } finally {
      hold.release();
    }
  };

  let heldBack = false;
  // What an earlier run wrote decides whether a file is written at all. The
  // first writes begin once it has been read: begun before, each file was
  // opened, let go and its text kept waiting for it, and a large record read
  // behind the start's other work left the page holding every file's text.
  let recordKnown = !record;
  void recordRead.then(() => {
    recordKnown = true;
    pumpFirst();
  });
  const pumpFirst = () => {
    while (!stopped && recordKnown && !heldBack && firstActive < MIRROR_OPEN_LIMIT && firstQueue.length > 0) {
      // Each document written waits, closed, for its copy's writes, and a
      // file a person opened waits behind every catch-up asked for: while
      // either is behind, the next files wait.
      const wait = client.holdBack?.();
      if (wait) {
        heldBack = true;
        void wait.then(() => {
          heldBack = false;
          pumpFirst();
        });
        return;
      }
      const path = firstQueue.shift()!;
      firstActive++;
      void firstWrite(path)
        .catch((err) => deps.log('[disk-mirror] first write failed', path, err))
        .finally(() => {
          firstActive--;
          pumpFirst();
        });
    }
  };

  /** The one place where a text path is taken on for writing. */
  const queueFirst = (path: string) => {
    if (!allowed(path)) return;
    const id = readFileMeta(client.doc, path)?.fileId ?? '';
    if (firstDone.has(path) && firstDone.get(path) === id) return;
    firstDone.set(path, id);
    firstQueue.push(path);
    markDue(path);
  };

  const watchText = (path: string) => {
    if (holding) {
      queueFirst(path);
      return;
    }
    if (watches.has(path) || !allowed(path)) return;
    const text = client.subscribeFile(path);
    const doc = text.doc;
    if (!doc) return;
    const onUpdate = () => armText(path);
    const onDestroy = () => {
      unwatch(path);
      cancelText(path);
      // The document was closed by someone else or its client was rebuilt:
      // open it again so later edits keep reaching the disk, unless the file
      // left the workspace meanwhile.
      setTimeout(() => {
        if (stopped || !meta.has(path) || isBlobEntry(path) || isFolder(path)) {
          markDone(path);
          return;
        }
        watchText(path);
      }, 0);
    };
    doc.on('update', onUpdate);
    doc.on('destroy', onDestroy);
    watches.set(path, { doc, text, onUpdate, onDestroy });
    armText(path);
  };

  /** Writes a text file again whose disk copy went missing or wrong. */
  const rewriteText = (path: string) => {
    if (holding) {
      firstDone.delete(path);
      queueFirst(path);
      pumpFirst();
    } else if (watches.has(path)) {
      armText(path);
    } else {
      watchText(path);
    }
  };

  // ---- blobs ----------------------------------------------------------------------------------------

  const mirrorBlob = async (path: string, retry = false): Promise<void> => {
    if (stopped || fetching.has(path) || !allowed(path)) return;
    const entry = readFileMeta(client.doc, path);
    const blobHash = entry?.blobHash;
    if (!blobHash || blobOnDisk.get(path) === blobHash) return;
    const enc = getEnc();
    if (!enc.key) return;
    fetching.add(path);
    markDue(path);
    let failed = false;
    try {
      await listed;
      const plainHash = entry?.plainHash ?? null;
      const before = await writtenBefore(path);
      if (stopped) return;
      if (before && plainHash && before.hash === plainHash) {
        blobOnDisk.set(path, blobHash);
        return;
      }
      // A file the listing does not hold needs no reading back.
      const copy = diskSizes && !diskSizes.has(path) && !written.has(path) ? null : await readDisk(path);
      if (stopped) return;
      const copyHash = copy ? await hash(copy) : null;
      if (copy && copyHash && plainHash && copyHash === plainHash) {
        blobOnDisk.set(path, blobHash);
        remember(path, { size: copy.length, hash: copyHash });
        return;
      }
      const fileId = entry?.fileId;
      if (!fileId) return;
      let plain: Uint8Array | null = null;
      try {
        plain = await deps.downloadBlob(enc.workspaceId, fileId, enc.key, { blobHash, plainHash });
      } catch (err) {
        deps.log('[disk-mirror] blob download failed', path, err);
      }
      if (stopped) return;
      if (!plain) {
        // Not to be had yet (its upload may still be on the way from the
        // device that wrote the entry): asked for again with the failed
        // writes, instead of never reaching the disk.
        blobRetries.add(path);
        if (retryTimer === null) retryTimer = setTimeout(retryFailed, retryDelay);
        return;
      }
      const plainDigest = await hash(plain);
      if (sameBytesLength(copy, plain) && copyHash === plainDigest) {
        blobOnDisk.set(path, blobHash);
        remember(path, { size: plain.length, hash: plainDigest });
        return;
      }
      await chain(path, async () => {
        if (stopped || readFileMeta(client.doc, path)?.blobHash !== blobHash) return;
        try {
          await diskWrite(path, () => deps.writeBytes(folder, path, plain));
        } catch (err) {
          // Not noted as written: it is fetched and written again at the next retry.
          deps.log('[disk-mirror] fsWriteBytes failed', path, err);
          failed = true;
          forget(path);
          blobRetries.add(path);
          noteFailure(path, err);
          if (retryTimer === null && !stopped) retryTimer = setTimeout(retryFailed, retryDelay);
          return;
        }
        blobOnDisk.set(path, blobHash);
        if (retry && textRetries.size === 0 && blobRetries.size === 0 && retryTimer === null) retryDelay = TEXT_RETRY_FIRST_MS;
        noteWritten(path, { size: plain.length, hash: plainDigest });
      });
    } finally {
      fetching.delete(path);
      if (!failed) {
        markDone(path);
        // Written, found in place, or not to be had now (no key, no download): no longer a failed write.
        noteNotFailing(path);
      }
    }
    // A change of the entry while it was being fetched was skipped by the
    // sweeps that ran meanwhile; pick it up now.
    if (!stopped && readFileMeta(client.doc, path)?.blobHash !== blobHash) void mirrorBlob(path);
  };

  // ---- files that leave the workspace -----------------------------------------------------------

  /**
   * A path that is no longer in the workspace: nothing more is written to
   * it, and the file the mirror wrote there goes, unless someone changed it
   * on disk since. Resolves once that is done.
   */
  const leave = (path: string): Promise<void> => {
    cancelText(path);
    unwatch(path);
    textRetries.delete(path);
    blobRetries.delete(path);
    textWriting.delete(path);
    firstDone.delete(path);
    blobOnDisk.delete(path);
    blobsDue.delete(path);
    markDone(path);
    noteNotFailing(path);
    if (!isMirrorablePath(path)) return Promise.resolve();
    // Taken up after any write of the path still running, so the removal
    // compares with what that write put there.
    return chain(path, async () => {
      // What this run wrote, or else what an earlier one did.
      const last = written.get(path) ?? (unsaved.has(path) ? unsaved.get(path) : kept?.get(path));
      if (stopped || meta.has(path) || !last) return;
      forget(path);
      const copy = await readDisk(path);
      if (stopped || !copy || meta.has(path)) return;
      if (copy.length !== last.size || (await hash(copy)) !== last.hash) {
        deps.log('[disk-mirror] keeping a file changed on disk since it was written', path);
        return;
      }
      try {
        await deps.remove(folder, path);
        changes++;
        reportSoon();
      } catch (err) {
        deps.log('[disk-mirror] fsDelete failed', path, err);
      }
    });
  };

  /**
   * The folders above every path the mirror still has work for: an entry of
   * the workspace not yet swept, a write waiting out its pause, queued,
   * running or to be tried again, a blob being fetched. None of them is
   * removed, even when it looks empty on disk at that moment.
   */
  const busyFolders = (): Set<string> => {
    const out = new Set<string>();
    const add = (path: string) => {
      for (const f of folderPrefixes(path)) out.add(f);
    };
    for (const p of dirty) if (meta.has(p)) add(p);
    for (const p of due) add(p);
    for (const p of firstQueue) add(p);
    for (const p of textRetries.keys()) add(p);
    for (const p of blobRetries) add(p);
    for (const p of blobsDue) add(p);
    for (const p of fetching) add(p);
    for (const p of textWriting.keys()) add(p);
    for (const p of writeHolds.keys()) add(p);
    for (const p of chains.keys()) if (meta.has(p)) add(p);
    return out;
  };

  /**
   * Removes, deepest first, the folders of the paths that left which hold
   * nothing of the workspace now and that no write of the mirror is for.
   * The host removes a folder only when it is empty, so a person's own file
   * keeps its folder; a write that comes after a removal makes the folder
   * again.
   */
  const pruneFolders = async (paths: string[]) => {
    if (!deps.removeFolder) return;
    const folders = new Set<string>();
    // Only folders the mirror itself may have made: none above a path it never writes.
    for (const p of paths) if (isMirroredPath(p, folder)) for (const f of folderPrefixes(p)) folders.add(f);
    const order = [...folders].sort((a, b) => b.split('/').length - a.split('/').length || (a < b ? -1 : 1));
    // Work taken on later shows in the entries' counts and in the writes
    // under way, both looked at right before each removal.
    const busy = busyFolders();
    for (const f of order) {
      if (stopped) return;
      if (busy.has(f) || isFolder(f) || meta.has(f) || writesBeneath.has(f) || removing.has(f)) continue;
      const done = deps.removeFolder(folder, f).catch(() => {
        /* a folder that still holds something (or is gone already) stays as it is */
      });
      removing.set(f, done);
      try {
        await done;
      } finally {
        removing.delete(f);
      }
    }
  };

  /**
   * At start: the files the mirror wrote in an earlier run that the
   * workspace no longer names (another device deleted or renamed them while
   * this program was closed) go, each only if the disk still holds exactly
   * what was written there, and so do the folders they leave empty. Done
   * only once the service's catch-up of the file list has arrived, so a list
   * not yet complete removes nothing.
   */
  const clearLeftovers = async () => {
    if (!record) return;
    await recordRead;
    saveRecord();
    if (stopped || !client.whenWorkspaceSynced || !kept?.size) return;
    try {
      await client.whenWorkspaceSynced();
    } catch {
      return;
    }
    await listed;
    // A client closed meanwhile answers at once; its mirror stops in the same turn.
    await new Promise((r) => setTimeout(r, 0));
    // A file list that is empty after its catch-up is more likely one that
    // never arrived than a workspace emptied on another device: nothing goes.
    if (stopped || meta.size === 0) return;
    const gone: string[] = [];
    const leaving: Promise<void>[] = [];
    for (const [path, last] of [...(kept ?? [])]) {
      if (meta.has(path) || written.has(path) || chains.has(path)) continue;
      // Not there, or at another size: changed on disk or gone, and no longer the mirror's.
      if (!isMirrorablePath(path) || (diskSizes && diskSizes.get(path) !== last.size)) {
        forget(path);
        continue;
      }
      written.set(path, last);
      gone.push(path);
      leaving.push(leave(path));
    }
    if (gone.length === 0) return;
    await Promise.all(leaving);
    await pruneFolders(gone);
  };

  // ---- checking the folder -----------------------------------------------------------------------

  let checkWrong = false;
  /**
   * Lists the folder and writes again what the mirror wrote that the disk no
   * longer holds; with `wrong`, also what it holds at another size (a write
   * cut short while the disk was full). A file changed on disk meanwhile is
   * otherwise left to the next change of the file.
   */
  const check = async () => {
    checkTimer = null;
    if (stopped || !deps.list) return;
    if (due.size > 0 || firstQueue.length > 0 || firstActive > 0 || textRetries.size > 0 || blobRetries.size > 0) {
      // After a failure the look waits only for the writes under way.
      checkSoon(checkWrong ? TEXT_RETRY_FIRST_MS : MIRROR_CHECK_MS, checkWrong);
      return;
    }
    const wrong = checkWrong;
    checkWrong = false;
    let sizes: Map<string, number>;
    try {
      sizes = new Map((await deps.list(folder)).map((e) => [e.path, e.size]));
    } catch {
      // The folder itself is gone: everything is written again, which makes it anew.
      sizes = new Map();
    }
    if (stopped) return;
    diskSizes = sizes;
    for (const [path, rec] of [...written]) {
      const size = sizes.get(path);
      if (size === rec.size || (size !== undefined && !wrong)) continue;
      forget(path);
      if (!meta.has(path) || isFolder(path)) continue;
      if (isBlobEntry(path)) {
        blobOnDisk.delete(path);
        blobsDue.add(path);
        void mirrorBlob(path);
      } else {
        rewriteText(path);
      }
    }
    checkSoon(MIRROR_CHECK_MS);
  };

  function checkSoon(ms: number, wrong = false) {
    if (stopped || !deps.list) return;
    if (wrong) checkWrong = true;
    if (checkTimer !== null) {
      if (ms >= MIRROR_CHECK_MS) return;
      clearTimeout(checkTimer);
    }
    checkTimer = setTimeout(() => void check(), ms);
  }

  // ---- sweeps ---------------------------------------------------------------------------------------

  /** Counts an entry in or out of the folders above it; gives the folders that came or went. */
  const count = (path: string, present: boolean, changed: Set<string>) => {
    if (present === counted.has(path)) return;
    if (present) counted.add(path);
    else counted.delete(path);
    for (const f of folderPrefixes(path)) {
      const n = (beneath.get(f) ?? 0) + (present ? 1 : -1);
      if (n > 0) beneath.set(f, n);
      else beneath.delete(f);
      if (n === (present ? 1 : 0)) changed.add(f);
    }
  };

  const mirrorPath = (path: string) => {
    if (isFolder(path)) {
      cancelText(path);
      markDone(path);
      if (!deletedFolders.has(path) && allowed(path)) {
        deletedFolders.add(path);
        forget(path);
        deps.remove(folder, path).catch(() => undefined);
      }
    } else if (isBlobEntry(path)) {
      blobsDue.add(path);
      void mirrorBlob(path);
    } else {
      watchText(path);
    }
  };

  /**
   * A sweep under way: the entries it counted and has still to take on, and
   * those that left. It runs a slice of `SWEEP_SLICE` entries per task, so
   * the first pass over tens of thousands of entries does not hold the
   * page's thread for a second while the file list waits to be drawn.
   */
  let sweeping: { counted: boolean; changed: Set<string>; gone: string[]; leaving: Promise<void>[] } | null = null;

  const sweep = () => {
    sweepTimer = null;
    if (stopped) return;
    const run = (sweeping ??= { counted: false, changed: new Set(), gone: [], leaving: [] });
    const next = () => {
      sweepTimer = setTimeout(sweep, 0);
    };
    let budget = SWEEP_SLICE;
    // Every entry is counted before any is taken on: whether a path is a
    // folder depends on every entry beneath it.
    if (!run.counted) {
      for (const path of dirty) {
        dirty.delete(path);
        // A path never written makes no folder on disk, so it turns no file there into one.
        const present = meta.has(path);
        if (!present) skipReasons.delete(path);
        count(path, present && skipReason(path) === null, run.changed);
        run.changed.add(path);
        if (--budget === 0) break;
      }
      if (dirty.size > 0) return next();
      run.counted = true;
      for (const path of blobsDue) {
        const blobHash = readFileMeta(client.doc, path)?.blobHash;
        if (!blobHash || blobOnDisk.get(path) === blobHash || !isBlobEntry(path)) blobsDue.delete(path);
        else run.changed.add(path);
      }
    }
    for (const path of run.changed) {
      if (budget-- === 0) break;
      run.changed.delete(path);
      if (meta.has(path)) mirrorPath(path);
      else if (!isFolder(path)) {
        run.gone.push(path);
        run.leaving.push(leave(path));
      }
    }
    pumpFirst();
    if (run.changed.size > 0) return next();
    sweeping = null;
    if (run.gone.length > 0) void Promise.all(run.leaving).then(() => pruneFolders(run.gone));
    // What changed while the sweep ran waits for the next one.
    if (dirty.size > 0) sweepTimer = setTimeout(sweep, SWEEP_DELAY_MS);
  };

  const onMeta = (events: Y.YEvent<Y.AbstractType<unknown>>[]) => {
    if (stopped) return;
    for (const path of changedMetaPaths(events, meta)) dirty.add(path);
    if (sweepTimer === null) sweepTimer = setTimeout(sweep, SWEEP_DELAY_MS);
  };

  meta.observeDeep(onMeta);
  const removeOpenListener = onFileOpen?.((path, text) => follow(path, text)) ?? null;
  sweep();
  report();
  checkSoon(MIRROR_CHECK_MS);
  void clearLeftovers().catch((err) => deps.log('[disk-mirror] clearing what left while closed failed', err));

  return () => {
    if (stopped) return;
    if (changes > 0) deps.changed?.(changes);
    stopped = true;
    if (sweepTimer !== null) clearTimeout(sweepTimer);
    sweepTimer = null;
    if (retryTimer !== null) clearTimeout(retryTimer);
    retryTimer = null;
    if (reportTimer !== null) clearTimeout(reportTimer);
    reportTimer = null;
    if (checkTimer !== null) clearTimeout(checkTimer);
    checkTimer = null;
    // What changed up to now is saved, if the storage has been read by then.
    saveRecord();
    textRetries.clear();
    blobRetries.clear();
    for (const t of textTimers.values()) clearTimeout(t);
    textTimers.clear();
    for (const h of writeHolds.values()) h.release();
    writeHolds.clear();
    firstQueue.length = 0;
    removeOpenListener?.();
    for (const path of [...watches.keys()]) unwatch(path);
    meta.unobserveDeep(onMeta);
    deps.report?.(workspaceId, null);
  };
}

/**
 * Runs the mirror while both a client view and a folder are set. The callers
 * pass a folder only while the workspace key is ready.
 */
export function useDiskMirror(
  client: MirrorClientView | null | undefined,
  folder: string | null | undefined,
  enc: MirrorEnc,
  deps?: DiskMirrorDeps,
): void {
  const encRef = useRef(enc);
  encRef.current = enc;
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const doc = client?.doc ?? null;
  const subscribeFile = client?.subscribeFile ?? null;
  const holdFile = client?.holdFile;
  const onFileOpen = client?.onFileOpen;
  const whenFileLoaded = client?.whenFileLoaded;
  const whenFileSynced = client?.whenFileSynced;
  const holdBack = client?.holdBack;
  const whenWorkspaceSynced = client?.whenWorkspaceSynced;
  useEffect(() => {
    if (!doc || !subscribeFile || !folder) return;
    const view: MirrorClientView = { doc, subscribeFile, holdFile, onFileOpen, whenFileLoaded, whenFileSynced, holdBack, whenWorkspaceSynced };
    return startDiskMirror(view, folder, () => encRef.current, depsRef.current ?? hostMirrorDeps);
  }, [doc, subscribeFile, holdFile, onFileOpen, whenFileLoaded, whenFileSynced, holdBack, whenWorkspaceSynced, folder]);
}
