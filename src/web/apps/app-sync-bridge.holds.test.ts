// The app bridge against the real sync client on a stand-in service: what an
// app opens is held only while it uses it, and nothing it wrote is lost when
// it lets go at once.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';
import { SHARED_READ_SCOPE, appDefaultGrants } from '../../shared/app-scope.ts';
import { newSymmetricKey, sodiumReady } from '../../shared/crypto.ts';
import {
  FILE_CONTENT_KEY,
  MSG_FILE_SYNC,
  answerFileSync,
  encodeFileAwareness,
  encodeFileSub,
  encodeFileUnsub,
  encodeFileUpdate,
  messageKind,
} from '../../shared/sync-protocol.ts';
import type { WorkspaceSync } from '../lib/workspace-sync.ts';
import { twoRelayedDevices } from '../lib/sync/test-device-store.ts';
import { createAppSyncBridge } from './app-sync-bridge.ts';

const APP = 'notes';
const DATA = `_tqApps/${APP}/data/`;
const ORIGIN = 'tqapp://0123456789abcdef0123456789abcdef';
const SV = Y.encodeStateVector(new Y.Doc());

let KEY: Uint8Array;
beforeAll(async () => {
  await sodiumReady();
  KEY = newSymmetricKey();
});
afterEach(() => vi.useRealTimers());

/** Copies on this device: each database keeps every update of its document. */
/** An app frame on the writer's device, speaking to its sync client through the bridge. */
function appFrame(sync: WorkspaceSync) {
  /** The app's own copy of each file, kept current from what the bridge sends. */
  const docs = new Map<string, Y.Doc>();
  const docOf = (path: string) => {
    let doc = docs.get(path);
    if (!doc) docs.set(path, (doc = new Y.Doc()));
    return doc;
  };
  const frame = {
    postMessage: (message: unknown) => {
      const { type, data } = message as { type: string; data?: Uint8Array };
      if (type === 'tq-sync-frame' && data && messageKind(data) === MSG_FILE_SYNC) answerFileSync(data, docOf, () => {}, 'hub');
    },
  };
  const listeners = new Set<(e: MessageEvent) => void>();
  const shell = {
    addEventListener: (_t: 'message', l: (e: MessageEvent) => void) => void listeners.add(l),
    removeEventListener: (_t: 'message', l: (e: MessageEvent) => void) => void listeners.delete(l),
  };
  const dispose = createAppSyncBridge({
    getFrameWindow: () => frame,
    hub: sync,
    workspaceId: 'w',
    dataPrefix: DATA,
    scopes: appDefaultGrants(APP),
    grants: [SHARED_READ_SCOPE],
    performDelete: async () => {},
    getTheme: () => ({ mode: 'dark', vars: {} }),
    getUser: () => ({ id: 'u1', name: 'Ada', image: null }),
    expectedOrigin: ORIGIN,
    shellWindow: shell,
  });
  const send = (data: Uint8Array) => {
    for (const l of [...listeners]) l({ data: { type: 'tq-sync-frame', data }, source: frame, origin: ORIGIN } as MessageEvent);
  };
  const write = (path: string, text: string) => {
    const doc = docOf(path);
    let update: Uint8Array = new Uint8Array();
    const on = (u: Uint8Array) => (update = u);
    doc.on('update', on);
    doc.getText(FILE_CONTENT_KEY).insert(doc.getText(FILE_CONTENT_KEY).length, text);
    doc.off('update', on);
    send(encodeFileUpdate(path, update));
  };
  const presence = (path: string, clientID: number) => {
    const d = new Y.Doc();
    d.clientID = clientID;
    const a = new awarenessProtocol.Awareness(d);
    a.setLocalState({ cursor: 1 });
    send(encodeFileAwareness(path, awarenessProtocol.encodeAwarenessUpdate(a, [clientID])));
  };
  return {
    subscribe: (path: string) => send(encodeFileSub(path, SV)),
    unsubscribe: (path: string) => send(encodeFileUnsub(path)),
    write,
    presence,
    dispose,
  };
}

/** Two devices with copies of their own on one stand-in service; the app runs on the writer. */
async function twoDevices() {
  const { relay, writer, reader, settle, stop: stopDevices } = await twoRelayedDevices(KEY);
  const app = appFrame(writer.sync);
  const read = async (path: string) => {
    const text = reader.files.readFile(path);
    await vi.advanceTimersByTimeAsync(50);
    return text;
  };
  const stop = () => {
    app.dispose();
    stopDevices();
  };
  return { relay, writer, reader, app, settle, read, stop };
}

describe('the app bridge on the sync client', () => {
  it.each([
    ['a new file, written before its catch-up has come', false],
    ['a stored file opened again', true],
  ])("an app's write let go of at once reaches the service and the other device: %s", async (_n, stored) => {
    const d = await twoDevices();
    const path = `${DATA}note.md`;
    if (stored) {
      await d.writer.files.writeFile(path, 'first');
      await d.settle();
      expect(d.writer.sync.isFileOpen(path)).toBe(false);
    }
    d.app.subscribe(path);
    d.app.write(path, 'from the app');
    d.app.unsubscribe(path);
    await d.settle();
    expect([d.writer.sync.pendingSubmits(), d.writer.sync.isFileOpen(path)]).toEqual([0, false]);
    // The app's copy had not seen "first": the two are concurrent, in either order.
    const text = await d.read(path);
    expect([text.replace('first', ''), text.includes('first')]).toEqual(['from the app', stored]);
    d.stop();
  });

  it.each(['the app unsubscribes', 'the frame goes'])(
    'after an app used many files none stays open once %s; a screen\'s document stays open and current',
    async (ending) => {
      const d = await twoDevices();
      const paths = Array.from({ length: 30 }, (_, i) => `${DATA}f${i}.md`);
      for (const [i, p] of paths.entries()) await d.writer.files.writeFile(p, `note ${i}`);
      await d.settle();
      const screen = d.writer.sync.subscribeFile(paths[0]);
      for (const p of paths) d.app.subscribe(p);
      // The app edits each text once it has it.
      await vi.advanceTimersByTimeAsync(50);
      for (const [i, p] of paths.entries()) {
        d.app.write(p, ' edited');
        if (i % 3 === 0) d.app.presence(p, 1000 + i);
      }
      await d.settle();
      // Held while the app uses them, past the idle time.
      expect(paths.filter((p) => d.writer.sync.isFileOpen(p))).toEqual(paths);
      if (ending === 'the app unsubscribes') for (const p of paths) d.app.unsubscribe(p);
      else d.app.dispose();
      await d.settle();
      expect(paths.filter((p) => d.writer.sync.isFileOpen(p))).toEqual([paths[0]]);
      expect(d.writer.sync.fileDoc(paths[0])).toBe(screen.doc);
      expect(screen.toString()).toBe('note 0 edited');
      // The closed ones reached the service, and the screen's still follows the file.
      expect(await d.read(paths[29])).toBe('note 29 edited');
      const write = d.reader.files.writeFile(paths[0], 'changed on the other device');
      await d.settle();
      await write;
      expect(screen.toString()).toBe('changed on the other device');
      d.stop();
    },
  );

  it("an app's presence outlives a screen letting go of the file, and goes with the app's hold", async () => {
    const d = await twoDevices();
    const path = `${DATA}shared.md`;
    await d.writer.files.writeFile(path, 'text');
    d.writer.sync.subscribeFile(path);
    d.app.presence(path, 4242);
    const awareness = d.writer.sync.fileAwareness(path)!;
    expect(awareness.getStates().get(4242)).toMatchObject({ cursor: 1 });
    d.writer.sync.unsubscribeFile(path);
    await d.settle();
    expect(d.writer.sync.isFileOpen(path)).toBe(true);
    expect(d.writer.sync.fileAwareness(path)).toBe(awareness);
    expect(awareness.getStates().get(4242)).toMatchObject({ cursor: 1 });
    d.app.unsubscribe(path);
    expect(awareness.getStates().has(4242)).toBe(false);
    await d.settle();
    expect([d.writer.sync.isFileOpen(path), d.writer.sync.fileAwareness(path)]).toEqual([false, null]);
    d.stop();
  });
});
