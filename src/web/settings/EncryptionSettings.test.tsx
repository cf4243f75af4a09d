// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { grantKeyToMember as sharedGrant } from '../../shared/e2ee-client.ts';
import type { Identity } from '../../shared/crypto.ts';
import { INITIAL_KEY_STATE, type WorkspaceKeyState } from '../unlock/workspace-key.ts';
import { EncryptionAccessPanel, KeyChangeNotices, PassphraseSettings, settingsSibling, type EncryptionMember } from './EncryptionSettings.tsx';
import type { SettingsCrypto, SettingsServices } from './services.tsx';
import { buttonByText, cleanup, click, deferred, fakeServices, flush, mount, submit, text, typeInto } from './test-utils.tsx';
import { pickOption, selectTrigger } from '../test-utils/select.ts';
import * as Y from 'yjs';
import type { PeerKeys, PeerPins } from '../../shared/e2ee-client.ts';
import { readDocAutoGrant, writeDocAutoGrant } from '../../shared/workspace-access.ts';

function memoryPins(entries: Record<string, PeerKeys> = {}): PeerPins & { map: Map<string, PeerKeys> } {
  const map = new Map(Object.entries(entries));
  return { map, read: (u) => map.get(u) ?? null, write: (u, k) => void map.set(u, k) };
}

afterEach(cleanup);

const IDENTITY = {} as Identity;
const KEY = new Uint8Array(32);
const ready: WorkspaceKeyState = { status: 'ready', wsKey: KEY, fingerprint: 'f', message: null };

function fakeCrypto(over: Partial<SettingsCrypto> = {}): SettingsCrypto {
  return {
    loadIdentity: async () => IDENTITY,
    verificationCode: async (pub) => 'CODE-' + pub.boxPublicKey,
    ownVerificationCode: async () => null,
    changePassphrase: async () => {},
    regenerateRecoveryKey: async () => 'new-recovery-key',
    grantKeyToMember: async () => 1,
    revokeWorkspaceKeyGrant: async () => ({}),
    ...over,
  };
}

const ROSTER: EncryptionMember[] = [
  { userId: 'me', name: 'Pat', boxPublicKey: 'b-me', signPublicKey: 's-me', hasGrant: true },
  { userId: 'kim', name: 'Kim', boxPublicKey: 'b-kim', signPublicKey: 's-kim', hasGrant: true },
  { userId: 'lou', name: 'Lou', boxPublicKey: 'b-lou', signPublicKey: null, hasGrant: false },
  { userId: 'new', name: 'Neu', boxPublicKey: null, signPublicKey: null, hasGrant: false },
  { userId: 'old', name: 'Old', boxPublicKey: 'b-old', signPublicKey: 's-old', hasGrant: false, via: 'former' },
];

function panelSetup(
  opts: {
    key?: WorkspaceKeyState;
    crypto?: Partial<SettingsCrypto>;
    policy?: (v: boolean) => Promise<unknown>;
    roster?: EncryptionMember[];
    autoGrant?: boolean;
    doc?: Y.Doc;
    /** When this device's copy of the document holds what was written to it. */
    docStored?: () => Promise<void>;
    docSettled?: () => Promise<void>;
    pins?: PeerPins;
  } = {},
) {
  const log: unknown[][] = [];
  let autoGrant = opts.autoGrant ?? true;
  const services: Partial<SettingsServices> = fakeServices({
    ...(opts.doc ? { workspaceDoc: (id: string) => (id === 'w1' ? opts.doc! : null) } : {}),
    ...(opts.docStored ? { workspaceDocStored: opts.docStored } : {}),
    ...(opts.docSettled ? { workspaceDocSettled: opts.docSettled } : {}),
    ...(opts.pins ? { peerPins: opts.pins } : {}),
    useWorkspaceKey: () => opts.key ?? ready,
    crypto: fakeCrypto({
      grantKeyToMember: async (ws, key, m, id) => {
        log.push(['grant', ws, m.userId, key === KEY, id === IDENTITY]);
        return 1;
      },
      revokeWorkspaceKeyGrant: async (ws, user) => void log.push(['revoke', ws, user]),
      ...opts.crypto,
    }),
    api: {
      listWorkspaceKeys: async (ws: string) => {
        log.push(['list', ws]);
        return { participants: opts.roster ?? ROSTER, autoGrant };
      },
      setWorkspaceEncryptionPolicy: async (ws: string, v: boolean) => {
        log.push(['policy', ws, v]);
        if (opts.policy) await opts.policy(v);
        autoGrant = v;
        return {};
      },
    } as never,
  });
  return { log, services };
}

async function panel(s: ReturnType<typeof panelSetup>) {
  const m = await mount(<EncryptionAccessPanel workspaceId="w1" selfUserId="me" />, { services: s.services, path: '/w/w1/settings/ws/w1/encryption' });
  await flush();
  return m;
}

const row = (root: HTMLElement, id: string) => root.querySelector(`[data-member="${id}"]`) as HTMLElement | null;

describe('EncryptionAccessPanel: key states', () => {
  const rows: [string, WorkspaceKeyState, string | null][] = [
    ['loading', INITIAL_KEY_STATE, 'Unlocking the workspace key…'],
    ['waiting for a grant', { ...INITIAL_KEY_STATE, status: 'waiting-for-grant' }, 'You don’t hold this workspace’s key yet; another admin must grant you before you can grant others.'],
    ['an error', { ...INITIAL_KEY_STATE, status: 'error', message: 'Encryption is locked. Reload to unlock.' }, 'Encryption is locked. Reload to unlock.'],
    ['ready', ready, null],
  ];
  it.each(rows)('%s', async (_n, key, line) => {
    const m = await panel(panelSetup({ key }));
    expect(m.container.querySelector('[data-testid="key-line"]') ? text(m.container.querySelector('[data-testid="key-line"]')) : null).toBe(line);
    expect(!!row(m.container, 'kim')).toBe(line === null);
  });
});

describe('EncryptionAccessPanel: members', () => {
  const rows: { id: string; label: string; status: string; buttons: string[]; code: string | null }[] = [
    { id: 'me', label: 'Pat · you', status: 'Has access', buttons: [], code: 'CODE-b-me' },
    { id: 'kim', label: 'Kim', status: 'Has access', buttons: ['Revoke'], code: 'CODE-b-kim' },
    { id: 'lou', label: 'Lou', status: 'No access', buttons: ['Grant'], code: null },
    { id: 'new', label: 'Neu', status: 'No identity yet', buttons: [], code: null },
  ];
  it.each(rows)('$id', async ({ id, label, status, buttons, code }) => {
    const m = await panel(panelSetup());
    const r = row(m.container, id)!;
    expect(text(r)).toContain(label);
    expect(text(r)).toContain(status);
    expect([...r.querySelectorAll('button')].map((b) => text(b))).toEqual(buttons);
    expect(text(r).includes('CODE-')).toBe(code !== null);
    if (code) expect(text(r)).toContain(code);
  });

  it('warns of a member whose keys changed, offers no grant, and re-pins once the new code is accepted', async () => {
    const roster: EncryptionMember[] = [
      { userId: 'me', name: 'Pat', boxPublicKey: 'b-me', signPublicKey: 's-me', hasGrant: true },
      { userId: 'lou', name: 'Lou', boxPublicKey: 'b-new', signPublicKey: 's-new', hasGrant: false },
    ];
    const pins = memoryPins({ lou: { boxPublicKey: 'b-old', signPublicKey: 's-old' } });
    const s = panelSetup({ roster, pins });
    const m = await panel(s);
    const r = row(m.container, 'lou')!;
    const notice = r.querySelector('[data-testid="code-changed"]')!;
    expect(text(notice)).toContain("Lou's security code changed");
    expect(text(notice)).toContain('Before: CODE-b-old');
    expect(text(notice)).toContain('Now: CODE-b-new');
    expect([...r.querySelectorAll('button')].map((b) => text(b))).toEqual(['Accept new code']);
    expect(pins.map.get('me')).toEqual({ boxPublicKey: 'b-me', signPublicKey: 's-me' });

    await click(buttonByText(r, 'Accept new code'));
    await flush();
    expect(pins.map.get('lou')).toEqual({ boxPublicKey: 'b-new', signPublicKey: 's-new' });
    const after = row(m.container, 'lou')!;
    expect(after.querySelector('[data-testid="code-changed"]')).toBeNull();
    expect([...after.querySelectorAll('button')].map((b) => text(b))).toEqual(['Grant']);
  });

  it('leaves former participants out', async () => {
    const m = await panel(panelSetup());
    expect(row(m.container, 'old')).toBeNull();
  });

  it('grants with the workspace key and this device’s identity, then reloads', async () => {
    const roster: EncryptionMember[] = [{ userId: 'lou', name: 'Lou', boxPublicKey: 'b', signPublicKey: 's', hasGrant: false }];
    const s = panelSetup({ roster });
    const m = await panel(s);
    await click(buttonByText(row(m.container, 'lou')!, 'Grant'));
    await flush();
    expect(s.log).toEqual([['list', 'w1'], ['grant', 'w1', 'lou', true, true], ['list', 'w1']]);
  });

  const grantFailures: [string, Partial<SettingsCrypto>, string][] = [
    ['a member without a signing key', { grantKeyToMember: (ws, key, m, id) => sharedGrant({} as never, ws, key, m, id) }, 'This member has not set up encryption yet.'],
    ['a locked identity', { loadIdentity: async () => null }, 'Your encryption identity is locked. Reload to unlock.'],
    ['a failure without text', { grantKeyToMember: async () => Promise.reject(new Error('')) }, 'Could not grant access.'],
  ];
  it.each(grantFailures)('granting to %s fails with its message', async (_n, crypto, message) => {
    const m = await panel(panelSetup({ crypto }));
    await click(buttonByText(row(m.container, 'lou')!, 'Grant'));
    await flush();
    expect(text(m.container.querySelector('[role="alert"]'))).toBe(message);
    expect(buttonByText(row(m.container, 'lou')!, 'Grant')!.disabled).toBe(false);
  });

  it('shows the member busy while granting', async () => {
    const pending = deferred<unknown>();
    const m = await panel(panelSetup({ crypto: { grantKeyToMember: () => pending.promise } }));
    await click(buttonByText(row(m.container, 'lou')!, 'Grant'));
    expect(buttonByText(row(m.container, 'lou')!, 'Granting…')!.disabled).toBe(true);
    await act(async () => pending.resolve(1));
  });

  it.each([
    ['succeeds and reloads', async () => ({}), ''],
    ['fails with the fallback', async () => Promise.reject(new Error('')), 'Could not revoke access.'],
    ['fails with its message', async () => Promise.reject(new Error('403: {"error":"Not an admin."}')), '403: {"error":"Not an admin."}'],
  ])('revoking %s', async (_n, revoke, message) => {
    const s = panelSetup({ crypto: { revokeWorkspaceKeyGrant: revoke } });
    const m = await panel(s);
    await click(buttonByText(row(m.container, 'kim')!, 'Revoke'));
    await flush();
    expect(text(m.container.querySelector('[role="alert"]'))).toBe(message);
    expect(s.log.filter((e) => e[0] === 'list')).toHaveLength(message ? 1 : 2);
  });
});

describe('KeyChangeNotices', () => {
  it('warns only of members whose keys changed, and accepting re-pins and clears it', async () => {
    const roster: EncryptionMember[] = [
      { userId: 'kim', name: 'Kim', boxPublicKey: 'b-kim', signPublicKey: 's-kim', hasGrant: true },
      { userId: 'lou', name: 'Lou', boxPublicKey: 'b-new', signPublicKey: 's-new', hasGrant: true },
    ];
    const pins = memoryPins({ kim: { boxPublicKey: 'b-kim', signPublicKey: 's-kim' }, lou: { boxPublicKey: 'b-old', signPublicKey: 's-old' } });
    const s = panelSetup({ roster, pins });
    const m = await mount(<KeyChangeNotices workspaceId="w1" />, { services: s.services });
    await flush();
    const notices = [...m.container.querySelectorAll('[data-testid="code-changed"]')];
    expect(notices.map((n) => text(n.querySelector('b')))).toEqual(["Lou's security code changed"]);
    expect(text(notices[0])).toContain('Before: CODE-b-old');
    expect(text(notices[0])).toContain('Now: CODE-b-new');
    await click(buttonByText(notices[0] as HTMLElement, 'Accept new code'));
    await flush();
    expect(pins.map.get('lou')).toEqual({ boxPublicKey: 'b-new', signPublicKey: 's-new' });
    expect(m.container.querySelector('[data-testid="code-changed"]')).toBeNull();
  });
});

describe('KeyChangeNotices: waiting members', () => {
  const roster: EncryptionMember[] = [
    { userId: 'me', name: 'Pat', boxPublicKey: 'b-me', signPublicKey: 's-me', hasGrant: false },
    { userId: 'kim', name: 'Kim', boxPublicKey: 'b-kim', signPublicKey: 's-kim', hasGrant: true },
    { userId: 'max', name: 'Max', boxPublicKey: 'b-max', signPublicKey: 's-max', hasGrant: false },
    { userId: 'lou', name: 'Lou', boxPublicKey: 'b-new', signPublicKey: 's-new', hasGrant: false },
    { userId: 'neu', name: 'Neu', boxPublicKey: null, signPublicKey: null, hasGrant: false },
  ];
  const pins = () => memoryPins({ lou: { boxPublicKey: 'b-old', signPublicKey: 's-old' } });

  it.each([
    ['an admin holding the key', { wsKey: KEY, selfUserId: 'me' }, ['max']],
    ['anyone else', null, []],
  ])('%s sees who waits, with their codes, and no one whose keys changed', async (_n, grant, waiting) => {
    const s = panelSetup({ roster, pins: pins() });
    const m = await mount(<KeyChangeNotices workspaceId="w1" grant={grant} />, { services: s.services });
    await flush();
    const rows = [...m.container.querySelectorAll('[data-waiting]')];
    expect(rows.map((r) => r.getAttribute('data-waiting'))).toEqual(waiting);
    if (waiting.length) expect(text(rows[0])).toContain('CODE-b-max');
    expect(m.container.querySelectorAll('[data-testid="code-changed"]')).toHaveLength(1);
  });

  it('grants one waiting member by hand with the key and this device’s identity', async () => {
    const s = panelSetup({ roster, pins: pins() });
    const m = await mount(<KeyChangeNotices workspaceId="w1" grant={{ wsKey: KEY, selfUserId: 'me' }} />, { services: s.services });
    await flush();
    await click(buttonByText(m.container.querySelector('[data-waiting="max"]') as HTMLElement, 'Grant'));
    await flush();
    expect(s.log.filter((e) => e[0] === 'grant')).toEqual([['grant', 'w1', 'max', true, true]]);
  });
});

describe('EncryptionAccessPanel: policy', () => {
  const box = (root: HTMLElement) => root.querySelector('input[type="checkbox"]') as HTMLInputElement;

  it.each([
    [true, false],
    [false, true],
  ])('autoGrant %s shows the manual box ticked: %s', async (autoGrant, ticked) => {
    const m = await panel(panelSetup({ autoGrant }));
    expect(box(m.container).checked).toBe(ticked);
  });

  it('ticking asks for manual approval and shows it at once', async () => {
    const pending = deferred<unknown>();
    const s = panelSetup({ policy: () => pending.promise });
    const m = await panel(s);
    await click(box(m.container));
    expect(box(m.container).checked).toBe(true);
    expect(s.log).toContainEqual(['policy', 'w1', false]);
    await act(async () => pending.resolve({}));
    await flush();
    expect(box(m.container).checked).toBe(true);
  });

  const docRows: [string, boolean | null, boolean, boolean][] = [
    ['an older document without a policy, the service automatic', null, true, false],
    ['an older document without a policy, the service manual', null, false, true],
    ['the document manual, the service answering automatic', false, true, true],
    ['the document automatic, the service manual', true, false, true],
    ['both automatic', true, true, false],
  ];
  it.each(docRows)('%s: the manual box ticked %s', async (_n, docPolicy, autoGrant, ticked) => {
    const doc = new Y.Doc();
    if (docPolicy !== null) writeDocAutoGrant(doc, docPolicy, 'me');
    const m = await panel(panelSetup({ autoGrant, doc }));
    expect(box(m.container).checked).toBe(ticked);
  });

  it('writes the policy to the workspace document beside the service, both ways', async () => {
    const doc = new Y.Doc();
    const s = panelSetup({ doc });
    const m = await panel(s);
    await click(box(m.container));
    await flush();
    expect(readDocAutoGrant(doc)).toBe(false);
    expect(s.log).toContainEqual(['policy', 'w1', false]);
    expect(box(m.container).checked).toBe(true);
    await click(box(m.container));
    await flush();
    expect(readDocAutoGrant(doc)).toBe(true);
    expect(box(m.container).checked).toBe(false);
  });

  it("tells the service only once this device holds the document's policy, so a reload cannot leave only the service's word", async () => {
    const doc = new Y.Doc();
    let stored = () => {};
    const s = panelSetup({ doc, docStored: () => new Promise<void>((r) => (stored = r)) });
    const m = await panel(s);
    await click(box(m.container));
    await flush();
    expect([readDocAutoGrant(doc), box(m.container).checked]).toEqual([false, true]);
    expect(s.log.filter((e) => e[0] === 'policy')).toEqual([]);
    stored();
    await flush();
    expect(s.log).toContainEqual(['policy', 'w1', false]);
  });

  it("waits for the document to hold this device's copy before the box can change it: written before, the copy's policy could win", async () => {
    // The document the session shows before its copy is read, and the one it holds after.
    const early = new Y.Doc();
    const settledDoc = new Y.Doc();
    writeDocAutoGrant(settledDoc, true, 'me');
    let current = early;
    const settled = deferred<void>();
    const s = panelSetup({ doc: early, docSettled: () => settled.promise });
    s.services.workspaceDoc = () => current;
    const m = await panel(s);
    expect(box(m.container).disabled).toBe(true);
    current = settledDoc;
    await act(async () => settled.resolve());
    await flush();
    expect(box(m.container).disabled).toBe(false);
    await click(box(m.container));
    await flush();
    expect(readDocAutoGrant(settledDoc)).toBe(false);
    expect(readDocAutoGrant(early)).toBe(null);
    expect(s.log).toContainEqual(['policy', 'w1', false]);
  });

  it('a refused policy says so', async () => {
    const m = await panel(panelSetup({ policy: async () => Promise.reject(new Error('')) }));
    await click(box(m.container));
    await flush();
    expect(text(m.container.querySelector('[role="alert"]'))).toBe('Could not update the policy.');
  });

  it('links Security inside the current settings path', async () => {
    const m = await panel(panelSetup());
    const link = [...m.container.querySelectorAll('a')].find((a) => text(a) === 'Security');
    expect(link?.getAttribute('href')).toBe('/w/w1/settings/security');
  });
});

describe('settingsSibling', () => {
  it.each([
    ['/settings/security', 'org-encryption', '/settings/org-encryption'],
    ['/w/w1/settings/ws/w1/encryption', 'security', '/w/w1/settings/security'],
    ['/elsewhere', 'security', '/settings/security'],
  ])('%s + %s', (path, rest, out) => {
    expect(settingsSibling(path, rest)).toBe(out);
  });
});

describe('PassphraseSettings', () => {
  async function form(opts: { crypto?: Partial<SettingsCrypto>; relock?: number } = {}) {
    const relocks: number[] = [];
    const calls: unknown[][] = [];
    const crypto = fakeCrypto({
      changePassphrase: async (...a) => void calls.push(['change', ...a]),
      ...opts.crypto,
    });
    const m = await mount(<PassphraseSettings userId="me" relockMinutes={opts.relock ?? 0} onChangeRelock={(n) => void relocks.push(n)} />, {
      services: fakeServices({ crypto, RecoveryKeyBox: ({ recoveryKey, onDismiss }) => <div data-testid="key-box">{recoveryKey}<button onClick={onDismiss}>I've saved it</button></div> }),
      path: '/settings/security',
    });
    await flush();
    return { m, relocks, calls };
  }
  const changeForm = (root: HTMLElement) => root.querySelector('form[aria-label="Change passphrase"]') as HTMLFormElement;
  const fields = (root: HTMLElement) => [...changeForm(root).querySelectorAll('input')] as HTMLInputElement[];

  async function fill(root: HTMLElement, current: string, next: string, confirm: string) {
    const [a, b, c] = fields(root);
    await typeInto(a, current);
    await typeInto(b, next);
    await typeInto(c, confirm);
    await submit(changeForm(root));
    await flush();
  }

  const rows: { name: string; next: string; confirm: string; change?: () => Promise<void>; line: string; called: boolean; cleared: boolean }[] = [
    { name: 'a mismatch, reported before the length', next: 'short', confirm: 'other', line: 'New passphrases do not match.', called: false, cleared: false },
    { name: 'seven characters', next: 'sevench', confirm: 'sevench', line: 'Passphrase must be at least 8 characters.', called: false, cleared: false },
    { name: 'a wrong current passphrase', next: 'long enough', confirm: 'long enough', change: async () => Promise.reject(new Error('Current passphrase is incorrect.')), line: 'Current passphrase is incorrect.', called: false, cleared: false },
    { name: 'a failure without text', next: 'long enough', confirm: 'long enough', change: async () => Promise.reject(new Error('')), line: 'Failed to change passphrase.', called: false, cleared: false },
    { name: 'a change', next: 'long enough', confirm: 'long enough', line: 'Passphrase changed.', called: true, cleared: true },
  ];
  it.each(rows)('$name', async ({ next, confirm, change, line, called, cleared }) => {
    const { m, calls } = await form({ crypto: change ? { changePassphrase: change } : {} });
    await fill(m.container, 'old passphrase', next, confirm);
    expect(text(changeForm(m.container))).toContain(line);
    expect(calls).toEqual(called ? [['change', 'me', 'old passphrase', next]] : []);
    expect(fields(m.container).map((f) => f.value)).toEqual(cleared ? ['', '', ''] : ['old passphrase', next, confirm]);
  });

  it('keeps the button disabled until every field is filled', async () => {
    const { m } = await form();
    const button = changeForm(m.container).querySelector('button[type="submit"]') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    const [a, b, c] = fields(m.container);
    await typeInto(a, 'x');
    await typeInto(b, 'y');
    expect(button.disabled).toBe(true);
    await typeInto(c, 'z');
    expect(button.disabled).toBe(false);
  });

  it('shows a regenerated key once and brings the form back', async () => {
    const { m } = await form();
    const regen = m.container.querySelector('form[aria-label="Regenerate recovery key"]')!;
    await typeInto(regen.querySelector('input'), 'old passphrase');
    await submit(regen);
    await flush();
    expect(text(m.container.querySelector('[data-testid="key-box"]'))).toContain('new-recovery-key');
    await click(buttonByText(m.container, "I've saved it"));
    expect(m.container.querySelector('[data-testid="key-box"]')).toBeNull();
    expect((m.container.querySelector('form[aria-label="Regenerate recovery key"] input') as HTMLInputElement).value).toBe('');
  });

  it('reports a failed regeneration', async () => {
    const { m } = await form({ crypto: { regenerateRecoveryKey: async () => Promise.reject(new Error('')) } });
    const regen = m.container.querySelector('form[aria-label="Regenerate recovery key"]')!;
    await typeInto(regen.querySelector('input'), 'pw');
    await submit(regen);
    await flush();
    expect(text(regen)).toContain('Failed to regenerate recovery key.');
  });

  it.each([
    [0, 'Never'],
    [60, 'After 1 hour'],
    [30, 'Never'],
  ])('auto-lock %i shows %s', async (relock, shown) => {
    const { m } = await form({ relock });
    expect(selectTrigger(m.container, 'Auto-lock after inactivity')!.textContent).toBe(shown);
  });

  it('hands the chosen auto-lock minutes on', async () => {
    const { m, relocks } = await form();
    await pickOption(m.container, 'Auto-lock after inactivity', 'After 8 hours');
    expect(relocks).toEqual([480]);
  });

  it.each([
    ['with an identity on this device', 'ABCD-1234', true],
    ['without one', null, false],
  ])('verification code %s', async (_n, code, shown) => {
    const { m } = await form({ crypto: { ownVerificationCode: async () => code } });
    expect(!!m.container.querySelector('[data-testid="own-code"]')).toBe(shown);
    if (shown) {
      const link = [...m.container.querySelectorAll('a')].find((a) => text(a) === 'Account → Encryption access');
      expect(link?.getAttribute('href')).toBe('/settings/org-encryption');
    }
  });
});
