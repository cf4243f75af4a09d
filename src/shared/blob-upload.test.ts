import 'fake-indexeddb/auto';
import { beforeAll, describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { sodiumReady, sha256Hex } from './crypto.ts';
import { createBlobStore, getCachedBlob, putCachedBlob, type BlobCache, type BlobTransport } from './blob-upload.ts';
import { MAX_FILE_BYTES } from './limits.ts';
import { readFileMeta } from './workspace-meta.ts';
import { scopeIdForApp } from './scope-id.ts';
import { scopeOfFileId } from './file-id.ts';

beforeAll(async () => {
  await sodiumReady();
});

const KEY = new Uint8Array(32).fill(7);

/** An in-memory stand-in for the service's pre-signed storage, recording every call. */
function fakeService() {
  const objects = new Map<string, Uint8Array>();
  const calls: string[] = [];
  const records: unknown[] = [];
  let putStatus = 200;
  const transport: BlobTransport = {
    async getFileUploadUrl(ws, fileId, type) {
      calls.push(`upload-url ${ws} ${fileId} ${type}`);
      return { uploadUrl: `mem://${ws}/${fileId}` };
    },
    async recordBlob(ws, body) {
      calls.push(`record ${ws}`);
      records.push(body);
      return {};
    },
    async getFileDownloadUrl(ws, fileId) {
      calls.push(`download-url ${ws} ${fileId}`);
      return { downloadUrl: `mem://${ws}/${fileId}` };
    },
    async fetch(url, o) {
      calls.push(`${o?.method ?? 'GET'} ${url}`);
      if (o?.method === 'PUT') {
        if (o.headers?.Authorization) throw new Error('bearer token sent to storage');
        if (putStatus !== 200) return { ok: false, status: putStatus, arrayBuffer: async () => new ArrayBuffer(0) };
        const body = o.body as Uint8Array;
        if ((await sha256Hex(body)) !== o.headers?.['x-tq-sha256']) throw new Error('hash header mismatch');
        objects.set(url, body.slice());
        return { ok: true, status: 200, arrayBuffer: async () => new ArrayBuffer(0) };
      }
      const got = objects.get(url);
      if (!got) return { ok: false, status: 404, arrayBuffer: async () => new ArrayBuffer(0) };
      return { ok: true, status: 200, arrayBuffer: async () => got.slice().buffer };
    },
  };
  return { transport, objects, calls, records, failPuts: (s: number) => (putStatus = s) };
}

function memoryCache(): BlobCache & { map: Map<string, Uint8Array> } {
  const map = new Map<string, Uint8Array>();
  return {
    map,
    get: async (w, f) => map.get(`${w} ${f}`) ?? null,
    put: async (w, f, b) => void map.set(`${w} ${f}`, b),
  };
}

const bytes = (n: number, seed = 1) => new Uint8Array(n).map((_, i) => (i * 31 + seed) & 0xff);

describe('blob upload and download', () => {
  it('uploads, records and describes the blob in its entry, then reads it back', async () => {
    const svc = fakeService();
    const logs: string[] = [];
    const store = createBlobStore({ transport: svc.transport, cache: null, log: (m) => logs.push(m) });
    const doc = new Y.Doc();
    const plain = bytes(1_048_577);
    const { hash, plainHash } = await store.uploadBlob(doc, 'w1', 'pics/a.png', plain, KEY);
    const entry = readFileMeta(doc, 'pics/a.png')!;
    expect(entry).toMatchObject({ kind: 'blob', blobHash: hash, plainHash, sizeBytes: plain.length, version: 1 });
    expect(plainHash).toBe(await sha256Hex(plain));
    expect(svc.records).toEqual([{ path: entry.fileId, hash, sizeBytes: 28 + plain.length + 2 * 17 }]);
    expect(await store.downloadBlob('w1', entry.fileId!, KEY, entry)).toEqual(plain);
    expect(logs).toEqual([]);
  });

  it('gives files under an app folder a scoped id', async () => {
    const svc = fakeService();
    const store = createBlobStore({ transport: svc.transport, cache: null });
    const doc = new Y.Doc();
    await store.uploadBlob(doc, 'w1', '_tqApps/todo/code/1.0.0/index.html', bytes(10), KEY);
    expect(scopeOfFileId(readFileMeta(doc, '_tqApps/todo/code/1.0.0/index.html')!.fileId!)).toBe(scopeIdForApp(KEY, 'todo'));
  });

  it('refuses more than the file limit before any network call; accepts exactly the limit', async () => {
    const svc = fakeService();
    const store = createBlobStore({ transport: svc.transport, cache: null });
    await expect(store.encryptAndUploadBlob('w', 'f', new Uint8Array(MAX_FILE_BYTES + 1), KEY)).rejects.toThrow(
      'This file is over the 100MB limit for synced files.',
    );
    expect(svc.calls).toEqual([]);
    const ok = await store.encryptAndUploadBlob('w', 'f', new Uint8Array(MAX_FILE_BYTES), KEY);
    expect(ok.plainBytes).toBe(MAX_FILE_BYTES);
  });

  // [name, plaintext size, how the service fails, the error]
  const refusals: [string, number, 'none' | 'put' | 'record', RegExp][] = [
    ['over the size limit', MAX_FILE_BYTES + 1, 'none', /over the 100MB limit/],
    ['a storage that refuses the bytes', 5, 'put', /encrypted blob upload failed \(503\)/],
    ['a service that does not record it', 5, 'record', /record refused/],
  ];
  describe.each(refusals)('a blob refused by %s', (_name, size, failing, error) => {
    const setUp = () => {
      const svc = fakeService();
      if (failing === 'put') svc.failPuts(503);
      if (failing === 'record') svc.transport.recordBlob = async () => Promise.reject(new Error('record refused'));
      return { svc, store: createBlobStore({ transport: svc.transport, cache: null }), doc: new Y.Doc() };
    };

    it('leaves no entry for a new file', async () => {
      const { svc, store, doc } = setUp();
      let changes = 0;
      doc.on('update', () => changes++);
      await expect(store.uploadBlob(doc, 'w', 'big.dat', new Uint8Array(size), KEY)).rejects.toThrow(error);
      expect(readFileMeta(doc, 'big.dat')).toBeNull();
      expect(changes).toBe(0);
      if (failing === 'none') expect(svc.calls).toEqual([]);
    });

    it('leaves an existing file with its blob', async () => {
      const { store, doc } = setUp();
      const good = createBlobStore({ transport: fakeService().transport, cache: null });
      await good.uploadBlob(doc, 'w', 'a.png', bytes(7), KEY);
      const before = readFileMeta(doc, 'a.png');
      await expect(store.uploadBlob(doc, 'w', 'a.png', new Uint8Array(size), KEY)).rejects.toThrow(error);
      expect(readFileMeta(doc, 'a.png')).toEqual(before);
    });
  });

  it('a second write of a file keeps its id', async () => {
    const svc = fakeService();
    const store = createBlobStore({ transport: svc.transport, cache: null });
    const doc = new Y.Doc();
    await store.uploadBlob(doc, 'w', 'a.png', bytes(7), KEY);
    const first = readFileMeta(doc, 'a.png')!;
    await store.uploadBlob(doc, 'w', 'a.png', bytes(9, 3), KEY);
    const second = readFileMeta(doc, 'a.png')!;
    expect(second.fileId).toBe(first.fileId);
    expect(second.blobHash).not.toBe(first.blobHash);
    expect(await store.downloadBlob('w', second.fileId!, KEY, second)).toEqual(bytes(9, 3));
  });

  it.each([
    ['a ciphertext that is not the recorded one', 'blobHash'],
    ['a plaintext that is not the recorded one', 'plainHash'],
  ])('treats %s as unavailable, logs it and never caches it', async (_name, field) => {
    const svc = fakeService();
    const cache = memoryCache();
    const logs: string[] = [];
    const store = createBlobStore({ transport: svc.transport, cache, log: (m) => logs.push(m), isOnline: () => true });
    const doc = new Y.Doc();
    await store.uploadBlob(doc, 'w', 'a.png', bytes(100), KEY);
    const entry = readFileMeta(doc, 'a.png')!;
    const wrong = { ...entry, [field]: '0'.repeat(64) };
    expect(await store.loadBlob('w', entry.fileId!, KEY, wrong)).toBeNull();
    expect(cache.map.size).toBe(0);
    expect(logs).toHaveLength(1);
    expect(logs[0]).toMatch(new RegExp(`^\\[files\\] .*${field}`));
  });

  it('a missing or undecryptable blob reads as null', async () => {
    const svc = fakeService();
    const store = createBlobStore({ transport: svc.transport, cache: null });
    expect(await store.downloadBlob('w', 'nothing', KEY)).toBeNull();
    const doc = new Y.Doc();
    await store.uploadBlob(doc, 'w', 'a.png', bytes(10), KEY);
    expect(await store.downloadBlob('w', readFileMeta(doc, 'a.png')!.fileId!, new Uint8Array(32))).toBeNull();
  });
});

describe('cached reading', () => {
  it('offline with a cached copy answers from the cache without a network call', async () => {
    const svc = fakeService();
    const cache = memoryCache();
    cache.map.set('w f1', bytes(4));
    const store = createBlobStore({ transport: svc.transport, cache, isOnline: () => false });
    expect(await store.loadBlob('w', 'f1', KEY)).toEqual(bytes(4));
    expect(svc.calls).toEqual([]);
  });

  it('online, a fresh download replaces the cached copy; a failed one falls back to it', async () => {
    const svc = fakeService();
    const cache = memoryCache();
    const store = createBlobStore({ transport: svc.transport, cache, isOnline: () => true });
    const doc = new Y.Doc();
    await store.uploadBlob(doc, 'w', 'a.png', bytes(50, 2), KEY);
    const fileId = readFileMeta(doc, 'a.png')!.fileId!;
    cache.map.set(`w ${fileId}`, bytes(3));
    expect(await store.loadBlob('w', fileId, KEY)).toEqual(bytes(50, 2));
    expect(cache.map.get(`w ${fileId}`)).toEqual(bytes(50, 2));
    svc.objects.clear();
    expect(await store.loadBlob('w', fileId, KEY)).toEqual(bytes(50, 2));
  });

  it('does not hand out a cached copy of an earlier version of the file', async () => {
    const svc = fakeService();
    const cache = memoryCache();
    cache.map.set('w f1', bytes(4));
    const store = createBlobStore({ transport: svc.transport, cache, isOnline: () => false });
    expect(await store.loadBlob('w', 'f1', KEY, { plainHash: await sha256Hex(bytes(5)) })).toBeNull();
  });

  it('keeps decrypted bytes in IndexedDB under the workspace id and file id', async () => {
    await putCachedBlob('w', 'f', bytes(6));
    expect(await getCachedBlob('w', 'f')).toEqual(bytes(6));
    expect(await getCachedBlob('w', 'other')).toBeNull();
  });
});
