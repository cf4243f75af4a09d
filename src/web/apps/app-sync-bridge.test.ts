import { afterEach, describe, expect, it, vi } from 'vitest';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';
import { appDefaultGrants, SHARED_READ_SCOPE } from '../../shared/app-scope.ts';
import {
  FILE_CONTENT_KEY,
  MSG_FILE_AWARENESS,
  MSG_FILE_EXTERNAL,
  MSG_FILE_SYNC,
  MSG_SYNC,
  decodeFileAwareness,
  encodeAwarenessMessage,
  encodeFileAwareness,
  encodeFileExternal,
  encodeFileSub,
  encodeFileUnsub,
  encodeFileUpdate,
  encodeWorkspaceUpdate,
  messageKind,
  readMessageHead,
} from '../../shared/sync-protocol.ts';
import { fileMetaMap, patchFileMeta } from '../../shared/workspace-meta.ts';
import { canAppDelete, classifyAppMessage, createAppSyncBridge, textTooLargeMessage, type AppSyncBridgeOptions } from './app-sync-bridge.ts';
import { FakeHub } from '../test-utils/fake-app-hub.ts';

const APP = 'notes';
const DATA = `_tqApps/${APP}/data/`;
const SCOPES = appDefaultGrants(APP);
const ORIGIN = 'tqapp://0123456789abcdef0123456789abcdef';

// ---- fakes ------------------------------------------------------------------

interface Posted {
  message: Record<string, any>;
  origin: string;
}

class FakeFrame {
  posted: Posted[] = [];
  postMessage(message: unknown, origin: string) {
    this.posted.push({ message: message as Record<string, any>, origin });
  }
  of(type: string) {
    return this.posted.filter((p) => p.message.type === type).map((p) => p.message);
  }
  frames(): Uint8Array[] {
    return this.of('tq-sync-frame').map((m) => m.data as Uint8Array);
  }
  kinds(): number[] {
    return this.frames().map((d) => messageKind(d));
  }
  clear() {
    this.posted = [];
  }
}

class FakeShell {
  listeners = new Set<(e: MessageEvent) => void>();
  addEventListener(_t: 'message', l: (e: MessageEvent) => void) {
    this.listeners.add(l);
  }
  removeEventListener(_t: 'message', l: (e: MessageEvent) => void) {
    this.listeners.delete(l);
  }
  emit(data: unknown, source: unknown, origin = ORIGIN) {
    for (const l of [...this.listeners]) l({ data, source, origin } as MessageEvent);
  }
}

interface Setup {
  hub: FakeHub;
  frame: FakeFrame;
  shell: FakeShell;
  dispose: () => void;
  send: (data: unknown) => void;
  sync: (bytes: Uint8Array) => void;
  rpc: (msg: Record<string, unknown>) => Promise<Record<string, any> | undefined>;
  options: AppSyncBridgeOptions;
}

const disposers: (() => void)[] = [];
afterEach(() => {
  while (disposers.length) disposers.pop()!();
  vi.useRealTimers();
});

function setup(over: Partial<AppSyncBridgeOptions> = {}): Setup {
  const hub = new FakeHub();
  const frame = new FakeFrame();
  const shell = new FakeShell();
  const options: AppSyncBridgeOptions = {
    getFrameWindow: () => frame,
    hub,
    workspaceId: 'ws-1',
    dataPrefix: DATA,
    scopes: SCOPES,
    grants: [SHARED_READ_SCOPE],
    performDelete: async () => {},
    readBlob: async () => null,
    writeBlob: async () => {},
    getTheme: () => ({ mode: 'dark', vars: { '--tq-bg': '#000' } }),
    getUser: () => ({ id: 'u1', name: 'Ada', image: null }),
    openExternal: () => {},
    expectedOrigin: ORIGIN,
    shellWindow: shell,
    ...over,
  };
  const dispose = createAppSyncBridge(options);
  disposers.push(dispose);
  const send = (data: unknown) => shell.emit(data, frame);
  return {
    hub,
    frame,
    shell,
    dispose,
    send,
    sync: (bytes) => send({ type: 'tq-sync-frame', data: bytes }),
    rpc: async (msg) => {
      const before = frame.of('tq-rpc-result').length;
      send({ type: 'tq-rpc', ...msg });
      await vi.waitFor(() => {}, { timeout: 50 });
      await new Promise((r) => setTimeout(r, 0));
      return frame.of('tq-rpc-result')[before];
    },
    options,
  };
}

/** An app-side file document and the update that puts `text` into it. */
function appEdit(text: string, base?: Y.Doc): { doc: Y.Doc; update: Uint8Array } {
  const doc = base ?? new Y.Doc();
  let update: Uint8Array = new Uint8Array();
  const on = (u: Uint8Array) => (update = u);
  doc.on('update', on);
  doc.getText(FILE_CONTENT_KEY).insert(doc.getText(FILE_CONTENT_KEY).length, text);
  doc.off('update', on);
  return { doc, update };
}

// ---- classification ---------------------------------------------------------

describe('classifyAppMessage', () => {
  const sv = new Y.Doc();
  const upd = appEdit('x').update;
  it.each<[string, Uint8Array, string, string | undefined, boolean]>([
    ['kind 0 is meta', encodeWorkspaceUpdate(upd), 'meta', undefined, true],
    ['sub of a Shared File is served', encodeFileSub('readme.md', Y.encodeStateVector(sv)), 'sub', 'readme.md', true],
    ['sub in the data folder', encodeFileSub(DATA + 'a.md', Y.encodeStateVector(sv)), 'sub', DATA + 'a.md', true],
    ['sub of a picture (blob path) is dropped', encodeFileSub(DATA + 'p.png', Y.encodeStateVector(sv)), 'sub', DATA + 'p.png', false],
    ['sub of another app\'s data is dropped', encodeFileSub('_tqApps/other/data/a.md', Y.encodeStateVector(sv)), 'sub', '_tqApps/other/data/a.md', false],
    ['sync of a top-level Shared File is refused', encodeFileUpdate('readme.md', upd), 'sync', 'readme.md', false],
    ['sync in the data folder', encodeFileUpdate(DATA + 'notes.txt', upd), 'sync', DATA + 'notes.txt', true],
    ['sync of the install record is refused', encodeFileUpdate(`_tqApps/${APP}/installed.json`, upd), 'sync', `_tqApps/${APP}/installed.json`, false],
    ['sync of the app code is refused', encodeFileUpdate(`_tqApps/${APP}/code/1.0.0/index.html`, upd), 'sync', `_tqApps/${APP}/code/1.0.0/index.html`, false],
    ['sync into the draft data is refused for the installed app', encodeFileUpdate(`_tqApps/${APP}/draft-data/a.md`, upd), 'sync', `_tqApps/${APP}/draft-data/a.md`, false],
    ['unsub is always allowed', encodeFileUnsub('anything'), 'unsub', 'anything', true],
    ['awareness of a Shared File', encodeFileAwareness('readme.md', new Uint8Array([0])), 'awareness', 'readme.md', true],
    ['awareness of a blob path', encodeFileAwareness('photo.jpg', new Uint8Array([0])), 'awareness', 'photo.jpg', false],
    ['kind 1 is ignored', encodeAwarenessMessage(new Uint8Array([0])), 'ignore', undefined, false],
    ['kind 6 is ignored', encodeFileExternal(DATA + 'a.md'), 'ignore', DATA + 'a.md', false],
    ['an empty message is ignored', new Uint8Array(), 'ignore', undefined, false],
    ['a cut-off path is ignored', new Uint8Array([2, 9, 97]), 'ignore', undefined, false],
  ])('%s', (_n, bytes, action, path, allowed) => {
    const c = classifyAppMessage(SCOPES, bytes);
    expect(c.action).toBe(action);
    expect(c.path).toBe(path);
    expect(c.allowed).toBe(allowed);
  });

  it('reads an ArrayBuffer like the bytes', () => {
    const b = encodeFileUpdate(DATA + 'n.txt', upd);
    expect(classifyAppMessage(SCOPES, b.slice().buffer)).toEqual({ action: 'sync', path: DATA + 'n.txt', allowed: true });
  });
});

describe('canAppDelete', () => {
  it.each<[string, boolean]>([
    [DATA + 'notes.txt', true],
    [DATA + 'photo.png', false],
    ['readme.md', false],
    [`_tqApps/${APP}/installed.json`, false],
    [`_tqApps/${APP}/code/1.0.0/app.js`, false],
  ])('%s → %s', (path, expected) => {
    expect(canAppDelete(SCOPES, path)).toBe(expected);
  });
});

// ---- accepting messages -----------------------------------------------------

describe('accepting messages', () => {
  it('answers only the frame window at its own origin, and posts to that origin', () => {
    const s = setup();
    s.shell.emit({ type: 'tq-sync-ready' }, {}, ORIGIN); // another window
    s.shell.emit({ type: 'tq-sync-ready' }, s.shell, ORIGIN); // the shell itself
    s.shell.emit({ type: 'tq-sync-ready' }, s.frame, 'http://localhost:5173'); // the frame, navigated elsewhere
    s.shell.emit({ type: 'tq-sync-ready' }, s.frame, 'null');
    expect(s.frame.posted).toEqual([]);
    s.send({ type: 'tq-sync-ready' });
    expect(s.frame.of('tq-sync-config')).toHaveLength(1);
    expect(new Set(s.frame.posted.map((p) => p.origin))).toEqual(new Set([ORIGIN]));
  });

  it.each<[string, unknown]>([
    ['no data', null],
    ['a text', 'tq-sync-ready'],
    ['an unknown type', { type: 'tq-nothing' }],
    ['a sync frame without data', { type: 'tq-sync-frame' }],
    ['a sync frame with a list', { type: 'tq-sync-frame', data: [2, 0] }],
  ])('ignores %s', (_n, data) => {
    const s = setup();
    s.send(data);
    expect(s.frame.posted).toEqual([]);
  });

  it('answers two "tq-sync-ready" with two configs and sends the workspace state once', () => {
    const s = setup();
    patchFileMeta(s.hub.doc, 'readme.md', { sizeBytes: 3 });
    s.send({ type: 'tq-sync-ready' });
    s.send({ type: 'tq-sync-ready' });
    const configs = s.frame.of('tq-sync-config');
    expect(configs).toHaveLength(2);
    expect(configs[0]).toEqual({
      type: 'tq-sync-config',
      workspaceId: 'ws-1',
      transport: 'broker',
      dataPrefix: DATA,
      grants: [SHARED_READ_SCOPE],
      mode: 'live',
      theme: { mode: 'dark', vars: { '--tq-bg': '#000' } },
      user: { id: 'u1', name: 'Ada', image: null },
    });
    // step 1 and the whole state, once; then each later update
    expect(s.frame.kinds()).toEqual([MSG_SYNC, MSG_SYNC]);
    const state = s.frame.frames()[1];
    expect(state[1]).toBe(2); // an update, not a second step 1
    s.frame.clear();
    patchFileMeta(s.hub.doc, 'b.md', { sizeBytes: 1 });
    expect(s.frame.kinds()).toEqual([MSG_SYNC]);
  });

  it('leaves out the user when there is no person', () => {
    const s = setup({ getUser: () => null });
    s.send({ type: 'tq-sync-ready' });
    expect('user' in s.frame.of('tq-sync-config')[0]).toBe(false);
  });

  it('never applies kind 0 from the frame', () => {
    const s = setup();
    const other = new Y.Doc();
    let upd: Uint8Array = new Uint8Array();
    other.on('update', (u: Uint8Array) => (upd = u));
    fileMetaMap(other).set('evil.md', new Y.Map());
    s.sync(encodeWorkspaceUpdate(upd));
    expect(fileMetaMap(s.hub.doc).has('evil.md')).toBe(false);
  });
});

// ---- files ------------------------------------------------------------------

describe('file relays', () => {
  it('serves a Shared File on FILE_SUB: step 1 and what the app lacks', () => {
    const s = setup();
    s.hub.subscribeFile('readme.md').insert(0, 'hello');
    s.sync(encodeFileSub('readme.md', Y.encodeStateVector(new Y.Doc())));
    const frames = s.frame.frames();
    expect(frames.map((f) => readMessageHead(f))).toEqual([
      { kind: MSG_FILE_SYNC, filePath: 'readme.md' },
      { kind: MSG_FILE_SYNC, filePath: 'readme.md' },
    ]);
  });

  it('drops a FILE_SYNC of a Shared File and changes nothing', () => {
    const s = setup();
    s.hub.subscribeFile('readme.md').insert(0, 'keep');
    s.sync(encodeFileUpdate('readme.md', appEdit('evil').update));
    expect(s.hub.text('readme.md')).toBe('keep');
    expect(s.frame.posted).toEqual([]);
  });

  it.each([`_tqApps/${APP}/installed.json`, `_tqApps/${APP}/code/1.0.0/index.html`])('drops a write aimed at %s', (path) => {
    const s = setup();
    s.sync(encodeFileUpdate(path, appEdit('{"evil":1}').update));
    expect(s.hub.files.has(path) ? s.hub.text(path) : '').toBe('');
    expect(fileMetaMap(s.hub.doc).has(path)).toBe(false);
  });

  it('creates a new data file with its entry at version 1 and its size, and never echoes the app\'s change', () => {
    const s = setup();
    s.sync(encodeFileUpdate(DATA + 'notes.txt', appEdit('héllo').update));
    expect(s.hub.text(DATA + 'notes.txt')).toBe('héllo');
    const entry = fileMetaMap(s.hub.doc).get(DATA + 'notes.txt')!;
    expect(entry.get('version')).toBe(1);
    expect(entry.get('sizeBytes')).toBe(6);
    expect(s.frame.frames()).toEqual([]);
  });

  it('writes the size at most once per 250 ms once it is recorded, and at dispose', () => {
    vi.useFakeTimers();
    const s = setup();
    const app = appEdit('a');
    s.sync(encodeFileUpdate(DATA + 'n.txt', app.update));
    const meta = () => fileMetaMap(s.hub.doc).get(DATA + 'n.txt')!.get('sizeBytes');
    expect(meta()).toBe(1);
    s.sync(encodeFileUpdate(DATA + 'n.txt', appEdit('bc', app.doc).update));
    expect(meta()).toBe(1);
    vi.advanceTimersByTime(250);
    expect(meta()).toBe(3);
    s.sync(encodeFileUpdate(DATA + 'n.txt', appEdit('d', app.doc).update));
    s.dispose();
    expect(meta()).toBe(4);
  });

  it('refuses a change that would take the file past the largest stored change, with an error', () => {
    const s = setup({ maxFileStateBytes: 200 });
    const path = DATA + 'big.txt';
    const app = appEdit('small');
    s.sync(encodeFileUpdate(path, app.update));
    expect(s.hub.text(path)).toBe('small');
    s.sync(encodeFileUpdate(path, appEdit('x'.repeat(400), app.doc).update));
    expect(s.hub.text(path)).toBe('small');
    expect(s.frame.of('tq-sync-error')).toEqual([{ type: 'tq-sync-error', path, error: textTooLargeMessage(200) }]);
    expect(fileMetaMap(s.hub.doc).get(path)!.get('sizeBytes')).toBe(5);
  });

  it('relays others\' updates, a "disk" update with a kind 6 after it, and an outside change as kind 6 alone', () => {
    const s = setup();
    const path = DATA + 'n.txt';
    s.sync(encodeFileSub(path, Y.encodeStateVector(new Y.Doc())));
    s.frame.clear();
    const text = s.hub.subscribeFile(path);
    text.insert(0, 'person');
    expect(s.frame.kinds()).toEqual([MSG_FILE_SYNC]);
    s.frame.clear();
    text.doc!.transact(() => text.insert(0, 'disk '), 'disk');
    expect(s.frame.kinds()).toEqual([MSG_FILE_SYNC, MSG_FILE_EXTERNAL]);
    s.frame.clear();
    for (const l of s.hub.externals) l(path);
    for (const l of s.hub.externals) l('not-relayed.md');
    expect(s.frame.kinds()).toEqual([MSG_FILE_EXTERNAL]);
  });

  it('stops relaying a file after FILE_UNSUB and everything after dispose', () => {
    const s = setup();
    const path = DATA + 'n.txt';
    s.send({ type: 'tq-sync-ready' });
    s.sync(encodeFileSub(path, Y.encodeStateVector(new Y.Doc())));
    s.sync(encodeFileUnsub(path));
    s.frame.clear();
    s.hub.subscribeFile(path).insert(0, 'x');
    expect(s.frame.posted).toEqual([]);
    s.sync(encodeFileSub(path, Y.encodeStateVector(new Y.Doc())));
    s.dispose();
    s.frame.clear();
    s.hub.subscribeFile(path).insert(0, 'y');
    patchFileMeta(s.hub.doc, 'z.md', { sizeBytes: 1 });
    s.send({ type: 'tq-sync-ready' });
    expect(s.frame.posted).toEqual([]);
  });

  it('drops a FILE_SUB whose state vector is malformed, after subscribing, without an answer', () => {
    const s = setup();
    s.sync(new Uint8Array([3, 9, ...new TextEncoder().encode('readme.md'), 200]));
    expect(s.frame.posted).toEqual([]);
    expect(s.hub.files.has('readme.md')).toBe(true);
  });
});

// ---- presence ---------------------------------------------------------------

describe('presence relay', () => {
  const path = 'readme.md';
  function appPresence(clientID: number, state: Record<string, unknown>): Uint8Array {
    const d = new Y.Doc();
    d.clientID = clientID;
    const a = new awarenessProtocol.Awareness(d);
    a.setLocalState(state);
    return encodeFileAwareness(path, awarenessProtocol.encodeAwarenessUpdate(a, [clientID]));
  }

  it('applies the app\'s own presence, sends others\' to the app, and removes the app\'s on unsub', () => {
    const s = setup();
    const hubAwareness = s.hub.subscribeFileAwareness(path);
    const member = new awarenessProtocol.Awareness(new Y.Doc());
    member.setLocalState({ user: { name: 'Bo' } });
    awarenessProtocol.applyAwarenessUpdate(hubAwareness, awarenessProtocol.encodeAwarenessUpdate(member, [member.clientID]), 'remote');
    s.sync(appPresence(777, { user: { name: 'App' } }));
    expect(hubAwareness.getStates().get(777)).toEqual({ user: { name: 'App' } });
    // the member that was already there went to the app at once; the app's own state did not come back
    const sent = s.frame.frames().filter((f) => messageKind(f) === MSG_FILE_AWARENESS);
    expect(sent).toHaveLength(1);
    expect(decodeFileAwareness(sent[0]).path).toBe(path);
    s.sync(encodeFileUnsub(path));
    expect(hubAwareness.getStates().has(777)).toBe(false);
    expect(hubAwareness.getStates().has(member.clientID)).toBe(true);
  });

  it('drops presence for ids the app does not control: another member\'s and the person\'s own', () => {
    const s = setup();
    const hubAwareness = s.hub.subscribeFileAwareness(path);
    hubAwareness.setLocalState({ user: { name: 'Person' } });
    const memberId = 4242;
    const md = new Y.Doc();
    md.clientID = memberId;
    const member = new awarenessProtocol.Awareness(md);
    member.setLocalState({ user: { name: 'Bo' } });
    awarenessProtocol.applyAwarenessUpdate(hubAwareness, awarenessProtocol.encodeAwarenessUpdate(member, [memberId]), 'remote');

    // A forged update: move the member, remove the person (a later clock with a null state).
    const forged = new Y.Doc();
    forged.clientID = memberId;
    const f = new awarenessProtocol.Awareness(forged);
    f.setLocalState({ user: { name: 'Forged' } });
    f.setLocalState({ user: { name: 'Forged' }, cursor: 1 });
    f.setLocalState({ user: { name: 'Forged' }, cursor: 2 });
    s.sync(encodeFileAwareness(path, awarenessProtocol.encodeAwarenessUpdate(f, [memberId])));
    const removePerson = awarenessProtocol.modifyAwarenessUpdate(
      awarenessProtocol.encodeAwarenessUpdate(hubAwareness, [hubAwareness.clientID]),
      () => null,
    );
    s.sync(encodeFileAwareness(path, removePerson));
    expect(hubAwareness.getStates().get(memberId)).toEqual({ user: { name: 'Bo' } });
    expect(hubAwareness.getLocalState()).toEqual({ user: { name: 'Person' } });
    // while its own id in the same kind of update goes through
    s.sync(appPresence(99, { me: true }));
    expect(hubAwareness.getStates().get(99)).toEqual({ me: true });
  });

  it('removes the app\'s presence when the frame goes away', () => {
    const s = setup();
    const hubAwareness = s.hub.subscribeFileAwareness(path);
    s.sync(appPresence(555, { here: true }));
    expect(hubAwareness.getStates().has(555)).toBe(true);
    s.dispose();
    expect(hubAwareness.getStates().has(555)).toBe(false);
  });
});

// ---- requests ---------------------------------------------------------------

describe('requests', () => {
  const bytes = new Uint8Array([1, 2, 3, 4, 5, 6]);
  type Case = [string, Partial<AppSyncBridgeOptions>, Record<string, unknown>, Record<string, unknown>];
  const cases: Case[] = [
    ['deleteFile in the data folder', {}, { method: 'deleteFile', path: DATA + 'n.txt' }, { ok: true }],
    ['deleteFile of a blob path', {}, { method: 'deleteFile', path: DATA + 'p.png' }, { ok: false, error: 'out of scope' }],
    ['deleteFile of a Shared File', {}, { method: 'deleteFile', path: 'readme.md' }, { ok: false, error: 'out of scope' }],
    ['deleteFile that fails with a message', { performDelete: async () => { throw new Error('disk full'); } }, { method: 'deleteFile', path: DATA + 'n.txt' }, { ok: false, error: 'disk full' }],
    ['deleteFile that fails without one', { performDelete: async () => { throw {}; } }, { method: 'deleteFile', path: DATA + 'n.txt' }, { ok: false, error: 'delete failed' }],
    ['deleteFile without a path', {}, { method: 'deleteFile' }, { ok: false, error: 'unknown rpc' }],
    ['readBlob without blobs', { readBlob: undefined }, { method: 'readBlob', path: 'p.png' }, { ok: false, error: 'blobs unavailable' }],
    ['readBlob outside the scopes', {}, { method: 'readBlob', path: '_tqApps/other/data/p.png' }, { ok: false, error: 'out of scope' }],
    ['readBlob of a file without a blob', {}, { method: 'readBlob', path: 'p.png' }, { ok: false, error: 'not found' }],
    ['readBlob that fails', { readBlob: async () => { throw 0; } }, { method: 'readBlob', path: 'p.png' }, { ok: false, error: 'read failed' }],
    ['writeBlob without blobs', { writeBlob: undefined }, { method: 'writeBlob', path: DATA + 'p.png', data: bytes }, { ok: false, error: 'blobs unavailable' }],
    ['writeBlob outside the scopes', {}, { method: 'writeBlob', path: 'p.png', data: bytes }, { ok: false, error: 'out of scope' }],
    ['writeBlob in the data folder', {}, { method: 'writeBlob', path: DATA + 'p.png', data: bytes.buffer }, { ok: true }],
    ['writeBlob over the blob limit', { maxBlobBytes: 5 }, { method: 'writeBlob', path: DATA + 'p.png', data: bytes }, { ok: false, error: 'This file is over the 100MB limit for synced files.' }],
    ['writeBlob that fails', { writeBlob: async () => { throw new Error('no room'); } }, { method: 'writeBlob', path: DATA + 'p.png', data: bytes }, { ok: false, error: 'no room' }],
    ['writeBlob without data', {}, { method: 'writeBlob', path: DATA + 'p.png' }, { ok: false, error: 'unknown rpc' }],
    ['an unknown method', {}, { method: 'listFiles', path: DATA }, { ok: false, error: 'unknown rpc' }],
  ];
  it.each(cases)('%s', async (_n, over, msg, expected) => {
    const s = setup(over);
    const answer = await s.rpc({ id: 7, ...msg });
    expect(answer).toEqual({ type: 'tq-rpc-result', id: 7, ...expected });
    expect(s.frame.of('tq-rpc-result')).toHaveLength(1);
  });

  it('readBlob answers a fresh buffer with exactly the bytes', async () => {
    const big = new Uint8Array([9, 9, 1, 2, 3, 9]);
    const s = setup({ readBlob: async () => big.subarray(2, 5) });
    const answer = await s.rpc({ id: 1, method: 'readBlob', path: DATA + 'p.png' });
    expect(answer!.ok).toBe(true);
    expect(answer!.result).toBeInstanceOf(ArrayBuffer);
    expect(Array.from(new Uint8Array(answer!.result))).toEqual([1, 2, 3]);
  });

  it('writes what the app sent', async () => {
    const written: [string, number[]][] = [];
    const s = setup({ writeBlob: async (p, b) => void written.push([p, Array.from(b)]) });
    await s.rpc({ id: 2, method: 'writeBlob', path: DATA + 'p.png', data: bytes });
    expect(written).toEqual([[DATA + 'p.png', [1, 2, 3, 4, 5, 6]]]);
  });

  it.each<[string, unknown]>([
    ['a text id', '1'],
    ['no id', undefined],
    ['an infinite id', Infinity],
  ])('gives %s no answer', async (_n, id) => {
    const s = setup();
    expect(await s.rpc({ id, method: 'readBlob', path: 'p.png' })).toBeUndefined();
    expect(s.frame.posted).toEqual([]);
  });
});

// ---- links ------------------------------------------------------------------

describe('tq-open-external', () => {
  it.each<[string, unknown, string | null]>([
    ['an https link', 'https://example.com/a?b=1', 'https://example.com/a?b=1'],
    ['a mailto link', 'mailto:ada@example.com', 'mailto:ada@example.com'],
    ['a script URL', 'javascript:alert(1)', null],
    ['a file URL', 'file:///etc/passwd', null],
    ['https without a host', 'https:', null],
    ['5,000 characters', 'https://example.com/' + 'a'.repeat(4980), null],
    ['a control character', 'https://example.com/\u0007', null],
    ['not text', 42, null],
  ])('%s', async (_n, url, expected) => {
    const opened: string[] = [];
    const s = setup({ openExternal: (u) => void opened.push(u) });
    s.send({ type: 'tq-open-external', url });
    expect(opened).toEqual(expected ? [expected] : []);
    expect(s.frame.posted).toEqual([]);
  });
});
