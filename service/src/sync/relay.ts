// The sync socket: one WebSocket per client and workspace. The relay stores
// every accepted frame before it acknowledges it, answers each submit exactly
// once and in order, hands frames on to the other subscribers and carries
// presence without storing it.
import type { EventEmitter } from "node:events";
import type { IncomingMessage } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer, WebSocket, type RawData } from "ws";
import { scopeOfFile, type Principal } from "../auth.ts";
import type { App } from "../server.ts";
import { FrameStore } from "./store.ts";
import { StorageQuota } from "./quota.ts";
import { MessageMeter } from "./message-meter.ts";
import {
  ChunkAssembler,
  CHUNK_LOST_TOO_LARGE,
  CHUNK_LOST_MALFORMED,
  E2EE_NACK_FORBIDDEN,
  E2EE_NACK_STORAGE_FULL,
  E2EE_NACK_TOO_LARGE,
  E2EE_NACK_TRANSFER_LOST,
  E2EE_NACK_UNSIGNED,
  HEARTBEAT_PING,
  HEARTBEAT_PONG,
  MSG_AWARENESS,
  MSG_E2EE_AWARENESS,
  MSG_E2EE_CHUNK,
  MSG_E2EE_SUB,
  MSG_E2EE_SUBMIT,
  MSG_FILE_UNSUB,
  SYNC_DISABLED_CLOSE_CODE,
  SYNC_DISABLED_CLOSE_REASON,
  e2eeDeliverMessages,
  encodeE2eeAck,
  encodeE2eeNack,
  encodeE2eeSnapshotReq,
  encodeE2eeSynced,
  isSignedKind,
  isSnapshotKind,
  messageKind,
  readE2eeAwareness,
  readE2eeChunk,
  readE2eeSub,
  readE2eeSubmit,
  readFileUnsub,
} from "../../../src/shared/sync-protocol.ts";
import {
  E2EE_SNAPSHOT_BYTES_THRESHOLD,
  E2EE_SNAPSHOT_FRAMES_THRESHOLD,
  MAX_E2EE_FRAME_BYTES,
  MAX_E2EE_STORED_BYTES,
  MAX_E2EE_TRANSFER_BUFFER_BYTES,
} from "../../../src/shared/limits.ts";

export interface RelayLimits {
  /** A socket whose unsent bytes pass this is not reading: it is dropped (it catches up when it returns). */
  sendBufferBytes: number;
  /** Above this, presence for a socket is skipped (presence is ephemeral) and its own reading pauses. */
  softBufferBytes: number;
  /** A catch-up waits for the socket's buffer to fall under this before reading more frames. */
  catchUpLowWater: number;
  /** Rows and bytes read from the store per catch-up step. */
  catchUpRows: number;
  catchUpBytes: number;
  /** Interval of protocol-level pings that find dead connections. */
  pingIntervalMs: number;
  /**
   * Unfinished chunk runs and unfinished single messages held for all sockets
   * together. Past it a new chunk run is refused (TRANSFER_LOST), and a socket
   * whose message under way is larger than one chunk and would pass it is closed (1013).
   */
  transferBudgetBytes: number;
  /** A socket whose message has not completed this long after its first byte is closed (1008). */
  messageDeadlineMs: number;
  /** Updates stored since the newest snapshot past which the submitter is asked for a snapshot: bytes, or frames. */
  snapshotBytes: number;
  snapshotFrames: number;
  /** Snapshot requests per document at most this often. */
  snapshotIntervalMs: number;
  /** Sync sockets one person (one session's account) or one seat may hold at once. */
  socketsPerAccount: number;
}

export const DEFAULT_LIMITS: RelayLimits = {
  sendBufferBytes: 3 * MAX_E2EE_STORED_BYTES,
  softBufferBytes: 8 * 1024 * 1024,
  catchUpLowWater: 1024 * 1024,
  catchUpRows: 256,
  catchUpBytes: 4 * 1024 * 1024,
  pingIntervalMs: 30_000,
  transferBudgetBytes: 512 * 1024 * 1024,
  // A whole chunk (900 KiB) in 30 s is 30 KiB/s; a message slower than that is not a client at work.
  messageDeadlineMs: 30_000,
  snapshotBytes: E2EE_SNAPSHOT_BYTES_THRESHOLD,
  snapshotFrames: E2EE_SNAPSHOT_FRAMES_THRESHOLD,
  // A snapshot of a large workspace document costs its writer a moment: not
  // more than one every few seconds, even while a device creates files by the thousand.
  snapshotIntervalMs: 2_000,
  // One socket per open workspace and device: room for many of both, far below what would exhaust memory.
  socketsPerAccount: 64,
};

// A single message may carry a whole stored frame (older clients submit
// large frames unchunked); anything larger cannot be a valid message.
const MAX_MESSAGE_BYTES = MAX_E2EE_STORED_BYTES + 64 * 1024;
// The largest message of a chunked transfer, with room for the socket's own frame headers.
const ORDINARY_MESSAGE_BYTES = MAX_E2EE_FRAME_BYTES + 1024;

interface Sub {
  /** Catch-up finished: new frames are relayed as they are stored. */
  live: boolean;
  /** Withheld: a locked scope the caller is not a member of. */
  withheld: boolean;
}

interface Conn {
  id: number;
  ws: WebSocket;
  workspaceId: string;
  principal: Principal;
  subs: Map<string, Sub>;
  assembler: ChunkAssembler;
  /** Client transfers already answered with a refusal; their remaining chunks are dropped. */
  refusedXfers: Set<number>;
  /** Transfer ids of the service's own chunked deliveries on this socket. */
  xfer: number;
  alive: boolean;
  closed: boolean;
  pausedForBackpressure: boolean;
  /**
   * Wire ids this socket was sent SNAPSHOT_REQ for and has not answered yet,
   * each with the highest seq that had been sent to it (or came from it) when
   * it was asked: the answer holds every frame up to that one.
   */
  snapshotsAsked: Map<string, number>;
  /** The data message arriving on the socket, if one is under way. */
  meter: MessageMeter;
}

type Answer =
  | { type: "frame"; conn: Conn; fileId: string; kind: number; data: Uint8Array }
  | { type: "nack"; conn: Conn; fileId: string; reason: number };

// Caches are answers the store can give again; past this many entries they start over.
const MAX_CACHE_ENTRIES = 100_000;

export class Relay {
  readonly app: App;
  readonly store: FrameStore;
  readonly limits: RelayLimits;
  private readonly wss: WebSocketServer;
  private readonly byWorkspace = new Map<string, Set<Conn>>();
  private nextId = 1;
  private batch: Answer[] = [];
  private flushScheduled = false;
  private readonly scopeCache = new Map<string, string | null>();
  private readonly scopeMembers = new Map<string, Set<string> | null>();
  private readonly snapshotAsked = new Map<string, number>();
  private readonly pingTimer: NodeJS.Timeout;
  private readonly deadlineTimer: NodeJS.Timeout;

  readonly quota: StorageQuota;
  /** Bytes of unfinished chunk runs held for every socket together. */
  partialBytes = 0;
  /** Bytes of unfinished single messages (the socket library's buffers) for every socket together. */
  unfinishedBytes = 0;
  private readonly socketsOf = new Map<string, number>();

  constructor(app: App, store: FrameStore, limits: RelayLimits = DEFAULT_LIMITS, quota = new StorageQuota(store, 0)) {
    this.app = app;
    this.store = store;
    this.limits = limits;
    this.quota = quota;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE_BYTES, perMessageDeflate: false, clientTracking: false });
    app.server.on("upgrade", (req, socket, head) => this.onUpgrade(req, socket, head));
    this.pingTimer = setInterval(() => this.pingAll(), limits.pingIntervalMs);
    this.pingTimer.unref();
    this.deadlineTimer = setInterval(() => this.enforceDeadline(), Math.max(10, Math.min(1000, limits.messageDeadlineMs / 4)));
    this.deadlineTimer.unref();
    this.listen();
  }

  /**
   * Says goodbye to every socket (1001); one that does not answer within a
   * second is cut. That includes sockets already told to go (revoked, sync
   * off): the server's close waits for them too, and a peer that never
   * answers would otherwise hold it for the socket library's own 30 s.
   */
  close(): void {
    clearInterval(this.pingTimer);
    clearInterval(this.deadlineTimer);
    for (const [event, fn] of this.listeners.splice(0)) this.app.events.off(event, fn);
    const all = [...this.leaving];
    for (const set of this.byWorkspace.values()) for (const c of set) all.push(c.ws);
    for (const ws of all) {
      ws.close(1001, "service stopping");
      setTimeout(() => ws.terminate(), 1000).unref();
    }
    this.byWorkspace.clear();
    this.leaving.clear();
  }

  /** Sockets asked to close that are no longer tracked by workspace, until they are gone. */
  private readonly leaving = new Set<WebSocket>();

  private dismiss(ws: WebSocket, code: number, reason: string): void {
    if (ws.readyState === WebSocket.CLOSED) return;
    this.leaving.add(ws);
    ws.once("close", () => this.leaving.delete(ws));
    ws.close(code, reason);
  }

  // -------------------------------------------------------------------------
  // Connecting

  private onUpgrade(req: IncomingMessage, socket: Duplex, head: Buffer): void {
    let url: URL;
    try {
      url = new URL(req.url ?? "/", "http://service.invalid");
    } catch {
      return refuse(socket, 400, "Bad Request");
    }
    const m = /^\/sync\/([^/]+)$/.exec(url.pathname);
    if (!m) return refuse(socket, 404, "Not Found");
    let workspaceId: string;
    try {
      workspaceId = decodeURIComponent(m[1]);
    } catch {
      return refuse(socket, 400, "Bad Request");
    }
    const principal = this.app.authenticate(url.searchParams.get("token"));
    if (!principal) return refuse(socket, 401, "Unauthorized");
    // A workspace that does not exist and one the caller is not in look the
    // same from outside.
    if (!this.app.membership(workspaceId, principal)) return refuse(socket, 403, "Forbidden");
    // Counted from the upgrade until the connection's socket closes, handshake included.
    const account = principal.kind === "seat" ? `s:${principal.seatId}` : `u:${principal.userId}`;
    const held = this.socketsOf.get(account) ?? 0;
    if (held >= this.limits.socketsPerAccount) return refuse(socket, 429, "Too Many Requests");
    this.socketsOf.set(account, held + 1);
    socket.once("close", () => {
      const n = (this.socketsOf.get(account) ?? 1) - 1;
      if (n <= 0) this.socketsOf.delete(account);
      else this.socketsOf.set(account, n);
    });
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws, socket, workspaceId, principal));
  }

  private onConnection(ws: WebSocket, socket: Duplex, workspaceId: string, principal: Principal): void {
    if (this.app.isSyncDisabled(workspaceId)) {
      ws.on("error", () => ws.terminate());
      this.dismiss(ws, SYNC_DISABLED_CLOSE_CODE, SYNC_DISABLED_CLOSE_REASON);
      return;
    }
    const conn: Conn = {
      id: this.nextId++,
      ws,
      workspaceId,
      principal,
      subs: new Map(),
      assembler: new ChunkAssembler(MAX_E2EE_STORED_BYTES, MAX_E2EE_TRANSFER_BUFFER_BYTES),
      refusedXfers: new Set(),
      xfer: 0,
      alive: true,
      closed: false,
      pausedForBackpressure: false,
      snapshotsAsked: new Map(),
      meter: new MessageMeter(),
    };
    let set = this.byWorkspace.get(workspaceId);
    if (!set) this.byWorkspace.set(workspaceId, (set = new Set()));
    set.add(conn);
    ws.on("message", (data, isBinary) => {
      try {
        this.onMessage(conn, data, isBinary);
      } catch (e) {
        console.error("[sync] message handling failed:", e);
      }
    });
    ws.on("pong", () => {
      conn.alive = true;
    });
    ws.on("close", () => this.forget(conn));
    ws.on("error", () => ws.terminate());
    // Ahead of the socket library's own reader, so a message counts as
    // finished before the library hands it on.
    socket.prependListener("data", (chunk: Buffer) => this.onData(conn, chunk));
  }

  /** Counts what the socket's unfinished message holds, and closes a socket that would pass the budget. */
  private onData(conn: Conn, chunk: Buffer): void {
    if (conn.closed) return;
    const before = conn.meter.pending;
    conn.meter.feed(chunk, Date.now());
    this.unfinishedBytes += conn.meter.pending - before;
    // A message no larger than one chunk is what every client sends all the
    // time: it counts against chunk runs, but only a larger one (an old
    // client's whole frame, or someone holding memory) closes its socket; the
    // deadline bounds the rest.
    if (conn.meter.pending > ORDINARY_MESSAGE_BYTES && this.partialBytes + this.unfinishedBytes > this.limits.transferBudgetBytes) {
      console.warn(`[sync] closing connection ${conn.id}: unfinished messages past the service's budget`);
      this.cut(conn, 1013, "service busy, try again later");
    }
  }

  private enforceDeadline(): void {
    const now = Date.now();
    for (const set of [...this.byWorkspace.values()]) {
      for (const c of [...set]) {
        const started = c.meter.startedAt;
        if (started === 0 || c.pausedForBackpressure || now - started <= this.limits.messageDeadlineMs) continue;
        console.warn(`[sync] closing connection ${c.id}: a message did not complete within ${this.limits.messageDeadlineMs} ms`);
        this.cut(c, 1008, "message not completed in time");
      }
    }
  }

  /**
   * Ends a socket that is in the middle of sending: nothing more of it is
   * read, and what it holds goes at once, whether or not the peer answers
   * the close.
   */
  private cut(conn: Conn, code: number, reason: string): void {
    const ws = conn.ws;
    this.forget(conn);
    this.dismiss(ws, code, reason);
    ws.pause();
    setTimeout(() => ws.terminate(), 1000).unref();
  }

  private forget(conn: Conn): void {
    if (conn.closed) return;
    conn.closed = true;
    conn.subs.clear();
    this.partialBytes -= conn.assembler.bufferedBytes;
    conn.assembler.clear();
    this.unfinishedBytes -= conn.meter.pending;
    conn.meter = new MessageMeter();
    conn.snapshotsAsked.clear();
    const set = this.byWorkspace.get(conn.workspaceId);
    set?.delete(conn);
    if (set && set.size === 0) this.byWorkspace.delete(conn.workspaceId);
  }

  private pingAll(): void {
    for (const set of this.byWorkspace.values()) {
      for (const c of set) {
        if (!c.alive) {
          c.ws.terminate();
          continue;
        }
        c.alive = false;
        c.ws.ping();
      }
    }
  }

  private closeWhere(pred: (c: Conn) => boolean, code: number, reason: string): void {
    for (const set of [...this.byWorkspace.values()]) {
      for (const c of [...set]) {
        if (!pred(c)) continue;
        this.dismiss(c.ws, code, reason);
        this.forget(c);
      }
    }
  }

  // Kept to take off again at close, in the emitter's own listener type.
  private readonly listeners: [string, Parameters<EventEmitter["off"]>[1]][] = [];

  private on<E>(event: string, fn: (e: E) => void): void {
    this.app.events.on(event, fn);
    this.listeners.push([event, fn]);
  }

  private listen(): void {
    // Every change of who may receive a scope's frames drops the cached
    // answers first, so the next decision reads the store.
    this.on("seat-revoked", (e: { seatId: string }) => {
      this.invalidateScopes();
      this.closeWhere((c) => c.principal.kind === "seat" && c.principal.seatId === e.seatId, 1008, "credential revoked");
    });
    this.on("member-removed", (e: { workspaceId: string; userId: string }) => {
      this.invalidateScopes();
      this.closeWhere((c) => c.workspaceId === e.workspaceId && c.principal.userId === e.userId, 1008, "no longer a member");
    });
    this.on("member-added", () => this.invalidateScopes());
    this.on("grant-revoked", (e: { workspaceId: string; userId: string }) => {
      this.invalidateScopes();
      this.closeWhere((c) => c.workspaceId === e.workspaceId && c.principal.userId === e.userId, 1008, "key grant revoked");
    });
    this.on("session-revoked", (e: { sessionId: string }) =>
      this.closeWhere((c) => c.principal.kind === "user" && c.principal.sessionId === e.sessionId, 1008, "session ended"),
    );
    this.on("workspace-deleted", (e: { workspaceId: string }) =>
      this.closeWhere((c) => c.workspaceId === e.workspaceId, 1008, "workspace deleted"),
    );
    this.on("sync-disabled", (e: { workspaceId: string; disabled: boolean }) => {
      if (e.disabled) this.closeWhere((c) => c.workspaceId === e.workspaceId, SYNC_DISABLED_CLOSE_CODE, SYNC_DISABLED_CLOSE_REASON);
    });
    this.on("scope-changed", () => this.invalidateScopes());
    this.on("files-relabelled", () => this.invalidateScopes());
  }

  /** Forget cached scope answers (a scope was locked or unlocked, or files were filed under one). */
  invalidateScopes(): void {
    this.scopeCache.clear();
    this.scopeMembers.clear();
  }

  // -------------------------------------------------------------------------
  // Access to one document

  private mayAccess(conn: Conn, wireId: string): boolean {
    const key = conn.workspaceId + "\n" + wireId;
    let scope = this.scopeCache.get(key);
    if (scope === undefined) {
      scope = scopeOfFile(this.app.db, conn.workspaceId, wireId);
      if (this.scopeCache.size >= MAX_CACHE_ENTRIES) this.scopeCache.clear();
      this.scopeCache.set(key, scope);
    }
    if (scope === null) return true;
    const mkey = conn.workspaceId + "\n" + scope;
    let members = this.scopeMembers.get(mkey);
    if (members === undefined) {
      members = this.app.scopeMembersOf(conn.workspaceId, scope);
      if (this.scopeMembers.size >= MAX_CACHE_ENTRIES) this.scopeMembers.clear();
      this.scopeMembers.set(mkey, members);
    }
    return members === null || members.has(conn.principal.userId);
  }

  // -------------------------------------------------------------------------
  // Sending

  private send(conn: Conn, msg: Uint8Array | string): boolean {
    if (conn.closed || conn.ws.readyState !== WebSocket.OPEN) return false;
    const size = typeof msg === "string" ? msg.length : msg.length;
    if (conn.ws.bufferedAmount + size > this.limits.sendBufferBytes) {
      // The client is not reading. Dropping it bounds our memory; it loses
      // nothing, since it resumes from the store when it reconnects.
      console.warn(`[sync] dropping connection ${conn.id}: send buffer full`);
      conn.ws.terminate();
      this.forget(conn);
      return false;
    }
    conn.ws.send(msg, { binary: typeof msg !== "string" });
    if (!conn.pausedForBackpressure && conn.ws.bufferedAmount > this.limits.softBufferBytes) {
      // Stop taking this client's work while it does not take our answers.
      conn.pausedForBackpressure = true;
      conn.ws.pause();
      void this.resumeWhenDrained(conn);
    }
    return true;
  }

  private async resumeWhenDrained(conn: Conn): Promise<void> {
    await this.drained(conn, this.limits.catchUpLowWater);
    conn.pausedForBackpressure = false;
    // The service stopped reading, not the client sending: a message under
    // way gets its whole time again.
    if (conn.meter.startedAt !== 0) conn.meter.startedAt = Date.now();
    if (!conn.closed) conn.ws.resume();
  }

  private async drained(conn: Conn, lowWater: number): Promise<void> {
    let wait = 1;
    while (!conn.closed && conn.ws.readyState === WebSocket.OPEN && conn.ws.bufferedAmount > lowWater) {
      await new Promise((r) => setTimeout(r, wait));
      wait = Math.min(wait * 2, 50);
    }
  }

  private sendFrame(conn: Conn, wireId: string, kind: number, seq: number, data: Uint8Array): void {
    const msgs = e2eeDeliverMessages(wireId, kind, seq, data, conn.xfer + 1);
    if (msgs.length > 1) conn.xfer++;
    for (const m of msgs) if (!this.send(conn, m)) return;
  }

  // -------------------------------------------------------------------------
  // Receiving

  private onMessage(conn: Conn, data: RawData, isBinary: boolean): void {
    if (conn.closed) return;
    if (!isBinary) {
      if (data.toString() === HEARTBEAT_PING) this.send(conn, HEARTBEAT_PONG);
      return;
    }
    const buf = toBytes(data);
    switch (messageKind(buf)) {
      case MSG_E2EE_SUB:
        return this.onSub(conn, buf);
      case MSG_E2EE_SUBMIT:
        return this.onSubmit(conn, buf);
      case MSG_E2EE_CHUNK:
        return this.onChunk(conn, buf);
      case MSG_FILE_UNSUB:
        return this.onUnsub(conn, buf);
      case MSG_AWARENESS:
        return this.relayPresence(conn, buf, null);
      case MSG_E2EE_AWARENESS:
        return this.onFilePresence(conn, buf);
      default:
        // Kinds this side does not handle are ignored.
        return;
    }
  }

  private onSub(conn: Conn, buf: Uint8Array): void {
    let sub;
    try {
      sub = readE2eeSub(buf);
    } catch {
      return;
    }
    const { fileId, sinceSeq } = sub;
    // A new subscription brings a catch-up of its own, whose snapshot is not an answer.
    conn.snapshotsAsked.delete(fileId);
    if (!this.mayAccess(conn, fileId)) {
      // Withheld: the caller learns nothing of what the locked scope holds.
      conn.subs.set(fileId, { live: false, withheld: true });
      this.send(conn, encodeE2eeSynced(fileId, 0));
      return;
    }
    const s: Sub = { live: false, withheld: false };
    conn.subs.set(fileId, s);
    void this.catchUp(conn, fileId, sinceSeq, s).catch((e) => {
      console.error("[sync] catch-up failed:", e);
      conn.ws.close(1011, "catch-up failed");
    });
  }

  /**
   * Sends the stored frames after `sinceSeq` page by page, waiting for the
   * socket to drain between pages. The switch to live relaying and SYNCED
   * happen in the same turn as the last (empty) read, so a frame stored
   * meanwhile is either read here or relayed live, never both or neither.
   */
  private async catchUp(conn: Conn, wireId: string, sinceSeq: number, s: Sub): Promise<void> {
    // What a stored snapshot holds is not replayed frame by frame: the
    // catch-up starts after the frames it covers. The snapshot itself is
    // stored later than some frames that build on what it holds, and a
    // document given those first keeps them aside and merges every later
    // one into them (the cost grows with the square of their number), so
    // the snapshot goes first. It is numbered with the seq it covers, the
    // most a device may claim to hold once it is applied: a device cut off
    // before the frames after it asks for them again.
    let cursor = sinceSeq;
    let skip = 0;
    const base = this.store.base(conn.workspaceId, wireId);
    if (base && base.covers > sinceSeq) {
      this.sendFrame(conn, wireId, base.kind, base.covers, base.data);
      cursor = base.covers;
      skip = base.seq;
    }
    for (;;) {
      if (conn.closed || conn.subs.get(wireId) !== s) return;
      const rows = this.store.framesAfter(conn.workspaceId, wireId, cursor, this.limits.catchUpRows, this.limits.catchUpBytes);
      if (rows.length === 0) {
        s.live = true;
        this.send(conn, encodeE2eeSynced(wireId, this.store.latestSeq(conn.workspaceId, wireId)));
        return;
      }
      for (const r of rows) {
        if (r.seq !== skip) this.sendFrame(conn, wireId, r.kind, r.seq, r.data);
        cursor = r.seq;
      }
      await this.drained(conn, this.limits.catchUpLowWater);
    }
  }

  private onUnsub(conn: Conn, buf: Uint8Array): void {
    try {
      const wireId = readFileUnsub(buf);
      conn.subs.delete(wireId);
      conn.snapshotsAsked.delete(wireId);
    } catch {
      // malformed: ignored
    }
  }

  private onSubmit(conn: Conn, buf: Uint8Array): void {
    let m;
    try {
      m = readE2eeSubmit(buf);
    } catch {
      return;
    }
    this.accept(conn, m.fileId, m.kind, m.ciphertext);
  }

  private onChunk(conn: Conn, buf: Uint8Array): void {
    let c;
    try {
      c = readE2eeChunk(buf);
    } catch {
      return;
    }
    if (conn.refusedXfers.has(c.xferId)) {
      // The rest of a run already answered. A new chunk 0 is the sender
      // trying the whole transfer again.
      if (c.index !== 0) return;
      conn.refusedXfers.delete(c.xferId);
    }
    if (c.total > 1 && this.partialBytes + this.unfinishedBytes + c.payload.length > this.limits.transferBudgetBytes) {
      // Every socket's unfinished runs and messages together have used the
      // service's budget: this run is refused, and the sender may send it again as one update.
      this.dropPartial(conn, c.xferId);
      conn.refusedXfers.add(c.xferId);
      this.answer({ type: "nack", conn, fileId: c.fileId, reason: E2EE_NACK_TRANSFER_LOST });
      return;
    }
    const before = conn.assembler.bufferedBytes;
    const r = conn.assembler.accept(c);
    this.partialBytes += conn.assembler.bufferedBytes - before;
    if (r.status === "incomplete") return;
    if (r.status === "complete") {
      this.accept(conn, r.fileId, r.kind, r.ciphertext);
      return;
    }
    // One refusal per transfer: later chunks of it are dropped above.
    conn.refusedXfers.add(c.xferId);
    if (r.reason === CHUNK_LOST_MALFORMED) this.dropPartial(conn, c.xferId);
    this.answer({ type: "nack", conn, fileId: r.fileId, reason: r.reason === CHUNK_LOST_TOO_LARGE ? E2EE_NACK_TOO_LARGE : E2EE_NACK_TRANSFER_LOST });
  }

  private dropPartial(conn: Conn, xferId: number): void {
    const before = conn.assembler.bufferedBytes;
    conn.assembler.drop(ChunkAssembler.keyOf("", xferId));
    this.partialBytes -= before - conn.assembler.bufferedBytes;
  }

  private accept(conn: Conn, fileId: string, kind: number, data: Uint8Array): void {
    let reason: number | null = null;
    if (!isSignedKind(kind)) reason = E2EE_NACK_UNSIGNED;
    else if (data.length > MAX_E2EE_STORED_BYTES) reason = E2EE_NACK_TOO_LARGE;
    else if (!this.mayAccess(conn, fileId)) reason = E2EE_NACK_FORBIDDEN;
    else if (this.quota.wouldExceed(conn.workspaceId, data.length)) reason = E2EE_NACK_STORAGE_FULL;
    if (reason !== null) return this.answer({ type: "nack", conn, fileId, reason });
    // Counted now, so the submits of one turn cannot pass the limit together.
    this.quota.add(conn.workspaceId, data.length);
    this.answer({ type: "frame", conn, fileId, kind, data });
  }

  /**
   * Answers go through one queue so that a refusal never overtakes the
   * acknowledgement of an earlier submit of the same document. The queue is
   * stored in one transaction per turn of the event loop, which also spreads
   * the cost of each durable commit over every frame that arrived meanwhile.
   */
  private answer(a: Answer): void {
    this.batch.push(a);
    if (!this.flushScheduled) {
      this.flushScheduled = true;
      setImmediate(() => this.flush());
    }
  }

  flush(): void {
    this.flushScheduled = false;
    const batch = this.batch;
    this.batch = [];
    if (batch.length === 0) return;
    const frames = batch.filter((a): a is Extract<Answer, { type: "frame" }> => a.type === "frame");
    let seqs;
    try {
      seqs =
        frames.length === 0
          ? []
          : this.store.appendAll(frames.map((f) => ({ workspaceId: f.conn.workspaceId, wireId: f.fileId, kind: f.kind, data: f.data })));
    } catch (e) {
      // Nothing of this batch is stored, so nothing may be acknowledged.
      // Closing makes each client resend what the service has not confirmed.
      console.error("[sync] storing frames failed:", e);
      this.quota.forget();
      for (const a of batch) if (!a.conn.closed) a.conn.ws.close(1011, "store unavailable");
      return;
    }
    let i = 0;
    const ask: Extract<Answer, { type: "frame" }>[] = [];
    for (const a of batch) {
      if (a.type === "nack") {
        this.send(a.conn, encodeE2eeNack(a.fileId, a.reason));
        continue;
      }
      const { seq, bytesSinceSnapshot, framesSinceSnapshot } = seqs[i++];
      this.send(a.conn, encodeE2eeAck(a.fileId, seq));
      // The answer to our own snapshot request restates what every
      // subscriber already has; it is kept for catch-up and history only.
      // Any other snapshot is a client's catch-up of a document the service
      // held nothing (or too little) of: its content is new to the others,
      // who would otherwise see it only on their next subscription.
      const covers = isSnapshotKind(a.kind) ? a.conn.snapshotsAsked.get(a.fileId) : undefined;
      if (covers !== undefined) {
        a.conn.snapshotsAsked.delete(a.fileId);
        // The base it replaces restated what every subscriber had; only catch-up used it.
        if (this.store.setBase(a.conn.workspaceId, a.fileId, seq, covers)) this.quota.forget(a.conn.workspaceId);
      } else this.relayFrame(a.conn, a.fileId, a.kind, seq, a.data);
      if (bytesSinceSnapshot > this.limits.snapshotBytes || framesSinceSnapshot >= this.limits.snapshotFrames) ask.push(a);
    }
    // Asked only once every frame of this turn has gone out, so the request
    // follows, on each socket, every frame stored before it.
    for (const a of ask) this.askForSnapshot(a.conn, a.fileId);
  }

  private relayFrame(from: Conn, wireId: string, kind: number, seq: number, data: Uint8Array): void {
    const set = this.byWorkspace.get(from.workspaceId);
    if (!set) return;
    for (const c of set) {
      if (c === from) continue;
      const s = c.subs.get(wireId);
      if (!s || !s.live || s.withheld) continue;
      if (!this.mayAccess(c, wireId)) continue;
      this.sendFrame(c, wireId, kind, seq, data);
    }
  }

  /**
   * Asks the submitter of an update for a snapshot of the document. The
   * answer will hold every frame stored so far: the socket was sent each of
   * them before the request or sent it itself, and clients read their socket
   * in order. Only a live subscriber that has already submitted an update is
   * asked, so a snapshot it sent on its own at its catch-up (made before the
   * request, and holding less) has arrived before and is not taken for the answer.
   */
  private askForSnapshot(conn: Conn, wireId: string): void {
    if (conn.closed) return;
    const s = conn.subs.get(wireId);
    if (!s || !s.live || s.withheld) return;
    const key = conn.workspaceId + "\n" + wireId;
    const last = this.snapshotAsked.get(key) ?? 0;
    const now = Date.now();
    if (now - last < this.limits.snapshotIntervalMs) return;
    if (this.snapshotAsked.size >= MAX_CACHE_ENTRIES) this.snapshotAsked.clear();
    this.snapshotAsked.set(key, now);
    // Asked again (the answer was refused, or never came): whichever snapshot
    // answers holds at least what the first request's answer would have.
    const covers = conn.snapshotsAsked.get(wireId) ?? this.store.latestSeq(conn.workspaceId, wireId);
    if (this.send(conn, encodeE2eeSnapshotReq(wireId))) conn.snapshotsAsked.set(wireId, covers);
  }

  private onFilePresence(conn: Conn, buf: Uint8Array): void {
    let fileId;
    try {
      fileId = readE2eeAwareness(buf).fileId;
    } catch {
      return;
    }
    if (!this.mayAccess(conn, fileId)) return;
    this.relayPresence(conn, buf, fileId);
  }

  /** Presence goes to every other client of the workspace as it came; it is never stored. */
  private relayPresence(from: Conn, buf: Uint8Array, wireId: string | null): void {
    const set = this.byWorkspace.get(from.workspaceId);
    if (!set) return;
    for (const c of set) {
      if (c === from) continue;
      if (c.ws.bufferedAmount > this.limits.softBufferBytes) continue;
      if (wireId !== null && !this.mayAccess(c, wireId)) continue;
      this.send(c, buf);
    }
  }
}

function toBytes(data: RawData): Uint8Array {
  if (Array.isArray(data)) return Buffer.concat(data);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  return data;
}

function refuse(socket: Duplex, status: number, text: string): void {
  // end() flushes the answer before closing; the client sees the status.
  // The HTTP server keeps half-open sockets, so without the destroy a client
  // that never hangs up would keep this one, and the server's close() would
  // wait for it.
  socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`, () => socket.destroy());
}
