// @vitest-environment jsdom
import '../apps/test-realm';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { reactHostPerTest } from '../test-utils/react-host.ts';
import { MemoryRouter } from 'react-router';
import * as Y from 'yjs';
import { Sidebar, SidebarAppItem } from './Sidebar';
import { ShellServicesProvider, defaultShellServices, type ShellServices, type WorkspaceSession } from './services';
import { AuthContext } from '../auth/auth-context.tsx';
import { resetScopeStore, setScopesLoader } from '../apps/app-scopes';
import { scopeIdForApp, scopeIdReady } from '../../shared/scope-id';
import { appRecordPath } from '../../shared/app-install';
import { patchFileMeta } from '../../shared/workspace-meta';

const KEY = new Uint8Array(32).fill(3);
const dom = reactHostPerTest();

beforeAll(async () => {
  await scopeIdReady();
});
beforeEach(() => {
  localStorage.clear();
  resetScopeStore();
});

const flush = async () => {
  for (let i = 0; i < 6; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
};

function session(role: string, apps: { name: string; displayName?: string }[]): WorkspaceSession {
  return {
    wsId: 'w1',
    workspace: { id: 'w1', name: 'Notes', slug: null, logo: null, role },
    notFound: false,
    files: [],
    apps: apps.map((a) => ({ version: '1.0.0', sourceUrl: '', extensions: [], installedAt: '', ...a })),
    sync: { doc: new Y.Doc(), subscribeFile: () => new Y.Doc().getText('t') } as any,
    fileOps: undefined,
    encReady: true,
    encGate: { status: 'ready' } as any,
    encValue: { orgKey: KEY, fileId: () => undefined },
    desktopAuth: null,
    refreshWorkspace: async () => {},
  };
}

function mount(s: WorkspaceSession, userId = 'u1', opts: { path?: string; onNavigate?: () => void } = {}) {
  const services: ShellServices = { ...defaultShellServices, useWorkspaceSession: (id) => (id === 'w1' ? s : undefined) };
  dom.root = createRoot(dom.host);
  act(() =>
    dom.root!.render(
      <MemoryRouter initialEntries={[opts.path ?? '/w/w1']}>
        <ShellServicesProvider services={services}>
          <AuthContext.Provider value={{ user: { id: userId, name: 'Ada' }, emailVerified: false, loading: false, refresh: async () => {} }}>
            <Sidebar current={{ id: 'w1', name: 'Notes', imageUrl: null }} workspaces={[{ id: 'w1', name: 'Notes', imageUrl: null }]} onNavigate={opts.onNavigate} />
          </AuthContext.Provider>
        </ShellServicesProvider>
      </MemoryRouter>,
    ),
  );
}

const appLabels = () => [...dom.host.querySelectorAll('.tq-app-row .tq-side-label')].map((e) => e.textContent);

describe('sidebar apps', () => {
  beforeEach(() => {
    setScopesLoader(async () => ({ scopes: [{ scopeId: scopeIdForApp(KEY, 'secret'), locked: true, members: [] }] }));
  });

  it('a member does not see an app locked to others', async () => {
    mount(session('member', [{ name: 'secret', displayName: 'Secret' }, { name: 'open', displayName: 'Open' }]));
    await flush();
    expect(appLabels()).toEqual(['Open']);
  });

  it('an admin sees it, with the lock', async () => {
    mount(session('admin', [{ name: 'secret', displayName: 'Secret' }, { name: 'open', displayName: 'Open' }]));
    await flush();
    expect(appLabels()).toEqual(['Open', 'Secret']);
    const secretRow = [...dom.host.querySelectorAll('.tq-app-row')].find((r) => r.textContent?.includes('Secret'))!;
    expect(secretRow.querySelector('[aria-label=Locked]')).not.toBeNull();
  });

  it('groups: a collapsed group with no shown apps shows no count; hidden apps stay out', async () => {
    localStorage.setItem(
      'tq-app-groups',
      JSON.stringify({ w1: [{ id: 'g1', name: 'Tools', apps: ['secret'], collapsed: true }, { id: 'g2', name: 'Daily', apps: ['open', 'b'], collapsed: true }] }),
    );
    localStorage.setItem('tq-app-hidden', JSON.stringify({ w1: ['c'] }));
    mount(session('member', [{ name: 'secret' }, { name: 'open' }, { name: 'b' }, { name: 'c' }, { name: 'd' }]));
    await flush();
    const heads = [...dom.host.querySelectorAll('.tq-group-head')];
    expect(heads.map((h) => h.getAttribute('title'))).toEqual(['Show Tools', 'Show Daily']);
    expect(heads[0].querySelector('.tq-group-count')).toBeNull();
    expect(heads[1].querySelector('.tq-group-count')!.textContent).toBe('2');
    expect(appLabels()).toEqual(['d']);
  });

  it('with encryption ready and no app: "No apps yet." and a link to fork one', async () => {
    mount(session('owner', []));
    await flush();
    expect(dom.host.textContent).toContain('No apps yet.');
    expect(dom.host.querySelector('a[href="/w/w1/apps/browse"]')!.textContent).toBe('Fork one');
  });

  it('"Show files" opens the app\'s own file tree, folders opening in place', async () => {
    const s = {
      ...session('owner', [{ name: 'tasks' }]),
      files: [
        { path: '_tqApps/tasks/data/list.json', sizeBytes: 2 },
        { path: '_tqApps/tasks/notes.md', sizeBytes: 2 },
        { path: 'other.md', sizeBytes: 1 },
      ],
    };
    mount(s);
    await flush();
    act(() => (dom.host.querySelector('button[title="Show files"]') as HTMLButtonElement).click());
    const rows = () => [...dom.host.querySelectorAll('[role=treeitem]')].map((r) => r.textContent);
    expect(rows()).toEqual(['data', 'notes.md']);
    act(() => (dom.host.querySelector('[role=treeitem][title="_tqApps/tasks/data"]') as HTMLElement).click());
    expect(rows()).toEqual(['data', 'list.json', 'notes.md']);
  });
});

describe('SidebarAppItem', () => {
  it('an app with only a draft lists the draft row as the open version', () => {
    const doc = new Y.Doc();
    const text = new Y.Doc().getText('t');
    const path = appRecordPath('notes');
    patchFileMeta(doc, path, { sizeBytes: 1 });
    text.insert(0, JSON.stringify({ name: 'notes', version: 'draft', source: '', installedAt: '', versions: { draft: { files: {}, installedAt: '', source: '' } } }));
    const hub = { doc, subscribeFile: (p: string) => (p === path ? text : new Y.Doc().getText('t')) };
    dom.root = createRoot(dom.host);
    act(() =>
      dom.root!.render(
        <MemoryRouter>
          <SidebarAppItem hub={hub} workspaceId="w1" appName="notes" indent={32} />
        </MemoryRouter>,
      ),
    );
    const rows = [...dom.host.querySelectorAll('a')];
    expect(rows.map((r) => r.textContent)).toEqual(['draft']);
    expect(rows[0].classList.contains('tq-active')).toBe(true);
    expect(rows[0].getAttribute('title')).toBe('empty');
    expect(rows[0].getAttribute('href')).toBe('/w/w1/app/notes?v=draft');
  });

  it('saved versions newest first; the newest links without a version', () => {
    const doc = new Y.Doc();
    const text = new Y.Doc().getText('t');
    const H = 'a'.repeat(64);
    text.insert(0, JSON.stringify({ name: 'n', version: '1.2.0', source: '', installedAt: '', versions: { '1.2.0': { files: { x: H } }, '1.10.0': { files: { x: H } } } }));
    const hub = { doc, subscribeFile: () => text };
    dom.root = createRoot(dom.host);
    act(() =>
      dom.root!.render(
        <MemoryRouter>
          <SidebarAppItem hub={hub} workspaceId="w1" appName="n" openVersion="1.2.0" indent={32} />
        </MemoryRouter>,
      ),
    );
    const rows = [...dom.host.querySelectorAll('a')];
    expect(rows.map((r) => [r.textContent, r.getAttribute('href'), r.classList.contains('tq-active')])).toEqual([
      ['v1.10.0', '/w/w1/app/n', false],
      ['v1.2.0', '/w/w1/app/n?v=1.2.0', true],
    ]);
  });
});

describe('the You section and touch screens', () => {
  it('every row of the You section, and the head leaving a You page, tell the sidebar a navigation happened', async () => {
    let navigations = 0;
    mount(session('member', []), 'u1', { onNavigate: () => navigations++ });
    const head = () => dom.host.querySelector('.tq-user-head-btn') as HTMLButtonElement;
    act(() => head().click());
    const rows = [...dom.host.querySelectorAll('.tq-user-menu a.tq-side-row')] as HTMLAnchorElement[];
    expect(rows.map((r) => r.textContent)).toContain('Docs');
    for (const r of rows) act(() => r.click());
    expect(navigations).toBe(rows.length);
    // The last row clicked was Docs; open a You page and leave it by the head.
    const profile = [...dom.host.querySelectorAll('.tq-user-menu a.tq-side-row')][0] as HTMLAnchorElement;
    act(() => profile.click());
    const before = navigations;
    act(() => head().click());
    expect(navigations).toBe(before + 1);
  });

  it('on a touch screen that is not a phone the files control stays half-visible, the version control does not', async () => {
    const real = window.matchMedia;
    window.matchMedia = ((q: string) => ({ matches: q.includes('pointer: coarse'), media: q, addEventListener() {}, removeEventListener() {} })) as any;
    try {
      setScopesLoader(async () => ({ scopes: [] }));
      mount(session('member', [{ name: 'open', displayName: 'Open' }]));
      await flush();
      const buttons = [...dom.host.querySelectorAll('.tq-app-row .tq-mini-btn')];
      expect(buttons.map((b) => [b.getAttribute('title'), b.classList.contains('tq-touch-visible')])).toEqual([
        ['Show versions (opens v1.0.0)', false],
        ['Show files', true],
      ]);
    } finally {
      window.matchMedia = real;
    }
  });
});
