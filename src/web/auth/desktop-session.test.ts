import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RestError, getAuthToken, getServerUrl, setAuthToken, setFetch, setServerUrl, type FetchResponse, type RequestOptions } from '../lib/api.ts';
import { keyStoreGeneration, keyStoreOpenFor } from '../lib/key-store-gate.ts';
import { getSyncFolder } from '../lib/prefs.ts';
import { installMemoryStorage } from '../lib/test-storage.ts';
import { refreshAuth, REJECTED_SESSION_WARNING, type AuthDeps, type AuthState } from './auth-context.tsx';
import {
  PRODUCTION_ORIGIN,
  DEV_SERVER_URL,
  desktopSignIn,
  desktopSignOut,
  expandHomePath,
  getDesktopAuth,
  onSessionEnd,
  readDesktopSession,
  resolveServerUrl,
  restoreDesktopSession,
  signOut,
} from './desktop-session.ts';

let store: Map<string, string>;
type Call = { cmd: string; args?: Record<string, unknown> };

function mockHost(answer: (cmd: string, args?: Record<string, unknown>) => unknown): Call[] {
  const calls: Call[] = [];
  (globalThis as any).__TQ_HOST__ = {
    invoke(cmd: string, args?: Record<string, unknown>) {
      calls.push({ cmd, args });
      try {
        const v = answer(cmd, args);
        return v instanceof Promise ? v : Promise.resolve(v);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: () => () => {},
  };
  return calls;
}

function response(status: number, body: string): FetchResponse {
  return {
    ok: status >= 200 && status < 300,
    status,
    text: async () => body,
    json: async () => JSON.parse(body),
    blob: async () => new Blob([body]),
    arrayBuffer: async () => new TextEncoder().encode(body).buffer as ArrayBuffer,
  };
}

type FetchCall = { url: string; options?: RequestOptions };
function mockFetch(answer: (url: string) => FetchResponse | Promise<FetchResponse>): FetchCall[] {
  const calls: FetchCall[] = [];
  setFetch(async (url, options) => {
    calls.push({ url, options });
    return answer(url);
  });
  return calls;
}

beforeEach(() => {
  store = installMemoryStorage();
  setAuthToken(null);
  setServerUrl('');
});

afterEach(() => {
  delete (globalThis as any).__TQ_HOST__;
  delete (globalThis as any).location;
});

const session = (over: Record<string, unknown> = {}) =>
  JSON.stringify({ serverUrl: PRODUCTION_ORIGIN, token: 'tok', userName: 'Ada', userEmail: 'ada@x.test', userId: 'u1', ...over });

describe('server URL and the stored session', () => {
  const rows: { name: string; pref?: string; port?: string; want: string }[] = [
    { name: 'preference wins, trimmed', pref: '  http://localhost:9000 ', want: 'http://localhost:9000' },
    { name: 'spaces-only preference falls back to production', pref: '   ', want: PRODUCTION_ORIGIN },
    { name: 'development page port', port: '5789', want: DEV_SERVER_URL },
    { name: 'any other port', port: '1420', want: PRODUCTION_ORIGIN },
    { name: 'preference beats the development port', pref: 'http://a.test', port: '5789', want: 'http://a.test' },
  ];
  it.each(rows)('$name', ({ pref, port, want }) => {
    if (pref !== undefined) store.set('tq-server-url', pref);
    if (port !== undefined) (globalThis as any).location = { port };
    expect(resolveServerUrl()).toBe(want);
  });

  it('ignores, but keeps, a session issued by another server', () => {
    store.set('tq-desktop-session', session({ serverUrl: 'http://old.test' }));
    expect(readDesktopSession()).toBeNull();
    expect(getDesktopAuth().signedIn).toBe(false);
    expect(store.has('tq-desktop-session')).toBe(true);
    store.set('tq-server-url', 'http://old.test');
    expect(readDesktopSession()?.token).toBe('tok');
  });

  const unreadable = ['{not json', '"text"', 'null', '[1]', JSON.stringify({ token: 'x' })];
  it.each(unreadable)('treats %s as no session', (text) => {
    store.set('tq-desktop-session', text);
    expect(readDesktopSession()).toBeNull();
  });

  it('restores server base and token, and only the base without a session', () => {
    expect(restoreDesktopSession()).toBeNull();
    expect(getServerUrl()).toBe(PRODUCTION_ORIGIN.replace(/\/$/, ''));
    expect(getAuthToken()).toBeNull();
    store.set('tq-desktop-session', session());
    expect(restoreDesktopSession()?.userId).toBe('u1');
    expect(getAuthToken()).toBe('tok');
  });

  it('derives DesktopAuth with the sync folder even when signed out', () => {
    store.set('tq-sync-folder', '/home/u/Tovrin');
    expect(getDesktopAuth()).toEqual({
      signedIn: false, serverUrl: null, syncFolder: '/home/u/Tovrin', token: null, userName: null, userEmail: null, userId: null,
    });
    store.set('tq-desktop-session', session({ token: '' }));
    expect(getDesktopAuth().signedIn).toBe(false);
    store.set('tq-desktop-session', session());
    expect(getDesktopAuth()).toMatchObject({ signedIn: true, token: 'tok', userEmail: 'ada@x.test' });
  });
});

describe('expandHomePath', () => {
  const rows: { input: string; home: string | Error; want: string }[] = [
    { input: '~', home: '/home/u//', want: '/home/u' },
    { input: '~/Tovrin/a', home: '/home/u/', want: '/home/u/Tovrin/a' },
    { input: '~bob/x', home: '/home/u', want: '~bob/x' },
    { input: 'C:\\Users\\u', home: '/home/u', want: 'C:\\Users\\u' },
    { input: '/abs/path', home: '/home/u', want: '/abs/path' },
    { input: '~/x', home: new Error('no home'), want: '~/x' },
  ];
  it.each(rows)('$input', async ({ input, home, want }) => {
    mockHost((cmd) => {
      if (cmd !== 'plugin:path|home_dir') throw 'unexpected ' + cmd;
      if (home instanceof Error) throw home;
      return home;
    });
    expect(await expandHomePath(input)).toBe(want);
  });
});

describe('desktopSignIn', () => {
  function signInHost(over: { open?: () => unknown; await?: () => unknown } = {}) {
    return mockHost((cmd) => {
      switch (cmd) {
        case 'tq_oauth_listen':
          return { port: 40123, state: 'a b&c' };
        case 'plugin:opener|open_url':
          return over.open ? over.open() : null;
        case 'tq_oauth_await':
          return over.await ? over.await() : { token: 'T0K' };
        case 'tq_oauth_cancel':
          return null;
        case 'plugin:path|home_dir':
          return '/home/u';
        default:
          throw 'unexpected ' + cmd;
      }
    });
  }

  it('opens the sign-in page, stores the session and the sync folder', async () => {
    const calls = signInHost();
    const fetches = mockFetch(() => response(200, JSON.stringify({ user: { id: 'u9', name: 'Bo', email: 'bo@x.test' } })));
    expect(await desktopSignIn('  ~/Tovrin ')).toEqual({ ok: true, serverUrl: PRODUCTION_ORIGIN });
    const open = calls.find((c) => c.cmd === 'plugin:opener|open_url');
    expect(open?.args?.url).toBe(PRODUCTION_ORIGIN + '/desktop-auth?port=40123&state=a%20b%26c');
    expect(fetches[0].url).toBe(PRODUCTION_ORIGIN + '/api/auth/get-session');
    expect(fetches[0].options?.headers).toEqual({ Authorization: 'Bearer T0K', Origin: PRODUCTION_ORIGIN });
    expect(readDesktopSession()).toEqual({ serverUrl: PRODUCTION_ORIGIN, token: 'T0K', userName: 'Bo', userEmail: 'bo@x.test', userId: 'u9' });
    expect(getSyncFolder()).toBe('/home/u/Tovrin');
    expect(getAuthToken()).toBe('T0K');
  });

  it('lets the key store be written again only once a sign-in after a sign-out succeeded', async () => {
    const storeOpen = () => keyStoreOpenFor(keyStoreGeneration());
    await signOut('desktop');
    expect(storeOpen()).toBe(false);
    signInHost({ await: () => ({}) });
    mockFetch(() => response(200, '{}'));
    await desktopSignIn('').catch(() => undefined);
    expect(storeOpen()).toBe(false);
    signInHost();
    await desktopSignIn('');
    expect(storeOpen()).toBe(true);
  });

  it('keeps the sign-in when the session check fails, with null person fields', async () => {
    signInHost();
    mockFetch(() => {
      throw new Error('offline');
    });
    await desktopSignIn('');
    expect(readDesktopSession()).toMatchObject({ token: 'T0K', userName: null, userEmail: null, userId: null });
    expect(store.get('tq-sync-folder')).toBe('');
    expect(getSyncFolder()).toBeNull();
  });

  const failures: { name: string; open?: () => unknown; await?: () => unknown; want: unknown; cancelled: boolean }[] = [
    { name: 'browser cannot open (Error)', open: () => { throw new Error('xdg-open missing'); }, want: new Error("Couldn't open the browser to sign in: xdg-open missing"), cancelled: true },
    { name: 'browser cannot open (text)', open: () => { throw 'denied'; }, want: new Error("Couldn't open the browser to sign in: denied"), cancelled: true },
    { name: 'host text passes unchanged', await: () => { throw 'timed out'; }, want: 'timed out', cancelled: false },
    { name: 'empty token', await: () => ({ token: '' }), want: new Error('No session token returned'), cancelled: false },
  ];
  it.each(failures)('$name', async (row) => {
    const calls = signInHost(row);
    mockFetch(() => response(200, '{}'));
    const err = await desktopSignIn('/x').then(() => null, (e) => e);
    expect(err).toEqual(row.want);
    expect(calls.some((c) => c.cmd === 'tq_oauth_cancel')).toBe(row.cancelled);
    expect(store.has('tq-desktop-session')).toBe(false);
  });
});

describe('sign-out and the wipe', () => {
  it('tells the service, clears the session and token, keeps the server base', async () => {
    store.set('tq-desktop-session', session());
    restoreDesktopSession();
    const fetches = mockFetch(() => response(200, '{}'));
    await desktopSignOut();
    expect(fetches).toHaveLength(1);
    expect(fetches[0]).toMatchObject({ url: PRODUCTION_ORIGIN + '/api/auth/sign-out', options: { method: 'POST', headers: { Authorization: 'Bearer tok' } } });
    expect(store.has('tq-desktop-session')).toBe(false);
    expect(getAuthToken()).toBeNull();
    expect(getServerUrl()).toBe(PRODUCTION_ORIGIN.replace(/\/$/, ''));
  });

  it('signs out locally when the service is unreachable', async () => {
    store.set('tq-desktop-session', session());
    mockFetch(() => Promise.reject(new Error('offline')));
    await desktopSignOut();
    expect(store.has('tq-desktop-session')).toBe(false);
  });

  it('without a session sends nothing and still wipes the keys and caches', async () => {
    const fetches = mockFetch(() => response(200, '{}'));
    for (const [k, v] of [
      ['tq:last-user', '{}'], ['tq-app-meta', '{}'], ['tq:e2ee:wspin:w1', 'x'], ['tq:workspaces', '[]'], ['tq:workspace:w1', '{}'],
      ['tq-mode', 'dark'], ['tq-sync-folder', '/s'],
    ]) store.set(k, v);
    await signOut('desktop');
    expect(fetches).toHaveLength(0);
    expect([...store.keys()].sort()).toEqual(['tq-mode', 'tq-sync-folder']);
  });

  it('stops the session after telling the service and before the wipe, for both wipes', async () => {
    for (const full of [false, true]) {
      store.set('tq-desktop-session', session());
      store.set('tq:last-user', '{}');
      mockFetch(() => response(200, '{}'));
      const seen: { session: boolean; lastUser: boolean }[] = [];
      const stop = onSessionEnd(() => seen.push({ session: store.has('tq-desktop-session'), lastUser: store.has('tq:last-user') }));
      await signOut('desktop', { full });
      stop();
      await signOut('desktop', { full });
      expect(seen).toEqual([{ session: false, lastUser: true }]);
      expect(store.has('tq:last-user')).toBe(false);
    }
  });

  it('full sign-out removes every key of the client', async () => {
    mockFetch(() => response(200, '{}'));
    for (const k of ['tq-mode', 'tq-sync-folder', 'tq:last-user', 'tq-desktop-session']) store.set(k, 'x');
    store.set('other-app', 'kept');
    await signOut('desktop', { full: true });
    expect([...store.keys()]).toEqual(['other-app']);
  });
});

describe('refreshAuth', () => {
  const ada = { id: 'u1', name: 'Ada', emailVerified: true };
  const prev: AuthState = { user: { id: 'u0', name: 'Cached' }, emailVerified: true, loading: false };

  const rows: {
    name: string;
    signedIn: boolean;
    getMe: () => Promise<unknown>;
    want: AuthState;
    lastUser: 'stored' | 'removed' | 'kept';
    signsOut: boolean;
  }[] = [
    { name: 'signed out', signedIn: false, getMe: async () => ada, want: { user: null, emailVerified: false, loading: false }, lastUser: 'removed', signsOut: false },
    { name: 'confirmed', signedIn: true, getMe: async () => ada, want: { user: ada, emailVerified: true, loading: false }, lastUser: 'stored', signsOut: false },
    { name: 'unverified address', signedIn: true, getMe: async () => ({ id: 'u1' }), want: { user: { id: 'u1' }, emailVerified: false, loading: false }, lastUser: 'stored', signsOut: false },
    { name: '401 ends the session', signedIn: true, getMe: async () => { throw new RestError(401, 'no'); }, want: { user: null, emailVerified: false, loading: false }, lastUser: 'removed', signsOut: true },
    { name: '403 clears the user but keeps the session', signedIn: true, getMe: async () => { throw new RestError(403, 'no'); }, want: { user: null, emailVerified: false, loading: false }, lastUser: 'removed', signsOut: false },
    { name: '500 keeps the cached user', signedIn: true, getMe: async () => { throw new RestError(500, 'boom'); }, want: prev, lastUser: 'kept', signsOut: false },
    { name: 'offline keeps the cached user', signedIn: true, getMe: async () => { throw new TypeError('network'); }, want: prev, lastUser: 'kept', signsOut: false },
  ];
  it.each(rows)('$name', async (row) => {
    store.set('tq:last-user', JSON.stringify(prev.user));
    const signOutFn = vi.fn(async () => {});
    const warn = vi.fn();
    const deps: AuthDeps = { getMe: row.getMe, signedIn: () => row.signedIn, signOut: signOutFn, warn };
    expect(await refreshAuth({ ...prev, loading: true }, deps)).toEqual({ ...row.want, loading: false });
    const stored = store.get('tq:last-user');
    if (row.lastUser === 'removed') expect(stored).toBeUndefined();
    if (row.lastUser === 'kept') expect(stored).toBe(JSON.stringify(prev.user));
    if (row.lastUser === 'stored') expect(JSON.parse(stored!)).toEqual(row.want.user);
    expect(signOutFn).toHaveBeenCalledTimes(row.signsOut ? 1 : 0);
    expect(warn).toHaveBeenCalledTimes(row.signsOut ? 1 : 0);
    if (row.signsOut) expect(warn).toHaveBeenCalledWith(REJECTED_SESSION_WARNING);
  });

  it('a 401 actually removes the stored desktop session', async () => {
    store.set('tq-desktop-session', session());
    mockFetch(() => response(200, '{}'));
    const deps: AuthDeps = {
      getMe: async () => { throw new RestError(401, 'expired'); },
      signedIn: () => getDesktopAuth().signedIn,
      signOut: desktopSignOut,
      warn: () => {},
    };
    await refreshAuth(prev, deps);
    await vi.waitFor(() => expect(store.has('tq-desktop-session')).toBe(false));
    expect(getDesktopAuth().signedIn).toBe(false);
  });
});
