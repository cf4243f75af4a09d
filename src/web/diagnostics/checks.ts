// The encryption self-tests: the primitives on this device, what the service
// answers about keys, and live sync between throwaway clients on fresh test
// files. The access probes that write are shaped so that a service that
// wrongly accepted them would store exactly what it already holds.

import * as Y from 'yjs';
import {
  bytesEqual,
  decryptBlob,
  encryptBlob,
  fromBase64,
  generateIdentity,
  keyPin,
  newSymmetricKey,
  openSealedKey,
  publicIdentity,
  randomSalt,
  sealKey,
  signDetached,
  sodiumReady,
  toBase64,
  utf8,
  verificationCode,
  verifyDetached,
} from '../../shared/crypto.ts';
import {
  deriveUnlockKey,
  formatKdfSalt,
  makeOrgKeyGrant,
  makeWorkspaceKeyGrant,
  openOrgKeyGrant,
  openWorkspaceKeyGrant,
  unwrapIdentity,
  unwrapWorkspaceKey,
  wrapIdentity,
  wrapWorkspaceKey,
} from '../../shared/e2ee-keys.ts';
import { openSealedFrame, sealFrame } from '../../shared/e2ee-protocol.ts';
import { MAX_E2EE_STORED_BYTES } from '../../shared/limits.ts';
import {
  E2EE_KIND_UPDATE,
  E2EE_KIND_UPDATE_SIGNED,
  E2EE_NACK_TOO_LARGE,
  E2EE_NACK_UNSIGNED,
  encodeE2eeChunks,
  encodeE2eeSubmit,
} from '../../shared/sync-protocol.ts';
import { FILE_CONTENT_KEY } from '../../shared/workspace-meta.ts';
import type { IdentityRecord, IdentitySetup } from '../lib/passphrase.ts';
import type { MyWorkspaceKey, Roster } from '../../shared/e2ee-client.ts';
import { fail, pass, warn, type SelfTest, type SelfTestContext, type TestResult } from './self-test.ts';
import { createTestClient, type TestClient, type TestClientOptions } from './test-client.ts';

/** The service calls the access checks make. */
export interface CheckApi {
  getMyIdentity(): Promise<{ identity: IdentityRecord | null }>;
  setupIdentity(body: IdentitySetup): Promise<unknown>;
  getMyWorkspaceKey(id: string): Promise<MyWorkspaceKey>;
  listWorkspaceKeys(id: string): Promise<Roster>;
  putWorkspaceKeyGrants(id: string, grants: { userId: string; wrappedKey: string }[], extra?: Record<string, unknown>): Promise<{ stored: number }>;
  deleteFile(id: string, fileId: string): Promise<unknown>;
}

export interface CheckDeps {
  api: CheckApi;
  createClient?: (opts: TestClientOptions) => TestClient;
  /** Socket open wait and effect poll limits; tests shorten them. */
  openWaitMs?: number;
  pollMs?: number;
  effectWaitMs?: number;
  /** The wait for the answer to a 16 MiB transfer. */
  largeWaitMs?: number;
  uuid?: () => string;
}

const NO_SOCKET = 'no sync socket · skipping';
/** How long a finished check waits for its last changes to be answered. */
const SETTLE_MS = 2000;

/** The HTTP status of a failed REST call ("409: …"), else null. */
export function statusOf(err: unknown): number | null {
  const own = (err as { status?: unknown } | null)?.status;
  if (typeof own === 'number') return own;
  const m = /^(\d{3}):/.exec(err instanceof Error ? err.message : '');
  return m ? Number(m[1]) : null;
}

function throwsOn(fn: () => unknown): boolean {
  try {
    fn();
    return false;
  } catch {
    return true;
  }
}

const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');

function crypto(id: string, audit: string[], title: string, body: () => Promise<TestResult> | TestResult): SelfTest {
  return {
    id,
    audit,
    title,
    layer: 'crypto',
    run: async () => {
      await sodiumReady();
      return body();
    },
  };
}

export function cryptoChecks(): SelfTest[] {
  return [
    crypto('aead-roundtrip', ['AEAD'], 'XChaCha20-Poly1305 round trip', () => {
      const key = newSymmetricKey();
      const plain = utf8('round trip ' + Math.random());
      const opened = decryptBlob(key, encryptBlob(key, plain, 'ad'), 'ad');
      return bytesEqual(opened, plain) ? pass('ciphertext with associated data opens to the same bytes') : fail('opened bytes differ');
    }),
    crypto('aead-tamper', ['AEAD'], 'Tampered ciphertext is refused', () => {
      const key = newSymmetricKey();
      const sealed = encryptBlob(key, utf8('do not touch'));
      sealed[sealed.length - 1] ^= 1;
      return throwsOn(() => decryptBlob(key, sealed)) ? pass('one flipped byte fails to open') : fail('a tampered ciphertext opened');
    }),
    crypto('aead-nonce-unique', ['AEAD'], 'Fresh nonce per encryption', () => {
      const key = newSymmetricKey();
      const a = encryptBlob(key, utf8('same'));
      const b = encryptBlob(key, utf8('same'));
      const nonces = [a.subarray(0, 24), b.subarray(0, 24)];
      if (bytesEqual(a, b)) return fail('two encryptions of one text are identical');
      if (bytesEqual(nonces[0], nonces[1])) return fail('two encryptions share a nonce');
      return pass('ciphertexts and nonces differ', nonces.map((n) => 'nonce ' + hex(n)));
    }),
    crypto('aead-aad-bind', ['AEAD', 'frames'], 'Frames are bound to their file', () => {
      const key = newSymmetricKey();
      const sealed = sealFrame(key, 'file-a', utf8('content of a'));
      if (throwsOn(() => openSealedFrame(key, 'file-a', sealed))) return fail('a frame does not open for its own file');
      return throwsOn(() => openSealedFrame(key, 'file-b', sealed)) ? pass('a frame of one file does not open for another') : fail('a frame opened for another file');
    }),
    crypto('sealbox-roundtrip', ['grants'], 'Sealed keys open only for their recipient', () => {
      const alice = generateIdentity();
      const bob = generateIdentity();
      const key = newSymmetricKey();
      const sealed = sealKey(alice.box.publicKey, key);
      if (!bytesEqual(openSealedKey(alice.box, sealed), key)) return fail('the recipient opened other bytes');
      return throwsOn(() => openSealedKey(bob.box, sealed)) ? pass('opens for its recipient only') : fail('another identity opened the sealed key');
    }),
    crypto('sign-verify', ['signatures'], 'Signatures bind author and message', () => {
      const alice = generateIdentity();
      const bob = generateIdentity();
      const msg = utf8('signed words');
      const sig = signDetached(alice.sign.privateKey, msg);
      if (!verifyDetached(alice.sign.publicKey, sig, msg)) return fail('a good signature did not verify');
      if (verifyDetached(bob.sign.publicKey, sig, msg)) return fail('the signature verified for someone else');
      if (verifyDetached(alice.sign.publicKey, sig, utf8('signed word'))) return fail('the signature verified for another message');
      return pass('verifies only for its author and exact message');
    }),
    crypto('grant-roundtrip', ['grants'], 'Organisation-key grant round trip', () => {
      const granter = generateIdentity();
      const me = generateIdentity();
      const orgKey = newSymmetricKey();
      const grant = makeOrgKeyGrant(orgKey, publicIdentity(me), 'org-1', granter);
      const opened = openOrgKeyGrant(me, grant, 'org-1');
      if (!bytesEqual(opened.orgKey, orgKey)) return fail('the grant opened to another key');
      if (opened.legacy) return fail('a signed grant was read as legacy');
      if (opened.granterSignPub !== toBase64(granter.sign.publicKey)) return fail('the grant names the wrong granter');
      return pass('opens to the key, signed, names its granter');
    }),
    crypto('grant-forgery', ['grants'], 'Forged grants are refused', () => {
      const granter = generateIdentity();
      const mallory = generateIdentity();
      const me = generateIdentity();
      const key = newSymmetricKey();
      const good = JSON.parse(makeWorkspaceKeyGrant(key, publicIdentity(me), 'ws-1', granter));
      const other = JSON.parse(makeWorkspaceKeyGrant(newSymmetricKey(), publicIdentity(me), 'ws-1', granter));
      const sig = fromBase64(good.k);
      sig[0] ^= 1;
      const corrupted = JSON.stringify({ ...good, k: toBase64(sig) });
      const swapped = JSON.stringify({ ...good, s: other.s });
      if (!throwsOn(() => openWorkspaceKeyGrant(me, corrupted, 'ws-1'))) return fail('a grant with a corrupted signature opened');
      if (!throwsOn(() => openWorkspaceKeyGrant(me, swapped, 'ws-1'))) return fail('a grant with a swapped sealed key opened');
      const foreign = openWorkspaceKeyGrant(me, makeWorkspaceKeyGrant(key, publicIdentity(me), 'ws-1', mallory), 'ws-1');
      if (foreign.granterSignPub === toBase64(granter.sign.publicKey)) return fail('a foreign grant claims the real granter');
      return pass('corrupted and swapped grants fail; a foreign grant shows its own granter key');
    }),
    crypto('workspace-key-hierarchy', ['grants', 'workspace keys'], 'Workspace key hierarchy', () => {
      const orgKey = newSymmetricKey();
      const wsKey = newSymmetricKey();
      const wrapped = wrapWorkspaceKey(orgKey, wsKey, 'ws-1');
      if (!bytesEqual(unwrapWorkspaceKey(orgKey, wrapped, 'ws-1'), wsKey)) return fail('the wrapped key did not unwrap');
      if (!throwsOn(() => unwrapWorkspaceKey(orgKey, wrapped, 'ws-2'))) return fail('the wrapped key opened for another workspace');
      const granter = generateIdentity();
      const guest = generateIdentity();
      const stranger = generateIdentity();
      const grant = makeWorkspaceKeyGrant(wsKey, publicIdentity(guest), 'ws-1', granter);
      const opened = openWorkspaceKeyGrant(guest, grant, 'ws-1');
      if (!bytesEqual(opened.wsKey, wsKey) || opened.granterSignPub !== toBase64(granter.sign.publicKey)) return fail('the guest grant did not open to the key and its granter');
      if (!throwsOn(() => openWorkspaceKeyGrant(stranger, grant, 'ws-1'))) return fail('the guest grant opened for someone else');
      if (!throwsOn(() => openWorkspaceKeyGrant(guest, grant, 'ws-2'))) return fail('the guest grant opened for another workspace');
      if (!throwsOn(() => openOrgKeyGrant(guest, grant, 'ws-1'))) return fail('a guest grant was accepted as an organisation grant');
      return pass('wrapped key bound to its workspace; guest grants signed, addressed, bound, not organisation grants');
    }),
    crypto('recovery-roundtrip', ['passphrase', 'recovery'], 'Passphrase and recovery key restore the identity', () => {
      const identity = generateIdentity();
      const salt = formatKdfSalt(randomSalt());
      const wrapped = wrapIdentity(identity, deriveUnlockKey('correct horse battery', salt));
      const recoveryKey = newSymmetricKey();
      const recoveryWrapped = wrapIdentity(identity, recoveryKey);
      const same = (i: ReturnType<typeof generateIdentity>) =>
        bytesEqual(i.box.privateKey, identity.box.privateKey) && bytesEqual(i.sign.privateKey, identity.sign.privateKey);
      if (!same(unwrapIdentity(wrapped, deriveUnlockKey('correct horse battery', salt)))) return fail('the passphrase wrap restored another identity');
      if (!same(unwrapIdentity(recoveryWrapped, recoveryKey))) return fail('the recovery wrap restored another identity');
      if (!throwsOn(() => unwrapIdentity(wrapped, deriveUnlockKey('wrong horse battery', salt)))) return fail('a wrong passphrase opened the identity');
      return pass('both wraps restore the identity; a wrong passphrase fails');
    }),
    crypto('fingerprints', ['fingerprints'], 'Fingerprints are stable and distinct', async () => {
      const a = publicIdentity(generateIdentity());
      const b = publicIdentity(generateIdentity());
      const [a1, a2, b1] = await Promise.all([verificationCode(a), verificationCode(a), verificationCode(b)]);
      const k = newSymmetricKey();
      const [k1, k2, k3] = await Promise.all([keyPin(k), keyPin(k), keyPin(newSymmetricKey())]);
      if (a1 !== a2 || k1 !== k2) return fail('a fingerprint changed between two computations');
      if (a1 === b1 || k1 === k3) return fail('two identities or keys share a fingerprint');
      return pass('stable, and different between identities and keys', [a1, b1]);
    }),
  ];
}

const LEAKY_FIELDS = ['wrappedKey', 'wrappedSecret', 'recoveryWrappedSecret', 'grant', 'grantText', 'grant_text', 'wrapped_secret'];

function access(id: string, audit: string[], title: string, body: (ctx: SelfTestContext) => Promise<TestResult>): SelfTest {
  return { id, audit, title, layer: 'access', run: (ctx) => (ctx.synced ? body(ctx) : Promise.resolve(warn('local workspace · skipping'))) };
}

export function accessChecks(deps: CheckDeps): SelfTest[] {
  const { api } = deps;
  const uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());
  return [
    access('identity-self-scoped', ['identity'], 'Identity endpoint is self-scoped', async (ctx) => {
      const { identity } = await api.getMyIdentity();
      if (identity === null || identity === undefined) return warn('no identity on the account yet');
      if (Array.isArray(identity) || typeof identity !== 'object') return fail('the endpoint returned something other than one record');
      // The record names no owner today; one that did must name the caller.
      const fields: Record<string, unknown> = { ...identity };
      const owner = fields.userId ?? fields.user_id;
      if (owner !== undefined && ctx.currentUser?.id && owner !== ctx.currentUser.id) return fail(`the record belongs to ${owner}`);
      return pass('returns one record, the caller’s own', ['box key ' + String(identity.boxPublicKey ?? '').slice(0, 12) + '…']);
    }),
    access('wskeys-no-wrapped-leak', ['roster'], 'Key roster leaks no wrapped key', async (ctx) => {
      const roster = await api.listWorkspaceKeys(ctx.workspace.id);
      const list = Array.isArray(roster.participants) ? roster.participants : null;
      if (!list) return fail('the roster has no participant list');
      for (const p of list) {
        const leak = LEAKY_FIELDS.find((f) => f in (p ?? {}));
        if (leak) return fail(`participant ${p.userId ?? '?'} carries ${leak}`);
        if (typeof p?.hasGrant !== 'boolean') return fail(`participant ${p?.userId ?? '?'} has no hasGrant`);
      }
      return pass(`${list.length} participants, public keys and hasGrant only`);
    }),
    access('grant-self-scoped', ['grants'], 'Key endpoint returns only the caller’s grant', async (ctx) => {
      const mine = await api.getMyWorkspaceKey(ctx.workspace.id);
      if (typeof mine.keyExists !== 'boolean') return fail('keyExists is missing');
      if (mine.grant !== null && typeof mine.grant !== 'string') return fail('the grant is not one text');
      const extra = Object.entries(mine).find(([, v]) => Array.isArray(v));
      if (extra) return fail(`the answer carries a list: ${extra[0]}`);
      return pass(`keyExists ${mine.keyExists}, ${mine.grant ? 'one grant' : 'no grant'}`);
    }),
    access('setup-identity-cas', ['identity', 'cas'], 'Identity setup checks the expected key', async () => {
      const { identity } = await api.getMyIdentity();
      if (!identity?.boxPublicKey) return warn('no identity on the account yet');
      // The probe resends the stored record itself: were the stale expectation
      // wrongly accepted, the service would write what it already holds.
      const stale = toBase64(generateIdentity().box.publicKey);
      try {
        await api.setupIdentity({
          boxPublicKey: identity.boxPublicKey,
          signPublicKey: identity.signPublicKey,
          wrappedSecret: identity.wrappedSecret,
          kdfSalt: identity.kdfSalt,
          recoveryWrappedSecret: identity.recoveryWrappedSecret ?? null,
          expectedBoxPublicKey: stale,
        });
      } catch (err) {
        const status = statusOf(err);
        if (status !== 409) return fail(`refused with ${status ?? 'an error'} instead of 409`);
        const after = await api.getMyIdentity();
        if (after.identity?.boxPublicKey !== identity.boxPublicKey) return fail('the identity changed');
        return pass('a stale expected key is refused with 409; nothing changed');
      }
      return fail('a stale expected key was accepted');
    }),
    access('mint-cas', ['workspace keys', 'cas'], 'A second first mint is refused', async (ctx) => {
      const mine = await api.getMyWorkspaceKey(ctx.workspace.id);
      if (!mine.keyExists) return warn('the workspace has no key yet');
      if (!mine.grant || !ctx.currentUser?.id) return warn('no grant of your own to probe with');
      // The probe carries the caller's own grant as stored, so a wrongly
      // accepted mint would leave every grant as it was.
      try {
        await api.putWorkspaceKeyGrants(ctx.workspace.id, [{ userId: ctx.currentUser.id, wrappedKey: mine.grant }], { mint: true });
      } catch (err) {
        const status = statusOf(err);
        return status === 409 ? pass('refused with 409') : fail(`refused with ${status ?? 'an error'} instead of 409`);
      }
      return fail('a second first mint was accepted');
    }),
    access('workspace-key-endpoints', ['workspace keys', 'roster'], 'Workspace key endpoints', async (ctx) => {
      await sodiumReady();
      const mine = await api.getMyWorkspaceKey(ctx.workspace.id);
      if (!mine.keyExists) return fail('this workspace has no key');
      const roster = await api.listWorkspaceKeys(ctx.workspace.id);
      for (const p of roster.participants ?? []) {
        if (p.via !== 'member' && p.via !== 'former') return fail(`participant ${p.userId} is listed via ${String(p.via)}`);
        const leak = LEAKY_FIELDS.find((f) => f in p);
        if (leak) return fail(`participant ${p.userId} carries ${leak}`);
      }
      const outsider = uuid();
      const throwaway = generateIdentity();
      const grant = makeWorkspaceKeyGrant(newSymmetricKey(), publicIdentity(throwaway), ctx.workspace.id, throwaway);
      const { stored } = await api.putWorkspaceKeyGrants(ctx.workspace.id, [{ userId: outsider, wrappedKey: grant }]);
      if (stored !== 0) return fail(`a grant to a non-participant was stored (${stored})`);
      return pass('key exists; roster shows public keys via member or former; a stranger’s grant is not stored');
    }),
  ];
}

// ---- live sync ---------------------------------------------------------------------------------

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

async function until(cond: () => boolean, limitMs: number, stepMs: number): Promise<boolean> {
  const end = Date.now() + limitMs;
  for (;;) {
    if (cond()) return true;
    if (Date.now() >= end) return false;
    await sleep(stepMs);
  }
}

function withTimeout<T>(p: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(message)), ms);
    p.then(
      (v) => {
        clearTimeout(t);
        resolve(v);
      },
      (e) => {
        clearTimeout(t);
        reject(e);
      },
    );
  });
}

const writeText = (doc: Y.Doc, text: string) => doc.getText(FILE_CONTENT_KEY).insert(doc.getText(FILE_CONTENT_KEY).length, text);

function contains(haystack: Uint8Array, needle: Uint8Array): boolean {
  outer: for (let i = 0; i + needle.length <= haystack.length; i++) {
    for (let j = 0; j < needle.length; j++) if (haystack[i + j] !== needle[j]) continue outer;
    return true;
  }
  return false;
}

interface SyncRun {
  file: string;
  open(opts?: Partial<TestClientOptions>): Promise<TestClient>;
  until(cond: () => boolean, ms?: number): Promise<boolean>;
}

export function syncChecks(deps: CheckDeps): SelfTest[] {
  const make = deps.createClient ?? createTestClient;
  const openWait = deps.openWaitMs ?? 6000;
  const poll = deps.pollMs ?? 50;
  const effectWait = deps.effectWaitMs ?? 6000;
  const largeWait = deps.largeWaitMs ?? 8000;
  const uuid = deps.uuid ?? (() => globalThis.crypto.randomUUID());

  const sync = (id: string, audit: string[], title: string, body: (run: SyncRun, ctx: SelfTestContext) => Promise<TestResult>, heavy = false): SelfTest => ({
    id,
    audit,
    title,
    layer: 'sync',
    heavy,
    run: async (ctx) => {
      if (!ctx.synced) return warn('local workspace · skipping');
      if (!ctx.wsUrl) return fail(NO_SOCKET);
      await sodiumReady();
      const wsUrl = ctx.wsUrl;
      const file = '_tq/_verify/' + uuid();
      const key = newSymmetricKey();
      const clients: TestClient[] = [];
      const run: SyncRun = {
        file,
        async open(opts = {}) {
          const c = make({ wsUrl, key, ...opts });
          clients.push(c);
          await withTimeout(c.whenOpen(), openWait, 'socket did not open within ' + openWait / 1000 + ' s');
          return c;
        },
        until: (cond, ms = effectWait) => until(cond, ms, poll),
      };
      try {
        return await body(run, ctx);
      } finally {
        // A change still on its way would be stored after the delete below
        // and leave the test file behind.
        await Promise.all(clients.map((c) => until(() => c.unanswered === 0, SETTLE_MS, poll)));
        for (const c of clients) c.close();
        // The test file goes whatever happened; a failed delete is not the check's concern.
        await Promise.resolve()
          .then(() => deps.api.deleteFile(ctx.workspace.id, file))
          .catch(() => undefined);
      }
    },
  });

  return [
    sync('content-blind-wire', ['wire'], 'The wire carries no plaintext', async (run) => {
      const a = await run.open();
      const marker = 'tq-plaintext-marker-' + uuid();
      writeText(a.subscribe(run.file), marker);
      const needle = utf8(marker);
      const frames = a.sent.length;
      if (frames < 2) return fail('no frame was sent');
      const leaked = a.sent.some((m) => contains(m, needle));
      return leaked ? fail('a sent frame contains the marker') : pass(`${frames} frames sent, none holds the marker`);
    }),
    sync('two-client-convergence', ['sync'], 'Two clients converge', async (run) => {
      const a = await run.open();
      const b = await run.open();
      const text = 'hello from A ' + uuid();
      b.subscribe(run.file);
      writeText(a.subscribe(run.file), text);
      const ok = await run.until(() => b.text(run.file) === text);
      return ok ? pass('the second client received the first one’s text') : fail(`the second client holds "${b.text(run.file).slice(0, 40)}"`);
    }),
    sync('decrypt-failure-surfaced', ['sync', 'keys'], 'A wrong key is surfaced', async (run) => {
      const a = await run.open();
      const b = await run.open({ key: newSymmetricKey() });
      b.subscribe(run.file);
      writeText(a.subscribe(run.file), 'secret words');
      const seen = await run.until(() => b.decryptFailures > 0);
      if (!seen) return fail('no decrypt failure was counted');
      return b.text(run.file) === '' ? pass(`${b.decryptFailures} decrypt failures, document empty`) : fail('the wrong-key client shows text');
    }),
    sync('signed-authorship-trusted', ['signatures', 'sync'], 'Frames of a trusted author apply', async (run) => {
      const a = await run.open();
      const b = await run.open({ trustedSignKeys: new Set([toBase64(a.author.sign.publicKey)]) });
      b.subscribe(run.file);
      writeText(a.subscribe(run.file), 'signed by A');
      const ok = await run.until(() => b.applied > 0);
      if (!ok) return fail('no frame of the trusted author was applied');
      const signed = b.deliverResults.some((r) => r.status === 'applied' && r.signed);
      return signed && b.text(run.file) === 'signed by A' ? pass('applied and marked signed') : fail('the frame was not marked signed');
    }),
    sync('signed-authorship-untrusted', ['signatures', 'sync'], 'Frames of an untrusted author are refused', async (run) => {
      const a = await run.open();
      const b = await run.open({ trustedSignKeys: new Set([toBase64(generateIdentity().sign.publicKey)]) });
      b.subscribe(run.file);
      writeText(a.subscribe(run.file), 'not trusted');
      const ok = await run.until(() => b.verifyFailures > 0);
      if (!ok) return fail('no verification failure was counted');
      return b.text(run.file) === '' ? pass('refused; the document is untouched') : fail('the untrusted text was applied');
    }),
    sync(
      'oversized-nack',
      ['limits'],
      'An oversized submit draws TOO_LARGE',
      async (run) => {
        const a = await run.open();
        a.subscribe(run.file);
        const big = new Uint8Array(MAX_E2EE_STORED_BYTES + 1);
        for (const m of encodeE2eeChunks(run.file, 1_000_000, E2EE_KIND_UPDATE_SIGNED, 0, big)) a.sendRaw(m);
        const ok = await run.until(() => a.nacks.some((n) => n.fileId === run.file), largeWait);
        if (!ok) return fail(`no NACK within ${largeWait / 1000} s`);
        return a.nacks.some((n) => n.reason === E2EE_NACK_TOO_LARGE) ? pass('NACK with reason TOO_LARGE') : fail(`NACK with reason ${a.nacks[0].reason}`);
      },
      true,
    ),
    sync('unsigned-nack', ['signatures', 'wire'], 'An unsigned submit draws E2EE_NACK_UNSIGNED', async (run) => {
      const a = await run.open();
      a.subscribe(run.file);
      const doc = new Y.Doc();
      writeText(doc, 'unsigned');
      const sealed = sealFrame(newSymmetricKey(), run.file, Y.encodeStateAsUpdate(doc));
      a.sendRaw(encodeE2eeSubmit(run.file, E2EE_KIND_UPDATE, sealed));
      const ok = await run.until(() => a.nacks.some((n) => n.fileId === run.file));
      if (!ok) return fail('no NACK for an unsigned submit');
      return a.nacks.some((n) => n.reason === E2EE_NACK_UNSIGNED) ? pass('NACK with reason E2EE_NACK_UNSIGNED') : fail(`NACK with reason ${a.nacks[0].reason}`);
    }),
  ];
}

export function allChecks(deps: CheckDeps): SelfTest[] {
  return [...cryptoChecks(), ...accessChecks(deps), ...syncChecks(deps)];
}
