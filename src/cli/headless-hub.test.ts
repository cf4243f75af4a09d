// The headless sync client against a scripted relay on a real loopback
// socket: the relay stores frames, answers subscriptions and submissions the
// way the service does, and can be told to refuse, stay silent or close, so
// each of the client's waits and failures is met for real.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { WebSocketServer, type WebSocket as WsSocket } from 'ws';
import { createServer, type AddressInfo } from 'node:net';
import * as Y from 'yjs';
import { generateIdentity, initCrypto, toBase64, type Identity } from '../shared/crypto.ts';
import { sealSignedFrame } from '../shared/e2ee-protocol.ts';
import { newSymmetricKey } from '../shared/crypto.ts';
import {
  ChunkAssembler,
  E2EE_KIND_UPDATE_SIGNED,
  MSG_E2EE_CHUNK,
  MSG_E2EE_SUB,
  MSG_E2EE_SUBMIT,
  E2EE_KIND_SNAPSHOT_SIGNED,
  e2eeDeliverMessages,
  encodeE2eeAck,
  encodeE2eeChunk,
  encodeE2eeDeliver,
  encodeE2eeSnapshotReq,
  encodeE2eeNack,
  encodeE2eeSynced,
  messageKind,
  readE2eeChunk,
  readE2eeSub,
  readE2eeSubmit,
  workspaceWireId,
} from '../shared/sync-protocol.ts';
import { FILE_CONTENT_KEY, readFileMeta } from '../shared/workspace-meta.ts';
import { HeadlessHub, closeText, syncUrl, type HubOptions } from './headless-hub.ts';
import { makeHttp } from './http.ts';

const WS_ID = 'w_hub';
const META = workspaceWireId(WS_ID);

interface Frame {
  kind: number;
  seq: number;
  ciphertext: Uint8Array;
}

type SubmitAnswer = 'ack' | 'silent' | { nack: number };

/** A relay that speaks the sync socket's side of the protocol from memory. */
class Relay {
  readonly wss: WebSocketServer;
  readonly frames = new Map<string, Frame[]>();
  readonly subs: { wireId: string; since: number }[] = [];
  readonly received: { wireId: string; kind: number }[] = [];
  readonly texts: string[] = [];
  readonly sockets = new Set<WsSocket>();
  /** How each submission is answered; acknowledged unless told otherwise. */
  answer: (wireId: string, attempt: number) => SubmitAnswer = () => 'ack';
  /** Whether a subscription gets its catch-up answer. */
  answerSubs = true;
  answerPings = true;
  /** A wire id whose catch-up is cut by the socket closing after its frames. */
  closeDuringCatchUp: string | null = null;
  /** Extra messages sent before a wire id's catch-up end, once. */
  beforeSynced = new Map<string, Uint8Array[]>();
  /** Called with each subscription (and how many that wire id had before) ahead of its answer. */
  onSub: ((wireId: string, since: number, earlier: number) => void) | null = null;
  private attempts = new Map<string, number>();
  private seq = 0;

  constructor(onUpgrade?: (socket: WsSocket) => boolean) {
    this.wss = new WebSocketServer({ port: 0, host: '127.0.0.1', perMessageDeflate: false });
    this.wss.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
      if (onUpgrade && !onUpgrade(socket)) return;
      const assembler = new ChunkAssembler();
      socket.on('message', (data, isBinary) => {
        if (!isBinary) {
          const text = data.toString();
          this.texts.push(text);
          if (text === 'ping' && this.answerPings) socket.send('pong');
          return;
        }
        const bytes = new Uint8Array(data as Buffer);
        const kind = messageKind(bytes);
        if (kind === MSG_E2EE_SUB) {
          const { fileId, sinceSeq } = readE2eeSub(bytes);
          this.onSub?.(fileId, sinceSeq, this.subs.filter((x) => x.wireId === fileId).length);
          this.subs.push({ wireId: fileId, since: sinceSeq });
          if (!this.answerSubs) return;
          for (const f of this.frames.get(fileId) ?? []) {
            if (f.seq > sinceSeq) socket.send(encodeE2eeDeliver(fileId, f.kind, f.seq, f.ciphertext));
          }
          if (fileId === this.closeDuringCatchUp) {
            socket.close(1011, 'store failed');
            return;
          }
          for (const m of this.beforeSynced.get(fileId) ?? []) socket.send(m);
          this.beforeSynced.delete(fileId);
          const list = this.frames.get(fileId) ?? [];
          socket.send(encodeE2eeSynced(fileId, list.length ? list[list.length - 1].seq : 0));
        } else if (kind === MSG_E2EE_SUBMIT) {
          const { fileId, kind: fk, ciphertext } = readE2eeSubmit(bytes);
          this.take(socket, fileId, fk, ciphertext.slice());
        } else if (kind === MSG_E2EE_CHUNK) {
          const r = assembler.accept(readE2eeChunk(bytes));
          if (r.status === 'complete') this.take(socket, r.fileId, r.kind, r.ciphertext.slice());
        }
      });
    });
  }

  private take(socket: WsSocket, wireId: string, kind: number, ciphertext: Uint8Array): void {
    this.received.push({ wireId, kind });
    const attempt = (this.attempts.get(wireId) ?? 0) + 1;
    this.attempts.set(wireId, attempt);
    const answer = this.answer(wireId, attempt);
    if (answer === 'silent') return;
    if (answer !== 'ack') {
      socket.send(encodeE2eeNack(wireId, answer.nack));
      return;
    }
    const seq = ++this.seq;
    if (!this.frames.has(wireId)) this.frames.set(wireId, []);
    this.frames.get(wireId)!.push({ kind, seq, ciphertext });
    socket.send(encodeE2eeAck(wireId, seq));
  }

  get url(): string {
    return `http://127.0.0.1:${(this.wss.address() as AddressInfo).port}`;
  }

  close(): Promise<void> {
    for (const s of this.sockets) s.terminate();
    return new Promise((r) => this.wss.close(() => r()));
  }
}

/** The REST side: blob addresses, the blob store and file deletion, from memory. */
function fakeRest(base: string) {
  const blobs = new Map<string, Uint8Array>();
  const calls: string[] = [];
  const fetch = async (url: string, init: RequestInit = {}) => {
    const u = new URL(url);
    const method = init.method ?? 'GET';
    calls.push(`${method} ${u.pathname}`);
    const m = /^\/api\/workspaces\/[^/]+\/(upload-url|download-url)$/.exec(u.pathname);
    if (m) {
      const id = u.searchParams.get('path')!;
      return Response.json({ [m[1] === 'upload-url' ? 'uploadUrl' : 'downloadUrl']: `${base}/blob/${encodeURIComponent(id)}` });
    }
    if (u.pathname.startsWith('/blob/')) {
      const id = decodeURIComponent(u.pathname.slice(6));
      if (method === 'PUT') {
        blobs.set(id, new Uint8Array(init.body as Uint8Array));
        return new Response('', { status: 200 });
      }
      const b = blobs.get(id);
      return b ? new Response(b as Uint8Array<ArrayBuffer>) : new Response('', { status: 404 });
    }
    if (u.pathname.endsWith('/blobs/record')) return Response.json({ ok: true });
    if (method === 'DELETE') return Response.json({ ok: true });
    return new Response('{"error":"not found"}', { status: 404 });
  };
  return { blobs, calls, fetch };
}

let key: Uint8Array;
let seat: Identity;
let peer: Identity;
let relay: Relay;
let rest: ReturnType<typeof fakeRest>;
const hubs: HeadlessHub[] = [];

beforeAll(async () => {
  await initCrypto();
  key = newSymmetricKey();
  seat = generateIdentity();
  peer = generateIdentity();
});

afterEach(async () => {
  for (const h of hubs.splice(0)) await h.close().catch(() => {});
  await relay?.close();
});

async function open(over: Partial<HubOptions> = {}, author = seat): Promise<HeadlessHub> {
  const hub = await HeadlessHub.open({
    http: makeHttp({ api: relay.url, token: 'tqs_x', fetch: rest.fetch }),
    workspaceId: WS_ID,
    socketToken: 'tqs_x',
    key,
    author,
    trustedSignKeys: new Set([toBase64(seat.sign.publicKey), toBase64(peer.sign.publicKey)]),
    timeoutMs: 2000,
    ...over,
  });
  hubs.push(hub);
  return hub;
}

async function start(onUpgrade?: (socket: WsSocket) => boolean): Promise<void> {
  relay = new Relay(onUpgrade);
  await new Promise((r) => relay.wss.once('listening', r));
  rest = fakeRest(relay.url);
}

/** A delivery of one text insertion into a file document, signed by `author`. */
function deliveryOf(fileId: string, text: string, seq: number, author: Identity): Uint8Array {
  const doc = new Y.Doc();
  doc.getText(FILE_CONTENT_KEY).insert(0, text);
  const sealed = sealSignedFrame(key, fileId, E2EE_KIND_UPDATE_SIGNED, Y.encodeStateAsUpdate(doc), author);
  return encodeE2eeDeliver(fileId, E2EE_KIND_UPDATE_SIGNED, seq, sealed);
}

const pendingState = async (p: Promise<unknown>) =>
  Promise.race([p.then(() => 'settled', () => 'settled'), new Promise((r) => setTimeout(() => r('pending'), 150))]);

describe('socket address and close texts', () => {
  it.each([
    ['https://svc.example', 'w1', 'tqs_a+b', 'wss://svc.example/sync/w1?token=tqs_a%2Bb'],
    ['http://localhost:8787', 'w_2', 'tqs_x', 'ws://localhost:8787/sync/w_2?token=tqs_x'],
  ])('%s %s', (api, ws, token, url) => {
    expect(syncUrl(api, ws, token)).toBe(url);
  });

  it.each([
    [4405, '', 'sync was disabled for this workspace'],
    [1008, 'credential revoked', 'sync socket closed (1008: credential revoked)'],
    [1006, '', 'sync socket closed (1006)'],
  ])('close %i %j', (code, reason, text) => {
    expect(closeText(code, reason)).toBe(text);
  });
});

describe('headless hub on a scripted relay', () => {
  it('writes return after the acknowledgement, and another hub reads them back', async () => {
    await start();
    const a = await open();
    await a.files.writeFile('notes/b.md', 'hello\n');

    // With the content's acknowledgement held back, the write does not return.
    relay.answer = (wireId) => (wireId === META ? 'ack' : 'silent');
    const second = a.files.writeFile('notes/b.md', 'hello again\n');
    expect(await pendingState(second)).toBe('pending');

    const b = await open({}, peer);
    expect(b.listPaths()).toEqual(['notes/b.md']);
    expect(await b.files.readFile('notes/b.md')).toBe('hello\n');
    expect(b.listFiles()).toEqual([{ path: 'notes/b.md', sizeBytes: 'hello again\n'.length }]);
    for (const s of relay.sockets) s.terminate();
    await expect(second).rejects.toThrow(/^sync socket closed \(1006\)$/);
  });

  it('a write of a new file sends the id, subscribes the file, then its content and size', async () => {
    await start();
    const hub = await open();
    await hub.files.writeFile('a.md', 'x');
    const fileId = readFileMeta(hub.doc, 'a.md')!.fileId!;
    expect(relay.subs.map((s) => s.wireId)).toEqual([META, fileId]);
    expect(relay.received.map((r) => r.wireId)).toEqual([META, fileId, META]);
    // The same text again changes no content, but the size still goes out.
    await hub.files.writeFile('a.md', 'x');
    expect(relay.received.map((r) => r.wireId)).toEqual([META, fileId, META, META]);
  });

  it('a write of the same text fails when the service refuses the file list frame', async () => {
    await start();
    const hub = await open();
    await hub.files.writeFile('a.md', 'same');
    relay.answer = (wireId) => (wireId === META ? { nack: 1 } : 'ack');
    await expect(hub.files.writeFile('a.md', 'same')).rejects.toThrow(`the server rejected a write to ${META} (nack 1)`);
  });

  it('a change made after the service closed the socket fails with the not-open text', async () => {
    await start();
    const hub = await open();
    await hub.files.writeFile('kept.md', 'x');
    for (const s of relay.sockets) s.close(1011, 'store failed');
    await vi.waitFor(() => expect(hub.connectionLost?.message).toBe('sync socket closed (1011: store failed)'), { timeout: 10_000 });
    hub.doc.getMap('fileMeta').set('direct.md', new Y.Map());
    await expect(hub.flush()).rejects.toThrow(/^sync socket is not open$/);
    for (const change of [() => hub.files.writeFile('kept.md', 'y'), () => hub.files.deleteFile('kept.md')]) {
      await expect(change()).rejects.toThrow(/^sync socket is not open$/);
    }
  });

  it.each<[string, (wireId: string, attempt: number) => SubmitAnswer, string | null]>([
    ['lost once, resent and acknowledged', (_w, n) => (n === 1 ? { nack: 3 } : 'ack'), null],
    ['lost twice', () => ({ nack: 3 }), 'the server rejected a write to notes/a.md (nack 3)'],
    ['forbidden', () => ({ nack: 1 }), 'the server rejected a write to notes/a.md (nack 1)'],
  ])('a refused content frame: %s', async (_name, answer, failure) => {
    await start();
    const hub = await open();
    relay.answer = (wireId, attempt) => (wireId === META ? 'ack' : answer(wireId, attempt));
    const write = hub.files.writeFile('notes/a.md', 'content');
    if (failure) await expect(write).rejects.toThrow(failure);
    else await expect(write).resolves.toBeUndefined();
  });

  it('ignores answers for a wire id with nothing queued', async () => {
    await start();
    const hub = await open();
    for (const s of relay.sockets) {
      s.send(encodeE2eeAck('nobody', 9));
      s.send(encodeE2eeNack('nobody', 1));
    }
    await hub.files.writeFile('a.md', 'fine');
    expect(await hub.files.readFile('a.md')).toBe('fine');
  });

  it('reads a path without an entry, or without a file id, as empty text without traffic', async () => {
    await start();
    const hub = await open();
    hub.doc.getMap('fileMeta').set('no-id.md', new Y.Map());
    await hub.flush();
    const before = relay.subs.length;
    expect(await hub.files.readFile('missing.md')).toBe('');
    expect(await hub.files.readFile('no-id.md')).toBe('');
    expect(await hub.files.readBlob('missing.bin')).toBeNull();
    expect(relay.subs.length).toBe(before);
    expect(rest.calls).toEqual([]);
  });

  it('applies a frame from a signer who joined after the opening before its catch-up ends', async () => {
    await start();
    const late = generateIdentity();
    let refreshes = 0;
    const hub = await open({
      refreshTrustedKeys: async () => {
        refreshes++;
        await new Promise((r) => setTimeout(r, 50));
        return new Set([toBase64(late.sign.publicKey)]);
      },
    });
    hub.doc.getMap('fileMeta').set('late.md', new Y.Map([['fileId', 'f-late']]) as Y.Map<unknown>);
    await hub.flush();
    relay.beforeSynced.set('f-late', [deliveryOf('f-late', 'from a new member', 1, late)]);
    expect(await hub.files.readFile('late.md')).toBe('from a new member');
    expect(refreshes).toBe(1);
  });

  it('refuses to read a file whose frame is signed by a non-participant, even after a refresh', async () => {
    await start();
    const stranger = generateIdentity();
    const hub = await open({ refreshTrustedKeys: async () => new Set<string>() });
    hub.doc.getMap('fileMeta').set('x.md', new Y.Map([['fileId', 'f-x']]) as Y.Map<unknown>);
    await hub.flush();
    relay.beforeSynced.set('f-x', [deliveryOf('f-x', 'forged', 4, stranger)]);
    await expect(hub.files.readFile('x.md')).rejects.toThrow(
      "could not decrypt or verify this file's content (verify-failed for f-x (seq 4)); the seat may hold a stale key " +
        'or the frames were not signed by a workspace participant',
    );
  });

  /** One author's three edits of a file, each building on the one before, as stored frames 1 to 3. */
  function storedChain(fileId: string, author: Identity): Frame[] {
    const d = new Y.Doc();
    return ['one', ' two', ' three'].map((part, i) => {
      const before = Y.encodeStateVector(d);
      d.getText(FILE_CONTENT_KEY).insert(d.getText(FILE_CONTENT_KEY).length, part);
      const update = Y.encodeStateAsUpdate(d, before);
      return { kind: E2EE_KIND_UPDATE_SIGNED, seq: i + 1, ciphertext: sealSignedFrame(key, fileId, E2EE_KIND_UPDATE_SIGNED, update, author) };
    });
  }

  it.each([
    ['comes with the second catch-up', true],
    ['stays missing', false],
  ])('a file whose catch-up lacks a frame asks again from before the gap; the frame %s', async (_name, comes) => {
    await start();
    const hub = await open();
    hub.doc.getMap('fileMeta').set('gap.md', new Y.Map([['fileId', 'f-gap']]) as Y.Map<unknown>);
    await hub.flush();
    const [one, two, three] = storedChain('f-gap', peer);
    relay.frames.set('f-gap', [one, three]);
    relay.onSub = (wireId, _since, earlier) => {
      if (wireId === 'f-gap' && earlier === 1 && comes) relay.frames.set('f-gap', [one, two, three]);
    };
    const read = hub.files.readFile('gap.md');
    if (comes) expect(await read).toBe('one two three');
    else await expect(read).rejects.toThrow('could not decrypt or verify this file\'s content (missing changes for f-gap (after seq 1))');
    expect(relay.subs.filter((x) => x.wireId === 'f-gap')).toEqual([
      { wireId: 'f-gap', since: 0 },
      { wireId: 'f-gap', since: 1 },
    ]);
  });

  it.each([
    ['at the bound', 3, 'one two three'],
    ['past the bound', 2, null],
  ])('applies a former participant\'s frames only up to where the document stood when they left: %s', async (_name, bound, text) => {
    await start();
    const bo = generateIdentity();
    const hub = await open({
      formerBoundary: (signer, wireId) => (signer === toBase64(bo.sign.publicKey) && wireId === 'f-bo' ? Promise.resolve(bound) : null),
    });
    hub.doc.getMap('fileMeta').set('bo.md', new Y.Map([['fileId', 'f-bo']]) as Y.Map<unknown>);
    await hub.flush();
    relay.frames.set('f-bo', storedChain('f-bo', bo));
    if (text !== null) expect(await hub.files.readFile('bo.md')).toBe(text);
    else await expect(hub.files.readFile('bo.md')).rejects.toThrow('verify-failed for f-bo (seq 3)');
  });

  it('a file whose catch-up is cut by the socket closing is not read as its partial content', async () => {
    await start();
    const hub = await open();
    await hub.files.writeFile('half.md', 'the whole text');
    const fileId = readFileMeta(hub.doc, 'half.md')!.fileId!;
    const other = await open({}, peer);
    relay.closeDuringCatchUp = fileId;
    await expect(other.files.readFile('half.md')).rejects.toThrow(/^sync socket closed \(1011: store failed\)$/);
    await expect(other.files.writeFile('c.md', 'x')).rejects.toThrow(/^sync socket is not open$/);
  });

  it('reassembles a chunked delivery, and refuses to read a file whose chunked frame was lost', async () => {
    await start();
    const hub = await open();
    const big = 'x'.repeat(1_200_000);
    const doc = new Y.Doc();
    doc.getText(FILE_CONTENT_KEY).insert(0, big);
    const sealed = sealSignedFrame(key, 'f-big', E2EE_KIND_UPDATE_SIGNED, Y.encodeStateAsUpdate(doc), peer);
    const chunks = e2eeDeliverMessages('f-big', E2EE_KIND_UPDATE_SIGNED, 3, sealed, 1);
    expect(chunks.length).toBe(2);
    relay.beforeSynced.set('f-big', chunks);
    relay.beforeSynced.set('f-lost', [
      encodeE2eeChunk({ fileId: 'f-lost', xferId: 9, kind: E2EE_KIND_UPDATE_SIGNED, seq: 1, index: 1, total: 2, payload: new Uint8Array(8) }),
    ]);
    hub.doc.transact(() => {
      hub.doc.getMap('fileMeta').set('big.md', new Y.Map([['fileId', 'f-big']]) as Y.Map<unknown>);
      hub.doc.getMap('fileMeta').set('lost.md', new Y.Map([['fileId', 'f-lost']]) as Y.Map<unknown>);
    });
    await hub.flush();
    expect(await hub.files.readFile('big.md')).toBe(big);
    await expect(hub.files.readFile('lost.md')).rejects.toThrow(
      "could not decrypt or verify this file's content (chunked frame lost for f-lost: no in-flight transfer for this chunk)",
    );
  });

  it('answers the service asking for a snapshot with a signed snapshot of that document', async () => {
    await start();
    const hub = await open();
    await hub.files.writeFile('s.md', 'state');
    for (const sock of relay.sockets) sock.send(encodeE2eeSnapshotReq(META));
    await vi.waitFor(() => expect(relay.received).toContainEqual({ wireId: META, kind: E2EE_KIND_SNAPSHOT_SIGNED }));
    await hub.flush();
    // The snapshot holds the whole file list: a hub that catches up from it alone sees the file.
    relay.frames.set(META, relay.frames.get(META)!.filter((f) => f.kind === E2EE_KIND_SNAPSHOT_SIGNED));
    const other = await open({}, peer);
    expect(other.listPaths()).toEqual(['s.md']);
  });

  it('a read waiting for a file that is deleted meanwhile ends instead of hanging', async () => {
    await start();
    const hub = await open();
    await hub.files.writeFile('gone.md', 'soon gone');
    const other = await open({}, peer);
    relay.answerSubs = false;
    const read = other.files.readFile('gone.md');
    read.catch(() => {});
    await new Promise((r) => setTimeout(r, 50));
    await other.files.deleteFile('gone.md');
    await expect(read).rejects.toThrow('the file was deleted while it was being read');
    expect(other.listPaths()).toEqual([]);
  });

  it.each([
    ['read', (h: HeadlessHub) => h.files.readFile('late.md').then((t) => expect(t).toBe('on time\n'))],
    ['write', (h: HeadlessHub) => h.files.writeFile('late.md', 'on time\nand later\n')],
  ])('a %s of a file whose catch-up timed out works once the service answers again', async (_n, op) => {
    await start();
    const hub = await open();
    await hub.files.writeFile('late.md', 'on time\n');
    const other = await open({ timeoutMs: 300 }, peer);
    relay.answerSubs = false;
    await expect(other.files.readFile('late.md')).rejects.toThrow(/^timed out catching up a file$/);
    relay.answerSubs = true;
    await op(other);
    expect(await other.files.readFile('late.md')).toMatch(/^on time\n/);
  });

  it('renames: a binary file keeps its id, a text file gets a new one and the old is deleted on the service', async () => {
    await start();
    const hub = await open();
    await hub.files.writeBlob('media/pic.bin', new Uint8Array([1, 2, 3]));
    const blobId = readFileMeta(hub.doc, 'media/pic.bin')!.fileId;
    await hub.files.renameFile('media/pic.bin', 'media/moved.bin');
    expect(readFileMeta(hub.doc, 'media/moved.bin')).toMatchObject({ fileId: blobId, kind: 'blob', sizeBytes: 3 });
    expect(Array.from((await hub.files.readBlob('media/moved.bin'))!)).toEqual([1, 2, 3]);

    await hub.files.writeFile('t.md', 'text');
    const textId = readFileMeta(hub.doc, 't.md')!.fileId!;
    await hub.files.renameFile('t.md', 'u.md');
    expect(readFileMeta(hub.doc, 'u.md')!.fileId).not.toBe(textId);
    expect(rest.calls).toContain(`DELETE /api/workspaces/${WS_ID}/files/${textId}`);
    expect(hub.listPaths()).toEqual(['media/moved.bin', 'u.md']);
    expect(await hub.files.readFile('u.md')).toBe('text');

    // Onto itself the file stays; from nowhere it fails.
    await hub.files.renameFile('u.md', 'u.md');
    expect(await hub.files.readFile('u.md')).toBe('text');
    await expect(hub.files.renameFile('gone.md', 'x.md')).rejects.toThrow('no such file: gone.md');
  });

  it('reads a blob that does not decrypt as null and records why', async () => {
    await start();
    const hub = await open();
    await hub.files.writeBlob('doc.txt', new TextEncoder().encode('caf\u00e9'));
    expect(await hub.files.readFile('doc.txt')).toBe('caf\u00e9');
    const id = readFileMeta(hub.doc, 'doc.txt')!.fileId!;
    rest.blobs.set(id, new Uint8Array(64));
    expect(await hub.files.readBlob('doc.txt')).toBeNull();
    expect(hub.failures).toEqual(['blob decrypt failed for doc.txt']);
  });

  it('text written over a binary file makes it a text file that reads back as that text', async () => {
    await start();
    const hub = await open();
    await hub.files.writeBlob('notes.txt', new TextEncoder().encode('old bytes'));
    await hub.files.writeFile('notes.txt', 'new text');
    expect(readFileMeta(hub.doc, 'notes.txt')).toEqual({ fileId: expect.any(String), sizeBytes: 8, version: 1 });
    const other = await open({}, peer);
    expect(await other.files.readFile('notes.txt')).toBe('new text');
    expect(other.listFiles()).toEqual([{ path: 'notes.txt', sizeBytes: 8 }]);
  });

  it('refuses writes over the size limits before sending anything', async () => {
    await start();
    const hub = await open();
    const sent = relay.received.length;
    await expect(hub.files.writeFile('big.md', 'x'.repeat(16_773_120))).rejects.toThrow(
      'big.md is too large to sync as one file (16380 KB); split it into smaller files',
    );
    await expect(hub.files.writeBlob('big.bin', new Uint8Array(104_857_601))).rejects.toThrow('big.bin is over the 100MB limit');
    expect(relay.received.length).toBe(sent);
    expect(rest.calls).toEqual([]);
  });

  it('closing waits for the acknowledgements and closes once', async () => {
    await start();
    const hub = await open();
    const sockets: string[] = [];
    relay.answer = (wireId) => (wireId === META ? 'ack' : 'silent');
    void hub.files.writeFile('a.md', 'x').catch(() => {});
    // The file's frame is out, and the relay keeps it unacknowledged.
    await vi.waitFor(() => expect(relay.received.some((r) => r.wireId !== META)).toBe(true), { timeout: 10_000 });
    const closing = hub.close();
    expect(await pendingState(closing)).toBe('pending');
    for (const s of relay.sockets) {
      s.on('close', (code) => sockets.push(String(code)));
      const fileId = readFileMeta(hub.doc, 'a.md')!.fileId!;
      s.send(encodeE2eeAck(fileId, 1));
    }
    await closing;
    await hub.close();
    // The close reaches the relay, and no second one follows.
    await vi.waitFor(() => expect(sockets.length).toBeGreaterThan(0), { timeout: 10_000 });
    await new Promise((r) => setTimeout(r, 50));
    expect(sockets).toEqual(['1000']);
    await expect(hub.files.writeFile('b.md', 'y')).rejects.toThrow(/^sync socket is not open$/);
  });
});

describe('opening failures', () => {
  it('fails with the disabled text when the service closes with 4405', async () => {
    await start((socket) => {
      socket.close(4405, 'sync was disabled for this workspace');
      return false;
    });
    await expect(open()).rejects.toThrow(/^sync was disabled for this workspace$/);
  });

  it('fails when the file list does not catch up in time, and leaves no connection open', async () => {
    await start();
    relay.answerSubs = false;
    await expect(open({ timeoutMs: 200 })).rejects.toThrow(/^timed out catching up the file list$/);
    await vi.waitFor(() => expect(relay.sockets.size).toBe(0), { timeout: 10_000 });
  });

  it('gives up connecting to a service that accepts the connection but never answers', async () => {
    await start();
    const silent = createServer(() => {});
    await new Promise<void>((r) => silent.listen(0, '127.0.0.1', () => r()));
    const url = `http://127.0.0.1:${(silent.address() as AddressInfo).port}`;
    try {
      await expect(
        HeadlessHub.open({
          http: makeHttp({ api: url, token: 't', fetch: rest.fetch }),
          workspaceId: WS_ID,
          socketToken: 't',
          key,
          author: seat,
          trustedSignKeys: new Set(),
          timeoutMs: 200,
        }),
      ).rejects.toThrow(/^timed out connecting to sync$/);
    } finally {
      silent.close();
    }
  });

  it('names the service it could not reach', async () => {
    await start();
    const url = relay.url;
    await relay.close();
    await expect(
      HeadlessHub.open({
        http: makeHttp({ api: url, token: 't', fetch: rest.fetch }),
        workspaceId: WS_ID,
        socketToken: 't',
        key,
        author: seat,
        trustedSignKeys: new Set(),
      }),
    ).rejects.toThrow(`could not connect to ${url}`);
    await start();
  });

  it('says so when the runtime has no WebSocket', async () => {
    await start();
    const saved = globalThis.WebSocket;
    // @ts-expect-error removing the runtime's socket for this case
    delete globalThis.WebSocket;
    try {
      await expect(open()).rejects.toThrow('No WebSocket implementation available (Node 22+ required)');
    } finally {
      globalThis.WebSocket = saved;
    }
  });
});

describe('a connection that stops answering', () => {
  it('gives up on a half-open socket with a clear error instead of waiting for ever', async () => {
    await start();
    const hub = await open({ probeAfterMs: 100, deadAfterMs: 300 });
    relay.answer = () => 'silent';
    relay.answerPings = false;
    await expect(hub.files.writeFile('a.md', 'x')).rejects.toThrow(
      new RegExp(`^the sync connection stopped answering \\(nothing from ${relay.url.replace(/\./g, '\\.')} for \\d+ s\\)$`),
    );
    expect(relay.texts).toContain('ping');
    await expect(hub.files.writeFile('b.md', 'y')).rejects.toThrow(/^sync socket is not open$/);
  });

  it('keeps waiting on a slow service that still answers its probes', async () => {
    await start();
    const hub = await open({ probeAfterMs: 100, deadAfterMs: 1000 });
    let fileId = '';
    relay.answer = (wireId) => {
      if (wireId === META) return 'ack';
      fileId = wireId;
      return 'silent';
    };
    const write = hub.files.writeFile('slow.md', 'x');
    // Well past the point where a silent socket would be given up.
    await new Promise((r) => setTimeout(r, 1500));
    expect(await pendingState(write)).toBe('pending');
    expect(relay.texts.filter((t) => t === 'ping').length).toBeGreaterThan(1);
    for (const s of relay.sockets) s.send(encodeE2eeAck(fileId, 7));
    await expect(write).resolves.toBeUndefined();
  });
});
