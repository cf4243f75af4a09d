// Sealed frames: every document change is signed by its author and then
// encrypted under the workspace key with the document's wire id as associated
// data, so the service relays bytes it cannot read, a frame cannot be moved to
// another document, and every reader knows who wrote each change. File
// presence is sealed the same way but not signed.

import * as Y from "yjs";
import * as awarenessProtocol from "y-protocols/awareness";
import {
  AEAD_TAG_BYTES,
  type Identity,
  NONCE_BYTES,
  concatBytes,
  decryptBlob,
  encryptBlob,
  randomBytes,
  signDetached,
  toBase64,
  utf8,
  verifyDetached,
} from "./crypto";
import { E2EE_CHUNK_PAYLOAD_BYTES } from "./limits";
import { heapScratch, heapScratchDone, sodiumHeap } from "./sodium-heap";
import {
  E2EE_KIND_SNAPSHOT,
  E2EE_KIND_SNAPSHOT_SIGNED,
  E2EE_KIND_UPDATE,
  E2EE_KIND_UPDATE_SIGNED,
  type E2eeDeliver,
  type Incoming,
  e2eeSubmitMessages,
  encodeE2eeAwareness,
  encodeE2eeSubmitSlot,
  isSnapshotKind,
  readE2eeAwareness,
  readE2eeDeliver,
} from "./sync-protocol";

export { E2EE_KIND_UPDATE, E2EE_KIND_SNAPSHOT, E2EE_KIND_UPDATE_SIGNED, E2EE_KIND_SNAPSHOT_SIGNED, isSnapshotKind };

export const SIG_LEN = 64;
export const PUB_LEN = 32;
const ENVELOPE_HEAD = SIG_LEN + PUB_LEN;

/** Domain separation of frame signatures: distinct from every grant context, fixed for every client and tool. */
export const FRAME_CONTEXT_PREFIX = "tq-frame-v1:";

export const E2EE_AWARENESS_UPDATE = 0;
export const E2EE_FILE_EXTERNAL = 1;

/** The signer of frames: an identity, or just its signing key pair. */
export type FrameAuthor = Identity | { publicKey: Uint8Array; privateKey: Uint8Array };

function signingPair(author: FrameAuthor) {
  return "sign" in author ? author.sign : author;
}

/** The signed bytes: the context (prefix, wire id, kind) then the payload, so a signature holds for one document and one kind only. */
export function frameMessage(wireId: string, kind: number, payload: Uint8Array): Uint8Array {
  return concatBytes(utf8(FRAME_CONTEXT_PREFIX + wireId + ":" + String(kind) + ":"), payload);
}

/** Signature, the signer's public key, then the payload. */
export function sealEnvelope(author: FrameAuthor, wireId: string, kind: number, payload: Uint8Array): Uint8Array {
  const pair = signingPair(author);
  const signature = signDetached(pair.privateKey, frameMessage(wireId, kind, payload));
  return concatBytes(signature, pair.publicKey, payload);
}

/** The payload and signer of a signed envelope, or null when it is too short or the signature does not verify. */
export function openEnvelope(wireId: string, kind: number, plain: Uint8Array): { payload: Uint8Array; signerPub: string } | null {
  const e = splitEnvelope(plain);
  if (!e || !verifyDetached(e.signer, e.signature, frameMessage(wireId, kind, e.payload))) return null;
  return { payload: e.payload, signerPub: toBase64(e.signer) };
}

function splitEnvelope(plain: Uint8Array): { signature: Uint8Array; signer: Uint8Array; payload: Uint8Array } | null {
  if (plain.length < ENVELOPE_HEAD) return null;
  return { signature: plain.subarray(0, SIG_LEN), signer: plain.subarray(SIG_LEN, ENVELOPE_HEAD), payload: plain.subarray(ENVELOPE_HEAD) };
}

/** Nonce then XChaCha20-Poly1305 ciphertext, bound to the wire id. */
export function sealFrame(key: Uint8Array, wireId: string, plain: Uint8Array): Uint8Array {
  return encryptBlob(key, plain, utf8(wireId));
}

export function openSealedFrame(key: Uint8Array, wireId: string, sealed: Uint8Array): Uint8Array {
  return decryptBlob(key, sealed, utf8(wireId));
}

/** Length of a signed change once sealed: nonce, envelope, tag. */
function sealedSignedLength(payloadLength: number): number {
  return NONCE_BYTES + ENVELOPE_HEAD + payloadLength + AEAD_TAG_BYTES;
}

/**
 * Signs and seals one change in the crypto library's own memory and writes
 * the sealed bytes (nonce, then ciphertext) at `at` of the array `place`
 * gives for their length, which is returned. The same bytes as
 * `sealFrame(key, wireId, sealEnvelope(author, wireId, kind, payload))`
 * (bar the random nonce), with the payload copied into the library's memory
 * once and one fresh array per frame: the signed message (context and
 * payload), the envelope the signature is written into, and the ciphertext
 * all live in one reused work area there, wiped before returning.
 */
function sealSignedInto(
  key: Uint8Array,
  wireId: string,
  kind: number,
  payload: Uint8Array,
  author: FrameAuthor,
  place: (sealedLength: number) => { buf: Uint8Array; at: number },
): Uint8Array {
  const pair = signingPair(author);
  if (key.length !== 32) throw new TypeError("invalid key length");
  if (pair.privateKey.length !== 64 || pair.publicKey.length !== PUB_LEN) throw new TypeError("invalid signing key length");
  const lib = sodiumHeap();
  const context = utf8(FRAME_CONTEXT_PREFIX + wireId + ":" + String(kind) + ":");
  const ad = utf8(wireId);
  const n = payload.length;
  const envLen = ENVELOPE_HEAD + n;
  const base = heapScratch(lib, 32 + 64 + NONCE_BYTES + ad.length + context.length + n + envLen + envLen + AEAD_TAG_BYTES);
  const keyAt = base;
  const skAt = keyAt + 32;
  const nonceAt = skAt + 64;
  const adAt = nonceAt + NONCE_BYTES;
  const msgAt = adAt + ad.length;
  const envAt = msgAt + context.length + n;
  const outAt = envAt + envLen;
  const nonce = randomBytes(NONCE_BYTES);
  // Read again after each call into the library: its view is replaced when its memory grows.
  let heap = lib.HEAPU8;
  try {
    heap.set(key, keyAt);
    heap.set(pair.privateKey, skAt);
    heap.set(nonce, nonceAt);
    heap.set(ad, adAt);
    heap.set(context, msgAt);
    heap.set(payload, msgAt + context.length);
    // The signature lands where the envelope wants it; then the key and the payload follow it.
    if (lib._crypto_sign_detached(envAt, 0, msgAt, context.length + n, 0, skAt) !== 0) throw new Error("frame signature failed");
    heap.set(pair.publicKey, envAt + SIG_LEN);
    heap.copyWithin(envAt + ENVELOPE_HEAD, msgAt + context.length, envAt);
    if (lib._crypto_aead_xchacha20poly1305_ietf_encrypt(outAt, 0, envAt, envLen, 0, adAt, ad.length, 0, 0, nonceAt, keyAt) !== 0) {
      throw new Error("frame sealing failed");
    }
    heap = lib.HEAPU8;
    const sealedLen = sealedSignedLength(n);
    const { buf, at } = place(sealedLen);
    buf.set(nonce, at);
    buf.set(heap.subarray(outAt, outAt + envLen + AEAD_TAG_BYTES), at + NONCE_BYTES);
    return buf;
  } finally {
    // Keys and plaintext do not stay behind in the library's memory.
    lib.HEAPU8.fill(0, keyAt, outAt);
    heapScratchDone(lib);
  }
}

/** Signs and seals one change; the result is the `ciphertext` of a submit. */
export function sealSignedFrame(key: Uint8Array, wireId: string, kind: number, payload: Uint8Array, author: FrameAuthor): Uint8Array {
  return sealSignedInto(key, wireId, kind, payload, author, (length) => ({ buf: new Uint8Array(length), at: 0 }));
}

/** One submit sealed straight into its message when it fits one, else the chunk run of the sealed frame. */
function signedSubmitMessages(key: Uint8Array, wireId: string, kind: number, payload: Uint8Array, author: FrameAuthor, xferId: number): Uint8Array[] {
  if (sealedSignedLength(payload.length) > E2EE_CHUNK_PAYLOAD_BYTES) {
    return e2eeSubmitMessages(wireId, kind, sealSignedFrame(key, wireId, kind, payload, author), xferId);
  }
  return [
    sealSignedInto(key, wireId, kind, payload, author, (length) => {
      const slot = encodeE2eeSubmitSlot(wireId, kind, length);
      return { buf: slot.message, at: slot.at };
    }),
  ];
}

/** The messages that submit a signed update: one submit, or a chunk run when the sealed frame is large. */
export function e2eeUpdateMessages(key: Uint8Array, wireId: string, update: Uint8Array, author: FrameAuthor, xferId: number): Uint8Array[] {
  return signedSubmitMessages(key, wireId, E2EE_KIND_UPDATE_SIGNED, update, author, xferId);
}

/** The messages that submit a signed snapshot (the whole document state as one update). */
export function e2eeSnapshotMessages(key: Uint8Array, wireId: string, state: Uint8Array, author: FrameAuthor, xferId: number): Uint8Array[] {
  return signedSubmitMessages(key, wireId, E2EE_KIND_SNAPSHOT_SIGNED, state, author, xferId);
}

export function e2eeAwarenessMessage(key: Uint8Array, wireId: string, update: Uint8Array): Uint8Array {
  const plain = new Uint8Array(1 + update.length);
  plain[0] = E2EE_AWARENESS_UPDATE;
  plain.set(update, 1);
  return encodeE2eeAwareness(wireId, sealFrame(key, wireId, plain));
}

export function e2eeExternalMessage(key: Uint8Array, wireId: string): Uint8Array {
  return encodeE2eeAwareness(wireId, sealFrame(key, wireId, new Uint8Array([E2EE_FILE_EXTERNAL])));
}

// ---- who may sign ---------------------------------------------------------

/** The trust part of the sync client's encryption option. */
export interface FrameTrust {
  trustedSignKeys?: ReadonlySet<string> | null;
  refreshTrustedKeys?: (() => Promise<ReadonlySet<string>>) | null;
  /**
   * For a signer who is a former participant, the highest seq of the
   * document up to which their frames still count (what they wrote as a
   * member); null for anyone else.
   */
  formerBoundary?: ((signerPub: string, wireId: string) => Promise<number> | null) | null;
}

/**
 * One roster refresh at a time per trusted set. When a new participant's
 * first edits arrive as a burst, every frame that meets the unknown key waits
 * for the same fetch and is checked again against its answer, instead of each
 * frame fetching the roster or being refused while another fetch runs.
 */
class SignerGate {
  private inflight: Promise<ReadonlySet<string> | null> | null = null;
  private refreshed: ReadonlySet<string> | null = null;
  constructor(private readonly refresh: () => Promise<ReadonlySet<string>>) {}

  knows(signer: string): boolean {
    return this.refreshed?.has(signer) ?? false;
  }

  refreshOnce(): Promise<ReadonlySet<string> | null> {
    if (!this.inflight) {
      this.inflight = this.refresh().then(
        (set) => {
          this.refreshed = set;
          this.inflight = null;
          return set;
        },
        () => {
          this.inflight = null;
          return null;
        },
      );
    }
    return this.inflight;
  }
}

// Keyed by the refresh function and the trusted set it extends, so what one
// workspace's roster admitted never carries over to another workspace's set.
const gates = new WeakMap<object, WeakMap<object, SignerGate>>();

function gateFor(refresh: () => Promise<ReadonlySet<string>>, trusted: ReadonlySet<string>): SignerGate {
  let bySet = gates.get(refresh);
  if (!bySet) {
    bySet = new WeakMap();
    gates.set(refresh, bySet);
  }
  let gate = bySet.get(trusted);
  if (!gate) {
    gate = new SignerGate(refresh);
    bySet.set(trusted, gate);
  }
  return gate;
}

/**
 * A former participant's frame counts when the document had reached its seq
 * when they left; null (at once, without waiting) for anyone else.
 */
function formerAdmitted(auth: FrameTrust | null | undefined, signerPub: string, frame?: { fileId: string; seq: number }): Promise<boolean> | null {
  const bound = frame ? auth?.formerBoundary?.(signerPub, frame.fileId) : null;
  if (!bound) return null;
  return bound.then(
    (seq) => frame!.seq <= seq,
    () => false,
  );
}

/**
 * Whether frames by this signer may be applied; without a trusted set
 * nothing is restricted. A former participant's frame (`frame` says which
 * document and seq) counts only up to where the document stood when they left.
 */
export async function signerAdmitted(
  auth: FrameTrust | null | undefined,
  signerPub: string,
  frame?: { fileId: string; seq: number },
): Promise<boolean> {
  const trusted = auth?.trustedSignKeys;
  if (!trusted) return true;
  if (trusted.has(signerPub)) return true;
  const known = formerAdmitted(auth, signerPub, frame);
  if (known) return known;
  const refresh = auth?.refreshTrustedKeys;
  if (!refresh) return false;
  const gate = gateFor(refresh, trusted);
  if (gate.knows(signerPub)) return true;
  const fresh = await gate.refreshOnce();
  if (fresh?.has(signerPub)) return true;
  // The refresh may be what told that the signer has left.
  return (await formerAdmitted(auth, signerPub, frame)) ?? false;
}

// ---- readers --------------------------------------------------------------

export type DeliverStatus = "applied" | "no-doc" | "decrypt-failed" | "verify-failed";

export interface DeliverResult {
  status: DeliverStatus;
  fileId: string;
  seq: number;
  signed?: boolean;
  signerPub?: string;
}

export const REMOTE_ORIGIN = "remote";

/** Checks one Ed25519 signature; in this thread (the library itself) or elsewhere. */
export type SignatureCheck = (signer: Uint8Array, signature: Uint8Array, message: Uint8Array) => boolean | Promise<boolean>;

type Opened = { payload: Uint8Array; signerPub: string } | "decrypt-failed" | "verify-failed";

/**
 * A delivered frame decrypted and its signature on its way to being checked.
 * Made as the frame arrives, so the checks of a burst of frames run side by
 * side (with a check that runs in other threads) while the frames are still
 * applied one after another.
 */
export interface FrameOpening {
  key: Uint8Array;
  msg: E2eeDeliver;
  opened: Promise<Opened>;
}

/** Decrypts the frame now and starts the check of its signature. */
export function openDeliver(key: Uint8Array, msg: E2eeDeliver, check: SignatureCheck = verifyDetached): FrameOpening {
  const { fileId, kind } = msg;
  const done = (r: Opened): FrameOpening => ({ key, msg, opened: Promise.resolve(r) });
  let plain: Uint8Array;
  try {
    plain = openSealedFrame(key, fileId, msg.ciphertext);
  } catch {
    return done("decrypt-failed");
  }
  if (kind !== E2EE_KIND_UPDATE_SIGNED && kind !== E2EE_KIND_SNAPSHOT_SIGNED) return done("verify-failed");
  const e = splitEnvelope(plain);
  if (!e) return done("verify-failed");
  const { signature, signer, payload } = e;
  const answer = (valid: boolean): Opened => (valid ? { payload, signerPub: toBase64(signer) } : "verify-failed");
  let checked: boolean | Promise<boolean>;
  try {
    checked = check(signer, signature, frameMessage(fileId, kind, payload));
  } catch {
    return done("verify-failed");
  }
  if (typeof checked === "boolean") return done(answer(checked));
  return { key, msg, opened: checked.then(answer, () => "verify-failed" as const) };
}

/**
 * The live reader of a delivered frame. Unsigned kinds are never applied live;
 * an unknown signer is given one (shared) roster refresh before it is refused.
 * Callers that track applied sequence numbers should handle results in arrival
 * order, since a frame waiting for a refresh resolves later than its neighbours.
 * `opening` is the frame as `openDeliver` opened it on arrival; one opened
 * under another key is opened again.
 */
export async function applyE2eeDeliver(
  key: Uint8Array,
  message: Incoming | E2eeDeliver,
  getDoc: (wireId: string) => Y.Doc | null | undefined,
  auth?: FrameTrust | null,
  opening?: FrameOpening | null,
): Promise<DeliverResult> {
  const msg = message instanceof Uint8Array || message instanceof ArrayBuffer ? readE2eeDeliver(message) : message;
  const { fileId, seq } = msg;
  const doc = getDoc(fileId);
  if (!doc) return { status: "no-doc", fileId, seq };
  const opened = await (opening && opening.key === key && opening.msg === msg ? opening : openDeliver(key, msg)).opened;
  if (typeof opened === "string") return { status: opened, fileId, seq };
  if (!(await signerAdmitted(auth, opened.signerPub, msg))) return { status: "verify-failed", fileId, seq, signerPub: opened.signerPub };
  // The document may have been closed while the check or a roster refresh was pending.
  if (getDoc(fileId) !== doc) return { status: "no-doc", fileId, seq };
  try {
    Y.applyUpdate(doc, opened.payload, REMOTE_ORIGIN);
  } catch {
    return { status: "decrypt-failed", fileId, seq };
  }
  return { status: "applied", fileId, seq, signed: true, signerPub: opened.signerPub };
}

/**
 * Whether the document holds changes it cannot place yet: an update built on
 * changes that never arrived (a frame withheld, or refused) waits inside the
 * document, invisible, until they do.
 */
export function awaitsMissingChanges(doc: Y.Doc): boolean {
  return doc.store.pendingStructs !== null || doc.store.pendingDs !== null;
}

/** The reader of sealed file presence; anything that does not open is dropped silently. */
export function applyE2eeAwareness(
  key: Uint8Array,
  message: Incoming,
  getAwareness: (wireId: string) => awarenessProtocol.Awareness | null | undefined,
  onExternal?: (wireId: string) => void,
): void {
  let fileId: string;
  let plain: Uint8Array;
  try {
    const msg = readE2eeAwareness(message);
    fileId = msg.fileId;
    plain = openSealedFrame(key, fileId, msg.ciphertext);
  } catch {
    return;
  }
  if (plain.length === 0) return;
  if (plain[0] === E2EE_AWARENESS_UPDATE) {
    const awareness = getAwareness(fileId);
    if (!awareness) return;
    try {
      awarenessProtocol.applyAwarenessUpdate(awareness, plain.subarray(1), REMOTE_ORIGIN);
    } catch {
      // A malformed presence update from a peer changes nothing.
    }
  } else if (plain[0] === E2EE_FILE_EXTERNAL) {
    onExternal?.(fileId);
  }
}

/**
 * The reader of stored frames (file history): signed kinds must verify, the
 * legacy unsigned kinds come back whole with no signer. Throws on failure.
 */
export function openStoredFrame(
  key: Uint8Array,
  wireId: string,
  kind: number,
  sealed: Uint8Array,
): { payload: Uint8Array; signerPub: string | null } {
  const plain = openSealedFrame(key, wireId, sealed);
  if (kind === E2EE_KIND_UPDATE_SIGNED || kind === E2EE_KIND_SNAPSHOT_SIGNED) {
    const opened = openEnvelope(wireId, kind, plain);
    if (!opened) throw new Error("stored frame failed signature verification");
    return opened;
  }
  if (kind === E2EE_KIND_UPDATE || kind === E2EE_KIND_SNAPSHOT) return { payload: plain, signerPub: null };
  throw new Error("unknown frame kind " + kind);
}
