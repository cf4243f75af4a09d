// The documents of a workspace's files on this device. A file's document is
// open while something holds it (a screen, an app, a reader, the disk mirror,
// a change that arrived for it), with its local copy and its wire id, and is
// closed once nothing does and what was written to it has been answered. A
// followed one is released instead: its service subscription stays, and a
// change for it opens it again. A file deleted or moved here takes its local
// copy with it.
//
// The sync client owns the socket and the frames; what this table needs of it
// is `FileDocumentsClient`.

import * as Y from 'yjs';
import type * as awarenessProtocol from 'y-protocols/awareness';
import { FILE_CONTENT_KEY, ensureFileId, fileMetaMap, readFileId } from '../../../shared/workspace-meta.ts';
import { appOfPath, scopeIdForPath } from '../../../shared/scope-id.ts';
import { assertNewWorkspacePath } from '../../../shared/workspace-path.ts';
import { APPLIED_SEQ_KEY, MAX_SEQ_KEY, STORED_FILE_ID_KEY, SYNCED_SV_KEY, documentDatabaseName } from '../local-stores.ts';
import { deleteFileCopy } from './file-store.ts';
import { SYNCED_DS_KEY, type DocState, type DocStates } from './doc-state.ts';
import type { DocPersistence, PersistenceFactory } from './persistence.ts';
import type { Ranges } from './known-state.ts';

/**
 * How long a document nobody holds stays open after its last use: a file's
 * entry, its catch-up and its first frames come in a burst, and each would
 * otherwise open the document's copy again.
 */
export const RELEASE_IDLE_MS = 3_000;

export interface FileState {
  path: string;
  doc: Y.Doc;
  text: Y.Text;
  wireId: string | null;
  awareness: awarenessProtocol.Awareness | null;
  /** The local changes waiting to be sent (the sync client's batch). */
  batch: Uint8Array[];
  /** The deletions of the batched updates. */
  batchDs: Ranges;
  /** Flushed batches waiting for the copy on this device to hold them before they are sent. */
  storing: number;
  timer: ReturnType<typeof setTimeout> | null;
  persistence: DocPersistence | null;
  loaded: Promise<void>;
  /** The local copy has been replayed, so a subscription may ask for what it lacks. */
  ready: boolean;
  onUpdate: (update: Uint8Array, origin: unknown, doc: Y.Doc, tr: Y.Transaction) => void;
  /** Held open by `subscribeFile` until `unsubscribeFile` (a screen, an app, a reader). */
  pinned: boolean;
  /** Short holds (`holdFile`): the disk mirror, a delivery for a released document. */
  holds: number;
  /** Changes keep arriving after the release: the service subscription outlives the document. */
  follow: boolean;
  /** Let go while a write was still out; closed once the service has answered it. */
  releasing: boolean;
  /** Nothing holds it: it closes when this runs out, unless it is used again first. */
  idleTimer: ReturnType<typeof setTimeout> | null;
  /** Let go by the brief hold that opened it: it closes without the idle time. */
  closeSoon: boolean;
}

/**
 * A file document let go while its service subscription stays: what the
 * client must know of it without holding it open. A change that arrives for
 * it opens the document again.
 */
interface Released {
  path: string;
  appliedSeq: number;
  maxSeq: number | null;
  /** `maxSeq` rose while released and is written once the document opens again. */
  maxSeqUnsaved: boolean;
  /** The socket attempt on which its catch-up arrived (local changes may flow on it). */
  syncedAttempt: number;
  /** It held changes the service is not known to hold: the next catch-up opens it. */
  dirty: boolean;
}

/** A file document held open for a while; `release` lets go of it (once). */
export interface FileHold {
  text: Y.Text;
  release(): void;
}

/** What the file table needs of the sync client. */
export interface FileDocumentsClient {
  /** The workspace key; null while it is not ready (no wire id may be made then). */
  key(): Uint8Array | null;
  /**
   * Whether the workspace document can tell a new path from one whose entry
   * has not arrived yet (see `WorkspaceSync`).
   */
  metaSettled(): boolean;
  /** The number of the current socket attempt. */
  attempt(): number;
  /** Whether the current socket is open and frames may go out on it. */
  isOpen(): boolean;
  /** Asks the service for the document's changes after `sinceSeq` and those that follow. */
  subscribe(wireId: string, sinceSeq: number): void;
  /** Whether the wire id has been subscribed on the current socket. */
  subscribedNow(wireId: string): boolean;
  /** Ends the wire id's service subscription. */
  unsubscribe(wireId: string): void;
  /** A change of an open file's document (local or delivered). */
  changed(f: FileState, update: Uint8Array, origin: unknown, tr: Y.Transaction): void;
  /** Sends the file's batch now (it is closing). */
  flushBatch(f: FileState): void;
  log(message: string): void;
}

export interface FileDocumentsOptions {
  workspaceId: string;
  dbPrefix: string;
  /** Null means no copy on this device: followed documents then stay open. */
  persistenceFactory: PersistenceFactory | null;
  /** The workspace document, which holds the files' entries and ids. */
  doc: Y.Doc;
  /** Where each open file's sync record is registered under its wire id. */
  docs: DocStates;
  client: FileDocumentsClient;
}

export class FileDocuments {
  private readonly workspaceId: string;
  private readonly dbPrefix: string;
  private readonly persistenceFactory: PersistenceFactory | null;
  private readonly doc: Y.Doc;
  private readonly docs: DocStates;
  private readonly client: FileDocumentsClient;

  private files = new Map<string, FileState>();
  /** Paths whose local copy is being deleted; opening one again waits for that. */
  private purging = new Map<string, Promise<void>>();
  /** Paths whose local copy is being closed; opening one again waits for that. */
  private closing = new Map<string, Promise<void>>();
  /** Released file documents by wire id (their service subscriptions stay). */
  private released = new Map<string, Released>();
  private openListeners = new Set<(path: string, text: Y.Text) => void>();

  constructor(opts: FileDocumentsOptions) {
    this.workspaceId = opts.workspaceId;
    this.dbPrefix = opts.dbPrefix;
    this.persistenceFactory = opts.persistenceFactory;
    this.doc = opts.doc;
    this.docs = opts.docs;
    this.client = opts.client;
  }

  /** The open document of a path. */
  get(path: string): FileState | undefined {
    return this.files.get(path);
  }

  has(path: string): boolean {
    return this.files.has(path);
  }

  /** The open documents (a live view: copy it before opening or closing any). */
  values(): IterableIterator<FileState> {
    return this.files.values();
  }

  /** Opens the file's document and keeps it open until `unsubscribeFile`. */
  subscribeFile(path: string): Y.Text {
    const opened = this.files.get(path);
    const f = this.open(path);
    f.pinned = true;
    // Opened for the background (the disk mirror's pass): its read goes first now.
    if (opened) f.persistence?.hurry?.();
    return f.text;
  }

  /**
   * Opens the file's document for as long as the hold lasts. Once nothing
   * holds it and what was written to it has been answered, it is closed;
   * with `follow` its service subscription stays, and a change that arrives
   * for it opens it again.
   */
  /**
   * Holds a document open. A `brief` hold that opened it lets it close as
   * soon as it is let go, without the idle time: a reader that goes through
   * thousands of files once (the disk mirror's first pass) would otherwise
   * keep the last few seconds' worth of them in memory.
   */
  holdFile(path: string, opts: { follow?: boolean; brief?: boolean } = {}): FileHold {
    const openedHere = !this.files.has(path);
    const f = this.open(path, !!opts.brief);
    if (!opts.brief && !openedHere) f.persistence?.hurry?.();
    f.holds++;
    if (opts.follow) f.follow = true;
    let held = true;
    return {
      text: f.text,
      release: () => {
        if (!held) return;
        held = false;
        if (this.files.get(path) !== f) return;
        f.holds--;
        if (opts.brief && openedHere) f.closeSoon = true;
        this.maybeRelease(f);
      },
    };
  }

  /** Called with every file document opened (whoever asked for it); returns the remover. */
  onFileOpen(listener: (path: string, text: Y.Text) => void): () => void {
    this.openListeners.add(listener);
    return () => this.openListeners.delete(listener);
  }

  whenFileLoaded(path: string): Promise<void> {
    return this.files.get(path)?.loaded ?? Promise.resolve();
  }

  unsubscribeFile(path: string): void {
    const f = this.files.get(path);
    if (!f) return;
    f.pinned = false;
    if (f.holds === 0 && !f.follow) {
      void this.closeFile(f, { sendUnsub: true });
      return;
    }
    // This client's own presence belongs to whoever let go; the others'
    // stay with what still holds the document (an app's presence relay).
    if (f.holds > 0) f.awareness?.setLocalState(null);
    else this.dropPresence(f);
    this.maybeRelease(f);
  }

  async purgeFileLocal(path: string): Promise<void> {
    const id = readFileId(this.doc, path);
    const r = id ? this.released.get(id) : undefined;
    if (id && r && r.path === path) this.forgetReleased(id);
    const f = this.files.get(path);
    const closing = f ? this.closeFile(f, { sendUnsub: true }) : Promise.resolve();
    await closing;
    await deleteFileCopy(this.workspaceId, path, this.dbPrefix);
  }

  /**
   * Moves an open document to the path its file now has. The old path's
   * local copy holds this file's text and would be replayed into the other
   * file at that path, so it goes with the file before that path opens
   * again. A document whose copy was still being replayed holds only part of
   * the text yet: the rest is taken from the copy itself.
   */
  moveOpenFile(f: FileState, to: string): void {
    const state = Y.encodeStateAsUpdate(f.doc);
    const path = f.path;
    const fileId = f.wireId;
    // What held the old path holds the new one: a screen's or an app's
    // subscription stays, and a short hold's document closes once its text
    // is stored and sent, as any other.
    const { pinned, follow } = f;
    this.moveCopy(path, to, fileId, this.closeFile(f, { sendUnsub: true }), true);
    const hold = this.holdFile(to, { follow });
    if (pinned) this.subscribeFile(to);
    if (hold.text.doc) Y.applyUpdate(hold.text.doc, state);
    hold.release();
  }

  /**
   * The path's entry now names another file (deleted on another device and
   * made again there): an open document of the earlier file, opened before
   * the workspace caught up, would go on showing and following that file.
   * It closes and its copy goes, so that what holds the path opens the new
   * file. One holding changes the service does not have stays as it is.
   */
  fileReplaced(path: string, fileId: string): void {
    const f = this.files.get(path);
    if (!f || !f.wireId || f.wireId === fileId) return;
    const st = this.docs.get(f.wireId);
    if (f.batch.length > 0 || f.storing > 0 || (st && st.doc === f.doc && st.hasUnknown())) {
      this.client.log(`[sync] ${path} was replaced on another device while this device holds changes to the earlier file; they stay open here`);
      return;
    }
    this.dropFile(f);
  }

  /**
   * The path's entry was deleted on another device, and what this device
   * held of the file beyond that delete has been kept (or there was none):
   * an open document of it closes and its copy goes, whoever holds it, as
   * when its file moves away. Left open at the path, it would take the next
   * write there, whose text would then belong to no entry; what is written at
   * the path from now on is a new file's. A file that moved to another path
   * (a binary file keeps its id) is left to the move.
   */
  fileDeleted(path: string, fileId: string): void {
    const f = this.files.get(path);
    if (!f || f.wireId !== fileId) return;
    for (const p of fileMetaMap(this.doc).keys()) if (readFileId(this.doc, p) === fileId) return;
    this.dropFile(f);
  }

  /** Closes the document and deletes its copy; the path opens again once that is done. */
  private dropFile(f: FileState): void {
    const path = f.path;
    const purged = this.closeFile(f, { sendUnsub: true })
      .then(() => deleteFileCopy(this.workspaceId, path, this.dbPrefix))
      .catch((err) => this.client.log(`[sync] could not delete the local copy of ${path}: ${String(err)}`));
    this.purging.set(path, purged);
    void purged.then(() => {
      if (this.purging.get(path) === purged) this.purging.delete(path);
    });
  }

  /**
   * Moves the copy on this device of a file that is not open from the path
   * it lost to the path its file now has. The old path now belongs to
   * another file, and this copy may hold text written here that the service
   * has never had: replayed at the old path it would be glued into the other
   * file, and left there it would be lost to this one. A copy that belongs
   * to another file stays where it is.
   */
  moveStoredFile(from: string, to: string, fileId: string): void {
    const r = this.released.get(fileId);
    if (r && r.path === from) this.forgetReleased(fileId);
    this.moveCopy(from, to, fileId, this.purging.get(from) ?? this.closing.get(from) ?? Promise.resolve(), false);
  }

  /**
   * A file deleted elsewhere: when this device's document or copy of it
   * holds a change beyond what the deleting device had seen, `target` gives
   * the path it is kept at (or null: kept already), and the document or the
   * copy goes there. Resolves with that path, or null when nothing was kept.
   */
  async keepUnseenEdits(
    from: string,
    fileId: string,
    holdsUnseen: (state: Uint8Array) => boolean,
    target: (state: Uint8Array) => string | null,
  ): Promise<string | null> {
    let f = this.files.get(from);
    if (f && f.wireId === fileId && !f.ready) {
      await f.loaded;
      f = this.files.get(from);
    }
    let state: Uint8Array | null = null;
    if (f && f.wireId === fileId) state = Y.encodeStateAsUpdate(f.doc);
    else if (!f && this.persistenceFactory) {
      await (this.purging.get(from) ?? this.closing.get(from));
      if (!this.files.has(from)) state = await this.readStoredCopy(from, fileId);
    }
    if (!state || !holdsUnseen(state)) return null;
    const to = target(state);
    if (!to) return null;
    const now = this.files.get(from);
    if (now && now.wireId === fileId) this.moveOpenFile(now, to);
    else if (!now) this.moveStoredFile(from, to, fileId);
    return to;
  }

  /**
   * Once `after` has settled, takes the file's copy from `from` into the
   * document at `to`; `from` waits for that before it opens again. `always`:
   * the copy at `from` is the file's whatever id it was stored with.
   */
  private moveCopy(from: string, to: string, fileId: string | null, after: Promise<void>, always: boolean): void {
    if (!this.persistenceFactory) return;
    const moved = after
      .then(() => this.readStoredCopy(from, always ? null : fileId))
      .then(async (state) => {
        if (!state) return;
        // Held as a followed file: what the service lacks goes out with its catch-up.
        const hold = this.holdFile(to, { follow: true });
        if (hold.text.doc) Y.applyUpdate(hold.text.doc, state);
        hold.release();
        // The store writes in the order it is given: the text is at its new
        // path before it leaves the old one, never in neither.
        await deleteFileCopy(this.workspaceId, from, this.dbPrefix);
      })
      .catch((err) => this.client.log(`[sync] could not move the local copy of ${from} to ${to}: ${String(err)}`));
    this.purging.set(from, moved);
    void moved.then(() => {
      if (this.purging.get(from) === moved) this.purging.delete(from);
    });
  }

  /**
   * The state of the path's copy when it is the file's, else null; with no
   * file id given, any copy at the path. The copy stays.
   */
  private async readStoredCopy(path: string, fileId: string | null): Promise<Uint8Array | null> {
    const scratch = new Y.Doc();
    const p = this.persistenceFactory!(documentDatabaseName(this.workspaceId, path, this.dbPrefix), scratch);
    try {
      await p.whenSynced;
      const stored = await p.get(STORED_FILE_ID_KEY);
      // A copy made before its file had an id here is that file's too.
      return fileId === null || stored === undefined || stored === fileId ? Y.encodeStateAsUpdate(scratch) : null;
    } finally {
      await Promise.resolve(p.destroy()).catch(() => undefined);
      scratch.destroy();
    }
  }

  // ---- the socket --------------------------------------------------------------------------------

  /** On a new socket: every open document whose copy has been read, and every released one. */
  subscribeAll(): void {
    for (const f of this.files.values()) {
      if (!f.ready) continue;
      const wireId = this.fileWireId(f);
      if (!wireId) continue;
      this.client.subscribe(wireId, this.docs.get(wireId)?.appliedSeq ?? 0);
    }
    for (const [wireId, r] of this.released) this.client.subscribe(wireId, r.appliedSeq);
  }

  /** The workspace document settled: open files whose id waited for it get it now. */
  bindWaiting(): void {
    for (const f of [...this.files.values()]) {
      if (!f.wireId && f.ready) {
        this.bindLate(f).catch((err) => this.client.log(`[sync] could not read the local copy of ${f.path}: ${String(err)}`));
      }
    }
  }

  /** An answer for the wire id arrived: an open document let go of may close now. */
  recheckRelease(wireId: string): void {
    const path = this.docs.knownPath(wireId);
    const f = path !== undefined ? this.files.get(path) : undefined;
    if (f && f.wireId === wireId && f.releasing) this.maybeRelease(f);
  }

  isReleased(wireId: string): boolean {
    return this.released.has(wireId);
  }

  /** Whether the document was let go holding changes the service has not answered (its catch-up sends them). */
  releasedUnsent(wireId: string): boolean {
    return this.released.get(wireId)?.dirty === true;
  }

  /**
   * The catch-up of a released document: one that is known to hold nothing
   * the service lacks and saw no lost history stays closed (true), and what
   * the catch-up told is kept for when it opens again. Any other must be
   * opened and caught up as an open one would be.
   */
  staysReleased(wireId: string, seq: number): boolean {
    const r = this.released.get(wireId);
    if (!r || r.dirty || r.maxSeq === null || seq < r.maxSeq) return false;
    if (seq > r.maxSeq) {
      r.maxSeq = seq;
      r.maxSeqUnsaved = true;
    }
    r.syncedAttempt = this.client.attempt();
    return true;
  }

  /**
   * Opens a released document again from its local copy, held until the
   * returned hold is let go; null when it is no longer a file here (deleted,
   * or its path now holds another file), whose subscription then ends.
   */
  async reopen(wireId: string): Promise<FileHold | null> {
    const r = this.released.get(wireId);
    if (!r) return null;
    if (readFileId(this.doc, r.path) !== wireId) {
      this.forgetReleased(wireId);
      return null;
    }
    if (this.files.has(r.path)) return null;
    const hold = this.holdFile(r.path);
    await this.whenFileLoaded(r.path);
    return hold;
  }

  /** Closes every document; the client stops, and its subscriptions end with the socket. */
  closeAll(): void {
    for (const f of [...this.files.values()]) void this.closeFile(f, { sendUnsub: false });
  }

  /** Forgets the released documents and the closes still running (the client stops). */
  clear(): void {
    this.released.clear();
    this.closing.clear();
  }

  // ---- opening -----------------------------------------------------------------------------------

  /** `background`: opened for a reader going through many files (see `PersistenceFactory`). */
  private open(path: string, background = false): FileState {
    const open = this.files.get(path);
    if (open) {
      this.cancelIdle(open);
      return open;
    }
    // Yjs would make the document's random id from 31 separate draws of the
    // random source, which adds up when a drain opens thousands of files.
    const doc = new Y.Doc({ guid: globalThis.crypto?.randomUUID?.() });
    const text = doc.getText(FILE_CONTENT_KEY);
    let wireId: string | null = null;
    // A path this copy does not know yet may still have an entry on its way
    // (from the local copy or the service); an id minted now would replace
    // that entry, its file id and its blob fields with it. The id then waits
    // for the workspace document; the text is kept locally meanwhile.
    if (this.client.key()) wireId = this.client.metaSettled() ? this.mintWireId(path) : readFileId(this.doc, path);
    else if (appOfPath(path) !== null && !readFileId(this.doc, path)) {
      throw new Error(`[sync] the workspace key is not ready; cannot create ${path} yet`);
    }
    // Minting the id adds the path's entry, and a watcher of the workspace
    // document may open this same path from inside that change. Its document
    // is the path's one: a second would hold this caller's writes where
    // neither the catch-up nor the service ever looks.
    const reentered = this.files.get(path);
    if (reentered) {
      doc.destroy();
      this.cancelIdle(reentered);
      return reentered;
    }
    const f: FileState = {
      path,
      doc,
      text,
      wireId,
      awareness: null,
      batch: [],
      batchDs: new Map(),
      storing: 0,
      timer: null,
      persistence: null,
      loaded: Promise.resolve(),
      ready: false,
      onUpdate: (u, o, _d, tr) => this.changed(f, u, o, tr),
      pinned: false,
      holds: 0,
      follow: false,
      releasing: false,
      idleTimer: null,
      closeSoon: false,
    };
    this.files.set(path, f);
    const st = wireId ? this.docs.register(wireId, doc, path) : null;
    const back = wireId ? this.released.get(wireId) : undefined;
    let resumeOn = -1;
    if (st && back && back.path === path) {
      // Opened again after a release: what this run knew of it carries over.
      this.released.delete(wireId!);
      f.follow = true;
      st.appliedSeq = back.appliedSeq;
      st.maxSeq = back.maxSeq;
      // Synced again once its copy is replayed: the replay is no local change to send.
      resumeOn = back.syncedAttempt;
      if (back.maxSeqUnsaved && back.maxSeq !== null) st.persist(MAX_SEQ_KEY, back.maxSeq);
    }
    doc.on('update', f.onUpdate);

    const openCopy = () => {
      const p = this.persistenceFactory?.(documentDatabaseName(this.workspaceId, path, this.dbPrefix), doc, { fileId: f.wireId, background: background && !f.pinned }) ?? null;
      f.persistence = p;
      if (st) st.persistence = p;
      // Told of a change after the copy: asked then whether it holds the
      // change, the copy counts it (the first change of a quiet file went
      // out before the copy had been given it).
      doc.off('update', f.onUpdate);
      doc.on('update', f.onUpdate);
      return p;
    };
    // A local copy still being deleted must not be replayed into the new
    // document, and one still being closed holds writes the new one must read.
    const purging = this.purging.get(path) ?? this.closing.get(path);
    const p = purging ? null : openCopy();
    const afterLoad = async () => {
      if (this.files.get(path) !== f) return;
      if (st) await this.loadStoredState(f, st);
      if (this.files.get(path) !== f) return;
      f.ready = true;
      if (st && resumeOn === this.client.attempt() && this.client.isOpen() && !st.synced) {
        // A change made before the replay was not sent (nothing is before the
        // document is synced): a catch-up of its own sends it.
        if (st.hasUnknown()) this.client.subscribe(wireId!, st.appliedSeq);
        else {
          st.synced = true;
          st.releaseSyncedWaiters();
        }
      }
      if (!f.wireId) {
        if (this.client.metaSettled()) await this.bindLate(f);
        return;
      }
      // A document opened again after a release is still subscribed on this socket.
      if (this.client.key() && !this.client.subscribedNow(f.wireId)) {
        this.client.subscribe(f.wireId, this.docs.get(f.wireId)?.appliedSeq ?? 0);
      }
    };
    const replayed = purging
      ? purging.then(() => {
          if (this.files.get(path) !== f) return;
          return openCopy()?.whenSynced.then(() => undefined);
        })
      : p
        ? p.whenSynced.then(() => undefined)
        : Promise.resolve();
    f.loaded = replayed
      .then(afterLoad)
      .catch((err) => this.client.log(`[sync] could not read the local copy of ${path}: ${String(err)}`));
    for (const l of [...this.openListeners]) l(path, text);
    return f;
  }

  private changed(f: FileState, update: Uint8Array, origin: unknown, tr: Y.Transaction): void {
    if (f.idleTimer) {
      // Used again: the idle time starts over.
      this.cancelIdle(f);
      this.maybeRelease(f);
    }
    this.client.changed(f, update, origin, tr);
  }

  /** The wire id of an open file that had none, its stored sync state, and its subscription. */
  private async bindLate(f: FileState): Promise<void> {
    if (!this.client.key() || this.files.get(f.path) !== f || f.wireId) return;
    let id: string;
    try {
      id = this.mintWireId(f.path);
    } catch (err) {
      this.client.log(String(err));
      return;
    }
    f.wireId = id;
    const st = this.docs.register(id, f.doc, f.path);
    st.persistence = f.persistence;
    await this.loadStoredState(f, st);
    if (this.files.get(f.path) !== f || f.wireId !== id) return;
    this.client.subscribe(id, st.appliedSeq);
  }

  /** Reads the acknowledgement state kept with the file's local copy into its document state. */
  private async loadStoredState(f: FileState, st: DocState): Promise<void> {
    const p = f.persistence;
    if (!p || !f.wireId) return;
    // The writes are not waited for: the store writes in the order it is
    // given, so the values written later for this id can never be stored
    // without the id, and a new file's subscription need not wait for them.
    const written = (w: Promise<unknown>) =>
      void w.catch((err) => this.client.log(`[sync] could not store the file id of ${f.path}: ${String(err)}`));
    const stored = await p.get(STORED_FILE_ID_KEY);
    if (stored !== undefined && stored !== f.wireId) {
      // The acknowledgement state on this device belongs to an earlier
      // file at this path; using it would skip what the service lacks.
      written(Promise.all([p.del(SYNCED_SV_KEY), p.del(SYNCED_DS_KEY), p.del(MAX_SEQ_KEY), p.del(APPLIED_SEQ_KEY)]));
      written(p.set(STORED_FILE_ID_KEY, f.wireId));
    } else {
      if (stored === undefined) written(p.set(STORED_FILE_ID_KEY, f.wireId));
      const [sv, ds, seq, applied] = await Promise.all([p.get(SYNCED_SV_KEY), p.get(SYNCED_DS_KEY), p.get(MAX_SEQ_KEY), p.get(APPLIED_SEQ_KEY)]);
      st.learnStored(sv, ds);
      if (st.maxSeq === null && typeof seq === 'number') st.maxSeq = seq;
      // The copy holds every frame up to it: the catch-up asks only for what
      // came after, instead of the file's whole history at every start.
      if (Number.isSafeInteger(applied) && (applied as number) > st.appliedSeq) st.appliedSeq = applied as number;
    }
  }

  // ---- wire ids ----------------------------------------------------------------------------------

  private mintWireId(path: string): string {
    const existing = readFileId(this.doc, path);
    if (existing) return existing;
    const key = this.client.key();
    if (!key && appOfPath(path) !== null) {
      throw new Error(`[sync] the workspace key is not ready; cannot create ${path} yet`);
    }
    // Every writer (the file actions, imports, agents, apps) makes its entry here.
    assertNewWorkspacePath(path);
    return ensureFileId(this.doc, path, scopeIdForPath(key, path));
  }

  private fileWireId(f: FileState): string | null {
    if (!this.client.key() || (!f.wireId && !this.client.metaSettled())) return f.wireId;
    let id: string;
    try {
      id = this.mintWireId(f.path);
    } catch (err) {
      // A path the rule refuses stays local and unsynced; it never gets an entry.
      this.client.log(String(err));
      return f.wireId;
    }
    if (id !== f.wireId) {
      // The entry was replaced (deleted and made again elsewhere): follow it.
      if (f.wireId) this.docs.unregister(f.wireId);
      f.wireId = id;
      this.docs.register(id, f.doc, f.path);
    }
    return id;
  }

  // ---- letting go --------------------------------------------------------------------------------

  private cancelIdle(f: FileState): void {
    if (f.idleTimer) clearTimeout(f.idleTimer);
    f.idleTimer = null;
  }

  /**
   * Closes a document nothing holds any more, once its local copy has been
   * read (a copy closed before that would miss what was written meanwhile)
   * and what was written to it has been sent and answered.
   */
  maybeRelease(f: FileState, idle = false): void {
    if (this.files.get(f.path) !== f || f.pinned || f.holds > 0) {
      // Used by someone else meanwhile: it lingers like any other.
      if (f.pinned || f.holds > 0) f.closeSoon = false;
      f.releasing = false;
      this.cancelIdle(f);
      return;
    }
    const st = f.wireId ? this.docs.get(f.wireId) : undefined;
    if (!f.ready || f.timer || f.batch.length > 0 || f.storing > 0 || (st && st.acks.pending > 0)) {
      if (!f.releasing && !f.ready) void f.loaded.then(() => this.maybeRelease(f));
      f.releasing = true;
      return;
    }
    f.releasing = false;
    // Without a copy on this device a released document could only come
    // back empty: one that is followed stays open.
    if (f.follow && !this.persistenceFactory) return;
    if (f.follow && !idle && !f.closeSoon) {
      if (!f.idleTimer) f.idleTimer = setTimeout(() => {
        f.idleTimer = null;
        this.maybeRelease(f, true);
      }, RELEASE_IDLE_MS);
      return;
    }
    if (!f.follow || !f.wireId || !st || st.doc !== f.doc) {
      void this.closeFile(f, { sendUnsub: true });
      return;
    }
    this.released.set(f.wireId, {
      path: f.path,
      appliedSeq: st.appliedSeq,
      maxSeq: st.maxSeq,
      maxSeqUnsaved: false,
      syncedAttempt: st.synced ? this.client.attempt() : -1,
      dirty: st.hasUnknown(),
    });
    void this.closeFile(f, { sendUnsub: false });
  }

  private forgetReleased(wireId: string): void {
    if (!this.released.delete(wireId)) return;
    this.client.unsubscribe(wireId);
  }

  private dropPresence(f: FileState): void {
    if (!f.awareness) return;
    f.awareness.setLocalState(null);
    f.awareness.destroy();
    f.awareness = null;
  }

  private closeFile(f: FileState, opts: { sendUnsub: boolean }): Promise<void> {
    this.dropPresence(f);
    f.releasing = false;
    this.cancelIdle(f);
    f.doc.off('update', f.onUpdate);
    if (f.timer) clearTimeout(f.timer);
    f.timer = null;
    this.client.flushBatch(f);
    if (opts.sendUnsub && f.wireId) this.client.unsubscribe(f.wireId);
    const st = f.wireId ? this.docs.get(f.wireId) : undefined;
    if (st && st.doc === f.doc) {
      st.flushPersisted();
      st.releaseSyncedWaiters();
      this.docs.unregister(f.wireId!);
    }
    this.files.delete(f.path);
    const p = f.persistence;
    f.persistence = null;
    const closed = Promise.resolve(p?.destroy())
      .catch(() => undefined)
      .then(() => undefined);
    f.doc.destroy();
    if (p) {
      // Opening the path again waits only until the old copy has handed
      // everything to its store (whose reads come after the path's writes),
      // not until those writes are done: behind a long queue of other
      // files' writes, the file would show empty meanwhile.
      const handed = p.whenHandedOver ? p.whenHandedOver().catch(() => undefined) : closed;
      this.closing.set(f.path, handed);
      void handed.then(() => {
        if (this.closing.get(f.path) === handed) this.closing.delete(f.path);
      });
    }
    return closed;
  }
}
