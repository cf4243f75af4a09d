// One workspace kept in sync over its socket: the workspace document, the
// documents of open files, their copies on this device, sealed and signed
// frames, acknowledgement tracking, presence, heartbeat and reconnection.
// This class coordinates them: the socket is `sync/connection.ts`, each
// document's sync record `sync/doc-state.ts`, and the table of file
// documents (opening, holding, releasing, moving and deleting them)
// `sync/file-documents.ts`; what is sent and received is handled here.
//
// This is a plain class so the tools and the background connections can run
// it without React; `useWorkspaceSync` wraps it for the views.

import * as Y from 'yjs';
import * as awarenessProtocol from 'y-protocols/awareness';
import {
  ChunkAssembler,
  E2EE_NACK_TRANSFER_LOST,
  MSG_AWARENESS,
  MSG_E2EE_ACK,
  MSG_E2EE_AWARENESS,
  MSG_E2EE_CHUNK,
  MSG_E2EE_DELIVER,
  MSG_E2EE_NACK,
  MSG_E2EE_SNAPSHOT_REQ,
  MSG_E2EE_SYNCED,
  SYNC_DISABLED_CLOSE_CODE,
  encodeAwarenessMessage,
  encodeE2eeSub,
  encodeFileUnsub,
  messageKind,
  readAwarenessMessage,
  readE2eeAck,
  readE2eeChunk,
  readE2eeDeliver,
  readE2eeNack,
  readE2eeSnapshotReq,
  readE2eeSynced,
  type E2eeDeliver,
} from '../../shared/sync-protocol.ts';
import {
  REMOTE_ORIGIN,
  applyE2eeAwareness,
  awaitsMissingChanges,
  applyE2eeDeliver,
  openDeliver,
  type FrameOpening,
  type SignatureCheck,
  e2eeAwarenessMessage,
  e2eeSnapshotMessages,
  e2eeUpdateMessages,
  type FrameAuthor,
} from '../../shared/e2ee-protocol.ts';
import { MAX_E2EE_FRAME_BYTES, MAX_E2EE_STORED_BYTES } from '../../shared/limits.ts';
import { FILE_CONTENT_KEY, fileMetaMap, readFileId, readFileMeta, workspaceWireId } from '../../shared/workspace-meta.ts';
import { APPLIED_SEQ_KEY, DEFAULT_DB_PREFIX, MAX_SEQ_KEY, SYNCED_SV_KEY, documentDatabaseName } from './local-stores.ts';
import { SyncConnection, defaultPageEvents, defaultSocket, type PageEvents, type SocketFactory } from './sync/connection.ts';
import { DocStates, SYNCED_DS_KEY, type DocState } from './sync/doc-state.ts';
import { FileDocuments, type FileHold, type FileState } from './sync/file-documents.ts';
import { defaultPersistence, type DocPersistence, type PersistenceFactory } from './sync/persistence.ts';
import { fileStore, type FileStore } from './sync/file-store.ts';
import { isEmptyState, peersOf, presenceColors, samePeers, type Peer } from './sync/presence.ts';
import { bounded } from './sync/roster.ts';
import { pageSignatureCheck } from './sync/signature-workers.ts';
import { fullState, rangesOf, unionRanges, type Known, type Ranges } from './sync/known-state.ts';

// What other modules import from the sync client.
export {
  FORCED_RECONNECT_MIN_MS,
  HEARTBEAT_INTERVAL_MS,
  PONG_TIMEOUT_MS,
  RECONNECT_MAX_MS,
  reconnectDelay,
  type PageEvents,
  type SocketFactory,
  type SyncSocket,
} from './sync/connection.ts';
export { PERSIST_DEBOUNCE_MS, type DocPersistence, type PersistenceFactory } from './sync/persistence.ts';
export { presenceColors, type Peer } from './sync/presence.ts';
export { ROSTER_REFRESH_TIMEOUT_MS } from './sync/roster.ts';
export { KNOWN_PERSIST_DELAY_MS, SYNCED_DS_KEY } from './sync/doc-state.ts';
export { RELEASE_IDLE_MS, type FileHold } from './sync/file-documents.ts';
import { conflictLabel, conflictPath, keepLostEntries, lostEntries } from '../../shared/create-conflicts.ts';
import { deletedEntries, holdsUnseen, keptFileId, removeFileSeen, seenAtDelete } from '../../shared/delete-conflicts.ts';
import { byteLength } from '../../shared/format.ts';
import { concurrentLineBreaks } from '../../shared/concurrent-lines.ts';

export const BATCH_INTERVAL_MS = 250;
export const BATCH_GROUP_BYTES = MAX_E2EE_FRAME_BYTES - 32 * 1024;
export const DECRYPT_FAILURE_LIMIT = 3;
/**
 * How often an open connection reloads who may sign (it also does at every
 * socket opening): someone removed must stop counting on a device that stays
 * open too.
 */
export const TRUST_REFRESH_MS = 5 * 60_000;
/** How long the first connection waits for the local copy of the workspace. */
export const LOCAL_COPY_WAIT_MS = 3_000;
/**
 * Writes of file copies that may wait for the page's storage before a
 * reader going through many files (the disk mirror's first pass) holds back: each waiting write keeps its closed document in memory, and storage
 * answers about ten thousand requests a second while another device can
 * send more files than that.
 */
export const STORAGE_BACKLOG_OPS = 2_000;
/** Longest the two names of a file renamed on two devices at once wait for their texts before one is dropped. */
export const RENAME_SETTLE_WAIT_MS = 8_000;
/** Longest a reader going through many files waits for a file a screen opened to catch up. */
export const SCREEN_WAIT_MS = 3_000;

/** The encryption option: workspace key, signing identity and who may sign. */
export interface SyncEncryption {
  key: Uint8Array | null;
  author: FrameAuthor | null;
  trustedSignKeys?: ReadonlySet<string> | null;
  refreshTrustedKeys?: (() => Promise<ReadonlySet<string>>) | null;
  /** How far a former participant's frames of a document count; null for anyone else. */
  formerBoundary?: ((signerPub: string, wireId: string) => Promise<number> | null) | null;
}

export interface SyncUser {
  id?: string;
  [field: string]: unknown;
}

export interface WorkspaceSyncOptions {
  workspaceId: string;
  /** The socket address; null keeps the client offline. */
  wsUrl: string | null;
  encryption?: SyncEncryption | null;
  dbPrefix?: string;
  user?: SyncUser | null;
  /** The workspace document to keep; the hook passes the same one across rebuilds. */
  doc?: Y.Doc;
  createSocket?: SocketFactory;
  /** Null means no copy on this device; by default IndexedDB where there is one. */
  persistence?: PersistenceFactory | null;
  /** Window and document events that force a reconnect; by default the page's own. */
  pageEvents?: PageEvents | null;
  /** Where delivered frames' signatures are checked; by default the page's workers, and null checks each in its turn here. */
  signatureCheck?: SignatureCheck | null;
  log?: (message: string) => void;
}

export interface SyncState {
  connected: boolean;
  workspaceLoaded: boolean;
  syncDisabled: boolean;
  decryptFailed: boolean;
  submitRejected: boolean;
  submitRejectedFile: string | null;
  submitRejectedReason: number | null;
  rollbackDetected: boolean;
  /** A document waits for changes the service did not send, even when asked again. */
  missingChanges: boolean;
  /** The path of the first such file; null for the file list, or when the path is not known. */
  missingChangesFile: string | null;
  peers: Peer[];
}

/** The fields of a user that workspace presence carries: who it is, the name shown and the colours drawn. */
export function presenceUserOf(user: SyncUser): { id: string; name: string; color: string; colorLight: string } {
  const id = String(user.id ?? '');
  const name = typeof user.name === 'string' ? user.name : '';
  return { id, name, ...presenceColors(id) };
}

/** A frame of the workspace document waiting to go out. */
interface MetaFrame {
  payload: Uint8Array;
  snapshot: boolean;
  note: Known | null;
  whole: boolean;
  /** The socket attempt it was made for: on a later one the catch-up carries it. */
  attempt: number;
  /** Resolves once this device's copy holds it; null once it does. */
  stored: Promise<void> | null;
  /** New files whose entries it makes: it waits for the service to hold their texts. */
  texts: { path: string; wireId: string }[];
}

function binary(data: unknown): Uint8Array | null {
  return data instanceof ArrayBuffer ? new Uint8Array(data) : data instanceof Uint8Array ? data : null;
}

export class WorkspaceSync {
  readonly workspaceId: string;
  readonly doc: Y.Doc;
  readonly awareness: awarenessProtocol.Awareness;
  readonly metaWireId: string;

  private readonly opts: WorkspaceSyncOptions;
  private readonly createSocket: SocketFactory;
  private readonly persistenceFactory: PersistenceFactory | null;
  /** The store of the file copies, where this client keeps them in the page's own one. */
  private readonly fileStorage: FileStore | null;
  private readonly dbPrefix: string;
  private readonly log: (message: string) => void;
  private readonly signatureCheck: SignatureCheck | null;
  private encryption: SyncEncryption;

  private state: SyncState = {
    connected: false,
    workspaceLoaded: false,
    syncDisabled: false,
    decryptFailed: false,
    submitRejected: false,
    submitRejectedFile: null,
    submitRejectedReason: null,
    rollbackDetected: false,
    missingChanges: false,
    missingChangesFile: null,
    peers: [],
  };
  private listeners = new Set<() => void>();
  private externalListeners = new Set<(path: string) => void>();

  private docs = new DocStates();
  private readonly files: FileDocuments;
  private assembler = new ChunkAssembler(MAX_E2EE_STORED_BYTES);
  private xferId = 0;

  private readonly conn: SyncConnection;
  /** The socket attempt on which each wire id was last subscribed. */
  private subscribedOn = new Map<string, number>();
  /** Messages waiting for a released document to be opened again, by wire id, in arrival order. */
  private reopening = new Map<string, { attempt: number; handle: () => Promise<void> | void }[]>();
  private reopenTasks = new Set<Promise<void>>();
  /** Files a screen or an app opened whose catch-up has not arrived yet. */
  private screenWaits = new Set<Promise<void>>();
  private stopped = false;
  private started = false;
  /** A reload of who may sign under way: deliveries wait for it. */
  private trustReload: Promise<void> | null = null;
  /** The reload under way waits for an earlier one and has not asked yet. */
  private trustReloadWaits = false;
  private trustTimer: ReturnType<typeof setInterval> | null = null;
  /** Told once when the socket is found down (see `onceOffline`). */
  private offlineListeners = new Set<() => void>();
  private removePageEvents: (() => void) | null = null;
  private metaPersistence: DocPersistence | null = null;
  /**
   * Frames of the workspace document waiting to go out, in their order:
   * each once this device's copy holds what it carries, and one that makes
   * the entry of a new file being written once the service holds that
   * file's text (see `writesNewFile`).
   */
  private metaOut: MetaFrame[] = [];
  /** Paths of new files whose text is being written, with how many writes write it. */
  private writingNew = new Map<string, number>();
  /**
   * Whether this run's copy of the workspace document can tell a new path
   * from one whose entry has not arrived yet: its first catch-up was
   * applied, or (offline by design) its local copy was read.
   */
  private metaSettled = false;
  /** Waiting for `isDocSettled()`. */
  private settledWaiters: Array<() => void> = [];
  private readonly onMetaUpdate: (update: Uint8Array, origin: unknown, doc: Y.Doc, tr: Y.Transaction) => void;
  private readonly onFileMapChange: (event: Y.YMapEvent<Y.Map<unknown>>, tr: Y.Transaction) => void;
  private readonly onAwarenessUpdate: (
    change: { added: number[]; updated: number[]; removed: number[] },
    origin: unknown,
  ) => void;

  constructor(opts: WorkspaceSyncOptions) {
    this.opts = opts;
    this.workspaceId = opts.workspaceId;
    this.doc = opts.doc ?? new Y.Doc();
    this.metaWireId = workspaceWireId(opts.workspaceId);
    this.dbPrefix = opts.dbPrefix ?? DEFAULT_DB_PREFIX;
    this.createSocket = opts.createSocket ?? defaultSocket;
    this.persistenceFactory = opts.persistence === undefined ? defaultPersistence(this.workspaceId, this.dbPrefix) : opts.persistence;
    this.fileStorage = opts.persistence === undefined && this.persistenceFactory ? fileStore(this.workspaceId, this.dbPrefix) : null;
    this.log = opts.log ?? ((m) => console.warn(m));
    this.signatureCheck = opts.signatureCheck === undefined ? pageSignatureCheck() : opts.signatureCheck;
    const enc = opts.encryption ?? { key: null, author: null };
    this.encryption = { ...enc, refreshTrustedKeys: bounded(enc.refreshTrustedKeys) };
    this.awareness = new awarenessProtocol.Awareness(this.doc);
    this.onMetaUpdate = (update, origin, _doc, tr) => this.metaChanged(update, origin, tr);
    this.onFileMapChange = (event, tr) => {
      if (tr.origin !== REMOTE_ORIGIN) return;
      this.keepConcurrentCreations(event);
      this.keepUnseenEdits(event);
      this.settleConcurrentRenames(event);
      for (const path of event.keysChanged) {
        const id = readFileId(this.doc, path);
        if (id) this.files.fileReplaced(path, id);
      }
    };
    this.onAwarenessUpdate = (change) => this.workspacePresenceChanged(change);
    this.conn = new SyncConnection(opts.wsUrl, this.createSocket, {
      canConnect: () => !this.state.syncDisabled && this.canConnect(),
      opened: () => this.opened(),
      lost: (code) => this.lost(code),
      receive: (data) => {
        const bytes = binary(data);
        const opening = bytes ? this.openAhead(bytes) : null;
        return () => this.receive(bytes, opening);
      },
      log: (m) => this.log(m),
    });
    this.files = new FileDocuments({
      workspaceId: this.workspaceId,
      dbPrefix: this.dbPrefix,
      persistenceFactory: this.persistenceFactory,
      doc: this.doc,
      docs: this.docs,
      client: {
        key: () => this.encryption.key,
        metaSettled: () => this.metaSettled,
        attempt: () => this.conn.attempt,
        isOpen: () => this.isOpen(),
        subscribe: (wireId, sinceSeq) => this.sendSub(wireId, sinceSeq),
        subscribedNow: (wireId) => this.subscribedOn.get(wireId) === this.conn.attempt,
        unsubscribe: (wireId) => this.sendUnsub(wireId),
        changed: (f, update, origin, tr) => this.fileChanged(f, update, origin, tr),
        flushBatch: (f) => void this.flushBatch(f),
        log: (m) => this.log(m),
      },
    });
    if (opts.user) this.setUser(opts.user);
  }

  // ---- public state ------------------------------------------------------------------------------

  getState(): SyncState {
    return this.state;
  }

  /** Called after every change of the state record; returns the remover. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /**
   * Frames sent and not yet answered, file changes waiting for their batch,
   * and documents changed here whose catch-up has not arrived (the catch-up
   * sends what the service lacks): 0 means the service has answered
   * everything this client has to send. Devices in tests wait for it before
   * they stop.
   */
  pendingSubmits(): number {
    let n = this.metaOut.length;
    for (const st of this.docs.values()) n += st.acks.pending + (!st.synced && st.hasUnknown() ? 1 : 0);
    for (const f of this.files.values()) n += f.batch.length;
    return n;
  }

  /** Resolves once every message received so far has been handled (those waiting for a released document included). */
  async idle(): Promise<void> {
    await this.conn.idle();
    while (this.reopenTasks.size > 0) await Promise.all([...this.reopenTasks]);
  }

  private setState(patch: Partial<SyncState>): void {
    let changed = false;
    for (const [k, v] of Object.entries(patch)) {
      if (this.state[k as keyof SyncState] !== v) changed = true;
    }
    if (!changed) return;
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  clearSubmitRejected(): void {
    this.setState({ submitRejected: false, submitRejectedFile: null, submitRejectedReason: null });
  }

  clearRollbackDetected(): void {
    this.setState({ rollbackDetected: false });
  }

  /** Trust changes (a refreshed roster) take effect without rebuilding the connection. */
  setTrust(trustedSignKeys: ReadonlySet<string> | null | undefined, refresh?: SyncEncryption['refreshTrustedKeys']): void {
    this.encryption = {
      ...this.encryption,
      trustedSignKeys,
      refreshTrustedKeys: refresh ? bounded(refresh) : this.encryption.refreshTrustedKeys,
    };
  }

  /**
   * The workspace presence travels unsealed to every member through the
   * service, so it carries what presence shows and nothing else of the
   * account. Without a user (a background connection) nothing is announced.
   */
  setUser(user: SyncUser | null): void {
    if (!user) {
      const state = this.awareness.getLocalState();
      if (!state || !('user' in state)) return;
      const { user: _gone, ...rest } = state;
      this.awareness.setLocalState(rest);
      return;
    }
    this.awareness.setLocalStateField('user', presenceUserOf(user));
  }

  // ---- lifecycle ---------------------------------------------------------------------------------

  start(): void {
    if (this.started) return;
    this.started = true;
    this.stopped = false;
    this.conn.resume();
    this.setState({
      decryptFailed: false,
      submitRejected: false,
      submitRejectedFile: null,
      submitRejectedReason: null,
      rollbackDetected: false,
      missingChanges: false,
      missingChangesFile: null,
      workspaceLoaded: false,
    });
    this.metaSettled = false;
    const meta = this.docs.register(this.metaWireId, this.doc, null);
    fileMetaMap(this.doc).observe(this.onFileMapChange);
    this.awareness.on('update', this.onAwarenessUpdate);

    const p = this.persistenceFactory?.(documentDatabaseName(this.workspaceId, null, this.dbPrefix), this.doc) ?? null;
    this.metaPersistence = p;
    meta.persistence = p;
    // After the copy's own listener: a change is handed to the copy before
    // the sync client asks whether the copy holds it.
    this.doc.on('update', this.onMetaUpdate);
    let loaded: Promise<void> = Promise.resolve();
    if (!p) {
      this.setState({ workspaceLoaded: true });
      if (!this.canConnect()) this.settleMeta();
      this.releaseSettled();
    } else {
      // Asked for beside the document's records, not after them: nothing is
      // written before the records are read, and at tens of thousands of
      // files the answers would otherwise wait behind the start's other
      // reads once the document is applied.
      const values = Promise.all([p.get(SYNCED_SV_KEY), p.get(SYNCED_DS_KEY), p.get(MAX_SEQ_KEY), p.get(APPLIED_SEQ_KEY)]);
      values.catch(() => undefined);
      loaded = p.whenSynced
        .then(async () => {
          if (this.stopped) return;
          const [sv, ds, seq, applied] = await values;
          meta.learnStored(sv, ds);
          if (meta.maxSeq === null && typeof seq === 'number') meta.maxSeq = seq;
          // The copy holds every frame up to it: the catch-up starts after it
          // instead of sending the whole history again (tens of megabytes,
          // and seconds of the page's thread, at every start of a large
          // workspace).
          if (Number.isSafeInteger(applied) && (applied as number) > meta.appliedSeq) meta.appliedSeq = applied as number;
        })
        .catch((err) => this.log(`[sync] could not read the local copy of the workspace: ${String(err)}`))
        .finally(() => {
          if (this.stopped) return;
          this.setState({ workspaceLoaded: true });
          if (!this.canConnect()) this.settleMeta();
          this.releaseSettled();
        });
    }

    if (!this.canConnect()) return;
    const events = this.opts.pageEvents === undefined ? defaultPageEvents() : this.opts.pageEvents;
    this.removePageEvents = events ? events(() => this.forceReconnect()) : null;
    // The first catch-up compares against the acknowledged state stored with
    // the local copy, so the socket opens once that copy has been read; a
    // store that never answers must not keep the workspace offline, though.
    if (p) {
      let fallback: ReturnType<typeof setTimeout> | null = null;
      const late = new Promise<void>((r) => (fallback = setTimeout(r, LOCAL_COPY_WAIT_MS)));
      void Promise.race([loaded, late]).then(() => {
        if (fallback) clearTimeout(fallback);
        this.connect();
      });
    } else this.connect();
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.conn.halt();
    if (this.trustTimer) clearInterval(this.trustTimer);
    this.trustTimer = null;
    this.trustReload = null;
    this.trustReloadWaits = false;
    this.removePageEvents?.();
    this.removePageEvents = null;
    this.files.closeAll();
    this.doc.off('update', this.onMetaUpdate);
    fileMetaMap(this.doc).unobserve(this.onFileMapChange);
    this.awareness.off('update', this.onAwarenessUpdate);
    const meta = this.docs.get(this.metaWireId);
    if (meta) meta.flushPersisted();
    void this.metaPersistence?.destroy();
    this.metaPersistence = null;
    this.metaOut = [];
    this.docs.clear();
    this.files.clear();
    this.subscribedOn.clear();
    this.assembler.clear();
    this.conn.close();
    this.setState({ connected: false });
    this.started = false;
  }

  /** Also ends the workspace presence; the hook calls this when the document itself goes away. */
  destroy(): void {
    this.stop();
    this.awareness.destroy();
  }

  private canConnect(): boolean {
    return !!(this.opts.wsUrl && this.encryption.key && this.encryption.author);
  }

  // ---- connection --------------------------------------------------------------------------------

  private connect(): void {
    if (this.stopped) return;
    this.conn.connect();
  }

  private isOpen(): boolean {
    return this.conn.isOpen() && this.state.connected;
  }

  private send(data: Uint8Array | string): void {
    this.conn.send(data);
  }

  /**
   * Reloads who may sign; deliveries wait for it (its time is bounded), so
   * a catch-up after a break is checked against who belongs now. A new
   * socket (`afresh`) asks again even while an earlier reload is on its way,
   * since that answer may tell who belonged before the break; it asks once
   * the earlier one has settled, so the answers take effect in the order asked.
   * One still waiting to ask serves every socket opened meanwhile.
   */
  private reloadTrust(afresh = false): void {
    const refresh = this.encryption.refreshTrustedKeys;
    const earlier = this.trustReload;
    if (!refresh || (earlier && (!afresh || this.trustReloadWaits))) return;
    this.trustReloadWaits = !!earlier;
    const asked: Promise<ReadonlySet<string> | null> = earlier
      ? earlier.then(() => {
          this.trustReloadWaits = false;
          return this.stopped ? null : refresh();
        })
      : refresh();
    const reload: Promise<void> = asked.then(
      (set) => {
        if (set && !this.stopped) this.setTrust(set);
      },
      () => {},
    );
    this.trustReload = reload;
    void reload.finally(() => {
      if (this.trustReload === reload) this.trustReload = null;
    });
  }

  private opened(): void {
    // What a catch-up brings is checked against who belongs now: the set this
    // client was given may be a cached one, or older than a break during
    // which someone was removed.
    this.reloadTrust(true);
    if (!this.trustTimer) this.trustTimer = setInterval(() => this.isOpen() && this.reloadTrust(), TRUST_REFRESH_MS);
    for (const st of this.docs.values()) {
      st.synced = false;
      st.acks.reset();
      st.lostRetried = false;
      st.gapRetried = false;
      st.reasking = false;
    }
    this.assembler.clear();
    this.setState({ connected: true });

    this.sendSub(this.metaWireId, this.docs.get(this.metaWireId)?.appliedSeq ?? 0);
    this.files.subscribeAll();
    const key = this.encryption.key;
    for (const f of this.files.values()) {
      if (!f.awareness || !f.wireId || !key) continue;
      if (isEmptyState(f.awareness.getLocalState())) continue;
      const update = awarenessProtocol.encodeAwarenessUpdate(f.awareness, [f.awareness.clientID]);
      this.send(e2eeAwarenessMessage(key, f.wireId, update));
    }
    if (!isEmptyState(this.awareness.getLocalState())) {
      this.send(encodeAwarenessMessage(awarenessProtocol.encodeAwarenessUpdate(this.awareness, [this.awareness.clientID])));
    }
    // Writes of the old socket will never be answered; what waited for them may go.
    for (const f of [...this.files.values()]) if (f.releasing) this.files.maybeRelease(f);
  }

  private sendSub(wireId: string, sinceSeq: number): void {
    if (!this.isOpen()) return;
    this.send(encodeE2eeSub(wireId, sinceSeq));
    this.subscribedOn.set(wireId, this.conn.attempt);
  }

  private sendUnsub(wireId: string): void {
    if (this.isOpen()) this.send(encodeFileUnsub(wireId));
    this.subscribedOn.delete(wireId);
  }

  /** The socket closed (`code`) or is being replaced (null): nothing is synced on it any more. */
  private lost(code: number | null): void {
    for (const st of this.docs.values()) st.synced = false;
    // What waited to go out on this socket goes with the next catch-up.
    this.metaOut = [];
    this.setState({ connected: false });
    if (!this.stopped && code === SYNC_DISABLED_CLOSE_CODE) this.setState({ syncDisabled: true });
    // The connection counts the failure once this returns.
    queueMicrotask(() => this.tellOffline());
  }

  /**
   * Offline: the socket is down after a failed or lost connection, so no
   * catch-up can arrive until it is back. Changes made meanwhile stay in the
   * documents and their copies on this device and go out with the next
   * catch-up.
   */
  isOffline(): boolean {
    return this.started && !this.stopped && !this.state.syncDisabled && this.canConnect() && this.conn.unreachable;
  }

  /**
   * Calls `listener` once: at once while offline, else when the client finds
   * itself offline. Returns the remover (a wait that ended otherwise leaves
   * nothing behind).
   */
  onceOffline(listener: () => void): () => void {
    if (this.isOffline()) {
      listener();
      return () => {};
    }
    this.offlineListeners.add(listener);
    return () => this.offlineListeners.delete(listener);
  }

  private tellOffline(): void {
    if (this.offlineListeners.size === 0 || !this.isOffline()) return;
    const listeners = [...this.offlineListeners];
    this.offlineListeners.clear();
    for (const l of listeners) l();
  }

  /** The network came back or the page is visible again: replace the socket now. */
  forceReconnect(): void {
    if (this.stopped || this.state.syncDisabled || !this.started) return;
    this.conn.forceReconnect();
  }

  // ---- outgoing ----------------------------------------------------------------------------------

  private canSeal(): boolean {
    return !!(this.encryption.key && this.encryption.author);
  }

  /** `whole`: the frame carries everything the service is not known to hold. */
  private sendFrame(wireId: string, st: DocState, payload: Uint8Array, snapshot: boolean, note: Known | null, whole = false): void {
    const { key, author } = this.encryption;
    const xfer = ++this.xferId;
    const messages = snapshot
      ? e2eeSnapshotMessages(key!, wireId, payload, author!, xfer)
      : e2eeUpdateMessages(key!, wireId, payload, author!, xfer);
    for (const m of messages) this.send(m);
    st.acks.sent(note, whole);
  }

  private sendSnapshot(wireId: string, st: DocState): void {
    this.frameOut(wireId, st, Y.encodeStateAsUpdate(st.doc), true, fullState(st.doc), true);
  }

  /** Sends a frame; one of the workspace document waits its turn (see `metaOut`). */
  private frameOut(wireId: string, st: DocState, payload: Uint8Array, snapshot: boolean, note: Known | null, whole = false): void {
    if (wireId === this.metaWireId) this.queueMeta(payload, snapshot, note, whole, []);
    else this.sendFrame(wireId, st, payload, snapshot, note, whole);
  }

  /**
   * A frame of the workspace document goes out once this device's copy
   * holds it: sent first, a crash could leave the service with an entry,
   * a rename or a delete this device no longer has.
   */
  private queueMeta(payload: Uint8Array, snapshot: boolean, note: Known | null, whole: boolean, texts: MetaFrame['texts']): void {
    const frame: MetaFrame = { payload, snapshot, note, whole, attempt: this.conn.attempt, stored: null, texts };
    const stored = this.metaPersistence?.whenStored?.();
    if (stored) {
      frame.stored = stored;
      void stored.then(() => {
        frame.stored = null;
        this.sendMeta();
      });
    }
    this.metaOut.push(frame);
    this.sendMeta();
  }

  /** Sends the workspace document's frames whose turn has come, in their order. */
  private sendMeta(): void {
    while (this.metaOut.length > 0) {
      const next = this.metaOut[0];
      const st = this.docs.get(this.metaWireId);
      if (!st || next.attempt !== this.conn.attempt || !this.isOpen() || !this.canSeal()) {
        // The socket went: what the service lacks goes out with the next catch-up.
        this.metaOut = [];
        return;
      }
      if (next.stored) return;
      if (next.texts.some((t) => this.writingNew.has(t.path) || !this.textAnswered(t.wireId))) return;
      this.metaOut.shift();
      this.sendFrame(this.metaWireId, st, next.payload, next.snapshot, next.note, next.whole);
    }
  }

  /**
   * Whether the service has answered every change of the file's text made
   * so far: its catch-up arrived, and nothing of it waits to be stored,
   * sent or answered. A file closed with nothing unsent has nothing to wait for.
   */
  private textAnswered(wireId: string): boolean {
    // Let go before its catch-up came (a busy service), the copy holds the
    // text until that catch-up opens it again and sends it.
    if (this.reopening.has(wireId) || this.files.releasedUnsent(wireId)) return false;
    const st = this.docs.get(wireId);
    const path = this.docs.knownPath(wireId);
    const f = path !== undefined ? this.files.get(path) : undefined;
    if (!st || !f || f.wireId !== wireId || st.doc !== f.doc) return true;
    return st.synced && f.batch.length === 0 && f.storing === 0 && st.acks.pending === 0;
  }

  /**
   * Notes that a write makes the path's file, which has no entry yet: the
   * entry reaches the service (and every other device) only once the
   * service holds the text written until the returned function is called
   * (once). A device cut off or killed mid-way never leaves an entry
   * without its text elsewhere.
   */
  writesNewFile(path: string): () => void {
    this.writingNew.set(path, (this.writingNew.get(path) ?? 0) + 1);
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      const n = (this.writingNew.get(path) ?? 1) - 1;
      if (n > 0) this.writingNew.set(path, n);
      else this.writingNew.delete(path);
      this.sendMeta();
    };
  }

  /** The new files being written whose entries the transaction makes. */
  private newEntriesOf(tr: Y.Transaction): MetaFrame['texts'] {
    if (this.writingNew.size === 0) return [];
    const out: MetaFrame['texts'] = [];
    for (const path of tr.changed.get(fileMetaMap(this.doc) as unknown as Parameters<typeof tr.changed.get>[0]) ?? []) {
      if (path === null || !this.writingNew.has(path)) continue;
      const wireId = readFileId(this.doc, path);
      if (wireId) out.push({ path, wireId });
    }
    return out;
  }

  /** The note of an incremental frame: the document's clocks now, and the frame's own deletions. */
  private noteOf(doc: Y.Doc, ds: Ranges): Known {
    return { sv: Y.decodeStateVector(Y.encodeStateVector(doc)), ds };
  }

  private metaChanged(update: Uint8Array, origin: unknown, tr: Y.Transaction): void {
    if (origin === REMOTE_ORIGIN) return;
    const st = this.docs.get(this.metaWireId);
    if (!st || !st.synced || !this.isOpen() || !this.canSeal()) return;
    this.queueMeta(update, false, this.noteOf(this.doc, rangesOf(tr.deleteSet)), false, this.newEntriesOf(tr));
  }

  private fileChanged(f: FileState, update: Uint8Array, origin: unknown, tr: Y.Transaction): void {
    if (origin === REMOTE_ORIGIN) {
      this.separateConcurrentLines(f);
      return;
    }
    if (!f.wireId) return;
    const st = this.docs.get(f.wireId);
    if (!st || !st.synced || !this.isOpen() || !this.canSeal()) return;
    f.batch.push(update);
    const deleted = rangesOf(tr.deleteSet);
    if (deleted.size > 0) f.batchDs = unionRanges(f.batchDs, deleted);
    if (f.timer) return;
    // The first change of a quiet file leaves at once; later ones ride the ticks.
    // One write made of several transactions in the same task (a delete, then
    // the inserted slices) is one change: what the rest of this task adds
    // follows it at the task's end rather than waiting a whole tick.
    this.flushBatch(f);
    queueMicrotask(() => {
      if (f.timer) this.flushBatch(f);
    });
    const tick = () => {
      f.timer = null;
      if (this.flushBatch(f)) f.timer = setTimeout(tick, BATCH_INTERVAL_MS);
      else if (f.releasing) this.files.maybeRelease(f);
    };
    f.timer = setTimeout(tick, BATCH_INTERVAL_MS);
  }

  /**
   * Text typed elsewhere arrived while this document holds changes the
   * service does not: a line typed here on its own and one typed there at
   * the same place keep a line break between them.
   */
  private separateConcurrentLines(f: FileState): void {
    const st = f.wireId ? this.docs.get(f.wireId) : undefined;
    if (!st) return;
    let unsent = false;
    for (const [client, clock] of Y.decodeStateVector(Y.encodeStateVector(f.doc))) {
      if (clock > (st.known.sv.get(client) ?? 0)) unsent = true;
    }
    if (!unsent) return;
    // After the delivering transaction, outside its observers.
    queueMicrotask(() => {
      if (this.files.get(f.path) !== f || f.doc.isDestroyed) return;
      const breaks = concurrentLineBreaks(f.text, st.known.sv);
      if (breaks.length === 0) return;
      f.doc.transact(() => {
        for (const at of breaks) f.text.insert(at, '\n');
      });
    });
  }

  /** Sends the batch; true when something went out. */
  private flushBatch(f: FileState): boolean {
    const updates = f.batch;
    const deleted = f.batchDs;
    f.batch = [];
    f.batchDs = new Map();
    if (updates.length === 0) return false;
    const st = f.wireId ? this.docs.get(f.wireId) : undefined;
    // Dropped updates are still in the document; the next catch-up carries them.
    if (!st || !f.wireId || !this.isOpen() || !this.canSeal()) return false;
    const groups: Uint8Array[][] = [];
    let group: Uint8Array[] = [];
    let size = 0;
    for (const u of updates) {
      if (group.length > 0 && size + u.length > BATCH_GROUP_BYTES) {
        groups.push(group);
        group = [];
        size = 0;
      }
      group.push(u);
      size += u.length;
    }
    if (group.length) groups.push(group);
    const wireId = f.wireId;
    // What the frames will carry, taken now: the document may change before they go.
    const merged = groups.map((g) => (g.length === 1 ? g[0] : Y.mergeUpdates(g)));
    const note = this.noteOf(f.doc, deleted);
    const send = () =>
      merged.forEach((m, i) => this.sendFrame(wireId, st, m, false, i === merged.length - 1 ? note : null));
    // The change goes out once the copy on this device holds it: sent
    // first, a crash of the page's storage could leave the service with
    // text this device no longer has.
    const stored = f.persistence?.whenStored?.();
    if (!stored) {
      send();
      return true;
    }
    const attempt = this.conn.attempt;
    f.storing++;
    void stored.then(() => {
      f.storing--;
      // On a socket that has gone, the next catch-up carries the change.
      if (this.conn.attempt === attempt && this.isOpen() && this.canSeal()) send();
      if (f.releasing) this.files.maybeRelease(f);
    });
    return true;
  }

  private workspacePresenceChanged(change: { added: number[]; updated: number[]; removed: number[] }): void {
    // Peers follow every change, also offline (a peer that timed out leaves).
    this.refreshPeers();
    if (!this.isOpen()) return;
    const clients = [...change.added, ...change.updated, ...change.removed];
    if (clients.length === 0) return;
    this.send(encodeAwarenessMessage(awarenessProtocol.encodeAwarenessUpdate(this.awareness, clients)));
  }

  private refreshPeers(): void {
    const peers = peersOf(this.awareness);
    if (!samePeers(peers, this.state.peers)) this.setState({ peers });
  }

  // ---- incoming ----------------------------------------------------------------------------------

  /**
   * A delivered frame is decrypted as it arrives and its signature check
   * starts (in the page's workers), so the checks of a burst run side by
   * side while the frames are applied in order. Anything else waits its turn.
   */
  private openAhead(bytes: Uint8Array): FrameOpening | null {
    const key = this.encryption.key;
    if (!key || !this.signatureCheck || bytes.length === 0) return null;
    try {
      if (messageKind(bytes) !== MSG_E2EE_DELIVER) return null;
      return openDeliver(key, readE2eeDeliver(bytes), this.signatureCheck);
    } catch {
      return null;
    }
  }

  private async receive(bytes: Uint8Array | null, opening: FrameOpening | null): Promise<void> {
    if (!bytes || bytes.length === 0) return;
    let kind: number;
    try {
      kind = messageKind(bytes);
    } catch {
      return;
    }
    try {
      switch (kind) {
        case MSG_AWARENESS:
          awarenessProtocol.applyAwarenessUpdate(this.awareness, readAwarenessMessage(bytes), 'ws');
          return;
        case MSG_E2EE_DELIVER:
          return await this.deliver(opening?.msg ?? readE2eeDeliver(bytes), opening);
        case MSG_E2EE_CHUNK: {
          const r = this.assembler.accept(readE2eeChunk(bytes));
          if (r.status === 'complete') {
            return await this.deliver({ fileId: r.fileId, kind: r.kind, seq: r.seq, ciphertext: r.ciphertext });
          }
          if (r.status === 'lost') this.log(`[sync] incoming chunked frame lost for wire id ${r.fileId}: ${r.reason}`);
          return;
        }
        case MSG_E2EE_AWARENESS: {
          const key = this.encryption.key;
          if (!key) return;
          applyE2eeAwareness(
            key,
            bytes,
            (wireId) => {
              const path = this.docs.knownPath(wireId);
              return path ? this.files.get(path)?.awareness ?? null : null;
            },
            (wireId) => {
              const path = this.pathOfWireId(wireId);
              if (path !== null) for (const l of [...this.externalListeners]) l(path);
            },
          );
          return;
        }
        case MSG_E2EE_SYNCED: {
          const m = readE2eeSynced(bytes);
          // A released document that may stay closed only notes what the catch-up told.
          if (!this.reopening.has(m.fileId) && this.files.isReleased(m.fileId) && !this.docs.has(m.fileId)) {
            if (this.files.staysReleased(m.fileId, m.seq)) return;
          }
          return this.forDocument(m.fileId, true, () => this.synced(m.fileId, m.seq));
        }
        case MSG_E2EE_ACK: {
          const m = readE2eeAck(bytes);
          return this.forDocument(m.fileId, false, () => this.acked(m.fileId, m.seq));
        }
        case MSG_E2EE_NACK: {
          const m = readE2eeNack(bytes);
          return this.forDocument(m.fileId, false, () => this.nacked(m.fileId, m.reason));
        }
        case MSG_E2EE_SNAPSHOT_REQ: {
          const { fileId } = readE2eeSnapshotReq(bytes);
          return this.forDocument(fileId, true, () => {
            const st = this.docs.get(fileId);
            if (st && this.isOpen() && this.canSeal()) this.sendSnapshot(fileId, st);
          });
        }
        default:
          return;
      }
    } catch (err) {
      this.log(`[sync] dropped a malformed message of kind ${kind}: ${String(err)}`);
    }
  }

  private deliver(msg: E2eeDeliver, opening: FrameOpening | null = null): Promise<void> | void {
    if (!this.encryption.key) return;
    // A change for a released document opens it (its local copy first), applies and lets go.
    return this.forDocument(msg.fileId, true, () => this.deliverOpen(msg, opening));
  }

  /**
   * Handles a message for one document. One for a released document (with
   * `reopen`) waits for its local copy to be read, and so does every later
   * message for that document, in order; the messages of every other
   * document go on meanwhile. A burst of changes to released files would
   * otherwise hold the whole socket behind one storage read after another.
   * What waits when the socket is replaced or the client stops is dropped,
   * as the messages of a replaced socket are.
   */
  private forDocument(wireId: string, reopen: boolean, handle: () => Promise<void> | void): Promise<void> | void {
    const attempt = this.conn.attempt;
    const waiting = this.reopening.get(wireId);
    if (waiting) {
      waiting.push({ attempt, handle });
      return;
    }
    if (!reopen || this.docs.has(wireId) || !this.files.isReleased(wireId)) return handle();
    const queue = [{ attempt, handle }];
    this.reopening.set(wireId, queue);
    const task = (async () => {
      let hold: FileHold | null = null;
      try {
        hold = await this.files.reopen(wireId);
        while (queue.length > 0) {
          const next = queue.shift()!;
          if (this.stopped || next.attempt !== this.conn.attempt) continue;
          try {
            await next.handle();
          } catch (err) {
            this.log(`[sync] message handling failed: ${String(err)}`);
          }
        }
      } catch (err) {
        this.log(`[sync] could not open ${this.docs.knownPath(wireId) ?? `wire id ${wireId}`} again: ${String(err)}`);
      } finally {
        if (this.reopening.get(wireId) === queue) this.reopening.delete(wireId);
        hold?.release();
      }
    })();
    this.reopenTasks.add(task);
    void task.finally(() => this.reopenTasks.delete(task));
  }

  private async deliverOpen(msg: E2eeDeliver, opening: FrameOpening | null): Promise<void> {
    if (this.trustReload) await this.trustReload;
    const key = this.encryption.key;
    if (!key) return;
    const doc = (wireId: string) => this.docs.get(wireId)?.doc ?? null;
    // A frame that came in chunks is opened now; without workers, in the applying call.
    opening ??= this.signatureCheck ? openDeliver(key, msg, this.signatureCheck) : null;
    const r = await applyE2eeDeliver(key, msg, doc, this.encryption, opening);
    if (r.status === 'no-doc') return;
    const st = this.docs.get(r.fileId);
    if (!st) return;
    if (r.status === 'applied') {
      // A frame built on changes that never arrived is kept by the document
      // but shows nothing: the counter stays before the gap, so the next
      // subscription asks for what is missing instead of starting past it.
      if (!awaitsMissingChanges(st.doc)) {
        st.appliedSeq = Math.max(st.appliedSeq, r.seq);
        this.persistApplied(st);
      }
      st.raiseMaxSeq(r.seq);
      this.docs.noteApplied(r.fileId);
      if (this.state.decryptFailed && !this.docs.anyFailures()) this.setState({ decryptFailed: false });
      // Within a catch-up the gap may still be filled; its SYNCED decides.
      if (st.synced) this.checkMissing(r.fileId, st);
      return;
    }
    const failures = this.docs.noteFailure(r.fileId);
    this.log(`[sync] e2ee ${r.status} for wire id ${r.fileId} (seq ${r.seq}, ${failures} consecutive)`);
    if (failures >= DECRYPT_FAILURE_LIMIT) this.setState({ decryptFailed: true });
  }

  /**
   * A document that waits for changes asks the service for them once more
   * (a subscription from the last frame before the gap); when they still do
   * not come, the state says so instead of letting the copy look up to date.
   */
  private checkMissing(wireId: string, st: DocState): void {
    if (!awaitsMissingChanges(st.doc)) {
      st.gapRetried = false;
      if (this.docs.setMissing(wireId, false)) this.publishMissing();
      return;
    }
    if (!st.gapRetried && this.isOpen()) {
      st.gapRetried = true;
      st.reasking = true;
      this.log(`[sync] ${this.pathOfWireId(wireId) ?? `wire id ${wireId}`} waits for changes the service did not send; asking again after seq ${st.appliedSeq}`);
      this.sendSub(wireId, st.appliedSeq);
      return;
    }
    if (st.reasking) return;
    if (this.docs.setMissing(wireId, true)) {
      this.log(`[sync] changes to ${this.pathOfWireId(wireId) ?? `wire id ${wireId}`} are missing from what the service sent`);
      this.publishMissing();
    }
  }

  private publishMissing(): void {
    const first = this.docs.missingIds()[0];
    if (first === undefined) {
      this.setState({ missingChanges: false, missingChangesFile: null });
      return;
    }
    this.setState({ missingChanges: true, missingChangesFile: first === this.metaWireId ? null : this.pathOfWireId(first) });
  }

  private synced(wireId: string, seq: number): void {
    const st = this.docs.get(wireId);
    if (!st) return;
    if (st.reasking) {
      // The answer to asking again for missing changes: what this device had
      // to send went out with the first catch-up of this socket.
      st.reasking = false;
      st.raiseMaxSeq(seq);
      this.checkMissing(wireId, st);
      return;
    }
    let forceSnapshot = false;
    if (st.maxSeq !== null && seq < st.maxSeq) {
      this.log(
        `[sync] e2ee ROLLBACK detected for wire id ${wireId}: server caught up to seq ${seq} but this device has seen ${st.maxSeq}`,
      );
      this.setState({ rollbackDetected: true });
      // The service lost frames it had acknowledged. What it acknowledged is
      // no proof it still holds it, so forget that and resend the whole state.
      st.forgetKnown();
      st.maxSeq = seq;
      st.persist(MAX_SEQ_KEY, seq);
      st.appliedSeq = Math.min(st.appliedSeq, seq);
      this.persistApplied(st);
      forceSnapshot = true;
    } else {
      st.raiseMaxSeq(seq);
    }
    if (this.canSeal() && this.isOpen()) {
      // Only what the service is not known to hold goes out. Every update
      // carries the document's whole delete set, so its length alone cannot
      // tell whether anything is new.
      if (st.hasUnknown()) {
        if (seq === 0 || forceSnapshot) this.sendSnapshot(wireId, st);
        else this.frameOut(wireId, st, st.unknownUpdate(), false, fullState(st.doc), true);
      } else {
        st.learn(fullState(st.doc));
      }
    }
    st.synced = true;
    st.releaseSyncedWaiters();
    if (this.metaOut.length > 0) this.sendMeta();
    if (wireId === this.metaWireId) this.settleMeta();
    this.checkMissing(wireId, st);
  }

  /** Open files whose id waited for the workspace document get it now. */
  private settleMeta(): void {
    if (this.metaSettled) return;
    this.metaSettled = true;
    this.files.bindWaiting();
    this.releaseSettled();
  }

  /**
   * The value is made when the copy writes it after the changes before it
   * (`setLater`), so it never names a frame whose changes the copy lacks.
   */
  private persistApplied(st: DocState): void {
    st.persist(APPLIED_SEQ_KEY, () => st.appliedSeq);
  }

  private releaseSettled(): void {
    if (!this.isDocSettled()) return;
    for (const wake of this.settledWaiters.splice(0)) wake();
  }

  /**
   * Resolves once the service has sent everything it holds for the open file
   * (its SYNCED arrived and every frame before it was applied), or when the
   * file is closed. Readers use it so a file still arriving is not read half.
   */
  whenFileSynced(path: string): Promise<void> {
    const f = this.files.get(path);
    const st = f?.wireId ? this.docs.get(f.wireId) : undefined;
    // A client that is stopped or offline by design has no catch-up to wait for.
    if (!st || st.synced || this.stopped || !this.canConnect()) return Promise.resolve();
    return new Promise((resolve) => st.syncedWaiters.push(resolve));
  }

  /**
   * Resolves once the service's catch-up of the workspace document has been
   * applied on this socket (at once for a client that is stopped or offline
   * by design). Until then a path may look new here while the service holds
   * an entry for it, and opening it would mint a second file id.
   */
  whenWorkspaceSynced(): Promise<void> {
    const st = this.docs.get(this.metaWireId);
    if (!st || st.synced || this.stopped || !this.canConnect()) return Promise.resolve();
    return new Promise((resolve) => st.syncedWaiters.push(resolve));
  }

  private acked(wireId: string, seq: number): void {
    const st = this.docs.get(wireId);
    if (st) {
      const note = st.acks.acked();
      // Our own stored frames count as seen: a service that later reports less
      // has lost them, and the rollback check must be able to tell.
      st.raiseMaxSeq(seq);
      if (note) st.learn(note);
      this.files.recheckRelease(wireId);
    }
    // A new file's text answered: its entry may go now.
    if (this.metaOut.length > 0) this.sendMeta();
  }

  private nacked(wireId: string, reason: number): void {
    const st = this.docs.get(wireId);
    const path = this.pathOfWireId(wireId);
    this.log(
      `[sync] server rejected an encrypted submit for ${path ?? `wire id ${wireId}`} (reason ${reason}) — this change did not sync`,
    );
    if (!st) return;
    st.acks.nacked();
    // A refused text does not hold its entry back for good.
    if (this.metaOut.length > 0) queueMicrotask(() => this.sendMeta());
    if (reason === E2EE_NACK_TRANSFER_LOST && !st.lostRetried && this.canSeal() && this.isOpen()) {
      st.lostRetried = true;
      if (st.hasUnknown()) {
        this.frameOut(wireId, st, st.unknownUpdate(), false, fullState(st.doc), true);
        return;
      }
    }
    this.setState({ submitRejected: true, submitRejectedFile: path, submitRejectedReason: reason });
    this.files.recheckRelease(wireId);
  }

  // ---- files -------------------------------------------------------------------------------------

  private pathOfWireId(wireId: string): string | null {
    const known = this.docs.knownPath(wireId);
    if (known !== undefined) return known;
    for (const [path, entry] of fileMetaMap(this.doc).entries()) {
      // Older documents hold plain objects where newer ones hold maps.
      const id = entry instanceof Y.Map ? entry.get('fileId') : (entry as { fileId?: unknown } | null | undefined)?.fileId;
      if (id === wireId) {
        this.docs.notePath(wireId, path);
        return path;
      }
    }
    return null;
  }

  /** Opens the file's document and keeps it open until `unsubscribeFile`. */
  subscribeFile(path: string): Y.Text {
    const text = this.files.subscribeFile(path);
    this.awaitFirstCatchUp(path);
    return text;
  }

  /** Notes a file a screen or an app opened until its catch-up arrives (or `SCREEN_WAIT_MS` pass). */
  private awaitFirstCatchUp(path: string): void {
    const f = this.files.get(path);
    const st = f?.wireId ? this.docs.get(f.wireId) : undefined;
    if ((st && st.synced) || this.stopped || !this.canConnect()) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const capped = new Promise<void>((resolve) => (timer = setTimeout(resolve, SCREEN_WAIT_MS)));
    const wait: Promise<void> = Promise.race([
      this.files.whenFileLoaded(path).then(() => this.whenFileSynced(path)),
      capped,
    ]).finally(() => {
      if (timer) clearTimeout(timer);
      this.screenWaits.delete(wait);
    });
    this.screenWaits.add(wait);
  }

  /**
   * Resolves once this device's copies hold every change made so far to the
   * file list and to the path's open document (or their stores gave up).
   */
  whenStored(path: string): Promise<void> {
    const waits = [this.metaPersistence?.whenStored?.(), this.files.get(path)?.persistence?.whenStored?.()];
    return Promise.all(waits).then(() => undefined);
  }

  /**
   * Whether the workspace document holds this device's copy and its first
   * catch-up with the service: before that, a record written here stands in
   * a document that may not yet hold the others (an admin's manual approval).
   */
  isDocSettled(): boolean {
    return this.state.workspaceLoaded && this.metaSettled;
  }

  /**
   * Resolves once `isDocSettled()`. A value written to the document before
   * then stands beside the copy's own, not after it, and either may win.
   */
  whenDocSettled(): Promise<void> {
    if (this.isDocSettled()) return Promise.resolve();
    return new Promise((resolve) => this.settledWaiters.push(resolve));
  }

  /** Resolves once this device's copy holds every change made so far to the workspace document (or its store gave up). */
  whenDocStored(): Promise<void> {
    return this.metaPersistence?.whenStored?.() ?? Promise.resolve();
  }

  /**
   * Opens the file's document for as long as the hold lasts. Once nothing
   * holds it and what was written to it has been answered, it is closed;
   * with `follow` its service subscription stays, and a change that arrives
   * for it opens it again.
   */
  holdFile(path: string, opts: { follow?: boolean; brief?: boolean } = {}): FileHold {
    return this.files.holdFile(path, opts);
  }

  /** Called with every file document this client opens (whoever asked for it); returns the remover. */
  onFileOpen(listener: (path: string, text: Y.Text) => void): () => void {
    return this.files.onFileOpen(listener);
  }

  /**
   * Null while a reader that goes through many files (the disk mirror's
   * first pass) may open the next one; else what resolves once it may. It
   * waits while a file a screen or an app opened waits for its catch-up,
   * which would otherwise arrive behind the catch-ups of all the files the
   * reader asked for; and while the writes of file copies lag behind the
   * page's storage, so that what it wrote does not pile up.
   */
  holdBack(): Promise<void> | null {
    if (this.screenWaits.size > 0) return Promise.all([...this.screenWaits]).then(() => undefined);
    return this.fileStorage?.backlogAbove(STORAGE_BACKLOG_OPS) ?? null;
  }

  /** Whether documents nobody holds are closed: only with a copy on this device to open them from again. */
  get releasesFiles(): boolean {
    return !!this.persistenceFactory;
  }

  /** Whether the path's document is open now (for tests and diagnostics). */
  isFileOpen(path: string): boolean {
    return this.files.has(path);
  }

  whenFileLoaded(path: string): Promise<void> {
    return this.files.whenFileLoaded(path);
  }

  /** False while an open file's copy on this device is still being read into its document. */
  isFileLoaded(path: string): boolean {
    return this.files.get(path)?.ready ?? true;
  }

  /** The open document of a path, if any (for the file operations and the editor). */
  fileDoc(path: string): Y.Doc | null {
    return this.files.get(path)?.doc ?? null;
  }

  subscribeFileAwareness(path: string): awarenessProtocol.Awareness {
    this.subscribeFile(path);
    return this.fileAwareness(path)!;
  }

  /**
   * The presence of an open file's document, made when first asked; null
   * while the document is not open. It ends with the document, so whoever
   * uses it holds the document open meanwhile.
   */
  fileAwareness(path: string): awarenessProtocol.Awareness | null {
    const f = this.files.get(path);
    if (!f) return null;
    if (f.awareness) return f.awareness;
    const aw = new awarenessProtocol.Awareness(f.doc);
    f.awareness = aw;
    aw.on('update', (change: { added: number[]; updated: number[]; removed: number[] }, origin: unknown) => {
      if (origin === REMOTE_ORIGIN) return;
      const key = this.encryption.key;
      if (!key || !f.wireId || !this.isOpen()) return;
      const clients = [...change.added, ...change.updated, ...change.removed];
      if (clients.length === 0) return;
      this.send(e2eeAwarenessMessage(key, f.wireId, awarenessProtocol.encodeAwarenessUpdate(aw, clients)));
    });
    return aw;
  }

  unsubscribeFile(path: string): void {
    this.files.unsubscribeFile(path);
  }

  purgeFileLocal(path: string): Promise<void> {
    return this.files.purgeFileLocal(path);
  }

  /**
   * Another device's entry for a path replaced one made here at the same
   * moment: that file is kept beside the path under a conflict name, and an
   * open document of it goes there with it.
   */
  private keepConcurrentCreations(event: Y.YMapEvent<Y.Map<unknown>>): void {
    const kept = keepLostEntries(this.doc, lostEntries(event as Y.YMapEvent<unknown>));
    for (const { from, to, fileId } of kept) {
      this.log(`[sync] ${from} was also created on another device at the same time; this device's file is kept as ${to}`);
      const f = this.files.get(from);
      if (f && f.wireId === fileId) this.files.moveOpenFile(f, to);
      else if (!f) this.files.moveStoredFile(from, to, fileId);
    }
  }

  /**
   * Another device deleted files whose changes made or received here it had
   * not seen: each such file is kept beside its old path under the conflict
   * name, with its text as this device has it. The document of any other
   * deleted file closes, so that a write at its path makes a new file.
   */
  private keepUnseenEdits(event: Y.YMapEvent<Y.Map<unknown>>): void {
    const key = this.encryption.key;
    const meta = fileMetaMap(this.doc);
    for (const { path, fileId } of deletedEntries(event as Y.YMapEvent<unknown>)) {
      const seen = seenAtDelete(this.doc, fileId);
      if (!key || !seen) {
        this.files.fileDeleted(path, fileId);
        continue;
      }
      const keptId = keptFileId(key, fileId);
      const target = (state: Uint8Array): string | null => {
        if (this.stopped) return null;
        // Another device that held changes of it kept it first: what this
        // one holds goes into that file too (what both had merges once).
        for (const p of meta.keys()) if (readFileId(this.doc, p) === keptId) return p;
        const to = conflictPath(path, conflictLabel(fileId), (p) => meta.has(p));
        const scratch = new Y.Doc();
        Y.applyUpdate(scratch, state);
        const sizeBytes = byteLength(scratch.getText(FILE_CONTENT_KEY).toString());
        scratch.destroy();
        this.doc.transact(() => {
          const m = new Y.Map<unknown>();
          m.set('fileId', keptId);
          m.set('sizeBytes', sizeBytes);
          m.set('version', 1);
          meta.set(to, m);
        });
        return to;
      };
      void this.files
        .keepUnseenEdits(path, fileId, (state) => holdsUnseen(state, seen), target)
        .then((to) => {
          if (to) this.log(`[sync] ${path} was deleted on another device that had not seen its latest changes; they are kept as ${to}`);
          else this.files.fileDeleted(path, fileId);
        })
        .catch((err) => this.log(`[sync] could not keep the changes of ${path} deleted elsewhere: ${String(err)}`));
    }
  }

  /**
   * Two devices renamed one file at once, to different names: every device
   * keeps the name that sorts first (a conflict name last). The other goes when its text is the
   * same (nothing is lost with it; a device holding changes of it that this
   * one has not seen keeps them, as for any delete); a text that differs is
   * kept under both names.
   */
  private settleConcurrentRenames(event: Y.YMapEvent<Y.Map<unknown>>): void {
    const meta = fileMetaMap(this.doc);
    const marks = new Set<string>();
    event.changes.keys.forEach((change, path) => {
      if (change.action === 'delete') return;
      const from = readFileMeta(this.doc, path)?.renamedFrom;
      if (typeof from === 'string' && from) marks.add(from);
    });
    if (marks.size === 0) return;
    const byMark = new Map<string, string[]>();
    for (const path of meta.keys()) {
      const from = readFileMeta(this.doc, path)?.renamedFrom;
      if (typeof from === 'string' && marks.has(from)) byMark.set(from, [...(byMark.get(from) ?? []), path]);
    }
    for (const paths of byMark.values()) {
      if (paths.length < 2) continue;
      // A conflict name made when both chose the same new name goes before the name itself.
      const conflicted = (p: string) => (p.includes(' (conflict ') ? 1 : 0);
      const [keep, ...others] = paths.sort((x, y) => conflicted(x) - conflicted(y) || (x < y ? -1 : x > y ? 1 : 0));
      for (const other of others) void this.dropSameRename(keep, other);
    }
  }

  private async dropSameRename(keep: string, other: string): Promise<void> {
    const ids = [readFileId(this.doc, keep), readFileId(this.doc, other)];
    const holds = [this.holdFile(keep), this.holdFile(other)];
    const watching: (() => void)[] = [];
    try {
      // A file just made elsewhere may reach the service after its entry: each text is awaited to its recorded size.
      const whole = (path: string, text: Y.Text) =>
        new Promise<void>((resolve) => {
          const check = () => {
            if (byteLength(text.toString()) < (readFileMeta(this.doc, path)?.sizeBytes ?? 0)) return;
            text.unobserve(check);
            resolve();
          };
          text.observe(check);
          watching.push(() => text.unobserve(check));
          check();
        });
      const caughtUp = Promise.all(
        [keep, other].map((p, i) => this.whenFileLoaded(p).then(() => this.whenFileSynced(p)).then(() => whole(p, holds[i].text))),
      );
      let timer: ReturnType<typeof setTimeout> | null = null;
      const late = new Promise<boolean>((r) => (timer = setTimeout(() => r(false), RENAME_SETTLE_WAIT_MS)));
      const arrived = await Promise.race([caughtUp.then(() => true), late]);
      if (timer) clearTimeout(timer);
      if (this.stopped || !arrived) return;
      // Only as both entries still stand as they were.
      if (readFileId(this.doc, keep) !== ids[0] || readFileId(this.doc, other) !== ids[1]) return;
      const [kept, dropped] = holds.map((h) => h.text);
      if (!kept.doc || !dropped.doc || kept.doc.isDestroyed || dropped.doc.isDestroyed) return;
      if (kept.toString() !== dropped.toString()) {
        this.log(`[sync] one file was renamed on two devices at once, to ${keep} and ${other}; both are kept, as their texts differ`);
        return;
      }
      removeFileSeen(this.doc, other, ids[1], Y.encodeStateVector(dropped.doc));
      this.log(`[sync] one file was renamed on two devices at once, to ${keep} and ${other}; ${keep} is kept on every device`);
    } finally {
      for (const stop of watching) stop();
      for (const h of holds) h.release();
    }
    if (!fileMetaMap(this.doc).has(other)) await this.purgeFileLocal(other);
  }

  onFileExternal(listener: (path: string) => void): () => void {
    this.externalListeners.add(listener);
    return () => this.externalListeners.delete(listener);
  }

  getFileText(path: string): string | undefined {
    return this.files.get(path)?.text.toString();
  }

  getFilePaths(): string[] {
    return [...fileMetaMap(this.doc).keys()];
  }

  fileUsageIndex(): { path: string; fileId: string }[] {
    return this.getFilePaths().map((path) => ({ path, fileId: readFileId(this.doc, path) ?? path }));
  }

  /**
   * The file id that stands for a path in presence, or null while the path
   * has none here: presence alone must never make an entry.
   */
  activeFileMarker(path: string): string | null {
    const id = readFileId(this.doc, path);
    if (id) this.docs.notePath(id, path);
    return id;
  }

  resolveActiveFile(marker: string): string | null {
    return this.pathOfWireId(marker);
  }
}

/**
 * The sync socket's address: the service base with its web scheme swapped for
 * the socket scheme, "/sync/" + workspace id, and the bearer token as a query
 * parameter (browsers cannot set headers on a socket).
 */
export function syncSocketAddress(serverUrl: string, workspaceId: string, token: string): string {
  const base = serverUrl.replace(/\/+$/, '').replace(/^http(s?):/i, (_m, s: string) => `ws${s}:`);
  return `${base}/sync/${encodeURIComponent(workspaceId)}?token=${encodeURIComponent(token)}`;
}
