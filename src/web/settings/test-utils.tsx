// Shared scaffolding of the settings tests: a router, the auth context and
// the settings services with fakes, mounted with React's own act().

import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, useLocation, useNavigationType } from 'react-router';
import { AuthContext, type AuthContextValue, type AuthUser } from '../auth/auth-context.tsx';
import type { DesktopAuth } from '../auth/desktop-session.ts';
import { INITIAL_KEY_STATE } from '../unlock/workspace-key.ts';
import { SettingsServicesProvider, type SettingsServices } from './services.tsx';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

export function desktopAuth(signedIn: boolean, syncFolder: string | null = null): DesktopAuth {
  return {
    signedIn,
    serverUrl: signedIn ? 'http://service.test' : null,
    syncFolder,
    token: signedIn ? 'session-token' : null,
    userName: null,
    userEmail: null,
    userId: null,
  };
}

export { jsonResponse } from '../test-utils/json-response.ts';

/** Services whose every call fails loudly unless a test overrides it. */
export function fakeServices(over: Partial<SettingsServices> = {}): Partial<SettingsServices> {
  const unexpected = (name: string) => () => {
    throw new Error('unexpected call: ' + name);
  };
  const api = new Proxy({} as SettingsServices['api'], {
    get: (_t, name) => async () => {
      throw new Error('unexpected api call: ' + String(name));
    },
  });
  return {
    api,
    getDesktopAuth: () => desktopAuth(true, '/home/pat/Tovrin'),
    signOutAndLeave: async () => {},
    sendVerificationEmail: async () => {},
    chooseSyncFolder: unexpected('chooseSyncFolder') as never,
    fsList: async () => [],
    revealInFolder: async () => {},
    revealLabel: () => 'Show in folder',
    chooseFolder: async () => null,
    writeClipboard: async () => {},
    shrinkImage: async () => 'data:image/webp;base64,AAAA',
    refreshWorkspaceLists: () => {},
    forgetWorkspaceLocally: async () => {},
    useIsMobile: () => false,
    useWorkspaceKey: () => INITIAL_KEY_STATE,
    workspaceDocSettled: async () => {},
    agent: {
      isAgentAccessEnabled: () => false,
      enableAgentAccess: async () => ({ port: 4100, token: 'secret-token' }),
      disableAgentAccess: async () => {},
    },
    ...over,
  };
}

export interface Probe {
  path: string;
  type: string;
}

function LocationProbe({ probe }: { probe: Probe }) {
  const loc = useLocation();
  probe.path = loc.pathname;
  probe.type = useNavigationType();
  return null;
}

export interface Mounted {
  container: HTMLElement;
  probe: Probe;
  rerender(node: ReactNode): Promise<void>;
  unmount(): Promise<void>;
}

let roots: Root[] = [];

export async function mount(
  node: ReactNode,
  opts: { services?: Partial<SettingsServices>; user?: AuthUser | null; auth?: Partial<AuthContextValue>; path?: string } = {},
): Promise<Mounted> {
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  roots.push(root);
  const probe: Probe = { path: '', type: '' };
  const auth: AuthContextValue = {
    user: opts.user ?? null,
    emailVerified: opts.user?.emailVerified === true,
    loading: false,
    refresh: async () => {},
    ...opts.auth,
  };
  const wrap = (n: ReactNode) => (
    <MemoryRouter initialEntries={[opts.path ?? '/settings']}>
      <AuthContext.Provider value={auth}>
        <SettingsServicesProvider value={opts.services ?? fakeServices()}>{n}</SettingsServicesProvider>
      </AuthContext.Provider>
      <LocationProbe probe={probe} />
    </MemoryRouter>
  );
  await act(async () => root.render(wrap(node)));
  return {
    container,
    probe,
    rerender: async (n) => act(async () => root.render(wrap(n))),
    unmount: async () => act(async () => root.unmount()),
  };
}

export async function cleanup(): Promise<void> {
  for (const r of roots) await act(async () => r.unmount());
  roots = [];
  document.body.innerHTML = '';
  localStorage.clear();
}

/** Lets pending promises and the renders they cause run. */
export async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

export function text(el: Element | null | undefined): string {
  return (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
}

export function buttonByText(root: ParentNode, label: string): HTMLButtonElement | undefined {
  return [...root.querySelectorAll('button')].find((b) => text(b) === label) as HTMLButtonElement | undefined;
}

export async function click(el: Element | null | undefined): Promise<void> {
  if (!el) throw new Error('nothing to click');
  await act(async () => {
    (el as HTMLElement).dispatchEvent(new MouseEvent('click', { bubbles: true }));
  });
}

/** Types into a controlled input the way React listens for it. */
export async function typeInto(input: Element | null | undefined, value: string): Promise<void> {
  if (!input) throw new Error('no input');
  const el = input as HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value')!.set!;
  await act(async () => {
    setter.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export async function submit(form: Element | null | undefined): Promise<void> {
  if (!form) throw new Error('no form');
  await act(async () => {
    (form as HTMLFormElement).dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  });
}

/** A promise with its settle functions, for holding a call open. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
