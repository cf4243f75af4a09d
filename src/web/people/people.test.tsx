// @vitest-environment jsdom
import '../apps/test-realm.ts';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import * as Y from 'yjs';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { AuthContext } from '../auth/auth-context.tsx';
import { resetScopeStore, setScopesLoader } from '../apps/app-scopes.ts';
import { scopeIdForApp, scopeIdReady } from '../../shared/scope-id.ts';
import { fileMetaMap } from '../../shared/workspace-meta.ts';
import type { AppSyncView } from '../../shared/app-install.ts';
import { apiClient } from '../lib/api.ts';
import { registerWorkspaceSession, unregisterWorkspaceSession, type WorkspaceSession } from '../sessions/registry.ts';
import { SettingsServicesProvider } from '../settings/services.tsx';
import { INITIAL_KEY_STATE, LOCKED_MESSAGE, NO_WORKSPACE_MESSAGE, type WorkspaceKeyState } from '../unlock/workspace-key.ts';
import { KEY_NOT_UNLOCKED_TEXT, KEY_UNLOCKING_TEXT, NO_MAIL_TEXT, PENDING_REFRESH_MS, PeoplePage, REMOVAL_KEY_NOTE, SettingsPeoplePage, type PeoplePageDeps } from './PeoplePage.tsx';
import { joinWithAnd, looksLikeEmail, savePerson, type PeopleApi } from './people.ts';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

const KEY = new Uint8Array(32).fill(3);
const WS = 'ws-1';

function res(status: number, body: unknown = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return { ok: status >= 200 && status < 300, status, text: async () => text, json: async () => JSON.parse(text) } as any;
}

const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

beforeAll(async () => {
  await scopeIdReady();
});

describe('joinWithAnd', () => {
  it.each([
    [[], ''],
    [['Notes'], 'Notes'],
    [['Notes', 'Tasks'], 'Notes and Tasks'],
    [['Notes', 'Tasks', 'Map'], 'Notes, Tasks and Map'],
  ])('%j → %j', (items, expected) => {
    expect(joinWithAnd(items)).toBe(expected);
  });
});

describe('looksLikeEmail', () => {
  it.each([
    ['ada@example.com', true],
    ['  ada@example.com  ', true],
    ['a@b.c', true],
    ['first.last@localhost', false],
    ['ada@', false],
    ['@example.com', false],
    ['ada.example.com', false],
    ['ada@example.', false],
    ['', false],
  ])('%j → %s', (text, expected) => {
    expect(looksLikeEmail(text)).toBe(expected);
  });
});

function fakeApi(over: Partial<PeopleApi> = {}): PeopleApi & { calls: string[] } {
  const calls: string[] = [];
  return {
    calls,
    getPeople: vi.fn(async () => ({ people: [] })),
    putPerson: vi.fn(async (_ws, email, body) => {
      calls.push(`put ${email} ${body.role}`);
      return res(200);
    }),
    inviteToWorkspace: vi.fn(async (_ws, email, role) => {
      calls.push(`invite ${email} ${role}`);
      return res(200);
    }),
    removePerson: vi.fn(async (_ws, email) => {
      calls.push(`remove ${email}`);
      return res(200);
    }),
    ...over,
  };
}

describe('savePerson', () => {
  it('a new address: put, 404, invite, put again, then the invitation is recorded', async () => {
    let puts = 0;
    const api = fakeApi({
      putPerson: vi.fn(async (_ws, email, body) => {
        api.calls.push(`put ${email} ${body.role}`);
        return res(puts++ === 0 ? 404 : 200);
      }),
      inviteToWorkspace: vi.fn(async (_ws, email, role) => {
        api.calls.push(`invite ${email} ${role}`);
        return res(200, { id: 'inv-1', mailed: false });
      }),
    });
    const record = vi.fn(async () => true);
    const invitation = { email: 'new@x.test', mailed: false, url: null, id: 'inv-1' };
    expect(await savePerson({ api, recordInvitation: record }, { workspaceId: WS, email: 'new@x.test', role: 'admin', selfUserId: 'me' })).toEqual({
      ok: true,
      invitation,
    });
    expect(api.calls).toEqual(['put new@x.test admin', 'invite new@x.test admin', 'put new@x.test admin']);
    expect(record).toHaveBeenCalledWith(WS, 'me', invitation);
  });

  it('a role change of someone already invited or a member records no invitation', async () => {
    const record = vi.fn(async () => true);
    await savePerson({ api: fakeApi(), recordInvitation: record }, { workspaceId: WS, email: 'bo@x.test', role: 'admin', selfUserId: 'me' });
    expect(record).not.toHaveBeenCalled();
  });

  it.each([
    ['not mailed: the link to hand on', { id: 'abc', mailed: false, url: 'http://svc/invite/abc' }, { mailed: false, url: 'http://svc/invite/abc', id: 'abc' }],
    ['mailed: no link', { mailed: true }, { mailed: true, url: null, id: null }],
    ['an answer that is not JSON', 'ok', { mailed: false, url: null, id: null }],
  ])('an invitation tells what the service did with it: %s', async (_n, answer, want) => {
    let puts = 0;
    const api = fakeApi({ putPerson: vi.fn(async () => res(puts++ === 0 ? 404 : 200)), inviteToWorkspace: vi.fn(async () => res(200, answer)) });
    const outcome = await savePerson({ api, recordInvitation: async () => true }, { workspaceId: WS, email: 'n@x.test', role: 'member', selfUserId: null });
    expect(outcome).toEqual({ ok: true, invitation: { email: 'n@x.test', ...want } });
  });

  it('a role change of a member sends one put', async () => {
    const api = fakeApi();
    await savePerson({ api, recordInvitation: async () => true }, { workspaceId: WS, email: 'bo@x.test', role: 'member', selfUserId: null });
    expect(api.calls).toEqual(['put bo@x.test member']);
  });

  it.each([
    ['invitation refused with a message', res(404), res(400, { message: 'Already invited', error: 'x' }), 'Already invited'],
    ['invitation refused with an error', res(404), res(400, { error: 'No seats left' }), 'No seats left'],
    ['invitation refused without a body', res(404), res(500, 'oops'), 'Could not invite this person.'],
    ['put refused with an error', res(403, { error: 'Owners only' }), null, 'Owners only'],
    ['put refused without a body', res(500, ''), null, 'Could not save.'],
  ])('%s', async (_n, put, invite, error) => {
    const api = fakeApi({ putPerson: vi.fn(async () => put), inviteToWorkspace: vi.fn(async () => invite) });
    expect(await savePerson({ api, recordInvitation: async () => true }, { workspaceId: WS, email: 'a@b.c', role: 'member', selfUserId: 'me' })).toEqual({ ok: false, error });
    // A refused invitation stops before a second put.
    expect(api.putPerson).toHaveBeenCalledTimes(1);
  });

  it('a failed record or grant does not fail the save; no answer at all ends it without a message', async () => {
    let puts = 0;
    const api = fakeApi({ putPerson: vi.fn(async () => res(puts++ === 0 ? 404 : 200)), inviteToWorkspace: vi.fn(async () => res(200, { id: 'i' })) });
    const failing = vi.fn(async () => Promise.reject(new Error('no keys')));
    expect(await savePerson({ api, recordInvitation: failing }, { workspaceId: WS, email: 'a@b.c', role: 'member', selfUserId: 'me' })).toMatchObject({ ok: true });
    expect(failing).toHaveBeenCalledTimes(1);
    const silent = fakeApi({ putPerson: vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))) });
    expect(await savePerson({ api: silent, recordInvitation: async () => true }, { workspaceId: WS, email: 'a@b.c', role: 'member', selfUserId: 'me' })).toEqual({ ok: false, error: '' });
  });
});

function hubWith(apps: { name: string; displayName?: string }[]): AppSyncView {
  const doc = new Y.Doc();
  const meta = fileMetaMap(doc);
  for (const a of apps) {
    const path = `_tqApps/${a.name}/installed.json`;
    meta.set(path, new Y.Map());
    doc.getText(path).insert(0, JSON.stringify({ name: a.name, displayName: a.displayName, version: '1.0.0', versions: { '1.0.0': { files: { 'index.html': 'a'.repeat(64) } } }, installedAt: '' }));
  }
  return { doc, subscribeFile: (path: string) => doc.getText(path) };
}

describe('PeoplePage', () => {
  let root: Root | null = null;
  let host: HTMLElement | null = null;
  beforeEach(() => resetScopeStore());
  afterEach(() => {
    act(() => root?.unmount());
    host?.remove();
    root = host = null;
  });

  const NoSeats = () => <div data-testid="seats" />;
  const NoNotices = () => null;
  function mount(opts: {
    people: any[];
    apps?: { name: string; displayName?: string }[];
    scopes?: any[];
    role?: string;
    api?: PeopleApi;
    wsKey?: Uint8Array | null;
    writeClipboard?: (text: string) => Promise<void>;
    KeyNotices?: any;
  }) {
    const api = opts.api ?? fakeApi({ getPeople: vi.fn(async () => ({ people: opts.people })) });
    setScopesLoader(async () => ({ scopes: opts.scopes ?? [] }));
    const deps: PeoplePageDeps = { api, recordInvitation: async () => true, writeClipboard: opts.writeClipboard };
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
    act(() =>
      root!.render(
        <AuthContext.Provider value={{ user: { id: 'me' }, emailVerified: true, loading: false, refresh: async () => {} }}>
          <PeoplePage workspace={{ id: WS, name: 'Home', role: opts.role ?? 'admin' }} hub={hubWith(opts.apps ?? [])} wsKey={opts.wsKey === undefined ? KEY : opts.wsKey} deps={deps} Seats={NoSeats as any} KeyNotices={opts.KeyNotices ?? (NoNotices as any)} />
        </AuthContext.Provider>,
      ),
    );
    return api;
  }
  const summary = () => host!.querySelector('.tq-people-summary')!.textContent;
  const row = (key: string) => host!.querySelector(`[data-person="${key}"]`) as HTMLElement;
  const button = (text: string, scope: ParentNode = document) => [...scope.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;

  const me = { key: 'k-me', userId: 'me', name: 'Me', email: 'me@x.test', role: 'admin', self: true };
  const owner = { key: 'k-own', userId: 'own', name: 'Olga', email: 'o@x.test', role: 'owner' };
  const bo = { key: 'k-bo', userId: 'bo', name: 'Bo', email: 'bo@x.test', role: 'member' };
  const invite = { key: 'k-inv', email: 'new@x.test', role: 'member', pending: true };

  it.each([
    ['three shared apps', [{ name: 'notes', displayName: 'Notes' }, { name: 'tasks', displayName: 'Tasks' }, { name: 'map', displayName: 'Map' }], 'Everyone here can see Map, Notes and Tasks, and everything in Shared Files.'],
    ['two shared apps', [{ name: 'notes', displayName: 'Notes' }, { name: 'tasks', displayName: 'Tasks' }], 'Everyone here can see Notes and Tasks, and everything in Shared Files.'],
    ['no apps', [], 'Everyone here can see everything in Shared Files.'],
  ])('summary with %s', async (_n, apps, text) => {
    mount({ people: [me], apps });
    await flush();
    expect(summary()).toBe(text);
  });

  it('with every app locked and the person on no list: "Only Shared Files", and the summary names the locks', async () => {
    const scopes = [{ scopeId: scopeIdForApp(KEY, 'notes'), locked: true, members: ['me'] }];
    mount({ people: [me, bo], apps: [{ name: 'notes', displayName: 'Notes' }], scopes });
    await flush();
    expect(summary()).toBe('Everyone here can see everything in Shared Files. The locked apps list who has them.');
    expect(row('k-bo').querySelector('.tq-person-apps')!.textContent).toBe('Only Shared Files');
    expect(row('k-me').querySelector('.tq-person-apps')!.textContent).toBe('All 1 app');
  });

  it('counts only joined people, and gives no controls on the owner or your own row', async () => {
    mount({ people: [me, owner, bo, invite] });
    await flush();
    expect(host!.querySelector('h2')!.textContent).toContain('3 in Home');
    expect(button('Edit', row('k-own'))).toBeUndefined();
    expect(button('Edit', row('k-me'))).toBeUndefined();
    expect(row('k-own').textContent).toContain('Admin');
    expect(button('Edit', row('k-bo'))).toBeDefined();
    expect(row('k-inv').querySelector('button[aria-label="Cancel invitation"]')).not.toBeNull();
  });

  it('a person who is not an admin gets no controls and the note', async () => {
    mount({ people: [me, bo], role: 'member' });
    await flush();
    expect(host!.querySelectorAll('.tq-person-row button').length).toBe(0);
    expect(button('Add person')).toBeUndefined();
    expect(host!.textContent).toContain('An admin invites people and sets who sees each app.');
  });

  it.each([
    ['only your own row', [me]],
    ['no row', []],
  ])('"Just you so far" with %s', async (_n, people) => {
    mount({ people });
    await flush();
    expect(host!.textContent).toContain('Just you so far.');
  });

  it('without the workspace key shows only the line, and fetches nobody', async () => {
    const api = mount({ people: [me], wsKey: null });
    await flush();
    expect(host!.textContent).toContain('This workspace’s key hasn’t been unlocked on this device yet');
    expect(host!.querySelector('[data-testid="seats"]')).toBeNull();
    expect(api.getPeople).not.toHaveBeenCalled();
  });

  it.each([
    ['a member', bo, 'Remove from the workspace?', 'Remove', `Remove Bo from Home? They lose access now; what they already downloaded isn't re-encrypted. ${REMOVAL_KEY_NOTE}`],
    ['an invitation', invite, 'Cancel the invitation?', 'Cancel invitation', 'Cancel the invitation to new@x.test?'],
  ])('removing %s asks first; cancelling keeps the row, confirming removes it', async (_n, person, title, confirmLabel, body) => {
    const api = mount({ people: [me, person] });
    await flush();
    const trash = row(person.key).querySelector('button[aria-label]') as HTMLButtonElement;
    act(() => trash.click());
    const dialog = document.querySelector('[role="dialog"]') as HTMLElement;
    expect(dialog.querySelector('h2')!.textContent).toBe(title);
    expect(dialog.textContent).toContain(body);
    act(() => button('Cancel', dialog)!.click());
    await flush();
    expect(api.removePerson).not.toHaveBeenCalled();
    act(() => trash.click());
    act(() => button(confirmLabel, document.querySelector('[role="dialog"]')!)!.click());
    await flush();
    expect(api.removePerson).toHaveBeenCalledWith(WS, person.email);
    expect(row(person.key)).toBeNull();
  });

  it('shows the warnings of members whose keys changed, for this workspace', async () => {
    const seen: string[] = [];
    const Notices = ({ workspaceId }: { workspaceId: string }) => {
      seen.push(workspaceId);
      return <div data-testid="notices">Lou's security code changed</div>;
    };
    mount({ people: [me, bo], KeyNotices: Notices });
    await flush();
    expect(host!.querySelector('[data-testid="notices"]')!.textContent).toBe("Lou's security code changed");
    expect(new Set(seen)).toEqual(new Set([WS]));
  });

  it('a refused removal keeps the row and shows the service error', async () => {
    const api = fakeApi({ getPeople: vi.fn(async () => ({ people: [me, bo] })), removePerson: vi.fn(async () => res(403, { error: 'Not allowed' })) });
    mount({ people: [], api });
    await flush();
    act(() => (row('k-bo').querySelector('button[aria-label="Remove"]') as HTMLButtonElement).click());
    act(() => button('Remove', document.querySelector('[role="dialog"]')!)!.click());
    await flush();
    expect(row('k-bo')).not.toBeNull();
    expect(host!.querySelector('[role="alert"]')!.textContent).toBe('Not allowed');
  });

  async function inviteThroughForm(email: string) {
    act(() => button('Add person')!.click());
    const form = host!.querySelector('form[aria-label="Add someone"]') as HTMLFormElement;
    const input = form.querySelector('input[aria-label="Email"]') as HTMLInputElement;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, email);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    act(() => button('Invite', form)!.click());
    await flush();
  }
  const invitingApi = (answer: unknown) => {
    let puts = 0;
    return fakeApi({
      getPeople: vi.fn(async () => ({ people: [me] })),
      putPerson: vi.fn(async () => res(puts++ === 0 ? 404 : 200)),
      inviteToWorkspace: vi.fn(async () => res(200, answer)),
    });
  };

  it('an invitation that was not mailed shows its link with a copy button and says no mail was sent', async () => {
    const copied: string[] = [];
    mount({ people: [], api: invitingApi({ mailed: false, url: 'http://svc/invite/tok' }), writeClipboard: async (t) => void copied.push(t) });
    await flush();
    await inviteThroughForm('new@x.test');
    const notice = host!.querySelector('.tq-people-invited') as HTMLElement;
    expect(notice.textContent).toContain(`new@x.test is invited. ${NO_MAIL_TEXT}`);
    expect(notice.querySelector('pre')!.textContent).toBe('http://svc/invite/tok');
    act(() => button('Copy', notice)!.click());
    await flush();
    expect(copied).toEqual(['http://svc/invite/tok']);
    expect(button('Copied', notice)).toBeDefined();
    act(() => button('Done', notice)!.click());
    expect(host!.querySelector('.tq-people-invited')).toBeNull();
  });

  it('a mailed invitation says so and shows no link', async () => {
    mount({ people: [], api: invitingApi({ mailed: true }) });
    await flush();
    await inviteThroughForm('new@x.test');
    const notice = host!.querySelector('.tq-people-invited') as HTMLElement;
    expect(notice.textContent).toContain('An invitation was mailed to new@x.test.');
    expect(notice.querySelector('pre')).toBeNull();
  });

  it('shows an accepted invitation as a member without a reload: on an interval while one is pending, and on focus', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      const joined = { key: 'k-new', userId: 'new', name: 'Nia', email: 'new@x.test', role: 'member' };
      let list: any[] = [me, invite];
      const api = fakeApi({ getPeople: vi.fn(async () => ({ people: list })) });
      mount({ people: [], api });
      await flush();
      expect(row('k-inv')).not.toBeNull();
      list = [me, joined];
      act(() => vi.advanceTimersByTime(PENDING_REFRESH_MS));
      await flush();
      expect(row('k-inv')).toBeNull();
      expect(row('k-new').textContent).toContain('Nia');
      // Nothing pending any more: no interval, but coming back to the window reads the list again.
      const calls = (api.getPeople as any).mock.calls.length;
      act(() => vi.advanceTimersByTime(PENDING_REFRESH_MS * 3));
      await flush();
      expect((api.getPeople as any).mock.calls.length).toBe(calls);
      act(() => window.dispatchEvent(new Event('focus')));
      await flush();
      expect((api.getPeople as any).mock.calls.length).toBe(calls + 1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('editing a role sends one put with the new role and reloads the list', async () => {
    const api = mount({ people: [me, bo] });
    await flush();
    act(() => button('Edit', row('k-bo'))!.click());
    const form = host!.querySelector('form[aria-label="Edit Bo"]') as HTMLFormElement;
    expect((form.querySelector('input[aria-label="Email"]') as HTMLInputElement).disabled).toBe(true);
    act(() => button('Admin', form)!.click());
    expect(form.textContent).toContain('Can change the workspace, its people and its keys');
    act(() => button('Save', form)!.click());
    await flush();
    expect((api as any).calls).toEqual(['put bo@x.test admin']);
    expect(api.getPeople).toHaveBeenCalledTimes(2);
    expect(host!.querySelector('form[aria-label="Edit Bo"]')).toBeNull();
  });
});

// The settings' People page on a fresh load: the workspace session and the
// page's own resolution are both still finding the key, then one of them has
// it. Until then the page must say the key is being unlocked, not that it
// never was, and it must follow the unlock instead of keeping its first read.
describe('SettingsPeoplePage', () => {
  let root: Root | null = null;
  let host: HTMLElement | null = null;
  let own: WorkspaceKeyState = INITIAL_KEY_STATE;
  let rerender: () => void = () => {};
  afterEach(() => {
    act(() => root?.unmount());
    host?.remove();
    root = host = null;
    own = INITIAL_KEY_STATE;
    act(() => unregisterWorkspaceSession(WS));
    vi.restoreAllMocks();
  });

  const session = (encGate: WorkspaceSession['encGate'], orgKey: Uint8Array | null = null) =>
    ({ wsId: WS, encGate, encValue: orgKey ? { orgKey, fileId: () => undefined } : null, encReady: !!orgKey, sync: null, apps: [], files: [] }) as unknown as WorkspaceSession;

  function mount() {
    setScopesLoader(async () => ({ scopes: [] }));
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
    const el = () => (
      <AuthContext.Provider value={{ user: { id: 'me' }, emailVerified: true, loading: false, refresh: async () => {} }}>
        <SettingsServicesProvider value={{ useWorkspaceKey: () => own }}>
          <SettingsPeoplePage workspace={{ id: WS, name: 'Home', role: 'admin' }} />
        </SettingsServicesProvider>
      </AuthContext.Provider>
    );
    rerender = () => act(() => root!.render(el()));
    rerender();
  }
  const text = () => host!.textContent ?? '';

  it.each<[string, WorkspaceSession['encGate'] | null, WorkspaceKeyState, string]>([
    ['both still resolving', { status: 'loading' }, INITIAL_KEY_STATE, KEY_UNLOCKING_TEXT],
    ['no session yet, the page still resolving', null, INITIAL_KEY_STATE, KEY_UNLOCKING_TEXT],
    ['the page gave up, the session still resolving', { status: 'loading' }, { ...INITIAL_KEY_STATE, status: 'error', message: LOCKED_MESSAGE }, KEY_UNLOCKING_TEXT],
    ['the page failed with a reason', { status: 'error', message: null }, { ...INITIAL_KEY_STATE, status: 'error', message: LOCKED_MESSAGE }, LOCKED_MESSAGE],
    ['the page did not run, the session failed', { status: 'error', message: 'Key store unavailable' }, { ...INITIAL_KEY_STATE, status: 'error', message: NO_WORKSPACE_MESSAGE }, 'Key store unavailable'],
    ['both waiting for a grant', { status: 'waiting-for-grant', message: 'x' }, { ...INITIAL_KEY_STATE, status: 'waiting-for-grant' }, KEY_NOT_UNLOCKED_TEXT],
  ])('without a key, %s: says so', async (_n, gate, state, shown) => {
    own = state;
    if (gate) act(() => registerWorkspaceSession(session(gate)));
    mount();
    await flush();
    expect(text()).toContain(shown);
    for (const other of [KEY_UNLOCKING_TEXT, KEY_NOT_UNLOCKED_TEXT, LOCKED_MESSAGE].filter((t) => t !== shown)) expect(text()).not.toContain(other);
  });

  it.each([
    ['the session', () => act(() => registerWorkspaceSession(session({ status: 'ready' }, KEY)))],
    ['its own resolution', () => ((own = { status: 'ready', wsKey: KEY, fingerprint: 'f', message: null }), rerender())],
  ])('shows the people once %s has unlocked the key', async (_n, unlock) => {
    const getPeople = vi.spyOn(apiClient, 'getPeople').mockResolvedValue({ people: [{ key: 'k-me', userId: 'me', name: 'Me', email: 'me@x.test', role: 'admin', self: true }] });
    vi.spyOn(apiClient, 'listAgentSeats').mockResolvedValue({ seats: [] });
    act(() => registerWorkspaceSession(session({ status: 'loading' })));
    mount();
    await flush();
    expect(text()).toContain(KEY_UNLOCKING_TEXT);
    expect(getPeople).not.toHaveBeenCalled();
    unlock();
    await flush();
    expect(host!.querySelector('[data-person="k-me"]')).not.toBeNull();
    expect(text()).not.toContain(KEY_UNLOCKING_TEXT);
    expect(getPeople).toHaveBeenCalledWith(WS);
  });
});
