import { beforeAll, describe, expect, it } from 'vitest';
import { initCrypto, type Identity } from '../../shared/crypto.ts';
import type { Envelope, IdentityRecord } from '../lib/passphrase.ts';
import type { ResolvedKey } from '../lib/workspace-keys.ts';
import { NO_WORKSPACE_MESSAGE, WAITING_FOR_GRANT_MESSAGE } from './workspace-key.ts';
import {
  MISSING_ENVELOPE,
  PASSPHRASE_CHANGED,
  UNLOCK_REKEY_MESSAGE,
  WorkspaceUnlockMachine,
  type WorkspaceUnlockDeps,
  type WorkspaceUnlockState,
} from './workspace-unlock.ts';

beforeAll(() => initCrypto());

const k32 = (n: number) => new Uint8Array(32).fill(n);
const identity = (seed: number): Identity =>
  ({ box: { publicKey: k32(seed), privateKey: k32(seed + 100) }, sign: { publicKey: k32(seed + 1), privateKey: new Uint8Array(64).fill(seed) } }) as Identity;
const b64 = (n: number) => Buffer.from(k32(n)).toString('base64');
const record = (seed: number): IdentityRecord => ({ boxPublicKey: b64(seed), signPublicKey: b64(seed + 1), wrappedSecret: 'w' + seed, kdfSalt: 'i1:s', recoveryWrappedSecret: 'r' + seed });
const KEY = k32(9);

interface World {
  local: Identity | null;
  service: IdentityRecord | null;
  resolve: ResolvedKey;
}

function setup(world: World) {
  const calls: string[] = [];
  let retryAttempt: (() => Promise<Uint8Array | null>) | null = null;
  let retryReady: ((k: Uint8Array) => void) | null = null;
  let stopped = 0;
  const deps: WorkspaceUnlockDeps = {
    initCrypto: async () => {},
    loadIdentity: async () => world.local,
    forgetIdentity: async () => void calls.push('forget'),
    getMyIdentity: async () => ({ identity: world.service }),
    createIdentity: async (_u, _p, expected) => {
      calls.push('create ' + expected);
      return { identity: identity(50), envelope: { wrappedSecret: 'n', kdfSalt: 'i1:n', recoveryWrappedSecret: 'rn', boxPublicKey: b64(50) } as Envelope, recoveryKey: 'RK' };
    },
    unlockWithPassphrase: async (_u, env, p) => {
      calls.push('unlock ' + env.wrappedSecret);
      if (p === 'wrong one') throw new Error('Wrong passphrase.');
      return identity(1);
    },
    recoverWithRecoveryKey: async (_u, env) => ({ identity: identity(1), envelope: env }),
    changeIdentityPassphrase: async (_u, env) => {
      calls.push('change ' + env.wrappedSecret);
      return { ...env, wrappedSecret: 'changed' };
    },
    resolve: async () => world.resolve,
    retry: (a, r) => {
      retryAttempt = a;
      retryReady = r;
      return () => void stopped++;
    },
    isOnline: () => true,
  };
  const m = new WorkspaceUnlockMachine(deps, () => {});
  return {
    m,
    calls,
    stopped: () => stopped,
    async tick() {
      const k = await retryAttempt!();
      if (k) retryReady!(k);
    },
  };
}

describe('combined unlock state of the diagnostics page', () => {
  const rows: { name: string; world: World; enabled?: boolean; ws?: string | null; want: Partial<WorkspaceUnlockState> }[] = [
    { name: 'disabled stays loading', world: { local: null, service: null, resolve: { kind: 'waiting' } }, enabled: false, want: { status: 'loading', message: null } },
    { name: 'no workspace', world: { local: null, service: null, resolve: { kind: 'waiting' } }, ws: null, want: { status: 'error', message: NO_WORKSPACE_MESSAGE } },
    { name: 'no record on the service', world: { local: identity(1), service: null, resolve: { kind: 'waiting' } }, want: { status: 'needs-setup' } },
    { name: 'local identity matches: straight to the key', world: { local: identity(1), service: record(1), resolve: { kind: 'ready', wsKey: KEY } }, want: { status: 'ready', key: KEY, fingerprint: b64(1).slice(0, 8) } },
    { name: 'local identity matches, no grant yet', world: { local: identity(1), service: record(1), resolve: { kind: 'waiting' } }, want: { status: 'waiting-for-grant', message: WAITING_FOR_GRANT_MESSAGE } },
    { name: 'local identity is another one', world: { local: identity(2), service: record(1), resolve: { kind: 'ready', wsKey: KEY } }, want: { status: 'needs-unlock' } },
  ];
  it.each(rows)('$name', async ({ world, enabled = true, ws = 'w1', want }) => {
    const t = setup(world);
    await t.m.update(ws, 'u1', enabled);
    expect(t.m.state).toMatchObject(want);
  });

  it('unlock resolves the key itself; a wrong passphrase keeps the status with the message', async () => {
    const t = setup({ local: null, service: record(1), resolve: { kind: 'ready', wsKey: KEY } });
    await t.m.update('w1', 'u1', true);
    await t.m.submitPassphrase('wrong one');
    expect(t.m.state).toMatchObject({ status: 'needs-unlock', message: 'Wrong passphrase.', busy: false });
    await t.m.submitPassphrase('right one');
    expect(t.m.state).toMatchObject({ status: 'ready', key: KEY, message: null });
  });

  it('setup shows the recovery key and waits for a grant; dismissing only clears the key', async () => {
    const t = setup({ local: null, service: null, resolve: { kind: 'waiting' } });
    await t.m.update('w1', 'u1', true);
    await t.m.submitPassphrase('brand new passphrase');
    expect(t.m.state).toMatchObject({ status: 'waiting-for-grant', recoveryKey: 'RK' });
    t.m.dismissRecoveryKey();
    expect(t.m.state).toMatchObject({ status: 'waiting-for-grant', recoveryKey: null });
    expect(t.calls).toEqual(['forget', 'create null']);
  });

  it('start fresh stops the retry loop and re-keys', async () => {
    const t = setup({ local: identity(1), service: record(1), resolve: { kind: 'waiting' } });
    await t.m.update('w1', 'u1', true);
    t.m.forgotPassphrase();
    expect(t.stopped()).toBe(1);
    expect(t.m.state).toMatchObject({ status: 'needs-setup', message: UNLOCK_REKEY_MESSAGE, key: null });
    await t.m.submitPassphrase('brand new passphrase');
    expect(t.calls).toEqual(['forget', 'create ' + b64(1)]);
  });

  it('changes the passphrase with the kept envelope', async () => {
    const t = setup({ local: identity(1), service: record(1), resolve: { kind: 'ready', wsKey: KEY } });
    await t.m.update('w1', 'u1', true);
    await t.m.changePassphrase('old passphrase', 'new passphrase');
    expect(t.m.state).toMatchObject({ status: 'ready', message: PASSPHRASE_CHANGED });
    await t.m.changePassphrase('new passphrase', 'newer passphrase');
    expect(t.calls).toEqual(['change w1', 'change changed']);
  });

  it('actions before the record was read fail plainly', async () => {
    const t = setup({ local: null, service: record(1), resolve: { kind: 'waiting' } });
    const pending = t.m.update('w1', 'u1', true);
    await t.m.changePassphrase('a', 'b');
    expect(t.m.state.message).toBe(MISSING_ENVELOPE);
    await pending;
  });
});
