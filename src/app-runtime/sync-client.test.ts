import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as decoding from 'lib0/decoding';
import * as Y from 'yjs';
import { SHELL_RPC_RESULT, SHELL_SYNC_CONFIG, SHELL_SYNC_ERROR, SHELL_SYNC_FRAME } from '../shared/app-messages.ts';
import * as awarenessProtocol from 'y-protocols/awareness';
import {
  FILE_CONTENT_KEY,
  MSG_FILE_SYNC,
  decodeFileAwareness,
  encodeFileAwareness,
  encodeFileUpdate,
  sendFileSyncStart,
} from '../shared/sync-protocol.ts';
import { createRuntime } from './runtime.ts';
import { SyncClient } from './sync-client.ts';
import { FakeShell, makePage, until as untilWith, type ShellOptions } from './test-frame.ts';

const until = <T>(p: Promise<T>) => untilWith(p, (ms) => vi.advanceTimersByTimeAsync(ms));

const silent = { log() {}, info() {}, warn() {}, error() {}, debug() {} } as unknown as Console;

async function connected(options: ShellOptions = {}) {
  const page = makePage();
  const shell = new FakeShell(page, options);
  const { tq } = createRuntime({ win: page.win, parent: page.parent, console: silent });
  await vi.advanceTimersByTimeAsync(1);
  await tq.ready;
  return { page, shell, tq, sync: tq.sync };
}

/** The inserted lengths of the kind 2 updates the frame sent for `path`, applied in order to a fresh document. */
function insertSizes(shell: FakeShell, path: string): number[] {
  const doc = new Y.Doc();
  const text = doc.getText(FILE_CONTENT_KEY);
  const sizes: number[] = [];
  for (const u of shell.updates.filter((x) => x.path === path)) {
    const before = text.length;
    Y.applyUpdate(doc, u.update);
    sizes.push(text.length - before);
  }
  return sizes;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('handshake', () => {
  it('asks at once and every 300 ms, ignores configs without a workspace id or from elsewhere, and takes the first usable one', async () => {
    const page = makePage();
    const client = new SyncClient({ win: page.win, parent: page.parent });
    const done = client.connect();
    expect(page.parent.ofType('tq-sync-ready')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(650);
    expect(page.parent.ofType('tq-sync-ready')).toHaveLength(3);
    page.send({ type: SHELL_SYNC_CONFIG, transport: 'broker', dataPrefix: '_tqApps/a/data/' });
    page.send({ type: SHELL_SYNC_CONFIG, workspaceId: 'other', transport: 'broker' }, { postMessage() {} });
    page.send({ type: SHELL_SYNC_CONFIG, workspaceId: 'ws', transport: 'direct' });
    expect(client.workspaceId).toBeNull();
    page.send({
      type: SHELL_SYNC_CONFIG,
      workspaceId: 'ws',
      transport: 'broker',
      dataPrefix: '_tqApps/a/data/',
      grants: [{ kind: 'shared', mode: 'read' }, { kind: 'prefix', prefix: '_tq/', mode: 'readwrite' }, 'junk'],
      mode: 'demo',
      user: { id: 'u1', name: 'Ada', image: 7 },
    });
    await done;
    expect(client.workspaceId).toBe('ws');
    expect(client.dataPrefix).toBe('_tqApps/a/data/');
    expect(client.grants).toEqual([{ kind: 'shared', mode: 'read' }]);
    expect(client.sessionMode).toBe('demo');
    expect(client.handshakeUser).toEqual({ id: 'u1', name: 'Ada', image: null });
    expect(await client.checkAuth()).toEqual({ id: 'u1', name: 'Ada', image: null });
    expect(client.connected).toBe(true);
    expect(client.mode).toBe('realtime');
    const asked = page.parent.ofType('tq-sync-ready').length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(page.parent.ofType('tq-sync-ready')).toHaveLength(asked);
  });

  it('gives up after 10 s with the timeout text, and the runtime rejects ready with it', async () => {
    const page = makePage();
    const errors: unknown[][] = [];
    const con = { ...silent, error: (...a: unknown[]) => errors.push(a) } as Console;
    const { tq } = createRuntime({ win: page.win, parent: page.parent, console: con });
    const seen = tq.ready.catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(10_000);
    const error = await seen;
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe('tq-sync: timed out waiting for host config');
    expect(errors[0][0]).toBe('[tq] failed to connect:');
    await expect(tq.readFile('a.txt')).rejects.toThrow('tq-sync: timed out waiting for host config');
    expect(tq.files()).toEqual([]);
  });

  it('fails without a workspace at top level', async () => {
    const page = makePage({ embedded: false });
    const client = new SyncClient({ win: page.win, parent: page.win as never });
    await expect(client.connect()).rejects.toThrow('No workspaceId provided');
  });

  it('emits mode-changed then connected, and announces files opened before the connection', async () => {
    const page = makePage();
    const shell = new FakeShell(page);
    const client = new SyncClient({ win: page.win, parent: page.parent });
    const events: unknown[] = [];
    client.on('mode-changed', (m) => events.push(['mode', m]));
    client.on('connected', () => events.push(['connected']));
    client.subscribeFile('_tqApps/notes/data/early.txt').insert(0, 'typed early');
    const synced = client.whenFileSynced('_tqApps/notes/data/early.txt');
    expect(page.parent.ofType('tq-sync-frame')).toHaveLength(0);
    await until(client.connect());
    expect(events).toEqual([['mode', 'realtime'], ['connected']]);
    expect(shell.subscribed).toEqual(['_tqApps/notes/data/early.txt']);
    await until(synced);
    // The edit made before the connection reached the shell in the answer to its step 1.
    expect(shell.text('_tqApps/notes/data/early.txt')).toBe('typed early');
  });
});

describe('requests', () => {
  it('numbers requests from 1, settles them by number in any order, and ignores unknown numbers', async () => {
    const { page, shell, tq } = await connected();
    shell.rpc = () => null;
    const first = tq.readBlob('a.png');
    const second = tq.deleteFile('b.txt');
    await vi.advanceTimersByTimeAsync(1);
    const rpcs = page.parent.ofType('tq-rpc');
    expect(rpcs.map((m) => [m.id, m.method, m.path])).toEqual([
      [1, 'readBlob', '_tqApps/notes/data/a.png'],
      [2, 'deleteFile', '_tqApps/notes/data/b.txt'],
    ]);
    page.send({ type: SHELL_RPC_RESULT, id: 99, ok: true });
    page.send({ type: SHELL_RPC_RESULT, id: 2, ok: false });
    page.send({ type: SHELL_RPC_RESULT, id: 1, ok: true, result: new Uint8Array([1, 2, 3]).buffer });
    expect(Array.from(await first)).toEqual([1, 2, 3]);
    await expect(second).rejects.toThrow('broker rpc failed');
    expect(tq.sync.rpcPending.size).toBe(0);
  });

  it('passes the shell\'s error text, and sends writeBlob a fresh buffer of exactly the bytes', async () => {
    const { page, shell, tq } = await connected();
    shell.rpc = (m) => (m.method === 'writeBlob' ? { ok: true } : { ok: false, error: 'not found' });
    await expect(until(tq.readBlob('missing.png'))).rejects.toThrow('not found');
    const big = new Uint8Array([9, 8, 7, 6, 5]);
    await until(tq.writeBlob('pic.png', big.subarray(1, 3)));
    const sent = page.parent.ofType('tq-rpc').find((m) => m.method === 'writeBlob')!;
    expect(sent.data).toBeInstanceOf(ArrayBuffer);
    expect(Array.from(new Uint8Array(sent.data as ArrayBuffer))).toEqual([8, 7]);
  });

  it.each([
    ['readBlob', (c: SyncClient) => c.readBlob('x.png'), 'readBlob is only available to sandboxed apps'],
    ['writeBlob', (c: SyncClient) => c.writeBlob('x.png', new Uint8Array(1)), 'writeBlob is only available to sandboxed apps'],
    ['deleteFile', (c: SyncClient) => c.deleteFile('x.txt'), 'not brokered'],
  ])('%s without the brokered transport fails', async (_name, call, text) => {
    const page = makePage();
    await expect(call(new SyncClient({ win: page.win, parent: page.parent }))).rejects.toThrow(text);
  });
});

describe('file documents', () => {
  it('resolves whenFileSynced only after the shell\'s step 2, and again waits after the file is closed', async () => {
    const { shell, sync } = await connected({ answerSubscriptions: false });
    const path = '_tqApps/notes/data/a.txt';
    const synced = vi.fn();
    void sync.whenFileSynced(path).then(synced);
    await vi.advanceTimersByTimeAsync(50);
    expect(synced).not.toHaveBeenCalled();
    shell.release();
    await vi.advanceTimersByTimeAsync(1);
    expect(synced).toHaveBeenCalled();
    sync.unsubscribeFile(path);
    const again = vi.fn();
    void sync.whenFileSynced(path).then(again);
    await vi.advanceTimersByTimeAsync(50);
    expect(again).not.toHaveBeenCalled();
  });

  it('reads an empty file as the empty text after 1,500 ms, and a file with text as soon as it arrives', async () => {
    const { shell, tq } = await connected();
    shell.put('_tqApps/notes/data/full.txt', 'hello');
    const empty = vi.fn();
    void tq.readFile('empty.txt').then(empty);
    await vi.advanceTimersByTimeAsync(1499);
    expect(empty).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(empty).toHaveBeenCalledWith('');
    const full = tq.readFile('full.txt');
    await vi.advanceTimersByTimeAsync(5);
    expect(await full).toBe('hello');
  });

  it('reads one file through every spelling of its path', async () => {
    const { shell, tq } = await connected();
    shell.put('_tqApps/notes/data/n.txt', 'one file');
    for (const spelling of ['n.txt', '/n.txt', './n.txt', '_tqApps/other/data/n.txt']) {
      const read = tq.readFile(spelling);
      await vi.advanceTimersByTimeAsync(5);
      expect(await read).toBe('one file');
    }
    expect(new Set(shell.subscribed)).toEqual(new Set(['_tqApps/notes/data/n.txt']));
  });

  it('reads and writes the draft-data folder when the draft runs', async () => {
    const { shell, tq } = await connected({ draft: true });
    const write = tq.writeFile('/notes.txt', 'draft text');
    await vi.advanceTimersByTimeAsync(5);
    await write;
    expect(shell.text('_tqApps/notes/draft-data/notes.txt')).toBe('draft text');
  });

  it('writes 300,000 characters into an empty file as three insert messages', async () => {
    const { shell, tq } = await connected();
    const write = tq.writeFile('big.txt', 'x'.repeat(300_000));
    await vi.advanceTimersByTimeAsync(5);
    await write;
    expect(insertSizes(shell, '_tqApps/notes/data/big.txt')).toEqual([131_072, 131_072, 37_856]);
    expect(shell.text('_tqApps/notes/data/big.txt')).toHaveLength(300_000);
  });

  it('keeps a surrogate pair whole across a piece boundary', async () => {
    const { shell, tq } = await connected();
    const text = 'a'.repeat(131_071) + '\u{1F600}' + 'b'.repeat(10);
    const write = tq.writeFile('emoji.txt', text);
    await vi.advanceTimersByTimeAsync(5);
    await write;
    expect(insertSizes(shell, '_tqApps/notes/data/emoji.txt')).toEqual([131_073, 10]);
    expect(shell.text('_tqApps/notes/data/emoji.txt')).toBe(text);
  });

  it('changes only the middle of three characters as one delete and one insert at position 1', async () => {
    const { shell, tq } = await connected();
    shell.put('_tqApps/notes/data/abc.txt', 'abc');
    const ytext = tq.subscribeFile('abc.txt');
    await until(tq.whenFileSynced('abc.txt'));
    const deltas: unknown[] = [];
    ytext.observe((e) => deltas.push(e.delta));
    await tq.applyDiff(ytext, 'abc', 'aXc');
    expect(deltas).toEqual([[{ retain: 1 }, { delete: 1 }], [{ retain: 1 }, { insert: 'X' }]]);
    await vi.advanceTimersByTimeAsync(5);
    expect(shell.text('_tqApps/notes/data/abc.txt')).toBe('aXc');
  });

  it('waits for a file\'s state before writing, so the write replaces the text instead of merging beside it', async () => {
    const { shell, tq } = await connected({ answerSubscriptions: false });
    shell.put('_tqApps/notes/data/w.txt', 'the text the app never saw');
    const write = tq.writeFile('w.txt', 'new text');
    await vi.advanceTimersByTimeAsync(3000);
    expect(shell.updates).toEqual([]);
    shell.release();
    await vi.advanceTimersByTimeAsync(5);
    await write;
    await vi.advanceTimersByTimeAsync(5);
    expect(shell.text('_tqApps/notes/data/w.txt')).toBe('new text');
    expect(tq.sync.getFileText('_tqApps/notes/data/w.txt')).toBe('new text');
  });

  it.each<[string, (tq: any) => Promise<unknown>]>([
    ['tq.writeFile', (tq) => tq.writeFile('gone.txt', 'new text')],
    ['a waiting tq.applyDiff', (tq) => tq.applyDiff(tq.subscribeFile('gone.txt'), '', 'mine')],
  ])('fails %s when the file is closed before its content arrives', async (_n, call) => {
    const { shell, tq } = await connected({ answerSubscriptions: false });
    shell.put('_tqApps/notes/data/gone.txt', 'kept');
    const write = call(tq);
    write.catch(() => {});
    await vi.advanceTimersByTimeAsync(5);
    tq.unsubscribeFile('gone.txt');
    await expect(until(write)).rejects.toThrow('[tq] "_tqApps/notes/data/gone.txt" was closed before its content arrived');
    expect(shell.updates).toEqual([]);
  });

  it.each<[string, (tq: any) => Promise<unknown>]>([
    ['tq.writeFile', (tq) => tq.writeFile('no.txt', 'x')],
    ['a waiting tq.applyDiff', (tq) => tq.applyDiff(tq.subscribeFile('no.txt'), '', 'x')],
    ['tq.readFile', (tq) => tq.readFile('no.txt')],
  ])('fails %s with the text of a shell that will not open the file', async (_n, call) => {
    const { page, tq } = await connected({ answerSubscriptions: false });
    const pending = call(tq);
    pending.catch(() => {});
    await vi.advanceTimersByTimeAsync(5);
    page.send({ type: SHELL_SYNC_ERROR, path: '_tqApps/notes/data/no.txt', error: 'This app has opened 1000 files, the most one app may while it runs.' });
    await expect(until(pending)).rejects.toThrow('[tq] This app has opened 1000 files, the most one app may while it runs.');
  });

  it('asks the shell to confirm writes with at most one request out and one waiting', async () => {
    const { page, shell, tq } = await connected();
    shell.put('_tqApps/notes/data/a.txt', '');
    shell.put('_tqApps/notes/data/b.txt', '');
    await until(tq.whenFileSynced('a.txt'));
    await until(tq.whenFileSynced('b.txt'));
    const before = page.parent.ofType('tq-rpc').length;
    const held: (() => void)[] = [];
    shell.rpc = () => null;
    const writes = ['1', '2', '3', '4'].map((t, i) => tq.writeFile(i % 2 ? 'a.txt' : 'b.txt', t));
    await vi.advanceTimersByTimeAsync(5);
    const flushes = () => page.parent.ofType('tq-rpc').slice(before).filter((m: any) => m.method === 'flush');
    expect(flushes()).toHaveLength(1);
    held.push(() => page.send({ type: SHELL_RPC_RESULT, id: (flushes()[0] as any).id, ok: true }));
    held.shift()!();
    await vi.advanceTimersByTimeAsync(5);
    expect(flushes()).toHaveLength(2);
    page.send({ type: SHELL_RPC_RESULT, id: (flushes()[1] as any).id, ok: true });
    await until(Promise.all(writes));
    expect(shell.text('_tqApps/notes/data/a.txt')).toBe('4');
  });

  it('makes a waiting applyDiff from the text as it arrived', async () => {
    const { shell, tq } = await connected({ answerSubscriptions: false });
    shell.put('_tqApps/notes/data/d.txt', 'arrived later');
    const ytext = tq.subscribeFile('d.txt');
    await vi.advanceTimersByTimeAsync(5);
    const edit = tq.applyDiff(ytext, '', 'mine');
    expect(ytext.toString()).toBe('');
    shell.release();
    await vi.advanceTimersByTimeAsync(5);
    await edit;
    expect(ytext.toString()).toBe('mine');
  });

  it.each([
    ['the install record', () => ['_tqApps/notes/installed.json', 'x']],
    ['the app\'s code', () => ['_tqApps/notes/code/1.0.0/index.html', 'x']],
    ['a Shared File (read only)', () => ['docs/readme.md', 'x']],
    ['a path leaving the data folder', () => ['_tqApps/notes/data/../installed.json', 'x']],
  ])('refuses at once a write to %s', async (_name, args) => {
    const { shell, sync } = await connected();
    const [path, text] = args();
    await expect(sync.writeFile(path, text)).rejects.toThrow(`[tq] "${path}" is outside this app's writable files`);
    expect(shell.subscribed).toEqual([]);
  });

  it.each([
    ['tq.writeFile', (tq: any) => tq.writeFile('../../installed.json', 'x')],
    ['tq.whenFileSynced', (tq: any) => tq.whenFileSynced('../secret.txt')],
  ])('%s of a path outside the scopes rejects at once', async (_name, call) => {
    const { tq } = await connected();
    await expect(call(tq)).rejects.toThrow(/is outside this app's/);
  });

  it('refuses a text write of a binary file, which the shell would never answer', async () => {
    const { tq } = await connected();
    await expect(tq.writeFile('photo.png', 'x')).rejects.toThrow('[tq] "_tqApps/notes/data/photo.png" is a binary file: use readBlob and writeBlob');
  });

  it('refuses a new file too large for one stored change without opening it, so no entry is made', async () => {
    const { shell, tq, sync } = await connected();
    sync.maxFileStateBytes = 1000;
    await expect(until(tq.writeFile('huge.txt', 'y'.repeat(1001)))).rejects.toThrow('[tq] "_tqApps/notes/data/huge.txt" would pass the 1000 B limit for one stored change');
    await vi.advanceTimersByTimeAsync(5);
    expect(shell.subscribed).not.toContain('_tqApps/notes/data/huge.txt');
    expect(shell.files.has('_tqApps/notes/data/huge.txt')).toBe(false);
  });

  it('refuses before applying anything a write that would outgrow one stored change', async () => {
    const { shell, tq, sync } = await connected();
    sync.maxFileStateBytes = 1000;
    shell.put('_tqApps/notes/data/cap.txt', 'small');
    const write = until(tq.writeFile('cap.txt', 'y'.repeat(2000)));
    await expect(write).rejects.toThrow('[tq] "_tqApps/notes/data/cap.txt" would pass the 1000 B limit for one stored change');
    // The refused write opened nothing: the file's state arrives for this subscription.
    const ytext = tq.subscribeFile('cap.txt');
    await expect(until(tq.applyDiff(ytext, 'small', 'z'.repeat(5000)))).rejects.toThrow(/limit for one stored change/);
    await vi.advanceTimersByTimeAsync(5);
    expect(shell.text('_tqApps/notes/data/cap.txt')).toBe('small');
    expect(ytext.toString()).toBe('small');
    await until(tq.writeFile('cap.txt', 'still fits'));
    await vi.advanceTimersByTimeAsync(5);
    expect(shell.text('_tqApps/notes/data/cap.txt')).toBe('still fits');
  });

  it('drops its copy of a file whose change the shell refused, and tells the app', async () => {
    const { page, shell, tq, sync } = await connected();
    shell.put('_tqApps/notes/data/r.txt', 'saved');
    const ytext = tq.subscribeFile('r.txt');
    await until(tq.whenFileSynced('r.txt'));
    const seen: unknown[] = [];
    tq.on('sync-error', (path: string, error: string) => seen.push([path, error]));
    page.send({ type: SHELL_SYNC_ERROR, path: '_tqApps/notes/data/other.txt', error: 'ignored: not open' });
    page.send({ type: SHELL_SYNC_ERROR, path: '_tqApps/notes/data/r.txt', error: 'too big' }, { postMessage() {} });
    expect(seen).toEqual([]);
    ytext.insert(0, 'unsaved ');
    page.send({ type: SHELL_SYNC_ERROR, path: '_tqApps/notes/data/r.txt', error: 'too big' });
    expect(seen).toEqual([['r.txt', 'too big']]);
    expect(sync.fileDocs.has('_tqApps/notes/data/r.txt')).toBe(false);
  });

  it('sends local edits but never echoes remote ones, and a "disk" edit also as changed outside', async () => {
    const { page, shell, sync } = await connected();
    const path = '_tqApps/notes/data/e.txt';
    const doc = sync.subscribeFileDoc(path);
    await until(sync.whenFileSynced(path));
    shell.updates.length = 0;
    shell.file(path).getText(FILE_CONTENT_KEY).insert(0, 'from someone');
    await vi.advanceTimersByTimeAsync(5);
    expect(sync.getFileText(path)).toBe('from someone');
    expect(shell.updates).toEqual([]);
    page.parent.clear();
    doc.transact(() => doc.getText(FILE_CONTENT_KEY).insert(0, '!'), 'disk');
    const kinds = page.parent.ofType('tq-sync-frame').map((m) => (m.data as Uint8Array)[0]);
    expect(kinds).toEqual([2, 6]);
  });

  it('closes a file: removes its presence, then unsubscribes, and forgets the document', async () => {
    const { page, sync } = await connected();
    const path = '_tqApps/notes/data/p.txt';
    const aw = sync.subscribeFileAwareness(path);
    aw.setLocalStateField('cursor', 3);
    page.parent.clear();
    sync.unsubscribeFile(path);
    const kinds = page.parent.ofType('tq-sync-frame').map((m) => (m.data as Uint8Array)[0]);
    expect(kinds).toEqual([5, 4]);
    expect(sync.fileDocs.has(path)).toBe(false);
    expect(sync.fileAwareness.has(path)).toBe(false);
  });

  it('sends only its own presence, and not the timeouts of other people\'s', async () => {
    const { page, sync } = await connected();
    const path = '_tqApps/notes/data/p2.txt';
    const aw = sync.subscribeFileAwareness(path);
    const other = new awarenessProtocol.Awareness(new Y.Doc());
    other.setLocalStateField('user', 'Bo');
    page.send({ type: SHELL_SYNC_FRAME, data: encodeFileAwareness(path, awarenessProtocol.encodeAwarenessUpdate(other, [other.clientID])) });
    expect(aw.getStates().get(other.clientID)).toEqual({ user: 'Bo' });
    page.parent.clear();
    awarenessProtocol.removeAwarenessStates(aw, [other.clientID], 'timeout');
    expect(page.parent.ofType('tq-sync-frame')).toEqual([]);
    aw.setLocalStateField('cursor', 1);
    const sent = page.parent.ofType('tq-sync-frame').map((m) => decodeFileAwareness(m.data as Uint8Array));
    expect(sent).toHaveLength(1);
    const seen = new awarenessProtocol.Awareness(new Y.Doc());
    awarenessProtocol.applyAwarenessUpdate(seen, sent[0].update, 'test');
    expect([...seen.getStates().keys()].filter((id) => id !== seen.clientID)).toEqual([aw.clientID]);
  });

  it('re-announces set presence when the connection comes up', async () => {
    const page = makePage();
    new FakeShell(page);
    const client = new SyncClient({ win: page.win, parent: page.parent });
    client.subscribeFileAwareness('_tqApps/notes/data/x.txt').setLocalStateField('user', 'Ada');
    client.subscribeFileAwareness('_tqApps/notes/data/y.txt');
    await until(client.connect());
    const kinds = page.parent.ofType('tq-sync-frame').map((m) => (m.data as Uint8Array)[0]);
    // Two subscriptions, the one set presence; then the answers to the shell's step 1s.
    expect(kinds.slice(0, 3)).toEqual([3, 3, 5]);
    expect(kinds.slice(3).every((k) => k === 2)).toBe(true);
  });

  it('emits changed outside for a kind 6 from the shell, with the app path through tq.on', async () => {
    const { page, tq } = await connected();
    const seen: string[] = [];
    tq.on('file-changed-externally', (p: string) => seen.push(p));
    page.send({ type: SHELL_SYNC_FRAME, data: new Uint8Array([6, 5, ...new TextEncoder().encode('_tqA/')]) });
    const path = '_tqApps/notes/data/z.txt';
    const bytes = new TextEncoder().encode(path);
    page.send({ type: SHELL_SYNC_FRAME, data: new Uint8Array([6, bytes.length, ...bytes]) });
    expect(seen).toEqual(['_tqA/', 'z.txt']);
  });

  it('ignores an update for a file it has not opened and raises on an unknown sync sub-type', async () => {
    const { sync } = await connected();
    const other = new Y.Doc();
    other.getText(FILE_CONTENT_KEY).insert(0, 'x');
    sync.handleMessage(encodeFileUpdate('_tqApps/notes/data/never.txt', Y.encodeStateAsUpdate(other)));
    expect(sync.fileDocs.has('_tqApps/notes/data/never.txt')).toBe(false);
    expect(() => sync.handleMessage(new Uint8Array([0, 9]))).toThrow('Unknown message type');
  });

  it('answers the shell\'s file step 1 with a step 2 of the frame\'s own edits', async () => {
    const { page, sync } = await connected({ answerSubscriptions: false });
    const path = '_tqApps/notes/data/s.txt';
    sync.subscribeFile(path).insert(0, 'frame side');
    page.parent.clear();
    const shellDoc = new Y.Doc();
    const sent: Uint8Array[] = [];
    sendFileSyncStart(shellDoc, path, (m) => sent.push(m));
    page.send({ type: SHELL_SYNC_FRAME, data: sent[0] });
    const answers = page.parent.ofType('tq-sync-frame').map((m) => m.data as Uint8Array);
    expect(answers).toHaveLength(1);
    const d = decoding.createDecoder(answers[0]);
    expect(decoding.readVarUint(d)).toBe(MSG_FILE_SYNC);
    expect(decoding.readVarString(d)).toBe(path);
    expect(decoding.readVarUint(d)).toBe(1);
    Y.applyUpdate(shellDoc, decoding.readVarUint8Array(d));
    expect(shellDoc.getText(FILE_CONTENT_KEY).toString()).toBe('frame side');
  });
});

describe('the workspace list', () => {
  it('observes the path list, delivering only when it changes', async () => {
    const { shell, sync } = await connected();
    shell.put('a.txt', 'a');
    await vi.advanceTimersByTimeAsync(5);
    const lists: string[][] = [];
    const stop = sync.observeFilePaths((paths) => lists.push([...paths].sort()));
    expect(lists).toEqual([['a.txt']]);
    shell.put('a.txt', 'a', { sizeBytes: 99 });
    shell.put('b.txt', 'b');
    await vi.advanceTimersByTimeAsync(5);
    expect(lists).toEqual([['a.txt'], ['a.txt', 'b.txt']]);
    expect(sync.getFileMeta('a.txt')).toEqual({ sizeBytes: 99, version: 1 });
    stop();
    shell.put('c.txt', 'c');
    await vi.advanceTimersByTimeAsync(5);
    expect(lists).toHaveLength(2);
  });
});
