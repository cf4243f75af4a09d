// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AuthUser } from '../auth/auth-context.tsx';
import { SettingsPage } from './SettingsPage.tsx';
import type { SettingsServices } from './services.tsx';
import { buttonByText, cleanup, click, deferred, desktopAuth, fakeServices, flush, jsonResponse, mount, submit, text, typeInto } from './test-utils.tsx';
import { pickOption, selectTrigger } from '../test-utils/select.ts';

afterEach(async () => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  await cleanup();
});

const USER: AuthUser = { id: 'u1', name: 'Pat', email: 'pat@example.test', image: 'https://img.test/pat.png', preferences: {} };

function setup(api: Record<string, (...a: any[]) => Promise<unknown>>, over: Partial<SettingsServices> = {}) {
  const calls: unknown[][] = [];
  const wrapped: Record<string, unknown> = {};
  for (const [k, fn] of Object.entries(api)) {
    wrapped[k] = (...a: unknown[]) => {
      calls.push([k, ...a]);
      return fn(...a);
    };
  }
  const services = fakeServices({ api: wrapped as never, crypto: { ownVerificationCode: async () => null } as never, ...over });
  return { calls, services };
}

async function open(tab: 'profile' | 'security', s: ReturnType<typeof setup>, opts: { user?: AuthUser | null; refresh?: () => Promise<void>; emailVerified?: boolean } = {}) {
  const user = opts.user === undefined ? USER : opts.user;
  const m = await mount(<SettingsPage tab={tab} />, {
    services: s.services,
    user,
    auth: { refresh: opts.refresh ?? (async () => {}), emailVerified: opts.emailVerified ?? true },
  });
  await flush();
  return m;
}

const saveButton = (root: HTMLElement) => root.querySelector('h1')!.parentElement!.querySelector('button') as HTMLButtonElement | null;

async function chooseFile(root: HTMLElement, file: File) {
  const input = root.querySelector('[data-testid="avatar-input"]') as HTMLInputElement;
  Object.defineProperty(input, 'files', { value: [file], configurable: true });
  await act(async () => input.dispatchEvent(new Event('change', { bubbles: true })));
}

describe('profile tab', () => {
  const states: [string, boolean, AuthUser | null, string, boolean][] = [
    ['signed out on this device', false, null, 'Sign in on the Account tab to edit your profile.', false],
    ['a stored sign-in the service did not confirm', true, null, "This device looks signed in, but the server couldn't verify the session.", true],
    ['signed in with a user', true, USER, 'Name', true],
  ];
  it.each(states)('%s', async (_n, stored, user, shown, save) => {
    const s = setup({}, { getDesktopAuth: () => desktopAuth(stored) });
    const m = await open('profile', s, { user });
    expect(text(m.container)).toContain(shown);
    expect(!!saveButton(m.container)).toBe(save);
  });

  it('offers a check and a sign-out when the session was not confirmed', async () => {
    let refreshed = 0;
    let left = 0;
    const s = setup({}, { signOutAndLeave: async () => void left++ });
    const m = await open('profile', s, { user: null, refresh: async () => void refreshed++ });
    await click(buttonByText(m.container, 'Check again'));
    await click(buttonByText(m.container, 'Sign out'));
    expect([refreshed, left]).toEqual([1, 1]);
  });

  it('an unchanged form cannot be saved', async () => {
    const m = await open('profile', setup({}));
    expect(saveButton(m.container)!.disabled).toBe(true);
  });

  it('a name of only spaces sends nothing and still says "Saved!" for 2 s', async () => {
    let refreshed = 0;
    const s = setup({});
    const m = await open('profile', s, { refresh: async () => void refreshed++ });
    await typeInto(m.container.querySelector('input[aria-label="Name"]'), '   ');
    expect(saveButton(m.container)!.disabled).toBe(false);
    vi.useFakeTimers();
    await click(saveButton(m.container));
    await flush();
    expect(s.calls).toEqual([]);
    expect(refreshed).toBe(1);
    expect(text(saveButton(m.container))).toBe('Saved!');
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(text(saveButton(m.container))).toBe('Save');
  });

  it('saves a new trimmed name and keeps it locally', async () => {
    const s = setup({ updateProfile: async () => jsonResponse(200) });
    const m = await open('profile', s);
    await typeInto(m.container.querySelector('input[aria-label="Name"]'), '  Pat Lee ');
    await click(saveButton(m.container));
    await flush();
    expect(s.calls).toEqual([['updateProfile', 'Pat Lee']]);
    expect(localStorage.getItem('tq-display-name')).toBe('Pat Lee');
  });

  it('uploads a chosen picture on Save', async () => {
    const file = new File(['png'], 'me.png', { type: 'image/png' });
    const s = setup({ uploadAvatar: async () => ({ image: 'https://img.test/new.png' }) });
    const m = await open('profile', s);
    await chooseFile(m.container, file);
    expect(text(m.container)).toContain('New avatar selected. Click Save to apply.');
    expect(buttonByText(m.container, 'Change')).toBeDefined();
    await click(saveButton(m.container));
    await flush();
    expect(s.calls).toEqual([['uploadAvatar', file]]);
    expect(text(m.container)).not.toContain('New avatar selected.');
  });

  it('choosing and then removing a picture uploads nothing and removes the stored one', async () => {
    const s = setup({ removeAvatar: async () => jsonResponse(200) });
    const m = await open('profile', s);
    await chooseFile(m.container, new File(['png'], 'me.png', { type: 'image/png' }));
    await click(m.container.querySelector('[aria-label="Remove picture"]'));
    expect(text(m.container.querySelector('[data-testid="avatar-initial"]'))).toBe('P');
    await click(saveButton(m.container));
    await flush();
    expect(s.calls).toEqual([['removeAvatar']]);
  });

  it('a failed save is logged and keeps what was typed', async () => {
    const logged: unknown[][] = [];
    vi.spyOn(console, 'error').mockImplementation((...a: unknown[]) => void logged.push(a));
    const s = setup({ updateProfile: async () => Promise.reject(new Error('offline')) });
    const m = await open('profile', s);
    await typeInto(m.container.querySelector('input[aria-label="Name"]'), 'Pat Lee');
    await click(saveButton(m.container));
    await flush();
    expect(logged.map((a) => a[0])).toEqual(['Profile save failed:']);
    expect((m.container.querySelector('input[aria-label="Name"]') as HTMLInputElement).value).toBe('Pat Lee');
    expect(text(saveButton(m.container))).toBe('Save');
    expect(saveButton(m.container)!.disabled).toBe(false);
  });

  it.each<[string, Record<string, unknown>, (c: HTMLElement) => Promise<void>, string]>([
    [
      'a refused rename',
      { updateProfile: async () => jsonResponse(400, { error: 'That name is not allowed.' }) },
      (c) => typeInto(c.querySelector('input[aria-label="Name"]'), 'Pat Lee'),
      'That name is not allowed.',
    ],
    [
      'a refused rename without a reason',
      { updateProfile: async () => jsonResponse(500, 'oops') },
      (c) => typeInto(c.querySelector('input[aria-label="Name"]'), 'Pat Lee'),
      'Could not save your name.',
    ],
    [
      'a refused picture removal',
      { removeAvatar: async () => jsonResponse(403, { error: 'Not yours to remove.' }) },
      (c) => click(c.querySelector('[aria-label="Remove picture"]')),
      'Not yours to remove.',
    ],
  ])('%s shows the error, stores nothing locally and never says "Saved!"', async (_n, api, change, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let refreshed = 0;
    const s = setup(api as any);
    const m = await open('profile', s, { user: { id: 'u', name: 'Pat', email: 'p@x', image: 'https://img.test/me.png' } as any, refresh: async () => void refreshed++ });
    const before = refreshed;
    await change(m.container);
    await click(saveButton(m.container));
    await flush();
    expect(m.container.querySelector('[role=alert]')!.textContent).toBe(message);
    expect(localStorage.getItem('tq-display-name')).toBeNull();
    expect(text(saveButton(m.container))).toBe('Save');
    expect(refreshed).toBe(before);
  });

  it.each([
    ['the name', { name: 'zoe', email: 'a@b' }, 'Z'],
    ['the e-mail', { name: '', email: 'amy@b' }, 'A'],
    ['a question mark', { name: '', email: '' }, '?'],
  ])('without a picture shows the initial of %s', async (_n, fields, initial) => {
    const m = await open('profile', setup({}), { user: { id: 'u', image: null, ...fields } });
    expect(text(m.container.querySelector('[data-testid="avatar-initial"]'))).toBe(initial);
  });
});

describe('security tab', () => {
  it('shows nothing at all while not signed in on this device', async () => {
    const m = await open('security', setup({}, { getDesktopAuth: () => desktopAuth(false) }));
    expect(m.container.innerHTML).toBe('');
  });

  const passwords: { name: string; next: string; confirm: string; answer?: () => Promise<unknown>; line: string; called: boolean }[] = [
    { name: 'a mismatch comes before the length', next: 'short', confirm: 'other', line: 'Passwords do not match', called: false },
    { name: 'seven characters', next: 'sevench', confirm: 'sevench', line: 'Password must be at least 8 characters', called: false },
    { name: 'a 2xx answer', next: 'long enough', confirm: 'long enough', answer: async () => jsonResponse(200), line: 'Password changed.', called: true },
    { name: 'the service error', next: 'long enough', confirm: 'long enough', answer: async () => jsonResponse(400, { error: 'Invalid password' }), line: 'Invalid password', called: true },
    { name: 'a body that is not JSON', next: 'long enough', confirm: 'long enough', answer: async () => jsonResponse(502, '<html>'), line: 'Failed to change password', called: true },
    { name: 'an empty error', next: 'long enough', confirm: 'long enough', answer: async () => jsonResponse(400, { error: '' }), line: 'Failed to change password', called: true },
    { name: 'no answer at all', next: 'long enough', confirm: 'long enough', answer: async () => Promise.reject(new TypeError('fetch failed')), line: 'Failed to change password', called: true },
  ];
  it.each(passwords)('password: $name', async ({ next, confirm, answer, line, called }) => {
    const s = setup({ listSessions: async () => [], changePassword: answer ?? (async () => jsonResponse(200)) });
    const m = await open('security', s);
    const form = m.container.querySelector('form[aria-label="Change password"]')!;
    const [a, b, c] = [...form.querySelectorAll('input')];
    await typeInto(a, 'current pw');
    await typeInto(b, next);
    await typeInto(c, confirm);
    await submit(form);
    await flush();
    expect(text(form)).toContain(line);
    expect(s.calls.filter((x) => x[0] === 'changePassword')).toEqual(called ? [['changePassword', 'current pw', next]] : []);
    const cleared = line === 'Password changed.';
    expect([a, b, c].map((i) => (i as HTMLInputElement).value)).toEqual(cleared ? ['', '', ''] : ['current pw', next, confirm]);
    expect(text(form.querySelector('button[type="submit"]'))).toBe('Change password');
  });

  const SESSIONS = [
    { id: 's1', token: 't1', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0', ipAddress: '10.0.0.1', createdAt: '2026-01-02T10:00:00Z' },
    { id: 's2', token: 't2', userAgent: '', createdAt: '2026-01-03T10:00:00Z' },
    { id: 's3', token: 't1', userAgent: 'curl/8', ipAddress: '10.0.0.3', createdAt: '2026-01-04T10:00:00Z' },
    { id: 's4', token: 't4', userAgent: null, ipAddress: '10.0.0.4', createdAt: '2026-01-05T10:00:00Z' },
  ];
  const rows = (root: HTMLElement) => [...root.querySelectorAll('[data-session]')].map((r) => r.getAttribute('data-session'));

  it('lists the sessions and revokes every row of one token, keeping the order', async () => {
    const s = setup({ listSessions: async () => SESSIONS, revokeSession: async () => ({}) });
    const m = await open('security', s);
    expect(rows(m.container)).toEqual(['s1', 's2', 's3', 's4']);
    expect(text(m.container.querySelector('[data-session="s1"]'))).toContain('Firefox on Linux');
    expect(text(m.container.querySelector('[data-session="s2"]'))).toContain('Unknown IP · ');
    expect(text(m.container.querySelector('[data-session="s2"]'))).toContain('Unknown device');
    await click(m.container.querySelector('[data-session="s3"] button[title="Revoke session"]'));
    await flush();
    expect(s.calls.filter((c) => c[0] === 'revokeSession')).toEqual([['revokeSession', 't1']]);
    expect(rows(m.container)).toEqual(['s2', 's4']);
  });

  it('keeps the rows when a revocation fails, and disables the row while it runs', async () => {
    const pending = deferred<unknown>();
    const s = setup({ listSessions: async () => SESSIONS, revokeSession: () => pending.promise });
    const m = await open('security', s);
    const button = m.container.querySelector('[data-session="s4"] button') as HTMLButtonElement;
    await click(button);
    expect(button.disabled).toBe(true);
    await act(async () => pending.reject(new Error('nope')));
    await flush();
    expect(rows(m.container)).toEqual(['s1', 's2', 's3', 's4']);
    expect(button.disabled).toBe(false);
  });

  it.each([
    ['an empty list', async () => [], 'No active sessions found.'],
    ['a failing list', async () => Promise.reject(new Error('500')), 'No active sessions found.'],
  ])('%s', async (_n, list, shown) => {
    const m = await open('security', setup({ listSessions: list }));
    expect(text(m.container)).toContain(shown);
  });

  it('loads the sessions again each time the tab opens', async () => {
    const s = setup({ listSessions: async () => [] });
    const m = await open('security', s);
    await m.rerender(<SettingsPage tab="profile" />);
    await m.rerender(<SettingsPage tab="security" />);
    await flush();
    expect(s.calls.filter((c) => c[0] === 'listSessions')).toHaveLength(2);
  });

  it.each([
    [false, true],
    [true, false],
  ])('email verified %s offers Resend: %s', async (verified, offered) => {
    const sent: string[] = [];
    const s = setup({ listSessions: async () => [] }, { sendVerificationEmail: async (e) => void sent.push(e) });
    const m = await open('security', s, { emailVerified: verified });
    expect(text(m.container).includes('Not verified')).toBe(offered);
    if (offered) {
      await click(buttonByText(m.container, 'Resend'));
      expect(sent).toEqual(['pat@example.test']);
    }
  });

  it('stores an auto-lock choice in the account and reloads the person', async () => {
    let refreshed = 0;
    const s = setup({ listSessions: async () => [], updatePreferences: async () => ({}) });
    const m = await open('security', s, { user: { ...USER, preferences: { e2eeRelockMinutes: 60 } }, refresh: async () => void refreshed++ });
    expect(selectTrigger(m.container, 'Auto-lock after inactivity')!.textContent).toBe('After 1 hour');
    await pickOption(m.container, 'Auto-lock after inactivity', 'After 15 minutes');
    await flush();
    expect(s.calls.filter((c) => c[0] === 'updatePreferences')).toEqual([['updatePreferences', { e2eeRelockMinutes: 15 }]]);
    expect(refreshed).toBe(1);
  });
});

describe('the workspaces tab within the page', () => {
  it('reads the workspaces once for the page, not again at each visit of the tab', async () => {
    const deps = {
      listWorkspaces: vi.fn(async () => [{ id: 'w1', name: 'Notes' }]),
      createWorkspace: vi.fn(),
      refreshWorkspaceLists: vi.fn(),
    };
    const s = setup({});
    const m = await mount(<SettingsPage tab="workspaces" workspacesDeps={deps} />, { services: s.services, user: USER });
    await flush();
    expect(text(m.container)).toContain('Notes');
    await m.rerender(<SettingsPage tab="profile" workspacesDeps={deps} />);
    await m.rerender(<SettingsPage tab="workspaces" workspacesDeps={deps} />);
    await flush();
    expect(text(m.container)).toContain('Notes');
    expect(deps.listWorkspaces).toHaveBeenCalledTimes(1);
  });
});
