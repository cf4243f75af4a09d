// The sync message set: one binary message = a var-uint kind followed by the
// kind's fields. The same codec serves the web client, the tools' headless
// client, the app broker and the service, so every side reads bytes the same
// way. Readers throw `SyncDecodeError` on a truncated or malformed message;
// callers that face the network catch it and drop the message.
import * as encoding from "lib0/encoding";
import * as decoding from "lib0/decoding";
import * as syncProtocol from "y-protocols/sync";
import * as Y from "yjs";
import {
  E2EE_CHUNK_PAYLOAD_BYTES,
  MAX_E2EE_STORED_BYTES,
  MAX_E2EE_TRANSFER_BUFFER_BYTES,
} from "./limits.ts";

// ---------------------------------------------------------------------------
// Kinds, frame kinds, refusal reasons, heartbeat and close code

export const MSG_SYNC = 0;
export const MSG_AWARENESS = 1;
export const MSG_FILE_SYNC = 2;
export const MSG_FILE_SUB = 3;
export const MSG_FILE_UNSUB = 4;
export const MSG_FILE_AWARENESS = 5;
export const MSG_FILE_EXTERNAL = 6;
export const MSG_E2EE_SUB = 7;
export const MSG_E2EE_SUBMIT = 8;
export const MSG_E2EE_DELIVER = 9;
export const MSG_E2EE_AWARENESS = 10;
export const MSG_E2EE_SNAPSHOT_REQ = 11;
export const MSG_E2EE_NACK = 12;
export const MSG_E2EE_SYNCED = 13;
export const MSG_E2EE_ACK = 14;
export const MSG_E2EE_CHUNK = 15;

/** Unsigned update (legacy; the service refuses it). */
export const E2EE_KIND_UPDATE = 0;
/** Unsigned snapshot (legacy; the service refuses it). */
export const E2EE_KIND_SNAPSHOT = 1;
export const E2EE_KIND_UPDATE_SIGNED = 2;
export const E2EE_KIND_SNAPSHOT_SIGNED = 3;

export function isSnapshotKind(kind: number): boolean {
  return kind === E2EE_KIND_SNAPSHOT || kind === E2EE_KIND_SNAPSHOT_SIGNED;
}

export function isSignedKind(kind: number): boolean {
  return kind === E2EE_KIND_UPDATE_SIGNED || kind === E2EE_KIND_SNAPSHOT_SIGNED;
}

export const E2EE_NACK_TOO_LARGE = 0;
/**
 * The caller may not write this document (a locked scope it is not a member
 * of). Nothing is stored.
 */
export const E2EE_NACK_FORBIDDEN = 1;
export const E2EE_NACK_UNSIGNED = 2;
export const E2EE_NACK_TRANSFER_LOST = 3;
/**
 * The workspace has used all the storage the service's operator allows.
 * Nothing is stored; reads keep working.
 */
export const E2EE_NACK_STORAGE_FULL = 4;

export const HEARTBEAT_PING = "ping";
export const HEARTBEAT_PONG = "pong";

export const SYNC_DISABLED_CLOSE_CODE = 4405;
export const SYNC_DISABLED_CLOSE_REASON = "sync was disabled for this workspace";

export const FILE_META_KEY = "fileMeta";
export const FILE_CONTENT_KEY = "content";

/** Wire id of a workspace's document: the byte 0, "meta:", the workspace id. */
export function workspaceWireId(workspaceId: string): string {
  return "\u0000meta:" + workspaceId;
}

/** The workspace id inside a workspace document's wire id, else null. */
export function workspaceOfWireId(wireId: string): string | null {
  return wireId.startsWith("\u0000meta:") ? wireId.slice(6) : null;
}

// ---------------------------------------------------------------------------
// Primitive reading and writing

export class SyncDecodeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SyncDecodeError";
  }
}

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder();

export type Bytes = Uint8Array;
export type Incoming = Uint8Array | ArrayBuffer;

function asBytes(data: Incoming): Uint8Array {
  return data instanceof Uint8Array ? data : new Uint8Array(data);
}

function varUintLength(n: number): number {
  let len = 1;
  while (n >= 128) {
    n = Math.floor(n / 128);
    len++;
  }
  return len;
}

function checkUint(n: number, what: string): void {
  if (!Number.isSafeInteger(n) || n < 0) throw new RangeError(`${what} must be a non-negative safe integer`);
}

/** Builds one message in a single preallocated buffer (ciphertexts are copied once). */
class Writer {
  buf: Uint8Array;
  pos = 0;
  constructor(size: number) {
    this.buf = new Uint8Array(size);
  }
  uint(n: number): void {
    while (n >= 128) {
      this.buf[this.pos++] = (n % 128) | 128;
      n = Math.floor(n / 128);
    }
    this.buf[this.pos++] = n;
  }
  bytes(b: Uint8Array): void {
    this.uint(b.length);
    this.buf.set(b, this.pos);
    this.pos += b.length;
  }
}

type Field = { t: "u"; v: number } | { t: "b"; v: Uint8Array };

function u(v: number, what = "integer"): Field {
  checkUint(v, what);
  return { t: "u", v };
}
function b(v: Uint8Array): Field {
  return { t: "b", v };
}
function s(v: string): Field {
  return { t: "b", v: utf8Encoder.encode(v) };
}

function message(kind: number, fields: Field[]): Uint8Array {
  let size = varUintLength(kind);
  for (const f of fields) size += f.t === "u" ? varUintLength(f.v) : varUintLength(f.v.length) + f.v.length;
  const w = new Writer(size);
  w.uint(kind);
  for (const f of fields) {
    if (f.t === "u") w.uint(f.v);
    else w.bytes(f.v);
  }
  return w.buf;
}

/** Bounds-checked reader; byte fields are views into the message, not copies. */
export class Reader {
  buf: Uint8Array;
  pos = 0;
  constructor(data: Incoming) {
    this.buf = asBytes(data);
  }
  uint(): number {
    let n = 0;
    let mult = 1;
    while (this.pos < this.buf.length) {
      const byte = this.buf[this.pos++];
      n += (byte & 127) * mult;
      if (byte < 128) {
        if (!Number.isSafeInteger(n)) throw new SyncDecodeError("integer out of range");
        return n;
      }
      mult *= 128;
      if (mult > 2 ** 56) throw new SyncDecodeError("integer out of range");
    }
    throw new SyncDecodeError("message ends inside an integer");
  }
  bytes(): Uint8Array {
    const len = this.uint();
    if (len > this.buf.length - this.pos) throw new SyncDecodeError("message ends inside a byte field");
    const out = this.buf.subarray(this.pos, this.pos + len);
    this.pos += len;
    return out;
  }
  string(): string {
    return utf8Decoder.decode(this.bytes());
  }
  get done(): boolean {
    return this.pos >= this.buf.length;
  }
}

function open(data: Incoming, kind: number): Reader {
  const r = new Reader(data);
  const k = r.uint();
  if (k !== kind) throw new SyncDecodeError(`expected message kind ${kind}, got ${k}`);
  return r;
}

// ---------------------------------------------------------------------------
// Message head

export interface MessageHead {
  kind: number;
  /** The leading var-string (a path or a wire id) for kinds 2-8, 10 and 15. */
  filePath?: string;
}

const KINDS_WITH_LEADING_STRING = new Set([2, 3, 4, 5, 6, 7, 8, 10, 15]);

export function readMessageHead(data: Incoming): MessageHead {
  const r = new Reader(data);
  const kind = r.uint();
  if (KINDS_WITH_LEADING_STRING.has(kind)) return { kind, filePath: r.string() };
  return { kind };
}

/** The kind of a binary message, or -1 for an empty or unreadable one. */
export function messageKind(data: Incoming): number {
  try {
    return new Reader(data).uint();
  } catch {
    return -1;
  }
}

// ---------------------------------------------------------------------------
// Sync socket messages (kinds 1, 4, 7-15)

export interface E2eeSub {
  fileId: string;
  sinceSeq: number;
}
export interface E2eeSubmit {
  fileId: string;
  kind: number;
  ciphertext: Uint8Array;
}
export interface E2eeDeliver {
  fileId: string;
  kind: number;
  seq: number;
  ciphertext: Uint8Array;
}
export interface E2eeAwareness {
  fileId: string;
  ciphertext: Uint8Array;
}
export interface E2eeNack {
  fileId: string;
  reason: number;
}
export interface E2eeSeq {
  fileId: string;
  seq: number;
}
export interface E2eeChunk {
  fileId: string;
  xferId: number;
  kind: number;
  seq: number;
  index: number;
  total: number;
  payload: Uint8Array;
}

export function encodeAwarenessMessage(update: Uint8Array): Uint8Array {
  return message(MSG_AWARENESS, [b(update)]);
}
export function readAwarenessMessage(data: Incoming): Uint8Array {
  return open(data, MSG_AWARENESS).bytes();
}

export function encodeFileUnsub(fileIdOrPath: string): Uint8Array {
  return message(MSG_FILE_UNSUB, [s(fileIdOrPath)]);
}
export function readFileUnsub(data: Incoming): string {
  return open(data, MSG_FILE_UNSUB).string();
}

export function encodeE2eeSub(fileId: string, sinceSeq: number): Uint8Array {
  return message(MSG_E2EE_SUB, [s(fileId), u(sinceSeq, "sinceSeq")]);
}
export function readE2eeSub(data: Incoming): E2eeSub {
  const r = open(data, MSG_E2EE_SUB);
  return { fileId: r.string(), sinceSeq: r.uint() };
}

export function encodeE2eeSubmit(fileId: string, kind: number, ciphertext: Uint8Array): Uint8Array {
  return message(MSG_E2EE_SUBMIT, [s(fileId), u(kind, "kind"), b(ciphertext)]);
}
/**
 * A submit whose ciphertext the caller writes in place: the message with every
 * other field filled, and the offset of the `length` ciphertext bytes. The
 * bytes are those of `encodeE2eeSubmit` once filled; a sealed frame is then
 * written once instead of being built and copied.
 */
export function encodeE2eeSubmitSlot(fileId: string, kind: number, length: number): { message: Uint8Array; at: number } {
  checkUint(length, "length");
  const head = message(MSG_E2EE_SUBMIT, [s(fileId), u(kind, "kind")]);
  const w = new Writer(head.length + varUintLength(length) + length);
  w.buf.set(head);
  w.pos = head.length;
  w.uint(length);
  return { message: w.buf, at: w.pos };
}
export function readE2eeSubmit(data: Incoming): E2eeSubmit {
  const r = open(data, MSG_E2EE_SUBMIT);
  return { fileId: r.string(), kind: r.uint(), ciphertext: r.bytes() };
}

export function encodeE2eeDeliver(fileId: string, kind: number, seq: number, ciphertext: Uint8Array): Uint8Array {
  return message(MSG_E2EE_DELIVER, [s(fileId), u(kind, "kind"), u(seq, "seq"), b(ciphertext)]);
}
export function readE2eeDeliver(data: Incoming): E2eeDeliver {
  const r = open(data, MSG_E2EE_DELIVER);
  return { fileId: r.string(), kind: r.uint(), seq: r.uint(), ciphertext: r.bytes() };
}

export function encodeE2eeAwareness(fileId: string, ciphertext: Uint8Array): Uint8Array {
  return message(MSG_E2EE_AWARENESS, [s(fileId), b(ciphertext)]);
}
export function readE2eeAwareness(data: Incoming): E2eeAwareness {
  const r = open(data, MSG_E2EE_AWARENESS);
  return { fileId: r.string(), ciphertext: r.bytes() };
}

export function encodeE2eeSnapshotReq(fileId: string): Uint8Array {
  return message(MSG_E2EE_SNAPSHOT_REQ, [s(fileId)]);
}
export function readE2eeSnapshotReq(data: Incoming): { fileId: string } {
  return { fileId: open(data, MSG_E2EE_SNAPSHOT_REQ).string() };
}

export function encodeE2eeNack(fileId: string, reason: number): Uint8Array {
  return message(MSG_E2EE_NACK, [s(fileId), u(reason, "reason")]);
}
export function readE2eeNack(data: Incoming): E2eeNack {
  const r = open(data, MSG_E2EE_NACK);
  return { fileId: r.string(), reason: r.uint() };
}

export function encodeE2eeSynced(fileId: string, seq: number): Uint8Array {
  return message(MSG_E2EE_SYNCED, [s(fileId), u(seq, "seq")]);
}
export function readE2eeSynced(data: Incoming): E2eeSeq {
  const r = open(data, MSG_E2EE_SYNCED);
  return { fileId: r.string(), seq: r.uint() };
}

export function encodeE2eeAck(fileId: string, seq: number): Uint8Array {
  return message(MSG_E2EE_ACK, [s(fileId), u(seq, "seq")]);
}
export function readE2eeAck(data: Incoming): E2eeSeq {
  const r = open(data, MSG_E2EE_ACK);
  return { fileId: r.string(), seq: r.uint() };
}

export function encodeE2eeChunk(c: E2eeChunk): Uint8Array {
  return message(MSG_E2EE_CHUNK, [
    s(c.fileId),
    u(c.xferId, "xferId"),
    u(c.kind, "kind"),
    u(c.seq, "seq"),
    u(c.index, "index"),
    u(c.total, "total"),
    b(c.payload),
  ]);
}
export function readE2eeChunk(data: Incoming): E2eeChunk {
  const r = open(data, MSG_E2EE_CHUNK);
  return {
    fileId: r.string(),
    xferId: r.uint(),
    kind: r.uint(),
    seq: r.uint(),
    index: r.uint(),
    total: r.uint(),
    payload: r.bytes(),
  };
}

// ---------------------------------------------------------------------------
// Chunked transfer

export function chunkCountFor(length: number): number {
  return Math.max(1, Math.ceil(length / E2EE_CHUNK_PAYLOAD_BYTES));
}

/** Splits a sealed frame into its run of chunk messages. */
export function encodeE2eeChunks(fileId: string, xferId: number, kind: number, seq: number, sealed: Uint8Array): Uint8Array[] {
  const total = chunkCountFor(sealed.length);
  const out: Uint8Array[] = [];
  for (let index = 0; index < total; index++) {
    const start = index * E2EE_CHUNK_PAYLOAD_BYTES;
    const payload = sealed.subarray(start, Math.min(start + E2EE_CHUNK_PAYLOAD_BYTES, sealed.length));
    out.push(encodeE2eeChunk({ fileId, xferId, kind, seq, index, total, payload }));
  }
  return out;
}

/** The messages that submit one sealed frame: one SUBMIT when it fits, else chunks with seq 0. */
export function e2eeSubmitMessages(fileId: string, kind: number, sealed: Uint8Array, xferId: number): Uint8Array[] {
  if (sealed.length <= E2EE_CHUNK_PAYLOAD_BYTES) return [encodeE2eeSubmit(fileId, kind, sealed)];
  return encodeE2eeChunks(fileId, xferId, kind, 0, sealed);
}

/** The messages that deliver one stored frame: one DELIVER when it fits, else chunks with its seq. */
export function e2eeDeliverMessages(fileId: string, kind: number, seq: number, sealed: Uint8Array, xferId: number): Uint8Array[] {
  if (sealed.length <= E2EE_CHUNK_PAYLOAD_BYTES) return [encodeE2eeDeliver(fileId, kind, seq, sealed)];
  return encodeE2eeChunks(fileId, xferId, kind, seq, sealed);
}

export type ChunkResult =
  | { status: "incomplete" }
  | { status: "complete"; fileId: string; kind: number; seq: number; ciphertext: Uint8Array }
  | { status: "lost"; fileId: string; reason: string; fatal: boolean };

interface PendingTransfer {
  fileId: string;
  kind: number;
  seq: number;
  total: number;
  /** Filled slots by index; a map, so a huge declared `total` costs nothing up front. */
  slices: Map<number, Uint8Array>;
  have: number;
  bytes: number;
}

export const CHUNK_LOST_MALFORMED = "malformed chunk indices";
export const CHUNK_LOST_NO_TRANSFER = "no in-flight transfer for this chunk";
export const CHUNK_LOST_DISAGREES = "chunk disagrees with its transfer";
export const CHUNK_LOST_TOO_LARGE = "frame exceeds the size ceiling";

/**
 * Reassembles chunk runs. Never throws: every failure is a "lost" record.
 * Slices are copied when buffered, so the caller's message buffers can go.
 */
export class ChunkAssembler {
  readonly maxFrameBytes: number;
  readonly maxBufferBytes: number;
  readonly pending = new Map<string, PendingTransfer>();
  bufferedBytes = 0;

  constructor(maxFrameBytes: number = MAX_E2EE_STORED_BYTES, maxBufferBytes: number = MAX_E2EE_TRANSFER_BUFFER_BYTES) {
    this.maxFrameBytes = maxFrameBytes;
    this.maxBufferBytes = maxBufferBytes;
  }

  get inFlight(): number {
    return this.pending.size;
  }

  static keyOf(scope: string, xferId: number): string {
    return `${scope} ${xferId}`;
  }

  has(key: string): boolean {
    return this.pending.has(key);
  }

  accept(chunk: E2eeChunk, scope = ""): ChunkResult {
    const { fileId, index, total } = chunk;
    if (total < 1 || index >= total) return { status: "lost", fileId, reason: CHUNK_LOST_MALFORMED, fatal: true };
    const key = ChunkAssembler.keyOf(scope, chunk.xferId);
    let entry = this.pending.get(key);
    if (!entry) {
      if (index !== 0) return { status: "lost", fileId, reason: CHUNK_LOST_NO_TRANSFER, fatal: false };
      if (total === 1) return { status: "complete", fileId, kind: chunk.kind, seq: chunk.seq, ciphertext: chunk.payload };
      entry = { fileId, kind: chunk.kind, seq: chunk.seq, total, slices: new Map(), have: 0, bytes: 0 };
      this.pending.set(key, entry);
    }
    if (chunk.fileId !== entry.fileId || chunk.kind !== entry.kind || total !== entry.total) {
      this.drop(key);
      return { status: "lost", fileId, reason: CHUNK_LOST_DISAGREES, fatal: false };
    }
    if (entry.slices.has(index)) return { status: "incomplete" };
    if (entry.bytes + chunk.payload.length > this.maxFrameBytes) {
      this.drop(key);
      return { status: "lost", fileId, reason: CHUNK_LOST_TOO_LARGE, fatal: true };
    }
    entry.slices.set(index, chunk.payload.slice());
    entry.have++;
    entry.bytes += chunk.payload.length;
    this.bufferedBytes += chunk.payload.length;
    if (this.bufferedBytes > this.maxBufferBytes) {
      for (const k of [...this.pending.keys()]) {
        if (this.bufferedBytes <= this.maxBufferBytes) break;
        if (k !== key) this.drop(k);
      }
    }
    if (entry.have < entry.total) return { status: "incomplete" };
    const out = new Uint8Array(entry.bytes);
    let at = 0;
    for (let i = 0; i < entry.total; i++) {
      const slice = entry.slices.get(i)!;
      out.set(slice, at);
      at += slice.length;
    }
    this.drop(key);
    return { status: "complete", fileId: entry.fileId, kind: entry.kind, seq: entry.seq, ciphertext: out };
  }

  clear(): void {
    this.pending.clear();
    this.bufferedBytes = 0;
  }

  dropScope(scope: string): void {
    // A key is the scope, a space and the transfer id; the id holds no space,
    // so a key belongs to this scope only when nothing but digits follows the
    // prefix (scope "a" must not take "a b 7", a transfer of scope "a b").
    const prefix = scope + " ";
    for (const k of [...this.pending.keys()]) {
      if (k.startsWith(prefix) && /^\d+$/.test(k.slice(prefix.length))) this.drop(k);
    }
  }

  drop(key: string): void {
    const e = this.pending.get(key);
    if (!e) return;
    this.bufferedBytes -= e.bytes;
    this.pending.delete(key);
  }
}

// ---------------------------------------------------------------------------
// Broker messages between the shell and app frames (kinds 0, 2, 3, 5, 6):
// plain Yjs sync addressed by workspace path.

type Send = (msg: Uint8Array) => void;

function yjsMessage(build: (enc: encoding.Encoder) => void): Uint8Array {
  const enc = encoding.createEncoder();
  build(enc);
  return encoding.toUint8Array(enc);
}

/** Kind 0 with sub-type 2: an update of the workspace document. */
export function encodeWorkspaceUpdate(update: Uint8Array): Uint8Array {
  return yjsMessage((enc) => {
    encoding.writeVarUint(enc, MSG_SYNC);
    syncProtocol.writeUpdate(enc, update);
  });
}

/** Opens the workspace document towards a frame: step 1 with its state vector, then its whole state as one update. */
export function sendWorkspaceSyncStart(doc: Y.Doc, send: Send): void {
  send(
    yjsMessage((enc) => {
      encoding.writeVarUint(enc, MSG_SYNC);
      syncProtocol.writeSyncStep1(enc, doc);
    }),
  );
  send(encodeWorkspaceUpdate(Y.encodeStateAsUpdate(doc)));
}

export function encodeFileSub(path: string, stateVector: Uint8Array): Uint8Array {
  return message(MSG_FILE_SUB, [s(path), b(stateVector)]);
}
export function decodeFileSub(data: Incoming): { path: string; stateVector: Uint8Array } {
  const r = open(data, MSG_FILE_SUB);
  return { path: r.string(), stateVector: r.bytes() };
}

/** Kind 2 with sub-type 2: an update of one file document. */
export function encodeFileUpdate(path: string, update: Uint8Array): Uint8Array {
  return yjsMessage((enc) => {
    encoding.writeVarUint(enc, MSG_FILE_SYNC);
    encoding.writeVarString(enc, path);
    syncProtocol.writeUpdate(enc, update);
  });
}

/**
 * Opens a file document towards a peer: step 1 with the document's state
 * vector, then step 2 with what the peer (whose state vector is given) lacks.
 */
export function sendFileSyncStart(doc: Y.Doc, path: string, send: Send, peerStateVector?: Uint8Array): void {
  send(
    yjsMessage((enc) => {
      encoding.writeVarUint(enc, MSG_FILE_SYNC);
      encoding.writeVarString(enc, path);
      syncProtocol.writeSyncStep1(enc, doc);
    }),
  );
  send(
    yjsMessage((enc) => {
      encoding.writeVarUint(enc, MSG_FILE_SYNC);
      encoding.writeVarString(enc, path);
      syncProtocol.writeSyncStep2(enc, doc, peerStateVector);
    }),
  );
}

/**
 * Applies a kind 2 message to its file document (with `origin`) and sends the
 * kind 2 reply a step 1 calls for. Returns the message's path.
 */
export function answerFileSync(data: Incoming, getDoc: (path: string) => Y.Doc | null | undefined, send: Send, origin: unknown): string {
  const decoder = decoding.createDecoder(asBytes(data));
  if (decoding.readVarUint(decoder) !== MSG_FILE_SYNC) throw new SyncDecodeError("not a file sync message");
  const path = decoding.readVarString(decoder);
  const doc = getDoc(path);
  if (!doc) return path;
  const reply = encoding.createEncoder();
  encoding.writeVarUint(reply, MSG_FILE_SYNC);
  encoding.writeVarString(reply, path);
  const headLength = encoding.length(reply);
  syncProtocol.readSyncMessage(decoder, reply, doc, origin);
  if (encoding.length(reply) > headLength) send(encoding.toUint8Array(reply));
  return path;
}

export function encodeFileAwareness(path: string, update: Uint8Array): Uint8Array {
  return message(MSG_FILE_AWARENESS, [s(path), b(update)]);
}
export function decodeFileAwareness(data: Incoming): { path: string; update: Uint8Array } {
  const r = open(data, MSG_FILE_AWARENESS);
  return { path: r.string(), update: r.bytes() };
}

export function encodeFileExternal(path: string): Uint8Array {
  return message(MSG_FILE_EXTERNAL, [s(path)]);
}
export function decodeFileExternal(data: Incoming): string {
  return open(data, MSG_FILE_EXTERNAL).string();
}
