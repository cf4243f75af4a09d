import 'fake-indexeddb/auto';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { generateIdentity, newSymmetricKey, sodiumReady, type Identity } from '../../shared/crypto.ts';
import { E2EE_KIND_UPDATE_SIGNED, openEnvelope, openSealedFrame, sealSignedFrame } from '../../shared/e2ee-protocol.ts';
import {
  MSG_E2EE_SUB,
  MSG_E2EE_SUBMIT,
  encodeE2eeAck,
  encodeE2eeDeliver,
  encodeE2eeSynced,
  messageKind,
  readE2eeSub,
  readE2eeSubmit,
} from '../../shared/sync-protocol.ts';
import { fileMetaMap, patchFileMeta, readFileId, readFileMeta, workspaceWireId } from '../../shared/workspace-meta.ts';
import { IndexeddbPersistence } from 'y-indexeddb';
import { APPLIED_SEQ_KEY, STORED_FILE_ID_KEY, documentDatabaseName, listDatabaseNames } from './local-stores.ts';
import { BATCH_OPS, fileStore, fileStoreName } from './sync/file-store.ts';
import { WorkspaceSync, type SyncSocket } from './workspace-sync.ts';
import { makeWorkspaceFiles } from './workspace-files.ts';

let KEY: Uint8Array;
let ME: Identity;
beforeAll(async () => {
  await sodiumReady();
  KEY = newSymmetricKey();
  ME = generateIdentity();
});

class Sock implements SyncSocket {
  binaryType = '';
  readyState = 0;
  sent: Uint8Array[] = [];
  onopen: SyncSocket['onopen'] = null;
  onclose: SyncSocket['onclose'] = null;
  onerror: SyncSocket['onerror'] = null;
  onmessage: SyncSocket['onmessage'] = null;
  send(d: Uint8Array | string) {
    if (typeof d !== 'string') this.sent.push(d);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(d: Uint8Array) {
    this.onmessage?.({ data: d.slice().buffer });
  }
  submits() {
    const out = this.sent.filter((m) => messageKind(m) === MSG_E2EE_SUBMIT).map((m) => {
      const s = readE2eeSubmit(m);
      return { ...s, payload: openEnvelope(s.fileId, s.kind, openSealedFrame(KEY, s.fileId, s.ciphertext))!.payload };
    });
    this.sent = [];
    return out;
  }
}

/** A new page's client, started, with its first socket open and nothing yet received. */
async function started(workspaceId: string) {
  const sockets: Sock[] = [];
  const client = new WorkspaceSync({
    workspaceId,
    wsUrl: 'ws://svc',
    encryption: { key: KEY, author: ME },
    pageEvents: null,
    log: () => {},
    createSocket: () => {
      const s = new Sock();
      sockets.push(s);
      return s;
    },
  });
  client.start();
  await vi.waitFor(() => expect(sockets.length).toBe(1));
  const sock = sockets[0];
  sock.open();
  return { client, sock };
}

async function online(workspaceId: string) {
  const { client, sock } = await started(workspaceId);
  sock.receive(encodeE2eeSynced(workspaceWireId(workspaceId), 0));
  await client.idle();
  expect(client.getState().workspaceLoaded).toBe(true);
  sock.sent = [];
  return { client, sock };
}

async function openSynced(c: WorkspaceSync, sock: Sock, path: string, seq: number) {
  const text = c.subscribeFile(path);
  await c.whenFileLoaded(path);
  const wireId = readFileId(c.doc, path)!;
  sock.receive(encodeE2eeSynced(wireId, seq));
  await c.idle();
  return { text, wireId };
}

describe('state kept beside the local copies', () => {
  it('survives a restart: the catch-up sends only what the service has not acknowledged', async () => {
    const first = await online('ws-a');
    const { text, wireId } = await openSynced(first.client, first.sock, 'a.md', 0);
    text.insert(0, 'acknowledged');
    // Sent once the copy on the device holds it, then acknowledged.
    const sentFor = (id: string) => first.sock.sent.some((m) => messageKind(m) === MSG_E2EE_SUBMIT && readE2eeSubmit(m).fileId === id);
    await vi.waitFor(() => expect(sentFor(wireId)).toBe(true));
    first.sock.receive(encodeE2eeAck(wireId, 1));
    await first.client.idle();
    first.sock.submits();
    first.client.stop();

    const second = await online('ws-a');
    expect(readFileId(second.client.doc, 'a.md')).toBe(wireId);
    const again = await openSynced(second.client, second.sock, 'a.md', 1);
    expect(again.text.toString()).toBe('acknowledged');
    expect(second.sock.submits()).toEqual([]);
    again.text.insert(again.text.length, ' and more');
    await vi.waitFor(() => expect(second.sock.submits()).toHaveLength(1));
    second.client.stop();
  });

  it('drops the stored copy and acknowledgement of an earlier file at the same path before replaying any of it', async () => {
    const first = await online('ws-b');
    const { text, wireId } = await openSynced(first.client, first.sock, 'a.md', 0);
    text.insert(0, 'old file');
    first.sock.receive(encodeE2eeAck(wireId, 1));
    await first.client.idle();
    first.client.stop();

    const second = await online('ws-b');
    // Another device deleted the file and made a new one at the same path.
    const NEW_ID = '11111111-2222-4333-8444-555555555555';
    const entry = new Y.Map<unknown>();
    entry.set('fileId', NEW_ID);
    fileMetaMap(second.client.doc).set('a.md', entry as Y.Map<unknown>);
    // The entry goes out once the workspace's copy holds it.
    await vi.waitFor(() => expect(second.sock.submits().map((f) => f.fileId)).toEqual([workspaceWireId('ws-b')]));
    const opened = await openSynced(second.client, second.sock, 'a.md', 1);
    // Nothing of the old file is in the new one, and nothing of it goes out.
    expect(opened.text.toString()).toBe('');
    expect(second.sock.submits()).toEqual([]);
    expect(second.client.getState().rollbackDetected).toBe(false);
    // The new file's own text goes out whole, under the new id.
    opened.text.insert(0, 'new file');
    // Once the copy on this device holds it.
    let out: ReturnType<Sock['submits']> = [];
    await vi.waitFor(() => expect((out = second.sock.submits()).map((f) => f.fileId)).toEqual([NEW_ID]));
    const copy = new Y.Doc();
    for (const f of out) Y.applyUpdate(copy, f.payload);
    expect(copy.getText('content').toString()).toBe('new file');
    second.client.stop();

    // The old records are gone from the store, not only skipped once.
    const third = await online('ws-b');
    const again = await openSynced(third.client, third.sock, 'a.md', 2);
    expect(again.text.toString()).toBe('new file');
    third.client.stop();
  });
});

describe("the workspace document's catch-up at the next start", () => {
  /** Another device of the same person adds `names` to the file list, one frame each, from seq `from`. */
  async function framesFrom(c: WorkspaceSync, sock: Sock, names: string[], from: number) {
    const other = new Y.Doc();
    Y.applyUpdate(other, Y.encodeStateAsUpdate(c.doc));
    const wireId = workspaceWireId(c.workspaceId);
    for (const [i, name] of names.entries()) deliverChange(sock, wireId, other, from + i, () => patchFileMeta(other, name, { fileId: `id-${name}` }));
    await c.idle();
  }

  it.each([
    ['asks only for the frames after the last one its copy holds', false, 3],
    ['asks for everything when the copy does not say (an older program wrote it)', true, 0],
  ])('%s', async (_name, dropValue, since) => {
    const ws = `ws-applied-${dropValue}`;
    const first = await online(ws);
    await framesFrom(first.client, first.sock, ['a.md', 'b.md', 'c.md'], 1);
    expect([...fileMetaMap(first.client.doc).keys()].sort()).toEqual(['a.md', 'b.md', 'c.md']);
    first.client.stop();
    await first.client.idle();
    const db = documentDatabaseName(ws, null);
    await vi.waitFor(async () => expect(await customValue(db, APPLIED_SEQ_KEY)).toBe(3));
    if (dropValue) await deleteCustomValue(db, APPLIED_SEQ_KEY);

    const { client: second, sock } = await started(ws);
    expect(subsOf(sock, workspaceWireId(ws)).map((sub) => sub.sinceSeq)).toEqual([since]);
    // The copy holds what the frames before it brought; a later frame still applies.
    await vi.waitFor(() => expect(second.getState().workspaceLoaded).toBe(true));
    expect([...fileMetaMap(second.doc).keys()].sort()).toEqual(['a.md', 'b.md', 'c.md']);
    sock.receive(encodeE2eeSynced(workspaceWireId(ws), 3));
    await framesFrom(second, sock, ['d.md'], 4);
    expect(fileMetaMap(second.doc).has('d.md')).toBe(true);
    second.stop();
  });
});

describe("a file's catch-up at the next start", () => {
  /** Another device's frames of the file, each adding `words[i]`, from seq `from`; `other` holds that device's copy. */
  async function textFrames(c: WorkspaceSync, sock: Sock, wireId: string, other: Y.Doc, words: string[], from: number) {
    const t = other.getText('content');
    for (const [i, word] of words.entries()) deliverChange(sock, wireId, other, from + i, () => t.insert(t.length, word));
    await c.idle();
  }
  /** The value beside the path's copy, read through the workspace's file store. */
  async function storedValue(ws: string, path: string, key: string, drop = false): Promise<unknown> {
    const copy = fileStore(ws).open(path, new Y.Doc());
    try {
      await copy.whenSynced;
      const value = await copy.get(key);
      if (drop) await copy.del(key);
      return value;
    } finally {
      await copy.destroy();
    }
  }

  it.each([
    ['asks only for the frames after the last one its copy holds', false, 3],
    ['asks for everything when the copy does not say (an older program wrote it)', true, 0],
  ])('%s', async (_name, dropValue, since) => {
    const ws = `ws-file-applied-${dropValue}`;
    const first = await online(ws);
    const { text, wireId } = await openSynced(first.client, first.sock, 'a.md', 0);
    const other = new Y.Doc();
    await textFrames(first.client, first.sock, wireId, other, ['one ', 'two ', 'three '], 1);
    expect(text.toString()).toBe('one two three ');
    first.client.stop();
    await first.client.idle();
    await vi.waitFor(async () => expect(await storedValue(ws, 'a.md', APPLIED_SEQ_KEY)).toBe(3));
    if (dropValue) await storedValue(ws, 'a.md', APPLIED_SEQ_KEY, true);

    const second = await online(ws);
    const again = second.client.subscribeFile('a.md');
    await second.client.whenFileLoaded('a.md');
    await vi.waitFor(() => expect(subsOf(second.sock, wireId).map((sub) => sub.sinceSeq)).toEqual([since]));
    // The copy holds what the frames before it brought; a later frame still applies.
    expect(again.toString()).toBe('one two three ');
    second.sock.receive(encodeE2eeSynced(wireId, 3));
    await textFrames(second.client, second.sock, wireId, other, ['four'], 4);
    expect(again.toString()).toBe('one two three four');
    expect(second.client.getState().rollbackDetected).toBe(false);
    second.client.stop();
  });
});

/** What `change` makes of `other`, delivered to the page as another device's frame `seq`. */
function deliverChange(sock: Sock, wireId: string, other: Y.Doc, seq: number, change: () => void): void {
  const before = Y.encodeStateVector(other);
  change();
  const update = Y.encodeStateAsUpdate(other, before);
  sock.receive(encodeE2eeDeliver(wireId, E2EE_KIND_UPDATE_SIGNED, seq, sealSignedFrame(KEY, wireId, E2EE_KIND_UPDATE_SIGNED, update, ME)));
}

/** The subscriptions the page asked for the wire id. */
function subsOf(sock: Sock, wireId: string) {
  return sock.sent.filter((m) => messageKind(m) === MSG_E2EE_SUB).map((m) => readE2eeSub(m)).filter((sub) => sub.fileId === wireId);
}

/** A value beside a workspace document's copy, read around the store. */
async function customValue(name: string, key: string): Promise<unknown> {
  const db = await openRaw(name);
  try {
    return await new Promise((resolve, reject) => {
      const r = db.transaction('custom').objectStore('custom').get(key);
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
  } finally {
    db.close();
  }
}

async function deleteCustomValue(name: string, key: string): Promise<void> {
  const db = await openRaw(name);
  try {
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction('custom', 'readwrite');
      tx.objectStore('custom').delete(key);
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

function openRaw(name: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(name);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

describe('copies made one database per file by earlier versions', () => {
  it('a file opened at once reads its old copy, which then lives in the workspace store; deleting the file deletes it', async () => {
    const ws = 'ws-legacy';
    const legacyName = documentDatabaseName(ws, 'notes/a.md');
    const old = new Y.Doc();
    const copy = new IndexeddbPersistence(legacyName, old);
    await copy.whenSynced;
    old.getText('content').insert(0, 'written before the update');
    await copy.set(STORED_FILE_ID_KEY, 'id-a');
    await copy.destroy();

    const c = new WorkspaceSync({ workspaceId: ws, wsUrl: null, encryption: { key: KEY, author: ME }, pageEvents: null, log: () => {} });
    c.start();
    patchFileMeta(c.doc, 'notes/a.md', { fileId: 'id-a' });
    const text = c.subscribeFile('notes/a.md');
    // The editor is handed the document only once this says its copy is in.
    expect(c.isFileLoaded('notes/a.md')).toBe(false);
    await c.whenFileLoaded('notes/a.md');
    expect(c.isFileLoaded('notes/a.md')).toBe(true);
    expect(text.toString()).toBe('written before the update');
    let dbs = await listDatabaseNames();
    expect(dbs).not.toContain(legacyName);
    expect(dbs).toContain(fileStoreName(ws));

    text.insert(text.length, ', and after');
    c.unsubscribeFile('notes/a.md');
    await vi.waitFor(() => expect(c.isFileOpen('notes/a.md')).toBe(false));
    const reopened = c.subscribeFile('notes/a.md');
    await c.whenFileLoaded('notes/a.md');
    expect(reopened.toString()).toBe('written before the update, and after');

    await c.purgeFileLocal('notes/a.md');
    const again = c.subscribeFile('notes/a.md');
    await c.whenFileLoaded('notes/a.md');
    expect(again.toString()).toBe('');
    dbs = await listDatabaseNames();
    expect(dbs.filter((n) => n.startsWith(`tq:${ws}:`))).toEqual([fileStoreName(ws)]);
    c.stop();
  });
});

describe('a reload while the workspace document is still arriving', () => {
  // The copy made before the reload writes with a low client id, the
  // reloaded one with a high one: of two entries made for one path without
  // knowing each other, the reloaded copy's would win.
  const docWithClient = (clientID: number) => {
    const doc = new Y.Doc();
    doc.clientID = clientID;
    return doc;
  };

  it('opening a file or showing presence before the local copy is read replaces no entry', async () => {
    const ws = 'ws-reload';
    const before = new WorkspaceSync({ workspaceId: ws, wsUrl: null, doc: docWithClient(1), pageEvents: null, log: () => {}, encryption: { key: KEY, author: ME } });
    before.start();
    await vi.waitFor(() => expect(before.getState().workspaceLoaded).toBe(true));
    patchFileMeta(before.doc, 'trip/photo.png', { fileId: 'photo-id', kind: 'blob', blobHash: 'h1', sizeBytes: 1234 });
    patchFileMeta(before.doc, 'notes/plan.md', { fileId: 'plan-id', sizeBytes: 6 });
    // Let the local copy store both entries before the reload.
    await new Promise((r) => setTimeout(r, 50));
    before.stop();

    const sockets: Sock[] = [];
    const after = new WorkspaceSync({
      workspaceId: ws,
      wsUrl: 'ws://svc',
      doc: docWithClient(0x7fffffff),
      encryption: { key: KEY, author: ME },
      pageEvents: null,
      log: () => {},
      createSocket: () => {
        const s = new Sock();
        sockets.push(s);
        return s;
      },
    });
    after.start();
    // The views of the route mount at once, before the local copy is read.
    expect(after.activeFileMarker('trip/photo.png')).toBeNull();
    after.subscribeFile('notes/plan.md');
    await vi.waitFor(() => expect(sockets.length).toBe(1));
    sockets[0].open();
    sockets[0].receive(encodeE2eeSynced(workspaceWireId(ws), 2));
    await after.idle();
    await after.whenFileLoaded('notes/plan.md');
    expect(readFileMeta(after.doc, 'trip/photo.png')).toEqual({ fileId: 'photo-id', kind: 'blob', blobHash: 'h1', sizeBytes: 1234, version: 1 });
    expect(readFileMeta(after.doc, 'notes/plan.md')).toEqual({ fileId: 'plan-id', sizeBytes: 6, version: 1 });
    expect(after.activeFileMarker('trip/photo.png')).toBe('photo-id');
    // The file is subscribed under the id it already had.
    await vi.waitFor(() =>
      expect(sockets[0].sent.filter((m) => messageKind(m) === MSG_E2EE_SUB).map((m) => readE2eeSub(m).fileId)).toContain('plan-id'),
    );
    after.stop();
  });
});

describe('a file opened again while the store is busy', () => {
  it('shows its stored text without waiting behind the writes of other files', async () => {
    const ws = 'ws-busy';
    const c = new WorkspaceSync({ workspaceId: ws, wsUrl: null, encryption: { key: KEY, author: ME }, pageEvents: null, log: () => {} });
    c.start();
    await vi.waitFor(() => expect(c.getState().workspaceLoaded).toBe(true));
    const text = c.subscribeFile('typed.md');
    await c.whenFileLoaded('typed.md');
    // A long queue of other files' writes (a catch-up of many files after a crash).
    const store = fileStore(ws);
    let backlogDone = false;
    const backlog = Promise.all(
      Array.from({ length: 3 * BATCH_OPS }, (_, i) => store.enqueue((u) => void u.put(new Uint8Array([i % 256]), [`other/${i}.md`, 0]), `other/${i}.md`)),
    ).then(() => (backlogDone = true));
    text.insert(0, 'typed before the close');
    c.unsubscribeFile('typed.md');
    const again = c.subscribeFile('typed.md');
    await c.whenFileLoaded('typed.md');
    expect([again.toString(), backlogDone]).toEqual(['typed before the close', false]);
    await backlog;
    c.stop();
  });
});

describe('an answered write is in the store', () => {
  /** The file list as the workspace's database holds it now, read over a connection of its own. */
  async function storedPaths(ws: string): Promise<string[]> {
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      const req = indexedDB.open(documentDatabaseName(ws));
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    const records = await new Promise<unknown[]>((resolve, reject) => {
      const r = db.transaction('updates', 'readonly').objectStore('updates').getAll();
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
    db.close();
    const doc = new Y.Doc();
    for (const u of records) Y.applyUpdate(doc, u as Uint8Array);
    return [...fileMetaMap(doc).keys()].sort();
  }

  it.each([1, 3])('every one of %i files written in a row is listed the moment the last write is answered', async (count) => {
    const ws = `answered-${count}-${Math.random().toString(36).slice(2)}`;
    const c = new WorkspaceSync({ workspaceId: ws, wsUrl: null, encryption: { key: KEY, author: ME }, pageEvents: null, log: () => {} });
    c.start();
    await vi.waitFor(() => expect(c.getState().workspaceLoaded).toBe(true));
    const files = makeWorkspaceFiles(c, ws, KEY, { deleteRemote: async () => {} });
    const paths = Array.from({ length: count }, (_, i) => `notes/n${i}.md`);
    for (const p of paths) await files.writeFile(p, `text of ${p}`);
    expect(await storedPaths(ws)).toEqual(paths);
    c.destroy();
  });
});
