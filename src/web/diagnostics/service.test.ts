// The self-tests against the real service on loopback: a signed-in owner of
// a keyed workspace should see every check pass, the heavy one included.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHarness, type Harness } from '../../../service/test/harness.ts';
import { generateIdentity, initCrypto, newSymmetricKey, publicIdentity, toBase64 } from '../../shared/crypto.ts';
import { makeWorkspaceKeyGrant } from '../../shared/e2ee-keys.ts';
import { createServiceClient } from '../lib/api.ts';
import { allChecks } from './checks.ts';
import { runOne, syncSocketUrl, type SelfTestContext } from './self-test.ts';

let h: Harness;
let ctx: SelfTestContext;
let api: ReturnType<typeof createServiceClient>;

beforeAll(async () => {
  await initCrypto();
  h = await startHarness();
  const owner = await h.user('operator@example.com');
  api = createServiceClient({
    httpFetch: (url, o) => fetch(url, o as RequestInit) as any,
    getServerUrl: () => h.url,
    getAuthToken: () => owner.token,
  });
  const created = await h.call(owner.token, 'POST', '/api/workspaces', { name: 'Checks' });
  const ws = created.json.id as string;
  const me = generateIdentity();
  await api.setupIdentity({
    boxPublicKey: toBase64(me.box.publicKey),
    signPublicKey: toBase64(me.sign.publicKey),
    wrappedSecret: 'wrapped-secret',
    kdfSalt: 'i1:c2FsdA==',
    recoveryWrappedSecret: 'recovery-secret',
    expectedBoxPublicKey: null,
  });
  const grant = makeWorkspaceKeyGrant(newSymmetricKey(), publicIdentity(me), ws, me);
  await api.putWorkspaceKeyGrants(ws, [{ userId: owner.id, wrappedKey: grant }], { mint: true });
  ctx = {
    workspace: { id: ws, name: 'Checks' },
    currentUser: { id: owner.id, superAdmin: true },
    synced: true,
    wsUrl: syncSocketUrl({ serverUrl: h.url, token: owner.token }, ws),
  };
}, 30_000);

afterAll(async () => {
  await h?.close();
});

describe('the self-tests against the service', () => {
  it('every check passes and the test files are gone afterwards', async () => {
    const verdicts: Record<string, string> = {};
    for (const t of allChecks({ api })) {
      const r = await runOne(t, ctx);
      verdicts[t.id] = `${r.status}: ${r.detail}`;
    }
    for (const [id, v] of Object.entries(verdicts)) expect(v, id).toMatch(/^pass: /);
    const files = h.running.app.db.prepare("SELECT COUNT(*) AS n FROM sync_frames WHERE wire_id LIKE '_tq/_verify/%'").get() as { n: number } | undefined;
    expect(files?.n ?? 0).toBe(0);
  }, 60_000);

  it('the identity probe leaves the identity as it was', async () => {
    const before = await api.getMyIdentity();
    const probe = allChecks({ api }).find((t) => t.id === 'setup-identity-cas')!;
    expect((await runOne(probe, ctx)).status).toBe('pass');
    expect(await api.getMyIdentity()).toEqual(before);
  });
});
