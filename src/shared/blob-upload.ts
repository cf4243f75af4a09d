// Binary files travel as encrypted blobs: encrypted here, uploaded to a
// pre-signed address the service hands out, recorded with the service and
// described in the workspace document by a "blob" entry with two hashes.
// Downloads are checked against those hashes before anyone sees the bytes.

import type * as Y from 'yjs';
import { decryptBlobAuto, encryptBlobChunked } from './blob-crypto.ts';
import { sha256Hex } from './crypto.ts';
import { MAX_FILE_BYTES, MB } from './limits.ts';
import { scopeIdForPath } from './scope-id.ts';
import { mintFileId } from './file-id.ts';
import { patchFileMeta, readFileId } from './workspace-meta.ts';

export const BLOB_CACHE_DB = 'tq-web-blob-cache';
const BLOB_CACHE_STORE = 'blobs';

interface MinimalResponse {
  ok: boolean;
  status: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

/** What the blob functions need of the service client and its fetch. */
export interface BlobTransport {
  getFileUploadUrl(workspaceId: string, fileId: string, contentType?: string): Promise<{ uploadUrl: string }>;
  recordBlob(workspaceId: string, body: { path: string; hash: string; sizeBytes: number }): Promise<unknown>;
  getFileDownloadUrl(workspaceId: string, fileId: string): Promise<{ downloadUrl: string }>;
  /** A plain fetch: pre-signed addresses must never receive the bearer token. */
  fetch(url: string, options?: { method?: string; headers?: Record<string, string>; body?: Uint8Array<ArrayBuffer> }): Promise<MinimalResponse>;
}

/** The hashes a file's entry records, when it has them. */
export interface BlobExpectation {
  blobHash?: string | null;
  plainHash?: string | null;
}

export interface BlobStoreOptions {
  transport: BlobTransport;
  /** Where decrypted bytes are kept for offline use; null disables the cache. */
  cache?: BlobCache | null;
  /** Whether the device is online; unknown counts as online. */
  isOnline?: () => boolean | undefined;
  log?: (message: string, ...rest: unknown[]) => void;
}

export interface BlobCache {
  get(workspaceId: string, fileId: string): Promise<Uint8Array | null>;
  put(workspaceId: string, fileId: string, bytes: Uint8Array): Promise<void>;
}

export function sizeLimitMessage(): string {
  return `This file is over the ${Math.floor(MAX_FILE_BYTES / MB)}MB limit for synced files.`;
}

export function createBlobStore(opts: BlobStoreOptions) {
  const t = opts.transport;
  const cache = opts.cache === undefined ? indexedDbBlobCache() : opts.cache;
  const log = opts.log ?? ((m: string, ...r: unknown[]) => console.warn(m, ...r));
  const online = () => {
    const v = opts.isOnline ? opts.isOnline() : typeof navigator !== 'undefined' ? navigator.onLine : undefined;
    return v !== false;
  };

  async function encryptAndUploadBlob(workspaceId: string, fileId: string, plaintext: Uint8Array, key: Uint8Array) {
    if (plaintext.length > MAX_FILE_BYTES) throw new Error(sizeLimitMessage());
    const cipher = await encryptBlobChunked(key, plaintext, fileId);
    const hash = await sha256Hex(cipher);
    const { uploadUrl } = await t.getFileUploadUrl(workspaceId, fileId, 'application/octet-stream');
    const res = await t.fetch(uploadUrl, {
      method: 'PUT',
      headers: { 'content-type': 'application/octet-stream', 'x-tq-sha256': hash },
      body: cipher,
    });
    if (!res.ok) throw new Error(`encrypted blob upload failed (${res.status})`);
    return { hash, cipherBytes: cipher.length, plainBytes: plaintext.length };
  }

  async function uploadBlob(doc: Y.Doc, workspaceId: string, path: string, plaintext: Uint8Array, key: Uint8Array) {
    if (plaintext.length > MAX_FILE_BYTES) throw new Error(sizeLimitMessage());
    // A new file's entry is made only once its blob is stored: an entry made
    // first would outlive a refused or failed upload, and every device would
    // mirror it as an empty file. Its id is chosen now, since the blob is
    // sealed to it.
    const fileId = readFileId(doc, path) ?? mintFileId(scopeIdForPath(key, path));
    const [up, plainHash] = await Promise.all([
      encryptAndUploadBlob(workspaceId, fileId, plaintext, key),
      sha256Hex(plaintext),
    ]);
    await t.recordBlob(workspaceId, { path: fileId, hash: up.hash, sizeBytes: up.cipherBytes });
    patchFileMeta(doc, path, { fileId, kind: 'blob', blobHash: up.hash, plainHash, sizeBytes: plaintext.length });
    return { hash: up.hash, plainHash };
  }

  async function plainMatches(bytes: Uint8Array, expect?: BlobExpectation): Promise<boolean> {
    return !expect?.plainHash || (await sha256Hex(bytes)) === expect.plainHash;
  }

  /** The plaintext, or null when the blob is missing, undecryptable or not what the entry records. */
  async function downloadBlob(workspaceId: string, fileId: string, key: Uint8Array, expect?: BlobExpectation) {
    const { downloadUrl } = await t.getFileDownloadUrl(workspaceId, fileId);
    let cipher: Uint8Array;
    try {
      const res = await t.fetch(downloadUrl, { method: 'GET' });
      if (!res.ok) return null;
      cipher = new Uint8Array(await res.arrayBuffer());
    } catch (err) {
      log(`[files] blob download failed for ${fileId}:`, err);
      return null;
    }
    if (expect?.blobHash && (await sha256Hex(cipher)) !== expect.blobHash) {
      log(`[files] blob ${fileId} does not match its recorded blobHash; treating it as unavailable`);
      return null;
    }
    let plain: Uint8Array;
    try {
      plain = await decryptBlobAuto(key, cipher, fileId);
    } catch {
      return null;
    }
    if (!(await plainMatches(plain, expect))) {
      log(`[files] blob ${fileId} does not match its recorded plainHash; treating it as unavailable`);
      return null;
    }
    return plain;
  }

  async function cached(workspaceId: string, fileId: string, expect?: BlobExpectation) {
    if (!cache) return null;
    let bytes: Uint8Array | null = null;
    try {
      bytes = await cache.get(workspaceId, fileId);
    } catch {
      return null;
    }
    // A cached copy of an earlier version of the file is not this file.
    return bytes && (await plainMatches(bytes, expect)) ? bytes : null;
  }

  async function store(workspaceId: string, fileId: string, bytes: Uint8Array) {
    if (!cache) return;
    try {
      await cache.put(workspaceId, fileId, bytes);
    } catch {
      /* offline copies are a convenience */
    }
  }

  /** The plaintext from the network or the device's cache, or null. */
  async function loadBlob(workspaceId: string, fileId: string, key: Uint8Array, expect?: BlobExpectation) {
    if (!online()) {
      const hit = await cached(workspaceId, fileId, expect);
      if (hit) return hit;
    }
    const fresh = await downloadBlob(workspaceId, fileId, key, expect);
    if (fresh) {
      await store(workspaceId, fileId, fresh);
      return fresh;
    }
    return online() ? await cached(workspaceId, fileId, expect) : null;
  }

  return { encryptAndUploadBlob, uploadBlob, downloadBlob, loadBlob };
}

export type BlobStore = ReturnType<typeof createBlobStore>;

// ---- the device cache ---------------------------------------------------------------------------

function cacheKey(workspaceId: string, fileId: string): string {
  return `${workspaceId} ${fileId}`;
}

function openCache(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    if (typeof indexedDB === 'undefined') return reject(new Error('no IndexedDB'));
    const req = indexedDB.open(BLOB_CACHE_DB, 1);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains(BLOB_CACHE_STORE)) req.result.createObjectStore(BLOB_CACHE_STORE);
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function withStore<T>(mode: IDBTransactionMode, fn: (s: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await openCache();
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(BLOB_CACHE_STORE, mode);
      const req = fn(tx.objectStore(BLOB_CACHE_STORE));
      tx.oncomplete = () => resolve(req.result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

export async function putCachedBlob(workspaceId: string, fileId: string, bytes: Uint8Array): Promise<void> {
  await withStore('readwrite', (s) => s.put(bytes, cacheKey(workspaceId, fileId)));
}

export async function getCachedBlob(workspaceId: string, fileId: string): Promise<Uint8Array | null> {
  const v = await withStore<unknown>('readonly', (s) => s.get(cacheKey(workspaceId, fileId)));
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  return null;
}

export function indexedDbBlobCache(): BlobCache | null {
  return typeof indexedDB === 'undefined' ? null : { get: getCachedBlob, put: putCachedBlob };
}
