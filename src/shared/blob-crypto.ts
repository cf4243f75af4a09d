// The encrypted blob format of binary files: "TQB1", a secretstream header, then
// the file in 1 MiB chunks, each bound to the file's id as associated data and
// the last one tagged final so that a cut-off download cannot pass for a whole
// file. Work is done chunk by chunk into one preallocated buffer, yielding to
// the event loop every four chunks, and sooner once a slice has run its time
// (a loaded machine takes longer per chunk), so a 100 MiB file does not
// freeze the page.

import { BLOB_CHUNK_BYTES, BLOB_CHUNK_OVERHEAD, BLOB_STREAM_PREFIX, blobCipherBytes, blobChunkCount } from "./limits";
import { decryptBlob, requireSodium, utf8 } from "./crypto";
import { type SodiumHeap, heapAlloc, sodiumHeap } from "./sodium-heap";
import { sliceClock } from "./yield-loop";

export { sha256Hex } from "./crypto";

export const MAGIC = new Uint8Array([0x54, 0x51, 0x42, 0x31]); // "TQB1"
const CIPHER_CHUNK_BYTES = BLOB_CHUNK_BYTES + BLOB_CHUNK_OVERHEAD;
const YIELD_EVERY = 4;

export function isChunkedBlob(bytes: Uint8Array): boolean {
  if (bytes.length < MAGIC.length) return false;
  for (let i = 0; i < MAGIC.length; i++) if (bytes[i] !== MAGIC[i]) return false;
  return true;
}

// The wrapper functions copy every chunk into the library's memory, out into
// a fresh array, and then we copy that into the output: three copies and an
// allocation per MiB. The stream functions are driven here directly over one
// reusable pair of buffers in the library's memory instead, which leaves one
// copy in and one out, as a C caller would have.

/** Buffers in the library's memory for one stream: the associated data, a plaintext chunk, a ciphertext chunk and the tag byte. */
function streamBuffers(lib: SodiumHeap, ad: Uint8Array, plainBytes: number) {
  const plainCap = Math.max(1, Math.min(plainBytes, BLOB_CHUNK_BYTES));
  const adAt = heapAlloc(lib, ad.length);
  const plainAt = heapAlloc(lib, plainCap);
  const cipherAt = heapAlloc(lib, plainCap + BLOB_CHUNK_OVERHEAD);
  const tagAt = heapAlloc(lib, 1);
  lib.HEAPU8.set(ad, adAt);
  return {
    adAt,
    plainAt,
    cipherAt,
    tagAt,
    plainCap,
    free() {
      // Plaintext does not stay behind in the library's memory.
      lib.HEAPU8.fill(0, plainAt, plainAt + plainCap);
      for (const at of [adAt, plainAt, cipherAt, tagAt]) lib._free(at);
    },
  };
}

export async function encryptBlobChunked(key: Uint8Array, plaintext: Uint8Array, fileId: string): Promise<Uint8Array<ArrayBuffer>> {
  const s = requireSodium();
  const lib = sodiumHeap();
  const ad = utf8(fileId);
  const count = blobChunkCount(plaintext.length);
  const out = new Uint8Array(blobCipherBytes(plaintext.length));
  const { state, header } = s.crypto_secretstream_xchacha20poly1305_init_push(key);
  out.set(MAGIC, 0);
  out.set(header, MAGIC.length);
  const buf = streamBuffers(lib, ad, plaintext.length);
  try {
    let at = BLOB_STREAM_PREFIX;
    const slice = sliceClock();
    for (let i = 0; i < count; i++) {
      const last = i === count - 1;
      const piece = plaintext.subarray(i * BLOB_CHUNK_BYTES, Math.min((i + 1) * BLOB_CHUNK_BYTES, plaintext.length));
      const tag = last ? s.crypto_secretstream_xchacha20poly1305_TAG_FINAL : s.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
      lib.HEAPU8.set(piece, buf.plainAt);
      const rc = lib._crypto_secretstream_xchacha20poly1305_push(state, buf.cipherAt, 0, buf.plainAt, piece.length, 0, buf.adAt, ad.length, 0, tag);
      if (rc !== 0) throw new Error("encrypted blob chunk failed to seal");
      const cipherLen = piece.length + BLOB_CHUNK_OVERHEAD;
      out.set(lib.HEAPU8.subarray(buf.cipherAt, buf.cipherAt + cipherLen), at);
      at += cipherLen;
      if (!last && ((i + 1) % YIELD_EVERY === 0 || slice.due())) await slice.next();
    }
  } finally {
    buf.free();
  }
  return out;
}

export async function decryptBlobChunked(key: Uint8Array, blob: Uint8Array, fileId: string): Promise<Uint8Array> {
  const s = requireSodium();
  if (!isChunkedBlob(blob)) throw new Error("not a chunked blob");
  if (blob.length < BLOB_STREAM_PREFIX) throw new Error("encrypted blob chunk truncated");
  const lib = sodiumHeap();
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
  const buf = streamBuffers(lib, ad, out.length);
  let at = 0;
  let sawFinal = false;
  let index = 0;
  const slice = sliceClock();
  try {
    for (let off = BLOB_STREAM_PREFIX; off < blob.length; off += CIPHER_CHUNK_BYTES) {
      if (sawFinal) throw new Error("encrypted blob has data after the final chunk");
      const piece = blob.subarray(off, Math.min(off + CIPHER_CHUNK_BYTES, blob.length));
      if (piece.length < BLOB_CHUNK_OVERHEAD) throw new Error("encrypted blob chunk truncated");
      const plainLen = piece.length - BLOB_CHUNK_OVERHEAD;
      lib.HEAPU8.set(piece, buf.cipherAt);
      const rc = lib._crypto_secretstream_xchacha20poly1305_pull(state, buf.plainAt, 0, buf.tagAt, buf.cipherAt, piece.length, 0, buf.adAt, ad.length, 0);
      if (rc !== 0) throw new Error("encrypted blob failed to decrypt");
      out.set(lib.HEAPU8.subarray(buf.plainAt, buf.plainAt + plainLen), at);
      at += plainLen;
      if (lib.HEAPU8[buf.tagAt] === s.crypto_secretstream_xchacha20poly1305_TAG_FINAL) sawFinal = true;
      index++;
      if ((index % YIELD_EVERY === 0 || slice.due()) && off + CIPHER_CHUNK_BYTES < blob.length) await slice.next();
    }
  } finally {
    buf.free();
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
