// Two members' engines against the real service, the second one writing the
// moment both are connected: what it writes must reach the first one then,
// not only after some later event (another client connecting, a reconnect).

import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { startHarness, type Harness } from '../../service/test/harness.ts';
import { join, person } from '../../service/test/fixtures.ts';
import { sodiumReady, type Identity } from '../../src/shared/crypto.ts';
import { grantKeyToParticipants, resolveWorkspaceKey, rosterSignKeys } from '../../src/shared/e2ee-client.ts';
import { readFileMeta } from '../../src/shared/workspace-meta.ts';
import { serviceClientFor, type ServiceClient } from '../../src/web/lib/api.ts';
import { createIdentity } from '../../src/web/lib/passphrase.ts';
import { WorkspaceSync, syncSocketAddress } from '../../src/web/lib/workspace-sync.ts';
import { makeWorkspaceFiles, type WorkspaceFiles } from '../../src/web/lib/workspace-files.ts';

interface Member {
  token: string;
  id: string;
  api: ServiceClient;
  identity: Identity;
  key: Uint8Array;
}

let h: Harness;
let ws: string;
let alice: Member;
let bob: Member;
const running: WorkspaceSync[] = [];

const keyDeps = (api: ServiceClient) => ({
  api: api as any,
  isOnline: () => true,
  loadCachedKey: async () => null,
  cacheKey: async () => {},
  pinKey: async () => {},
});

async function member(tag: string) {
  const who = await person(h, tag);
  const api = serviceClientFor({ serverUrl: h.url, token: who.token });
  const { identity } = await createIdentity(who.id, 'a long enough passphrase', null, { api: api as any, saveIdentity: async () => {} });
  return { who, api, identity };
}

function engine(m: Member): { sync: WorkspaceSync; files: WorkspaceFiles; logs: string[] } {
  const logs: string[] = [];
  const sync = new WorkspaceSync({
    workspaceId: ws,
    wsUrl: syncSocketAddress(h.url, ws, m.token),
    encryption: {
      key: m.key,
      author: m.identity,
      trustedSignKeys: new Set<string>(),
      refreshTrustedKeys: async () => rosterSignKeys(await m.api.listWorkspaceKeys(ws)),
    },
    persistence: null,
    pageEvents: null,
    user: { id: m.id, name: m.id },
    log: (line) => logs.push(line),
  });
  running.push(sync);
  sync.start();
  return { sync, files: makeWorkspaceFiles(sync, ws, m.key, { deleteRemote: async () => {} }), logs };
}

const until = (fn: () => unknown) => vi.waitFor(fn, { timeout: 20_000, interval: 10 });
const ready = (s: WorkspaceSync) => until(() => expect(s.getState()).toMatchObject({ connected: true, workspaceLoaded: true }));

beforeAll(async () => {
  await sodiumReady();
  h = await startHarness();
  const ma = await member('alice');
  ws = (await ma.api.createWorkspace({ name: 'Early' }).then((r) => r.json())).id;
  const mb = await member('bob');
  await join(h, ma.who, ws, mb.who);
  const ra = await resolveWorkspaceKey(keyDeps(ma.api), ws, ma.who.id, ma.identity);
  const key = (ra as { wsKey: Uint8Array }).wsKey;
  await grantKeyToParticipants(ma.api, ws, key, ma.identity, false);
  const rb = await resolveWorkspaceKey(keyDeps(mb.api), ws, mb.who.id, mb.identity);
  alice = { token: ma.who.token, id: ma.who.id, api: ma.api, identity: ma.identity, key };
  bob = { token: mb.who.token, id: mb.who.id, api: mb.api, identity: mb.identity, key: (rb as { wsKey: Uint8Array }).wsKey };
});

afterAll(async () => {
  for (const s of running) s.destroy();
  await h?.close();
});

describe('a change written right after connecting', () => {
  it.each([
    ['a new file, the reader opening it when its entry arrives', false],
    ['a file the reader already has open', true],
  ])('reaches the other engine at once: %s', async (_n, openFirst) => {
    const path = `notes/early-${openFirst ? 'open' : 'new'}.md`;
    const a = engine(alice);
    if (openFirst) {
      // The reader has made the file and holds it open; the service has its entry.
      await a.sync.whenWorkspaceSynced();
      a.sync.subscribeFile(path);
      await a.sync.whenFileSynced(path);
      await until(() => expect(a.sync.pendingSubmits()).toBe(0));
    }
    const b = engine(bob);
    await Promise.all([ready(a.sync), ready(b.sync)]);
    await b.files.writeFile(path, 'written at once\n');
    await until(() => expect(readFileMeta(a.sync.doc, path)?.sizeBytes).toBe(16));
    a.sync.subscribeFile(path);
    await until(() => expect(a.sync.getFileText(path)).toBe("written at once\n"));
    // And the other way round, on the same fresh connections.
    await b.files.writeFile(path, 'written at once\nanswered\n');
    await until(() => expect(a.sync.getFileText(path)).toBe('written at once\nanswered\n'));
    await a.files.writeFile(path, 'written at once\nanswered\nand back\n');
    await until(() => expect(b.sync.getFileText(path)).toBe('written at once\nanswered\nand back\n'));
    for (const e of [a, b]) expect(e.logs).toEqual([]);
    a.sync.destroy();
    b.sync.destroy();
  }, 60_000);
});
