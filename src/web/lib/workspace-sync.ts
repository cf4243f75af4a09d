// One workspace kept in sync over its socket: the workspace document, the
// documents of open files, their copies on this device, sealed and signed
// frames, acknowledgement tracking, presence, heartbeat and reconnection.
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
  applyE2eeDeliver,
  e2eeAwarenessMessage,
  e2eeSnapshotMessages,
  e2eeUpdateMessages,
  type FrameAuthor,
} from '../../shared/e2ee-protocol.ts';
import { MAX_E2EE_FRAME_BYTES, MAX_E2EE_STORED_BYTES } from '../../shared/limits.ts';
import { FILE_CONTENT_KEY, ensureFileId, fileMetaMap, readFileId, workspaceWireId } from '../../shared/workspace-meta.ts';
import { appOfPath, scopeIdForPath } from '../../shared/scope-id.ts';
import {
  DEFAULT_DB_PREFIX,
  MAX_SEQ_KEY,
  STORED_FILE_ID_KEY,
  SYNCED_SV_KEY,
  documentDatabaseName,
} from './local-stores.ts';
import { deleteFileCopy } from './sync/file-store.ts';
import { AckLedger } from './ack-ledger.ts';
import { SyncConnection, defaultPageEvents, defaultSocket, type PageEvents, type SocketFactory } from './sync/connection.ts';
import { PERSIST_DEBOUNCE_MS, PersistedValues, defaultPersistence, type DocPersistence, type PersistenceFactory } from './sync/persistence.ts';
import { isEmptyState, peersOf, presenceColors, samePeers, type Peer } from './sync/presence.ts';
import { bounded } from './sync/roster.ts';
import {
  asBuffer,
  coversRanges,
  decodeRanges,
  decodeSv,
  encodeRanges,
  fullState,
  maxSv,
  rangesOf,
  unionRanges,
  type Known,
  type Ranges,
} from './sync/known-state.ts';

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
import { assertNewWorkspacePath } from '../../shared/workspace-path.ts';
import { keepLostEntries, lostEntries } from '../../shared/create-conflicts.ts';

export const BATCH_INTERVAL_MS = 250;
/**
 * The known state is written in the task after it changes, not after the
 * debounce. The local copy stores each document update at once, so a page
 * that goes away within the debounce (a reload, the program quitting, where
 * no stop runs) would come back holding updates its stored known state
 * lacks, and offer the service again what it already stores. Changes within
 * one task still cost one write.
 */
export const KNOWN_PERSIST_DELAY_MS = 0;
export const BATCH_GROUP_BYTES = MAX_E2EE_FRAME_BYTES - 32 * 1024;
export const DECRYPT_FAILURE_LIMIT = 3;
/**
 * How long a document nobody holds stays open after its last use: a file's
 * entry, its catch-up and its first frames come in a burst, and each would
 * otherwise open the document's copy again.
 */
export const RELEASE_IDLE_MS = 3_000;
/** How long the first connection waits for the local copy of the workspace. */
export const LOCAL_COPY_WAIT_MS = 3_000;

/**
 * Stored beside the acknowledged state vector: the deletions the service is
 * known to hold, as a flat list of client, clock and length triples. A state
 * vector alone cannot tell an unsent deletion from one already stored.
 */
export const SYNCED_DS_KEY = 'tq:e2ee:syncedDs';

/** The encryption option: workspace key, signing identity and who may sign. */
export interface SyncEncryption {
  key: Uint8Array | null;
  author: FrameAuthor | null;
  trustedSignKeys?: ReadonlySet<string> | null;
  refreshTrustedKeys?: (() => Promise<ReadonlySet<string>>) | null;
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
  peers: Peer[];
}


interface DocState {
  doc: Y.Doc;
  path: string | null;
  appliedSeq: number;
  maxSeq: number | null;
  /** What the service is known to hold; empty when nothing is known. */
  known: Known;
  /** What the service answered of this document's frames on the current socket. */
  acks: AckLedger<Known>;
  /** Raises `known` with what the service delivered (remote transactions). */
  onTransaction: (tr: Y.Transaction) => void;
  synced: boolean;
  lostRetried: boolean;
  failures: number;
  persistence: DocPersistence | null;
  /** The values kept beside its local copy, written after their debounce. */
  values: PersistedValues;
  /** Callers waiting for the service's catch-up of this document. */
  syncedWaiters: (() => void)[];
}

interface FileState {
  path: string;
  doc: Y.Doc;
  text: Y.Text;
  wireId: string | null;
  awareness: awarenessProtocol.Awareness | null;
  batch: Uint8Array[];
  /** The deletions of the batched updates. */
  batchDs: Ranges;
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

export class WorkspaceSync {
  readonly workspaceId: string;
  readonly doc: Y.Doc;
  readonly awareness: awarenessProtocol.Awareness;
  readonly metaWireId: string;

  private readonly opts: WorkspaceSyncOptions;
  private readonly createSocket: SocketFactory;
  private readonly persistenceFactory: PersistenceFactory | null;
  private readonly dbPrefix: string;
  private readonly log: (message: string) => void;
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
    peers: [],
  };
  private listeners = new Set<() => void>();
  private externalListeners = new Set<(path: string) => void>();

  private docs = new Map<string, DocState>();
  private files = new Map<string, FileState>();
  private wirePaths = new Map<string, string>();
  private assembler = new ChunkAssembler(MAX_E2EE_STORED_BYTES);
  private xferId = 0;

  private readonly conn: SyncConnection;
  private stopped = false;
  private started = false;
  private removePageEvents: (() => void) | null = null;
  private metaPersistence: DocPersistence | null = null;
  /**
   * Whether this run's copy of the workspace document can tell a new path
   * from one whose entry has not arrived yet: its first catch-up was
   * applied, or (offline by design) its local copy was read.
   */
  private metaSettled = false;
  private readonly onMetaUpdate: (update: Uint8Array, origin: unknown, doc: Y.Doc, tr: Y.Transaction) => void;
  private readonly onFileMapChange: (event: Y.YMapEvent<Y.Map<unknown>>, tr: Y.Transaction) => void;
  /** Paths whose local copy is being deleted; opening one again waits for that. */
  private purging = new Map<string, Promise<void>>();
  /** Paths whose local copy is being closed; opening one again waits for that. */
  private closing = new Map<string, Promise<void>>();
  /** Released file documents by wire id (their service subscriptions stay). */
  private released = new Map<string, Released>();
  /** The socket attempt on which each wire id was last subscribed. */
  private subscribedOn = new Map<string, number>();
  private openListeners = new Set<(path: string, text: Y.Text) => void>();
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
    this.log = opts.log ?? ((m) => console.warn(m));
    const enc = opts.encryption ?? { key: null, author: null };
    this.encryption = { ...enc, refreshTrustedKeys: bounded(enc.refreshTrustedKeys) };
    this.awareness = new awarenessProtocol.Awareness(this.doc);
    this.onMetaUpdate = (update, origin, _doc, tr) => this.metaChanged(update, origin, tr);
    this.onFileMapChange = (event, tr) => {
      if (tr.origin === REMOTE_ORIGIN) this.keepConcurrentCreations(event);
    };
    this.onAwarenessUpdate = (change) => this.workspacePresenceChanged(change);
    this.conn = new SyncConnection(opts.wsUrl, this.createSocket, {
      canConnect: () => !this.state.syncDisabled && this.canConnect(),
      opened: () => this.opened(),
      lost: (code) => this.lost(code),
      receive: (data) => this.receive(data),
      log: (m) => this.log(m),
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
   * Frames sent and not yet answered, plus file changes waiting for their
   * batch: 0 means the service has answered everything this client sent.
   * Tools wait for it before they exit.
   */
  pendingSubmits(): number {
    let n = 0;
    for (const st of this.docs.values()) n += st.acks.pending;
    for (const f of this.files.values()) n += f.batch.length;
    return n;
  }

  /** Resolves once every message received so far has been handled. */
  idle(): Promise<void> {
    return this.conn.idle();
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

  setUser(user: SyncUser | null): void {
    if (!user) {
      this.awareness.setLocalStateField('user', null);
      return;
    }
    const id = String(user.id ?? '');
    this.awareness.setLocalStateField('user', { ...user, ...presenceColors(id) });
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
      workspaceLoaded: false,
    });
    this.metaSettled = false;
    const meta = this.register(this.metaWireId, this.doc, null);
    this.doc.on('update', this.onMetaUpdate);
    fileMetaMap(this.doc).observe(this.onFileMapChange);
    this.awareness.on('update', this.onAwarenessUpdate);

    const p = this.persistenceFactory?.(documentDatabaseName(this.workspaceId, null, this.dbPrefix), this.doc) ?? null;
    this.metaPersistence = p;
    meta.persistence = p;
    let loaded: Promise<void> = Promise.resolve();
    if (!p) {
      this.setState({ workspaceLoaded: true });
      if (!this.canConnect()) this.settleMeta();
    } else {
      loaded = p.whenSynced
        .then(async () => {
          if (this.stopped) return;
          const [sv, ds, seq] = await Promise.all([p.get(SYNCED_SV_KEY), p.get(SYNCED_DS_KEY), p.get(MAX_SEQ_KEY)]);
          this.learnStored(meta, sv, ds);
          if (meta.maxSeq === null && typeof seq === 'number') meta.maxSeq = seq;
        })
        .catch((err) => this.log(`[sync] could not read the local copy of the workspace: ${String(err)}`))
        .finally(() => {
          if (this.stopped) return;
          this.setState({ workspaceLoaded: true });
          if (!this.canConnect()) this.settleMeta();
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
    this.removePageEvents?.();
    this.removePageEvents = null;
    for (const f of [...this.files.values()]) this.closeFile(f, { sendUnsub: false });
    this.doc.off('update', this.onMetaUpdate);
    fileMetaMap(this.doc).unobserve(this.onFileMapChange);
    this.awareness.off('update', this.onAwarenessUpdate);
    const meta = this.docs.get(this.metaWireId);
    if (meta) this.flushPersisted(meta);
    void this.metaPersistence?.destroy();
    this.metaPersistence = null;
    for (const st of this.docs.values()) {
      st.doc.off('afterTransaction', st.onTransaction);
      this.releaseSyncedWaiters(st);
    }
    this.docs.clear();
    this.wirePaths.clear();
    this.released.clear();
    this.subscribedOn.clear();
    this.closing.clear();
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

  private register(wireId: string, doc: Y.Doc, path: string | null): DocState {
    let st = this.docs.get(wireId);
    if (!st) {
      const created: DocState = {
        doc,
        path,
        appliedSeq: 0,
        maxSeq: null,
        known: { sv: new Map(), ds: new Map() },
        acks: new AckLedger<Known>(),
        onTransaction: (tr) => this.remoteApplied(created, tr),
        synced: false,
        lostRetried: false,
        failures: 0,
        persistence: null,
        values: new PersistedValues(() => created.persistence),
        syncedWaiters: [],
      };
      st = created;
      doc.on('afterTransaction', st.onTransaction);
      this.docs.set(wireId, st);
    }
    if (path !== null) this.wirePaths.set(wireId, path);
    return st;
  }

  private unregister(wireId: string): void {
    const st = this.docs.get(wireId);
    if (!st) return;
    st.doc.off('afterTransaction', st.onTransaction);
    this.docs.delete(wireId);
  }

  /**
   * Whatever the service delivered is stored there, so it joins the known
   * state: a catch-up after a restart then offers only this device's own
   * unacknowledged changes, not what it received. A client's clock only
   * moves when the new run starts within what is already known, so a local
   * change not yet acknowledged is never counted by accident.
   */
  private remoteApplied(st: DocState, tr: Y.Transaction): void {
    if (tr.origin !== REMOTE_ORIGIN) return;
    let sv: Map<number, number> | null = null;
    for (const [client, after] of tr.afterState) {
      const before = tr.beforeState.get(client) ?? 0;
      const known = st.known.sv.get(client) ?? 0;
      if (after > before && before <= known && after > known) {
        sv ??= new Map(st.known.sv);
        sv.set(client, after);
      }
    }
    const deleted = rangesOf(tr.deleteSet);
    const ds = deleted.size > 0 && !coversRanges(st.known.ds, deleted) ? unionRanges(st.known.ds, deleted) : null;
    if (!sv && !ds) return;
    st.known = { sv: sv ?? st.known.sv, ds: ds ?? st.known.ds };
    this.persistKnown(st);
  }

  private learn(st: DocState, add: Known): void {
    st.known = { sv: maxSv(st.known.sv, add.sv), ds: unionRanges(st.known.ds, add.ds) };
    this.persistKnown(st);
  }

  /** The stored known state joins what this run already learnt (both are held by the service). */
  private learnStored(st: DocState, sv: unknown, ds: unknown): void {
    st.known = { sv: maxSv(st.known.sv, decodeSv(sv)), ds: unionRanges(st.known.ds, decodeRanges(ds)) };
  }

  private forgetKnown(st: DocState): void {
    st.known = { sv: new Map(), ds: new Map() };
    this.persist(st, SYNCED_SV_KEY, undefined, KNOWN_PERSIST_DELAY_MS);
    this.persist(st, SYNCED_DS_KEY, undefined, KNOWN_PERSIST_DELAY_MS);
  }

  private persistKnown(st: DocState): void {
    // Encoded when written: many deliveries in one task cost one encoding.
    this.persist(st, SYNCED_SV_KEY, () => asBuffer(Y.encodeStateVector(st.known.sv)), KNOWN_PERSIST_DELAY_MS);
    this.persist(st, SYNCED_DS_KEY, () => encodeRanges(st.known.ds), KNOWN_PERSIST_DELAY_MS);
  }

  /** Whether the document holds anything the service is not known to hold. */
  private hasUnknown(st: DocState): boolean {
    const now = fullState(st.doc);
    for (const [client, clock] of now.sv) if (clock > (st.known.sv.get(client) ?? 0)) return true;
    return !coversRanges(st.known.ds, now.ds);
  }

  private unknownUpdate(st: DocState): Uint8Array {
    return Y.encodeStateAsUpdate(st.doc, Y.encodeStateVector(st.known.sv));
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

  private opened(): void {
    for (const st of this.docs.values()) {
      st.synced = false;
      st.acks.reset();
      st.lostRetried = false;
    }
    this.assembler.clear();
    this.setState({ connected: true });

    this.sendSub(this.metaWireId, this.docs.get(this.metaWireId)?.appliedSeq ?? 0);
    for (const f of this.files.values()) {
      if (!f.ready) continue;
      const wireId = this.fileWireId(f);
      if (!wireId) continue;
      this.sendSub(wireId, this.docs.get(wireId)?.appliedSeq ?? 0);
    }
    for (const [wireId, r] of this.released) this.sendSub(wireId, r.appliedSeq);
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
    for (const f of [...this.files.values()]) if (f.releasing) this.maybeRelease(f);
  }

  private sendSub(wireId: string, sinceSeq: number): void {
    if (!this.isOpen()) return;
    this.send(encodeE2eeSub(wireId, sinceSeq));
    this.subscribedOn.set(wireId, this.conn.attempt);
  }

  /** The socket closed (`code`) or is being replaced (null): nothing is synced on it any more. */
  private lost(code: number | null): void {
    for (const st of this.docs.values()) st.synced = false;
    this.setState({ connected: false });
    if (!this.stopped && code === SYNC_DISABLED_CLOSE_CODE) this.setState({ syncDisabled: true });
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
    this.sendFrame(wireId, st, Y.encodeStateAsUpdate(st.doc), true, fullState(st.doc), true);
  }

  /** The note of an incremental frame: the document's clocks now, and the frame's own deletions. */
  private noteOf(doc: Y.Doc, ds: Ranges): Known {
    return { sv: Y.decodeStateVector(Y.encodeStateVector(doc)), ds };
  }

  private metaChanged(update: Uint8Array, origin: unknown, tr: Y.Transaction): void {
    if (origin === REMOTE_ORIGIN) return;
    const st = this.docs.get(this.metaWireId);
    if (!st || !st.synced || !this.isOpen() || !this.canSeal()) return;
    this.sendFrame(this.metaWireId, st, update, false, this.noteOf(this.doc, rangesOf(tr.deleteSet)));
  }

  private fileChanged(f: FileState, update: Uint8Array, origin: unknown, tr: Y.Transaction): void {
    if (f.idleTimer) {
      // Used again: the idle time starts over.
      this.cancelIdle(f);
      this.maybeRelease(f);
    }
    if (origin === REMOTE_ORIGIN || !f.wireId) return;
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
      else if (f.releasing) this.maybeRelease(f);
    };
    f.timer = setTimeout(tick, BATCH_INTERVAL_MS);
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
    groups.forEach((g, i) => {
      const merged = g.length === 1 ? g[0] : Y.mergeUpdates(g);
      const last = i === groups.length - 1;
      this.sendFrame(f.wireId!, st, merged, false, last ? this.noteOf(f.doc, deleted) : null);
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

  private async receive(data: unknown): Promise<void> {
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : data instanceof Uint8Array ? data : null;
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
          return await this.deliver(readE2eeDeliver(bytes));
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
              const path = this.wirePaths.get(wireId);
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
          const r = this.released.get(m.fileId);
          if (r && !this.docs.has(m.fileId)) return await this.releasedSynced(m.fileId, r, m.seq);
          return this.synced(m.fileId, m.seq);
        }
        case MSG_E2EE_ACK: {
          const m = readE2eeAck(bytes);
          return this.acked(m.fileId, m.seq);
        }
        case MSG_E2EE_NACK: {
          const m = readE2eeNack(bytes);
          return this.nacked(m.fileId, m.reason);
        }
        case MSG_E2EE_SNAPSHOT_REQ: {
          const { fileId } = readE2eeSnapshotReq(bytes);
          const hold = this.docs.has(fileId) ? null : await this.reopen(fileId);
          try {
            const st = this.docs.get(fileId);
            if (st && this.isOpen() && this.canSeal()) this.sendSnapshot(fileId, st);
          } finally {
            hold?.release();
          }
          return;
        }
        default:
          return;
      }
    } catch (err) {
      this.log(`[sync] dropped a malformed message of kind ${kind}: ${String(err)}`);
    }
  }

  private async deliver(msg: E2eeDeliver): Promise<void> {
    if (!this.encryption.key) return;
    // A change for a released document opens it (its local copy first), applies and lets go.
    const hold = this.docs.has(msg.fileId) ? null : await this.reopen(msg.fileId);
    try {
      await this.deliverOpen(msg);
    } finally {
      hold?.release();
    }
  }

  private async deliverOpen(msg: E2eeDeliver): Promise<void> {
    const key = this.encryption.key;
    if (!key) return;
    const r = await applyE2eeDeliver(key, msg, (wireId) => this.docs.get(wireId)?.doc ?? null, this.encryption);
    if (r.status === 'no-doc') return;
    const st = this.docs.get(r.fileId);
    if (!st) return;
    if (r.status === 'applied') {
      st.appliedSeq = Math.max(st.appliedSeq, r.seq);
      this.raiseMaxSeq(st, r.seq);
      st.failures = 0;
      if (this.state.decryptFailed && [...this.docs.values()].every((d) => d.failures === 0)) {
        this.setState({ decryptFailed: false });
      }
      return;
    }
    st.failures++;
    this.log(`[sync] e2ee ${r.status} for wire id ${r.fileId} (seq ${r.seq}, ${st.failures} consecutive)`);
    if (st.failures >= DECRYPT_FAILURE_LIMIT) this.setState({ decryptFailed: true });
  }

  private raiseMaxSeq(st: DocState, seq: number): void {
    if (st.maxSeq === null || seq > st.maxSeq) {
      st.maxSeq = seq;
      this.persist(st, MAX_SEQ_KEY, seq);
    }
  }

  private synced(wireId: string, seq: number): void {
    const st = this.docs.get(wireId);
    if (!st) return;
    let forceSnapshot = false;
    if (st.maxSeq !== null && seq < st.maxSeq) {
      this.log(
        `[sync] e2ee ROLLBACK detected for wire id ${wireId}: server caught up to seq ${seq} but this device has seen ${st.maxSeq}`,
      );
      this.setState({ rollbackDetected: true });
      // The service lost frames it had acknowledged. What it acknowledged is
      // no proof it still holds it, so forget that and resend the whole state.
      this.forgetKnown(st);
      st.maxSeq = seq;
      this.persist(st, MAX_SEQ_KEY, seq);
      st.appliedSeq = Math.min(st.appliedSeq, seq);
      forceSnapshot = true;
    } else {
      this.raiseMaxSeq(st, seq);
    }
    if (this.canSeal() && this.isOpen()) {
      // Only what the service is not known to hold goes out. Every update
      // carries the document's whole delete set, so its length alone cannot
      // tell whether anything is new.
      if (this.hasUnknown(st)) {
        if (seq === 0 || forceSnapshot) this.sendSnapshot(wireId, st);
        else this.sendFrame(wireId, st, this.unknownUpdate(st), false, fullState(st.doc), true);
      } else {
        this.learn(st, fullState(st.doc));
      }
    }
    st.synced = true;
    this.releaseSyncedWaiters(st);
    if (wireId === this.metaWireId) this.settleMeta();
  }

  /** Open files whose id waited for the workspace document get it now. */
  private settleMeta(): void {
    if (this.metaSettled) return;
    this.metaSettled = true;
    for (const f of [...this.files.values()]) {
      if (!f.wireId && f.ready) {
        this.bindLate(f).catch((err) => this.log(`[sync] could not read the local copy of ${f.path}: ${String(err)}`));
      }
    }
  }

  /** The wire id of an open file that had none, its stored sync state, and its subscription. */
  private async bindLate(f: FileState): Promise<void> {
    if (!this.encryption.key || this.files.get(f.path) !== f || f.wireId) return;
    let id: string;
    try {
      id = this.mintWireId(f.path);
    } catch (err) {
      this.log(String(err));
      return;
    }
    f.wireId = id;
    const st = this.register(id, f.doc, f.path);
    st.persistence = f.persistence;
    await this.loadStoredState(f, st);
    if (this.files.get(f.path) !== f || f.wireId !== id) return;
    this.sendSub(id, st.appliedSeq);
  }

  /** Reads the acknowledgement state kept with the file's local copy into its document state. */
  private async loadStoredState(f: FileState, st: DocState): Promise<void> {
    const p = f.persistence;
    if (!p || !f.wireId) return;
    const stored = await p.get(STORED_FILE_ID_KEY);
    if (stored !== undefined && stored !== f.wireId) {
      // The acknowledgement state on this device belongs to an earlier
      // file at this path; using it would skip what the service lacks.
      await Promise.all([p.del(SYNCED_SV_KEY), p.del(SYNCED_DS_KEY), p.del(MAX_SEQ_KEY)]);
      await p.set(STORED_FILE_ID_KEY, f.wireId);
    } else {
      if (stored === undefined) await p.set(STORED_FILE_ID_KEY, f.wireId);
      const [sv, ds, seq] = await Promise.all([p.get(SYNCED_SV_KEY), p.get(SYNCED_DS_KEY), p.get(MAX_SEQ_KEY)]);
      this.learnStored(st, sv, ds);
      if (st.maxSeq === null && typeof seq === 'number') st.maxSeq = seq;
    }
  }

  private releaseSyncedWaiters(st: DocState): void {
    const waiters = st.syncedWaiters;
    st.syncedWaiters = [];
    for (const w of waiters) w();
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
    if (!st) return;
    const note = st.acks.acked();
    // Our own stored frames count as seen: a service that later reports less
    // has lost them, and the rollback check must be able to tell.
    this.raiseMaxSeq(st, seq);
    if (note) this.learn(st, note);
    this.recheckRelease(wireId);
  }

  private nacked(wireId: string, reason: number): void {
    const st = this.docs.get(wireId);
    const path = this.pathOfWireId(wireId);
    this.log(
      `[sync] server rejected an encrypted submit for ${path ?? `wire id ${wireId}`} (reason ${reason}) — this change did not sync`,
    );
    if (!st) return;
    st.acks.nacked();
    if (reason === E2EE_NACK_TRANSFER_LOST && !st.lostRetried && this.canSeal() && this.isOpen()) {
      st.lostRetried = true;
      if (this.hasUnknown(st)) {
        this.sendFrame(wireId, st, this.unknownUpdate(st), false, fullState(st.doc), true);
        return;
      }
    }
    this.setState({ submitRejected: true, submitRejectedFile: path, submitRejectedReason: reason });
    this.recheckRelease(wireId);
  }

  private recheckRelease(wireId: string): void {
    const path = this.wirePaths.get(wireId);
    const f = path !== undefined ? this.files.get(path) : undefined;
    if (f && f.wireId === wireId && f.releasing) this.maybeRelease(f);
  }

  /**
   * The catch-up of a released document. One that is known to hold nothing
   * the service lacks and saw no lost history stays closed; any other is
   * opened and caught up as an open one would be.
   */
  private async releasedSynced(wireId: string, r: Released, seq: number): Promise<void> {
    if (!r.dirty && r.maxSeq !== null && seq >= r.maxSeq) {
      if (seq > r.maxSeq) {
        r.maxSeq = seq;
        r.maxSeqUnsaved = true;
      }
      r.syncedAttempt = this.conn.attempt;
      return;
    }
    const hold = await this.reopen(wireId);
    try {
      if (this.docs.has(wireId)) this.synced(wireId, seq);
    } finally {
      hold?.release();
    }
  }

  /**
   * Opens a released document again from its local copy, held until the
   * returned hold is let go; null when it is no longer a file here (deleted,
   * or its path now holds another file), whose subscription then ends.
   */
  private async reopen(wireId: string): Promise<FileHold | null> {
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

  private forgetReleased(wireId: string): void {
    if (!this.released.delete(wireId)) return;
    if (this.isOpen()) this.send(encodeFileUnsub(wireId));
    this.subscribedOn.delete(wireId);
  }

  // ---- persisted values --------------------------------------------------------------------------

  private persist(st: DocState, key: string, value: unknown, delayMs = PERSIST_DEBOUNCE_MS): void {
    if (st.persistence) st.values.set(key, value, delayMs);
  }

  /** Writes what waits for its debounce now: the copy is about to close. */
  private flushPersisted(st: DocState): void {
    st.values.flush();
  }

  // ---- files -------------------------------------------------------------------------------------

  private pathOfWireId(wireId: string): string | null {
    const known = this.wirePaths.get(wireId);
    if (known !== undefined) return known;
    for (const [path, entry] of fileMetaMap(this.doc).entries()) {
      // Older documents hold plain objects where newer ones hold maps.
      const id = entry instanceof Y.Map ? entry.get('fileId') : (entry as { fileId?: unknown } | null | undefined)?.fileId;
      if (id === wireId) {
        this.wirePaths.set(wireId, path);
        return path;
      }
    }
    return null;
  }

  private mintWireId(path: string): string {
    const existing = readFileId(this.doc, path);
    if (existing) return existing;
    const key = this.encryption.key;
    if (!key && appOfPath(path) !== null) {
      throw new Error(`[sync] the workspace key is not ready; cannot create ${path} yet`);
    }
    // Every writer (the file actions, imports, agents, apps) makes its entry here.
    assertNewWorkspacePath(path);
    return ensureFileId(this.doc, path, scopeIdForPath(key, path));
  }

  private fileWireId(f: FileState): string | null {
    if (!this.encryption.key || (!f.wireId && !this.metaSettled)) return f.wireId;
    let id: string;
    try {
      id = this.mintWireId(f.path);
    } catch (err) {
      // A path the rule refuses stays local and unsynced; it never gets an entry.
      this.log(String(err));
      return f.wireId;
    }
    if (id !== f.wireId) {
      // The entry was replaced (deleted and made again elsewhere): follow it.
      if (f.wireId) this.unregister(f.wireId);
      f.wireId = id;
      this.register(id, f.doc, f.path);
    }
    return id;
  }

  /** Opens the file's document and keeps it open until `unsubscribeFile`. */
  subscribeFile(path: string): Y.Text {
    const f = this.open(path);
    f.pinned = true;
    return f.text;
  }

  /**
   * Opens the file's document for as long as the hold lasts. Once nothing
   * holds it and what was written to it has been answered, it is closed;
   * with `follow` its service subscription stays, and a change that arrives
   * for it opens it again.
   */
  holdFile(path: string, opts: { follow?: boolean } = {}): FileHold {
    const f = this.open(path);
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
        this.maybeRelease(f);
      },
    };
  }

  /** Called with every file document this client opens (whoever asked for it); returns the remover. */
  onFileOpen(listener: (path: string, text: Y.Text) => void): () => void {
    this.openListeners.add(listener);
    return () => this.openListeners.delete(listener);
  }

  /** Whether documents nobody holds are closed: only with a copy on this device to open them from again. */
  get releasesFiles(): boolean {
    return !!this.persistenceFactory;
  }

  /** Whether the path's document is open now (for tests and diagnostics). */
  isFileOpen(path: string): boolean {
    return this.files.has(path);
  }

  private open(path: string): FileState {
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
    if (this.encryption.key) wireId = this.metaSettled ? this.mintWireId(path) : readFileId(this.doc, path);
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
      timer: null,
      persistence: null,
      loaded: Promise.resolve(),
      ready: false,
      onUpdate: (u, o, _d, tr) => this.fileChanged(f, u, o, tr),
      pinned: false,
      holds: 0,
      follow: false,
      releasing: false,
      idleTimer: null,
    };
    this.files.set(path, f);
    const st = wireId ? this.register(wireId, doc, path) : null;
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
      if (back.maxSeqUnsaved && back.maxSeq !== null) this.persist(st, MAX_SEQ_KEY, back.maxSeq);
    }
    doc.on('update', f.onUpdate);

    const openCopy = () => {
      const p = this.persistenceFactory?.(documentDatabaseName(this.workspaceId, path, this.dbPrefix), doc) ?? null;
      f.persistence = p;
      if (st) st.persistence = p;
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
      if (st && resumeOn === this.conn.attempt && this.isOpen() && !st.synced) {
        st.synced = true;
        this.releaseSyncedWaiters(st);
      }
      if (!f.wireId) {
        if (this.metaSettled) await this.bindLate(f);
        return;
      }
      // A document opened again after a release is still subscribed on this socket.
      if (this.encryption.key && this.subscribedOn.get(f.wireId) !== this.conn.attempt) {
        this.sendSub(f.wireId, this.docs.get(f.wireId)?.appliedSeq ?? 0);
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
      .catch((err) => this.log(`[sync] could not read the local copy of ${path}: ${String(err)}`));
    for (const l of [...this.openListeners]) l(path, text);
    return f;
  }

  /**
   * Closes a document nothing holds any more, once its local copy has been
   * read (a copy closed before that would miss what was written meanwhile)
   * and what was written to it has been sent and answered.
   */
  private cancelIdle(f: FileState): void {
    if (f.idleTimer) clearTimeout(f.idleTimer);
    f.idleTimer = null;
  }

  private maybeRelease(f: FileState, idle = false): void {
    if (this.files.get(f.path) !== f || f.pinned || f.holds > 0) {
      f.releasing = false;
      this.cancelIdle(f);
      return;
    }
    const st = f.wireId ? this.docs.get(f.wireId) : undefined;
    if (!f.ready || f.timer || f.batch.length > 0 || (st && st.acks.pending > 0)) {
      if (!f.releasing && !f.ready) void f.loaded.then(() => this.maybeRelease(f));
      f.releasing = true;
      return;
    }
    f.releasing = false;
    // Without a copy on this device a released document could only come
    // back empty: one that is followed stays open.
    if (f.follow && !this.persistenceFactory) return;
    if (f.follow && !idle) {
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
      syncedAttempt: st.synced ? this.conn.attempt : -1,
      dirty: this.hasUnknown(st),
    });
    void this.closeFile(f, { sendUnsub: false });
  }

  whenFileLoaded(path: string): Promise<void> {
    return this.files.get(path)?.loaded ?? Promise.resolve();
  }

  /** The open document of a path, if any (for the file operations and the editor). */
  fileDoc(path: string): Y.Doc | null {
    return this.files.get(path)?.doc ?? null;
  }

  subscribeFileAwareness(path: string): awarenessProtocol.Awareness {
    this.subscribeFile(path);
    const f = this.files.get(path)!;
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
    const f = this.files.get(path);
    if (!f) return;
    f.pinned = false;
    if (f.holds === 0 && !f.follow) {
      void this.closeFile(f, { sendUnsub: true });
      return;
    }
    // The presence belongs to the screen or app that let go.
    this.dropPresence(f);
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
    this.flushBatch(f);
    if (opts.sendUnsub && f.wireId) {
      if (this.isOpen()) this.send(encodeFileUnsub(f.wireId));
      this.subscribedOn.delete(f.wireId);
    }
    const st = f.wireId ? this.docs.get(f.wireId) : undefined;
    if (st && st.doc === f.doc) {
      this.flushPersisted(st);
      this.releaseSyncedWaiters(st);
      this.unregister(f.wireId!);
    }
    this.files.delete(f.path);
    const p = f.persistence;
    f.persistence = null;
    const closed = Promise.resolve(p?.destroy())
      .catch(() => undefined)
      .then(() => undefined);
    f.doc.destroy();
    if (p) {
      this.closing.set(f.path, closed);
      void closed.then(() => {
        if (this.closing.get(f.path) === closed) this.closing.delete(f.path);
      });
    }
    return closed;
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
      if (f && f.wireId === fileId) this.moveOpenFile(f, to);
    }
  }

  /**
   * Moves an open document to the path its file now has. The old path's
   * local copy holds this file's text and would be replayed into the other
   * file at that path, so it is deleted before that path opens again.
   */
  private moveOpenFile(f: FileState, to: string): void {
    const state = Y.encodeStateAsUpdate(f.doc);
    const path = f.path;
    const purged = this.closeFile(f, { sendUnsub: true })
      .then(() => deleteFileCopy(this.workspaceId, path, this.dbPrefix))
      .catch((err) => this.log(`[sync] could not delete the local copy of ${path}: ${String(err)}`));
    this.purging.set(path, purged);
    void purged.then(() => {
      if (this.purging.get(path) === purged) this.purging.delete(path);
    });
    const text = this.subscribeFile(to);
    if (text.doc) Y.applyUpdate(text.doc, state);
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
    if (id) this.wirePaths.set(id, path);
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
