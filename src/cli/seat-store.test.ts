import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { chmodSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { AGENT_TOKEN_PREFIX, encodeAgentCredential } from '../shared/agent-seat.ts';
import { initCrypto, type Identity } from '../shared/crypto.ts';

await initCrypto();
import { assertSeatName, listSeats, removeSeat, resolveSeat, saveSeat, seatsDir } from './seat-store.ts';

const identity: Identity = {
  box: { publicKey: new Uint8Array(32).fill(1), privateKey: new Uint8Array(32).fill(2) },
  sign: { publicKey: new Uint8Array(32).fill(3), privateKey: new Uint8Array(64).fill(4) },
};
function cred(workspaceId: string): string {
  return encodeAgentCredential({ v: 1, api: 'https://svc.example/', workspaceId, token: `${AGENT_TOKEN_PREFIX}t-${workspaceId}`, identity });
}

let root: string;
let dir: string;
const ENV_KEYS = ['TQ_SEATS_DIR', 'TQ_SEAT', 'HOME'] as const;
const savedEnv = Object.fromEntries(ENV_KEYS.map((k) => [k, process.env[k]]));

beforeEach(() => {
  root = mkdtempSync(join(tmpdir(), 'tq-seats-'));
  dir = join(root, 'nested', 'seats');
  process.env.TQ_SEATS_DIR = dir;
  delete process.env.TQ_SEAT;
});
afterEach(() => {
  // process.env must stay the live environment (os.homedir() reads it), so keys are put back one by one.
  for (const key of ENV_KEYS) {
    if (savedEnv[key] === undefined) delete process.env[key];
    else process.env[key] = savedEnv[key];
  }
  rmSync(root, { recursive: true, force: true });
});

describe('seat names', () => {
  it.each(['a', 'A.b-c_d', '9', 'x'.repeat(64)])('%j is a valid name', (name) => {
    expect(assertSeatName(name)).toBe(name);
  });
  it.each(['.x', '-x', '_x', '', 'a/b', 'a b', 'x'.repeat(65), '../up'])('%j is refused', (name) => {
    expect(() => assertSeatName(name)).toThrow('seat names are letters, digits, dot, dash or underscore (max 64)');
  });
});

describe('seat store', () => {
  it('uses TQ_SEATS_DIR, else .tovrin/seats in the home folder', () => {
    expect(seatsDir()).toBe(dir);
    process.env.TQ_SEATS_DIR = '';
    process.env.HOME = root;
    expect(seatsDir()).toBe(join(root, '.tovrin', 'seats'));
  });

  it('saves a seat as owner-only JSON and lists it', () => {
    const record = saveSeat('work', `  ${cred('ws-1')}\n`);
    expect(record).toEqual({ name: 'work', api: 'https://svc.example', workspaceId: 'ws-1', credential: cred('ws-1') });
    const text = readFileSync(join(dir, 'work.json'), 'utf8');
    expect(text).toBe(JSON.stringify(record, null, 2) + '\n');
    expect(statSync(join(dir, 'work.json')).mode & 0o777).toBe(0o600);
    expect(statSync(dir).mode & 0o777).toBe(0o700);
    expect(statSync(join(root, 'nested')).mode & 0o777).toBe(0o700);
    expect(listSeats()).toEqual([record]);
  });

  it('saving over a file with wider permissions brings it back to 0600', () => {
    saveSeat('work', cred('ws-1'));
    chmodSync(join(dir, 'work.json'), 0o644);
    saveSeat('work', cred('ws-2'));
    expect(statSync(join(dir, 'work.json')).mode & 0o777).toBe(0o600);
    expect(listSeats().map((s) => s.workspaceId)).toEqual(['ws-2']);
  });

  it('writes nothing when the name or the credential is bad', () => {
    expect(() => saveSeat('-bad', cred('ws-1'))).toThrow(/seat names/);
    expect(() => saveSeat('ok', 'garbage')).toThrow('Not an agent credential.');
    expect(listSeats()).toEqual([]);
  });

  it('lists by the record name, leaves out files that are not seats, and sorts', () => {
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'file-name.json'), JSON.stringify({ name: 'zeta', api: 'a', workspaceId: 'w', credential: 'c' }));
    writeFileSync(join(dir, 'b.json'), JSON.stringify({ name: 'alpha', api: 'a', workspaceId: 'w', credential: 'c' }));
    writeFileSync(join(dir, 'broken.json'), '{not json');
    writeFileSync(join(dir, 'nocred.json'), JSON.stringify({ name: 'n', api: 'a', workspaceId: 'w' }));
    writeFileSync(join(dir, 'notes.txt'), JSON.stringify({ name: 'txt', credential: 'c' }));
    expect(listSeats().map((s) => s.name)).toEqual(['alpha', 'zeta']);
  });

  it('removes by file name and says whether a file went', () => {
    saveSeat('work', cred('ws-1'));
    expect(removeSeat('nope')).toBe(false);
    expect(removeSeat('../work')).toBe(false);
    expect(removeSeat('work')).toBe(true);
    expect(removeSeat('work')).toBe(false);
    expect(listSeats()).toEqual([]);
  });
});

describe('choosing the seat of a run', () => {
  type Case = {
    name: string;
    saved: Record<string, string>;
    env?: string;
    explicit?: string;
    expect: { seat: string; ws: string } | null | { error: string };
  };
  const cases: Case[] = [
    { name: 'nothing saved, no variable: loopback', saved: {}, expect: null },
    { name: 'one saved seat is used', saved: { only: 'ws-1' }, expect: { seat: 'only', ws: 'ws-1' } },
    { name: 'two saved seats and nothing named: loopback', saved: { a: 'ws-1', b: 'ws-2' }, expect: null },
    { name: '--seat picks among several', saved: { a: 'ws-1', b: 'ws-2' }, explicit: 'b', expect: { seat: 'b', ws: 'ws-2' } },
    {
      name: '--seat wins over TQ_SEAT, even a broken one',
      saved: { a: 'ws-1', b: 'ws-2' },
      env: 'garbage',
      explicit: 'a',
      expect: { seat: 'a', ws: 'ws-1' },
    },
    {
      name: '--seat naming no saved seat fails',
      saved: { a: 'ws-1' },
      explicit: 'zzz',
      expect: { error: 'no saved seat named "zzz" (tq seat ls)' },
    },
    { name: 'TQ_SEAT naming a saved seat uses that seat', saved: { a: 'ws-1', b: 'ws-2' }, env: 'b', expect: { seat: 'b', ws: 'ws-2' } },
    { name: 'TQ_SEAT as a whole credential', saved: { a: 'ws-1', b: 'ws-2' }, env: cred('ws-9'), expect: { seat: 'TQ_SEAT', ws: 'ws-9' } },
    { name: 'TQ_SEAT wins over the only saved seat', saved: { a: 'ws-1' }, env: cred('ws-9'), expect: { seat: 'TQ_SEAT', ws: 'ws-9' } },
    { name: 'TQ_SEAT that is neither fails', saved: { a: 'ws-1' }, env: 'garbage', expect: { error: 'Not an agent credential.' } },
    { name: 'TQ_SEAT of spaces counts as unset', saved: { a: 'ws-1' }, env: '   ', expect: { seat: 'a', ws: 'ws-1' } },
    { name: 'an empty --seat counts as none', saved: { a: 'ws-1' }, explicit: '', expect: { seat: 'a', ws: 'ws-1' } },
  ];

  it.each(cases)('$name', (c) => {
    for (const [name, ws] of Object.entries(c.saved)) saveSeat(name, cred(ws));
    if (c.env !== undefined) process.env.TQ_SEAT = c.env;
    const run = () => resolveSeat(c.explicit);
    if (c.expect && 'error' in c.expect) {
      expect(run).toThrow(c.expect.error);
      return;
    }
    const seat = run();
    expect(seat ? { seat: seat.name, ws: seat.cred.workspaceId } : null).toEqual(c.expect);
  });

  it('decodes the stored credential of a saved seat each time, and fails when it no longer decodes', () => {
    saveSeat('a', cred('ws-1'));
    writeFileSync(join(dir, 'a.json'), JSON.stringify({ name: 'a', api: 'x', workspaceId: 'w', credential: 'broken' }));
    expect(() => resolveSeat()).toThrow('Not an agent credential.');
  });

  it('a seat file whose name differs from its file name is chosen by its name', () => {
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'file.json'), JSON.stringify({ name: 'inner', api: 'a', workspaceId: 'ws-1', credential: cred('ws-1') }));
    expect(resolveSeat('inner')?.name).toBe('inner');
    expect(() => resolveSeat('file')).toThrow('no saved seat named "file"');
  });
});
