// The app frame's one sync client: its copies of the workspace document and of
// the file documents the app opened, kept in step with the shell's bridge over
// window messages. It never talks to the service itself: every byte goes to
// the parent window that answered the handshake, and blob reads, blob writes
// and deletes go there as numbered requests.

import * as decoding from 'lib0/decoding';
import * as encoding from 'lib0/encoding';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as syncProtocol from 'y-protocols/sync';
import * as Y from 'yjs';
import {
  APP_RPC,
  APP_SYNC_FRAME,
  APP_SYNC_READY,
  RPC_FAILED_MESSAGE,
  SHELL_SYNC_FRAME,
  SYNC_READY_INTERVAL_MS,
  parseSyncError,
  SYNC_READY_TIMEOUT_MS,
  SYNC_TIMEOUT_MESSAGE,
  isBytes,
  parseRpcResult,
  parseSyncConfig,
  toBytes,
  type AppRpcMethod,
  type AppUser,
} from '../shared/app-messages.ts';
import { isValidScope, scopesAllow, type AppScope } from '../shared/app-scope.ts';
import { applyDiffChunked, diffRange } from '../shared/diff.ts';
import { wouldOutgrow } from '../shared/doc-size.ts';
import { byteLength, formatBytes } from '../shared/format.ts';
import { MAX_E2EE_STORED_BYTES } from '../shared/limits.ts';
import { isBlobEntry } from '../shared/ignore.ts';
import {
  FILE_CONTENT_KEY,
  MSG_AWARENESS,
  MSG_FILE_AWARENESS,
  MSG_FILE_EXTERNAL,
  MSG_FILE_SYNC,
  MSG_SYNC,
  decodeFileAwareness,
  decodeFileExternal,
  encodeFileAwareness,
  encodeFileExternal,
  encodeFileSub,
  encodeFileUnsub,
  encodeFileUpdate,
  readAwarenessMessage,
} from '../shared/sync-protocol.ts';
import { fileMetaMap, readFileMeta } from '../shared/workspace-meta.ts';
import { workspacePathProblem } from '../shared/workspace-path.ts';

/** What the client needs of the page: its window, and the parent it talks to (null at top level). */
export interface FrameHost {
  win: Window;
  parent: { postMessage(message: unknown, targetOrigin: string): void } | null;
}

export type ClientMode = 'offline' | 'realtime';
export type SessionMode = 'live' | 'demo';

interface SyncedRecord {
  promise: Promise<void>;
  resolve: () => void;
  done: boolean;
}

interface PendingRpc {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
}

export interface FileInfo {
  sizeBytes: number;
  version: number;
  kind?: 'blob';
}

export interface LogRecord {
  source: 'frame' | 'shell';
  label: string;
  detail: string;
  status: 'sent' | 'received' | 'dropped';
}

/** A first local edit waits at most this long for a file's content to arrive. */
export const READ_WAIT_MS = 1500;
const REMOTE = 'remote';


/**
 * A listener of one named event. The name decides the arguments, so a
 * listener declares those of its event (`(path: string) => …`).
 */
export type EventCallback = (...args: never[]) => void;
export class SyncClient {
  static readonly MSG_NAMES: Readonly<Record<number, string>> = Object.freeze({
    0: 'SYNC',
    1: 'AWARENESS',
    2: 'FILE_SYNC',
    3: 'FILE_SUB',
    4: 'FILE_UNSUB',
    5: 'FILE_AWARENESS',
    6: 'FILE_EXTERNAL',
  });

  workspaceId: string | null = null;
  _dataPrefix: string | null = null;
  _grants: AppScope[] = [];
  handshakeUser: AppUser | undefined = undefined;
  readonly workspaceDoc = new Y.Doc();
  readonly awareness: awarenessProtocol.Awareness;
  readonly fileDocs = new Map<string, Y.Doc>();
  readonly fileUpdateHandlers = new Map<string, (update: Uint8Array, origin: unknown) => void>();
  readonly fileAwareness = new Map<string, awarenessProtocol.Awareness>();
  readonly fileAwarenessHandlers = new Map<string, (change: AwarenessChange, origin: unknown) => void>();
  readonly fileSynced = new Map<string, SyncedRecord>();
  readonly listeners = new Map<string, Set<EventCallback>>();
  broker = false;
  brokerParent: FrameHost['parent'] = null;
  rpcSeq = 0;
  readonly rpcPending = new Map<number, PendingRpc>();
  connected = false;
  mode: ClientMode = 'offline';
  _sessionMode: SessionMode = 'live';
  serverUrl = '';
  log: ((record: LogRecord) => void) | null = null;
  /** The largest state of one file the shell stores. */
  maxFileStateBytes = MAX_E2EE_STORED_BYTES;

  private readonly host: FrameHost;
  private closeRequested = false;
  private stopListening: (() => void) | null = null;
  /** Per path, what waits on the file and must fail when the shell refuses it or the app closes it. */
  private readonly fileWaiters = new Map<string, Set<FileWaiter>>();
  /** The shell's answer that covers every change sent before it was asked for, and one asked for after it. */
  private flushing: Promise<void> | null = null;
  private flushQueued: Promise<void> | null = null;

  constructor(host: FrameHost) {
    this.host = host;
    this.awareness = new awarenessProtocol.Awareness(this.workspaceDoc);
  }

  get isLocal(): boolean {
    return false;
  }
  get sessionMode(): SessionMode {
    return this._sessionMode;
  }
  get currentWorkspaceId(): string | null {
    return this.workspaceId;
  }
  get dataPrefix(): string | null {
    return this._dataPrefix;
  }
  get grants(): AppScope[] {
    return this._grants;
  }
  get isBrokered(): boolean {
    return this.broker;
  }
  get dev(): null {
    return null;
  }

  /** What this frame may touch: its data folder read-write, and the handshake's grants. */
  get scopes(): AppScope[] {
    const own: AppScope[] = this._dataPrefix ? [{ kind: 'prefix', prefix: this._dataPrefix, mode: 'readwrite' }] : [];
    return [...own, ...this._grants];
  }

  isEmbedded(): boolean {
    const { parent, win } = this.host;
    return parent !== null && parent !== (win as unknown);
  }

  // ---- connection --------------------------------------------------------------------------

  async connect(workspaceId?: string): Promise<void> {
    if (workspaceId !== undefined) this.workspaceId = workspaceId;
    if (!this.workspaceId && this.isEmbedded()) await this.handshakeWithHost();
    if (!this.workspaceId) throw new Error('No workspaceId provided');
    if (this.broker) this.connectBroker();
  }

  /** Asks the parent for the frame's configuration until a usable one arrives, or 10 s pass. */
  handshakeWithHost(): Promise<void> {
    const { win, parent } = this.host;
    return new Promise((resolve, reject) => {
      if (!parent) {
        reject(new Error(SYNC_TIMEOUT_MESSAGE));
        return;
      }
      const post = () => {
        try {
          parent.postMessage({ type: APP_SYNC_READY }, '*');
        } catch {
          // A parent that cannot be reached now may answer a later one.
        }
      };
      const finish = () => {
        win.clearInterval(interval);
        win.clearTimeout(timer);
        win.removeEventListener('message', onMessage);
      };
      const onMessage = (event: MessageEvent) => {
        if (event.source !== (parent as unknown) || event.data == null) return;
        const config = parseSyncConfig(event.data, isValidScope);
        if (!config) return;
        finish();
        this.workspaceId = config.workspaceId;
        if (config.dataPrefix !== null) this._dataPrefix = config.dataPrefix;
        this._grants = config.grants;
        if (config.user) this.handshakeUser = config.user;
        if (config.demo) this._sessionMode = 'demo';
        this.broker = true;
        this.brokerParent = parent;
        resolve();
      };
      win.addEventListener('message', onMessage);
      const interval = win.setInterval(post, SYNC_READY_INTERVAL_MS);
      const timer = win.setTimeout(() => {
        finish();
        reject(new Error(SYNC_TIMEOUT_MESSAGE));
      }, SYNC_READY_TIMEOUT_MS);
      post();
    });
  }

  connectBroker(): void {
    const parent = this.brokerParent;
    if (!parent) throw new Error('broker transport has no parent window');
    const { win } = this.host;
    const onMessage = (event: MessageEvent) => {
      if (event.source !== (parent as unknown)) return;
      const data = event.data as Record<string, unknown> | null;
      if (!data || typeof data !== 'object') return;
      if (data.type === SHELL_SYNC_FRAME && isBytes(data.data)) {
        this.handleMessage(toBytes(data.data));
        return;
      }
      const result = parseRpcResult(data);
      if (result) {
        this.settleRpc(result.id, result.ok, result.result, result.error);
        return;
      }
      const refused = parseSyncError(data);
      if (refused) this.refusedChange(refused.path, refused.error, refused.presence === true);
    };
    win.addEventListener('message', onMessage);
    this.stopListening = () => win.removeEventListener('message', onMessage);
    this.connected = true;
    this.mode = 'realtime';
    this.emit('mode-changed', this.mode);
    this.emit('connected');
    for (const [path, doc] of this.fileDocs) this.sendFrame(encodeFileSub(path, Y.encodeStateVector(doc)));
    this.reannouncePresence();
  }

  disconnect(): void {
    this.closeRequested = true;
    this.connected = false;
    this.stopListening?.();
    this.stopListening = null;
    for (const [path, aw] of this.fileAwareness) {
      const handler = this.fileAwarenessHandlers.get(path);
      if (handler) aw.off('update', handler);
      aw.destroy();
    }
    for (const [path, doc] of this.fileDocs) {
      const handler = this.fileUpdateHandlers.get(path);
      if (handler) doc.off('update', handler);
      doc.destroy();
    }
    this.fileAwareness.clear();
    this.fileAwarenessHandlers.clear();
    this.fileDocs.clear();
    this.fileUpdateHandlers.clear();
    this.fileSynced.clear();
  }

  /** Whether `disconnect` was asked for; this transport never reconnects on its own. */
  get closed(): boolean {
    return this.closeRequested;
  }

  sendFrame(bytes: Uint8Array): boolean {
    if (!this.broker || !this.brokerParent) return false;
    this.record('frame', bytes, 'sent');
    this.brokerParent.postMessage({ type: APP_SYNC_FRAME, data: bytes }, '*');
    return true;
  }

  brokerRpc(method: AppRpcMethod, fields: Record<string, unknown>): Promise<unknown> {
    const parent = this.brokerParent;
    if (!parent) return Promise.reject(new Error('not brokered'));
    const id = ++this.rpcSeq;
    return new Promise((resolve, reject) => {
      this.rpcPending.set(id, { resolve, reject });
      try {
        parent.postMessage({ ...fields, type: APP_RPC, id, method }, '*');
      } catch (error) {
        this.rpcPending.delete(id);
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  }

  /**
   * The shell refused to open or change a file (outside what the app may
   * make, past what one app may hold, or a change that would outgrow one
   * stored change). Whatever waits on the file fails with the shell's text;
   * the frame's copy may hold text that was never saved, so it is dropped
   * and the next open shows what the workspace really has. A refusal of
   * presence alone leaves the file open.
   */
  private refusedChange(path: string, error: string, presenceOnly = false): void {
    const waiting = this.fileWaiters.get(path);
    if (!presenceOnly) this.failWaiters(path, new Error(`[tq] ${error}`), false);
    if (!this.fileDocs.has(path) && !waiting) return;
    console.error(`[tq] ${path}: ${error}`);
    if (!presenceOnly) this.unsubscribeFile(path);
    this.emit('sync-error', path, error);
  }

  /** Fails what waits on `path`: on a refusal everything, on a close what cannot go on without the file. */
  private failWaiters(path: string, error: Error, closing: boolean): void {
    const waiting = this.fileWaiters.get(path);
    if (!waiting) return;
    for (const waiter of [...waiting]) {
      if (closing && !waiter.needsFile) continue;
      waiting.delete(waiter);
      waiter.fail(error);
    }
    if (waiting.size === 0) this.fileWaiters.delete(path);
  }

  /**
   * `promise`, failing instead when the shell refuses the file first, and,
   * when `needsFile`, when the app closes it first.
   */
  private guardFile<T>(path: string, promise: Promise<T>, needsFile: boolean): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      let set = this.fileWaiters.get(path);
      if (!set) this.fileWaiters.set(path, (set = new Set()));
      const waiters = set;
      const waiter: FileWaiter = { needsFile, fail: (error: Error) => reject(error) };
      waiters.add(waiter);
      const done = () => {
        waiters.delete(waiter);
        if (waiters.size === 0 && this.fileWaiters.get(path) === waiters) this.fileWaiters.delete(path);
      };
      promise.then(
        (value) => {
          done();
          resolve(value);
        },
        (error: unknown) => {
          done();
          reject(error instanceof Error ? error : new Error(String(error)));
        },
      );
    });
  }

  /**
   * Resolves once the shell has handled every change sent so far: it answers
   * a frame's messages in order, so a refusal of any of them arrives first.
   * At most one request is out and one waits behind it, however many
   * writers ask.
   */
  flush(): Promise<void> {
    if (!this.brokerParent) return Promise.resolve();
    const ask = () => this.brokerRpc('flush', { path: '' }).then(() => undefined);
    if (!this.flushing) {
      const running = ask().finally(() => {
        if (this.flushing === running) this.flushing = null;
      });
      this.flushing = running;
      return running;
    }
    if (this.flushQueued) return this.flushQueued;
    const queued = this.flushing
      .catch(() => undefined)
      .then(() => {
        if (this.flushQueued === queued) this.flushQueued = null;
        return this.flush();
      });
    this.flushQueued = queued;
    return queued;
  }

  /**
   * Waits until the shell has taken the changes just sent for `path`: fails
   * with the shell's text when it refused them (or the file was closed
   * before it answered).
   */
  settleChange(path: string): Promise<void> {
    if (!this.broker) return Promise.resolve();
    return this.guardFile(path, this.flush(), false);
  }

  /** Resolves when the file's state has arrived; fails when the file is refused or closed first. */
  whenContentArrives(path: string, doc: Y.Doc): Promise<void> {
    if (this.isFileSynced(path)) return Promise.resolve();
    return this.guardFile(path, this.syncedRecord(path).promise, true).then(() => {
      if (this.fileDocs.get(path) !== doc) throw new Error(`[tq] "${path}" was closed before its content arrived`);
    });
  }

  private settleRpc(id: number, ok: boolean, result: unknown, error: string | undefined): void {
    const pending = this.rpcPending.get(id);
    if (!pending) return;
    this.rpcPending.delete(id);
    if (ok) pending.resolve(result);
    else pending.reject(new Error(error || RPC_FAILED_MESSAGE));
  }

  // ---- events ------------------------------------------------------------------------------

  on(event: string, callback: EventCallback): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(callback);
    return () => {
      set.delete(callback);
    };
  }

  onFileExternal(callback: (path: string) => void): () => void {
    return this.on('file-changed-externally', callback);
  }

  private emit(event: string, ...args: unknown[]): void {
    for (const callback of [...(this.listeners.get(event) ?? [])]) {
      try {
        // The event's name pairs a listener with its arguments; the listener's own type cannot say them.
        (callback as (...args: unknown[]) => void)(...args);
      } catch (error) {
        console.error(`[tq] ${event} listener threw:`, error);
      }
    }
  }

  // ---- file documents ----------------------------------------------------------------------

  subscribeFileDoc(path: string): Y.Doc {
    const open = this.fileDocs.get(path);
    if (open) return open;
    const doc = new Y.Doc();
    this.fileDocs.set(path, doc);
    const handler = (update: Uint8Array, origin: unknown) => {
      if (origin === REMOTE) return;
      this.sendFrame(encodeFileUpdate(path, update));
      if (origin === 'disk') this.sendFrame(encodeFileExternal(path));
    };
    doc.on('update', handler);
    this.fileUpdateHandlers.set(path, handler);
    if (this.mode === 'realtime') this.sendFrame(encodeFileSub(path, Y.encodeStateVector(doc)));
    return doc;
  }

  subscribeFile(path: string): Y.Text {
    return this.subscribeFileDoc(path).getText(FILE_CONTENT_KEY);
  }

  subscribeFileAwareness(path: string): awarenessProtocol.Awareness {
    const open = this.fileAwareness.get(path);
    if (open) return open;
    const aw = new awarenessProtocol.Awareness(this.subscribeFileDoc(path));
    // Only this frame's own state travels: other people's entries dropping
    // out here (their timeouts) are the shell's to handle, and it would
    // refuse them anyway.
    const handler = ({ added, updated, removed }: AwarenessChange, origin: unknown) => {
      if (origin === REMOTE) return;
      if (![...added, ...updated, ...removed].includes(aw.clientID)) return;
      this.sendFrame(encodeFileAwareness(path, awarenessProtocol.encodeAwarenessUpdate(aw, [aw.clientID])));
    };
    aw.on('update', handler);
    this.fileAwareness.set(path, aw);
    this.fileAwarenessHandlers.set(path, handler);
    return aw;
  }

  whenFileSynced(path: string): Promise<void> {
    this.subscribeFileDoc(path);
    return this.syncedRecord(path).promise;
  }

  /** Whether the shell's state of an open file has arrived. */
  isFileSynced(path: string): boolean {
    return this.fileSynced.get(path)?.done === true;
  }

  markFileSynced(path: string): void {
    const record = this.syncedRecord(path);
    if (record.done) return;
    record.done = true;
    record.resolve();
  }

  private syncedRecord(path: string): SyncedRecord {
    let record = this.fileSynced.get(path);
    if (!record) {
      let resolve!: () => void;
      const promise = new Promise<void>((r) => (resolve = r));
      record = { promise, resolve, done: false };
      this.fileSynced.set(path, record);
    }
    return record;
  }

  unsubscribeFile(path: string): void {
    this.failWaiters(path, new Error(`[tq] "${path}" was closed before its content arrived`), true);
    const aw = this.fileAwareness.get(path);
    if (aw) {
      awarenessProtocol.removeAwarenessStates(aw, [aw.clientID], 'local');
      const handler = this.fileAwarenessHandlers.get(path);
      if (handler) aw.off('update', handler);
      aw.destroy();
      this.fileAwareness.delete(path);
      this.fileAwarenessHandlers.delete(path);
    }
    this.fileSynced.delete(path);
    const doc = this.fileDocs.get(path);
    if (doc) {
      const handler = this.fileUpdateHandlers.get(path);
      if (handler) doc.off('update', handler);
      this.sendFrame(encodeFileUnsub(path));
      doc.destroy();
      this.fileDocs.delete(path);
      this.fileUpdateHandlers.delete(path);
    }
  }

  /** The path of an open file document, for a text that belongs to one. */
  pathOfDoc(doc: Y.Doc | null): string | null {
    if (!doc) return null;
    for (const [path, open] of this.fileDocs) if (open === doc) return path;
    return null;
  }

  // ---- reading the workspace ---------------------------------------------------------------

  getFileText(path: string): string | undefined {
    return this.fileDocs.get(path)?.getText(FILE_CONTENT_KEY).toString();
  }

  getFilePaths(): string[] {
    return [...fileMetaMap(this.workspaceDoc).keys()];
  }

  getFileMeta(path: string): FileInfo | undefined {
    const meta = readFileMeta(this.workspaceDoc, path);
    if (!meta) return undefined;
    const info: FileInfo = {
      sizeBytes: typeof meta.sizeBytes === 'number' ? meta.sizeBytes : 0,
      version: typeof meta.version === 'number' ? meta.version : 0,
    };
    if (meta.kind === 'blob') info.kind = 'blob';
    return info;
  }

  observeFilePaths(callback: (paths: string[]) => void): () => void {
    const meta = fileMetaMap(this.workspaceDoc);
    let last: string | null = null;
    const deliver = () => {
      const paths = [...meta.keys()];
      const joined = paths.join('\n');
      if (joined === last) return;
      last = joined;
      callback(paths);
    };
    meta.observeDeep(deliver);
    if (meta.size > 0) deliver();
    return () => meta.unobserveDeep(deliver);
  }

  listFiles(): { path: string; sizeBytes: number }[] {
    return this.getFilePaths().map((path) => ({ path, sizeBytes: this.getFileMeta(path)?.sizeBytes ?? 0 }));
  }

  // ---- file operations ---------------------------------------------------------------------

  readFile(path: string): Promise<string> {
    return this.brokerReadFile(path);
  }

  /**
   * The text at once when there is some; else after the first remote update
   * or 1.5 s, whichever comes first. A file the shell refuses to open fails
   * with its text instead.
   */
  brokerReadFile(path: string): Promise<string> {
    const doc = this.subscribeFileDoc(path);
    const text = doc.getText(FILE_CONTENT_KEY);
    if (text.length > 0) return Promise.resolve(text.toString());
    const { win } = this.host;
    let finish: () => void = () => {};
    const arrived = new Promise<void>((resolve) => {
      const done = () => {
        win.clearTimeout(timer);
        doc.off('update', onUpdate);
        resolve();
      };
      finish = done;
      const onUpdate = (_update: Uint8Array, origin: unknown) => {
        if (origin === REMOTE) done();
      };
      doc.on('update', onUpdate);
      const timer = win.setTimeout(done, READ_WAIT_MS);
    });
    // Closing the file while a read waits gives what was there, as before;
    // only a refusal fails it.
    return this.guardFile(path, arrived, false).then(
      () => text.toString(),
      (error: unknown) => {
        finish();
        throw error;
      },
    );
  }

  /**
   * Writes the minimal edit from the file's text to `content`. The edit is
   * computed once the shell's state of the file has arrived, so it never
   * lands beside text the app has not seen; a path the shell would never
   * answer for fails at once instead of waiting for ever.
   */
  async writeFile(path: string, content: string): Promise<void> {
    if (typeof content !== 'string') throw new TypeError('[tq] writeFile needs the text to write');
    this.assertTextPath(path, true);
    this.assertCreatable(path);
    // A text that could never be stored is refused before the file is
    // opened: opening a new one makes its entry, which would stay behind empty.
    if (byteLength(content) > this.maxFileStateBytes) {
      throw new Error(`[tq] "${path}" would pass the ${formatBytes(this.maxFileStateBytes)} limit for one stored change`);
    }
    const doc = this.subscribeFileDoc(path);
    await this.whenContentArrives(path, doc);
    const text = doc.getText(FILE_CONTENT_KEY);
    this.applyEdit(path, text, text.toString(), content);
    await this.settleChange(path);
  }

  /** Throws why a path without an entry could never be made (the workspace path rule). */
  assertCreatable(path: string): void {
    if (!this.broker || this.getFileMeta(path)) return;
    const problem = workspacePathProblem(path);
    if (problem) throw new Error(`[tq] ${problem}`);
  }

  /**
   * The minimal edit, refused before anything is applied when the file would
   * outgrow one stored change (the shell would refuse the pieces past the
   * limit and leave the file cut short).
   */
  applyEdit(path: string, text: Y.Text, oldValue: string, newValue: string): void {
    if (oldValue === newValue) return;
    const doc = text.doc;
    if (doc) {
      const { start, newEnd } = diffRange(oldValue, newValue);
      const growth = byteLength(newValue.slice(start, newEnd));
      if (wouldOutgrow(doc, growth, this.maxFileStateBytes)) {
        throw new Error(`[tq] "${path}" would pass the ${formatBytes(this.maxFileStateBytes)} limit for one stored change`);
      }
    }
    applyDiffChunked(text, oldValue, newValue);
  }

  /**
   * Throws the reason the shell would ignore a text subscription of `path`:
   * outside this frame's scopes (for writing, when `write`), or a blob.
   * Before the handshake the scopes are not known, and nothing is refused.
   */
  assertTextPath(path: string, write: boolean): void {
    if (typeof path !== 'string') throw new TypeError('[tq] a file path must be a string');
    if (!this.broker) return;
    if (!scopesAllow(this.scopes, path, write)) {
      throw new Error(`[tq] "${path}" is outside this app's ${write ? 'writable ' : ''}files`);
    }
    if (isBlobEntry(path, this.getFileMeta(path)?.kind)) {
      throw new Error(`[tq] "${path}" is a binary file: use readBlob and writeBlob`);
    }
  }

  deleteFile(path: string): Promise<unknown> {
    return this.brokerRpc('deleteFile', { path });
  }

  async readBlob(path: string): Promise<Uint8Array> {
    if (!this.broker) throw new Error('readBlob is only available to sandboxed apps');
    const result = await this.brokerRpc('readBlob', { path });
    if (result instanceof Uint8Array) return result;
    if (result instanceof ArrayBuffer) return new Uint8Array(result);
    throw new Error(RPC_FAILED_MESSAGE);
  }

  async writeBlob(path: string, bytes: Uint8Array): Promise<void> {
    if (!this.broker) throw new Error('writeBlob is only available to sandboxed apps');
    const copy = new Uint8Array(bytes.byteLength);
    copy.set(bytes);
    await this.brokerRpc('writeBlob', { path, data: copy.buffer });
  }

  async checkAuth(): Promise<AppUser | null> {
    if (this.handshakeUser) return this.handshakeUser;
    try {
      const res = await this.host.win.fetch(new URL('/api/auth/get-session', this.serverUrl || this.host.win.location.href), {
        credentials: 'include',
      });
      if (!res.ok) return null;
      const body = (await res.json()) as { session?: { user?: AppUser }; user?: AppUser } | null;
      return body?.session?.user ?? body?.user ?? null;
    } catch {
      return null;
    }
  }

  // ---- messages from the shell -------------------------------------------------------------

  handleMessage(bytes: Uint8Array): void {
    const decoder = decoding.createDecoder(bytes);
    const kind = decoding.readVarUint(decoder);
    this.record('shell', bytes, 'received');
    switch (kind) {
      case MSG_SYNC: {
        const reply = encoding.createEncoder();
        encoding.writeVarUint(reply, MSG_SYNC);
        syncProtocol.readSyncMessage(decoder, reply, this.workspaceDoc, REMOTE);
        if (encoding.length(reply) > 1) this.sendFrame(encoding.toUint8Array(reply));
        return;
      }
      case MSG_AWARENESS:
        awarenessProtocol.applyAwarenessUpdate(this.awareness, readAwarenessMessage(bytes), 'ws');
        return;
      case MSG_FILE_AWARENESS: {
        const { path, update } = decodeFileAwareness(bytes);
        const aw = this.fileAwareness.get(path);
        if (aw) awarenessProtocol.applyAwarenessUpdate(aw, update, REMOTE);
        return;
      }
      case MSG_FILE_EXTERNAL:
        this.emit('file-changed-externally', decodeFileExternal(bytes));
        return;
      case MSG_FILE_SYNC: {
        const path = decoding.readVarString(decoder);
        const doc = this.fileDocs.get(path);
        if (!doc) return;
        const reply = encoding.createEncoder();
        encoding.writeVarUint(reply, MSG_FILE_SYNC);
        encoding.writeVarString(reply, path);
        const head = encoding.length(reply);
        const type = syncProtocol.readSyncMessage(decoder, reply, doc, REMOTE);
        if (type === syncProtocol.messageYjsSyncStep2 || type === syncProtocol.messageYjsUpdate) this.markFileSynced(path);
        if (encoding.length(reply) > head) this.sendFrame(encoding.toUint8Array(reply));
        return;
      }
      default:
        return;
    }
  }

  private reannouncePresence(): void {
    for (const [path, aw] of this.fileAwareness) {
      const state = aw.getLocalState();
      if (!state || Object.keys(state).length === 0) continue;
      this.sendFrame(encodeFileAwareness(path, awarenessProtocol.encodeAwarenessUpdate(aw, [aw.clientID])));
    }
  }

  private record(source: LogRecord['source'], bytes: Uint8Array, status: LogRecord['status']): void {
    if (!this.log) return;
    const kind = bytes[0] ?? -1;
    this.log({ source, label: SyncClient.MSG_NAMES[kind] ?? `kind ${kind}`, detail: `${bytes.length} bytes`, status });
  }
}

type AwarenessChange = { added: number[]; updated: number[]; removed: number[] };

interface FileWaiter {
  /** Fails when the app closes the file, not only when the shell refuses it. */
  needsFile: boolean;
  fail: (error: Error) => void;
}
