// @vitest-environment jsdom
// The encryption test page's real key: its forms run the page's own unlock
// flow, and its member list grants and revokes.
import '../apps/test-realm.ts';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { initCrypto, type Identity } from '../../shared/crypto.ts';
import type { Envelope, IdentityRecord } from '../lib/passphrase.ts';
import type { ResolvedKey } from '../lib/workspace-keys.ts';
import { SettingsServicesProvider, type SettingsServices } from '../settings/services.tsx';
import { fakeServices } from '../settings/test-utils.tsx';
import { PASSPHRASE_CHANGED, UNLOCK_REKEY_MESSAGE, type WorkspaceUnlockDeps } from '../unlock/workspace-unlock.ts';
import { WAITING_FOR_GRANT_MESSAGE } from '../unlock/workspace-key.ts';
import { E2eeTestPage } from './E2eeTestPage.tsx';
import { fakeRelay } from './fake-relay.ts';
import type { E2eeTestDocOptions } from './e2ee-test-doc.ts';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;
// The fingerprints and the harness's sealing use the real library.
beforeAll(() => initCrypto());

const k32 = (n: number) => new Uint8Array(32).fill(n);
const b64 = (n: number) => Buffer.from(k32(n)).toString('base64');
const identity = (seed: number): Identity =>
  ({ box: { publicKey: k32(seed), privateKey: k32(seed + 100) }, sign: { publicKey: k32(seed + 1), privateKey: new Uint8Array(64).fill(seed) } }) as Identity;
const record = (seed: number): IdentityRecord => ({ boxPublicKey: b64(seed), signPublicKey: b64(seed + 1), wrappedSecret: 'w' + seed, kdfSalt: 'i1:s', recoveryWrappedSecret: 'r' + seed });
const KEY = k32(9);

function world(over: { service?: IdentityRecord | null; local?: Identity | null; resolve?: ResolvedKey } = {}) {
  const calls: string[] = [];
  const deps: WorkspaceUnlockDeps = {
    initCrypto: async () => {},
    loadIdentity: async () => over.local ?? null,
    forgetIdentity: async () => void calls.push('forget'),
    getMyIdentity: async () => ({ identity: over.service === undefined ? null : over.service }),
    createIdentity: async (_u, p, expected) => {
      calls.push(`create ${p} ${expected}`);
      return { identity: identity(50), envelope: { wrappedSecret: 'n', kdfSalt: 'i1:n', recoveryWrappedSecret: 'rn', boxPublicKey: b64(50) } as Envelope, recoveryKey: 'RECOVERY-KEY-TEXT' };
    },
    unlockWithPassphrase: async (_u, _env, p) => {
      calls.push('unlock ' + p);
      if (p !== 'right passphrase') throw new Error('Wrong passphrase.');
      return identity(1);
    },
    recoverWithRecoveryKey: async (_u, env, rk, p) => {
      calls.push(`recover ${rk} ${p}`);
      return { identity: identity(1), envelope: env };
    },
    changeIdentityPassphrase: async (_u, env, current, next) => {
      calls.push(`change ${current} ${next}`);
      return env;
    },
    resolve: async () => over.resolve ?? { kind: 'ready', wsKey: KEY },
    retry: () => () => {},
    isOnline: () => true,
  } as WorkspaceUnlockDeps;
  return { deps, calls };
}

let roots: Root[] = [];
afterEach(() => {
  for (const r of roots) act(() => r.unmount());
  roots = [];
  document.body.innerHTML = '';
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  });

function mount(deps: WorkspaceUnlockDeps, opts: { members?: boolean; services?: Partial<SettingsServices> } = {}) {
  const relay = fakeRelay();
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  roots.push(root);
  act(() =>
    root.render(
      <MemoryRouter>
        <SettingsServicesProvider value={fakeServices(opts.services)}>
          <E2eeTestPage
            workspace={{ id: 'ws1' }}
            currentUser={{ id: 'u1', superAdmin: true }}
            desktopAuth={{ serverUrl: 'http://localhost:1', token: 't' }}
            createSocket={relay.createSocket as unknown as E2eeTestDocOptions['createSocket']}
            hideMembers={!opts.members}
            unlockDeps={deps}
          />
        </SettingsServicesProvider>
      </MemoryRouter>,
    ),
  );
  return host;
}

const button = (root: ParentNode, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
const form = (host: HTMLElement, label: string) => host.querySelector(`form[aria-label="${label}"]`) as HTMLFormElement;
function type(input: Element | null, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(input, value);
    input!.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const status = (host: HTMLElement) => host.querySelector('[data-testid=e2ee-status] strong')!.textContent;

describe('the real key on the test page', () => {
  it.each([
    { name: 'no identity on the service', over: {}, forms: ['Set passphrase'], not: ['Unlock', 'Recover', 'Change passphrase'] },
    { name: 'an identity on the service, none here', over: { service: record(1) }, forms: ['Unlock', 'Recover'], not: ['Set passphrase', 'Change passphrase'] },
    { name: 'the same identity here', over: { service: record(1), local: identity(1) }, forms: ['Change passphrase'], not: ['Set passphrase', 'Unlock', 'Recover'] },
  ])('$name: the forms of that state', async ({ over, forms, not }) => {
    const host = mount(world(over).deps);
    await flush();
    for (const f of forms) expect(form(host, f)).not.toBeNull();
    for (const f of not) expect(form(host, f)).toBeNull();
  });

  it('setting up shows the recovery-key notice and then connects with the resolved key', async () => {
    const w = world();
    const host = mount(w.deps);
    await flush();
    expect(status(host)).toBe('Waiting for key…');
    const setup = form(host, 'Set passphrase');
    type(setup.querySelector('[aria-label="encryption passphrase"]'), 'long enough pass');
    type(setup.querySelector('[aria-label="confirm passphrase"]'), 'long enough pass');
    await act(async () => button(setup, 'Create & continue')!.click());
    await flush();
    expect(w.calls).toContain('create long enough pass null');
    const notice = host.querySelector('[data-testid=recovery-notice]')!;
    expect(notice.textContent).toContain('Save your recovery key');
    expect(notice.textContent).toContain('RECOVERY-KEY-TEXT');
    expect(status(host)).toBe('Connected');
    await act(async () => button(notice, "I've saved it")!.click());
    expect(host.querySelector('[data-testid=recovery-notice]')).toBeNull();
  });

  it('a short or mismatched passphrase cannot be submitted', async () => {
    const host = mount(world().deps);
    await flush();
    const setup = form(host, 'Set passphrase');
    type(setup.querySelector('[aria-label="encryption passphrase"]'), 'short');
    type(setup.querySelector('[aria-label="confirm passphrase"]'), 'short');
    expect(button(setup, 'Create & continue')!.disabled).toBe(true);
    expect(setup.textContent).toContain('Passphrase must be at least 8 characters.');
    type(setup.querySelector('[aria-label="encryption passphrase"]'), 'long enough pass');
    type(setup.querySelector('[aria-label="confirm passphrase"]'), 'long enough pasz');
    expect(button(setup, 'Create & continue')!.disabled).toBe(true);
    expect(setup.textContent).toContain('Passphrases don’t match.');
  });

  it('unlock: a wrong passphrase says so, the right one opens the key and offers the passphrase change', async () => {
    const w = world({ service: record(1) });
    const host = mount(w.deps);
    await flush();
    const unlock = form(host, 'Unlock');
    type(unlock.querySelector('[aria-label="encryption passphrase"]'), 'not it');
    await act(async () => button(unlock, 'Unlock')!.click());
    await flush();
    expect(host.querySelector('section[aria-label="Org key"] [role=alert]')!.textContent).toBe('Wrong passphrase.');
    type(unlock.querySelector('[aria-label="encryption passphrase"]'), 'right passphrase');
    await act(async () => button(unlock, 'Unlock')!.click());
    await flush();
    expect(status(host)).toBe('Connected');
    const change = form(host, 'Change passphrase');
    type(change.querySelector('[aria-label="current passphrase"]'), 'right passphrase');
    type(change.querySelector('[aria-label="new passphrase"]'), 'a new passphrase');
    await act(async () => button(change, 'Change passphrase')!.click());
    await flush();
    expect(w.calls).toContain('change right passphrase a new passphrase');
    expect(host.querySelector('section[aria-label="Org key"] [role=status]')!.textContent).toBe(PASSPHRASE_CHANGED);
    expect(host.querySelector('section[aria-label="Org key"] [role=alert]')).toBeNull();
  });

  it('recovery sets a new passphrase; "Lost both" re-keys', async () => {
    const w = world({ service: record(1), resolve: { kind: 'waiting' } as ResolvedKey });
    const host = mount(w.deps);
    await flush();
    const recover = form(host, 'Recover');
    type(recover.querySelector('[aria-label="recovery key"]'), 'RK');
    type(recover.querySelector('[aria-label="new passphrase"]'), 'fresh passphrase');
    await act(async () => button(recover, 'Recover & set passphrase')!.click());
    await flush();
    expect(w.calls).toContain('recover RK fresh passphrase');
    expect(host.textContent).toContain(WAITING_FOR_GRANT_MESSAGE);
    expect(status(host)).toBe('Waiting for key…');

    const again = mount(world({ service: record(1) }).deps);
    await flush();
    await act(async () => button(again, 'Lost both (start fresh)')!.click());
    expect(form(again, 'Set passphrase')).not.toBeNull();
    expect(again.textContent).toContain(UNLOCK_REKEY_MESSAGE);
  });
});

describe('members in this org', () => {
  const participants = [
    { userId: 'u1', name: 'Me', boxPublicKey: b64(1), signPublicKey: b64(2), hasGrant: true, via: 'member' },
    { userId: 'u2', name: 'Bo', boxPublicKey: b64(3), signPublicKey: b64(4), hasGrant: false, via: 'member' },
    { userId: 'u3', name: 'Cy', boxPublicKey: null, signPublicKey: null, hasGrant: false, via: 'member' },
    { userId: 'u4', name: 'Di', boxPublicKey: b64(5), signPublicKey: b64(6), hasGrant: true, via: 'member' },
    { userId: 'u5', name: 'Ex', boxPublicKey: b64(7), signPublicKey: b64(8), hasGrant: true, via: 'former' },
  ];

  function withMembers() {
    const calls: unknown[][] = [];
    const listWorkspaceKeys = vi.fn(async () => ({ participants, autoGrant: true }));
    const services: Partial<SettingsServices> = {
      api: { listWorkspaceKeys } as never,
      crypto: {
        loadIdentity: async () => identity(1),
        grantKeyToMember: async (ws: string, key: Uint8Array, m: { userId: string }) => void calls.push(['grant', ws, key, m.userId]),
        revokeWorkspaceKeyGrant: async (ws: string, userId: string) => void calls.push(['revoke', ws, userId]),
      } as never,
    };
    const host = mount(world({ service: record(1), local: identity(1) }).deps, { members: true, services });
    return { host, calls, listWorkspaceKeys };
  }

  it('"Grant access" for members without a grant who have keys, and "Revoke" on every current member', async () => {
    const { host } = withMembers();
    await flush();
    const buttons = (id: string) => [...host.querySelectorAll(`[data-member="${id}"] button`)].map((b) => b.textContent?.trim());
    expect(buttons('u1')).toEqual(['Revoke']);
    expect(buttons('u2')).toEqual(['Grant access', 'Revoke']);
    expect(buttons('u3')).toEqual(['Revoke']);
    expect(buttons('u4')).toEqual(['Revoke']);
    expect(host.querySelector('[data-member="u5"]')).toBeNull();
  });

  it('grants with the key the unlock flow resolved, revokes, and reads the roster again after each', async () => {
    const { host, calls, listWorkspaceKeys } = withMembers();
    await flush();
    await act(async () => button(host.querySelector('[data-member="u2"]')!, 'Grant access')!.click());
    await flush();
    await act(async () => button(host.querySelector('[data-member="u4"]')!, 'Revoke')!.click());
    await flush();
    expect(calls).toEqual([
      ['grant', 'ws1', KEY, 'u2'],
      ['revoke', 'ws1', 'u4'],
    ]);
    expect(listWorkspaceKeys).toHaveBeenCalledTimes(3);
  });
});
