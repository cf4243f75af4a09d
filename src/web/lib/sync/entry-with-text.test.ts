// A folder imported on one device while another watches the workspace: no
// device ever sees an imported file's entry before the service holds its
// text, and a device cut off or killed mid-import leaves no empty file
// anywhere, also while it stays down.

import 'fake-indexeddb/auto';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { generateIdentity, newSymmetricKey, sodiumReady } from '../../../shared/crypto.ts';
import { fileMetaMap, readFileId } from '../../../shared/workspace-meta.ts';
import { REMOTE_ORIGIN } from '../../../shared/e2ee-protocol.ts';
import { fakeRelay } from '../../diagnostics/fake-relay.ts';
import type { TestSocket } from '../../diagnostics/test-client.ts';
import { uploadFileList } from '../../import/import.ts';
import { unreachableSocket } from './test-sockets.ts';
import { done, settle } from './test-device-store.ts';
import { RELEASE_IDLE_MS } from './file-documents.ts';
import { makeWorkspaceFiles, type WorkspaceFiles } from '../workspace-files.ts';
import { WorkspaceSync, type SocketFactory } from '../workspace-sync.ts';

let KEY: Uint8Array;
beforeAll(async () => {
  await sodiumReady();
  KEY = newSymmetricKey();
});
afterEach(() => vi.useRealTimers());

type Relay = ReturnType<typeof fakeRelay>;

interface Device {
  sync: WorkspaceSync;
  files: WorkspaceFiles;
  /** The network goes for good, without a goodbye: what was not sent by now never is. */
  cut(): void;
  /** The connection breaks without a goodbye; the device connects again. */
  drop(): void;
}

let prefixes = 0;

/** A device keeping its copies in the page's own stores, under a prefix of its own. */
function device(relay: Relay, ws: string): Device {
  const sockets: TestSocket[] = [];
  let online = true;
  const sync = new WorkspaceSync({
    workspaceId: ws,
    dbPrefix: `tq-entry-${++prefixes}`,
    wsUrl: 'ws://svc/sync/w?token=t',
    encryption: { key: KEY, author: generateIdentity(), trustedSignKeys: null },
    pageEvents: null,
    createSocket: ((url: string) => {
      if (!online) return unreachableSocket('blob');
      const s = relay.createSocket(url);
      sockets.push(s);
      return s;
    }) as unknown as SocketFactory,
    log: () => {},
  });
  sync.start();
  return {
    sync,
    files: makeWorkspaceFiles(sync, ws, KEY, { deleteRemote: async () => {} }),
    cut() {
      online = false;
      this.drop();
    },
    drop() {
      for (const s of sockets.splice(0)) {
        s.close();
        s.readyState = 3;
        s.onclose?.({ code: 1006 });
      }
    },
  };
}


/** Every path under the folder and its text, as an agent reads it. */
async function textsOf(d: Device, prefix: string): Promise<Record<string, string>> {
  const out: Record<string, string> = {};
  for (const path of d.sync.getFilePaths().filter((p) => p.startsWith(prefix)).sort()) out[path] = await done(d.files.readFile(path));
  return out;
}

const FILES = 24;
const items = Array.from({ length: FILES }, (_, n) => ({
  path: `import/f${String(n).padStart(2, '0')}.md`,
  file: new Blob([`the text of imported file ${n}\n`.repeat(1 + (n % 3))]),
}));
const want = Object.fromEntries(items.map((it, n) => [it.path, `the text of imported file ${n}\n`.repeat(1 + (n % 3))]));

let workspaces = 0;

describe('a folder imported while another device watches', () => {
  // A busy service answers each file's catch-up later than a written file
  // stays open when nothing holds it: the text then waits in the closed copy.
  const slow = { fileCatchUpDelayMs: RELEASE_IDLE_MS + 2_000 };
  it.each([
    // what, cut off after this many files, the service's faults, whether some files got out before the cut
    ['the whole folder', null, {}, true],
    ['the importing device cut off for good after 3 files', 3, {}, false],
    ['the importing device cut off for good after 10 files', 10, {}, true],
    ['the importing device cut off for good after 21 files', 21, {}, true],
    ['the whole folder, the service slow to answer each file', null, slow, true],
    ['the service slow to answer each file, the importing device cut off after 10 files', 10, slow, false],
    ['the connection broken after 10 files and made again', null, {}, true, 10],
  ])('%s: no entry ever reaches the other device before the service holds its text, and none is left empty', async (_what, cutAfter, faults, someOut, dropAfter: number | null = null) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
    const relay = fakeRelay({ ...faults });
    const ws = `w${++workspaces}`;
    const a = device(relay, ws);
    const b = device(relay, ws);
    await settle();

    // Each entry b learns of, at the moment it arrives: does the service hold any of the file's text?
    const early: string[] = [];
    fileMetaMap(b.sync.doc).observe((event, tr) => {
      if (tr.origin !== REMOTE_ORIGIN) return;
      event.changes.keys.forEach((change, path) => {
        if (change.action !== 'add') return;
        const id = readFileId(b.sync.doc, path);
        if (!id || !relay.frames.get(id)?.length) early.push(path);
      });
    });

    const imported = uploadFileList(a.files, items, (n) => {
      if (n === cutAfter) a.cut();
      if (n === dropAfter) a.drop();
    });
    expect(await done(imported)).toEqual([]);
    await settle();
    expect(early).toEqual([]);
    // What the other devices hold is read from a service that answers at once.
    delete relay.faults.fileCatchUpDelayMs;

    // While the importing device stays down: every entry b and a fresh device list holds its whole text.
    const seen = await textsOf(b, 'import/');

    for (const [path, text] of Object.entries(seen)) expect([path, text]).toEqual([path, want[path]]);
    // A write is answered once this device's store holds it, before the service does: some of the files answered may not have got out.
    if (cutAfter === null) expect(Object.keys(seen)).toHaveLength(FILES);
    else if (someOut) expect(Object.keys(seen).length).toBeGreaterThan(0);
    const c = device(relay, ws);
    await settle();
    expect(await textsOf(c, 'import/')).toEqual(seen);
    for (const d of [a, b, c]) d.sync.stop();
  });
});
