// Two members' engines against the real service: keys from grants, text and
// a 5 MiB binary file, convergence, a member who joins later, and a service
// killed and started again in the middle that loses nothing acknowledged.
// The service runs as a child process so the kill is a real one.

import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join as joinPath } from 'node:path';
import { FAST_ARGON2, type Harness } from '../../service/test/harness.ts';
import { join, uniqueEmail, type Person } from '../../service/test/fixtures.ts';
import { openDb } from '../../service/src/db.ts';
import '../../service/src/modules.ts';
import { createSession, createUser } from '../../service/src/users.ts';
import { bytesEqual, sodiumReady, type Identity } from '../../src/shared/crypto.ts';
import { grantKeyToParticipants, resolveWorkspaceKey, rosterSignKeys } from '../../src/shared/e2ee-client.ts';
import { createBlobStore } from '../../src/shared/blob-upload.ts';
import { readFileMeta } from '../../src/shared/workspace-meta.ts';
import { serviceClientFor, type ServiceClient } from '../../src/web/lib/api.ts';
import { createIdentity } from '../../src/web/lib/passphrase.ts';
import { WorkspaceSync, syncSocketAddress } from '../../src/web/lib/workspace-sync.ts';
import { makeWorkspaceFiles, type WorkspaceFiles } from '../../src/web/lib/workspace-files.ts';
import { listeningUrl } from '../../service/test/child-service.ts';

interface Engine {
  who: Person;
  api: ServiceClient;
  identity: Identity;
  key: Uint8Array;
  sync: WorkspaceSync;
  files: WorkspaceFiles;
  logs: string[];
}

let dataDir: string;
let db: ReturnType<typeof openDb>;
let base = '';
let ws: string;
let service: ChildProcess | null = null;
const engines: Engine[] = [];

/** Starts the service on the given port (0: any) over the test's data folder. */
function startService(port: number): Promise<string> {
  const main = joinPath(import.meta.dirname, '../../service/src/main.ts');
  const child = spawn(process.execPath, [main, 'start', '--data', dataDir, '--port', String(port)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  service = child;
  return listeningUrl(child);
}

async function killService(): Promise<void> {
  const child = service;
  if (!child || child.exitCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGKILL');
  await gone;
}

/** The parts of the service's test harness that the invitation helper uses. */
function harness(): Harness {
  return {
    url: base,
    running: { app: { db } },
    async call(token: string | null, method: string, path: string, body?: unknown) {
      const headers: Record<string, string> = {};
      if (token) headers.authorization = `Bearer ${token}`;
      if (body !== undefined) headers['content-type'] = 'application/json';
      const r = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await r.text();
      let json: any = null;
      try {
        json = JSON.parse(text);
      } catch {
        /* not JSON */
      }
      return { status: r.status, json, text };
    },
  } as unknown as Harness;
}

async function person(tag: string): Promise<Person> {
  const email = uniqueEmail(tag);
  const u = await createUser(db, { email, password: 'correct horse', name: tag, emailVerified: true }, FAST_ARGON2);
  return { id: u.id, token: createSession(db, u.id, 'test').token, email };
}

const keyDeps = (api: ServiceClient) => ({
  api: api as any,
  isOnline: () => true,
  loadCachedKey: async () => null,
  cacheKey: async () => {},
  pinKey: async () => {},
});

async function member(tag: string): Promise<{ who: Person; api: ServiceClient; identity: Identity }> {
  const who = await person(tag);
  const api = serviceClientFor({ serverUrl: base, token: who.token });
  const { identity } = await createIdentity(who.id, 'a long enough passphrase', null, {
    api: api as any,
    saveIdentity: async () => {},
  });
  return { who, api, identity };
}

function engine(m: { who: Person; api: ServiceClient; identity: Identity }, key: Uint8Array): Engine {
  const logs: string[] = [];
  const trusted = async () => rosterSignKeys(await m.api.listWorkspaceKeys(ws));
  const sync = new WorkspaceSync({
    workspaceId: ws,
    wsUrl: syncSocketAddress(base, ws, m.who.token),
    encryption: { key, author: m.identity, trustedSignKeys: new Set<string>(), refreshTrustedKeys: trusted },
    persistence: null,
    pageEvents: null,
    user: { id: m.who.id, name: m.who.email },
    log: (line) => logs.push(line),
  });
  const blobs = createBlobStore({
    transport: {
      getFileUploadUrl: m.api.getFileUploadUrl,
      recordBlob: m.api.recordBlob,
      getFileDownloadUrl: m.api.getFileDownloadUrl,
      fetch: (url, o) => fetch(url, o as RequestInit),
    },
    cache: null,
    log: (line) => logs.push(line),
  });
  const files = makeWorkspaceFiles(sync, ws, key, { blobs, deleteRemote: m.api.deleteFile });
  sync.start();
  const e = { ...m, key, sync, files, logs };
  engines.push(e);
  return e;
}

const until = (fn: () => unknown, timeout = 45_000) => vi.waitFor(fn, { timeout, interval: 25 });
const settled = (e: Engine) => until(() => expect(e.sync.pendingSubmits()).toBe(0));

function bigBytes(n: number): Uint8Array {
  const out = new Uint8Array(n);
  let x = 12345;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

beforeAll(async () => {
  await sodiumReady();
  dataDir = mkdtempSync(joinPath(tmpdir(), 'tq-engine-it-'));
  db = openDb(dataDir);
  base = await startService(0);
});

afterAll(async () => {
  for (const e of engines) e.sync.destroy();
  await killService();
  db?.close();
  rmSync(dataDir, { recursive: true, force: true });
});

describe('two members, one workspace, the real service', () => {
  it('converge on text and a 5 MiB binary file, catch up a late member, and survive a restart', async () => {
    const ma = await member('alice');
    ws = (await ma.api.createWorkspace({ name: 'Shared' }).then((r) => r.json())).id;
    const mb = await member('bob');
    await join(harness(), ma.who, ws, mb.who);

    // Alice makes the first key; Bob gets it through a grant.
    const ra = await resolveWorkspaceKey(keyDeps(ma.api), ws, ma.who.id, ma.identity);
    expect(ra.kind).toBe('ready');
    const keyA = (ra as { wsKey: Uint8Array }).wsKey;
    expect(await resolveWorkspaceKey(keyDeps(mb.api), ws, mb.who.id, mb.identity)).toEqual({ kind: 'waiting' });
    await grantKeyToParticipants(ma.api, ws, keyA, ma.identity, false);
    const rb = await resolveWorkspaceKey(keyDeps(mb.api), ws, mb.who.id, mb.identity);
    const keyB = (rb as { wsKey: Uint8Array }).wsKey;
    expect(bytesEqual(keyA, keyB)).toBe(true);

    const a = engine(ma, keyA);
    const b = engine(mb, keyB);
    await until(() => expect(a.sync.getState().connected && b.sync.getState().connected).toBe(true));

    await a.files.writeFile('notes/plan.md', 'first line\n');
    const big = bigBytes(5 * 1024 * 1024);
    await a.files.writeBlob('media/archive.zip', big);
    await until(() => expect(readFileMeta(b.sync.doc, 'media/archive.zip')?.plainHash).toBeTruthy());
    expect(await b.files.readFile('notes/plan.md')).toBe('first line\n');
    expect(bytesEqual((await b.files.readBlob('media/archive.zip'))!, big)).toBe(true);

    await b.files.writeFile('notes/plan.md', 'first line\nbob was here\n');
    await until(() => expect(a.sync.getFileText('notes/plan.md')).toBe('first line\nbob was here\n'));
    await Promise.all([settled(a), settled(b)]);

    // The service is killed; both keep editing; it comes back on the same port and data.
    const port = Number(new URL(base).port);
    await killService();
    await until(() => expect(a.sync.getState().connected || b.sync.getState().connected).toBe(false));
    await a.files.writeFile('notes/plan.md', 'first line\nbob was here\nalice offline\n');
    await b.files.writeFile('notes/bob.md', 'written while the service was down');
    await startService(port);
    // The network coming back is what forces a reconnect in the page; should
    // that attempt fail, the back-off tries again.
    a.sync.forceReconnect();
    b.sync.forceReconnect();
    await until(() => expect(a.sync.getState().connected && b.sync.getState().connected).toBe(true));
    await until(() => expect(b.sync.getFileText('notes/plan.md')).toBe('first line\nbob was here\nalice offline\n'));
    await until(() => expect(readFileMeta(a.sync.doc, 'notes/bob.md')?.sizeBytes).toBeGreaterThan(0));
    expect(await a.files.readFile('notes/bob.md')).toBe('written while the service was down');
    await Promise.all([settled(a), settled(b)]);

    // A third member joins later and catches up on everything, before and after the restart.
    const mc = await member('carol');
    await join(harness(), ma.who, ws, mc.who);
    await grantKeyToParticipants(ma.api, ws, keyA, ma.identity, false);
    const rc = await resolveWorkspaceKey(keyDeps(mc.api), ws, mc.who.id, mc.identity);
    const c = engine(mc, (rc as { wsKey: Uint8Array }).wsKey);
    await until(() => expect(c.sync.getFilePaths().sort()).toEqual(['media/archive.zip', 'notes/bob.md', 'notes/plan.md']));
    expect(await c.files.readFile('notes/plan.md')).toBe('first line\nbob was here\nalice offline\n');
    expect(await c.files.readFile('notes/bob.md')).toBe('written while the service was down');
    expect(bytesEqual((await c.files.readBlob('media/archive.zip'))!, big)).toBe(true);

    for (const e of [a, b, c]) {
      expect(e.sync.getState()).toMatchObject({ decryptFailed: false, submitRejected: false, rollbackDetected: false });
      expect(e.logs.filter((l) => l.includes('[files]'))).toEqual([]);
    }
  }, 180_000);
});
