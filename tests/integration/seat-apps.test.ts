// The app ops of seat mode against the real service: the bundled `tq` creates
// an app, pushes a folder into its draft and saves it, and a member's engine
// finds version 0.0.1 in the workspace with the pushed bytes; `tq-mcp` does
// the same through its tools; a copy under a new name, a discard and the
// refusals that must come before any traffic.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { encodeAgentCredential } from '../../src/shared/agent-seat.ts';
import { appCodePath, appRecordPath, parseAppRecord } from '../../src/shared/app-install.ts';
import { generateIdentity, publicIdentity, sha256Hex } from '../../src/shared/crypto.ts';
import { makeWorkspaceKeyGrant } from '../../src/shared/e2ee-keys.ts';
import { decodeUtf8, parseSingleFileManifest } from '../../src/shared/single-file.ts';
import { NODE, type RunResult } from '../../src/cli/testing/bundle.ts';
import { SeatSession } from '../../src/cli/seat-session.ts';
import { decodeAgentCredential } from '../../src/shared/agent-seat.ts';
import {
  callService,
  closeSeatWorld,
  runMcpCalls,
  startOwnerEngine,
  startSeatWorld,
  until,
  type SeatEngine,
  type SeatWorld,
} from './seat-fixture.ts';

let world: SeatWorld;
let home: string;
let work: string;
let bundles: SeatWorld['bundles'];
let base = '';
let ws = '';
let credential = '';
let engine: SeatEngine;

const call = (token: string, method: string, path: string, body?: unknown) => callService(base, token, method, path, body);

/** Runs the bundled tq in the work folder, so relative folders resolve as they would for an agent. */
function tq(args: string[]): Promise<RunResult> {
  return new Promise((resolve, reject) => {
    const env: Record<string, string> = {};
    for (const [k, v] of Object.entries(process.env)) if (v !== undefined) env[k] = v;
    Object.assign(env, { HOME: home, TQ_SEATS_DIR: join(home, 'seats'), TQ_SEAT: credential });
    const child = spawn(NODE, [bundles.tq, ...args], { env, cwd: work, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
    child.stdin.end();
  });
}

/** Runs tq-mcp with calls sent one after another, answers by id once its input has ended. */
function mcpCalls(calls: { id: number; name: string; arguments: unknown }[]): Promise<Map<number, any>> {
  return runMcpCalls(bundles['tq-mcp'], { cwd: work, env: { HOME: home, TQ_SEATS_DIR: join(home, 'seats'), TQ_SEAT: credential } }, calls);
}

async function recordOf(name: string) {
  const text = await engine.files.readFile(appRecordPath(name));
  return parseAppRecord(text);
}

const PAGE = (name: string, version = '1.0.0') =>
  `<!doctype html><html><head><script type="application/tq+json">{"name":"${name}","version":"${version}","displayName":"Field log"}</script></head><body>log</body></html>\n`;

beforeAll(async () => {
  world = await startSeatWorld('tq-seat-apps');
  work = mkdtempSync(join(tmpdir(), 'tq-seat-apps-work-'));
  ({ home, bundles, base, ws } = world);
  const { wsKey } = world;
  const { token, identity } = world.owner;

  // A seat, as the People page mints one: a fresh identity, its record, and a grant of the workspace key.
  const seatIdentity = generateIdentity();
  const pub = publicIdentity(seatIdentity);
  const minted = await call(token, 'POST', `/api/workspaces/${ws}/agent-seats`, { name: 'Builder', ...pub });
  await call(token, 'POST', `/api/workspaces/${ws}/keygrants`, {
    grants: [{ userId: minted.seat.userId, wrappedKey: makeWorkspaceKeyGrant(wsKey, pub, ws, identity) }],
  });
  credential = encodeAgentCredential({ v: 1, api: base, workspaceId: ws, token: minted.token, identity: seatIdentity });

  engine = await startOwnerEngine(world);
});

afterAll(async () => {
  await closeSeatWorld(world, engine, [work]);
});

describe('tq app with an agent seat, against the real service', () => {
  it('tq app create, tq app draft push <app> ./dir and tq app save give version 0.0.1 in the workspace', async () => {
    mkdirSync(join(work, 'dir', 'lib'), { recursive: true });
    mkdirSync(join(work, 'dir', '.git'), { recursive: true });
    writeFileSync(join(work, 'dir', 'index.html'), PAGE('field-log'));
    writeFileSync(join(work, 'dir', 'lib', 'app.js'), 'export const x = 1;\n');
    writeFileSync(join(work, 'dir', '.git', 'HEAD'), 'ref: main\n');

    expect(await tq(['app', 'create', 'field-log', '--title', 'Field log'])).toEqual({
      status: 0,
      stdout: `created field-log\n${base}/w/${ws}/app/field-log\n`,
      stderr: '',
    });
    expect(await tq(['app', 'draft', 'push', 'field-log', './dir'])).toEqual({
      status: 0,
      stdout: `pushed 2 file(s) into field-log's draft\n  index.html\n  lib/app.js\n${base}/w/${ws}/app/field-log?v=draft\n`,
      stderr: '',
    });
    const ls = await tq(['app', 'draft', 'ls', 'field-log']);
    expect(ls.status).toBe(0);
    expect(JSON.parse(ls.stdout)).toMatchObject({ name: 'field-log', files: ['index.html', 'lib/app.js'], diff: { against: null, added: ['index.html', 'lib/app.js'] } });

    expect(await tq(['app', 'save', 'field-log'])).toEqual({
      status: 0,
      stdout: `saved field-log v0.0.1\n${base}/w/${ws}/app/field-log\n`,
      stderr: '',
    });

    // The tool has exited; a member's client finds the saved version and its bytes.
    await until(async () => expect((await recordOf('field-log'))?.version).toBe('0.0.1'));
    const record = (await recordOf('field-log'))!;
    expect(Object.keys(record.versions)).toEqual(['0.0.1']);
    expect(record.displayName).toBe('Field log');
    expect(record.versions['0.0.1'].files).toEqual({
      'index.html': await sha256Hex(new TextEncoder().encode(PAGE('field-log'))),
      'lib/app.js': await sha256Hex(new TextEncoder().encode('export const x = 1;\n')),
    });
    await until(async () => expect(decodeUtf8((await engine.files.readBlob(appCodePath('field-log', '0.0.1', 'index.html')))!)).toBe(PAGE('field-log')));
    // The draft's code is gone once saved.
    await until(() => expect(engine.sync.getFilePaths().filter((p) => p.includes('/code/draft/'))).toEqual([]));

    const versions = JSON.parse((await tq(['app', 'versions', 'field-log'])).stdout);
    expect(versions).toMatchObject({ name: 'field-log', opens: '0.0.1', versions: [{ version: '0.0.1', files: 2 }] });
  });

  it('refuses a push folder holding node_modules, a version that is not one, and a save with no draft', async () => {
    mkdirSync(join(work, 'bad', 'node_modules'), { recursive: true });
    writeFileSync(join(work, 'bad', 'index.html'), PAGE('field-log'));
    expect(await tq(['app', 'draft', 'push', 'field-log', 'bad'])).toEqual({
      status: 1,
      stdout: '',
      stderr: `tq: refusing to push node_modules (${join(work, 'bad')})\n`,
    });
    expect((await tq(['app', 'save', 'field-log', '1.0'])).stderr).toBe('tq: "1.0" is not a version number\n');
    expect((await tq(['app', 'save', 'field-log'])).stderr).toBe('tq: field-log has no draft to save.\n');
  });

  it('opens a draft from the saved version, copies a version under a new name, and discards a draft', async () => {
    expect((await tq(['app', 'draft', 'field-log', '--no-data'])).stdout).toBe(
      `opened field-log's draft from v0.0.1\n${base}/w/${ws}/app/field-log?v=draft\n`,
    );
    expect(await tq(['app', 'fork', 'field-log', '--as', 'field-log-2'])).toEqual({
      status: 0,
      stdout: `forked field-log → field-log-2 v0.0.1\n${base}/w/${ws}/app/field-log-2\n`,
      stderr: '',
    });
    await until(async () => expect((await recordOf('field-log-2'))?.version).toBe('0.0.1'));
    const copy = await engine.files.readBlob(appCodePath('field-log-2', '0.0.1', 'index.html'));
    // The copy's inline manifest names the copy.
    expect(parseSingleFileManifest(decodeUtf8(copy!))).toMatchObject({ ok: true, manifest: { name: 'field-log-2', version: '0.0.1' } });

    expect(await tq(['app', 'draft', 'discard', 'field-log'])).toEqual({ status: 0, stdout: "discarded field-log's draft\n", stderr: '' });
    await until(async () => expect(Object.keys((await recordOf('field-log'))!.versions)).toEqual(['0.0.1']));
  });

  it('tq-mcp with TQ_SEAT creates, pushes and saves through its tools', async () => {
    mkdirSync(join(work, 'mcp-app'), { recursive: true });
    writeFileSync(join(work, 'mcp-app', 'index.html'), PAGE('tally'));
    const answers = await mcpCalls([
      { id: 1, name: 'tq_app_create', arguments: { name: 'tally' } },
      { id: 2, name: 'tq_app_draft_push', arguments: { name: 'tally', dir: join(work, 'mcp-app') } },
      { id: 3, name: 'tq_app_save', arguments: { name: 'tally' } },
    ]);
    for (const id of [1, 2, 3]) expect(answers.get(id)?.isError).toBeUndefined();
    expect(JSON.parse(answers.get(3).content[0].text)).toEqual({ name: 'tally', version: '0.0.1', url: `${base}/w/${ws}/app/tally` });
    await until(async () => expect((await recordOf('tally'))?.version).toBe('0.0.1'));
  });

  it('app-fork from the gallery: blobs by digest without the token, checked, landing on the folder that holds that gallery app', async () => {
    const page = new TextEncoder().encode(PAGE('notes', '1.0.0'));
    const digest = await sha256Hex(page);
    let served = page;
    let version = '1.0.0';
    const seen: string[] = [];
    const gallery = (url: string, init?: RequestInit): Response | null => {
      const path = new URL(url).pathname + new URL(url).search;
      if (!path.startsWith('/api/gallery/')) return null;
      const auth = new Headers(init?.headers).has('authorization') ? ' (token)' : '';
      seen.push(`${init?.method ?? 'GET'} ${path}${auth}`);
      if (path.startsWith('/api/gallery/by-path/')) return Response.json({ id: 'g1' });
      if (path.startsWith('/api/gallery/apps/g1/install-manifest')) {
        return Response.json({ id: 'g1', handle: 'team', slug: 'notes', version, files: { 'index.html': digest }, displayName: 'Team notes' });
      }
      if (path === `/api/gallery/blob/${digest}`) return new Response(served.slice());
      if (path === '/api/gallery/apps/g1/forks') return new Response('down', { status: 500 });
      return new Response('no', { status: 404 });
    };
    const session = new SeatSession(decodeAgentCredential(credential), {
      fetch: async (url, init) => gallery(url, init) ?? fetch(url, init),
    });
    try {
      await expect(session.run('app-fork', { from: '  ' })).rejects.toThrow('what to fork is required: @handle/slug, or an app here');
      await expect(session.run('app-draft-push', { name: 'notes' })).rejects.toThrow('dir (string) required');
      expect(seen).toEqual([]);

      expect(await session.run('app-fork', { from: 'team/notes' })).toEqual({
        name: 'team.notes',
        version: '1.0.0',
        from: '@team/notes',
        url: `${base}/w/${ws}/app/team.notes`,
      });
      expect(seen).toEqual([
        'GET /api/gallery/by-path/team/notes (token)',
        'GET /api/gallery/apps/g1/install-manifest (token)',
        `GET /api/gallery/blob/${digest}`,
        'POST /api/gallery/apps/g1/forks (token)',
      ]);
      await until(async () => expect(await recordOf('team.notes')).toMatchObject({ galleryId: 'g1', source: 'gallery:g1@1.0.0', displayName: 'Team notes' }));

      // The publisher renamed its handle: the same gallery app still lands in the folder that holds it.
      seen.length = 0;
      version = '1.1.0';
      expect(await session.run('app-fork', { from: '@renamed/notes', version: '1.1.0' })).toMatchObject({ name: 'team.notes', version: '1.1.0', from: '@renamed/notes' });
      expect(seen[1]).toBe('GET /api/gallery/apps/g1/install-manifest?v=1.1.0 (token)');
      await until(async () => expect(Object.keys((await recordOf('team.notes'))!.versions).sort()).toEqual(['1.0.0', '1.1.0']));

      // Bytes that do not hash to their digest stop the fork before the record.
      version = '2.0.0';
      served = new TextEncoder().encode('tampered');
      await expect(session.run('app-fork', { from: 'team/notes', as: 'other' })).rejects.toThrow(`Gallery blob ${digest} failed integrity`);
      expect(engine.sync.getFilePaths()).not.toContain(appRecordPath('other'));
    } finally {
      await session.end();
    }
  });
});
