// The encrypted blob format of binary files: "TQB1", a secretstream header, then
// the file in 1 MiB chunks, each bound to the file's id as associated data and
// the last one tagged final so that a cut-off download cannot pass for a whole
// file. Work is done chunk by chunk into one preallocated buffer, yielding to
// the event loop every four chunks so a 100 MiB file does not freeze the page.

import { BLOB_CHUNK_BYTES, BLOB_CHUNK_OVERHEAD, BLOB_STREAM_PREFIX, blobCipherBytes, blobChunkCount } from "./limits";
import { decryptBlob, requireSodium, utf8 } from "./crypto";

export { sha256Hex } from "./crypto";

export const MAGIC = new Uint8Array([0x54, 0x51, 0x42, 0x31]); // "TQB1"
const CIPHER_CHUNK_BYTES = BLOB_CHUNK_BYTES + BLOB_CHUNK_OVERHEAD;
const YIELD_EVERY = 4;

const yieldToLoop = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export function isChunkedBlob(bytes: Uint8Array): boolean {
  if (bytes.length < MAGIC.length) return false;
  for (let i = 0; i < MAGIC.length; i++) if (bytes[i] !== MAGIC[i]) return false;
  return true;
}

export async function encryptBlobChunked(key: Uint8Array, plaintext: Uint8Array, fileId: string): Promise<Uint8Array> {
  const s = requireSodium();
  const ad = utf8(fileId);
  const count = blobChunkCount(plaintext.length);
  const out = new Uint8Array(blobCipherBytes(plaintext.length));
  const { state, header } = s.crypto_secretstream_xchacha20poly1305_init_push(key);
  out.set(MAGIC, 0);
  out.set(header, MAGIC.length);
  let at = BLOB_STREAM_PREFIX;
  for (let i = 0; i < count; i++) {
    const last = i === count - 1;
    const piece = plaintext.subarray(i * BLOB_CHUNK_BYTES, Math.min((i + 1) * BLOB_CHUNK_BYTES, plaintext.length));
    const tag = last ? s.crypto_secretstream_xchacha20poly1305_TAG_FINAL : s.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
    const c = s.crypto_secretstream_xchacha20poly1305_push(state, piece, ad, tag);
    out.set(c, at);
    at += c.length;
    if (!last && (i + 1) % YIELD_EVERY === 0) await yieldToLoop();
  }
  return out;
}

export async function decryptBlobChunked(key: Uint8Array, blob: Uint8Array, fileId: string): Promise<Uint8Array> {
  const s = requireSodium();
  if (!isChunkedBlob(blob)) throw new Error("not a chunked blob");
  if (blob.length < BLOB_STREAM_PREFIX) throw new Error("encrypted blob chunk truncated");
  const ad = utf8(fileId);
  let state;
  try {
    state = s.crypto_secretstream_xchacha20poly1305_init_pull(blob.subarray(MAGIC.length, BLOB_STREAM_PREFIX), key);
  } catch {
    throw new Error("encrypted blob failed to decrypt");
  }
  const body = blob.length - BLOB_STREAM_PREFIX;
  const rest = body % CIPHER_CHUNK_BYTES;
  // Upper bound of the plaintext; a well-formed stream fills it exactly.
  const out = new Uint8Array(Math.floor(body / CIPHER_CHUNK_BYTES) * BLOB_CHUNK_BYTES + Math.max(0, rest - BLOB_CHUNK_OVERHEAD));
  let at = 0;
  let sawFinal = false;
  let index = 0;
  for (let off = BLOB_STREAM_PREFIX; off < blob.length; off += CIPHER_CHUNK_BYTES) {
    if (sawFinal) throw new Error("encrypted blob has data after the final chunk");
    const piece = blob.subarray(off, Math.min(off + CIPHER_CHUNK_BYTES, blob.length));
    if (piece.length < BLOB_CHUNK_OVERHEAD) throw new Error("encrypted blob chunk truncated");
    let res: { message: Uint8Array; tag: number } | false;
    try {
      res = s.crypto_secretstream_xchacha20poly1305_pull(state, piece, ad);
    } catch {
      res = false;
    }
    // The wrapper reports a chunk that fails authentication by returning false, not by throwing.
    if (!res) throw new Error("encrypted blob failed to decrypt");
    out.set(res.message, at);
    at += res.message.length;
    if (res.tag === s.crypto_secretstream_xchacha20poly1305_TAG_FINAL) sawFinal = true;
    index++;
    if (index % YIELD_EVERY === 0 && off + CIPHER_CHUNK_BYTES < blob.length) await yieldToLoop();
  }
  if (!sawFinal) throw new Error("encrypted blob is truncated (no final chunk)");
  return at === out.length ? out : out.slice(0, at);
}

/** Chunked when the magic is there and the stream opens; otherwise the legacy single-frame form. */
export async function decryptBlobAuto(key: Uint8Array, blob: Uint8Array, fileId: string): Promise<Uint8Array> {
  if (isChunkedBlob(blob)) {
    try {
      return await decryptBlobChunked(key, blob, fileId);
    } catch {
      // A legacy blob whose random nonce happens to start with "TQB1" still opens below.
    }
  }
  return decryptBlob(key, blob, fileId);
}
