// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import type { AuthUser } from '../auth/auth-context.tsx';
import { parseSettingsPath, type SettingsSelection } from './selection.ts';
import { SettingsNavigation } from './SettingsNavigation.tsx';
import { buttonByText, cleanup, click, desktopAuth, fakeServices, flush, mount, text } from './test-utils.tsx';
import type { WorkspaceItem } from './WorkspaceSettings.tsx';

afterEach(cleanup);

const USER: AuthUser = { id: 'u1', name: 'pat', email: 'pat@example.test', image: null };
const ITEMS: WorkspaceItem[] = [
  { id: 'w1', name: 'Alpha', slug: 'alpha', role: 'owner' },
  { id: 'w2', name: 'Beta', slug: null, role: 'member' },
];

function services(opts: { mobile: boolean; stored: boolean }) {
  return fakeServices({
    useIsMobile: () => opts.mobile,
    getDesktopAuth: () => desktopAuth(opts.stored),
    api: {
      getWorkspace: async (id: string) => ({ id, name: id === 'w1' ? 'Alpha' : 'Beta', slug: null, role: 'member' }),
      listSessions: async () => [],
    } as never,
  });
}

async function show(sel: SettingsSelection, opts: {
    mobile?: boolean;
    stored?: boolean;
    user?: AuthUser | null;
    items?: WorkspaceItem[];
    path?: string;
    wsId?: string | null;
    workspace?: { id: string; name: string } | null;
  } = {}) {
  const user = opts.user === undefined ? USER : opts.user;
  const m = await mount(
    <SettingsNavigation
      selection={sel}
      contextWsId={opts.wsId === undefined ? 'w1' : opts.wsId}
      workspace={opts.workspace === undefined ? { id: 'w1', name: 'Alpha' } : opts.workspace}
      workspaceItems={opts.items ?? ITEMS}
      currentUser={user}
    />,
    { services: services({ mobile: !!opts.mobile, stored: opts.stored ?? true }), user, path: opts.path },
  );
  await flush();
  return m;
}

const title = (root: HTMLElement) => text(root.querySelector('h1, .tq-notice h2'));

describe('SettingsNavigation: what a path shows', () => {
  const rows: { name: string; path: string; mobile?: boolean; stored?: boolean; user?: AuthUser | null; title: string }[] = [
    { name: 'the list on a wide window opens the profile', path: '', title: 'Profile' },
    { name: 'the list on a narrow viewport is the list', path: '', mobile: true, title: 'Settings' },
    { name: 'an unknown path on a wide window opens the profile', path: 'nothing', title: 'Profile' },
    { name: 'a tab', path: 'storage', title: 'Storage' },
    { name: 'a tab on a narrow viewport', path: 'storage', mobile: true, title: 'Storage' },
    { name: 'a later tab shows its notice', path: 'appearance', title: 'Appearance' },
    { name: 'a workspace page', path: 'ws/w1/folder', title: 'Folder' },
    { name: 'encryption while signed in', path: 'ws/w1/encryption', title: 'Encryption access' },
    { name: 'encryption signed in by the stored sign-in alone', path: 'ws/w1/encryption', user: null, title: 'Encryption access' },
    { name: 'encryption while nobody is signed in opens details', path: 'ws/w1/encryption', user: null, stored: false, title: 'Workspace' },
    { name: 'a legacy members path opens people', path: 'org/x/members', title: 'People' },
  ];
  it.each(rows)('$name', async ({ path, mobile, stored, user, title: expected }) => {
    const m = await show(parseSettingsPath(path), { mobile, stored, user });
    expect(title(m.container)).toBe(expected);
  });

  it('puts a wide section in the touch-sized pane', async () => {
    const m = await show(parseSettingsPath('profile'));
    expect(m.container.querySelector('.tq-settings')).not.toBeNull();
    expect(buttonByText(m.container, 'Settings')).toBeUndefined();
  });
});

describe('SettingsNavigation: the narrow list', () => {
  const rowLabels = (root: HTMLElement) => [...root.querySelectorAll('button[data-key]')].map((b) => text(b));

  const rows: { name: string; user: AuthUser | null; stored: boolean; card: boolean; signOut: boolean }[] = [
    { name: 'signed in with a user', user: USER, stored: true, card: true, signOut: true },
    { name: 'stored sign-in without a confirmed user', user: null, stored: true, card: false, signOut: true },
    { name: 'signed out', user: null, stored: false, card: false, signOut: false },
  ];
  it.each(rows)('$name', async ({ user, stored, card, signOut }) => {
    const m = await show({ kind: 'list' }, { mobile: true, user, stored });
    expect(rowLabels(m.container)).toEqual(['Profile', 'Security', 'Workspaces', 'Published apps', 'Appearance', 'Storage', 'About']);
    expect(!!m.container.querySelector('.tq-account-card')).toBe(card);
    expect(!!buttonByText(m.container, 'Sign out')).toBe(signOut);
  });

  it('shows the account card with the initial of the e-mail when there is no name', async () => {
    const m = await show({ kind: 'list' }, { mobile: true, user: { id: 'u1', name: '', email: 'zed@example.test' } });
    expect(text(m.container.querySelector('.tq-account-card'))).toBe('ZAccountzed@example.test');
    await click(m.container.querySelector('.tq-account-card'));
    expect(m.probe.path).toBe('/settings/profile');
  });

  it('opens a row of the You group', async () => {
    const m = await show({ kind: 'list' }, { mobile: true });
    await click(m.container.querySelector('button[data-key="storage"]'));
    expect(m.probe.path).toBe('/settings/storage');
  });

  it('expands one workspace at a time, with its own entries', async () => {
    const m = await show({ kind: 'list' }, { mobile: true });
    const alpha = buttonByText(m.container, 'Alpha@alpha')!;
    const beta = buttonByText(m.container, 'Beta')!;
    await click(alpha);
    expect(alpha.getAttribute('aria-expanded')).toBe('true');
    await click(beta);
    expect(alpha.getAttribute('aria-expanded')).toBe('false');
    expect(beta.getAttribute('aria-expanded')).toBe('true');
    const wsRows = [...m.container.querySelectorAll('button[data-key^="ws-"]')].map((b) => text(b));
    expect(wsRows).toEqual(['Workspace', 'People', 'Encryption access', 'Folder']);
    await click(m.container.querySelector('button[data-key="ws-folder"]'));
    expect(m.probe.path).toBe('/settings/ws/w2/folder');
  });

  it('collapses the expanded workspace on a second click', async () => {
    const m = await show({ kind: 'list' }, { mobile: true });
    const alpha = buttonByText(m.container, 'Alpha@alpha')!;
    await click(alpha);
    await click(alpha);
    expect(alpha.getAttribute('aria-expanded')).toBe('false');
    expect(m.container.querySelector('button[data-key^="ws-"]')).toBeNull();
  });

  it.each([
    ['with a context workspace', { id: 'w1', name: 'Alpha' }, '/w/w1/docs'],
    ['without one', null, '/docs'],
  ])('links the documentation %s', async (_n, workspace, href) => {
    const m = await show({ kind: 'list' }, { mobile: true, workspace });
    const link = [...m.container.querySelectorAll('a')].find((a) => text(a) === 'Documentation');
    expect(link?.getAttribute('href')).toBe(href);
  });

  it('has no workspace heading without workspaces', async () => {
    const m = await show({ kind: 'list' }, { mobile: true, items: [] });
    expect([...m.container.querySelectorAll('h2')].map((h) => text(h))).toEqual(['You', 'Help']);
  });

  it('goes back to the list from a section', async () => {
    const m = await show(parseSettingsPath('security'), { mobile: true, path: '/settings/security' });
    await click(buttonByText(m.container, 'Settings'));
    expect(m.probe.path).toBe('/settings');
  });
});

describe('SettingsNavigation: choosing the workspace', () => {
  it('names the context workspace in the path without a new history entry', async () => {
    const m = await show(parseSettingsPath('ws-people'), { path: '/settings/ws-people' });
    expect(m.probe.path).toBe('/settings/ws/w1/people');
    expect(m.probe.type).toBe('REPLACE');
  });

  it('opens the first workspace when the context one is not in the list', async () => {
    const m = await show(parseSettingsPath('ws-folder'), { path: '/settings/ws-folder', wsId: 'gone' });
    expect(m.probe.path).toBe('/settings/ws/w1/folder');
  });

  it('keeps a named workspace that is not the context one', async () => {
    const m = await show(parseSettingsPath('ws/w2/details'), { path: '/settings/ws/w2/details' });
    expect(m.probe.path).toBe('/settings/ws/w2/details');
    expect(m.container.textContent).toContain('Beta');
  });

  it('switches with a new history entry once a workspace is named', async () => {
    const m = await show(parseSettingsPath('ws/w1/folder'), { path: '/settings/ws/w1/folder' });
    await click(m.container.querySelector('[aria-haspopup="menu"]'));
    await click(m.container.querySelector('[data-ws="w2"]'));
    expect(m.probe.path).toBe('/settings/ws/w2/folder');
    expect(m.probe.type).toBe('PUSH');
  });
});
