// The sync client of an agent seat: one workspace over one socket, under
// Node, with no window, no local database and no disk mirror. It is made for
// short jobs that must not lose a write, so every change it reports as done
// has been acknowledged by the service, it keeps nothing between runs and it
// never reconnects behind the caller's back. Text files are documents whose
// changes travel as signed, sealed frames; binary files are encrypted blobs
// sent through the service's REST calls.
import * as Y from 'yjs';
import { decryptBlobAuto, encryptBlobChunked } from '../shared/blob-crypto.ts';
import { sha256Hex, type Identity } from '../shared/crypto.ts';
import { applyDiffChunked } from '../shared/diff.ts';
import {
  REMOTE_ORIGIN,
  applyE2eeDeliver,
  awaitsMissingChanges,
  e2eeSnapshotMessages,
  e2eeUpdateMessages,
  type FrameTrust,
} from '../shared/e2ee-protocol.ts';
import { entryOf, fileEntriesFromMeta, type FileEntry } from '../shared/file-entries.ts';
import { encodePath } from '../shared/format.ts';
import { MAX_E2EE_STORED_BYTES, MAX_FILE_BYTES } from '../shared/limits.ts';
import { scopeIdForPath } from '../shared/scope-id.ts';
import {
  ChunkAssembler,
  E2EE_NACK_TRANSFER_LOST,
  HEARTBEAT_PING,
  HEARTBEAT_PONG,
  MSG_E2EE_ACK,
  MSG_E2EE_CHUNK,
  MSG_E2EE_DELIVER,
  MSG_E2EE_NACK,
  MSG_E2EE_SNAPSHOT_REQ,
  MSG_E2EE_SYNCED,
  SYNC_DISABLED_CLOSE_CODE,
  SYNC_DISABLED_CLOSE_REASON,
  encodeE2eeSub,
  messageKind,
  readE2eeAck,
  readE2eeChunk,
  readE2eeDeliver,
  readE2eeNack,
  readE2eeSnapshotReq,
  readE2eeSynced,
  type E2eeDeliver,
} from '../shared/sync-protocol.ts';
import {
  FILE_CONTENT_KEY,
  ensureFileId,
  fileMetaMap,
  patchFileMeta,
  readFileId,
  readFileMeta,
  removeFileMeta,
  workspaceWireId,
} from '../shared/workspace-meta.ts';
import { jsonBody, type Http } from './http.ts';
import { LARGEST_WRITE_EXCLUSIVE } from './ops.ts';

export const DEFAULT_TIMEOUT_MS = 20_000;
/** Silence, while answers are owed, after which the socket is asked whether it is still there. */
export const DEFAULT_PROBE_AFTER_MS = 10_000;
/** Silence, while answers are owed, after which the socket counts as dead. */
export const DEFAULT_DEAD_AFTER_MS = 25_000;

const NO_WEBSOCKET = 'No WebSocket implementation available (Node 22+ required)';

type WebSocketCtor = new (url: string) => WebSocket;

export interface HubOptions {
  http: Http;
  workspaceId: string;
  socketToken: string;
  key: Uint8Array;
  /** Signs every frame the hub sends. */
  author: Identity;
  trustedSignKeys: ReadonlySet<string>;
  refreshTrustedKeys?: () => Promise<ReadonlySet<string>>;
  /** How far a former participant's frames of a document count; without it none of theirs do. */
  formerBoundary?: FrameTrust['formerBoundary'];
  /** Limit of connecting and of each catch-up. */
  timeoutMs?: number;
  probeAfterMs?: number;
  deadAfterMs?: number;
  /** The socket implementation; the runtime's own unless given. */
  WebSocket?: WebSocketCtor;
}

export interface HubFiles {
  readFile(path: string): Promise<string>;
  writeFile(path: string, text: string): Promise<void>;
  deleteFile(path: string): Promise<void>;
  renameFile(from: string, to: string): Promise<void>;
  readBlob(path: string): Promise<Uint8Array | null>;
  writeBlob(path: string, bytes: Uint8Array | Blob): Promise<void>;
}

interface Submission {
  wireId: string;
  messages: Uint8Array[];
  retried: boolean;
  resolve(): void;
  reject(err: Error): void;
}

/** The socket URL: the service's base with "http" turned into "ws", so "https" gives "wss". */
export function syncUrl(api: string, workspaceId: string, token: string): string {
  return api.replace(/^http/, 'ws') + '/sync/' + workspaceId + '?token=' + encodeURIComponent(token);
}

export function closeText(code: number, reason: string): string {
  if (code === SYNC_DISABLED_CLOSE_CODE) return SYNC_DISABLED_CLOSE_REASON;
  return reason ? `sync socket closed (${code}: ${reason})` : `sync socket closed (${code})`;
}

export function tooLargeText(path: string, bytes: number): string {
  return `${path} is too large to sync as one file (${Math.round(bytes / 1024)} KB); split it into smaller files`;
}

const utf8Encoder = new TextEncoder();
// Malformed sequences in a binary file read as text become U+FFFD, not a failure.
const lenientDecoder = new TextDecoder('utf-8');

function toBytes(data: unknown): Uint8Array | null {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

function ok(status: number): boolean {
  return status >= 200 && status <= 299;
}

export class HeadlessHub {
  readonly doc = new Y.Doc();
  readonly metaWireId: string;
  readonly files: HubFiles;
  /** Frames that could not be reassembled, opened or verified, and blobs that did not decrypt, in the order met. */
  readonly failures: string[] = [];

  private readonly opts: HubOptions;
  private readonly timeoutMs: number;
  private readonly wireDocs = new Map<string, Y.Doc>();
  private readonly lastSeq = new Map<string, number>();
  /** Wire ids asked once more for changes their catch-up left missing. */
  private readonly reasked = new Set<string>();
  private readonly synced = new Map<string, Promise<number>>();
  private readonly syncedResolve = new Map<string, (seq: number) => void>();
  private readonly gate = new Set<string>();
  private readonly pending = new Map<string, Submission[]>();
  private readonly inflight = new Set<Promise<void>>();
  private readonly assembler = new ChunkAssembler(MAX_E2EE_STORED_BYTES);
  private readonly frameAuth: FrameTrust;
  private ws: WebSocket | null = null;
  private xfer = 0;
  private closed = false;
  private closing: Promise<void> | null = null;
  /** Why the socket is gone, once it is. */
  private lost: Error | null = null;
  private incoming: Promise<void> = Promise.resolve();
  private watchdog: ReturnType<typeof setInterval> | null = null;
  private lastProgress = 0;
  private lastBuffered = 0;
  private probed = false;

  private constructor(opts: HubOptions) {
    this.opts = opts;
    this.timeoutMs = opts.timeoutMs ?? DEFAULT_TIMEOUT_MS;
    this.metaWireId = workspaceWireId(opts.workspaceId);
    this.frameAuth = {
      trustedSignKeys: opts.trustedSignKeys,
      refreshTrustedKeys: opts.refreshTrustedKeys ?? null,
      formerBoundary: opts.formerBoundary ?? null,
    };
    this.files = this.makeFiles();
  }

  /** Connects, subscribes the workspace document and returns once the file list has caught up. */
  static async open(opts: HubOptions): Promise<HeadlessHub> {
    const hub = new HeadlessHub(opts);
    try {
      await hub.connect();
      hub.wireDocs.set(hub.metaWireId, hub.doc);
      hub.attachDoc(hub.metaWireId, hub.doc);
      await hub.subscribe(hub.metaWireId);
      if (!hub.gate.has(hub.metaWireId)) throw hub.lost ?? new Error('timed out catching up the file list');
    } catch (err) {
      // A failed opening leaves no connection behind.
      hub.shutSocket();
      throw err;
    }
    return hub;
  }

  // ---- connection ---------------------------------------------------------

  private connect(): Promise<void> {
    const Ctor = this.opts.WebSocket ?? (globalThis as { WebSocket?: WebSocketCtor }).WebSocket;
    if (!Ctor) return Promise.reject(new Error(NO_WEBSOCKET));
    const { api } = this.opts.http;
    let ws: WebSocket;
    try {
      ws = new Ctor(syncUrl(api, this.opts.workspaceId, this.opts.socketToken));
    } catch {
      // A base URL the runtime cannot make a socket address of.
      return Promise.reject(new Error(`could not connect to ${api}`));
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    return new Promise<void>((resolve, reject) => {
      let settled = false;
      const settle = (err: Error | null) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (err) reject(err);
        else resolve();
      };
      const timer = setTimeout(() => settle(new Error('timed out connecting to sync')), this.timeoutMs);
      ws.onopen = () => {
        ws.onerror = () => {};
        ws.onclose = (ev) => this.onSocketClosed(ev.code, ev.reason);
        ws.onmessage = (ev) => this.onSocketMessage(ev.data);
        this.startWatchdog();
        settle(null);
      };
      ws.onerror = () => settle(new Error(`could not connect to ${api}`));
      ws.onclose = (ev) => settle(new Error(closeText(ev.code, ev.reason)));
    });
  }

  private send(message: Uint8Array): void {
    this.ws!.send(message as Uint8Array<ArrayBuffer>);
  }

  /** Why the connection is gone, once the socket closed or stopped answering; null while it is up. */
  get connectionLost(): Error | null {
    return this.lost;
  }

  private isOpen(): boolean {
    return !this.closed && !this.lost && this.ws !== null && this.ws.readyState === 1;
  }

  private notOpenError(): Error {
    // Why it closed was the failure of whatever was waiting at that moment.
    return new Error('sync socket is not open');
  }

  private assertOpen(): void {
    if (!this.isOpen()) throw this.notOpenError();
  }

  private onSocketClosed(code: number, reason: string): void {
    if (this.closed) return;
    const err = new Error(closeText(code, reason));
    if (!this.lost) this.lost = err;
    // Messages that arrived before the close are handled first: an
    // acknowledgement already received must not turn into a failure.
    this.incoming = this.incoming.then(() => this.failAllPending(err));
  }

  private onSocketMessage(data: unknown): void {
    this.lastProgress = Date.now();
    this.probed = false;
    if (typeof data === 'string') {
      if (data === HEARTBEAT_PING) this.ws?.send(HEARTBEAT_PONG);
      return;
    }
    const bytes = toBytes(data);
    if (!bytes) return;
    // One message at a time, in arrival order: a delivery that waits for a
    // roster refresh is applied before anything after it is looked at.
    this.incoming = this.incoming.then(() => this.handle(bytes)).catch(() => {});
  }

  /** Whether the service owes this hub an answer (an acknowledgement or a catch-up). */
  private waiting(): boolean {
    return this.inflight.size > 0 || this.syncedResolve.size > 0;
  }

  /**
   * A socket whose peer vanished without closing (a sleeping laptop, a dropped
   * route) would leave `flush` waiting for ever. While answers are owed, a
   * silent socket is asked "ping" (the service answers "pong"), and one that
   * stays silent while its own send buffer does not drain is given up.
   */
  private startWatchdog(): void {
    const probeAfter = this.opts.probeAfterMs ?? DEFAULT_PROBE_AFTER_MS;
    const deadAfter = this.opts.deadAfterMs ?? DEFAULT_DEAD_AFTER_MS;
    this.lastProgress = Date.now();
    const tick = Math.max(10, Math.min(1000, Math.floor(probeAfter / 4)));
    this.watchdog = setInterval(() => {
      const ws = this.ws;
      if (!ws || this.lost || this.closed) return;
      const now = Date.now();
      const buffered = ws.bufferedAmount ?? 0;
      if (!this.waiting() || buffered < this.lastBuffered) {
        this.lastProgress = now;
        this.probed = false;
      }
      this.lastBuffered = buffered;
      const silent = now - this.lastProgress;
      if (silent >= deadAfter) {
        const err = new Error(
          `the sync connection stopped answering (nothing from ${this.opts.http.api} for ${Math.round(silent / 1000)} s)`,
        );
        this.failAllPending(err);
        try {
          ws.close(1000, 'no answer');
        } catch {
          // Already closing.
        }
      } else if (silent >= probeAfter && !this.probed) {
        this.probed = true;
        try {
          ws.send(HEARTBEAT_PING);
        } catch {
          // The close event reports what happened.
        }
      }
    }, tick);
    (this.watchdog as { unref?: () => void }).unref?.();
  }

  private stopWatchdog(): void {
    if (this.watchdog) clearInterval(this.watchdog);
    this.watchdog = null;
  }

  private shutSocket(): void {
    this.stopWatchdog();
    const ws = this.ws;
    if (!ws) return;
    ws.onopen = null;
    ws.onclose = null;
    ws.onmessage = null;
    ws.onerror = () => {};
    try {
      ws.close(1000, 'done');
    } catch {
      // A socket still connecting may refuse a close code; it goes away with the process.
    }
  }

  /** Fails every queued submission and ends every catch-up still waiting with what had arrived. */
  private failAllPending(err: Error): void {
    if (!this.lost) this.lost = err;
    this.stopWatchdog();
    for (const queue of this.pending.values()) for (const entry of queue) entry.reject(err);
    this.pending.clear();
    for (const [wireId, resolve] of [...this.syncedResolve]) resolve(this.lastSeq.get(wireId) ?? 0);
    this.syncedResolve.clear();
  }

  // ---- incoming -------------------------------------------------------------

  private async handle(bytes: Uint8Array): Promise<void> {
    const kind = messageKind(bytes);
    switch (kind) {
      case MSG_E2EE_DELIVER:
        await this.applyDeliver(readE2eeDeliver(bytes));
        return;
      case MSG_E2EE_CHUNK: {
        const result = this.assembler.accept(readE2eeChunk(bytes));
        if (result.status === 'complete') {
          await this.applyDeliver({ fileId: result.fileId, kind: result.kind, seq: result.seq, ciphertext: result.ciphertext });
        } else if (result.status === 'lost') {
          this.failures.push(`chunked frame lost for ${result.fileId}: ${result.reason}`);
        }
        return;
      }
      case MSG_E2EE_SYNCED: {
        const { fileId, seq } = readE2eeSynced(bytes);
        if (this.askAgainForGap(fileId)) return;
        this.noteSeq(fileId, seq);
        this.gate.add(fileId);
        const resolve = this.syncedResolve.get(fileId);
        this.syncedResolve.delete(fileId);
        resolve?.(seq);
        return;
      }
      case MSG_E2EE_ACK: {
        const { fileId } = readE2eeAck(bytes);
        this.pending.get(fileId)?.shift()?.resolve();
        return;
      }
      case MSG_E2EE_NACK: {
        const { fileId, reason } = readE2eeNack(bytes);
        const queue = this.pending.get(fileId);
        const entry = queue?.[0];
        if (!queue || !entry) return;
        if (reason === E2EE_NACK_TRANSFER_LOST && !entry.retried && this.isOpen()) {
          // The service lost the transfer, not the frame: the same messages go
          // again once, and the entry stays at the head of its queue.
          entry.retried = true;
          for (const m of entry.messages) this.send(m);
          return;
        }
        queue.shift();
        entry.reject(new Error(`the server rejected a write to ${this.pathOfWire(fileId)} (nack ${reason})`));
        return;
      }
      case MSG_E2EE_SNAPSHOT_REQ: {
        const { fileId } = readE2eeSnapshotReq(bytes);
        const doc = this.wireDocs.get(fileId);
        if (doc && this.gate.has(fileId)) this.submit(fileId, Y.encodeStateAsUpdate(doc), 'snapshot');
        return;
      }
      default:
        return;
    }
  }

  private noteSeq(wireId: string, seq: number): void {
    if (seq > (this.lastSeq.get(wireId) ?? 0)) this.lastSeq.set(wireId, seq);
  }

  private async applyDeliver(msg: E2eeDeliver): Promise<void> {
    const result = await applyE2eeDeliver(this.opts.key, msg, (id) => this.wireDocs.get(id), this.frameAuth);
    if (result.status === 'applied') {
      const doc = this.wireDocs.get(result.fileId);
      // A frame built on changes that never came shows nothing: the counter
      // stays before the gap, so asking again starts there.
      if (doc && !awaitsMissingChanges(doc)) this.noteSeq(result.fileId, result.seq);
      // A live frame that leaves a gap after the catch-up: the document is incomplete.
      if (doc && awaitsMissingChanges(doc) && this.gate.has(result.fileId)) this.noteMissing(result.fileId, result.seq);
    } else if (result.status !== 'no-doc') this.failures.push(`${result.status} for ${result.fileId} (seq ${result.seq})`);
  }

  /**
   * At the end of a catch-up that left the document waiting for changes,
   * asks once more from before the gap (true: the catch-up goes on); the
   * second time the changes are recorded as missing, so reading the file
   * fails instead of giving a part of it.
   */
  private askAgainForGap(wireId: string): boolean {
    const doc = this.wireDocs.get(wireId);
    if (!doc || !awaitsMissingChanges(doc)) return false;
    if (!this.reasked.has(wireId) && this.ws?.readyState === 1) {
      this.reasked.add(wireId);
      this.send(encodeE2eeSub(wireId, this.lastSeq.get(wireId) ?? 0));
      return true;
    }
    this.noteMissing(wireId, this.lastSeq.get(wireId) ?? 0);
    return false;
  }

  private noteMissing(wireId: string, seq: number): void {
    const text = `missing changes for ${wireId} (after seq ${seq})`;
    if (!this.failures.some((f) => f.startsWith(`missing changes for ${wireId} `))) this.failures.push(text);
  }

  private pathOfWire(wireId: string): string {
    for (const path of fileMetaMap(this.doc).keys()) if (readFileId(this.doc, path) === wireId) return path;
    return wireId;
  }

  // ---- outgoing -------------------------------------------------------------

  private attachDoc(wireId: string, doc: Y.Doc): void {
    doc.on('update', (update: Uint8Array, origin: unknown) => {
      if (origin === REMOTE_ORIGIN) return;
      if (!this.gate.has(wireId)) {
        this.track(Promise.reject(new Error(`[hub] write to ${wireId} before its catch-up finished`)));
        return;
      }
      this.submit(wireId, update, 'update');
    });
  }

  /** Keeps a settling promise in `inflight` until it settles; `flush` reports its failure. */
  private track(p: Promise<void>): void {
    this.inflight.add(p);
    const done = () => {
      this.inflight.delete(p);
    };
    p.then(done, done);
  }

  private submit(wireId: string, update: Uint8Array, mode: 'update' | 'snapshot'): void {
    if (!this.isOpen()) {
      this.track(Promise.reject(this.notOpenError()));
      return;
    }
    if (!this.waiting()) this.lastProgress = Date.now();
    const xfer = ++this.xfer;
    const { key, author } = this.opts;
    const messages =
      mode === 'update' ? e2eeUpdateMessages(key, wireId, update, author, xfer) : e2eeSnapshotMessages(key, wireId, update, author, xfer);
    let queue = this.pending.get(wireId);
    if (!queue) this.pending.set(wireId, (queue = []));
    const entryQueue = queue;
    this.track(
      new Promise<void>((resolve, reject) => {
        entryQueue.push({ wireId, messages, retried: false, resolve, reject });
      }),
    );
    for (const m of messages) this.send(m);
  }

  /** One subscription per wire id; it resolves with the catch-up's sequence number. */
  private subscribe(wireId: string): Promise<number> {
    const existing = this.synced.get(wireId);
    if (existing) return existing;
    if (!this.isOpen()) return Promise.reject(this.notOpenError());
    // A catch-up that came after its wait ran out still counts.
    if (this.gate.has(wireId)) {
      const late = Promise.resolve(this.lastSeq.get(wireId) ?? 0);
      this.synced.set(wireId, late);
      return late;
    }
    if (!this.waiting()) this.lastProgress = Date.now();
    const what = wireId === this.metaWireId ? 'the file list' : 'a file';
    const sub = new Promise<number>((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.syncedResolve.get(wireId) !== done) return;
        this.syncedResolve.delete(wireId);
        // Not kept as the answer for the session: the next use asks again,
        // or takes the catch-up if it has come meanwhile.
        if (this.synced.get(wireId) === sub) this.synced.delete(wireId);
        reject(new Error(`timed out catching up ${what}`));
      }, this.timeoutMs);
      const done = (seq: number) => {
        clearTimeout(timer);
        resolve(seq);
      };
      this.syncedResolve.set(wireId, done);
    });
    this.synced.set(wireId, sub);
    this.send(encodeE2eeSub(wireId, this.lastSeq.get(wireId) ?? 0));
    return sub;
  }

  /** The document of a file id, caught up with the service. */
  private async openWire(fileId: string): Promise<Y.Doc> {
    let doc = this.wireDocs.get(fileId);
    if (!doc) {
      doc = new Y.Doc();
      this.wireDocs.set(fileId, doc);
      this.attachDoc(fileId, doc);
    }
    await this.subscribe(fileId);
    if (this.wireDocs.get(fileId) !== doc) throw new Error('the file was deleted while it was being read');
    // A catch-up cut short by a closed socket holds only part of the file;
    // handing that out as its content would be a wrong answer.
    if (!this.gate.has(fileId)) throw this.lost ?? new Error('timed out catching up a file');
    return doc;
  }

  private forgetWire(fileId: string): void {
    const doc = this.wireDocs.get(fileId);
    this.wireDocs.delete(fileId);
    this.synced.delete(fileId);
    this.gate.delete(fileId);
    // A read still waiting for this document's catch-up must end, not hang.
    const waiting = this.syncedResolve.get(fileId);
    this.syncedResolve.delete(fileId);
    waiting?.(this.lastSeq.get(fileId) ?? 0);
    doc?.destroy();
  }

  /** Waits until every frame in flight has been answered; fails with the first refusal. */
  async flush(): Promise<void> {
    while (this.inflight.size > 0) {
      const batch = [...this.inflight];
      const results = await Promise.allSettled(batch);
      const refused = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
      if (refused) throw refused.reason;
    }
  }

  /** Flushes, then closes the socket and releases the file documents; later calls do nothing. */
  close(): Promise<void> {
    if (!this.closing) {
      this.closing = (async () => {
        let failure: unknown = null;
        try {
          await this.flush();
        } catch (err) {
          failure = err;
        }
        this.closed = true;
        this.shutSocket();
        for (const [wireId, doc] of this.wireDocs) if (wireId !== this.metaWireId) doc.destroy();
        this.wireDocs.clear();
        this.wireDocs.set(this.metaWireId, this.doc);
        if (failure) throw failure;
      })();
    }
    return this.closing;
  }

  // ---- the file list ---------------------------------------------------------

  /** Every path of the file list, sorted by UTF-16 code units. */
  listPaths(): string[] {
    return [...fileMetaMap(this.doc).keys()].sort();
  }

  listFiles(): FileEntry[] {
    return fileEntriesFromMeta(this.doc);
  }

  private assertHealthy(wireId: string): void {
    const failure = this.failures.find((f) => f.includes(wireId));
    if (failure) {
      throw new Error(
        `could not decrypt or verify this file's content (${failure}); the seat may hold a stale key ` +
          'or the frames were not signed by a workspace participant',
      );
    }
  }

  // ---- file operations -------------------------------------------------------

  private wsPath(): string {
    return `/api/workspaces/${encodeURIComponent(this.opts.workspaceId)}`;
  }

  private makeFiles(): HubFiles {
    const doc = this.doc;
    const { http, key } = this.opts;

    const readBlob = async (path: string): Promise<Uint8Array | null> => {
      const fileId = readFileId(doc, path);
      if (!fileId) return null;
      const { downloadUrl } = await http.json<{ downloadUrl: string }>(
        `${this.wsPath()}/download-url?path=${encodeURIComponent(fileId)}`,
        { method: 'POST' },
      );
      const res = await http.fetch(downloadUrl);
      if (!ok(res.status)) return null;
      const sealed = new Uint8Array(await res.arrayBuffer());
      try {
        return await decryptBlobAuto(key, sealed, fileId);
      } catch {
        this.failures.push(`blob decrypt failed for ${path}`);
        return null;
      }
    };

    const readFile = async (path: string): Promise<string> => {
      const meta = readFileMeta(doc, path);
      if (!meta) return '';
      if (entryOf(path, meta).kind === 'blob') {
        const bytes = await readBlob(path);
        return bytes ? lenientDecoder.decode(bytes) : '';
      }
      const fileId = typeof meta.fileId === 'string' && meta.fileId ? meta.fileId : null;
      if (!fileId) return '';
      const fileDoc = await this.openWire(fileId);
      this.assertHealthy(fileId);
      return fileDoc.getText(FILE_CONTENT_KEY).toString();
    };

    const writeFile = async (path: string, text: string): Promise<void> => {
      const size = utf8Encoder.encode(text).length;
      if (size >= LARGEST_WRITE_EXCLUSIVE) throw new Error(tooLargeText(path, size));
      this.assertOpen();
      const fileId = ensureFileId(doc, path, scopeIdForPath(key, path));
      const fileDoc = await this.openWire(fileId);
      this.assertOpen();
      const ytext = fileDoc.getText(FILE_CONTENT_KEY);
      // The changed range only, in pieces small enough to be one frame each.
      applyDiffChunked(ytext, ytext.toString(), text);
      const wasBinary = entryOf(path, readFileMeta(doc, path)).kind === 'blob';
      const before = fileMetaMap(doc).get(path);
      const sameSize = before instanceof Y.Map && before.get('sizeBytes') === size;
      doc.transact(() => {
        patchFileMeta(doc, path, { sizeBytes: size });
        // The size goes out even when it is what it was, so that a write of
        // the same text is still a frame the service has to accept: without
        // it, a seat that lost its write access would be told it had written.
        if (sameSize) before.set('sizeBytes', size);
        // Text written over a binary file makes it a text file; left marked as
        // a blob, every reader would go on serving the old bytes instead.
        const entry = fileMetaMap(doc).get(path);
        if (wasBinary && entry instanceof Y.Map) for (const k of ['kind', 'blobHash', 'plainHash']) entry.delete(k);
      });
      await this.flush();
    };

    const deleteFile = async (path: string): Promise<void> => {
      this.assertOpen();
      const fileId = readFileId(doc, path);
      if (fileId) {
        const res = await http.fetch(`${this.wsPath()}/files/${encodePath(fileId)}`, { method: 'DELETE' });
        if (!ok(res.status)) throw new Error(`server delete failed for ${path} (${res.status})`);
        this.forgetWire(fileId);
      }
      removeFileMeta(doc, path);
      await this.flush();
    };

    const renameFile = async (from: string, to: string): Promise<void> => {
      const meta = readFileMeta(doc, from);
      if (!meta) throw new Error(`no such file: ${from}`);
      // Moving a file onto itself must leave it in place, not delete it.
      if (from === to) return;
      if (entryOf(from, meta).kind === 'blob') {
        this.assertOpen();
        doc.transact(() => {
          const map = fileMetaMap(doc);
          const moved = new Y.Map<unknown>();
          for (const [k, v] of Object.entries(meta)) if (v !== undefined) moved.set(k, v);
          map.set(to, moved);
          map.delete(from);
        });
        await this.flush();
        return;
      }
      const text = await readFile(from);
      await writeFile(to, text);
      await deleteFile(from);
    };

    const writeBlob = async (path: string, input: Uint8Array | Blob): Promise<void> => {
      const bytes = input instanceof Uint8Array ? input : new Uint8Array(await input.arrayBuffer());
      if (bytes.length > MAX_FILE_BYTES) throw new Error(`${path} is over the 100MB limit`);
      this.assertOpen();
      const fileId = ensureFileId(doc, path, scopeIdForPath(key, path));
      const sealed = await encryptBlobChunked(key, bytes, fileId);
      const hash = await sha256Hex(sealed);
      const plainHash = await sha256Hex(bytes);
      const { uploadUrl } = await http.json<{ uploadUrl: string }>(
        `${this.wsPath()}/upload-url?path=${encodeURIComponent(fileId)}&contentType=application%2Foctet-stream`,
        { method: 'POST' },
      );
      const res = await http.fetch(uploadUrl, {
        method: 'PUT',
        headers: { 'content-type': 'application/octet-stream', 'x-tq-sha256': hash },
        body: sealed as Uint8Array<ArrayBuffer>,
      });
      if (!ok(res.status)) throw new Error(`blob upload failed for ${path} (${res.status})`);
      await http.json(`${this.wsPath()}/blobs/record`, jsonBody({ path: fileId, hash, sizeBytes: sealed.length }));
      this.assertOpen();
      patchFileMeta(doc, path, { kind: 'blob', blobHash: hash, plainHash, sizeBytes: bytes.length });
      await this.flush();
    };

    return { readFile, writeFile, deleteFile, renameFile, readBlob, writeBlob };
  }
}
