// The agent tools in seat mode against the real service: an admin mints a
// seat (a fresh identity, the seat's record on the service, a grant of the
// workspace key sealed to the seat), the bundled `tq` and `tq-mcp` write and
// read with it, end-to-end encrypted, and a member's engine sees the same
// files. A seat without a grant and a revoked seat fail with clear messages.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from '../../service/src/server.ts';
import { createSession, createUser } from '../../service/src/users.ts';
import { FAST_ARGON2 } from '../../service/test/harness.ts';
import { decodeAgentCredential, encodeAgentCredential } from '../../src/shared/agent-seat.ts';
import { bytesEqual, generateIdentity, publicIdentity, sodiumReady, type Identity } from '../../src/shared/crypto.ts';
import { resolveWorkspaceKey, rosterSignKeys } from '../../src/shared/e2ee-client.ts';
import { makeWorkspaceKeyGrant } from '../../src/shared/e2ee-keys.ts';
import { createBlobStore } from '../../src/shared/blob-upload.ts';
import { readFileMeta } from '../../src/shared/workspace-meta.ts';
import { serviceClientFor, type ServiceClient } from '../../src/web/lib/api.ts';
import { createIdentity } from '../../src/web/lib/passphrase.ts';
import { WorkspaceSync, syncSocketAddress } from '../../src/web/lib/workspace-sync.ts';
import { makeWorkspaceFiles, type WorkspaceFiles } from '../../src/web/lib/workspace-files.ts';
import { NODE, buildBundles, runTool } from '../../src/cli/testing/bundle.ts';
import { SEAT_NOT_GRANTED_MESSAGE } from '../../src/cli/seat-keys.ts';
import { SeatSession } from '../../src/cli/seat-session.ts';

let running: Awaited<ReturnType<typeof startServer>>;
let dataDir: string;
let home: string;
let bundles: Awaited<ReturnType<typeof buildBundles>>;
let base = '';
let ws = '';
let owner: { id: string; token: string; api: ServiceClient; identity: Identity };
let wsKey: Uint8Array;
let engine: { sync: WorkspaceSync; files: WorkspaceFiles };

async function call(token: string, method: string, path: string, body?: unknown) {
  const headers: Record<string, string> = { authorization: `Bearer ${token}` };
  if (body !== undefined) headers['content-type'] = 'application/json';
  const r = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const json = await r.json().catch(() => null);
  if (r.status < 200 || r.status > 299) throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(json)}`);
  return json;
}

/** What an admin's client does to mint a seat: a fresh identity, the seat's record, and (unless told not to) its key grant. */
async function mintSeat(name: string, grant = true): Promise<{ credential: string; seatId: string }> {
  const identity = generateIdentity();
  const pub = publicIdentity(identity);
  const minted = await call(owner.token, 'POST', `/api/workspaces/${ws}/agent-seats`, {
    name,
    boxPublicKey: pub.boxPublicKey,
    signPublicKey: pub.signPublicKey,
  });
  if (grant) {
    const wrappedKey = makeWorkspaceKeyGrant(wsKey, pub, ws, owner.identity);
    const stored = await call(owner.token, 'POST', `/api/workspaces/${ws}/keygrants`, {
      grants: [{ userId: minted.seat.userId, wrappedKey }],
    });
    expect(stored.stored).toBe(1);
  }
  const credential = encodeAgentCredential({ v: 1, api: base, workspaceId: ws, token: minted.token, identity });
  return { credential, seatId: minted.seat.id };
}

function tq(args: string[], env: Record<string, string> = {}, stdin?: string) {
  return runTool(bundles.tq, args, { env: { HOME: home, TQ_SEATS_DIR: join(home, 'seats'), TQ_SEAT: undefined, ...env }, stdin });
}

/** Runs tq-mcp with the given calls sent at once, and returns the answers by id once its input has ended. */
function mcpCalls(env: Record<string, string>, calls: { id: number; name: string; arguments: unknown }[]): Promise<Map<number, any>> {
  return new Promise((resolve, reject) => {
    const child = spawn(NODE, [bundles['tq-mcp']], { env: { ...process.env, HOME: home, TQ_SEATS_DIR: join(home, 'seats'), ...env } });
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

function pattern(n: number, seed: number): Uint8Array {
  const out = new Uint8Array(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

const until = async (fn: () => void | Promise<void>, timeout = 20_000) => {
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

beforeAll(async () => {
  await sodiumReady();
  dataDir = mkdtempSync(join(tmpdir(), 'tq-seat-it-'));
  home = mkdtempSync(join(tmpdir(), 'tq-seat-home-'));
  running = await startServer({ dataDir, port: 0, host: '127.0.0.1', argon2: FAST_ARGON2 });
  base = running.url.replace(/\/$/, '');
  bundles = await buildBundles();

  const u = await createUser(running.app.db, { email: 'admin@x.io', password: 'correct horse', name: 'Ada', emailVerified: true }, FAST_ARGON2);
  const token = createSession(running.app.db, u.id, 'test').token;
  const api = serviceClientFor({ serverUrl: base, token });
  const { identity } = await createIdentity(u.id, 'a long enough passphrase', null, { api: api as any, saveIdentity: async () => {} });
  owner = { id: u.id, token, api, identity };
  ws = (await api.createWorkspace({ name: 'Field notes' }).then((r) => r.json())).id;
  const resolved = await resolveWorkspaceKey(
    { api: api as any, isOnline: () => true, loadCachedKey: async () => null, cacheKey: async () => {}, pinKey: async () => {} },
    ws,
    u.id,
    identity,
  );
  if (resolved.kind !== 'ready') throw new Error('owner has no key');
  wsKey = resolved.wsKey;

  // The owner's own client, the engine the web client runs, as the second peer.
  const sync = new WorkspaceSync({
    workspaceId: ws,
    wsUrl: syncSocketAddress(base, ws, token),
    encryption: {
      key: wsKey,
      author: identity,
      trustedSignKeys: new Set<string>(),
      refreshTrustedKeys: async () => rosterSignKeys(await api.listWorkspaceKeys(ws)),
    },
    persistence: null,
    pageEvents: null,
    user: { id: u.id, name: 'Ada' },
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
  engine = { sync, files: makeWorkspaceFiles(sync, ws, wsKey, { blobs, deleteRemote: api.deleteFile }) };
  sync.start();
  await until(() => expect(sync.getState().connected).toBe(true));
});

afterAll(async () => {
  engine?.sync.destroy();
  await running?.close();
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
  if (bundles) rmSync(bundles.dir, { recursive: true, force: true });
});

describe('tq and tq-mcp with an agent seat, against the real service', () => {
  let seat: { credential: string; seatId: string };

  it('tq seat add, then tq write returns after the service has every frame, and a member reads it', async () => {
    seat = await mintSeat('Research agent');
    const add = await tq(['seat', 'add', seat.credential, '--name', 'research']);
    expect(add).toMatchObject({ status: 0, stderr: '' });
    expect(add.stdout).toBe(`saved seat "research" → ${base} workspace ${ws}\n`);

    expect(await tq(['write', 'notes/b.md'], {}, '# From the seat\n\nline two\n')).toEqual({ status: 0, stdout: '', stderr: '' });

    // The tool has exited, and the service already holds every frame it sent:
    // the file id and then the size in the file list, and the content.
    const frames = running.app.db
      .prepare('SELECT wire_id AS wire, COUNT(*) AS n FROM sync_frames WHERE workspace_id = ? GROUP BY wire_id ORDER BY n DESC')
      .all(ws) as { wire: string; n: number }[];
    expect(frames.map((f) => [/^[0-9a-f-]{36}$/.test(f.wire) ? 'file' : 'file list', f.n])).toEqual([
      ['file list', 2],
      ['file', 1],
    ]);
    await until(() => expect(readFileMeta(engine.sync.doc, 'notes/b.md')?.sizeBytes).toBe(26));
    expect(await engine.files.readFile('notes/b.md')).toBe('# From the seat\n\nline two\n');
  });

  it('reads what a member wrote, lists, renames and deletes', async () => {
    await engine.files.writeFile('plans/q3.md', 'ship the seat\n');
    await until(() => expect(engine.sync.pendingSubmits()).toBe(0));

    expect(await tq(['cat', 'plans/q3.md'])).toEqual({ status: 0, stdout: 'ship the seat\n', stderr: '' });
    expect(await tq(['ls'])).toEqual({ status: 0, stdout: 'notes/b.md\nplans/q3.md\n', stderr: '' });
    expect(await tq(['mv', 'plans/q3.md', 'plans/q4.md'])).toMatchObject({ status: 0, stderr: '' });
    expect(await tq(['rm', 'notes/b.md'])).toMatchObject({ status: 0, stderr: '' });
    await until(() => expect(engine.sync.getFilePaths().sort()).toEqual(['plans/q4.md']));
    expect(await engine.files.readFile('plans/q4.md')).toBe('ship the seat\n');

    const status = await tq(['status']);
    expect(status.status).toBe(0);
    const record = JSON.parse(status.stdout.slice(0, status.stdout.lastIndexOf('}') + 1));
    expect(record).toMatchObject({ workspaceId: ws, name: 'Field notes', fileCount: 1, seat: { workspaceId: ws, api: base } });
    expect(status.stdout).toMatch(/\nseat: research · /);
  });

  it('refuses reserved paths and bad arguments before connecting', async () => {
    expect(await tq(['write', '_tqApps/notes/code/1.0.0/index.html', 'x'])).toEqual({
      status: 1,
      stdout: '',
      stderr: 'tq: reserved path (app code / install record): use `tq app draft push <app> <dir>`\n',
    });
    expect(await tq(['cat', '../etc/passwd'])).toEqual({ status: 1, stdout: '', stderr: 'tq: invalid path\n' });
  });

  it('tq-mcp with TQ_SEAT serves several calls on one session and ends after the acknowledgements', async () => {
    const answers = await mcpCalls({ TQ_SEAT: seat.credential }, [
      { id: 1, name: 'tq_write', arguments: { path: 'mcp/one.md', content: 'one' } },
      { id: 2, name: 'tq_write', arguments: { path: 'mcp/two.md', content: 'two' } },
      { id: 3, name: 'tq_read', arguments: { path: 'plans/q4.md' } },
    ]);
    expect(answers.get(1)?.isError).toBeUndefined();
    expect(answers.get(2)?.isError).toBeUndefined();
    expect(JSON.parse(answers.get(3).content[0].text)).toEqual({ path: 'plans/q4.md', content: 'ship the seat\n' });
    await until(() => expect(readFileMeta(engine.sync.doc, 'mcp/two.md')?.sizeBytes).toBe(3));
    expect(await engine.files.readFile('mcp/one.md')).toBe('one');
    expect(await engine.files.readFile('mcp/two.md')).toBe('two');
  });

  it('binary files cross between the seat and a member in the same blob format and file list fields', async () => {
    const { credential } = await mintSeat('Blob agent');
    const session = new SeatSession(decodeAgentCredential(credential));
    try {
      const fromMember = pattern(2 * 1024 * 1024 + 5, 7);
      await engine.files.writeBlob('media/member.bin', fromMember);
      await until(() => expect(engine.sync.pendingSubmits()).toBe(0));
      const hub = await session.open();
      await until(() => expect(readFileMeta(hub.doc, 'media/member.bin')?.plainHash).toBeTruthy());
      expect(bytesEqual((await hub.files.readBlob('media/member.bin'))!, fromMember)).toBe(true);

      const fromSeat = pattern(1024 * 1024 + 3, 11);
      await hub.files.writeBlob('media/seat.bin', fromSeat);
      await until(() => expect(readFileMeta(engine.sync.doc, 'media/seat.bin')?.plainHash).toBeTruthy());
      expect(readFileMeta(engine.sync.doc, 'media/seat.bin')).toMatchObject({ kind: 'blob', sizeBytes: fromSeat.length });
      expect(bytesEqual((await engine.files.readBlob('media/seat.bin'))!, fromSeat)).toBe(true);
    } finally {
      await session.end();
    }
  });

  it('a seat without a key grant is told what a person must do, while tq workspaces still answers', async () => {
    const waiting = await mintSeat('Not yet granted', false);
    expect(await tq(['ls'], { TQ_SEAT: waiting.credential })).toEqual({ status: 1, stdout: '', stderr: `tq: ${SEAT_NOT_GRANTED_MESSAGE}\n` });
    expect(await tq(['workspaces'], { TQ_SEAT: waiting.credential })).toEqual({ status: 0, stdout: `* Field notes  (${ws})\n`, stderr: '' });
  });

  it('after the seat is revoked, the next call fails with a clear message', async () => {
    await call(owner.token, 'DELETE', `/api/workspaces/${ws}/agent-seats/${seat.seatId}`);
    const result = await tq(['write', 'notes/c.md', 'too late']);
    expect(result.status).toBe(1);
    expect(result.stderr).toBe(
      'tq: the service no longer accepts this agent seat (401: {"error":"unauthorized"}); it may have been revoked. ' +
        'Ask a workspace admin for a new seat (People → Agent seats)\n',
    );
    expect(engine.sync.getFilePaths()).not.toContain('notes/c.md');
  });
});
