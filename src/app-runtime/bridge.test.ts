// The runtime against the shell's real sync bridge: the two sides written
// apart must speak one protocol. Messages are copied as the window channel
// copies them and arrive as tasks of their own.
import { JSDOM } from 'jsdom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';
import { SHARED_READ_SCOPE, appDefaultGrants } from '../shared/app-scope.ts';
import { patchFileMeta } from '../shared/workspace-meta.ts';
import { createAppSyncBridge, textTooLargeMessage, type AppSyncBridgeOptions } from '../web/apps/app-sync-bridge.ts';
import { presenceColors } from '../web/lib/workspace-sync.ts';
import { FakeHub } from '../web/test-utils/fake-app-hub.ts';
import { createRuntime } from './runtime.ts';
import { makePage, until as untilWith } from './test-frame.ts';

const until = <T>(p: Promise<T>) => untilWith(p, (ms) => vi.advanceTimersByTimeAsync(ms), 400);
const ORIGIN = 'tqapp://0123456789abcdef0123456789abcdef';
const silent = { log() {}, info() {}, warn() {}, error() {}, debug() {} } as unknown as Console;

class Hub extends FakeHub {
  put(path: string, text: string): void {
    patchFileMeta(this.doc, path, { sizeBytes: text.length });
    this.subscribeFile(path).insert(0, text);
  }
}

function wire(over: Partial<AppSyncBridgeOptions> = {}) {
  const shell = new JSDOM('<!doctype html><body></body>').window;
  const page = makePage();
  const hub = new Hub();
  const blobs = new Map<string, Uint8Array>([['_tqApps/notes/data/pic.png', new Uint8Array([1, 2, 3])]]);
  const opened: string[] = [];
  // The frame's window as the shell sees it, and the shell's window as the frame sees it.
  const frameWindow = {
    postMessage(message: unknown, targetOrigin: string) {
      if (targetOrigin !== ORIGIN) throw new Error(`posted to ${targetOrigin}`);
      const copy = structuredClone(message);
      setTimeout(() => page.send(copy, parentWindow), 0);
    },
  };
  const parentWindow = {
    postMessage(message: unknown) {
      const copy = structuredClone(message);
      setTimeout(() => shell.dispatchEvent(new shell.MessageEvent('message', { data: copy, source: frameWindow as never, origin: ORIGIN })), 0);
    },
  };
  const dispose = createAppSyncBridge({
    getFrameWindow: () => frameWindow,
    hub,
    workspaceId: 'ws-1',
    dataPrefix: '_tqApps/notes/data/',
    scopes: appDefaultGrants('notes'),
    grants: [SHARED_READ_SCOPE],
    performDelete: async (path) => {
      hub.doc.getMap('fileMeta').delete(path);
    },
    readBlob: async (path) => blobs.get(path) ?? null,
    writeBlob: async (path, bytes) => {
      blobs.set(path, bytes);
    },
    getTheme: () => ({ mode: 'dark', vars: { '--tq-bg': '#000' } }),
    getUser: () => ({ id: 'u1', name: 'Ada', image: null }),
    openExternal: (url) => {
      opened.push(url);
    },
    // The person's click, which jsdom cannot give the shell's window.
    hasUserActivation: () => true,
    expectedOrigin: ORIGIN,
    ...over,
    shellWindow: shell as unknown as Window,
  });
  const { tq } = createRuntime({ win: page.win, parent: parentWindow, console: silent });
  return { hub, tq, page, blobs, opened, dispose };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('runtime and bridge together', () => {
  it('connect, read, write, watch, share blobs and refuse what the grants do not allow', async () => {
    const { hub, tq, blobs, opened, dispose } = wire();
    hub.put('plan.md', 'the plan');
    hub.put('_tqApps/notes/data/old.txt', 'old text');
    await until(tq.ready);
    expect(tq.workspaceId).toBe('ws-1');
    expect(tq.theme).toEqual({ mode: 'dark', vars: { '--tq-bg': '#000' } });
    expect(await until(tq.user)).toEqual({ id: 'u1', name: 'Ada', image: null });

    expect(await until(tq.granted.readFile('plan.md'))).toBe('the plan');
    expect(tq.grantedFiles().map((f) => [f.path, f.mode])).toEqual([['plan.md', 'read']]);
    await expect(until(tq.granted.writeFile('plan.md', 'x'))).rejects.toThrow('tq.granted: "plan.md" is not granted to this app');

    await until(tq.writeFile('old.txt', 'new text'));
    await vi.advanceTimersByTimeAsync(10);
    expect(hub.subscribeFile('_tqApps/notes/data/old.txt').toString()).toBe('new text');

    const seen: string[] = [];
    tq.watch('old.txt', (t) => seen.push(t));
    hub.subscribeFile('_tqApps/notes/data/old.txt').insert(0, '> ');
    await vi.advanceTimersByTimeAsync(10);
    expect(seen).toEqual(['new text', '> new text']);

    expect(Array.from(await until(tq.readBlob('pic.png')))).toEqual([1, 2, 3]);
    await until(tq.writeBlob('out.png', new Uint8Array([7, 8])));
    expect(Array.from(blobs.get('_tqApps/notes/data/out.png') ?? [])).toEqual([7, 8]);
    await expect(until(tq.readBlob('missing.png'))).rejects.toThrow('not found');

    await expect(until(tq.writeFile('../installed.json', 'x'))).rejects.toThrow(/outside this app's writable files/);
    expect(hub.files.has('_tqApps/notes/installed.json')).toBe(false);

    tq.openExternal('https://example.org/');
    tq.openExternal('javascript:alert(1)');
    await vi.advanceTimersByTimeAsync(10);
    expect(opened).toEqual(['https://example.org/']);
    dispose();
  });

  it('shares presence on a file both ways', async () => {
    const { hub, tq, dispose } = wire();
    await until(tq.ready);
    const path = '_tqApps/notes/data/live.txt';
    const mine = tq.subscribeFileAwareness('live.txt');
    await until(tq.whenFileSynced('live.txt'));
    mine.setLocalStateField('cursor', { anchor: 1 });
    await vi.advanceTimersByTimeAsync(10);
    const shellSide = hub.presence.get(path)!;
    // under the shell's person, whatever the app would call itself
    expect(shellSide.getStates().get(mine.clientID)).toEqual({ cursor: { anchor: 1 }, user: { id: 'u1', name: 'Ada', ...presenceColors('u1') } });

    const other = new awarenessProtocol.Awareness(new Y.Doc());
    other.setLocalStateField('user', 'Bo');
    awarenessProtocol.applyAwarenessUpdate(shellSide, awarenessProtocol.encodeAwarenessUpdate(other, [other.clientID]), 'remote');
    await vi.advanceTimersByTimeAsync(10);
    expect(mine.getStates().get(other.clientID)).toEqual({ user: 'Bo' });
    dispose();
  });

  it('settles a write only once the shell took it, and fails it with the shell\'s text when the shell refuses it', async () => {
    const { hub, tq, dispose } = wire({ maxFileStateBytes: 400 });
    hub.put('_tqApps/notes/data/cap.txt', 'small');
    await until(tq.ready);
    await until(tq.writeFile('cap.txt', 'fits'));
    expect(hub.text('_tqApps/notes/data/cap.txt')).toBe('fits');
    await expect(until(tq.writeFile('cap.txt', 'fits' + 'y'.repeat(2000)))).rejects.toThrow(textTooLargeMessage(400));
    expect(hub.text('_tqApps/notes/data/cap.txt')).toBe('fits');
    // a waiting applyDiff, made once the file's state arrives, fails the same way
    const ytext = tq.subscribeFile('cap.txt');
    await expect(until(tq.applyDiff(ytext, '', 'z'.repeat(3000)))).rejects.toThrow(textTooLargeMessage(400));
    dispose();
  });

  it.each<[string, string, RegExp]>([
    ['the empty path (the data folder itself)', '', /ends in "\/"/],
    ['a path with an empty folder name', 'a//b.txt', /empty folder name/],
  ])('rejects tq.writeFile of %s at once with the path rule', async (_n, path, why) => {
    const { hub, tq, dispose } = wire();
    await until(tq.ready);
    await expect(until(tq.writeFile(path, 'x'))).rejects.toThrow(why);
    expect([...hub.files.keys()].filter((p) => p.startsWith('_tqApps/notes/data/'))).toEqual([]);
    dispose();
  });

  it('fails a read of a file the shell will not open, with the shell\'s text', async () => {
    const { tq, dispose } = wire();
    await until(tq.ready);
    await expect(until(tq.granted.readFile('_TQAPPS/notes/installed.json'))).rejects.toThrow(/looks like one of the program's own folders/);
    dispose();
  });
});
