// The seat session against the real service in this process: argument checks
// that cost no traffic, the op results of seat mode, one shared opening, a
// failed opening that is tried again, app records read from the workspace,
// app ops taking turns, and the message a revoked seat gets.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from '../../service/src/server.ts';
import { createSession, createUser } from '../../service/src/users.ts';
import { FAST_ARGON2 } from '../../service/test/harness.ts';
import type { AgentCredential } from '../shared/agent-seat.ts';
import { generateIdentity, initCrypto, newSymmetricKey, publicIdentity, sha256Hex, type Identity } from '../shared/crypto.ts';
import { makeWorkspaceKeyGrant } from '../shared/e2ee-keys.ts';
import { SeatSession } from './seat-session.ts';
import { SEAT_NOT_GRANTED_MESSAGE } from './seat-keys.ts';

let running: Awaited<ReturnType<typeof startServer>>;
let dataDir: string;
let base = '';
let ws = '';
let ownerToken = '';
let ownerIdentity: Identity;
let wsKey: Uint8Array;
const sessions: SeatSession[] = [];

async function call(token: string, method: string, path: string, body?: unknown) {
  const headers: Record<string, string> = { authorization: `Bearer ${token}` };
  if (body !== undefined) headers['content-type'] = 'application/json';
  const r = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const json = await r.json().catch(() => null);
  if (r.status < 200 || r.status > 299) throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(json)}`);
  return json;
}

async function grantTo(userId: string, identity: Identity): Promise<void> {
  await call(ownerToken, 'POST', `/api/workspaces/${ws}/keygrants`, {
    grants: [{ userId, wrappedKey: makeWorkspaceKeyGrant(wsKey, publicIdentity(identity), ws, ownerIdentity) }],
  });
}

async function mint(grant = true): Promise<{ cred: AgentCredential; seatId: string; userId: string }> {
  const identity = generateIdentity();
  const minted = await call(ownerToken, 'POST', `/api/workspaces/${ws}/agent-seats`, { name: 'agent', ...publicIdentity(identity) });
  if (grant) await grantTo(minted.seat.userId, identity);
  return { cred: { v: 1, api: base, workspaceId: ws, token: minted.token, identity }, seatId: minted.seat.id, userId: minted.seat.userId };
}

/** A session whose requests are recorded as "METHOD /path". */
function session(cred: AgentCredential) {
  const requests: string[] = [];
  const s = new SeatSession(cred, {
    fetch: (url, init) => {
      requests.push(`${init?.method ?? 'GET'} ${new URL(url).pathname}`);
      return fetch(url, init);
    },
  });
  sessions.push(s);
  return { s, requests };
}

beforeAll(async () => {
  await initCrypto();
  dataDir = mkdtempSync(join(tmpdir(), 'tq-seat-session-'));
  process.env.TQ_SEATS_DIR = join(dataDir, 'seats');
  running = await startServer({ dataDir, port: 0, host: '127.0.0.1', argon2: FAST_ARGON2 });
  base = running.url.replace(/\/$/, '');
  const u = await createUser(running.app.db, { email: 'o@x.io', password: 'correct horse', name: 'O', emailVerified: true }, FAST_ARGON2);
  ownerToken = createSession(running.app.db, u.id, 'test').token;
  ownerIdentity = generateIdentity();
  await call(ownerToken, 'POST', '/api/keys/identity', {
    ...publicIdentity(ownerIdentity),
    wrappedSecret: 'w',
    kdfSalt: 'i1:AAAA',
    recoveryWrappedSecret: 'r',
    expectedBoxPublicKey: null,
  });
  ws = (await call(ownerToken, 'POST', '/api/workspaces', { name: 'Lab' })).id;
  wsKey = newSymmetricKey();
  await call(ownerToken, 'POST', `/api/workspaces/${ws}/keygrants`, {
    mint: true,
    grants: [{ userId: u.id, wrappedKey: makeWorkspaceKeyGrant(wsKey, publicIdentity(ownerIdentity), ws, ownerIdentity) }],
  });
});

afterAll(async () => {
  for (const s of sessions) await s.end().catch(() => {});
  await running?.close();
  rmSync(dataDir, { recursive: true, force: true });
});

describe('arguments are checked before anything is sent', () => {
  it.each<[string, Record<string, unknown>, string]>([
    ['read', {}, 'path required'],
    ['read', { path: 7 }, 'path required'],
    ['read', { path: '/etc/passwd' }, 'invalid path'],
    ['write', { path: 'a/../b' }, 'invalid path'],
    ['write', { path: '_tqApps/notes/code/1.0.0/index.html', content: '' }, 'reserved path (app code / install record): use `tq app draft push <app> <dir>`'],
    ['write', { path: 'reports/installed.json', content: '' }, 'reserved path (app code / install record): use `tq app draft push <app> <dir>`'],
    ['write', { path: 'notes/a.md' }, 'content (string) required'],
    ['rm', { path: '_tq/settings.json' }, 'reserved path'],
    ['mv', { from: 'a.md', to: '_tqApps/x/installed.json' }, 'reserved path'],
    ['mv', { from: 'a.md' }, 'path required'],
    ['app-versions', {}, 'app name required'],
    ['app-versions', { name: 'My-App' }, '"My-App" is not an app name (lowercase letters, digits, dots, hyphens)'],
    ['app-url', { name: '' }, 'app name required'],
    ['app-create', {}, 'app name required'],
    ['app-draft-open', { name: 'My-App' }, '"My-App" is not an app name (lowercase letters, digits, dots, hyphens)'],
    ['app-draft-push', { name: 'notes' }, 'dir (string) required'],
    ['app-draft-push', { name: 'notes', dir: '/nonexistent/tq-app' }, 'not a folder: /nonexistent/tq-app'],
    ['app-draft-ls', {}, 'app name required'],
    ['app-draft-discard', { name: '.hidden' }, '".hidden" is not an app name (lowercase letters, digits, dots, hyphens)'],
    ['app-save', {}, 'app name required'],
    ['app-fork', { from: ' ' }, 'what to fork is required: @handle/slug, or an app here'],
    ['publish', {}, 'unknown op: publish'],
  ])('%s %j', async (op, args, message) => {
    const { s, requests } = session({ v: 1, api: base, workspaceId: ws, token: 'tqs_none', identity: generateIdentity() });
    await expect(s.run(op, args)).rejects.toThrow(message);
    expect(requests).toEqual([]);
  });

  it('ending a session that never opened sends nothing', async () => {
    const { s, requests } = session({ v: 1, api: base, workspaceId: ws, token: 'tqs_none', identity: generateIdentity() });
    await s.end();
    expect(requests).toEqual([]);
  });

  it.each([
    [{ name: 'notes' }, '/app/notes'],
    [{ name: 'notes', version: '1.2.0-rc.1' }, '/app/notes?v=1.2.0-rc.1'],
    [{ name: 'team.notes', version: 'draft' }, '/app/team.notes?v=draft'],
    [{ name: 'notes', version: '' }, '/app/notes'],
  ])('app-url %j links without connecting or checking that the app exists', async (args, tail) => {
    const { s, requests } = session({ v: 1, api: base, workspaceId: ws, token: 'tqs_none', identity: generateIdentity() });
    expect(await s.run('app-url', args)).toEqual({ name: args.name, url: `${base}/w/${ws}${tail}` });
    expect(requests).toEqual([]);
  });
});

describe('a granted seat', () => {
  it('lists its workspace with the handle once it has one, and reports its status', async () => {
    const { cred } = await mint();
    const { s } = session(cred);
    expect(await s.run('workspaces', {})).toEqual({ workspaces: [{ id: ws, name: 'Lab', attached: true }] });
    await call(ownerToken, 'POST', `/api/workspaces/${ws}/slug`, { slug: 'lab' });
    expect(await s.run('workspaces', {})).toEqual({ workspaces: [{ id: ws, name: 'Lab', handle: 'lab', attached: true }] });
    await s.run('write', { path: 'b.md', content: 'b' });
    await s.run('write', { path: 'a.md', content: 'a' });
    expect(await s.run('status', { workspace: 'ignored' })).toEqual({
      workspaceId: ws,
      name: 'Lab',
      handle: 'lab',
      fileCount: 2,
      seat: { workspaceId: ws, api: base, signPublicKey: publicIdentity(cred.identity).signPublicKey },
    });
    expect(await s.run('list', {})).toEqual({ workspace: ws, paths: ['a.md', 'b.md'] });
    expect(await s.run('read', { path: 'nothing-here.md' })).toEqual({ path: 'nothing-here.md', content: '' });
    expect(await s.run('rm', { path: 'nothing-here.md' })).toEqual({ path: 'nothing-here.md' });
    await expect(s.run('mv', { from: 'nothing-here.md', to: 'c.md' })).rejects.toThrow('no such file: nothing-here.md');
    for (const path of ['a.md', 'b.md']) await s.run('rm', { path });
  });

  it('opens once for calls that arrive together', async () => {
    const { cred } = await mint();
    const { s, requests } = session(cred);
    await Promise.all([s.run('list', {}), s.run('list', {}), s.run('read', { path: 'x.md' })]);
    expect(requests.filter((r) => r.endsWith('/key/mine'))).toHaveLength(1);
  });

  it('tries the opening again after it failed, so a grant made meanwhile takes effect', async () => {
    const { cred, userId } = await mint(false);
    const { s } = session(cred);
    await expect(s.run('list', {})).rejects.toThrow(SEAT_NOT_GRANTED_MESSAGE);
    await grantTo(userId, cred.identity);
    await expect(s.run('list', {})).resolves.toMatchObject({ workspace: ws });
  });

  it('reads install records for app-ls and app-versions, skipping records that do not parse', async () => {
    const { cred } = await mint();
    const { s } = session(cred);
    const hub = await s.open();
    const index = new TextEncoder().encode('<!doctype html><title>Notes</title>');
    const hash = await sha256Hex(index);
    const record = {
      name: 'notes',
      displayName: 'Notes',
      version: '1.1.0',
      source: '',
      installedAt: '2026-01-01T00:00:00.000Z',
      publishedAs: { id: 'g1', handle: 'lab', slug: 'notes', versions: ['1.1.0'] },
      versions: {
        '1.0.0': { files: { 'index.html': hash }, installedAt: '2025-12-01T00:00:00.000Z', source: '' },
        '1.1.0': { files: { 'index.html': hash }, installedAt: '2026-01-01T00:00:00.000Z', source: '', hosts: ['https://api.example.com'] },
        draft: { files: {}, installedAt: '2026-01-02T00:00:00.000Z', source: '' },
      },
    };
    await hub.files.writeFile('_tqApps/notes/installed.json', JSON.stringify(record, null, 2));
    await hub.files.writeBlob('_tqApps/notes/code/1.0.0/index.html', index);
    await hub.files.writeBlob('_tqApps/notes/code/1.1.0/index.html', index);
    await hub.files.writeFile('_tqApps/broken/installed.json', '{"name":');
    await hub.files.writeFile('_tqApps/fork/installed.json', JSON.stringify({ ...record, name: 'fork', displayName: '', galleryId: 'g9', publishedAs: undefined }));

    expect(await s.run('app-ls', {})).toEqual({
      workspace: ws,
      apps: [
        {
          name: 'fork',
          displayName: 'fork',
          opens: '1.1.0',
          versions: ['1.1.0', '1.0.0'],
          draft: { files: 0, sizeBytes: 0 },
          sizeBytes: 0,
          hosts: ['https://api.example.com'],
          forkedFrom: 'g9',
        },
        {
          name: 'notes',
          displayName: 'Notes',
          opens: '1.1.0',
          versions: ['1.1.0', '1.0.0'],
          draft: { files: 0, sizeBytes: 0 },
          sizeBytes: 2 * index.length,
          hosts: ['https://api.example.com'],
          gallery: '@lab/notes',
          galleryVersions: ['1.1.0'],
        },
      ],
    });
    expect(await s.run('app-versions', { name: 'notes' })).toEqual({
      name: 'notes',
      opens: '1.1.0',
      draft: { files: 0, sizeBytes: 0 },
      versions: [
        { version: '1.1.0', files: 1, sizeBytes: index.length, installedAt: '2026-01-01T00:00:00.000Z', hosts: ['https://api.example.com'], published: true, galleryCurrent: true },
        { version: '1.0.0', files: 1, sizeBytes: index.length, installedAt: '2025-12-01T00:00:00.000Z', hosts: [], published: false, galleryCurrent: false },
      ],
      gallery: '@lab/notes',
    });
    await expect(s.run('app-versions', { name: 'broken' })).rejects.toThrow('No app called "broken" in this workspace.');

    // Two app ops on one session take turns: the second starts reading only after the first is done.
    const events: string[] = [];
    const read = hub.files.readFile;
    hub.files.readFile = async (path) => {
      events.push(`start ${path}`);
      await new Promise((r) => setTimeout(r, 30));
      const text = await read(path);
      events.push(`end ${path}`);
      return text;
    };
    await Promise.all([s.run('app-versions', { name: 'notes' }), s.run('app-versions', { name: 'fork' })]);
    hub.files.readFile = read;
    expect(events).toEqual([
      'start _tqApps/notes/installed.json',
      'end _tqApps/notes/installed.json',
      'start _tqApps/fork/installed.json',
      'end _tqApps/fork/installed.json',
    ]);
  });

  it('ending lets an op under way finish before it closes, and refuses ops after it', async () => {
    const { cred } = await mint();
    const { s } = session(cred);
    const hub = await s.open();
    // The write is still on its way (nothing submitted yet) when the session is ended.
    const writeFile = hub.files.writeFile;
    hub.files.writeFile = async (path, text) => {
      await new Promise((r) => setTimeout(r, 50));
      return writeFile(path, text);
    };
    const write = s.run('write', { path: 'late/end.md', content: 'kept' });
    await s.end();
    await expect(write).resolves.toEqual({ path: 'late/end.md' });
    await expect(s.run('list', {})).rejects.toThrow('the seat session has ended');
    const { s: reader } = session(cred);
    expect(await reader.run('read', { path: 'late/end.md' })).toEqual({ path: 'late/end.md', content: 'kept' });
    await reader.run('rm', { path: 'late/end.md' });
  });

  it('opens the workspace afresh on the next op once the connection was lost', async () => {
    const { cred } = await mint();
    const { s, requests } = session(cred);
    await s.run('write', { path: 'again/a.md', content: 'one' });
    const first = await s.open();
    // The service drops every sync socket of the workspace, as it does when sync is turned off and on again.
    running.app.events.emit('sync-disabled', { workspaceId: ws, disabled: true });
    await vi.waitFor(() => expect(first.connectionLost?.message).toBe('sync was disabled for this workspace'));
    expect(await s.run('read', { path: 'again/a.md' })).toEqual({ path: 'again/a.md', content: 'one' });
    expect(await s.open()).not.toBe(first);
    expect(requests.filter((r) => r.endsWith('/key/mine'))).toHaveLength(2);
    await s.run('rm', { path: 'again/a.md' });
  });

  it('tells a revoked seat that the service no longer accepts it', async () => {
    const { cred, seatId } = await mint();
    const { s } = session(cred);
    await s.run('list', {});
    await call(ownerToken, 'DELETE', `/api/workspaces/${ws}/agent-seats/${seatId}`);
    await expect(s.run('workspaces', {})).rejects.toThrow(
      '401: {"error":"unauthorized"}. The service no longer accepts this agent seat; it may have been revoked. ' +
        'Ask a workspace admin for a new seat (People → Agent seats)',
    );
    // The service closes the seat's socket too; once that has arrived, the
    // next op opens afresh and meets the refused token as well.
    await vi.waitFor(
      () => expect(s.run('write', { path: 'x.md', content: 'x' })).rejects.toThrow(/^401: .*The service no longer accepts this agent seat/),
      { timeout: 5000, interval: 20 },
    );
  });
});
