import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { generateIdentity, newSymmetricKey, sodiumReady, toBase64, verifyDetached, type Identity } from '../../shared/crypto.ts';
import { openEnvelope, openSealedFrame, sealSignedFrame, type SignatureCheck } from '../../shared/e2ee-protocol.ts';
import {
  E2EE_KIND_SNAPSHOT_SIGNED,
  E2EE_KIND_UPDATE_SIGNED,
  MSG_E2EE_AWARENESS,
  MSG_E2EE_SUB,
  MSG_E2EE_SUBMIT,
  MSG_FILE_UNSUB,
  encodeE2eeAck,
  encodeE2eeDeliver,
  encodeE2eeChunks,
  encodeE2eeNack,
  encodeE2eeSnapshotReq,
  encodeE2eeSynced,
  messageKind,
  readE2eeAwareness,
  readE2eeSub,
  readE2eeSubmit,
  readFileUnsub,
} from '../../shared/sync-protocol.ts';
import { ensureFileId, fileMetaMap, patchFileMeta, readFileId, workspaceWireId } from '../../shared/workspace-meta.ts';
import { RELEASE_IDLE_MS, SCREEN_WAIT_MS, TRUST_REFRESH_MS, WorkspaceSync, presenceColors, reconnectDelay, type PersistenceFactory, type SyncSocket } from './workspace-sync.ts';
import type { DocPersistence } from './sync/persistence.ts';
import { deviceStore } from './sync/test-device-store.ts';
import { makeWorkspaceFiles } from './workspace-files.ts';

class FakeSocket implements SyncSocket {
  binaryType = 'blob';
  readyState = 0;
  sent: (Uint8Array | string)[] = [];
  closedByClient = false;
  onopen: SyncSocket['onopen'] = null;
  onclose: SyncSocket['onclose'] = null;
  onerror: SyncSocket['onerror'] = null;
  onmessage: SyncSocket['onmessage'] = null;
  constructor(readonly url: string, readonly createdAt: number) {}
  send(data: Uint8Array | string) {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    this.sent.push(data);
  }
  close() {
    this.closedByClient = true;
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code: 1000 });
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  serverClose(code: number) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  receive(data: Uint8Array | string) {
    this.onmessage?.({ data: typeof data === 'string' ? data : data.slice().buffer });
  }
  /** Binary messages sent since the last take, decoded where they are submits. */
  take(): Uint8Array[] {
    const out = this.sent.filter((m): m is Uint8Array => typeof m !== 'string');
    this.sent = [];
    return out;
  }
}

let KEY: Uint8Array;
let ME: Identity;
let PEER: Identity;
const WS = 'w1';
const META = workspaceWireId(WS);

beforeAll(async () => {
  await sodiumReady();
  KEY = newSymmetricKey();
  ME = generateIdentity();
  PEER = generateIdentity();
});

interface Harness {
  client: WorkspaceSync;
  sockets: FakeSocket[];
  logs: string[];
  socket(): FakeSocket;
}

function harness(trusted?: Identity[], persistence: PersistenceFactory | null = null, doc?: Y.Doc, signatureCheck?: SignatureCheck): Harness {
  const sockets: FakeSocket[] = [];
  const logs: string[] = [];
  const client = new WorkspaceSync({
    workspaceId: WS,
    doc,
    wsUrl: 'ws://svc/sync/w1?token=t',
    encryption: {
      key: KEY,
      author: ME,
      trustedSignKeys: trusted ? new Set(trusted.map((i) => toBase64(i.sign.publicKey))) : null,
    },
    persistence,
    pageEvents: null,
    signatureCheck,
    createSocket: (url) => {
      const s = new FakeSocket(url, Date.now());
      sockets.push(s);
      return s;
    },
    log: (m) => logs.push(m),
  });
  return { client, sockets, logs, socket: () => sockets[sockets.length - 1] };
}

/** What a submit carries, opened as the service's peers would. */
function opened(msg: Uint8Array) {
  const sub = readE2eeSubmit(msg);
  const env = openEnvelope(sub.fileId, sub.kind, openSealedFrame(KEY, sub.fileId, sub.ciphertext));
  if (!env) throw new Error('frame does not verify');
  return { wireId: sub.fileId, kind: sub.kind, payload: env.payload, signer: env.signerPub };
}

function submits(s: FakeSocket) {
  return s.take().filter((m) => messageKind(m) === MSG_E2EE_SUBMIT).map(opened);
}

/** The socket drops, the client opens a new one after the first back-off; returns what it sent there first. */
function reconnect(h: Harness) {
  h.socket().serverClose(1006);
  vi.advanceTimersByTime(1000);
  h.socket().open();
  return h.socket().take();
}

async function settle(h: Harness) {
  await h.client.idle();
  await Promise.resolve();
}

async function deliverFrom(h: Harness, author: Identity, wireId: string, seq: number, update: Uint8Array) {
  const sealed = sealSignedFrame(KEY, wireId, E2EE_KIND_UPDATE_SIGNED, update, author);
  h.socket().receive(encodeE2eeDeliver(wireId, E2EE_KIND_UPDATE_SIGNED, seq, sealed));
  await settle(h);
}

function textUpdate(text: string): Uint8Array {
  const d = new Y.Doc();
  d.getText('content').insert(0, text);
  return Y.encodeStateAsUpdate(d);
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
});
afterEach(() => {
  vi.useRealTimers();
});

async function openFile(h: Harness, path: string, seq = 1) {
  const text = h.client.subscribeFile(path);
  await h.client.whenFileLoaded(path);
  const wireId = readFileId(h.client.doc, path)!;
  h.socket().receive(encodeE2eeSynced(wireId, seq));
  await settle(h);
  h.socket().take();
  return { text, wireId };
}

async function connected(trusted?: Identity[]) {
  const h = harness(trusted);
  h.client.start();
  await Promise.resolve();
  h.socket().open();
  h.socket().receive(encodeE2eeSynced(META, 0));
  await settle(h);
  h.socket().take();
  return h;
}

describe('subscriptions and catch-up', () => {
  it('subscribes the workspace document first, and file documents once their copy is read', async () => {
    const h = harness();
    h.client.start();
    h.client.subscribeFile('notes/a.md');
    await h.client.whenFileLoaded('notes/a.md');
    h.socket().open();
    const subs = () => h.socket().take().filter((m) => messageKind(m) === MSG_E2EE_SUB).map(readE2eeSub);
    // A path the workspace document does not know yet gets its id once that
    // document has caught up, so an entry still on its way is not replaced.
    expect(subs()).toEqual([{ fileId: META, sinceSeq: 0 }]);
    expect(readFileId(h.client.doc, 'notes/a.md')).toBeNull();
    h.socket().receive(encodeE2eeSynced(META, 0));
    await settle(h);
    const id = readFileId(h.client.doc, 'notes/a.md');
    expect(id).toBeTruthy();
    expect(subs().filter((s) => s.fileId !== META)).toEqual([{ fileId: id, sinceSeq: 0 }]);
    expect(h.socket().binaryType).toBe('arraybuffer');
    h.client.stop();
  });

  it.each([
    ['the service holds nothing: a snapshot', 0, E2EE_KIND_SNAPSHOT_SIGNED],
    ['the service holds frames: an update', 4, E2EE_KIND_UPDATE_SIGNED],
  ])('a change made before SYNCED goes only in the catch-up; %s', async (_n, seq, kind) => {
    const h = harness();
    h.client.start();
    h.socket().open();
    h.socket().take();
    h.client.doc.getMap('fileMeta').set('x', new Y.Map());
    expect(submits(h.socket())).toEqual([]);
    // Not sent yet, but owed: a device waiting for nothing pending must not stop here.
    expect(h.client.pendingSubmits()).toBe(1);
    h.socket().receive(encodeE2eeSynced(META, seq));
    await settle(h);
    const out = submits(h.socket());
    expect(out.map((f) => [f.wireId, f.kind])).toEqual([[META, kind]]);
    expect(h.client.pendingSubmits()).toBe(1);
    const copy = new Y.Doc();
    Y.applyUpdate(copy, out[0].payload);
    expect(copy.getMap('fileMeta').has('x')).toBe(true);
    expect(out[0].signer).toBe(toBase64(ME.sign.publicKey));
    h.client.stop();
  });

  it('sends each workspace change as a frame of its own, at once', async () => {
    const h = await connected();
    const m = h.client.doc.getMap('fileMeta');
    m.set('a', new Y.Map());
    m.set('b', new Y.Map());
    expect(submits(h.socket()).map((f) => f.kind)).toEqual([E2EE_KIND_UPDATE_SIGNED, E2EE_KIND_UPDATE_SIGNED]);
    h.client.stop();
  });

  it('tells when the workspace document has caught up on the current socket', async () => {
    const h = harness();
    h.client.start();
    h.socket().open();
    let caughtUp = false;
    void h.client.whenWorkspaceSynced().then(() => (caughtUp = true));
    await settle(h);
    expect(caughtUp).toBe(false);
    h.socket().receive(encodeE2eeSynced(META, 0));
    await settle(h);
    expect(caughtUp).toBe(true);
    h.socket().serverClose(1006);
    caughtUp = false;
    void h.client.whenWorkspaceSynced().then(() => (caughtUp = true));
    await settle(h);
    expect(caughtUp).toBe(false);
    // Stopping lets every waiter go.
    h.client.stop();
    await settle(h);
    expect(caughtUp).toBe(true);
    const offline = new WorkspaceSync({ workspaceId: WS, wsUrl: null, encryption: { key: KEY, author: ME }, persistence: null, pageEvents: null });
    offline.start();
    await expect(offline.whenWorkspaceSynced()).resolves.toBeUndefined();
    offline.stop();
  });

  it('tells when the workspace document holds its copy and its first catch-up, once for the run', async () => {
    const h = harness();
    h.client.start();
    h.socket().open();
    let settled = false;
    void h.client.whenDocSettled().then(() => (settled = true));
    await settle(h);
    expect([settled, h.client.isDocSettled()]).toEqual([false, false]);
    h.socket().receive(encodeE2eeSynced(META, 0));
    await settle(h);
    expect([settled, h.client.isDocSettled()]).toEqual([true, true]);
    // A later break does not take it back: the document already holds what the service had.
    h.socket().serverClose(1006);
    await settle(h);
    await expect(h.client.whenDocSettled()).resolves.toBeUndefined();
    h.client.stop();
  });

  it('subscribes again after a reconnect from the highest applied seq', async () => {
    const h = await connected([PEER]);
    const { wireId } = await openFile(h, 'a.md');
    await deliverFrom(h, PEER, wireId, 7, textUpdate('hi'));
    await deliverFrom(h, PEER, META, 3, Y.encodeStateAsUpdate(new Y.Doc()));
    expect(h.client.getFileText('a.md')).toBe('hi');
    const subs = reconnect(h).filter((m) => messageKind(m) === MSG_E2EE_SUB).map(readE2eeSub);
    expect(subs).toEqual([
      { fileId: META, sinceSeq: 3 },
      { fileId: wireId, sinceSeq: 7 },
    ]);
    h.client.stop();
  });
});

describe('a path opened again while its entry is being made', () => {
  // Watchers of the workspace document (the apps list watching install
  // records) open a new path as soon as its entry appears, which is inside
  // the first open of that path.
  it.each([
    ['written before the catch-up: the catch-up carries it', true],
    ['written after the catch-up: it goes out at once', false],
  ])('one document for the path; %s', async (_n, writeFirst) => {
    const h = await connected();
    const path = '_tqApps/todo/installed.json';
    let watched: Y.Text | null = null;
    fileMetaMap(h.client.doc).observe((e) => {
      if (e.keysChanged.has(path)) watched = h.client.subscribeFile(path);
    });
    const text = h.client.subscribeFile(path);
    expect(watched).toBe(text);
    expect(h.client.fileDoc(path)).toBe(text.doc);
    await h.client.whenFileLoaded(path);
    const wireId = readFileId(h.client.doc, path)!;
    h.socket().take();
    if (writeFirst) text.insert(0, '{"name":"todo"}');
    h.socket().receive(encodeE2eeSynced(wireId, 0));
    await settle(h);
    if (!writeFirst) text.insert(0, '{"name":"todo"}');
    const sent = submits(h.socket()).filter((f) => f.wireId === wireId);
    expect(sent).toHaveLength(1);
    const copy = new Y.Doc();
    Y.applyUpdate(copy, sent[0].payload);
    expect(copy.getText('content').toString()).toBe('{"name":"todo"}');
    h.client.stop();
  });
});

describe('file batching', () => {
  it('sends the first change of a quiet file at once and merges the rest every 250 ms', async () => {
    const h = await connected();
    const { text, wireId } = await openFile(h, 'a.md');
    text.insert(0, 'a');
    expect(submits(h.socket()).map((f) => f.wireId)).toEqual([wireId]);
    vi.advanceTimersByTime(40);
    text.insert(1, 'b');
    vi.advanceTimersByTime(40);
    text.insert(2, 'c');
    expect(submits(h.socket())).toEqual([]);
    vi.advanceTimersByTime(170);
    const merged = submits(h.socket());
    expect(merged).toHaveLength(1);
    // The merged frame holds exactly the two later keystrokes.
    expect(Y.decodeUpdate(merged[0].payload).structs.reduce((n, s) => n + s.length, 0)).toBe(2);
    // The next tick is empty and stops the timer: a new change leaves at once.
    vi.advanceTimersByTime(250);
    expect(submits(h.socket())).toEqual([]);
    vi.advanceTimersByTime(1000);
    text.insert(3, 'd');
    expect(submits(h.socket())).toHaveLength(1);
    h.client.stop();
  });

  it('sends the rest of the first change\'s task at its end, and later tasks on the tick', async () => {
    const h = await connected();
    const { text, wireId } = await openFile(h, 'a.md');
    text.insert(0, 'old text');
    vi.advanceTimersByTime(1000);
    h.socket().take();
    // One write in one task: a delete, then an insert, each its own transaction.
    text.doc!.transact(() => text.delete(0, 3));
    text.doc!.transact(() => text.insert(0, 'new'));
    expect(submits(h.socket()).map((f) => f.wireId)).toEqual([wireId]);
    await Promise.resolve();
    const rest = submits(h.socket());
    expect(rest).toHaveLength(1);
    expect(Y.decodeUpdate(rest[0].payload).structs.reduce((n, s) => n + s.length, 0)).toBe(3);
    // A keystroke of a later task within the interval still waits for the tick.
    vi.advanceTimersByTime(40);
    text.insert(8, '!');
    await Promise.resolve();
    expect(submits(h.socket())).toEqual([]);
    vi.advanceTimersByTime(210);
    expect(submits(h.socket())).toHaveLength(1);
    expect(h.client.getFileText('a.md')).toBe('new text!');
    h.client.stop();
  });

  it('does not queue file changes before the file is synced', async () => {
    const h = await connected();
    const text = h.client.subscribeFile('b.md');
    await h.client.whenFileLoaded('b.md');
    h.socket().take();
    text.insert(0, 'early');
    vi.advanceTimersByTime(500);
    expect(submits(h.socket())).toEqual([]);
    h.socket().receive(encodeE2eeSynced(readFileId(h.client.doc, 'b.md')!, 2));
    await settle(h);
    const out = submits(h.socket());
    expect(out).toHaveLength(1);
    const copy = new Y.Doc();
    Y.applyUpdate(copy, out[0].payload);
    expect(copy.getText('content').toString()).toBe('early');
    h.client.stop();
  });

  it('sends FILE_UNSUB with the wire id, never the path', async () => {
    const h = await connected();
    const { wireId } = await openFile(h, 'dir/c.md');
    h.client.unsubscribeFile('dir/c.md');
    const unsubs = h.socket().take().filter((m) => messageKind(m) === MSG_FILE_UNSUB).map(readFileUnsub);
    expect(unsubs).toEqual([wireId]);
    expect(h.client.getFileText('dir/c.md')).toBeUndefined();
    h.client.stop();
  });
});

describe('file presence', () => {
  const presenceSent = (s: FakeSocket) => s.take().filter((m) => messageKind(m) === MSG_E2EE_AWARENESS).map((m) => readE2eeAwareness(m).fileId);

  it('opens the document of a path before giving its presence, and gives the same presence again', async () => {
    const h = await connected();
    expect(h.client.isFileOpen('p.md')).toBe(false);
    const aw = h.client.subscribeFileAwareness('p.md');
    expect(h.client.isFileOpen('p.md')).toBe(true);
    expect(aw.doc).toBe(h.client.fileDoc('p.md'));
    expect(h.client.subscribeFileAwareness('p.md')).toBe(aw);
    expect(h.client.fileAwareness('p.md')).toBe(aw);
    h.client.stop();
  });

  it('takes its own presence back when the holder lets go of the file', async () => {
    const h = await connected();
    const { wireId } = await openFile(h, 'p.md');
    const aw = h.client.subscribeFileAwareness('p.md');
    aw.setLocalStateField('cursor', 3);
    expect(presenceSent(h.socket())).toEqual([wireId]);
    h.client.unsubscribeFile('p.md');
    // The removal goes out sealed under the file's wire id, and the presence ends with the document.
    const removal = presenceSent(h.socket());
    expect(removal.length).toBeGreaterThan(0);
    expect(new Set(removal)).toEqual(new Set([wireId]));
    expect(aw.getLocalState()).toBeNull();
    expect(h.client.isFileOpen('p.md')).toBe(false);
    expect(h.client.fileAwareness('p.md')).toBeNull();
    h.client.stop();
  });
});

describe('acknowledgements', () => {
  it('pairs ACK and NACK with submits in order and resends exactly what was not acknowledged', async () => {
    const h = await connected();
    const { text, wireId } = await openFile(h, 'a.md');
    const fdoc = h.client.fileDoc('a.md')!;
    text.insert(0, 'one ');
    const svAfterFirst = Y.encodeStateVector(fdoc);
    vi.advanceTimersByTime(300);
    text.insert(4, 'two ');
    vi.advanceTimersByTime(250);
    vi.advanceTimersByTime(250);
    text.insert(8, 'three');
    vi.advanceTimersByTime(600);
    expect(submits(h.socket())).toHaveLength(3);
    h.socket().receive(encodeE2eeAck(wireId, 2));
    h.socket().receive(encodeE2eeNack(wireId, 0));
    // This ACK belongs to the third frame; after the refusal it must not move the acknowledged state.
    h.socket().receive(encodeE2eeAck(wireId, 3));
    await settle(h);
    expect(h.client.getState()).toMatchObject({ submitRejected: true, submitRejectedFile: 'a.md', submitRejectedReason: 0 });
    expect(h.logs).toContain('[sync] server rejected an encrypted submit for a.md (reason 0) — this change did not sync');

    reconnect(h);
    h.socket().receive(encodeE2eeSynced(wireId, 3));
    await settle(h);
    const resent = submits(h.socket()).filter((f) => f.wireId === wireId);
    expect(resent).toHaveLength(1);
    expect(resent[0].kind).toBe(E2EE_KIND_UPDATE_SIGNED);
    expect(resent[0].payload).toEqual(Y.encodeStateAsUpdate(fdoc, svAfterFirst));
    h.client.stop();
  });

  it('offers a refused change again on reconnect, also when a later frame was acknowledged', async () => {
    const h = await connected();
    const { text, wireId } = await openFile(h, 'a.md');
    text.insert(0, 'one ');
    h.socket().receive(encodeE2eeNack(wireId, 0));
    await settle(h);
    vi.advanceTimersByTime(600);
    // Sent after the refusal and stored: its note holds the refused change too.
    text.insert(4, 'two');
    vi.advanceTimersByTime(600);
    expect(submits(h.socket())).toHaveLength(2);
    h.socket().receive(encodeE2eeAck(wireId, 2));
    await settle(h);

    reconnect(h);
    h.socket().receive(encodeE2eeSynced(wireId, 2));
    await settle(h);
    const resent = submits(h.socket()).filter((f) => f.wireId === wireId);
    expect(resent).toHaveLength(1);
    const service = new Y.Doc();
    Y.applyUpdate(service, resent[0].payload);
    expect(service.getText('content').toString()).toBe('one two');
    h.client.stop();
  });

  it('retries a lost transfer once per socket, then reports it', async () => {
    const h = await connected();
    const { text, wireId } = await openFile(h, 'a.md');
    text.insert(0, 'x');
    h.socket().take();
    h.socket().receive(encodeE2eeNack(wireId, 3));
    await settle(h);
    expect(submits(h.socket())).toHaveLength(1);
    expect(h.client.getState().submitRejected).toBe(false);
    h.socket().receive(encodeE2eeNack(wireId, 3));
    await settle(h);
    expect(submits(h.socket())).toEqual([]);
    expect(h.client.getState()).toMatchObject({ submitRejected: true, submitRejectedReason: 3 });
    h.client.clearSubmitRejected();
    expect(h.client.getState().submitRejectedFile).toBeNull();
    h.client.stop();
  });

  it('answers a snapshot request with the whole document', async () => {
    const h = await connected();
    const { text, wireId } = await openFile(h, 'a.md');
    text.insert(0, 'whole');
    h.socket().take();
    h.socket().receive(encodeE2eeSnapshotReq(wireId));
    await settle(h);
    const out = submits(h.socket());
    expect(out.map((f) => f.kind)).toEqual([E2EE_KIND_SNAPSHOT_SIGNED]);
    expect(out[0].payload).toEqual(Y.encodeStateAsUpdate(h.client.fileDoc('a.md')!));
    h.client.stop();
  });

  it('recovers a rollback: reports it and resends the whole state as a snapshot', async () => {
    const h = await connected();
    const { text, wireId } = await openFile(h, 'a.md', 0);
    text.insert(0, 'kept');
    h.socket().take();
    h.socket().receive(encodeE2eeAck(wireId, 5));
    await settle(h);
    reconnect(h);
    // The service came back with less than it acknowledged.
    h.socket().receive(encodeE2eeSynced(wireId, 2));
    await settle(h);
    expect(h.client.getState().rollbackDetected).toBe(true);
    expect(h.logs.some((l) => l.includes('ROLLBACK detected') && l.includes('seq 2') && l.includes('seen 5'))).toBe(true);
    const out = submits(h.socket());
    expect(out.map((f) => f.kind)).toEqual([E2EE_KIND_SNAPSHOT_SIGNED]);
    const copy = new Y.Doc();
    Y.applyUpdate(copy, out[0].payload);
    expect(copy.getText('content').toString()).toBe('kept');
    h.client.clearRollbackDetected();
    expect(h.client.getState().rollbackDetected).toBe(false);
    h.client.stop();
  });
});

describe('restart', () => {
  /**
   * A first run: the workspace and a file get frames from a peer (the
   * workspace one overwrites a key, so it carries a deletion), this client
   * writes, deletes and is acknowledged; `unacked` then changes the file
   * without an acknowledgement. `end` "stop" stops the client; "gone" leaves
   * it 600 ms later without a stop, as a reload or the program quitting does.
   * Returns the service's copy of the file.
   */
  async function firstRun(store: PersistenceFactory, unacked: (t: Y.Text) => void, end: 'stop' | 'gone' = 'stop') {
    const h = harness([PEER], store);
    h.client.start();
    await vi.advanceTimersByTimeAsync(0);
    h.socket().open();
    h.socket().receive(encodeE2eeSynced(META, 0));
    await settle(h);
    const text = h.client.subscribeFile('a.md');
    await h.client.whenFileLoaded('a.md');
    const wireId = readFileId(h.client.doc, 'a.md')!;
    h.socket().receive(encodeE2eeAck(META, 1));
    h.socket().receive(encodeE2eeSynced(wireId, 0));
    await settle(h);
    expect(submits(h.socket()).map((f) => f.wireId)).toEqual([META]);

    const service = new Y.Doc();
    const peerMeta = new Y.Doc();
    peerMeta.getMap('fileMeta').set('b.md', 1);
    peerMeta.getMap('fileMeta').set('b.md', 2);
    await deliverFrom(h, PEER, META, 2, Y.encodeStateAsUpdate(peerMeta));
    const fromPeer = textUpdate('from peer');
    Y.applyUpdate(service, fromPeer);
    await deliverFrom(h, PEER, wireId, 1, fromPeer);

    text.insert(0, 'mine ');
    vi.advanceTimersByTime(300);
    text.delete(0, 1);
    vi.advanceTimersByTime(600);
    const mine = submits(h.socket());
    expect(mine).toHaveLength(2);
    for (const f of mine) Y.applyUpdate(service, f.payload);
    h.socket().receive(encodeE2eeAck(wireId, 2));
    h.socket().receive(encodeE2eeAck(wireId, 3));
    await settle(h);

    unacked(text);
    vi.advanceTimersByTime(600);
    const finalText = text.toString();
    if (end === 'stop') h.client.stop();
    return { wireId, service, finalText, first: h.client };
  }

  async function secondRun(store: PersistenceFactory, wireId: string) {
    const h = harness([PEER], store);
    h.client.start();
    await vi.advanceTimersByTimeAsync(0);
    h.socket().open();
    h.socket().receive(encodeE2eeSynced(META, 2));
    await settle(h);
    h.client.subscribeFile('a.md');
    await h.client.whenFileLoaded('a.md');
    h.socket().receive(encodeE2eeSynced(wireId, 3));
    await settle(h);
    return { h, out: submits(h.socket()) };
  }

  it.each([
    ['after a stop', 'stop'],
    ['when the page went away without one, within a second of the last acknowledgement', 'gone'],
  ] as const)('sends nothing again that was acknowledged or received from the service, %s', async (_n, end) => {
    const store = deviceStore();
    const { wireId, first } = await firstRun(store, () => {}, end);
    const { h, out } = await secondRun(store, wireId);
    expect(out).toEqual([]);
    expect(h.client.getFileText('a.md')).toBe('ine from peer');
    expect(h.client.doc.getMap('fileMeta').get('b.md')).toBe(2);
    h.client.stop();
    first.stop();
  });

  it.each([
    ['an insertion', (t: Y.Text) => t.insert(t.length, ' later')],
    ['a deletion alone', (t: Y.Text) => t.delete(0, 4)],
  ])('resends exactly the change the service did not acknowledge: %s', async (_n, unacked) => {
    const store = deviceStore();
    const { wireId, service, finalText } = await firstRun(store, unacked);
    const { h, out } = await secondRun(store, wireId);
    expect(out.map((f) => [f.wireId, f.kind])).toEqual([[wireId, E2EE_KIND_UPDATE_SIGNED]]);
    // Nothing the service holds rides along: every client's run starts at or after what it has.
    const held = Y.decodeStateVector(Y.encodeStateVector(service));
    for (const [client, clock] of Y.parseUpdateMeta(out[0].payload).from) expect(clock).toBeGreaterThanOrEqual(held.get(client) ?? 0);
    Y.applyUpdate(service, out[0].payload);
    expect(service.getText('content').toString()).toBe(finalText);
    h.client.stop();
  });
});

describe('two devices creating one path at once', () => {
  it('keeps the file that lost the path under a conflict name, with its open text, and reopens the path for the other file', async () => {
    // Of two entries made at once, the one of the higher client wins the path.
    const mine = new Y.Doc();
    mine.clientID = 1;
    const h = harness(undefined, null, mine);
    h.client.start();
    await Promise.resolve();
    h.socket().open();
    h.socket().receive(encodeE2eeSynced(META, 0));
    await settle(h);
    const { text, wireId: myId } = await openFile(h, 'same.md');
    text.insert(0, 'written here');
    vi.advanceTimersByTime(600);
    h.socket().take();

    const other = new Y.Doc();
    other.clientID = 2;
    const otherId = ensureFileId(other, 'same.md');
    const before = Y.encodeStateAsUpdate(mine);
    await deliverFrom(h, PEER, META, 1, Y.encodeStateAsUpdate(other));

    const keptAs = `same (conflict ${myId.slice(0, 8)}).md`;
    expect(readFileId(h.client.doc, 'same.md')).toBe(otherId);
    expect(readFileId(h.client.doc, keptAs)).toBe(myId);
    expect(h.client.getFileText(keptAs)).toBe('written here');
    expect(h.logs).toContain(`[sync] same.md was also created on another device at the same time; this device's file is kept as ${keptAs}`);
    // The conflict entry goes to the service, so every device shows the same.
    const sent = submits(h.socket()).filter((f) => f.wireId === META);
    const seen = new Y.Doc();
    Y.applyUpdate(seen, before);
    Y.applyUpdate(seen, Y.encodeStateAsUpdate(other));
    for (const f of sent) Y.applyUpdate(seen, f.payload);
    expect(readFileId(seen, keptAs)).toBe(myId);
    // The path opens again for the other file, without this device's text.
    await h.client.whenFileLoaded('same.md');
    expect(h.client.getFileText('same.md') ?? h.client.subscribeFile('same.md').toString()).toBe('');
    h.client.subscribeFile('same.md');
    await h.client.whenFileLoaded('same.md');
    const subs = h.socket().take().filter((m) => messageKind(m) === MSG_E2EE_SUB).map(readE2eeSub);
    expect(subs.map((x) => x.fileId)).toContain(otherId);
    h.client.stop();
  });
});

describe('receiving', () => {
  it('applies a participant frame as remote without echoing it back', async () => {
    const h = await connected([PEER]);
    const { wireId } = await openFile(h, 'a.md');
    await deliverFrom(h, PEER, wireId, 1, textUpdate('from peer'));
    vi.advanceTimersByTime(1000);
    expect(h.client.getFileText('a.md')).toBe('from peer');
    expect(submits(h.socket())).toEqual([]);
    h.client.stop();
  });

  it('refuses an unknown signer; three in a row raise decryptFailed until a frame applies', async () => {
    const h = await connected([PEER]);
    const { wireId } = await openFile(h, 'a.md');
    const stranger = generateIdentity();
    for (let seq = 1; seq <= 3; seq++) await deliverFrom(h, stranger, wireId, seq, textUpdate('bad'));
    expect(h.client.getState().decryptFailed).toBe(true);
    expect(h.client.getFileText('a.md')).toBe('');
    expect(h.logs[h.logs.length - 1]).toBe(`[sync] e2ee verify-failed for wire id ${wireId} (seq 3, 3 consecutive)`);
    await deliverFrom(h, PEER, wireId, 4, textUpdate('good'));
    expect(h.client.getState().decryptFailed).toBe(false);
    h.client.stop();
  });

  it('asks a refresh of the roster once before refusing a new signer', async () => {
    const h = harness([PEER]);
    const newcomer = generateIdentity();
    let refreshes = 0;
    h.client.setTrust(new Set([toBase64(PEER.sign.publicKey)]), async () => {
      refreshes++;
      return new Set([toBase64(PEER.sign.publicKey), toBase64(newcomer.sign.publicKey)]);
    });
    h.client.start();
    h.socket().open();
    h.socket().receive(encodeE2eeSynced(META, 0));
    const { wireId } = await openFile(h, 'a.md');
    await deliverFrom(h, newcomer, wireId, 1, textUpdate('hello'));
    expect(h.client.getFileText('a.md')).toBe('hello');
    expect(refreshes).toBe(1);
    h.client.stop();
  });

  it('keeps the heartbeat and a new socket going while a roster fetch hangs', async () => {
    const h = harness([PEER]);
    h.client.setTrust(new Set([toBase64(PEER.sign.publicKey)]), () => new Promise(() => {}));
    h.client.start();
    h.socket().open();
    h.socket().receive(encodeE2eeSynced(META, 0));
    const { wireId } = await openFile(h, 'a.md');
    // A frame by an unknown signer waits for a refresh that never answers.
    const sealed = sealSignedFrame(KEY, wireId, E2EE_KIND_UPDATE_SIGNED, textUpdate('x'), generateIdentity());
    h.socket().receive(encodeE2eeDeliver(wireId, E2EE_KIND_UPDATE_SIGNED, 1, sealed));
    // Let its handling start, so it is the one holding the queue.
    await Promise.resolve();
    await Promise.resolve();
    for (let t = 0; t < 6; t++) {
      vi.advanceTimersByTime(10_000);
      h.socket().receive('pong');
    }
    expect(h.sockets).toHaveLength(1);
    vi.advanceTimersByTime(500);
    h.client.forceReconnect();
    h.socket().open();
    h.socket().take();
    h.socket().receive(encodeE2eeSynced(META, 0));
    h.socket().receive(encodeE2eeSynced(wireId, 0));
    await settle(h);
    h.socket().take();
    h.client.subscribeFile('a.md').insert(0, 'mine');
    expect(submits(h.socket()).map((f) => f.wireId)).toEqual([wireId]);
    h.client.stop();
  });

  it('refuses the frame when the roster refresh does not answer within 15 s, and goes on', async () => {
    const h = harness([PEER]);
    h.client.setTrust(new Set([toBase64(PEER.sign.publicKey)]), () => new Promise(() => {}));
    h.client.start();
    h.socket().open();
    h.socket().receive(encodeE2eeSynced(META, 0));
    const { wireId } = await openFile(h, 'a.md');
    // The reload of who may sign that the opening started gives up after 15 s too.
    await vi.advanceTimersByTimeAsync(15_000);
    const sealed = sealSignedFrame(KEY, wireId, E2EE_KIND_UPDATE_SIGNED, textUpdate('stranger'), generateIdentity());
    h.socket().receive(encodeE2eeDeliver(wireId, E2EE_KIND_UPDATE_SIGNED, 1, sealed));
    await vi.advanceTimersByTimeAsync(15_000);
    await deliverFrom(h, PEER, wireId, 2, textUpdate('peer'));
    expect(h.client.getFileText('a.md')).toBe('peer');
    expect(h.logs).toContain(`[sync] e2ee verify-failed for wire id ${wireId} (seq 1, 1 consecutive)`);
    h.client.stop();
  });

  describe('with signatures checked elsewhere (the page\'s workers)', () => {
    /** A check waiting for the test to answer it. */
    type HeldCheck = { answer: (valid?: boolean) => void; fail: () => void };

    /** A check whose answers the test gives, each the library's unless told otherwise. */
    function heldChecks() {
      const held: HeldCheck[] = [];
      const check: SignatureCheck = (signer, signature, message) =>
        new Promise<boolean>((resolve, reject) =>
          held.push({ answer: (valid = verifyDetached(signer, signature, message)) => resolve(valid), fail: () => reject(new Error('worker gone')) }),
        );
      return { held, check };
    }

    async function connectedChecking(check: SignatureCheck) {
      const h = harness([PEER], null, undefined, check);
      h.client.start();
      h.socket().open();
      h.socket().receive(encodeE2eeSynced(META, 0));
      await settle(h);
      return h;
    }

    it('checks a burst of frames side by side and applies them in arrival order', async () => {
      const { held, check } = heldChecks();
      const h = await connectedChecking(check);
      const text = h.client.subscribeFile('a.md');
      await h.client.whenFileLoaded('a.md');
      const wireId = readFileId(h.client.doc, 'a.md')!;
      // One author's three edits, each building on the one before.
      const peer = new Y.Doc();
      const updates: Uint8Array[] = [];
      peer.on('update', (u: Uint8Array) => updates.push(u));
      for (const ch of 'abc') peer.getText('content').insert(peer.getText('content').length, ch);
      const seen: string[] = [];
      text.observe(() => seen.push(text.toString()));
      updates.forEach((u, i) =>
        h.socket().receive(encodeE2eeDeliver(wireId, E2EE_KIND_UPDATE_SIGNED, i + 1, sealSignedFrame(KEY, wireId, E2EE_KIND_UPDATE_SIGNED, u, PEER))),
      );
      // Every check started before the first frame was applied.
      expect(held).toHaveLength(3);
      for (const c of [...held].reverse()) c.answer();
      await settle(h);
      expect(seen).toEqual(['a', 'ab', 'abc']);
      h.client.stop();
    });

    it.each([
      ['answers that the signature does not hold', (c: HeldCheck) => c.answer(false)],
      ['fails', (c: HeldCheck) => c.fail()],
    ])('refuses a frame whose check %s, and applies the next', async (_name, settleCheck) => {
      const { held, check } = heldChecks();
      const h = await connectedChecking(check);
      h.client.subscribeFile('a.md');
      await h.client.whenFileLoaded('a.md');
      const wireId = readFileId(h.client.doc, 'a.md')!;
      const frame = (seq: number, text: string) =>
        encodeE2eeDeliver(wireId, E2EE_KIND_UPDATE_SIGNED, seq, sealSignedFrame(KEY, wireId, E2EE_KIND_UPDATE_SIGNED, textUpdate(text), PEER));
      h.socket().receive(frame(1, 'refused'));
      h.socket().receive(frame(2, 'kept'));
      settleCheck(held[0]);
      held[1].answer();
      await settle(h);
      expect(h.client.getFileText('a.md')).toBe('kept');
      expect(h.logs).toContain(`[sync] e2ee verify-failed for wire id ${wireId} (seq 1, 1 consecutive)`);
      h.client.stop();
    });
  });

  it('reassembles a chunked delivery', async () => {
    const h = await connected([PEER]);
    const { wireId } = await openFile(h, 'big.md');
    const big = 'z'.repeat(1_200_000);
    const sealed = sealSignedFrame(KEY, wireId, E2EE_KIND_SNAPSHOT_SIGNED, textUpdate(big), PEER);
    const chunks = encodeE2eeChunks(wireId, 9, E2EE_KIND_SNAPSHOT_SIGNED, 4, sealed);
    expect(chunks.length).toBeGreaterThan(1);
    for (const c of chunks.reverse()) h.socket().receive(c);
    await settle(h);
    // Chunk 0 last: the others arrived with no transfer open and were lost.
    expect(h.client.getFileText('big.md')).toBe('');
    for (const c of chunks.reverse()) h.socket().receive(c);
    await settle(h);
    expect(h.client.getFileText('big.md')).toBe(big);
    h.client.stop();
  });
});

describe('connection', () => {
  it('backs off 1, 2, 4, 8, 15, 15 s after failures in a row', async () => {
    const h = harness();
    h.client.start();
    const t0 = Date.now();
    for (let i = 0; i < 6; i++) {
      h.socket().serverClose(1006);
      vi.advanceTimersByTime(20_000);
    }
    const delays = h.sockets.slice(1).map((s, i) => s.createdAt - (t0 + i * 20_000));
    expect(delays).toEqual([1000, 2000, 4000, 8000, 15000, 15000]);
    expect([1, 2, 3, 4, 5, 6].map(reconnectDelay)).toEqual(delays);
    h.client.stop();
  });

  it('resets the back-off after a socket opened', async () => {
    const h = harness();
    h.client.start();
    h.socket().serverClose(1006);
    vi.advanceTimersByTime(1000);
    h.socket().serverClose(1006);
    vi.advanceTimersByTime(2000);
    h.socket().open();
    const before = h.sockets.length;
    h.socket().serverClose(1006);
    vi.advanceTimersByTime(999);
    expect(h.sockets.length).toBe(before);
    vi.advanceTimersByTime(1);
    expect(h.sockets.length).toBe(before + 1);
    h.client.stop();
  });

  it('stops for good on 4405', async () => {
    const h = harness();
    h.client.start();
    h.socket().open();
    h.socket().serverClose(4405);
    vi.advanceTimersByTime(60_000);
    h.client.forceReconnect();
    expect(h.sockets).toHaveLength(1);
    expect(h.client.getState()).toMatchObject({ syncDisabled: true, connected: false });
    h.client.stop();
  });

  it('pings every 10 s and replaces the socket when no pong came for 25 s', async () => {
    const h = harness();
    h.client.start();
    h.socket().open();
    h.socket().take();
    vi.advanceTimersByTime(10_000);
    expect(h.socket().sent).toEqual(['ping']);
    vi.advanceTimersByTime(9_000);
    h.socket().receive('pong');
    await settle(h);
    vi.advanceTimersByTime(1_000);
    vi.advanceTimersByTime(10_000);
    expect(h.socket().sent).toEqual(['ping', 'ping', 'ping']);
    expect(h.sockets).toHaveLength(1);
    // Last pong at 19 s: the tick at 40 s still pings (21 s), the tick at 50 s (31 s) replaces.
    vi.advanceTimersByTime(10_000);
    expect(h.sockets).toHaveLength(1);
    vi.advanceTimersByTime(10_000);
    expect(h.sockets).toHaveLength(2);
    expect(h.sockets[0].closedByClient).toBe(true);
    h.client.stop();
  });

  it.each([
    ['back by 12 h', -12 * 3600_000],
    ['forward by 12 h', 12 * 3600_000],
  ])('measures the heartbeat on a clock that the wall clock cannot move: a jump %s', async (_n, jump) => {
    const h = harness();
    h.client.start();
    h.socket().open();
    vi.advanceTimersByTime(9_000);
    h.socket().receive('pong');
    await settle(h);
    vi.setSystemTime(Date.now() + jump);
    // Last pong at 9 s: the ticks at 10, 20 and 30 s ping, the tick at 40 s (31 s) replaces the hung socket.
    vi.advanceTimersByTime(30_000);
    expect(h.sockets).toHaveLength(1);
    expect(h.socket().sent.filter((m) => m === 'ping')).toHaveLength(3);
    vi.advanceTimersByTime(10_000);
    expect(h.sockets).toHaveLength(2);
    expect(h.client.getState().connected).toBe(false);
    h.client.stop();
  });

  it('does not count a binary "pong" as a heartbeat', async () => {
    const h = harness();
    h.client.start();
    h.socket().open();
    vi.advanceTimersByTime(20_000);
    h.socket().receive(new TextEncoder().encode('pong'));
    await settle(h);
    vi.advanceTimersByTime(10_000);
    expect(h.sockets).toHaveLength(2);
    h.client.stop();
  });

  it('forces at most one reconnect per 500 ms and ignores the replaced socket', async () => {
    const h = harness();
    h.client.start();
    h.socket().open();
    vi.advanceTimersByTime(5_000);
    h.client.forceReconnect();
    vi.advanceTimersByTime(300);
    h.client.forceReconnect();
    expect(h.sockets).toHaveLength(2);
    expect(h.sockets[0].closedByClient).toBe(true);
    // The old socket's close started no back-off of its own.
    vi.advanceTimersByTime(30_000);
    expect(h.sockets).toHaveLength(2);
    h.client.stop();
  });

  it('connects after the local copy has been read, and after 3 s when it never answers', async () => {
    const stuck = () => ({ whenSynced: new Promise(() => {}), get: async () => undefined, set: async () => {}, del: async () => {}, destroy: () => {} });
    const sockets: FakeSocket[] = [];
    const c = new WorkspaceSync({
      workspaceId: WS,
      wsUrl: 'ws://x',
      encryption: { key: KEY, author: ME },
      persistence: stuck,
      pageEvents: null,
      createSocket: (u) => (sockets.push(new FakeSocket(u, Date.now())), sockets[sockets.length - 1]),
    });
    c.start();
    await vi.advanceTimersByTimeAsync(2_999);
    expect(sockets).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets).toHaveLength(1);
    expect(c.getState().workspaceLoaded).toBe(false);
    c.stop();
  });

  it('stays offline without a key or author', () => {
    const sockets: FakeSocket[] = [];
    const c = new WorkspaceSync({
      workspaceId: WS,
      wsUrl: 'ws://x',
      encryption: { key: null, author: ME },
      persistence: null,
      pageEvents: null,
      createSocket: (u) => (sockets.push(new FakeSocket(u, 0)), sockets[0]),
    });
    c.start();
    expect(sockets).toHaveLength(0);
    expect(c.getState().workspaceLoaded).toBe(true);
    expect(() => c.subscribeFile('_tqApps/todo/data/a.json')).toThrow(
      '[sync] the workspace key is not ready; cannot create _tqApps/todo/data/a.json yet',
    );
    c.stop();
  });
});

describe('presence', () => {
  it.each([
    // "ab": 97 * 31 + 98 = 3105, and 3105 mod 360 = 225.
    ['ab', 225],
    // Wraps to a negative 32-bit hash (-147182656): its absolute value is used.
    ['user-42', 256],
    ['0f6c1e2a-9b7d-4c3e-8a1f-2b3c4d5e6f70', 236],
  ])('derives the presence hue of %s', (id, hue) => {
    expect(presenceColors(id)).toEqual({ color: `oklch(0.62 0.14 ${hue})`, colorLight: `oklch(0.62 0.14 ${hue} / 0.3)` });
  });

  /** The workspace presence states in the AWARENESS messages sent since the last take. */
  async function presenceSent(s: FakeSocket) {
    const { Awareness, applyAwarenessUpdate } = await import('y-protocols/awareness');
    const { MSG_AWARENESS, readAwarenessMessage } = await import('../../shared/sync-protocol.ts');
    return s
      .take()
      .filter((m) => messageKind(m) === MSG_AWARENESS)
      .map((m) => {
        const aw = new Awareness(new Y.Doc());
        applyAwarenessUpdate(aw, readAwarenessMessage(m), 'test');
        const states = [...aw.getStates().entries()].filter(([id]) => id !== aw.clientID).map(([, st]) => st);
        aw.destroy();
        return states;
      });
  }

  it('carries only the name, colours and open file of a full account record', async () => {
    const h = await connected();
    const account = {
      id: 'u-7',
      name: 'Ada',
      email: 'ada@example.com',
      emailVerified: true,
      superAdmin: true,
      image: 'https://img.example/ada.png',
      createdAt: '2026-01-01T00:00:00Z',
      updatedAt: '2026-02-01T00:00:00Z',
      preferences: { appGroups: [{ name: 'Job hunt (secret)', apps: ['therapy-notes'] }] },
    };
    h.client.setUser(account);
    h.client.awareness.setLocalStateField('activeFile', 'f-1');
    const sent = await presenceSent(h.socket());
    expect(sent.at(-1)).toEqual([{ user: { id: 'u-7', name: 'Ada', ...presenceColors('u-7') }, activeFile: 'f-1' }]);
    // The same holds for what a new socket announces.
    const again = reconnect(h).filter((m) => messageKind(m) !== MSG_E2EE_SUB);
    h.socket().sent.push(...again);
    expect((await presenceSent(h.socket())).at(-1)).toEqual([{ user: { id: 'u-7', name: 'Ada', ...presenceColors('u-7') }, activeFile: 'f-1' }]);
    h.client.stop();
  });

  it.each([
    ['before the socket opens', false],
    ['while it is open', true],
  ])('announces nothing without a presence user, set %s, and again on every new socket', async (_name, afterOpen) => {
    const h = harness();
    if (!afterOpen) h.client.setUser(null);
    h.client.start();
    await Promise.resolve();
    h.socket().open();
    if (afterOpen) h.client.setUser(null);
    h.client.setUser(null);
    expect(await presenceSent(h.socket())).toEqual([]);
    reconnect(h);
    h.client.setUser(null);
    expect(await presenceSent(h.socket())).toEqual([]);
    h.client.stop();
  });

  it('takes the user out of presence when it goes, keeping the open file', async () => {
    const h = await connected();
    h.client.setUser({ id: 'me', name: 'Me' });
    h.client.awareness.setLocalStateField('activeFile', 'f-2');
    h.socket().take();
    h.client.setUser(null);
    expect(await presenceSent(h.socket())).toEqual([[{ activeFile: 'f-2' }]]);
    h.client.stop();
  });

  it('lists other clients that carry a user as peers', async () => {
    const h = await connected();
    h.client.setUser({ id: 'me', name: 'Me' });
    const other = new Y.Doc();
    const { Awareness, encodeAwarenessUpdate } = await import('y-protocols/awareness');
    const aw = new Awareness(other);
    aw.setLocalState({ user: { id: 'p', name: 'Peer' } });
    const { encodeAwarenessMessage } = await import('../../shared/sync-protocol.ts');
    h.socket().receive(encodeAwarenessMessage(encodeAwarenessUpdate(aw, [aw.clientID])));
    await settle(h);
    expect(h.client.getState().peers).toEqual([{ user: { id: 'p', name: 'Peer' }, clientId: aw.clientID }]);
    // The peer leaves while this client is offline: the list follows.
    h.socket().serverClose(1006);
    const { removeAwarenessStates } = await import('y-protocols/awareness');
    removeAwarenessStates(h.client.awareness, [aw.clientID], 'timeout');
    expect(h.client.getState().peers).toEqual([]);
    aw.destroy();
    h.client.stop();
  });
});

/**
 * A device store whose writes land only when a copy closes, a few turns after
 * the close began (as a database's transactions finish before its connection
 * goes): a copy opened while another is still closing would miss them.
 */
function lateStore() {
  const dbs = new Map<string, Uint8Array[]>();
  const kv = new Map<string, Map<string, unknown>>();
  const opened: string[] = [];
  const factory: PersistenceFactory = (name, doc) => {
    opened.push(name);
    const pending: Uint8Array[] = [];
    const values = kv.get(name) ?? new Map<string, unknown>();
    kv.set(name, values);
    const onUpdate = (u: Uint8Array, origin: unknown) => {
      if (origin !== factory) pending.push(u);
    };
    doc.on('update', onUpdate);
    return {
      whenSynced: Promise.resolve().then(() => {
        const stored = dbs.get(name) ?? [];
        if (stored.length) Y.applyUpdate(doc, Y.mergeUpdates(stored), factory);
      }),
      get: async (k) => values.get(k),
      set: async (k, v) => void values.set(k, v),
      del: async (k) => void values.delete(k),
      destroy: async () => {
        doc.off('update', onUpdate);
        for (let i = 0; i < 3; i++) await Promise.resolve();
        dbs.set(name, [...(dbs.get(name) ?? []), ...pending]);
      },
    };
  };
  /** The text a fresh document reads from a database now. */
  const textOf = (path: string) => {
    const d = new Y.Doc();
    const stored = dbs.get(`tq:${WS}:${path}`) ?? [];
    if (stored.length) Y.applyUpdate(d, Y.mergeUpdates(stored));
    return d.getText('content').toString();
  };
  return { factory, textOf, opened };
}

async function connectedWith(store: PersistenceFactory, trusted?: Identity[]) {
  const h = harness(trusted, store);
  h.client.start();
  await vi.advanceTimersByTimeAsync(0);
  h.socket().open();
  h.socket().receive(encodeE2eeSynced(META, 0));
  await settle(h);
  h.socket().take();
  return h;
}

/** Lets the closing of a copy and what follows it run. */
async function turns(h: Harness) {
  await vi.advanceTimersByTimeAsync(RELEASE_IDLE_MS + 300);
  await settle(h);
}

describe('a reader going through many files', () => {
  it.each([
    ['its catch-up arrives', async (h: Harness, wireId: string) => {
      h.socket().receive(encodeE2eeSynced(wireId, 0));
      await settle(h);
    }],
    ['3 s pass without it', async () => {
      await vi.advanceTimersByTimeAsync(SCREEN_WAIT_MS);
    }],
  ])('holds back while a file a screen opened waits for its catch-up, until %s', async (_name, end) => {
    const h = await connected();
    expect(h.client.holdBack()).toBeNull();
    h.client.subscribeFile('notes/a.md');
    await h.client.whenFileLoaded('notes/a.md');
    const wait = h.client.holdBack();
    expect(wait).not.toBeNull();
    let done = false;
    void wait!.then(() => (done = true));
    await settle(h);
    expect(done).toBe(false);
    await end(h, readFileId(h.client.doc, 'notes/a.md')!);
    await Promise.resolve();
    expect(done).toBe(true);
    expect(h.client.holdBack()).toBeNull();
    // Once its catch-up has arrived, an opened file holds nothing back.
    h.client.unsubscribeFile('notes/a.md');
    await openFile(h, 'notes/b.md');
    expect(h.client.holdBack()).toBeNull();
    h.client.stop();
  });
});

describe('documents held while used', () => {
  it('a released document keeps its subscription; a change that arrives for it opens it, is stored, seen by who follows, and let go', async () => {
    const store = lateStore();
    const h = await connectedWith(store.factory, [PEER]);
    const hold = h.client.holdFile('n/a.md', { follow: true });
    await h.client.whenFileLoaded('n/a.md');
    const wireId = readFileId(h.client.doc, 'n/a.md')!;
    const first = textUpdate('first');
    await deliverFrom(h, PEER, wireId, 1, first);
    h.socket().receive(encodeE2eeSynced(wireId, 1));
    await settle(h);
    h.socket().take();
    hold.release();
    await turns(h);
    expect(h.client.isFileOpen('n/a.md')).toBe(false);
    expect(h.socket().take().filter((m) => messageKind(m) === MSG_FILE_UNSUB)).toEqual([]);
    expect(store.textOf('n/a.md')).toBe('first');

    // Whoever follows opened documents (the disk mirror) sees it open and change.
    const seen: string[] = [];
    h.client.onFileOpen((path, text) => text.doc!.on('update', () => seen.push(`${path}: ${text.toString()}`)));
    const peer = new Y.Doc();
    Y.applyUpdate(peer, first);
    const before = Y.encodeStateVector(peer);
    peer.getText('content').insert(5, ' and second');
    await deliverFrom(h, PEER, wireId, 2, Y.encodeStateAsUpdate(peer, before));
    await turns(h);
    expect(seen.at(-1)).toBe('n/a.md: first and second');
    expect(h.client.isFileOpen('n/a.md')).toBe(false);
    expect(store.textOf('n/a.md')).toBe('first and second');

    // A new socket subscribes it again from the highest seq applied.
    const subs = reconnect(h).filter((m) => messageKind(m) === MSG_E2EE_SUB).map(readE2eeSub);
    expect(subs).toContainEqual({ fileId: wireId, sinceSeq: 2 });
    h.client.stop();
  });

  it('a change for a released document waits for its copy without holding up the other documents, and its later ones keep their order', async () => {
    const store = lateStore();
    // Opening the released copy waits until the test lets it.
    let letRead!: () => void;
    const reading = new Promise<void>((resolve) => (letRead = resolve));
    let gated = false;
    const factory: PersistenceFactory = (name, doc) => {
      const p = store.factory(name, doc);
      if (!gated || !name.endsWith(':n/a.md')) return p;
      return { ...p, whenSynced: reading.then(() => p.whenSynced) };
    };
    const h = await connectedWith(factory, [PEER]);
    const hold = h.client.holdFile('n/a.md', { follow: true });
    await h.client.whenFileLoaded('n/a.md');
    const a = readFileId(h.client.doc, 'n/a.md')!;
    const peer = new Y.Doc();
    const change = (at: number, text: string) => {
      const before = Y.encodeStateVector(peer);
      peer.getText('content').insert(at, text);
      return Y.encodeStateAsUpdate(peer, before);
    };
    await deliverFrom(h, PEER, a, 1, change(0, 'one'));
    h.socket().receive(encodeE2eeSynced(a, 1));
    await settle(h);
    hold.release();
    await turns(h);
    expect(h.client.isFileOpen('n/a.md')).toBe(false);
    const b = await openFile(h, 'n/b.md');

    gated = true;
    const seen: string[] = [];
    h.client.onFileOpen((path, text) => {
      if (path === 'n/a.md') text.doc!.on('update', () => seen.push(text.toString()));
    });
    const frame = (wireId: string, seq: number, update: Uint8Array) =>
      encodeE2eeDeliver(wireId, E2EE_KIND_UPDATE_SIGNED, seq, sealSignedFrame(KEY, wireId, E2EE_KIND_UPDATE_SIGNED, update, PEER));
    h.socket().receive(frame(a, 2, change(3, ' two')));
    h.socket().receive(frame(b.wireId, 2, textUpdate('b text')));
    h.socket().receive(frame(a, 3, change(7, ' three')));
    await vi.advanceTimersByTimeAsync(0);
    expect(b.text.toString()).toBe('b text');
    expect(seen.filter((t) => t.includes('two'))).toEqual([]);

    letRead();
    await settle(h);
    // One after the other: a change applied before the one it builds on would show only with it.
    expect(seen.slice(-2)).toEqual(['one two', 'one two three']);
    await turns(h);
    expect(store.textOf('n/a.md')).toBe('one two three');
    h.client.stop();
  });

  it.each([
    ['after its catch-up: sent at once, closed once acknowledged', true],
    ['before its catch-up: closed, then opened again by the catch-up and sent in it', false],
  ])('a change made just before the release is stored and submitted, %s', async (_n, syncedFirst) => {
    const store = lateStore();
    const h = await connectedWith(store.factory);
    const hold = h.client.holdFile('b.md', { follow: true });
    await h.client.whenFileLoaded('b.md');
    const wireId = readFileId(h.client.doc, 'b.md')!;
    if (syncedFirst) {
      h.socket().receive(encodeE2eeSynced(wireId, 3));
      await settle(h);
      h.socket().take();
    }
    hold.text.insert(0, 'last words');
    hold.release();
    await turns(h);
    if (syncedFirst) {
      const out = submits(h.socket());
      expect(out.map((f) => f.wireId)).toEqual([wireId]);
      expect(h.client.isFileOpen('b.md')).toBe(true);
      h.socket().receive(encodeE2eeAck(wireId, 4));
      await turns(h);
    } else {
      expect(submits(h.socket()).filter((f) => f.wireId === wireId)).toEqual([]);
    }
    expect(h.client.isFileOpen('b.md')).toBe(false);
    expect(store.textOf('b.md')).toBe('last words');
    if (!syncedFirst) {
      h.socket().receive(encodeE2eeSynced(wireId, 3));
      await turns(h);
      const out = submits(h.socket()).filter((f) => f.wireId === wireId);
      expect(out.map((f) => f.wireId)).toEqual([wireId]);
      const service = new Y.Doc();
      Y.applyUpdate(service, out[0].payload);
      expect(service.getText('content').toString()).toBe('last words');
      h.socket().receive(encodeE2eeAck(wireId, 4));
      await turns(h);
      expect(h.client.isFileOpen('b.md')).toBe(false);
    }
    h.client.stop();
  });

  it.each([
    ['a screen', true],
    ['a short hold', false],
  ] as const)('a document moved to a conflict name is held there as it was at its path: by %s', async (_n, screen) => {
    const store = lateStore();
    // Of two entries made at once, the one of the higher client wins the path.
    const mine = new Y.Doc();
    mine.clientID = 1;
    const h = harness([PEER], store.factory, mine);
    h.client.start();
    await vi.advanceTimersByTimeAsync(0);
    h.socket().open();
    h.socket().receive(encodeE2eeSynced(META, 0));
    await settle(h);
    const hold = h.client.holdFile('same.md', { follow: true });
    if (screen) h.client.subscribeFile('same.md');
    await h.client.whenFileLoaded('same.md');
    const myId = readFileId(h.client.doc, 'same.md')!;
    h.socket().receive(encodeE2eeSynced(myId, 0));
    await settle(h);
    hold.text.insert(0, 'written here');
    await turns(h);
    h.socket().take();

    const other = new Y.Doc();
    other.clientID = 2;
    ensureFileId(other, 'same.md');
    await deliverFrom(h, PEER, META, 1, Y.encodeStateAsUpdate(other));
    hold.release();
    const keptAs = `same (conflict ${myId.slice(0, 8)}).md`;
    await h.client.whenFileLoaded(keptAs);
    await turns(h);
    const sent = submits(h.socket()).filter((f) => f.wireId === myId);
    for (const [i] of sent.entries()) h.socket().receive(encodeE2eeAck(myId, 1 + i));
    await turns(h);
    expect(h.client.isFileOpen(keptAs)).toBe(screen);
    // This store writes a copy when it closes: an open one is read from the document.
    expect(screen ? h.client.getFileText(keptAs) : store.textOf(keptAs)).toBe('written here');
    h.client.stop();
  });

  it.each([
    ['opened by a screen', (h: Harness, path: string) => h.client.subscribeFile(path)],
    ['opened again by a change from another device', null],
  ] as const)('opening a document while its release is still closing its copy reads everything it stored: %s', async (_n, openAgain) => {
    const store = lateStore();
    const h = await connectedWith(store.factory, [PEER]);
    const hold = h.client.holdFile('r.md', { follow: true });
    await h.client.whenFileLoaded('r.md');
    const wireId = readFileId(h.client.doc, 'r.md')!;
    h.socket().receive(encodeE2eeSynced(wireId, 1));
    await settle(h);
    hold.text.insert(0, 'one');
    await turns(h);
    h.socket().receive(encodeE2eeAck(wireId, 2));
    await settle(h);
    hold.release();
    // Idle long enough: the close begins, and the reopening comes before it has finished.
    vi.advanceTimersByTime(RELEASE_IDLE_MS);
    expect(h.client.isFileOpen('r.md')).toBe(false);
    // The copy is closing and its write has not landed yet.
    expect(store.textOf('r.md')).toBe('');
    let text: Y.Text;
    if (openAgain) {
      text = openAgain(h, 'r.md');
    } else {
      const seen: Y.Text[] = [];
      h.client.onFileOpen((_p, t) => seen.push(t));
      const peer = new Y.Doc();
      peer.getText('content').insert(0, 'peer ');
      await deliverFrom(h, PEER, wireId, 3, Y.encodeStateAsUpdate(peer));
      expect(seen).toHaveLength(1);
      text = h.client.subscribeFile('r.md');
    }
    await h.client.whenFileLoaded('r.md');
    await turns(h);
    expect(text.toString()).toContain('one');
    text.insert(text.length, ' two');
    h.client.unsubscribeFile('r.md');
    await turns(h);
    const sent = submits(h.socket()).filter((f) => f.wireId === wireId);
    expect(sent.length).toBeGreaterThan(0);
    for (const [i] of sent.entries()) h.socket().receive(encodeE2eeAck(wireId, 4 + i));
    await turns(h);
    expect(h.client.isFileOpen('r.md')).toBe(false);
    expect(store.textOf('r.md')).toBe(openAgain ? 'one two' : text.toString());
    expect(store.textOf('r.md')).toContain('one');
    expect(store.textOf('r.md')).toContain(' two');
    h.client.stop();
  });

  it('answers a snapshot request for a released document from its local copy, and lets it go once acknowledged', async () => {
    const store = lateStore();
    const h = await connectedWith(store.factory, [PEER]);
    const hold = h.client.holdFile('s.md', { follow: true });
    await h.client.whenFileLoaded('s.md');
    const wireId = readFileId(h.client.doc, 's.md')!;
    await deliverFrom(h, PEER, wireId, 1, textUpdate('kept here'));
    h.socket().receive(encodeE2eeSynced(wireId, 1));
    await settle(h);
    hold.release();
    await turns(h);
    h.socket().take();
    h.socket().receive(encodeE2eeSnapshotReq(wireId));
    await turns(h);
    const out = submits(h.socket());
    expect(out.map((f) => [f.wireId, f.kind])).toEqual([[wireId, E2EE_KIND_SNAPSHOT_SIGNED]]);
    const service = new Y.Doc();
    Y.applyUpdate(service, out[0].payload);
    expect(service.getText('content').toString()).toBe('kept here');
    expect(h.client.isFileOpen('s.md')).toBe(true);
    h.socket().receive(encodeE2eeAck(wireId, 2));
    await turns(h);
    expect(h.client.isFileOpen('s.md')).toBe(false);
    h.client.stop();
  });

  it('a document let go stays open while it is still in use: frames within the idle time need no second opening of its copy', async () => {
    const store = lateStore();
    const h = await connectedWith(store.factory, [PEER]);
    const hold = h.client.holdFile('i.md', { follow: true });
    await h.client.whenFileLoaded('i.md');
    const wireId = readFileId(h.client.doc, 'i.md')!;
    h.socket().receive(encodeE2eeSynced(wireId, 0));
    await settle(h);
    hold.release();
    const peer = new Y.Doc();
    for (let seq = 1; seq <= 3; seq++) {
      await vi.advanceTimersByTimeAsync(RELEASE_IDLE_MS - 500);
      const before = Y.encodeStateVector(peer);
      peer.getText('content').insert(peer.getText('content').length, `part ${seq} `);
      await deliverFrom(h, PEER, wireId, seq, Y.encodeStateAsUpdate(peer, before));
      expect(h.client.isFileOpen('i.md')).toBe(true);
    }
    expect(store.opened.filter((n) => n.endsWith(':i.md'))).toHaveLength(1);
    await turns(h);
    expect(h.client.isFileOpen('i.md')).toBe(false);
    expect(store.textOf('i.md')).toBe('part 1 part 2 part 3 ');
    h.client.stop();
  });

  it('a brief hold that opened a document closes it once let go; one taken while the document is in use leaves it to its user', async () => {
    const store = lateStore();
    const h = await connectedWith(store.factory, [PEER]);
    const briefly = async (path: string) => {
      const hold = h.client.holdFile(path, { follow: true, brief: true });
      await h.client.whenFileLoaded(path);
      h.socket().receive(encodeE2eeSynced(readFileId(h.client.doc, path)!, 0));
      await settle(h);
      hold.release();
      await settle(h);
    };
    await briefly('once.md');
    expect(h.client.isFileOpen('once.md')).toBe(false);

    const editor = h.client.holdFile('open.md', { follow: true });
    await h.client.whenFileLoaded('open.md');
    await briefly('open.md');
    expect(h.client.isFileOpen('open.md')).toBe(true);
    editor.release();
    await settle(h);
    // Its user's release lingers as before.
    expect(h.client.isFileOpen('open.md')).toBe(true);
    await turns(h);
    expect(h.client.isFileOpen('open.md')).toBe(false);
    h.client.stop();
  });

  it("a brief hold opens the copy for the background; a screen or an agent that then wants the file hurries its read", async () => {
    const store = lateStore();
    const asked: [string, boolean][] = [];
    const hurried: string[] = [];
    const factory: PersistenceFactory = (name, doc, opts) => {
      const path = ['mirror.md', 'agent.md'].find((x) => name.endsWith(':' + x)) ?? name;
      asked.push([path, !!opts?.background]);
      return { ...store.factory(name, doc, opts), hurry: () => hurried.push(path) } as DocPersistence;
    };
    const h = await connectedWith(factory, [PEER]);
    const brief = h.client.holdFile('mirror.md', { follow: true, brief: true });
    const held = h.client.holdFile('agent.md', { follow: true });
    h.client.subscribeFile('mirror.md');
    h.client.holdFile('agent.md').release();
    expect(asked.filter(([p]) => p === 'mirror.md' || p === 'agent.md')).toEqual([
      ['mirror.md', true],
      ['agent.md', false],
    ]);
    expect(hurried).toEqual(['mirror.md', 'agent.md']);
    brief.release();
    held.release();
    h.client.stop();
  });

  it('a change for a released document whose file was deleted meanwhile ends its subscription and makes no entry', async () => {
    const store = lateStore();
    const h = await connectedWith(store.factory, [PEER]);
    const hold = h.client.holdFile('gone.md', { follow: true });
    await h.client.whenFileLoaded('gone.md');
    const wireId = readFileId(h.client.doc, 'gone.md')!;
    h.socket().receive(encodeE2eeSynced(wireId, 1));
    await settle(h);
    hold.release();
    await turns(h);
    h.client.doc.getMap('fileMeta').delete('gone.md');
    h.socket().take();
    await deliverFrom(h, PEER, wireId, 2, textUpdate('late'));
    await turns(h);
    expect(h.socket().take().filter((m) => messageKind(m) === MSG_FILE_UNSUB).map(readFileUnsub)).toEqual([wireId]);
    expect(h.client.doc.getMap('fileMeta').has('gone.md')).toBe(false);
    expect(h.client.isFileOpen('gone.md')).toBe(false);
    h.client.stop();
  });

  it('a screen that lets go of a document another holder still uses leaves it open; the last one closes it', async () => {
    const h = await connected();
    const { wireId } = await openFile(h, 'both.md');
    const hold = h.client.holdFile('both.md');
    h.client.unsubscribeFile('both.md');
    expect(h.client.isFileOpen('both.md')).toBe(true);
    hold.release();
    await turns(h);
    expect(h.client.isFileOpen('both.md')).toBe(false);
    expect(h.socket().take().filter((m) => messageKind(m) === MSG_FILE_UNSUB).map(readFileUnsub)).toEqual([wireId]);
    h.client.stop();
  });
});

/** One author's edits, each building on the one before: the updates as a peer would send them. */
function chainOfEdits(...parts: string[]): Uint8Array[] {
  const d = new Y.Doc();
  const out: Uint8Array[] = [];
  for (const p of parts) {
    const before = Y.encodeStateVector(d);
    d.getText('content').insert(d.getText('content').length, p);
    out.push(Y.encodeStateAsUpdate(d, before));
  }
  return out;
}

const subsOf = (msgs: Uint8Array[]) => msgs.filter((m) => messageKind(m) === MSG_E2EE_SUB).map(readE2eeSub);

describe('who may sign, reloaded', () => {
  const trust = (ids: Identity[]) => new Set(ids.map((i) => toBase64(i.sign.publicKey)));

  /** A client trusting PEER and Bo whose roster reloads wait for the test to answer them with `roster()`. */
  function reloading(bo: Identity, roster: () => Identity[]) {
    const h = harness([PEER, bo]);
    const asked: (() => void)[] = [];
    h.client.setTrust(trust([PEER, bo]), () => new Promise((resolve) => asked.push(() => resolve(trust(roster())))));
    return { h, asked, answerAll: () => asked.splice(0).forEach((a) => a()) };
  }

  it('when a socket opens, and a frame of its catch-up waits for the answer: someone removed meanwhile no longer counts', async () => {
    const bo = generateIdentity();
    const { h, asked, answerAll } = reloading(bo, () => [PEER]);
    h.client.start();
    await Promise.resolve();
    h.socket().open();
    expect(asked.length).toBe(1);
    h.socket().receive(encodeE2eeSynced(META, 0));
    h.client.subscribeFile('a.md');
    await h.client.whenFileLoaded('a.md');
    await settle(h);
    const wireId = readFileId(h.client.doc, 'a.md')!;
    const sealed = sealSignedFrame(KEY, wireId, E2EE_KIND_UPDATE_SIGNED, textUpdate('by bo'), bo);
    h.socket().receive(encodeE2eeDeliver(wireId, E2EE_KIND_UPDATE_SIGNED, 1, sealed));
    await vi.advanceTimersByTimeAsync(0);
    expect(h.logs.filter((l) => l.includes('verify-failed'))).toEqual([]);
    answerAll();
    for (let i = 0; i < 5 && !h.logs.some((l) => l.includes('verify-failed')); i++) {
      await vi.advanceTimersByTimeAsync(0);
      answerAll();
    }
    expect(h.client.getFileText('a.md')).toBe('');
    expect(h.logs).toContain(`[sync] e2ee verify-failed for wire id ${wireId} (seq 1, 1 consecutive)`);
    h.client.stop();
  });

  it('every five minutes while the socket stays open', async () => {
    const { h, asked, answerAll } = reloading(generateIdentity(), () => [PEER]);
    h.client.start();
    await Promise.resolve();
    h.socket().open();
    answerAll();
    for (let t = 0; t < TRUST_REFRESH_MS; t += 10_000) {
      await vi.advanceTimersByTimeAsync(10_000);
      h.socket().receive('pong');
    }
    expect([h.sockets.length, asked.length]).toEqual([1, 1]);
    h.client.stop();
  });
});

describe('changes the service withholds', () => {
  it('keeps the counter before a withheld frame, asks again once, and says so while it stays missing', async () => {
    const h = await connected([PEER]);
    const { wireId } = await openFile(h, 'a.md', 0);
    const [one, two, three] = chainOfEdits('one', ' two', ' three');
    await deliverFrom(h, PEER, wireId, 1, one);
    await deliverFrom(h, PEER, wireId, 3, three);
    expect(h.client.getFileText('a.md')).toBe('one');
    // The live frame left the document waiting: it asks for what came after the last whole frame.
    expect(subsOf(h.socket().take())).toEqual([{ fileId: wireId, sinceSeq: 1 }]);
    expect(h.client.getState().missingChanges).toBe(false);
    // The service sends the same again, still without frame 2.
    await deliverFrom(h, PEER, wireId, 3, three);
    h.socket().receive(encodeE2eeSynced(wireId, 3));
    await settle(h);
    expect(h.client.getState()).toMatchObject({ missingChanges: true, missingChangesFile: 'a.md' });
    expect(subsOf(h.socket().take())).toEqual([]);
    expect(h.client.getState().rollbackDetected).toBe(false);
    // A new socket asks from before the gap, not past it.
    expect(subsOf(reconnect(h))).toContainEqual({ fileId: wireId, sinceSeq: 1 });
    await deliverFrom(h, PEER, wireId, 2, two);
    await deliverFrom(h, PEER, wireId, 3, three);
    h.socket().receive(encodeE2eeSynced(wireId, 3));
    await settle(h);
    expect(h.client.getFileText('a.md')).toBe('one two three');
    expect(h.client.getState()).toMatchObject({ missingChanges: false, missingChangesFile: null });
    expect(subsOf(reconnect(h))).toContainEqual({ fileId: wireId, sinceSeq: 3 });
    h.client.stop();
  });

  it.each([
    ['the second catch-up brings the withheld frame', true, 'one two three', false],
    ['the second catch-up lacks it too', false, 'one', true],
  ])('a catch-up with a gap asks again after its SYNCED: %s', async (_name, fills, text, missing) => {
    const h = await connected([PEER]);
    h.client.subscribeFile('a.md');
    await h.client.whenFileLoaded('a.md');
    const wireId = readFileId(h.client.doc, 'a.md')!;
    h.socket().take();
    const [one, two, three] = chainOfEdits('one', ' two', ' three');
    await deliverFrom(h, PEER, wireId, 1, one);
    await deliverFrom(h, PEER, wireId, 3, three);
    // Within the catch-up the gap may still fill: nothing is asked before its SYNCED.
    expect(subsOf(h.socket().take())).toEqual([]);
    h.socket().receive(encodeE2eeSynced(wireId, 3));
    await settle(h);
    expect(subsOf(h.socket().take())).toEqual([{ fileId: wireId, sinceSeq: 1 }]);
    if (fills) await deliverFrom(h, PEER, wireId, 2, two);
    await deliverFrom(h, PEER, wireId, 3, three);
    h.socket().receive(encodeE2eeSynced(wireId, 3));
    await settle(h);
    expect(h.client.getFileText('a.md')).toBe(text);
    expect(h.client.getState().missingChanges).toBe(missing);
    // The second SYNCED sends nothing of its own: the first catch-up did.
    expect(h.socket().take().filter((m) => messageKind(m) === MSG_E2EE_SUBMIT)).toEqual([]);
    h.client.stop();
  });

  it('names no file when the file list itself waits for changes', async () => {
    const h = harness([PEER]);
    h.client.start();
    await Promise.resolve();
    h.socket().open();
    h.socket().take();
    const peer = new Y.Doc();
    const updates: Uint8Array[] = [];
    peer.on('update', (u: Uint8Array) => updates.push(u));
    ensureFileId(peer, 'a.md');
    ensureFileId(peer, 'b.md');
    await deliverFrom(h, PEER, META, 2, updates[1]);
    h.socket().receive(encodeE2eeSynced(META, 2));
    await settle(h);
    h.socket().receive(encodeE2eeSynced(META, 2));
    await settle(h);
    expect(h.client.getState()).toMatchObject({ missingChanges: true, missingChangesFile: null });
    h.client.stop();
  });
});

describe('a file nobody has open that waits for changes', () => {
  it('is opened for its next catch-up, which fills the gap and ends the warning', async () => {
    const store = lateStore();
    const h = await connectedWith(store.factory, [PEER]);
    const hold = h.client.holdFile('g.md', { follow: true });
    await h.client.whenFileLoaded('g.md');
    const wireId = readFileId(h.client.doc, 'g.md')!;
    const [one, two, three] = chainOfEdits('one', ' two', ' three');
    await deliverFrom(h, PEER, wireId, 1, one);
    await deliverFrom(h, PEER, wireId, 3, three);
    h.socket().receive(encodeE2eeSynced(wireId, 3));
    await settle(h);
    h.socket().receive(encodeE2eeSynced(wireId, 3));
    await settle(h);
    expect(h.client.getState()).toMatchObject({ missingChanges: true, missingChangesFile: 'g.md' });
    hold.release();
    await turns(h);
    expect(h.client.isFileOpen('g.md')).toBe(false);

    expect(subsOf(reconnect(h))).toContainEqual({ fileId: wireId, sinceSeq: 1 });
    await deliverFrom(h, PEER, wireId, 2, two);
    await deliverFrom(h, PEER, wireId, 3, three);
    h.socket().receive(encodeE2eeSynced(wireId, 3));
    await turns(h);
    expect(store.textOf('g.md')).toBe('one two three');
    expect(h.client.getState()).toMatchObject({ missingChanges: false, missingChangesFile: null });
    h.client.stop();
  });
});

describe('failed frames of a file nobody has open', () => {
  it('add up across the openings each frame makes, and raise decryptFailed', async () => {
    const store = lateStore();
    const h = await connectedWith(store.factory, [PEER]);
    const hold = h.client.holdFile('n/a.md', { follow: true });
    await h.client.whenFileLoaded('n/a.md');
    const wireId = readFileId(h.client.doc, 'n/a.md')!;
    await deliverFrom(h, PEER, wireId, 1, textUpdate('first'));
    h.socket().receive(encodeE2eeSynced(wireId, 1));
    await settle(h);
    hold.release();
    await turns(h);
    expect(h.client.isFileOpen('n/a.md')).toBe(false);
    const stranger = generateIdentity();
    for (let seq = 2; seq <= 4; seq++) {
      await deliverFrom(h, stranger, wireId, seq, textUpdate('forged'));
      await turns(h);
      expect(h.client.isFileOpen('n/a.md')).toBe(false);
    }
    expect(h.client.getState().decryptFailed).toBe(true);
    expect(h.logs.filter((l) => l.includes('verify-failed')).at(-1)).toBe(`[sync] e2ee verify-failed for wire id ${wireId} (seq 4, 3 consecutive)`);
    expect(store.textOf('n/a.md')).toBe('first');
    h.client.stop();
  });
});

describe('offline', () => {
  it('a write while the socket is down is applied at once and goes out with the next catch-up', async () => {
    const h = await connected([PEER]);
    const { wireId } = await openFile(h, 'log.md');
    const first = textUpdate('line 1\n');
    await deliverFrom(h, PEER, wireId, 2, first);
    patchFileMeta(h.client.doc, 'log.md', { sizeBytes: 7 });
    const files = makeWorkspaceFiles(h.client, WS, KEY);
    expect(h.client.isOffline()).toBe(false);
    h.socket().serverClose(1006);
    await Promise.resolve();
    expect(h.client.isOffline()).toBe(true);

    let answered = false;
    const write = files.writeFile('log.md', 'line 1\nline 2\n').then(() => (answered = true));
    // Let every promise run, but no timer: the answer needs none.
    for (let i = 0; i < 20; i++) await Promise.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(answered).toBe(true);
    await write;
    // A path the device does not know is made at once too.
    await files.writeFile('new.md', 'made offline');
    expect(await files.readFile('log.md')).toBe('line 1\nline 2\n');

    vi.advanceTimersByTime(1000);
    h.socket().open();
    expect(h.client.isOffline()).toBe(false);
    h.socket().receive(encodeE2eeSynced(META, 0));
    await settle(h);
    h.socket().receive(encodeE2eeSynced(wireId, 2));
    await settle(h);
    const sent = submits(h.socket()).filter((f) => f.wireId === wireId);
    const copy = new Y.Doc();
    Y.applyUpdate(copy, first);
    for (const f of sent) Y.applyUpdate(copy, f.payload);
    expect(copy.getText('content').toString()).toBe('line 1\nline 2\n');
    h.client.stop();
  });

  it('onceOffline waits while the first attempt runs, tells once it fails, and a removed listener is not told', async () => {
    const h = harness();
    h.client.start();
    let offline = 0;
    let removed = 0;
    h.client.onceOffline(() => offline++);
    h.client.onceOffline(() => removed++)();
    await Promise.resolve();
    expect(offline).toBe(0);
    h.socket().serverClose(1006);
    await Promise.resolve();
    await Promise.resolve();
    expect([offline, removed]).toEqual([1, 0]);
    // A second failure tells nobody twice; a listener added while offline is told at once.
    vi.advanceTimersByTime(1000);
    h.socket().serverClose(1006);
    await Promise.resolve();
    let late = 0;
    h.client.onceOffline(() => late++);
    expect([offline, late]).toEqual([1, 1]);
    h.client.stop();
    expect(h.client.isOffline()).toBe(false);
  });
});

describe('a change and the copy on this device', () => {
  it('a keystroke goes out only once the copy on this device holds it, and a later one waits for its own write', async () => {
    const gates: (() => void)[] = [];
    let unstored: Promise<void> | null = null;
    const factory: PersistenceFactory = () => ({
      whenSynced: Promise.resolve(),
      get: async () => undefined,
      set: async () => undefined,
      del: async () => undefined,
      whenStored: () => unstored,
      destroy: () => {},
    });
    /** The next change's write, finished when the test says so. */
    const nextWrite = () => {
      unstored = new Promise<void>((r) => gates.push(() => ((unstored = null), r())));
    };
    const h = harness([PEER], factory);
    h.client.start();
    for (let i = 0; i < 10 && h.sockets.length === 0; i++) await Promise.resolve();
    h.socket().open();
    h.socket().receive(encodeE2eeSynced(META, 0));
    await settle(h);
    const { text, wireId } = await openFile(h, 'typed.md');

    nextWrite();
    text.insert(0, 'h');
    await settle(h);
    expect(submits(h.socket()).filter((f) => f.wireId === wireId)).toEqual([]);
    gates.shift()!();
    await settle(h);
    const first = submits(h.socket()).filter((f) => f.wireId === wireId);
    expect(first).toHaveLength(1);

    nextWrite();
    text.insert(1, 'i');
    await vi.advanceTimersByTimeAsync(300);
    expect(submits(h.socket()).filter((f) => f.wireId === wireId)).toEqual([]);
    gates.shift()!();
    await settle(h);
    const copy = new Y.Doc();
    for (const f of [...first, ...submits(h.socket()).filter((f) => f.wireId === wireId)]) Y.applyUpdate(copy, f.payload);
    expect(copy.getText('content').toString()).toBe('hi');
    h.client.stop();
  });
});

describe('a file replaced on another device', () => {
  it('an open document of the earlier file closes, and the path opens the new file without the old text', async () => {
    const h = await connected([PEER]);
    const { text, wireId: oldId } = await openFile(h, 'again.md');
    await deliverFrom(h, PEER, oldId, 2, textUpdate('old text'));
    expect(text.toString()).toBe('old text');

    // The other device deletes the file and makes it again: a new entry with a new id.
    const other = new Y.Doc();
    Y.applyUpdate(other, Y.encodeStateAsUpdate(h.client.doc));
    const before = Y.encodeStateVector(other);
    fileMetaMap(other).delete('again.md');
    const NEW_ID = '99999999-2222-4333-8444-555555555555';
    patchFileMeta(other, 'again.md', { fileId: NEW_ID, sizeBytes: 8 });
    await deliverFrom(h, PEER, META, 5, Y.encodeStateAsUpdate(other, before));
    expect(readFileId(h.client.doc, 'again.md')).toBe(NEW_ID);
    expect(text.doc?.isDestroyed).toBe(true);

    const again = h.client.subscribeFile('again.md');
    await h.client.whenFileLoaded('again.md');
    const subs = h.socket().take().filter((m) => messageKind(m) === MSG_E2EE_SUB).map(readE2eeSub);
    expect(subs.map((s) => s.fileId)).toContain(NEW_ID);
    await deliverFrom(h, PEER, NEW_ID, 1, textUpdate('new text'));
    expect(again.toString()).toBe('new text');
    h.client.stop();
  });

  it('an open document holding changes the service lacks stays open', async () => {
    const h = await connected([PEER]);
    const { text, wireId: oldId } = await openFile(h, 'kept.md');
    await deliverFrom(h, PEER, oldId, 2, textUpdate('old'));
    h.socket().serverClose(1006);
    text.insert(3, ' and mine, unsent');
    vi.advanceTimersByTime(1000);
    h.socket().open();
    const other = new Y.Doc();
    Y.applyUpdate(other, Y.encodeStateAsUpdate(h.client.doc));
    const before = Y.encodeStateVector(other);
    fileMetaMap(other).delete('kept.md');
    patchFileMeta(other, 'kept.md', { fileId: '88888888-2222-4333-8444-555555555555' });
    await deliverFrom(h, PEER, META, 5, Y.encodeStateAsUpdate(other, before));
    expect(text.doc?.isDestroyed).toBe(false);
    expect(text.toString()).toBe('old and mine, unsent');
    h.client.stop();
  });
});

describe('a change and a copy that stores late', () => {
  /**
   * The copy of the documents `slow` picks commits what it was given only
   * when the test says (`commit`); a crash leaves what it has committed.
   * Other copies store at once.
   */
  function slowCopy(slow: (name: string, doc: Y.Doc) => boolean) {
    const others = deviceStore();
    const committed = new Y.Doc();
    const given: Uint8Array[] = [];
    const waiters: (() => void)[] = [];
    const factory: PersistenceFactory = (name, doc, opts) => {
      if (!slow(name, doc)) return others(name, doc, opts);
      doc.on('update', (u: Uint8Array) => given.push(u));
      return {
        whenSynced: Promise.resolve(),
        get: async () => undefined,
        set: async () => undefined,
        del: async () => undefined,
        whenStored: () => (given.length > 0 ? new Promise<void>((r) => waiters.push(r)) : null),
        destroy: () => {},
      };
    };
    const commit = () => {
      for (const u of given.splice(0)) Y.applyUpdate(committed, u);
      for (const w of waiters.splice(0)) w();
    };
    /** Whether what the copy committed holds everything the frame carries. */
    const holds = (payload: Uint8Array) => {
      const d = new Y.Doc();
      Y.applyUpdate(d, Y.encodeStateAsUpdate(committed));
      const before = Y.encodeStateAsUpdate(d);
      Y.applyUpdate(d, payload);
      return Buffer.from(Y.encodeStateAsUpdate(d)).equals(Buffer.from(before));
    };
    return { factory, commit, holds };
  }

  it('of the file list goes out only once the copy holds it, and once: a crash right after the send keeps it; a socket lost meanwhile leaves it to the catch-up', async () => {
    const doc = new Y.Doc();
    const copy = slowCopy((_name, d) => d === doc);
    const h = harness([PEER], copy.factory, doc);
    h.client.start();
    for (let i = 0; i < 10 && h.sockets.length === 0; i++) await Promise.resolve();
    h.socket().open();
    h.socket().receive(encodeE2eeSynced(META, 0));
    await settle(h);
    h.socket().take();
    const sent: Uint8Array[] = [];
    const listFrames = () => {
      const out = submits(h.socket()).filter((f) => f.wireId === META);
      // A crash right after the send leaves the committed copy: it must hold what went out.
      for (const f of out) expect(copy.holds(f.payload)).toBe(true);
      sent.push(...out.map((f) => f.payload));
      return out.length;
    };

    patchFileMeta(doc, 'notes/a.md', { sizeBytes: 3 });
    await settle(h);
    expect(listFrames()).toBe(0);
    copy.commit();
    await settle(h);
    expect(listFrames()).toBe(1);
    h.socket().receive(encodeE2eeAck(META, 1));
    await settle(h);

    // Deleted, and the socket drops before the copy holds the delete.
    doc.getMap('fileMeta').delete('notes/a.md');
    await settle(h);
    expect(listFrames()).toBe(0);
    reconnect(h);
    h.socket().receive(encodeE2eeSynced(META, 1));
    await settle(h);
    // The catch-up waits for the copy too.
    expect(listFrames()).toBe(0);
    copy.commit();
    await settle(h);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(listFrames()).toBe(1);
    // Each change went out once, and together they are the list as it stands.
    expect(sent).toHaveLength(2);
    const service = new Y.Doc();
    for (const p of sent) Y.applyUpdate(service, p);
    expect(service.getMap('fileMeta').toJSON()).toEqual({});
    expect(h.client.pendingSubmits()).toBe(1);
    h.client.stop();
  });

  it("the first keystroke of a quiet file is given to the file's copy before it is sent, and goes once the copy holds it", async () => {
    const copy = slowCopy((name) => name.endsWith(':typed.md'));
    const h = harness([PEER], copy.factory);
    h.client.start();
    for (let i = 0; i < 10 && h.sockets.length === 0; i++) await vi.advanceTimersByTimeAsync(1);
    h.socket().open();
    h.socket().receive(encodeE2eeSynced(META, 0));
    await settle(h);
    const { text, wireId } = await openFile(h, 'typed.md');
    const frames = () => submits(h.socket()).filter((f) => f.wireId === wireId);

    text.insert(0, 'h');
    expect(frames()).toEqual([]);
    await settle(h);
    expect(frames()).toEqual([]);
    copy.commit();
    await settle(h);
    const out = frames();
    expect(out).toHaveLength(1);
    expect(copy.holds(out[0].payload)).toBe(true);
    h.client.stop();
  });
});
