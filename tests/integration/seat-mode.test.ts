// The agent tools in seat mode against the real service: an admin mints a
// seat (a fresh identity, the seat's record on the service, a grant of the
// workspace key sealed to the seat), the bundled `tq` and `tq-mcp` write and
// read with it, end-to-end encrypted, and a member's engine sees the same
// files. A seat without a grant and a revoked seat fail with clear messages.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { decodeAgentCredential, encodeAgentCredential } from '../../src/shared/agent-seat.ts';
import { bytesEqual, generateIdentity, publicIdentity } from '../../src/shared/crypto.ts';
import { makeWorkspaceKeyGrant } from '../../src/shared/e2ee-keys.ts';
import { readFileMeta } from '../../src/shared/workspace-meta.ts';
import { NODE, runTool } from '../../src/cli/testing/bundle.ts';
import { cliInstallLine } from '../../src/web/seats/seat-file.ts';
import { GRANTER_NOT_PARTICIPANT, SEAT_NOT_GRANTED_MESSAGE } from '../../src/cli/seat-keys.ts';
import { KEY_CHANGED_MESSAGE } from '../../src/shared/e2ee-client.ts';
import { newSymmetricKey } from '../../src/shared/crypto.ts';
import { startHostileService } from '../e2e/lib/hostile-service.mjs';
import { SeatSession } from '../../src/cli/seat-session.ts';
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
let running: SeatWorld['running'];
let home: string;
let bundles: SeatWorld['bundles'];
let base = '';
let ws = '';
let owner: SeatWorld['owner'];
let wsKey: Uint8Array;
let engine: SeatEngine;

const call = (token: string, method: string, path: string, body?: unknown) => callService(base, token, method, path, body);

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
  return runMcpCalls(bundles['tq-mcp'], { env: { HOME: home, TQ_SEATS_DIR: join(home, 'seats'), ...env } }, calls);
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

beforeAll(async () => {
  world = await startSeatWorld('tq-seat-it');
  ({ running, home, bundles, base, ws, owner, wsKey } = world);
  engine = await startOwnerEngine(world);
});

afterAll(async () => {
  await closeSeatWorld(world, engine);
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
      'tq: 401: {"error":"unauthorized"}. The service no longer accepts this agent seat; it may have been revoked. ' +
        'Ask a workspace admin for a new seat (People → Agent seats)\n',
    );
    expect(engine.sync.getFilePaths()).not.toContain('notes/c.md');
  });
});

describe('a seat behind a service that lies about the workspace key', () => {
  it('keeps the key and the participants it saw first: a key of the service\'s making is refused, and so is a first key from a former member', async () => {
    const hostile = await startHostileService({ url: base });
    try {
      const made = await mintSeat('Pinned agent');
      const cred = decodeAgentCredential(made.credential);
      const credential = encodeAgentCredential({ ...cred, api: hostile.url });
      await engine.files.writeFile('pinned/plan.md', 'the plan\n');
      await until(() => expect(engine.sync.pendingSubmits()).toBe(0));
      const seatHome = mkdtempSync(join(tmpdir(), 'tq-pinned-home-'));
      const run = (args: string[]) => runTool(bundles.tq, args, { env: { HOME: seatHome, TQ_SEATS_DIR: join(seatHome, 'seats'), TQ_SEAT: credential } });
      expect((await run(['cat', 'pinned/plan.md'])).stdout).toBe('the plan\n');

      // The service now names a participant of its own and hands the seat a key that participant "granted".
      const forger = generateIdentity();
      const forged = newSymmetricKey();
      const seatPub = publicIdentity(cred.identity);
      hostile.rest(({ path, json }) => {
        if (path === `/api/workspaces/${ws}/key/mine`) return { ...json, grant: makeWorkspaceKeyGrant(forged, seatPub, ws, forger) };
        if (path === `/api/workspaces/${ws}/keys`) {
          return { ...json, participants: [...json.participants, { userId: 'u_forged', via: 'member', ...publicIdentity(forger) }] };
        }
        return undefined;
      });
      const refused = await run(['write', 'pinned/leak.md', 'what the agent writes']);
      expect(refused.status).toBe(1);
      expect(refused.stderr).toContain(KEY_CHANGED_MESSAGE);
      expect(engine.sync.getFilePaths()).not.toContain('pinned/leak.md');

      // A seat that never held a key takes none from someone the roster lists as former.
      const fresh = await mintSeat('Fresh agent');
      const freshCred = decodeAgentCredential(fresh.credential);
      const freshHome = mkdtempSync(join(tmpdir(), 'tq-fresh-home-'));
      const former = generateIdentity();
      const unhook = hostile.rest(({ path, json }) => {
        if (path === `/api/workspaces/${ws}/key/mine`) return { ...json, grant: makeWorkspaceKeyGrant(forged, publicIdentity(freshCred.identity), ws, former) };
        if (path === `/api/workspaces/${ws}/keys`) {
          return { ...json, participants: [...json.participants, { userId: 'u_left', via: 'former', ...publicIdentity(former) }] };
        }
        return undefined;
      });
      const first = await runTool(bundles.tq, ['ls'], {
        env: { HOME: freshHome, TQ_SEATS_DIR: join(freshHome, 'seats'), TQ_SEAT: encodeAgentCredential({ ...freshCred, api: hostile.url }) },
      });
      unhook();
      expect(first.status).toBe(1);
      expect(first.stderr).toContain(GRANTER_NOT_PARTICIPANT);
      rmSync(seatHome, { recursive: true, force: true });
      rmSync(freshHome, { recursive: true, force: true });
    } finally {
      await hostile.stop();
    }
  });
});

describe("a seat file's set-up line on a machine with only Node, curl and the line", () => {
  it('fetches tq.mjs from the service, saves the seat and lists the workspace', async () => {
    const setup = await mintSeat('Setup agent');
    await engine.files.writeFile('setup/hello.md', 'hi\n');
    await until(() => expect(engine.sync.pendingSubmits()).toBe(0));
    const fresh = mkdtempSync(join(tmpdir(), 'tq-setup-home-'));
    try {
      // The program is not installed here: HOME holds nothing, and the line is run as a person pastes it.
      const env = { HOME: fresh, PATH: `${dirname(NODE)}:${process.env.PATH}`, TQ_SEAT: undefined, TQ_SEATS_DIR: undefined };
      const line = cliInstallLine(base, setup.credential, 'Setup agent');
      const ran = await runShell(line, env);
      expect(ran).toEqual({ status: 0, stdout: `saved seat "setup-agent" → ${base} workspace ${ws}\n`, stderr: '' });
      expect(readFileSync(join(fresh, '.tovrin', 'tq.mjs')).equals(readFileSync(bundles.tq))).toBe(true);
      const ls = await runShell('node ~/.tovrin/tq.mjs ls', env);
      expect(ls.status, ls.stderr).toBe(0);
      expect(ls.stdout.split('\n')).toContain('setup/hello.md');
    } finally {
      rmSync(fresh, { recursive: true, force: true });
    }
  });
});

function runShell(line: string, env: Record<string, string | undefined>): Promise<{ status: number | null; stdout: string; stderr: string }> {
  return new Promise((resolve, reject) => {
    const full: Record<string, string> = {};
    for (const [k, v] of Object.entries({ ...process.env, ...env })) if (v !== undefined) full[k] = v;
    const child = spawn('bash', ['-c', line], { env: full, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}
