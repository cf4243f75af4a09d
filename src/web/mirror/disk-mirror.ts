// The disk mirror: every synced workspace as plain files in its folder. It runs
// one way, documents to disk: text files are written shortly after each
// change, blobs are downloaded when the disk copy differs, and a file whose
// path has become a folder is removed. The folder is never read back into the
// workspace, so what lies on disk is output that the next change overwrites.

import { useEffect, useRef } from 'react';
import type * as Y from 'yjs';
import type { BlobExpectation } from '../../shared/blob-upload.ts';
import { sha256Hex } from '../../shared/crypto.ts';
import { isBlobPath } from '../../shared/ignore.ts';
import { changedMetaPaths, fileMetaMap, readFileMeta } from '../../shared/workspace-meta.ts';
import { fsDelete, fsReadBytes, fsWrite, fsWriteBytes } from '../lib/desktop.ts';
import { webBlobs } from '../lib/workspace-files.ts';
import { isMirroredPath, mirrorSkipReason } from './mirror-paths.ts';

export const TEXT_WRITE_DELAY_MS = 350;
export const SWEEP_DELAY_MS = 150;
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
}

export const hostMirrorDeps: DiskMirrorDeps = {
  writeText: fsWrite,
  writeBytes: fsWriteBytes,
  readBytes: fsReadBytes,
  remove: fsDelete,
  downloadBlob: (ws, id, key, expect) => webBlobs().downloadBlob(ws, id, key, expect),
  log: (m, ...rest) => console.warn(m, ...rest),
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

/** Starts mirroring the client's documents into `folder`; returns the stop function. */
export function startDiskMirror(
  client: MirrorClientView,
  folder: string,
  getEnc: () => MirrorEnc,
  deps: DiskMirrorDeps = hostMirrorDeps,
): () => void {
  const meta = fileMetaMap(client.doc);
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
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let retryDelay = TEXT_RETRY_FIRST_MS;

  // The one place a path is chosen for writing: a path left out is logged once and never written.
  const allowed = (path: string): boolean => {
    const why = mirrorSkipReason(path, { base: folder });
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
    textTimers.delete(path);
    try {
      writeText(path);
    } finally {
      letGo(path);
    }
  };

  const writeText = (path: string) => {
    if (stopped || isBlobEntry(path) || isFolder(path)) return;
    const w = watches.get(path);
    if (!w) return;
    const content = w.text.toString();
    // An empty document for an entry that records a size has not arrived
    // yet: writing it would blank a good copy on disk, and the arrival itself
    // triggers the write. A document that holds history and no text was
    // emptied, and the disk must follow (the size may lag behind).
    const arrived = w.doc.store.clients.size > 0;
    if (content === '' && !arrived && (readFileMeta(client.doc, path)?.sizeBytes ?? 0) > 0) return;
    putText(path, content);
  };

  const putText = (path: string, content: string, retry = false) => {
    // A later write of the path takes the place of a retry of an earlier one.
    const mine = {};
    textWriting.set(path, mine);
    textRetries.delete(path);
    deps.writeText(folder, path, content).then(
      () => {
        if (textWriting.get(path) === mine) textWriting.delete(path);
        // The disk takes writes again: a later failure starts from the shortest pause.
        if (retry && textRetries.size === 0 && retryTimer === null) retryDelay = TEXT_RETRY_FIRST_MS;
      },
      (err) => {
        deps.log('[disk-mirror] fsWrite failed', path, err);
        if (textWriting.get(path) !== mine) return;
        textWriting.delete(path);
        if (stopped) return;
        textRetries.set(path, content);
        if (retryTimer === null) retryTimer = setTimeout(retryTexts, retryDelay);
      },
    );
  };

  const retryTexts = () => {
    retryTimer = null;
    if (stopped) return;
    const due = [...textRetries];
    textRetries.clear();
    // While the writes keep failing, each round waits twice as long.
    retryDelay = Math.min(retryDelay * 2, TEXT_RETRY_LONGEST_MS);
    for (const [path, content] of due) {
      if (meta.has(path) && !isBlobEntry(path) && !isFolder(path)) putText(path, content, true);
    }
  };

  const armText = (path: string) => {
    const t = textTimers.get(path);
    if (t !== undefined) clearTimeout(t);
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
    if (stopped || !doc || watches.get(path)?.doc === doc || !isMirroredPath(path, folder)) return;
    unwatch(path);
    const onUpdate = () => armText(path);
    const onDestroy = () => {
      if (watches.get(path)?.doc !== doc) return;
      unwatch(path);
      const t = textTimers.get(path);
      if (t !== undefined) clearTimeout(t);
      textTimers.delete(path);
      writeHolds.delete(path);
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
    if (stopped || !meta.has(path) || isBlobEntry(path) || isFolder(path)) return;
    let hold: MirrorHold;
    try {
      hold = holdFile!(path, { follow: true, brief: true });
    } catch (err) {
      deps.log('[disk-mirror] could not open', path, err);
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
  const pumpFirst = () => {
    while (!stopped && !heldBack && firstActive < MIRROR_OPEN_LIMIT && firstQueue.length > 0) {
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

  const queueFirst = (path: string) => {
    if (!allowed(path)) return;
    const id = readFileMeta(client.doc, path)?.fileId ?? '';
    if (firstDone.has(path) && firstDone.get(path) === id) return;
    firstDone.set(path, id);
    firstQueue.push(path);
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
        if (stopped || !meta.has(path) || isBlobEntry(path) || isFolder(path)) return;
        watchText(path);
      }, 0);
    };
    doc.on('update', onUpdate);
    doc.on('destroy', onDestroy);
    watches.set(path, { doc, text, onUpdate, onDestroy });
    armText(path);
  };

  const readDisk = async (path: string): Promise<Uint8Array | null> => {
    try {
      return await deps.readBytes(folder, path);
    } catch {
      return null;
    }
  };

  const mirrorBlob = async (path: string): Promise<void> => {
    if (stopped || fetching.has(path) || !allowed(path)) return;
    const entry = readFileMeta(client.doc, path);
    const blobHash = entry?.blobHash;
    if (!blobHash || blobOnDisk.get(path) === blobHash) return;
    const enc = getEnc();
    if (!enc.key) return;
    fetching.add(path);
    try {
      const copy = await readDisk(path);
      if (stopped) return;
      const plainHash = entry?.plainHash ?? null;
      if (copy && plainHash && (await hash(copy)) === plainHash) {
        blobOnDisk.set(path, blobHash);
        return;
      }
      const fileId = entry?.fileId;
      if (!fileId) return;
      const plain = await deps.downloadBlob(enc.workspaceId, fileId, enc.key, { blobHash, plainHash });
      if (!plain || stopped) return;
      if (sameBytesLength(copy, plain) && (await hash(copy)) === (await hash(plain))) {
        blobOnDisk.set(path, blobHash);
        return;
      }
      try {
        await deps.writeBytes(folder, path, plain);
        blobOnDisk.set(path, blobHash);
      } catch (err) {
        // Not noted as written, so the next sweep brings it down again.
        deps.log('[disk-mirror] fsWriteBytes failed', path, err);
      }
    } finally {
      fetching.delete(path);
    }
    // A change of the entry while it was being fetched was skipped by the
    // sweeps that ran meanwhile; pick it up now.
    if (!stopped && readFileMeta(client.doc, path)?.blobHash !== blobHash) void mirrorBlob(path);
  };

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
      if (!deletedFolders.has(path) && allowed(path)) {
        deletedFolders.add(path);
        deps.remove(folder, path).catch(() => undefined);
      }
    } else if (isBlobEntry(path)) {
      blobsDue.add(path);
      void mirrorBlob(path);
    } else {
      watchText(path);
    }
  };

  const sweep = () => {
    sweepTimer = null;
    if (stopped) return;
    const changed = new Set<string>();
    for (const path of dirty) {
      // A path never written makes no folder on disk, so it turns no file there into one.
      count(path, meta.has(path) && isMirroredPath(path, folder), changed);
      changed.add(path);
    }
    dirty.clear();
    for (const path of blobsDue) {
      const blobHash = readFileMeta(client.doc, path)?.blobHash;
      if (!blobHash || blobOnDisk.get(path) === blobHash || !isBlobEntry(path)) blobsDue.delete(path);
      else changed.add(path);
    }
    for (const path of changed) if (meta.has(path)) mirrorPath(path);
    pumpFirst();
  };

  const onMeta = (events: Y.YEvent<Y.AbstractType<unknown>>[]) => {
    if (stopped) return;
    for (const path of changedMetaPaths(events, meta)) dirty.add(path);
    if (sweepTimer === null) sweepTimer = setTimeout(sweep, SWEEP_DELAY_MS);
  };

  meta.observeDeep(onMeta);
  const removeOpenListener = onFileOpen?.((path, text) => follow(path, text)) ?? null;
  sweep();

  return () => {
    if (stopped) return;
    stopped = true;
    if (sweepTimer !== null) clearTimeout(sweepTimer);
    sweepTimer = null;
    if (retryTimer !== null) clearTimeout(retryTimer);
    retryTimer = null;
    textRetries.clear();
    for (const t of textTimers.values()) clearTimeout(t);
    textTimers.clear();
    for (const h of writeHolds.values()) h.release();
    writeHolds.clear();
    firstQueue.length = 0;
    removeOpenListener?.();
    for (const path of [...watches.keys()]) unwatch(path);
    meta.unobserveDeep(onMeta);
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
  useEffect(() => {
    if (!doc || !subscribeFile || !folder) return;
    const view: MirrorClientView = { doc, subscribeFile, holdFile, onFileOpen, whenFileLoaded, whenFileSynced, holdBack };
    return startDiskMirror(view, folder, () => encRef.current, depsRef.current ?? hostMirrorDeps);
  }, [doc, subscribeFile, holdFile, onFileOpen, whenFileLoaded, whenFileSynced, holdBack, folder]);
}
