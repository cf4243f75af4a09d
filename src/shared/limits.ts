// Size limits shared by the sync client, the blob code, the tools and the service.
// Changing one of these changes what peers accept on the wire: keep every side in step.

export const MB = 1_048_576;

/** Largest file that syncs (plaintext); blob uploads refuse more. */
export const MAX_FILE_BYTES = 100 * MB;

/** Largest single frame message on the wire. */
export const MAX_E2EE_FRAME_BYTES = 900 * 1024;

/** Bytes kept free in a chunk message for its own fields. */
export const CHUNK_HEADER_BUDGET = 512;

/** Sealed bytes per chunk, and the largest sealed frame sent as one submit. */
export const E2EE_CHUNK_PAYLOAD_BYTES = MAX_E2EE_FRAME_BYTES - CHUNK_HEADER_BUDGET;

/** Largest stored frame; the service refuses more with NACK reason 0. */
export const MAX_E2EE_STORED_BYTES = 16 * MB;

/**
 * Largest text file, in UTF-8 bytes: its whole document goes as one stored
 * change (a fresh device reads it from one snapshot), with room left for the
 * frame around it. A longer text is refused at the write, before anything of
 * it is made: the service would refuse its frame, and the file would stay
 * empty on every other device.
 */
export const MAX_TEXT_FILE_BYTES = MAX_E2EE_STORED_BYTES - 4096 - 1;

/** Why a text of `bytes` cannot be written at `path`, or null when it can. */
export function textTooLargeProblem(path: string, bytes: number): string | null {
  if (bytes <= MAX_TEXT_FILE_BYTES) return null;
  const mb = (n: number) => (n / MB).toFixed(1);
  return (
    `${JSON.stringify(path.length > 80 ? `${path.slice(0, 77)}...` : path)} is ${mb(bytes)} MB of text; ` +
    `a text file holds less than ${MAX_E2EE_STORED_BYTES / MB} MB, the most the service stores as one file, ` +
    'so it was not written. Split it into smaller files.'
  );
}

/** Default budget of chunk bytes one assembler buffers at once. */
export const MAX_E2EE_TRANSFER_BUFFER_BYTES = MAX_E2EE_STORED_BYTES + 8 * MB;

/** Plaintext bytes per encrypted blob chunk. */
export const BLOB_CHUNK_BYTES = MB;

/** Cipher bytes added to each blob chunk (secretstream tag and MAC). */
export const BLOB_CHUNK_OVERHEAD = 17;

/** Magic ("TQB1") plus the secretstream header in front of a chunked blob. */
export const BLOB_STREAM_PREFIX = 4 + 24;

/** Service-side row size. */
export const MAX_E2EE_ROW_BYTES = 512 * 1024;

/** Service-side: bytes of updates after the last snapshot before the service asks for a new one. */
export const E2EE_SNAPSHOT_BYTES_THRESHOLD = 8 * MB;

/**
 * Service-side: frames after the last snapshot before the service asks for a
 * new one, so that a fresh device opens a snapshot and a bounded number of
 * frames rather than one frame per change ever made.
 */
export const E2EE_SNAPSHOT_FRAMES_THRESHOLD = 1000;

/** Days the service keeps a file's history. */
export const SYNC_HISTORY_RETENTION_DAYS = 14;
export const SYNC_HISTORY_RETENTION_MS = SYNC_HISTORY_RETENTION_DAYS * 24 * 60 * 60 * 1000;

/** Number of chunks of a chunked blob of `plainBytes` plaintext bytes (an empty file has one). */
export function blobChunkCount(plainBytes: number): number {
  return Math.max(1, Math.ceil(plainBytes / BLOB_CHUNK_BYTES));
}

/** Ciphertext length of a chunked blob of `plainBytes` plaintext bytes. */
export function blobCipherBytes(plainBytes: number): number {
  return BLOB_STREAM_PREFIX + plainBytes + BLOB_CHUNK_OVERHEAD * blobChunkCount(plainBytes);
}

/** Largest ciphertext the service accepts for one blob: that of a file of MAX_FILE_BYTES. */
export const MAX_BLOB_CIPHER_BYTES = blobCipherBytes(MAX_FILE_BYTES);

/** Asset bytes of one app bundle in total (15 MiB): what a loader pulls and the gallery accepts. */
export const MAX_APP_BUNDLE_BYTES = 15 * 1024 * 1024;
