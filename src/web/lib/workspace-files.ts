// Per-path file access for everything that reads or writes workspace files
// (file browser, agent bridge, app installs, the app broker). Text goes
// through the file's document as the smallest edit; binary files through the
// encrypted blob functions.

import * as Y from 'yjs';
import { applyDiffChunked } from '../../shared/diff.ts';
import { byteLength } from '../../shared/format.ts';
import { createBlobStore, type BlobStore } from '../../shared/blob-upload.ts';
import { patchFileMeta, readFileId, readFileMeta, fileMetaMap } from '../../shared/workspace-meta.ts';
import { textTooLargeProblem } from '../../shared/limits.ts';
import { removeFileSeen } from '../../shared/delete-conflicts.ts';
import { assertNewWorkspacePath } from '../../shared/workspace-path.ts';
import { apiClient, httpFetch } from './api.ts';

export const FILE_ARRIVAL_WAIT_MS = 8_000;
export const MAX_DOC_REPLACEMENTS = 50;

/** A file document held open until `release` (once). */
export interface FileHoldView {
  text: Y.Text;
  release(): void;
}

/** The narrow view of a sync client that file access needs. */
export interface FileSyncView {
  doc: Y.Doc;
  /**
   * Opens the path's document for as long as the hold lasts; with `follow`
   * the client keeps receiving its changes after the release (into its copy
   * on this device) and opens it again for them.
   */
  holdFile(path: string, opts?: { follow?: boolean }): FileHoldView;
  whenFileLoaded?(path: string): Promise<void>;
  /** Resolves when the service's catch-up of the open file has been applied. */
  whenFileSynced?(path: string): Promise<void>;
  /** Resolves when the service's catch-up of the workspace document has been applied. */
  whenWorkspaceSynced?(): Promise<void>;
  /**
   * Calls the listener once the client is (or finds itself) offline: its
   * connection is down, so no catch-up can come until it is back. Returns
   * the remover.
   */
  onceOffline?(listener: () => void): () => void;
  purgeFileLocal(path: string): Promise<void> | void;
  /**
   * Resolves once this device's copies hold every change made so far to the
   * file list and the path's document. Required: without it, a write would
   * be answered before a crash could no longer take it.
   */
  whenStored(path: string): Promise<void>;
  /**
   * Notes that a write makes the path's file: its entry reaches other
   * devices only once the service holds the text written until the
   * returned function is called. Required: without it, a crash mid-write
   * leaves an empty file at every other device.
   */
  writesNewFile(path: string): () => void;
}

/**
 * The plainer view of a sync client: documents opened by `subscribeFile`
 * stay open until the client closes them (`unsubscribeFile`,
 * `purgeFileLocal`), so file access over it keeps what it opened.
 */
export interface FileClientView {
  doc: Y.Doc;
  subscribeFile(path: string): Y.Text;
  whenFileLoaded?(path: string): Promise<void>;
  purgeFileLocal(path: string): Promise<void> | void;
}

export interface WorkspaceFiles {
  readFile(path: string): Promise<string>;
  writeFile(path: string, text: string): Promise<void>;
  deleteFile(path: string): Promise<void>;
  renameFile(from: string, to: string): Promise<void>;
  readBlob(path: string): Promise<Uint8Array | null>;
  writeBlob(path: string, bytes: Uint8Array | Blob): Promise<void>;
}

export interface WorkspaceFilesDeps {
  blobs?: Pick<BlobStore, 'uploadBlob' | 'downloadBlob'>;
  deleteRemote?: (workspaceId: string, fileId: string) => Promise<unknown>;
  log?: (message: string, err?: unknown) => void;
}

let defaultBlobs: BlobStore | null = null;
/** The blob store of the web client, one for every reader and writer of workspace files. */
export function webBlobs(): BlobStore {
  defaultBlobs ??= createBlobStore({
    transport: {
      getFileUploadUrl: (ws, id, type) => apiClient.getFileUploadUrl(ws, id, type),
      recordBlob: (ws, body) => apiClient.recordBlob(ws, body),
      getFileDownloadUrl: (ws, id) => apiClient.getFileDownloadUrl(ws, id),
      fetch: (url, o) => httpFetch(url, o),
    },
  });
  return defaultBlobs;
}

function waitLoadedOrDestroyed(client: Pick<FileSyncView, 'whenFileLoaded'>, path: string, text: Y.Text): Promise<void> {
  const doc = text.doc;
  if (!client.whenFileLoaded || !doc || doc.isDestroyed) return Promise.resolve();
  return new Promise<void>((resolve) => {
    const done = () => {
      doc.off('destroy', done);
      resolve();
    };
    doc.on('destroy', done);
    client.whenFileLoaded!(path).then(done, done);
  });
}

/**
 * The path's text once its copy on this device has been replayed. The path
 * is subscribed (its document stays open until the client closes it); a
 * document destroyed and opened anew meanwhile is waited for in turn.
 */
export async function subscribeFileLoaded(
  client: Pick<FileClientView, 'subscribeFile' | 'whenFileLoaded'>,
  path: string,
): Promise<Y.Text> {
  let text = client.subscribeFile(path);
  for (let replaced = 0; ; ) {
    await waitLoadedOrDestroyed(client, path, text);
    const now = client.subscribeFile(path);
    if (now === text) return text;
    text = now;
    if (++replaced >= MAX_DOC_REPLACEMENTS) {
      throw new Error(`[files] ${path}: doc kept being destroyed before its replay finished`);
    }
  }
}

/** A client without holds, seen as one whose holds keep the document open. */
function withHolds(client: FileSyncView | FileClientView): FileSyncView {
  if ('holdFile' in client && typeof client.holdFile === 'function') return client as FileSyncView;
  const plain = client as FileClientView;
  return {
    doc: plain.doc,
    holdFile: (path) => ({ text: plain.subscribeFile(path), release: () => {} }),
    whenFileLoaded: plain.whenFileLoaded?.bind(plain),
    purgeFileLocal: (path) => plain.purgeFileLocal(path),
    // A plain view keeps no copy on the device to wait for, and sends an
    // entry with whatever the document holds.
    whenStored: async () => {},
    writesNewFile: () => () => {},
  };
}

/**
 * A file held open for one operation. Its document may be closed and opened
 * anew meanwhile (a purge, its entry moved elsewhere): `reload` then holds
 * the new one too, and `release` lets go of every document it held.
 */
export interface HeldFile {
  readonly text: Y.Text;
  /** The file id the path had when it was first held (a new path's is made then). */
  readonly openedAs: string | null;
  /** Holds the path's current document once its copy has been replayed. */
  reload(): Promise<Y.Text>;
  release(): void;
}

/**
 * The path's document, held, once its copy on this device has been replayed.
 * The hold follows the file: once let go, the document closes, but its copy
 * on this device keeps receiving the file's changes, so a later read of it
 * is current without waiting for the service, as it was while it was open.
 */
export async function holdFileLoaded(client: FileSyncView, path: string): Promise<HeldFile> {
  const holds: FileHoldView[] = [];
  const release = () => {
    for (const h of holds.splice(0)) h.release();
  };
  let text: Y.Text | null = null;
  let openedAs: string | null | undefined;
  const load = async (): Promise<Y.Text> => {
    for (let replaced = 0; ; replaced++) {
      const hold = client.holdFile(path, { follow: true });
      holds.push(hold);
      if (openedAs === undefined) openedAs = readFileId(client.doc, path);
      await waitLoadedOrDestroyed(client, path, hold.text);
      if (!hold.text.doc?.isDestroyed) return (text = hold.text);
      if (replaced + 1 >= MAX_DOC_REPLACEMENTS) {
        throw new Error(`[files] ${path}: doc kept being destroyed before its replay finished`);
      }
    }
  };
  try {
    await load();
  } catch (err) {
    release();
    throw err;
  }
  return {
    get text() {
      return text!;
    },
    openedAs: openedAs ?? null,
    reload: load,
    release,
  };
}

/** Runs `op` with the path's document held, and lets go of it afterwards, also when `op` fails. */
async function withFile<T>(client: FileSyncView, path: string, op: (file: HeldFile) => Promise<T>): Promise<T> {
  const file = await holdFileLoaded(client, path);
  try {
    return await op(file);
  } finally {
    file.release();
  }
}

/** Resolves when the text is not empty any more, or after the wait. */
function waitForText(text: Y.Text, ms: number): Promise<void> {
  if (text.length > 0) return Promise.resolve();
  return new Promise<void>((resolve) => {
    const done = () => {
      clearTimeout(timer);
      text.unobserve(check);
      resolve();
    };
    const check = () => {
      if (text.length > 0) done();
    };
    const timer = setTimeout(done, ms);
    text.observe(check);
  });
}

type Outcome = 'arrived' | 'offline' | 'timeout';

/**
 * How a wait for the service ended: it settled ("arrived"), the client went
 * offline first (nothing can come then, so nothing is waited for), or the
 * time ran out.
 */
function settledWithin(p: Promise<void>, client: FileSyncView, ms: number): Promise<Outcome> {
  return new Promise<Outcome>((resolve) => {
    let over = false;
    let stopListening = () => {};
    const end = (o: Outcome) => {
      if (over) return;
      over = true;
      clearTimeout(timer);
      stopListening();
      resolve(o);
    };
    const timer = setTimeout(() => end('timeout'), ms);
    p.then(
      () => end('arrived'),
      () => end('arrived'),
    );
    if (client.onceOffline) stopListening = client.onceOffline(() => end('offline'));
    if (over) stopListening();
  });
}

const decoder = new TextDecoder();

/** A write found its file deleted on another device while it waited. */
const DELETED = Symbol('deleted');

function isBlobMeta(meta: ReturnType<typeof readFileMeta>): boolean {
  return !!meta && (meta.kind === 'blob' || !!meta.blobHash);
}

export function makeWorkspaceFiles(
  view: FileSyncView | FileClientView,
  workspaceId: string,
  key: Uint8Array,
  deps: WorkspaceFilesDeps = {},
): WorkspaceFiles {
  const client = withHolds(view);
  const blobs = () => deps.blobs ?? webBlobs();
  const deleteRemote = deps.deleteRemote ?? ((ws: string, id: string) => apiClient.deleteFile(ws, id));
  const log = deps.log ?? ((m: string, err?: unknown) => console.warn(m, err));

  /**
   * Before a path this copy of the workspace does not know is opened (which
   * gives it a file id) or written, the workspace document catches up: the
   * service may hold an entry for it that has not arrived yet, and a second
   * entry made here would replace it, and the file's text with it.
   */
  async function knowEntry(path: string): Promise<void> {
    if (readFileMeta(client.doc, path) || !client.whenWorkspaceSynced) return;
    await settledWithin(client.whenWorkspaceSynced(), client, FILE_ARRIVAL_WAIT_MS);
  }

  /**
   * A path the workspace does not hold must meet the path rule before
   * anything opens it (which makes its entry); stored paths keep working.
   */
  function checkNew(path: string): void {
    if (!readFileMeta(client.doc, path)) assertNewWorkspacePath(path);
  }

  /**
   * A path the workspace does not hold reads as empty without being opened:
   * opening it would make its entry (and a file id) on every device.
   */
  async function readFile(path: string): Promise<string> {
    await knowEntry(path);
    if (!readFileMeta(client.doc, path)) return '';
    return withFile(client, path, (file) => readHeld(path, file.text));
  }

  async function readHeld(path: string, text: Y.Text): Promise<string> {
    const now = text.toString();
    if (now) return now;
    const meta = readFileMeta(client.doc, path);
    if (meta?.kind === 'blob') {
      if (!meta.fileId) return '';
      const bytes = await blobs().downloadBlob(workspaceId, meta.fileId, key, meta);
      if (!bytes) return '';
      return decoder.decode(bytes);
    }
    if (meta && (meta.sizeBytes ?? 0) > 0) {
      // The entry says there is text: the document is still arriving. Its
      // first frame alone is not the file, so wait for the whole catch-up
      // where the sync client can tell, else for the first text.
      await (client.whenFileSynced
        ? settledWithin(client.whenFileSynced(path), client, FILE_ARRIVAL_WAIT_MS)
        : waitForText(text, FILE_ARRIVAL_WAIT_MS));
      return text.toString();
    }
    if (meta?.fileId && client.whenFileSynced) {
      // An entry's size is not kept up to date by every writer (the editor
      // types without it): a text file whose copy here is still empty is
      // read once its catch-up has answered, not as empty at once.
      await settledWithin(client.whenFileSynced(path), client, FILE_ARRIVAL_WAIT_MS);
      return text.toString();
    }
    return '';
  }

  /**
   * The path's text once it holds what the service has, so that a change is
   * the smallest edit of the real text. An edit made against a copy that has
   * not caught up merges with the stored text when that arrives: written
   * into an empty document, the whole text would stand twice. A file whose
   * stored text cannot be had in time is refused rather than written blind;
   * an up-to-date local copy of a client that cannot catch up now (offline)
   * is edited as it is.
   */
  async function caughtUp(file: HeldFile, path: string, op: string): Promise<Y.Text> {
    let text = file.text;
    const meta = readFileMeta(client.doc, path);
    const expectsText = !isBlobMeta(meta) && (meta?.sizeBytes ?? 0) > 0;
    // Nothing here and nothing stored: a new or empty file has nothing to merge with.
    if (text.length === 0 && !expectsText) return text;
    let outcome: Outcome;
    if (client.whenFileSynced) outcome = await settledWithin(client.whenFileSynced(path), client, FILE_ARRIVAL_WAIT_MS);
    else if (text.length > 0) return text;
    else {
      await waitForText(text, FILE_ARRIVAL_WAIT_MS);
      outcome = text.length > 0 ? 'arrived' : 'timeout';
    }
    if (text.doc?.isDestroyed) text = await file.reload();
    if (outcome !== 'arrived' && text.length === 0) {
      // Offline, a copy that holds text is edited at once and its change
      // goes out with the next catch-up, which merges it; an empty copy of a
      // file with text would have the whole new text merged beside the old.
      throw new Error(
        outcome === 'offline'
          ? `[files] ${path} has not reached this device and the service cannot be reached; not ${op}, so its text is neither doubled nor lost`
          : `[files] ${path} has not arrived from the service yet; not ${op}, so its text is neither doubled nor lost`,
      );
    }
    return text;
  }

  /**
   * The change is in the document when the hold is let go: the client sends
   * it and keeps the document until the service has answered, or, while it
   * cannot be sent, marks the followed file for its next catch-up.
   */
  const writeFile = (path: string, next: string) => writeAgain(path, next, 0);

  async function writeAgain(path: string, next: string, again: number): Promise<void> {
    // Before anything opens the path: a text too large to store must leave no entry behind.
    const tooLarge = textTooLargeProblem(path, byteLength(next));
    if (tooLarge) throw new Error(tooLarge);
    await knowEntry(path);
    checkNew(path);
    const made = !readFileMeta(client.doc, path);
    let stored: Promise<void> | undefined;
    // A new file's entry never goes out without its text, whenever the write is cut short.
    const written = made && next ? client.writesNewFile(path) : undefined;
    const keptAt = await withFile(client, path, async (file) => {
      const text = await caughtUp(file, path, 'written');
      // Another device made the same path at the same moment and its entry
      // took the path: the file made here was kept under a conflict name,
      // and the text is its own, not an overwrite of the other device's.
      const moved = made ? pathOfFile(file.openedAs, path) : null;
      if (moved) return moved;
      // Deleted on another device while this write waited for its text:
      // written into the deleted file's document, the text would belong to
      // no entry. That document goes, and the text is written as a new file.
      if (!made && file.openedAs && !readFileMeta(client.doc, path)) return DELETED;
      applyDiffChunked(text, text.toString(), next);
      patchFileMeta(client.doc, path, { sizeBytes: byteLength(next) });
      stored = client.whenStored(path);
      return null;
    }).finally(() => written?.());
    // A write is answered once this device's store holds it: a crash right
    // after the answer must not take the text with it.
    await stored;
    if (keptAt === DELETED) {
      if (again >= 3) throw new Error(`[files] ${path} kept being deleted on another device while it was written; not written`);
      await client.purgeFileLocal(path);
      await writeAgain(path, next, again + 1);
    } else if (keptAt) await writeAgain(keptAt, next, again + 1);
  }

  /** Where the file `fileId` is now, when that is not `path` any more. */
  function pathOfFile(fileId: string | null, path: string): string | null {
    if (!fileId || readFileId(client.doc, path) === fileId) return null;
    for (const p of fileMetaMap(client.doc).keys()) if (readFileId(client.doc, p) === fileId) return p;
    return null;
  }

  /** Deleting a path the workspace does not hold succeeds and writes nothing. */
  async function deleteFile(path: string): Promise<void> {
    await knowEntry(path);
    if (!readFileMeta(client.doc, path)) return;
    const fileId = readFileId(client.doc, path);
    let seen: Uint8Array | null = null;
    await withFile(client, path, async (file) => {
      // Emptying a copy that lacks the stored text would leave that text behind.
      const text = await caughtUp(file, path, 'deleted');
      // What this device has seen of the file: a change made elsewhere
      // beyond it is kept there rather than deleted unseen.
      if (text.doc) seen = Y.encodeStateVector(text.doc);
      if (text.length > 0) {
        const doc = text.doc;
        const len = text.length;
        if (doc) doc.transact(() => text.delete(0, len));
        else text.delete(0, len);
      }
    });
    removeFileSeen(client.doc, path, fileId, seen);
    if (fileId) {
      try {
        await deleteRemote(workspaceId, fileId);
      } catch (err) {
        log(`[files] server delete cascade failed for ${path} (${fileId}):`, err);
      }
    }
    await client.purgeFileLocal(path);
  }

  async function renameFile(from: string, to: string): Promise<void> {
    if (from === to) return;
    await knowEntry(from);
    const meta = readFileMeta(client.doc, from);
    if (!meta) throw new Error(`No such file: ${from}`);
    await knowEntry(to);
    checkNew(to);
    if (isBlobMeta(meta)) {
      // The blob keeps its id and hashes: nothing is downloaded or uploaded again.
      const entries = fileMetaMap(client.doc);
      client.doc.transact(() => {
        const moved = new Y.Map<unknown>();
        for (const [k, v] of Object.entries(meta)) if (v !== undefined) moved.set(k, v);
        entries.set(to, moved as Y.Map<unknown>);
        entries.delete(from);
      });
      return;
    }
    // The source stays open from its check to its deletion rather than
    // being opened again for each step.
    await withFile(client, from, async (file) => {
      // A source that cannot be read whole must not be moved as an empty file.
      await caughtUp(file, from, 'renamed');
      const text = await readFile(from);
      await writeFile(to, text);
      const fromId = readFileId(client.doc, from);
      if (fromId) patchFileMeta(client.doc, to, { renamedFrom: fromId });
      await deleteFile(from);
    });
  }

  async function readBlob(path: string): Promise<Uint8Array | null> {
    const meta = readFileMeta(client.doc, path);
    if (!meta?.fileId) return null;
    return blobs().downloadBlob(workspaceId, meta.fileId, key, meta);
  }

  async function writeBlob(path: string, bytes: Uint8Array | Blob): Promise<void> {
    const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(await bytes.arrayBuffer());
    await knowEntry(path);
    checkNew(path);
    await blobs().uploadBlob(client.doc, workspaceId, path, data, key);
  }

  return { readFile, writeFile, deleteFile, renameFile, readBlob, writeBlob };
}

