import { beforeAll, describe, expect, it } from 'vitest';
import { initCrypto } from '../../shared/crypto.ts';
import { diagnosticsAllowed, diagnosticsLinks, mayWriteWorkspace } from './access.ts';
import { accessChecks, cryptoChecks, syncChecks, statusOf, type CheckApi } from './checks.ts';
import { fakeRelay, type RelayFaults } from './fake-relay.ts';
import { createTestClient } from './test-client.ts';
import {
  formatLog,
  isSyncedWorkspace,
  logLine,
  runAll,
  runOne,
  syncSocketUrl,
  type LogLine,
  type SelfTest,
  type SelfTestContext,
  type TestResult,
} from './self-test.ts';

beforeAll(() => initCrypto());

const ctx = (over: Partial<SelfTestContext> = {}): SelfTestContext => ({
  workspace: { id: 'ws1' },
  currentUser: { id: 'u1', superAdmin: true },
  synced: true,
  wsUrl: 'ws://localhost:9/sync/ws1?token=t',
  ...over,
});

describe('who is offered the diagnostics', () => {
  const admin = { superAdmin: true };
  const person = { superAdmin: false };
  it.each([
    { name: 'operator, member', user: admin, role: 'member', blank: false, links: ['Sync diagnostics', 'E2EE test', 'E2EE verification'] },
    { name: 'operator, owner', user: admin, role: 'owner', blank: false, links: ['Sync diagnostics', 'E2EE test', 'E2EE verification'] },
    { name: 'operator who may not write', user: admin, role: 'viewer', blank: false, links: ['E2EE test', 'E2EE verification'] },
    { name: 'operator without a role', user: admin, role: undefined, blank: false, links: ['E2EE test', 'E2EE verification'] },
    { name: 'operator, blank state', user: admin, role: 'owner', blank: true, links: [] },
    { name: 'a person without superAdmin', user: person, role: 'owner', blank: false, links: [] },
    { name: 'superAdmin as a text', user: { superAdmin: 'true' }, role: 'owner', blank: false, links: [] },
    { name: 'nobody signed in', user: null, role: 'owner', blank: false, links: [] },
  ])('header links for $name', ({ user, role, blank, links }) => {
    const got = diagnosticsLinks(user, { id: 'ws1', role }, blank);
    expect(got.map((l) => l.label)).toEqual(links);
    for (const l of got) expect(l.href).toBe('/w/ws1/' + l.page);
  });

  it.each([
    { page: 'diagnostics', user: person, role: 'member', ok: true },
    { page: 'diagnostics', user: admin, role: 'viewer', ok: false },
    { page: 'diagnostics', user: null, role: undefined, ok: false },
    { page: 'e2ee-test', user: person, role: 'owner', ok: false },
    { page: 'e2ee-verify', user: person, role: 'owner', ok: false },
    { page: 'e2ee-verify', user: admin, role: 'viewer', ok: true },
  ] as const)('$page renders for role $role, superAdmin $user.superAdmin: $ok', ({ page, user, role, ok }) => {
    expect(diagnosticsAllowed(page, user, { role })).toBe(ok);
  });

  it.each([['owner', true], ['admin', true], ['member', true], ['guest', false], ['', false], [42, false]])('role %s may write: %s', (role, ok) => {
    expect(mayWriteWorkspace({ role })).toBe(ok);
  });
});

describe('log and socket address', () => {
  it('copies one padded line per entry', () => {
    const at = new Date('2026-01-02T03:04:05.678Z');
    const lines = [logLine('ok', 'fine', at), logLine('error', 'broken', at), logLine('info', 'note', at)];
    expect(formatLog(lines)).toBe('[03:04:05.678] OK    fine\n[03:04:05.678] ERROR broken\n[03:04:05.678] INFO  note');
  });

  it.each([
    [{ serverUrl: 'http://localhost:8787', token: 'a b&c' }, 'ws://localhost:8787/sync/ws1?token=a%20b%26c'],
    [{ serverUrl: 'https://sync.example', token: 't' }, 'wss://sync.example/sync/ws1?token=t'],
    [{ serverUrl: 'http://localhost:1', token: '' }, null],
    [null, null],
  ])('%j gives %s', (auth, url) => {
    expect(syncSocketUrl(auth, 'ws1')).toBe(url);
  });

  it.each([[{ ownerId: 'local' }, false], [{ ownerId: 'u1' }, true], [{}, true]])('%j is synced: %s', (ws, synced) => {
    expect(isSyncedWorkspace(ws)).toBe(synced);
  });
});

describe('running checks', () => {
  const fake = (id: string, outcome: TestResult | Error, heavy = false): SelfTest => ({
    id,
    audit: ['T1', 'T2'],
    title: `Check ${id}`,
    layer: 'crypto',
    heavy,
    run: async () => {
      if (outcome instanceof Error) throw outcome;
      return outcome;
    },
  });

  it('logs each verdict and the totals, leaving heavy checks out', async () => {
    const log: LogLine[] = [];
    const results: string[] = [];
    const counts = await runAll(
      [
        fake('a', { status: 'pass', detail: 'fine', evidence: ['proof 1'] }),
        fake('b', { status: 'warn', detail: 'skipped here' }),
        fake('c', { status: 'fail', detail: 'broken' }),
        fake('d', new Error('exploded')),
        fake('e', { status: 'pass', detail: 'never run' }, true),
      ],
      ctx(),
      { log: (l) => log.push(...l), result: (id, r) => results.push(`${id}:${r.status}`) },
    );
    expect(counts).toEqual({ run: 4, passed: 1, failed: 2, skipped: 1 });
    expect(results).toEqual(['a:pass', 'b:warn', 'c:fail', 'd:fail']);
    expect(log.map((l) => [l.level, l.message])).toEqual([
      ['info', '=== Running 4 checks (heavy checks excluded) ==='],
      ['ok', 'Check a [T1 T2] — fine'],
      ['info', '  proof 1'],
      ['warn', 'Check b [T1 T2] — skipped here'],
      ['error', 'Check c [T1 T2] — broken'],
      ['error', 'Check d [T1 T2] — exploded'],
      ['info', '=== Done: 1 passed, 2 failed, 1 skipped ==='],
    ]);
  });
});

describe('crypto checks', () => {
  it('all pass on this machine', async () => {
    const verdicts: Record<string, string> = {};
    for (const t of cryptoChecks()) verdicts[t.id] = `${(await t.run(ctx())).status}`;
    expect(Object.values(verdicts).every((v) => v === 'pass'), JSON.stringify(verdicts)).toBe(true);
    expect(Object.keys(verdicts)).toHaveLength(11);
  });
});

// ---- access checks against a fake service -------------------------------------------------------

const refusal = (status: number) => new Error(`${status}: {"error":"refused"}`);

function fakeApi(over: Partial<CheckApi> = {}) {
  const identity = { userId: 'u1', boxPublicKey: 'BOX', signPublicKey: 'SIGN', wrappedSecret: 'W', kdfSalt: 'i1:x', recoveryWrappedSecret: 'R' };
  const calls: string[] = [];
  const api: CheckApi = {
    getMyIdentity: async () => ({ identity }),
    setupIdentity: async (body) => {
      calls.push('setup ' + JSON.stringify(body));
      throw refusal(409);
    },
    getMyWorkspaceKey: async () => ({ grant: '{"v":1}', keyExists: true, wrappedKey: null, orgId: null }),
    listWorkspaceKeys: async () => ({
      participants: [
        { userId: 'u1', name: 'Me', boxPublicKey: 'BOX', signPublicKey: 'SIGN', hasGrant: true, via: 'member' },
        { userId: 'u2', name: 'Gone', hasGrant: false, via: 'former' },
      ],
      autoGrant: true,
    }),
    putWorkspaceKeyGrants: async (_id, grants, extra) => {
      calls.push(`grants ${grants.map((g) => g.userId).join(',')} ${JSON.stringify(extra ?? {})}`);
      if (extra?.mint) throw refusal(409);
      return { stored: 0 };
    },
    deleteFile: async (_id, fileId) => {
      calls.push('delete ' + fileId);
      return {};
    },
    ...over,
  };
  return { api, calls, identity };
}

async function runAccess(id: string, api: CheckApi, c: SelfTestContext = ctx()) {
  const t = accessChecks({ api, uuid: () => 'stranger-id' }).find((x) => x.id === id)!;
  return t.run(c);
}

describe('access checks', () => {
  it('all pass against a sound service', async () => {
    const { api } = fakeApi();
    for (const t of accessChecks({ api })) expect((await t.run(ctx())).status, t.id).toBe('pass');
  });

  it.each([
    { id: 'identity-self-scoped', over: { getMyIdentity: async () => ({ identity: { userId: 'u9', boxPublicKey: 'X' } }) }, status: 'fail', detail: 'belongs to u9' },
    { id: 'identity-self-scoped', over: { getMyIdentity: async () => ({ identity: [{}, {}] }) }, status: 'fail', detail: 'one record' },
    { id: 'identity-self-scoped', over: { getMyIdentity: async () => ({ identity: null }) }, status: 'warn', detail: 'no identity' },
    { id: 'wskeys-no-wrapped-leak', over: { listWorkspaceKeys: async () => ({ participants: [{ userId: 'u2', hasGrant: true, wrappedKey: 'k' }] }) }, status: 'fail', detail: 'carries wrappedKey' },
    { id: 'wskeys-no-wrapped-leak', over: { listWorkspaceKeys: async () => ({ participants: [{ userId: 'u2' }] }) }, status: 'fail', detail: 'no hasGrant' },
    { id: 'grant-self-scoped', over: { getMyWorkspaceKey: async () => ({ grant: null, keyExists: true, grants: ['a', 'b'] }) }, status: 'fail', detail: 'carries a list: grants' },
    { id: 'grant-self-scoped', over: { getMyWorkspaceKey: async () => ({ grant: null } as any) }, status: 'fail', detail: 'keyExists' },
    { id: 'setup-identity-cas', over: { setupIdentity: async () => ({ ok: true }) }, status: 'fail', detail: 'was accepted' },
    { id: 'setup-identity-cas', over: { setupIdentity: async () => { throw refusal(400); } }, status: 'fail', detail: '400 instead of 409' },
    { id: 'mint-cas', over: { putWorkspaceKeyGrants: async () => ({ stored: 1 }) }, status: 'fail', detail: 'was accepted' },
    { id: 'mint-cas', over: { getMyWorkspaceKey: async () => ({ grant: null, keyExists: false }) }, status: 'warn', detail: 'no key yet' },
    { id: 'workspace-key-endpoints', over: { putWorkspaceKeyGrants: async () => ({ stored: 1 }) }, status: 'fail', detail: 'non-participant was stored' },
    { id: 'workspace-key-endpoints', over: { listWorkspaceKeys: async () => ({ participants: [{ userId: 'x', via: 'guest', hasGrant: false }] }) }, status: 'fail', detail: 'via guest' },
    { id: 'workspace-key-endpoints', over: { getMyWorkspaceKey: async () => ({ grant: null, keyExists: false }) }, status: 'fail', detail: 'no key' },
  ] as const)('$id reports $status when the service answers badly: $detail', async ({ id, over, status, detail }) => {
    const { api } = fakeApi(over as Partial<CheckApi>);
    const r = await runAccess(id, api);
    expect(r.status).toBe(status);
    expect(r.detail).toContain(detail);
  });

  it('probes that write resend what the service already holds', async () => {
    const { api, calls, identity } = fakeApi();
    await runAccess('setup-identity-cas', api);
    await runAccess('mint-cas', api);
    await runAccess('workspace-key-endpoints', api);
    const setup = JSON.parse(calls[0].slice('setup '.length));
    expect({ ...setup, expectedBoxPublicKey: undefined }).toEqual({
      boxPublicKey: identity.boxPublicKey,
      signPublicKey: identity.signPublicKey,
      wrappedSecret: identity.wrappedSecret,
      kdfSalt: identity.kdfSalt,
      recoveryWrappedSecret: identity.recoveryWrappedSecret,
      expectedBoxPublicKey: undefined,
    });
    expect(setup.expectedBoxPublicKey).not.toBe(identity.boxPublicKey);
    expect(calls.slice(1)).toEqual(['grants u1 {"mint":true}', 'grants stranger-id {}']);
  });

  it('skips on a local workspace', async () => {
    const { api } = fakeApi();
    for (const t of accessChecks({ api })) expect((await t.run(ctx({ synced: false }))).status).toBe('warn');
  });

  it.each([['409: {}', 409], ['500: x', 500], ['plain', null]])('status of "%s" is %s', (m, s) => {
    expect(statusOf(new Error(m))).toBe(s);
  });
});

// ---- sync checks against a fake relay -----------------------------------------------------------

async function runSync(faults: RelayFaults, only?: string[], c: Partial<SelfTestContext> = {}) {
  const relay = fakeRelay(faults);
  const { api, calls } = fakeApi();
  let n = 0;
  const out: Record<string, TestResult> = {};
  const withRelay = syncChecks({
    api,
    createClient: (o) => createTestClient({ ...o, createSocket: relay.createSocket }),
    openWaitMs: 200,
    pollMs: 5,
    effectWaitMs: 300,
    largeWaitMs: 1000,
    uuid: () => `00000000-0000-4000-8000-${String(++n).padStart(12, '0')}`,
  });
  for (const t of withRelay) if (!only || only.includes(t.id)) out[t.id] = await runOne(t, ctx(c));
  return { out, calls, relay };
}

describe('sync checks', () => {
  const LIGHT = ['content-blind-wire', 'two-client-convergence', 'decrypt-failure-surfaced', 'signed-authorship-trusted', 'signed-authorship-untrusted', 'unsigned-nack'];

  it('all pass against a sound relay, deleting each test file and closing every socket', async () => {
    const { out, calls, relay } = await runSync({}, LIGHT);
    expect(Object.fromEntries(Object.entries(out).map(([k, v]) => [k, `${v.status} ${v.detail}`]))).toEqual(
      Object.fromEntries(LIGHT.map((id) => [id, expect.stringMatching(/^pass /)])),
    );
    const deletes = calls.filter((c) => c.startsWith('delete '));
    expect(deletes).toHaveLength(LIGHT.length);
    for (const d of deletes) expect(d).toMatch(/^delete _tq\/_verify\/[0-9a-f-]{36}$/);
    expect(relay.openSockets()).toBe(0);
  });

  it.each([
    { name: 'a relay that takes unsigned frames', faults: { acceptUnsigned: true }, id: 'unsigned-nack', detail: 'no NACK' },
    { name: 'a relay that delivers nothing', faults: { dropDeliveries: true }, id: 'two-client-convergence', detail: 'the second client holds ""' },
    { name: 'a relay that delivers nothing', faults: { dropDeliveries: true }, id: 'decrypt-failure-surfaced', detail: 'no decrypt failure' },
    { name: 'a relay that delivers nothing', faults: { dropDeliveries: true }, id: 'signed-authorship-trusted', detail: 'no frame of the trusted author' },
    { name: 'sockets that never open', faults: { refuseOpen: true }, id: 'content-blind-wire', detail: 'WebSocket error' },
  ])('$id fails against $name', async ({ faults, id, detail }) => {
    const { out, calls } = await runSync(faults, [id]);
    expect(out[id].status).toBe('fail');
    expect(out[id].detail).toContain(detail);
    expect(calls.filter((c) => c.startsWith('delete '))).toHaveLength(1);
  });

  it('a 16 MiB + 1 byte submit draws TOO_LARGE, and not from a relay that takes it', async () => {
    const good = await runSync({}, ['oversized-nack']);
    expect(good.out['oversized-nack']).toMatchObject({ status: 'pass' });
    const bad = await runSync({ acceptOversized: true }, ['oversized-nack']);
    expect(bad.out['oversized-nack'].status).toBe('fail');
  }, 30_000);

  it.each([
    { name: 'without a socket address', c: { wsUrl: null }, status: 'fail', detail: 'no sync socket · skipping' },
    { name: 'on a local workspace', c: { synced: false }, status: 'warn', detail: 'local workspace' },
  ])('every sync check $name', async ({ c, status, detail }) => {
    const { out } = await runSync({}, undefined, c);
    for (const r of Object.values(out)) {
      expect(r.status).toBe(status);
      expect(r.detail).toContain(detail);
    }
  });
});
