// The world the seat-mode integration tests run in: the real service on a
// loopback port, the bundled agent tools, an owner with an identity and a
// workspace whose key they hold, and the owner's engine as a second peer.

import { expect } from 'vitest';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from '../../service/src/server.ts';
import { createSession, createUser } from '../../service/src/users.ts';
import { FAST_ARGON2 } from '../../service/test/harness.ts';
import { sodiumReady, type Identity } from '../../src/shared/crypto.ts';
import { resolveWorkspaceKey, rosterSignKeys } from '../../src/shared/e2ee-client.ts';
import { createBlobStore } from '../../src/shared/blob-upload.ts';
import { serviceClientFor, type ServiceClient } from '../../src/web/lib/api.ts';
import { createIdentity } from '../../src/web/lib/passphrase.ts';
import { WorkspaceSync, syncSocketAddress } from '../../src/web/lib/workspace-sync.ts';
import { makeWorkspaceFiles, type WorkspaceFiles } from '../../src/web/lib/workspace-files.ts';
import { NODE, buildBundles } from '../../src/cli/testing/bundle.ts';

export interface SeatWorld {
  running: Awaited<ReturnType<typeof startServer>>;
  dataDir: string;
  home: string;
  bundles: Awaited<ReturnType<typeof buildBundles>>;
  base: string;
  ws: string;
  wsKey: Uint8Array;
  owner: { id: string; token: string; api: ServiceClient; identity: Identity };
}

export type SeatEngine = { sync: WorkspaceSync; files: WorkspaceFiles };

/** A JSON call to the service with a bearer token; a status outside 2xx throws with the answer. */
export async function callService(base: string, token: string, method: string, path: string, body?: unknown) {
  const headers: Record<string, string> = { authorization: `Bearer ${token}` };
  if (body !== undefined) headers['content-type'] = 'application/json';
  const r = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const json = await r.json().catch(() => null);
  if (r.status < 200 || r.status > 299) throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(json)}`);
  return json;
}

export const until = async (fn: () => void | Promise<void>, timeout = 20_000) => {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      await fn();
      return;
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
};

/** Runs the bundled tq-mcp with the given calls sent at once, and returns the answers by id once its input has ended. */
export function runMcpCalls(
  script: string,
  options: { cwd?: string; env: Record<string, string | undefined> },
  calls: { id: number; name: string; arguments: unknown }[],
): Promise<Map<number, any>> {
  return new Promise((resolve, reject) => {
    const child = spawn(NODE, [script], { cwd: options.cwd, env: { ...process.env, ...options.env } });
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('close', () => {
      const answers = new Map<number, any>();
      for (const line of out.split('\n').filter(Boolean)) {
        const msg = JSON.parse(line);
        answers.set(msg.id, msg.result);
      }
      resolve(answers);
    });
    for (const c of calls) {
      child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: c.id, method: 'tools/call', params: { name: c.name, arguments: c.arguments } }) + '\n');
    }
    // Input ends at once: the server must still finish the calls and end its session after the acknowledgements.
    child.stdin.end();
  });
}

/** Starts the service, bundles the tools, and creates the owner "Ada" with the workspace "Field notes" and its key. */
export async function startSeatWorld(prefix: string): Promise<SeatWorld> {
  await sodiumReady();
  const dataDir = mkdtempSync(join(tmpdir(), `${prefix}-`));
  const home = mkdtempSync(join(tmpdir(), `${prefix}-home-`));
  // Sessions made in this process keep their pinned keys here, not in the real home.
  process.env.TQ_SEATS_DIR = join(home, 'seats');
  const bundles = await buildBundles();
  // The service hands out the very tool bundles the tests run, as it hands out the build's.
  const running = await startServer({ dataDir, port: 0, host: '127.0.0.1', argon2: FAST_ARGON2, toolsDir: bundles.dir });
  const base = running.url.replace(/\/$/, '');

  const u = await createUser(running.app.db, { email: 'admin@x.io', password: 'correct horse', name: 'Ada', emailVerified: true }, FAST_ARGON2);
  const token = createSession(running.app.db, u.id, 'test').token;
  const api = serviceClientFor({ serverUrl: base, token });
  const { identity } = await createIdentity(u.id, 'a long enough passphrase', null, { api: api as any, saveIdentity: async () => {} });
  const ws = (await api.createWorkspace({ name: 'Field notes' }).then((r) => r.json())).id;
  const resolved = await resolveWorkspaceKey(
    { api: api as any, isOnline: () => true, loadCachedKey: async () => null, cacheKey: async () => {}, pinKey: async () => {} },
    ws,
    u.id,
    identity,
  );
  if (resolved.kind !== 'ready') throw new Error('owner has no key');
  return { running, dataDir, home, bundles, base, ws, wsKey: resolved.wsKey, owner: { id: u.id, token, api, identity } };
}

/** The owner's own client, the engine the web client runs, connected as the second peer. */
export async function startOwnerEngine(world: SeatWorld): Promise<SeatEngine> {
  const { base, ws, wsKey, owner } = world;
  const { api } = owner;
  const sync = new WorkspaceSync({
    workspaceId: ws,
    wsUrl: syncSocketAddress(base, ws, owner.token),
    encryption: {
      key: wsKey,
      author: owner.identity,
      trustedSignKeys: new Set<string>(),
      refreshTrustedKeys: async () => rosterSignKeys(await api.listWorkspaceKeys(ws)),
    },
    persistence: null,
    pageEvents: null,
    user: { id: owner.id, name: 'Ada' },
    log: () => {},
  });
  const blobs = createBlobStore({
    transport: {
      getFileUploadUrl: api.getFileUploadUrl,
      recordBlob: api.recordBlob,
      getFileDownloadUrl: api.getFileDownloadUrl,
      fetch: (url, o) => fetch(url, o as RequestInit),
    },
    cache: null,
    log: () => {},
  });
  const engine = { sync, files: makeWorkspaceFiles(sync, ws, wsKey, { blobs, deleteRemote: api.deleteFile }) };
  sync.start();
  await until(() => expect(sync.getState().connected).toBe(true));
  return engine;
}

/** Stops the engine and the service and removes the folders; safe after a start that failed half-way. */
export async function closeSeatWorld(world: SeatWorld | undefined, engine: SeatEngine | undefined, extraDirs: (string | undefined)[] = []) {
  engine?.sync.destroy();
  await world?.running.close();
  for (const d of [world?.dataDir, world?.home, ...extraDirs]) if (d) rmSync(d, { recursive: true, force: true });
  if (world?.bundles) rmSync(world.bundles.dir, { recursive: true, force: true });
}
