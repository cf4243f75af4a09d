// Two devices with copies of their own, cut off from a stand-in service and
// joined again in every order: what each wrote meanwhile is on both devices
// and at the service afterwards.

import 'fake-indexeddb/auto';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { generateIdentity, newSymmetricKey, sodiumReady } from '../../../shared/crypto.ts';
import { readFileId } from '../../../shared/workspace-meta.ts';
import { fakeRelay } from '../../diagnostics/fake-relay.ts';
import type { TestSocket } from '../../diagnostics/test-client.ts';
import { unreachableSocket } from './test-sockets.ts';
import { done, settle } from './test-device-store.ts';
import { makeWorkspaceFiles, type WorkspaceFiles } from '../workspace-files.ts';
import { WorkspaceSync, type SocketFactory } from '../workspace-sync.ts';

let KEY: Uint8Array;
beforeAll(async () => {
  await sodiumReady();
  KEY = newSymmetricKey();
});
afterEach(() => vi.useRealTimers());

interface Device {
  name: string;
  sync: WorkspaceSync;
  files: WorkspaceFiles;
  online: boolean;
  /** Cuts the device off: its socket drops and new ones fail until `join`. */
  cut(): void;
  /** Lets the device reach the service again and reconnects at once. */
  join(): void;
  /** Holds back what the service sends the device (it stays online) until `deliver`. */
  holdBack(): void;
  deliver(): void;
}

type Relay = ReturnType<typeof fakeRelay>;

let workspaces = 0;

/** Each device keeps its copies in the page's own stores, under a prefix of its own. */
function device(relay: Relay, ws: string, name: string, clientID: number): Device {
  const sockets: TestSocket[] = [];
  const d = {} as Device;
  let heldBack: (() => void)[] | null = null;
  const createSocket = (url: string): TestSocket => {
    if (d.online) {
      const s = relay.createSocket(url);
      sockets.push(s);
      // The relay reads the handler when it delivers: a held-back frame waits, in order.
      let onmessage: TestSocket['onmessage'] = null;
      Object.defineProperty(s, 'onmessage', {
        get: () =>
          onmessage &&
          ((e: { data: unknown }) => {
            const run = () => onmessage?.(e);
            if (heldBack) heldBack.push(run);
            else run();
          }),
        set: (h: TestSocket['onmessage']) => (onmessage = h),
      });
      return s;
    }
    return unreachableSocket('blob') as TestSocket;
  };
  // The workspace document's client decides which of two entries made at once keeps the path.
  const doc = new Y.Doc();
  doc.clientID = clientID;
  const sync = new WorkspaceSync({
    workspaceId: ws,
    doc,
    dbPrefix: `tq-${name}`,
    wsUrl: 'ws://svc/sync/w?token=t',
    encryption: { key: KEY, author: generateIdentity(), trustedSignKeys: null },
    pageEvents: null,
    createSocket: createSocket as unknown as SocketFactory,
    log: (m) => process.env.DBG && console.log(name, m),
  });
  Object.assign(d, {
    name,
    sync,
    files: makeWorkspaceFiles(sync, ws, KEY, { deleteRemote: async () => {} }),
    online: true,
    cut() {
      d.online = false;
      for (const s of sockets.splice(0)) {
        s.close();
        s.readyState = 3;
        s.onclose?.({ code: 1006 });
      }
    },
    join() {
      d.online = true;
      sync.forceReconnect();
    },
    holdBack() {
      heldBack ??= [];
    },
    deliver() {
      const queued = heldBack ?? [];
      heldBack = null;
      for (const run of queued) run();
    },
  });
  sync.start();
  return d;
}


/** `bKeeps`: of two entries made at once for one path, b's keeps it (its workspace client is the higher). */
async function twoDevices(bKeeps = true) {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
  const relay = fakeRelay();
  const ws = `w${++workspaces}`;
  const a = device(relay, ws, 'a', bKeeps ? 1 : 2);
  const b = device(relay, ws, 'b', bKeeps ? 2 : 1);
  await vi.advanceTimersByTimeAsync(50);
  await settle();
  return { relay, ws, a, b, stop: () => [a, b].forEach((d) => d.sync.stop()) };
}

/** Every path starting with `prefix` and its text, as the device reads them. */
async function textsOf(d: Device, prefix: string): Promise<Record<string, string>> {
  const out: Record<string, string> = {};
  for (const path of d.sync.getFilePaths().filter((p) => p.startsWith(prefix)).sort()) {
    // As a screen reads it: once the service's catch-up of the file has been applied.
    const text = d.sync.subscribeFile(path);
    const synced = d.sync.whenFileLoaded(path).then(() => d.sync.whenFileSynced(path));
    await done(synced);
    out[path] = d.sync.getFileText(path) ?? text.toString();
    d.sync.unsubscribeFile(path);
  }
  return out;
}

/** A third device that has never been here: what the service holds. */
async function fresh(relay: Relay, ws: string, prefix: string) {
  const c = device(relay, ws, 'c', 3);
  await settle();
  const texts = await textsOf(c, prefix);
  c.sync.stop();
  return texts;
}

type Order = 'a first' | 'b first' | 'both at once';
const ORDERS: Order[] = ['a first', 'b first', 'both at once'];

async function rejoin(a: Device, b: Device, order: Order) {
  if (order === 'both at once') {
    a.join();
    b.join();
  } else {
    const [first, second] = order === 'a first' ? [a, b] : [b, a];
    first.join();
    await settle();
    second.join();
  }
  await settle();
  await settle();
}

/** Adds `text` at the end of the file, as a screen or as a writer that lets go of it. */
async function write(d: Device, path: string, text: string, open: boolean) {
  if (open) {
    // A screen keeps the document open while the person types.
    const t = d.sync.subscribeFile(path);
    await done(d.sync.whenFileLoaded(path));
    t.insert(t.length, text);
  } else {
    const before = await done(d.files.readFile(path));
    await done(d.files.writeFile(path, before + text));
  }
}

const cases = ORDERS.flatMap((order) =>
  [true, false].flatMap((bKeeps) => [
    [order, bKeeps ? 'b keeps the path' : 'a keeps the path', 'the files let go after writing', bKeeps, false] as const,
    [order, bKeeps ? 'b keeps the path' : 'a keeps the path', 'the files left open in an editor', bKeeps, true] as const,
  ]),
);

describe('two devices offline create the same new path', () => {
  it.each(cases)('both texts survive, on both devices and at the service: %s, %s, %s', async (order, _k, _n, bKeeps, open) => {
    const { relay, ws, a, b, stop } = await twoDevices(bKeeps);
    a.cut();
    b.cut();
    await write(a, 'same-new.md', 'typed on a', open);
    await write(b, 'same-new.md', 'typed on b', open);
    await settle();
    await rejoin(a, b, order);

    const seenA = await textsOf(a, 'same-new');
    const seenB = await textsOf(b, 'same-new');
    expect(Object.values(seenA).sort()).toEqual(['typed on a', 'typed on b']);
    expect(seenB).toEqual(seenA);
    const names = Object.keys(seenA);
    expect(names).toContain('same-new.md');
    expect(names.find((p) => p !== 'same-new.md')).toMatch(/^same-new \(conflict [0-9a-f]{8}\)\.md$/);
    expect(await fresh(relay, ws, 'same-new')).toEqual(seenA);
    stop();
  });
});

describe('two devices online create the same new path at the same moment', () => {
  it.each([true, false])('each text stays in its own file, on both devices and at the service (b keeps the path: %s)', async (bKeeps) => {
    const { relay, ws, a, b, stop } = await twoDevices(bKeeps);
    await done(Promise.all([a.files.writeFile('same-new.md', 'typed on a'), b.files.writeFile('same-new.md', 'typed on b')]));
    await settle();
    await settle();

    const seenA = await textsOf(a, 'same-new');
    expect(Object.values(seenA).sort()).toEqual(['typed on a', 'typed on b']);
    expect(await textsOf(b, 'same-new')).toEqual(seenA);
    expect(await fresh(relay, ws, 'same-new')).toEqual(seenA);
    stop();
  });
});

describe('one device offline deletes a file the other edits offline', () => {
  const rows = ORDERS.flatMap((order) => [
    [order, 'the edit let go after writing', false] as const,
    [order, 'the edit left open in an editor', true] as const,
  ]);

  it.each(rows)('the edit is kept beside the old path on both devices and at the service: %s, %s', async (order, _n, open) => {
    const { relay, ws, a, b, stop } = await twoDevices();
    await done(a.files.writeFile('plan.md', 'first line\n'));
    await settle();
    expect(await textsOf(b, 'plan')).toEqual({ 'plan.md': 'first line\n' });
    const deleted = readFileId(a.sync.doc, 'plan.md')!;
    a.cut();
    b.cut();
    await done(a.files.deleteFile('plan.md'));
    await write(b, 'plan.md', 'edited on b\n', open);
    await settle();
    await rejoin(a, b, order);

    const kept = `plan (conflict ${deleted.slice(0, 8)}).md`;
    const want = { [kept]: 'first line\nedited on b\n' };
    expect(await textsOf(a, 'plan')).toEqual(want);
    expect(await textsOf(b, 'plan')).toEqual(want);
    expect(await fresh(relay, ws, 'plan')).toEqual(want);
    stop();
  });

  it('online, an edit written as the delete arrives is on both devices and at the service', async () => {
    const { relay, ws, a, b, stop } = await twoDevices();
    await done(a.files.writeFile('plan.md', 'first line\n'));
    await settle();
    expect(await textsOf(b, 'plan')).toEqual({ 'plan.md': 'first line\n' });
    await done(Promise.all([a.files.deleteFile('plan.md'), b.files.writeFile('plan.md', 'first line\nedited on b\n')]));
    await settle();
    await settle();
    const seen = await textsOf(b, 'plan');
    expect(Object.values(seen).some((t) => t.includes('edited on b'))).toBe(true);
    expect(await textsOf(a, 'plan')).toEqual(seen);
    expect(await fresh(relay, ws, 'plan')).toEqual(seen);
    stop();
  });

  it('a delete made after seeing the edit removes the file everywhere', async () => {
    const { relay, ws, a, b, stop } = await twoDevices();
    await done(a.files.writeFile('plan.md', 'first line\n'));
    await settle();
    await write(b, 'plan.md', 'edited on b\n', false);
    await settle();
    expect(await textsOf(a, 'plan')).toEqual({ 'plan.md': 'first line\nedited on b\n' });
    await done(a.files.deleteFile('plan.md'));
    await settle();
    for (const d of [a, b]) expect(d.sync.getFilePaths().filter((p) => p.startsWith('plan'))).toEqual([]);
    expect(await fresh(relay, ws, 'plan')).toEqual({});
    stop();
  });
});

describe('online, a delete and an edit cross', () => {
  type Order = 'delete first' | 'delete while the write waits' | 'write first';
  // How b had the file: just read (its document lingers open a while), read a while ago
  // (closed, its changes still followed), or shown in an editor.
  const rows: [string, string, Order, 'read just now' | 'read a while ago' | 'on screen'][] = [
    ['the delete arrives just before the write', 'read a moment before', 'delete first', 'read just now'],
    ['the delete arrives just before the write', 'shown in an editor', 'delete first', 'on screen'],
    ['the delete arrives while the write waits for the file', 'read a while before', 'delete while the write waits', 'read a while ago'],
    ['the write lands just before the delete arrives', 'read a moment before', 'write first', 'read just now'],
    ['the write lands just before the delete arrives', 'shown in an editor', 'write first', 'on screen'],
  ];

  it.each(rows)('the edit is kept, the same on both devices and at the service: %s, b %s', async (_o, _b, order, held) => {
    const { relay, ws, a, b, stop } = await twoDevices();
    await done(a.files.writeFile('plan.md', 'first line\n'));
    await settle();
    const deleted = readFileId(a.sync.doc, 'plan.md')!;
    if (held === 'on screen') {
      b.sync.subscribeFile('plan.md');
      await done(b.sync.whenFileLoaded('plan.md').then(() => b.sync.whenFileSynced('plan.md')));
    }
    expect(await done(b.files.readFile('plan.md'))).toBe('first line\n');
    if (held === 'read a while ago') await settle();
    const edited = 'first line\nedited on b\n';
    const framesOfDeleted = () => relay.frames.get(deleted)?.length ?? 0;
    let framesAfterDelete = 0;
    if (order === 'delete first') {
      await done(a.files.deleteFile('plan.md'));
      // The delete has reached b, and nothing else has happened there since.
      await vi.advanceTimersByTimeAsync(100);
      expect(b.sync.getFilePaths()).not.toContain('plan.md');
      framesAfterDelete = framesOfDeleted();
      await done(b.files.writeFile('plan.md', edited));
    } else if (order === 'delete while the write waits') {
      // b starts writing while the file is still there; the delete reaches it before the file's catch-up does.
      b.holdBack();
      await done(a.files.deleteFile('plan.md'));
      framesAfterDelete = framesOfDeleted();
      const writing = b.files.writeFile('plan.md', edited);
      await vi.advanceTimersByTimeAsync(100);
      expect(b.sync.getFilePaths()).toContain('plan.md');
      b.deliver();
      await done(writing);
    } else {
      // b writes before anything of the delete reaches it, and a deletes without having seen the write.
      b.holdBack();
      await done(a.files.deleteFile('plan.md'));
      await done(b.files.writeFile('plan.md', edited));
      b.deliver();
    }
    await settle();
    await settle();

    // Written after the path was gone, the text is a new file at the path, and nothing of it
    // went into the deleted file's document. Written into the file before the delete reached
    // b, the edit a had not seen is kept beside the path; the lines a had seen went with its
    // delete, which reached b first.
    const want = order === 'write first' ? { [`plan (conflict ${deleted.slice(0, 8)}).md`]: 'edited on b\n' } : { 'plan.md': edited };
    if (order !== 'write first') {
      expect(framesOfDeleted()).toBe(framesAfterDelete);
      expect(readFileId(b.sync.doc, 'plan.md')).not.toBe(deleted);
    }
    expect(await textsOf(b, 'plan')).toEqual(want);
    expect(await textsOf(a, 'plan')).toEqual(want);
    expect(await fresh(relay, ws, 'plan')).toEqual(want);
    stop();
  });
});

describe('online, a delete crosses edits of two other devices', () => {
  it('what either had written is kept in the one file kept beside the path, on every device and at the service', async () => {
    const { relay, ws, a, b, stop } = await twoDevices();
    const c = device(relay, ws, 'c2', 4);
    await settle();
    await done(a.files.writeFile('plan.md', 'first line\n'));
    await settle();
    const deleted = readFileId(a.sync.doc, 'plan.md')!;
    for (const d of [b, c]) expect(await done(d.files.readFile('plan.md'))).toBe('first line\n');
    // Each writes before anything of the other's write or of a's delete reaches it.
    b.holdBack();
    c.holdBack();
    await done(a.files.deleteFile('plan.md'));
    await done(b.files.writeFile('plan.md', 'first line\nfrom b\n'));
    await done(c.files.writeFile('plan.md', 'first line\nfrom c\n'));
    // b hears of the delete and keeps its edit first; c hears of b's edit, the delete and what b kept, in that order.
    b.deliver();
    await settle();
    c.deliver();
    await settle();
    await settle();

    const kept = `plan (conflict ${deleted.slice(0, 8)}).md`;
    const seen = await textsOf(c, 'plan');
    expect(Object.keys(seen)).toEqual([kept]);
    expect(seen[kept].split('\n').sort()).toEqual(['', 'from b', 'from c']);
    for (const d of [a, b]) expect(await textsOf(d, 'plan')).toEqual(seen);
    expect(await fresh(relay, ws, 'plan')).toEqual(seen);
    c.sync.stop();
    stop();
  });
});

describe('two devices offline rename one file to different names', () => {
  const rows = ORDERS.flatMap((order) => [
    [order, 'the same text under both', false] as const,
    [order, 'one renamed copy edited afterwards', true] as const,
  ]);

  it.each(rows)('every device ends with the same names: %s, %s', async (order, _n, edited) => {
    const { relay, ws, a, b, stop } = await twoDevices();
    await done(a.files.writeFile('note.md', 'some text\n'));
    await settle();
    expect(await textsOf(b, 'note')).toEqual({ 'note.md': 'some text\n' });
    a.cut();
    b.cut();
    await done(a.files.renameFile('note.md', 'n-from-a.md'));
    await done(b.files.renameFile('note.md', 'n-from-b.md'));
    if (edited) await write(b, 'n-from-b.md', 'more on b\n', false);
    await settle();
    await rejoin(a, b, order);

    // The name that sorts first stays; the other only while its text differs.
    const want = edited ? { 'n-from-a.md': 'some text\n', 'n-from-b.md': 'some text\nmore on b\n' } : { 'n-from-a.md': 'some text\n' };
    expect(await textsOf(a, 'n')).toEqual(want);
    expect(await textsOf(b, 'n')).toEqual(want);
    expect(await fresh(relay, ws, 'n')).toEqual(want);
    stop();
  });

  it.each(ORDERS)('renamed to the same name on both, one file stays at that name: %s', async (order) => {
    const { relay, ws, a, b, stop } = await twoDevices();
    await done(a.files.writeFile('note.md', 'some text\n'));
    await settle();
    expect(await textsOf(b, 'note')).toEqual({ 'note.md': 'some text\n' });
    a.cut();
    b.cut();
    await done(a.files.renameFile('note.md', 'n-both.md'));
    await done(b.files.renameFile('note.md', 'n-both.md'));
    await settle();
    await rejoin(a, b, order);
    const want = { 'n-both.md': 'some text\n' };
    expect(await textsOf(a, 'n')).toEqual(want);
    expect(await textsOf(b, 'n')).toEqual(want);
    expect(await fresh(relay, ws, 'n')).toEqual(want);
    stop();
  });
});

describe('two devices offline type at the same place', () => {
  // Which run comes first is up to the file documents' clients; the shared rule's own tests cover both.
  const rows = ORDERS.flatMap((order) => [
    [order, 'let go after writing', false] as const,
    [order, 'left open in an editor', true] as const,
  ]);

  it.each(rows)('a line typed without its end keeps its own line: %s, %s', async (order, _n, open) => {
    const { relay, ws, a, b, stop } = await twoDevices();
    await done(a.files.writeFile('log.md', 'line one\n'));
    await settle();
    expect(await textsOf(b, 'log')).toEqual({ 'log.md': 'line one\n' });
    a.cut();
    b.cut();
    await write(a, 'log.md', 'typed on a', open);
    await write(b, 'log.md', 'typed on b', open);
    await settle();
    await rejoin(a, b, order);

    const seen = await textsOf(a, 'log');
    expect(seen['log.md'].split('\n').sort()).toEqual(['line one', 'typed on a', 'typed on b']);
    expect(await textsOf(b, 'log')).toEqual(seen);
    expect(await fresh(relay, ws, 'log')).toEqual(seen);
    stop();
  });

  it.each(ORDERS)('text typed inside a line stays in that line: %s', async (order) => {
    const { relay, ws, a, b, stop } = await twoDevices();
    await done(a.files.writeFile('log.md', 'line one\n'));
    await settle();
    expect(await textsOf(b, 'log')).toEqual({ 'log.md': 'line one\n' });
    a.cut();
    b.cut();
    for (const [d, s] of [[a, 'A'], [b, 'B']] as const) {
      const t = d.sync.subscribeFile('log.md');
      await done(d.sync.whenFileLoaded('log.md'));
      t.insert(4, s);
    }
    await settle();
    await rejoin(a, b, order);
    const seen = await textsOf(a, 'log');
    expect(['lineAB one\n', 'lineBA one\n']).toContain(seen['log.md']);
    expect(await textsOf(b, 'log')).toEqual(seen);
    expect(await fresh(relay, ws, 'log')).toEqual(seen);
    stop();
  });
});
