// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { reactHostPerTest } from '../test-utils/react-host.ts';
import { MemoryRouter, useLocation } from 'react-router';
import { AppRoutes, ErrorBoundary } from './AppRoutes';
import { ShellServicesProvider, defaultShellServices, type ShellServices, type WorkspaceViewProps } from '../shell/services';
import { AuthContext, type AuthContextValue } from '../auth/auth-context.tsx';
import { setFetch, setServerUrl } from '../lib/api';
import { PlatformProvider, type Platform } from './platform';
import { useWorkspaceEncryption } from '../workspace/context.tsx';
import { jumpRecents } from '../jump/recents.ts';
import { onWorkspaceOrderChange } from '../workspaces/records.ts';

const dom = reactHostPerTest();
let where = '';
let identityCalls: [string | null, boolean, number][] = [];
/** What the identity machine reports for a verified person. */
let identityStatus = 'needs-setup';
let viewProps: WorkspaceViewProps | null = null;

function Where() {
  const l = useLocation();
  where = l.pathname + l.search;
  return null;
}

function services(signedIn: boolean): ShellServices {
  return {
    ...defaultShellServices,
    session: {
      ...defaultShellServices.session,
      getDesktopAuth: () => ({ signedIn, serverUrl: 'http://svc', syncFolder: null, token: signedIn ? 't' : null, userName: null, userEmail: null, userId: null }),
      resolveServerUrl: () => 'http://svc',
    },
    useIdentity: (userId, enabled, relock) => {
      identityCalls.push([userId, enabled, relock]);
      return { status: enabled ? identityStatus : 'ready', message: null, recoveryKey: null, busy: false } as any;
    },
    EncryptionGateScreen: () => <p>GATE</p>,
    LockedWorkspaceScreen: () => <p>LOCKED</p>,
    SessionKeeper: () => null,
    useWorkspaceSession: (id) => sessionFor(id),
    useSyncStatusMap: () => ({}),
    useWorkspaceList: () => ({ workspaces: [], refresh: async () => {} }),
    RouteParts: () => null,
    WorkspaceView: (p) => {
      viewProps = p;
      seenKey = useWorkspaceEncryption();
      return <div data-view="">{p.contentOverride}</div>;
    },
  };
}

let sessionFor: ShellServices['useWorkspaceSession'] = () => undefined;
let seenKey: unknown = 'unset';

function mount(path: string, auth: Partial<AuthContextValue>, signedIn = true, platform: Platform = 'web') {
  const value: AuthContextValue = { user: null, emailVerified: false, loading: false, refresh: async () => {}, ...auth };
  dom.root = createRoot(dom.host);
  act(() =>
    dom.root!.render(
      <MemoryRouter initialEntries={[path]}>
        <PlatformProvider platform={platform}>
          <ShellServicesProvider services={services(signedIn)}>
            <AuthContext.Provider value={value}>
              <Where />
              <AppRoutes />
            </AuthContext.Provider>
          </ShellServicesProvider>
        </PlatformProvider>
      </MemoryRouter>,
    ),
  );
}
const flush = async () => {
  for (let i = 0; i < 6; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
};

let listed: unknown = [];
beforeEach(() => {
  where = '';
  identityCalls = [];
  identityStatus = 'needs-setup';
  viewProps = null;
  sessionFor = () => undefined;
  seenKey = 'unset';
  localStorage.clear();
  setServerUrl('http://svc');
  setFetch(async (url) => {
    if (String(url).endsWith('/api/workspaces')) {
      if (listed instanceof Error) throw listed;
      return new Response(JSON.stringify(listed), { status: 200 }) as any;
    }
    return new Response('{}', { status: 404 }) as any;
  });
});

const ada = { id: 'u1', name: 'Ada', emailVerified: false, preferences: { workspaceOrder: ['w2'] } };

describe('routes', () => {
  it('"/" without a session shows the sign-in screen', () => {
    mount('/', {}, false);
    expect(dom.host.textContent).toContain('Sign in in your browser');
  });

  it('"/" with a session opens the first workspace in the person\'s order', async () => {
    listed = [{ id: 'w1', name: 'One' }, { id: 'w2', name: 'Two' }];
    mount('/', { user: ada });
    await flush();
    expect(where).toBe('/w/w2');
  });

  it.each<[string, unknown]>([
    ['an empty list', []],
    ['an unreachable service', new Error('offline')],
  ])('"/" with %s opens the new-workspace page', async (_n, answer) => {
    listed = answer;
    mount('/', { user: ada });
    await flush();
    expect(where).toBe('/new/workspace');
  });

  it.each(['/w/home', '/w/blank'])('%s ends on the first workspace through "/"', async (path) => {
    listed = [{ id: 'w1' }];
    mount(path, { user: ada });
    await flush();
    expect(where).toBe('/w/w1');
  });

  it.each(['/home', '/w/x/nothing', '/w'])('%s is not found', (path) => {
    mount(path, { user: ada });
    expect(dom.host.textContent).toContain('Page not found.');
  });

  it('/w/x/settings/sharing lands on /w/x/people', async () => {
    mount('/w/x/settings/sharing', { user: ada });
    await flush();
    expect(where).toBe('/w/x/people');
  });

  it('a signed-in person without a verified address passes the gate without the identity machine', () => {
    mount('/w/x/people', { user: { ...ada, preferences: { e2eeRelockMinutes: 5 } } });
    expect(identityCalls.at(-1)).toEqual(['u1', false, 5]);
    expect(viewProps?.isPeople).toBe(true);
    expect(viewProps?.routePrefix).toBe('/w/x');
  });

  it('a verified person with a closed identity sees the encryption gate', () => {
    mount('/w/x', { user: { ...ada, emailVerified: true }, emailVerified: true });
    expect(dom.host.textContent).toContain('GATE');
  });

  it('the gate shows a blank page while the account loads, and sign-in when nobody is known', () => {
    mount('/w/x', { loading: true });
    expect(dom.host.querySelector('.tq-blank')).not.toBeNull();
    act(() => dom.root!.unmount());
    mount('/w/x', { loading: false });
    expect(dom.host.textContent).toContain('Sign in in your browser');
  });

  it('a workspace without a session yet renders the view with an empty override', () => {
    mount('/w/abc/f/notes/a%20b.md', { user: ada });
    expect(viewProps?.selectedPath).toBe('notes/a b.md');
    expect(viewProps?.workspace.id).toBe('abc');
    expect(dom.host.querySelector('.tq-blank-pane')).not.toBeNull();
  });

  it.each([
    ['/settings/storage', { kind: 'account', tab: 'storage' }],
    ['/settings/ws/w9/encryption', { kind: 'workspace', workspaceId: 'w9', page: 'encryption' }],
    // A cut-off link: a broken escape opens the settings list instead of throwing.
    ['/settings/ws/%E0%A4', { kind: 'list' }],
    ['/settings/%', { kind: 'list' }],
  ])('%s hands the settings pane its selection', (path, selection) => {
    mount(path, { user: ada });
    expect(viewProps?.isSettings).toBe(true);
    expect(viewProps?.settingsSelection).toEqual(selection);
  });

  it('settings take the context workspace from the person\'s order, told to listeners after the render', async () => {
    listed = [{ id: 'w1', name: 'One' }, { id: 'w2', name: 'Two' }];
    const errors: string[] = [];
    const spy = vi.spyOn(console, 'error').mockImplementation((...a: unknown[]) => void errors.push(a.map(String).join(' ')));
    let heard = 0;
    // A listener that updates its own state, as the chrome's switcher does.
    function Listener() {
      const [, setN] = useState(0);
      useEffect(() => onWorkspaceOrderChange(() => setN(++heard)), []);
      return null;
    }
    try {
      const value: AuthContextValue = { user: ada as any, emailVerified: false, loading: false, refresh: async () => {} };
      dom.root = createRoot(dom.host);
      act(() =>
        dom.root!.render(
          <MemoryRouter initialEntries={['/settings']}>
            <ShellServicesProvider services={services(true)}>
              <AuthContext.Provider value={value}>
                <Listener />
                <AppRoutes />
              </AuthContext.Provider>
            </ShellServicesProvider>
          </MemoryRouter>,
        ),
      );
      await flush();
    } finally {
      spy.mockRestore();
    }
    expect(errors.filter((e) => e.includes('while rendering a different component'))).toEqual([]);
    expect(heard).toBeGreaterThan(0);
    expect(localStorage.getItem('tq-workspace-order')).toBe('["w2"]');
    expect(viewProps?.settingsContext?.wsId).toBe('w2');
  });

  it('an old workspace settings link with a broken escape still lands in settings', async () => {
    mount('/w/x/settings/%E0', { user: ada });
    await flush();
    expect(where).toBe('/settings/%E0');
    expect(viewProps?.settingsSelection).toEqual({ kind: 'list' });
  });
});

describe('workspace route', () => {
  const encValue = { orgKey: new Uint8Array(32), fileId: () => undefined };
  const live = (encReady: boolean) =>
    ({ wsId: 'w1', workspace: { id: 'w1', name: 'Notes' }, notFound: false, encReady, encValue: encReady ? encValue : null, sync: {}, files: [] }) as any;

  it.each([
    ['an unlocked workspace hands the view its key', true, encValue],
    ['a locked workspace hands none', false, null],
  ])('%s', (_name, ready, key) => {
    sessionFor = (id) => (id === 'w1' ? live(ready) : undefined);
    identityStatus = 'ready';
    mount('/w/w1', { user: { ...ada, emailVerified: true }, emailVerified: true });
    expect(seenKey).toBe(key);
    expect(dom.host.textContent!.includes('LOCKED')).toBe(!ready);
  });

  // Such a person never gets an identity on this device, so the lock would never open.
  it('a locked workspace of a person whose address is not verified says how to verify it, not that it is locked', () => {
    sessionFor = (id) => (id === 'w1' ? live(false) : undefined);
    mount('/w/w1', { user: { ...ada, email: 'bo@example.com' } });
    const text = dom.host.textContent!;
    expect(text).toContain('Verify your e-mail address');
    expect(text).toContain('bo@example.com');
    expect(text).not.toContain('LOCKED');
    expect([...dom.host.querySelectorAll('button')].map((b) => b.textContent?.trim())).toEqual(['Resend', 'Check again', 'Sign out']);
  });

  it.each([
    ['/w/w1/f/notes/a.md', ['file:notes/a.md']],
    ['/w/w1/app/tasks', ['app:tasks']],
    ['/w/w1/f/_tqApps/tasks/installed.json', []],
    ['/w/w1/people', []],
  ])('%s is recorded as recent: %j', (at, recents) => {
    mount(at, { user: ada });
    expect(jumpRecents('w1')).toEqual(recents);
  });
});

describe('local agent access at start', () => {
  const calls: string[] = [];
  beforeEach(() => {
    calls.length = 0;
    (globalThis as any).__TQ_HOST__ = {
      invoke: async (cmd: string) => {
        calls.push(cmd);
        return cmd === 'tq_agent_enable' ? { port: 1, token: 'k' } : null;
      },
      listen: (event: string) => {
        calls.push('listen ' + event);
        return () => {};
      },
    };
  });
  afterEach(() => {
    delete (globalThis as any).__TQ_HOST__;
  });

  it.each([
    ['desktop', 'true', ['tq_agent_enable', 'listen tq://agent-request']],
    ['desktop', 'false', ['listen tq://agent-request']],
    ['web', 'true', []],
  ] as const)('on %s with the setting %s the routes start: %j', async (platform, enabled, expected) => {
    localStorage.setItem('tq-agent-api-enabled', enabled);
    // The sign-in screen is enough: the bridge is mounted before any route.
    mount('/', {}, false, platform);
    await flush();
    expect(calls.filter((c) => c.includes('agent')).sort()).toEqual([...expected].sort());
  });
});

describe('a link waiting at start', () => {
  it('"/" leaves a page that a link already moved on to', async () => {
    listed = [{ id: 'w1', name: 'Notes' }];
    window.history.pushState(null, '', '/w/w2/f/old/letter.txt');
    try {
      mount('/', { user: ada });
      await flush();
      expect(where).toBe('/');
    } finally {
      window.history.pushState(null, '', '/');
    }
  });

  afterEach(() => {
    delete (globalThis as any).__TQ_HOST__;
  });

  it('opens even when the start page moved on before the host answered', async () => {
    let answer: (v: unknown) => void = () => {};
    let takes = 0;
    (globalThis as any).__TQ_HOST__ = {
      invoke: (cmd: string) => {
        if (cmd !== 'tq_take_pending_deep_link') return Promise.resolve(null);
        takes++;
        // The host hands the link out once; a second take gets nothing.
        return takes === 1 ? new Promise((r) => (answer = r)) : Promise.resolve(null);
      },
      listen: () => () => {},
    };
    listed = [{ id: 'w1', name: 'Notes' }, { id: 'w2', name: 'Archive' }];
    mount('/', { user: ada }, true, 'desktop');
    await flush();
    expect(where).toBe('/w/w2');
    answer('tq://w/w1/f/old/letter.txt');
    await flush();
    expect(where).toBe('/w/w1/f/old/letter.txt');
    expect(takes).toBe(1);
  });
});

// A host that keeps the latest link as pending, as the program's does: a
// delivery replaces it and emits the event, a take empties it.
function keepingHost() {
  const host = {
    pending: null as string | null,
    handlers: [] as ((p: unknown) => void)[],
    takes: 0,
    deliver(link: string) {
      host.pending = link;
      for (const h of host.handlers) h(link);
    },
  };
  (globalThis as any).__TQ_HOST__ = {
    invoke: (cmd: string) => {
      if (cmd !== 'tq_take_pending_deep_link') return Promise.resolve(null);
      host.takes++;
      const v = host.pending;
      host.pending = null;
      return Promise.resolve(v);
    },
    listen: (_event: string, cb: (e: unknown) => void) => {
      const h = (p: unknown) => cb(p);
      host.handlers.push(h);
      return () => {
        host.handlers = host.handlers.filter((x) => x !== h);
      };
    },
  };
  return host;
}

describe('links while the client runs', () => {
  afterEach(() => {
    delete (globalThis as any).__TQ_HOST__;
  });

  it('a link handled from its event is taken from the host, so the next load opens the person\'s own first workspace', async () => {
    const host = keepingHost();
    listed = [{ id: 'w1', name: 'Notes' }, { id: 'w2', name: 'Archive' }];
    const mine = { ...ada, preferences: { workspaceOrder: ['w1', 'w2'] } };
    mount('/', { user: mine }, true, 'desktop');
    await flush();
    expect(where).toBe('/w/w1');
    act(() => host.deliver('tq://w/w2/f/old/letter.txt'));
    await flush();
    expect(where).toBe('/w/w2/f/old/letter.txt');
    expect(host.pending).toBeNull();
    // Sign-out and sign-in load the client afresh at "/".
    act(() => dom.root!.unmount());
    mount('/', { user: mine }, true, 'desktop');
    await flush();
    expect(where).toBe('/w/w1');
  });

  it('a link that names nothing is refused with a notice, moves nothing, and the next link opens', async () => {
    const host = keepingHost();
    sessionFor = () => undefined;
    mount('/w/w1', { user: ada }, true, 'desktop');
    await flush();
    act(() => host.deliver('tq://w/w1/f/..%2f..%2f.bashrc'));
    await flush();
    expect(where).toBe('/w/w1');
    const notice = dom.host.querySelector('.tq-link-notice');
    expect(notice?.getAttribute('role')).toBe('alert');
    expect(notice?.textContent).toContain('This link could not be opened.');
    expect(notice?.textContent).toContain('"../../.bashrc" holds ".." as a name');
    expect(host.pending).toBeNull();
    act(() => host.deliver('tq://w/w1/f/notes/a.md'));
    await flush();
    expect(where).toBe('/w/w1/f/notes/a.md');
    expect(viewProps?.selectedPath).toBe('notes/a.md');
    act(() => (dom.host.querySelector('.tq-link-notice button') as HTMLButtonElement).click());
    expect(dom.host.querySelector('.tq-link-notice')).toBeNull();
  });
});

describe('the error page', () => {
  // The page's own render error, which the boundary catches, is not a failure of the test.
  const expected = (e: ErrorEvent) => {
    if (e.error?.message === 'kaput') e.preventDefault();
  };
  beforeEach(() => window.addEventListener('error', expected));
  afterEach(() => {
    window.removeEventListener('error', expected);
    delete (globalThis as any).__TQ_HOST__;
    document.documentElement.classList.remove('tq-desktop');
  });

  function Page() {
    const l = useLocation();
    if (l.pathname === '/broken') throw new Error('kaput');
    return <p>shown {l.pathname}</p>;
  }

  it.each([
    { name: 'the desktop build opens the next link and renders again', desktop: true, after: 'shown /w/w1' },
    { name: 'outside it nothing listens', desktop: false, after: 'Something went wrong' },
  ])('$name', async ({ desktop, after }) => {
    const host = keepingHost();
    if (desktop) document.documentElement.classList.add('tq-desktop');
    dom.root = createRoot(dom.host);
    act(() =>
      dom.root!.render(
        <MemoryRouter initialEntries={['/broken']}>
          <ErrorBoundary>
            <Page />
          </ErrorBoundary>
        </MemoryRouter>,
      ),
    );
    await flush();
    expect(dom.host.textContent).toContain('Something went wrong');
    act(() => host.deliver('tq://w/w1'));
    await flush();
    expect(dom.host.textContent).toContain(after);
  });
});
