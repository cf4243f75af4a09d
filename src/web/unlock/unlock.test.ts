import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { initCrypto, type Identity } from '../../shared/crypto.ts';
import type { Envelope, IdentityRecord } from '../lib/passphrase.ts';
import type { ResolvedKey } from '../lib/workspace-keys.ts';
import {
  CHECK_STUCK_MESSAGE,
  IDENTITY_CHECK_TIMEOUT_MS,
  IdentityMachine,
  KEY_CHANGED_ELSEWHERE_MESSAGE,
  OFFLINE_IDENTITY_MESSAGE,
  REKEY_MESSAGE,
  type IdentityDeps,
  type IdentityState,
} from './identity.ts';
import { retryUntilReady, type RetryEnv } from './retry.ts';
import {
  LOCKED_MESSAGE,
  NO_WORKSPACE_MESSAGE,
  OFFLINE_NO_IDENTITY_MESSAGE,
  OFFLINE_NO_KEY_MESSAGE,
  REVALIDATION_FAILED_LOG,
  WAITING_FOR_GRANT_MESSAGE,
  WorkspaceKeyRunner,
  loadVerifiedIdentity,
  type WorkspaceKeyDeps,
  type WorkspaceKeyState,
} from './workspace-key.ts';

// Identities whose public box key, in base64, is what `publicIdentity` gives.
function identity(seed: number): Identity {
  const k = (n: number) => new Uint8Array(32).fill(n);
  return { box: { publicKey: k(seed), privateKey: k(seed + 100) }, sign: { publicKey: k(seed + 1), privateKey: new Uint8Array(64).fill(seed + 2) } } as Identity;
}
const b64 = (n: number) => Buffer.from(new Uint8Array(32).fill(n)).toString('base64');
const record = (seed: number): IdentityRecord => ({
  boxPublicKey: b64(seed),
  signPublicKey: b64(seed + 1),
  wrappedSecret: 'w' + seed,
  kdfSalt: 'i1:s',
  recoveryWrappedSecret: 'r' + seed,
});

beforeAll(() => initCrypto());

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe('identity gate', () => {
  interface World {
    local: Identity | null;
    service: IdentityRecord | null | Error;
    online: boolean;
    wrongPassphrase?: boolean;
  }

  function machine(world: World) {
    const states: IdentityState[] = [];
    const calls: string[] = [];
    const deps: IdentityDeps = {
      initCrypto: async () => {},
      loadIdentity: async () => world.local,
      forgetIdentity: async () => {
        calls.push('forget');
        world.local = null;
      },
      getMyIdentity: async () => {
        if (world.service instanceof Error) throw world.service;
        return { identity: world.service };
      },
      createIdentity: async (_u, _p, expected) => {
        calls.push('create expected=' + expected);
        const env: Envelope = { wrappedSecret: 'new', kdfSalt: 'i1:n', recoveryWrappedSecret: 'rn', boxPublicKey: b64(50) };
        return { envelope: env, recoveryKey: 'RECOVERY' };
      },
      unlockWithPassphrase: async (_u, env) => {
        calls.push('unlock ' + env.wrappedSecret);
        if (world.wrongPassphrase) throw new Error('Wrong passphrase.');
      },
      recoverWithRecoveryKey: async (_u, env) => {
        calls.push('recover ' + env.recoveryWrappedSecret);
        return { envelope: { ...env, wrappedSecret: 'rewrapped' } };
      },
      isOnline: () => world.online,
    };
    const m = new IdentityMachine(deps, (s) => states.push(s));
    return { m, states, calls };
  }

  const starts: { name: string; world: World; enabled?: boolean; userId?: string | null; want: Partial<IdentityState>; calls?: string[] }[] = [
    { name: 'not enabled: nothing to gate', world: { local: null, service: null, online: true }, enabled: false, want: { status: 'ready' } },
    { name: 'enabled without a user: loading', world: { local: null, service: null, online: true }, userId: null, want: { status: 'loading' } },
    { name: 'local identity, same key on the service', world: { local: identity(1), service: record(1), online: true }, want: { status: 'ready', message: null } },
    { name: 'local identity replaced on another device', world: { local: identity(1), service: record(2), online: true }, want: { status: 'needs-unlock', message: KEY_CHANGED_ELSEWHERE_MESSAGE }, calls: ['forget'] },
    { name: 'local identity, service unreachable', world: { local: identity(1), service: new Error('down'), online: true }, want: { status: 'ready' } },
    { name: 'new device with an identity on the service', world: { local: null, service: record(1), online: true }, want: { status: 'needs-unlock', message: null } },
    { name: 'no identity anywhere', world: { local: null, service: null, online: true }, want: { status: 'needs-setup' }, calls: ['forget'] },
    { name: 'service fails, online', world: { local: null, service: new Error('500: boom'), online: true }, want: { status: 'error', message: '500: boom' } },
    { name: 'service fails, offline', world: { local: null, service: new Error('fetch failed'), online: false }, want: { status: 'error', message: OFFLINE_IDENTITY_MESSAGE } },
  ];
  it.each(starts)('$name', async ({ world, enabled = true, userId = 'u1', want, calls = [] }) => {
    const t = machine(world);
    await t.m.update(userId, enabled);
    await flush();
    expect(t.m.state).toMatchObject(want);
    expect(t.calls).toEqual(calls);
  });

  it('setup: the recovery key holds the gate until it is dismissed', async () => {
    const t = machine({ local: null, service: null, online: true });
    await t.m.update('u1', true);
    await t.m.submitPassphrase('correct horse');
    expect(t.m.state).toMatchObject({ status: 'needs-setup', recoveryKey: 'RECOVERY', busy: false });
    expect(t.states.some((s) => s.busy)).toBe(true);
    t.m.dismissRecoveryKey();
    expect(t.m.state).toMatchObject({ status: 'ready', recoveryKey: null });
    expect(t.calls).toEqual(['forget', 'create expected=null']);
  });

  it('unlock: a wrong passphrase keeps the status with the error text, the right one opens', async () => {
    const world: World = { local: null, service: record(1), online: true, wrongPassphrase: true };
    const t = machine(world);
    await t.m.update('u1', true);
    await t.m.submitPassphrase('nope nope');
    expect(t.m.state).toMatchObject({ status: 'needs-unlock', message: 'Wrong passphrase.', busy: false });
    world.wrongPassphrase = false;
    await t.m.submitPassphrase('right one');
    expect(t.m.state).toMatchObject({ status: 'ready', message: null });
    expect(t.calls).toEqual(['unlock w1', 'unlock w1']);
  });

  it('empty submissions do nothing', async () => {
    const t = machine({ local: null, service: record(1), online: true });
    await t.m.update('u1', true);
    const before = t.states.length;
    await t.m.submitPassphrase('');
    await t.m.submitRecoveryKey('', 'new passphrase');
    await t.m.submitRecoveryKey('KEY', '');
    expect(t.states.length).toBe(before);
  });

  it('recovery key with a new passphrase opens', async () => {
    const t = machine({ local: null, service: record(3), online: true });
    await t.m.update('u1', true);
    await t.m.submitRecoveryKey('KEY', 'new passphrase');
    expect(t.m.state.status).toBe('ready');
    expect(t.calls).toEqual(['recover r3']);
  });

  it('start fresh re-keys against the record that was read', async () => {
    const t = machine({ local: null, service: record(4), online: true });
    await t.m.update('u1', true);
    t.m.forgotPassphrase();
    expect(t.m.state).toMatchObject({ status: 'needs-setup', message: REKEY_MESSAGE, recoveryKey: null });
    await t.m.submitPassphrase('brand new one');
    expect(t.calls).toEqual(['forget', 'create expected=' + b64(4)]);
  });

  it('auto-lock sends a ready identity back to needs-unlock', async () => {
    const t = machine({ local: identity(1), service: record(1), online: true });
    await t.m.update('u1', true);
    await flush();
    t.m.lock();
    expect(t.m.state).toMatchObject({ status: 'needs-unlock', message: 'Locked after inactivity. Enter your passphrase.' });
    expect(t.calls).toEqual(['forget']);
  });

  it('a run overtaken by a newer user publishes nothing', async () => {
    let release: (v: Identity | null) => void = () => {};
    const t = machine({ local: null, service: record(1), online: true });
    const deps = (t.m as any).deps as IdentityDeps;
    deps.loadIdentity = (u) => (u === 'slow' ? new Promise((r) => (release = r)) : Promise.resolve(null));
    const first = t.m.update('slow', true);
    await t.m.update('u2', true);
    expect(t.m.state.status).toBe('needs-unlock');
    release(identity(9));
    await first;
    await flush();
    expect(t.m.state.status).toBe('needs-unlock');
  });

  // A store that never answers (a transaction held by a suspended page, say)
  // must not leave the person on "Checking…" with no way on.
  describe('a check that does not finish', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    function hanging(world: World) {
      const t = machine(world);
      const deps = (t.m as any).deps as IdentityDeps;
      const pending: ((v: Identity | null) => void)[] = [];
      const answer = deps.loadIdentity;
      let hang = true;
      deps.loadIdentity = (u) => (hang ? new Promise((r) => pending.push(r)) : answer(u));
      return { ...t, pending, answer: (v: boolean) => (hang = !v) };
    }

    it('turns into the error with its retry once the time is up, forgetting nothing', async () => {
      const t = hanging({ local: identity(1), service: record(1), online: true });
      void t.m.update('u1', true);
      await vi.advanceTimersByTimeAsync(IDENTITY_CHECK_TIMEOUT_MS - 1);
      expect(t.m.state.status).toBe('loading');
      await vi.advanceTimersByTimeAsync(1);
      expect(t.m.state).toMatchObject({ status: 'error', message: CHECK_STUCK_MESSAGE });
      expect(t.calls).toEqual([]);
    });

    const late: { name: string; world: World; local: Identity | null; want: Partial<IdentityState> }[] = [
      { name: 'with the identity here: ready', world: { local: null, service: record(1), online: true }, local: identity(1), want: { status: 'ready', message: null } },
      { name: 'on a new device: unlock', world: { local: null, service: record(1), online: true }, local: null, want: { status: 'needs-unlock', message: null } },
    ];
    it.each(late)('an answer that comes after the time is up still moves the gate on, $name', async ({ world, local, want }) => {
      const t = hanging(world);
      void t.m.update('u1', true);
      await vi.advanceTimersByTimeAsync(IDENTITY_CHECK_TIMEOUT_MS);
      expect(t.m.state.status).toBe('error');
      t.pending[0](local);
      await vi.advanceTimersByTimeAsync(0);
      expect(t.m.state).toMatchObject(want);
    });

    it('retry runs the check again, which can succeed; the first run answers nothing after it', async () => {
      const t = hanging({ local: identity(1), service: record(1), online: true });
      void t.m.update('u1', true);
      await vi.advanceTimersByTimeAsync(IDENTITY_CHECK_TIMEOUT_MS);
      expect(t.m.state.status).toBe('error');
      t.answer(true);
      t.m.retry();
      expect(t.m.state.status).toBe('loading');
      await vi.advanceTimersByTimeAsync(0);
      expect(t.m.state).toMatchObject({ status: 'ready', message: null });
      t.pending[0](null);
      await vi.advanceTimersByTimeAsync(IDENTITY_CHECK_TIMEOUT_MS);
      expect(t.m.state).toMatchObject({ status: 'ready', message: null });
    });

    it('retry after a failed service call asks the service again', async () => {
      const world: World = { local: null, service: new Error('500: boom'), online: true };
      const t = machine(world);
      await t.m.update('u1', true);
      expect(t.m.state).toMatchObject({ status: 'error', message: '500: boom' });
      world.service = record(1);
      t.m.retry();
      await vi.advanceTimersByTimeAsync(0);
      expect(t.m.state).toMatchObject({ status: 'needs-unlock', message: null });
      // The finished check leaves no timer behind to flip it to the error.
      await vi.advanceTimersByTimeAsync(IDENTITY_CHECK_TIMEOUT_MS);
      expect(t.m.state.status).toBe('needs-unlock');
    });
  });
});

describe('loadVerifiedIdentity', () => {
  const rows: { name: string; local: Identity | null; service: IdentityRecord | null | Error; online: boolean; want: 'local' | null }[] = [
    { name: 'nothing on the device', local: null, service: record(1), online: true, want: null },
    { name: 'offline trusts the device', local: identity(1), service: new Error('x'), online: false, want: 'local' },
    { name: 'same key on the service', local: identity(1), service: record(1), online: true, want: 'local' },
    { name: 'another key on the service', local: identity(1), service: record(2), online: true, want: null },
    { name: 'no record any more', local: identity(1), service: null, online: true, want: null },
    { name: 'service unreachable', local: identity(1), service: new Error('down'), online: true, want: 'local' },
  ];
  it.each(rows)('$name', async (row) => {
    const got = await loadVerifiedIdentity('u1', {
      initCrypto: async () => {},
      loadIdentity: async () => row.local,
      getMyIdentity: async () => {
        if (row.service instanceof Error) throw row.service;
        return { identity: row.service };
      },
      isOnline: () => row.online,
    });
    expect(got).toBe(row.want === 'local' ? row.local : null);
  });
});

describe('workspace key gate', () => {
  const KEY_A = new Uint8Array(32).fill(1);
  const KEY_B = new Uint8Array(32).fill(2);

  interface KeyWorld {
    identity: Identity | null;
    cached: Uint8Array | null;
    resolve: () => Promise<ResolvedKey>;
    online: boolean;
  }

  function runner(world: KeyWorld) {
    const grants: Uint8Array[] = [];
    const logs: unknown[][] = [];
    let retryAttempt: (() => Promise<Uint8Array | null>) | null = null;
    let retryReady: ((k: Uint8Array) => void) | null = null;
    let retryStopped = 0;
    const deps: WorkspaceKeyDeps = {
      loadVerifiedIdentity: async () => world.identity,
      loadCachedKey: async () => world.cached,
      resolve: () => world.resolve(),
      grant: async (_w, k) => void grants.push(k),
      isOnline: () => world.online,
      retry: (attempt, onReady) => {
        retryAttempt = attempt;
        retryReady = onReady;
        return () => void retryStopped++;
      },
      log: (...a) => void logs.push(a),
    };
    const states: WorkspaceKeyState[] = [];
    const r = new WorkspaceKeyRunner(deps, (s) => states.push(s));
    return {
      r, grants, logs, states,
      async tick() {
        const k = await retryAttempt!();
        if (k) retryReady!(k);
      },
      stopped: () => retryStopped,
    };
  }

  const ready = async (k: Uint8Array): Promise<ResolvedKey> => ({ kind: 'ready', wsKey: k });
  const waiting = async (): Promise<ResolvedKey> => ({ kind: 'waiting' });

  const rows: { name: string; wsId?: string | null; world: KeyWorld; want: Partial<WorkspaceKeyState>; granted: number }[] = [
    { name: 'no workspace', wsId: null, world: { identity: identity(1), cached: null, resolve: () => ready(KEY_A), online: true }, want: { status: 'error', message: NO_WORKSPACE_MESSAGE }, granted: 0 },
    { name: 'identity locked', world: { identity: null, cached: null, resolve: () => ready(KEY_A), online: true }, want: { status: 'error', message: LOCKED_MESSAGE }, granted: 0 },
    { name: 'identity missing offline', world: { identity: null, cached: null, resolve: () => ready(KEY_A), online: false }, want: { status: 'error', message: OFFLINE_NO_IDENTITY_MESSAGE }, granted: 0 },
    { name: 'resolved key', world: { identity: identity(1), cached: null, resolve: () => ready(KEY_A), online: true }, want: { status: 'ready', wsKey: KEY_A, fingerprint: b64(1).slice(0, 8) }, granted: 1 },
    { name: 'cached key online, same on revalidation', world: { identity: identity(1), cached: KEY_A, resolve: () => ready(KEY_A), online: true }, want: { status: 'ready', wsKey: KEY_A }, granted: 1 },
    { name: 'cached key replaced by revalidation, no second grant', world: { identity: identity(1), cached: KEY_A, resolve: () => ready(KEY_B), online: true }, want: { status: 'ready', wsKey: KEY_B }, granted: 1 },
    { name: 'waiting for a grant', world: { identity: identity(1), cached: null, resolve: waiting, online: true }, want: { status: 'waiting-for-grant', wsKey: null, message: WAITING_FOR_GRANT_MESSAGE }, granted: 0 },
    { name: 'resolution fails online', world: { identity: identity(1), cached: null, resolve: async () => { throw new Error('Malformed workspace-key grant.'); }, online: true }, want: { status: 'error', message: 'Malformed workspace-key grant.' }, granted: 0 },
    { name: 'resolution fails offline', world: { identity: identity(1), cached: null, resolve: async () => { throw new Error('fetch failed'); }, online: false }, want: { status: 'error', message: OFFLINE_NO_KEY_MESSAGE }, granted: 0 },
  ];
  it.each(rows)('$name', async ({ wsId = 'w1', world, want, granted }) => {
    const t = runner(world);
    await t.r.update(wsId, 'u1');
    await flush();
    expect(t.r.state).toMatchObject(want);
    expect(t.grants).toHaveLength(granted);
  });

  it('waiting becomes ready when the retry loop resolves the key, then grants', async () => {
    const world: KeyWorld = { identity: identity(1), cached: null, resolve: waiting, online: true };
    const t = runner(world);
    await t.r.update('w1', 'u1');
    await t.tick();
    expect(t.r.state.status).toBe('waiting-for-grant');
    world.resolve = () => ready(KEY_B);
    await t.tick();
    await flush();
    expect(t.r.state).toMatchObject({ status: 'ready', wsKey: KEY_B });
    expect(t.grants).toEqual([KEY_B]);
  });

  it('logs a failed revalidation, unless the network went away', async () => {
    const online = runner({ identity: identity(1), cached: KEY_A, resolve: async () => { throw new Error('down'); }, online: true });
    await online.r.update('w1', 'u1');
    await flush();
    expect(online.r.state).toMatchObject({ status: 'ready', wsKey: KEY_A });
    expect(online.logs).toEqual([[REVALIDATION_FAILED_LOG, 'w1', new Error('down')]]);

    const world: KeyWorld = { identity: identity(1), cached: KEY_A, online: true, resolve: async () => { world.online = false; throw new Error('fetch failed'); } };
    const dropped = runner(world);
    await dropped.r.update('w1', 'u1');
    await flush();
    expect(dropped.r.state.status).toBe('ready');
    expect(dropped.logs).toEqual([]);
  });

  it('a new workspace id stops the old retry loop and drops its results', async () => {
    const world: KeyWorld = { identity: identity(1), cached: null, resolve: waiting, online: true };
    const t = runner(world);
    await t.r.update('w1', 'u1');
    const oldTick = t.tick;
    world.resolve = () => ready(KEY_A);
    world.cached = null;
    const pending = t.r.update('w2', 'u1');
    expect(t.stopped()).toBe(1);
    await pending;
    expect(t.r.state.wsKey).toBe(KEY_A);
    world.resolve = () => ready(KEY_B);
    await oldTick();
    expect(t.r.state.wsKey).toBe(KEY_A);
  });
});

describe('retryUntilReady', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function env() {
    const listeners = new Set<() => void>();
    const vis = {
      visibilityState: 'hidden' as DocumentVisibilityState,
      addEventListener: (_e: string, fn: () => void) => void listeners.add(fn),
      removeEventListener: (_e: string, fn: () => void) => void listeners.delete(fn),
    };
    const e: RetryEnv = {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      visibility: vis as unknown as RetryEnv['visibility'],
    };
    return { e, vis, listeners, show: () => { vis.visibilityState = 'visible'; for (const l of [...listeners]) l(); } };
  }

  it('backs off 3, 6, 12, 24, 48, 60, 60 s and stops at the first result', async () => {
    const times: number[] = [];
    const start = Date.now();
    let answer: string | null = null;
    const onReady = vi.fn();
    const { e, listeners } = env();
    retryUntilReady(async () => {
      times.push((Date.now() - start) / 1000);
      return answer;
    }, onReady, e);
    await vi.advanceTimersByTimeAsync((3 + 6 + 12 + 24 + 48 + 60 + 60) * 1000);
    expect(times).toEqual([3, 9, 21, 45, 93, 153, 213]);
    answer = 'KEY';
    await vi.advanceTimersByTimeAsync(60_000);
    expect(onReady).toHaveBeenCalledWith('KEY');
    expect(listeners.size).toBe(0);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(times).toHaveLength(8);
  });

  it('a rejection counts as no result; coming back to the page retries at once and resets the delay', async () => {
    const times: number[] = [];
    const start = Date.now();
    const { e, show } = env();
    retryUntilReady(async () => {
      times.push((Date.now() - start) / 1000);
      throw new Error('503');
    }, () => {}, e);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(times).toEqual([3, 9]);
    show();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(6_000);
    expect(times).toEqual([3, 9, 10, 16]);
  });

  it('stop silences the loop', async () => {
    const attempt = vi.fn(async () => null);
    const { e, listeners } = env();
    const stop = retryUntilReady(attempt, () => {}, e);
    stop();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(attempt).not.toHaveBeenCalled();
    expect(listeners.size).toBe(0);
  });
});
