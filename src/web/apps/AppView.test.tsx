// @vitest-environment jsdom
import './test-realm.ts';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, useLocation, useNavigate, useNavigationType, type NavigateFunction } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';
import type { AppTheme } from '../../shared/app-messages.ts';
import { FILE_CONTENT_KEY } from '../../shared/sync-protocol.ts';
import { getShellNudge, onShellOpen, setShellChrome } from '../shell/shell-chrome.ts';
import { EMPTY_WORKSPACE_FILES, WorkspaceFilesContext } from '../workspace/context.tsx';
import { appFrameHost } from './app-origin.ts';
import type { AppSyncHub } from './app-sync-bridge.ts';
import { AppView } from './AppView.tsx';

const desktop = vi.hoisted(() => ({
  registerApp: vi.fn(async (..._args: unknown[]) => {}),
  fsReadBytes: vi.fn(async (_base: string, _path: string): Promise<Uint8Array> => new Uint8Array()),
}));
vi.mock('../lib/desktop.ts', () => desktop);

const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
const RECORD = (version: string) =>
  JSON.stringify({
    name: 'jot',
    displayName: 'Jot',
    version,
    source: 'local',
    installedAt: '2026-01-01T00:00:00Z',
    // The mocked folder answers empty bytes for every file: this is their digest.
    versions: { [version]: { files: { 'index.html': EMPTY_SHA256 } }, draft: { files: {} } },
  });

function fakeHub(): AppSyncHub & { text: (p: string) => Y.Text } {
  const doc = new Y.Doc();
  const files = new Map<string, Y.Doc>();
  const text = (path: string) => {
    let d = files.get(path);
    if (!d) files.set(path, (d = new Y.Doc()));
    return d.getText(FILE_CONTENT_KEY);
  };
  return {
    doc,
    text,
    holdFile: (p) => ({ text: text(p), release: () => {} }),
    fileAwareness: (p) => new awarenessProtocol.Awareness(text(p).doc!),
    onFileExternal: () => () => {},
  };
}

let root: Root | null = null;
let host: HTMLElement;
let where = { path: '', hash: '', type: '' };
let nav: NavigateFunction;
function Where() {
  const l = useLocation();
  where = { path: l.pathname, hash: l.hash, type: useNavigationType() };
  nav = useNavigate();
  return null;
}

const LIGHT: AppTheme = { mode: 'light', vars: { '--tq-bg': '#fff' } };

function render(props: { hub: AppSyncHub; localPath?: string | null; version?: string; theme?: AppTheme }, at = '/w/w1/app/jot') {
  const el = (p: typeof props) => (
    <MemoryRouter initialEntries={[at]}>
      <WorkspaceFilesContext.Provider value={EMPTY_WORKSPACE_FILES}>
        <AppView
          wsId="w1"
          appName="jot"
          entry={null}
          hub={p.hub}
          theme={p.theme ?? LIGHT}
          platform="desktop"
          localPath={p.localPath === undefined ? '/home/ada/Tovrin/Notes' : p.localPath}
          version={p.version}
        />
        <Where />
      </WorkspaceFilesContext.Provider>
    </MemoryRouter>
  );
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(el(props)));
  return { rerender: (p: typeof props) => act(() => root!.render(el(p))) };
}

const frame = () => host.querySelector('iframe[data-tq-app-frame]') as HTMLIFrameElement | null;
async function started() {
  await vi.waitFor(() => expect(frame()).not.toBeNull());
  // The start chain settled outside act: let the effects that listen to the frame run.
  await act(async () => {});
  const f = frame()!;
  const posted: [Record<string, unknown>, string][] = [];
  vi.spyOn(f.contentWindow!, 'postMessage').mockImplementation(((m: Record<string, unknown>, o: string) => void posted.push([m, o])) as never);
  return { f, posted, origin: 'tqapp://' + new URL(f.src).host };
}
function fromFrame(f: HTMLIFrameElement, data: unknown, origin: string) {
  act(() => window.dispatchEvent(new MessageEvent('message', { data, origin, source: f.contentWindow })));
}

beforeEach(() => {
  desktop.registerApp.mockClear();
  desktop.registerApp.mockImplementation(async () => {});
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
});

describe('starting an app', () => {
  it('without a folder on this device shows only that and registers nothing', () => {
    render({ hub: fakeHub(), localPath: null });
    expect(host.textContent).toBe('This workspace has no local folder on this device.');
    expect(desktop.registerApp).not.toHaveBeenCalled();
  });

  it('waits for an install record, starts once it has a version, and does not restart on a later change', async () => {
    const hub = fakeHub();
    render({ hub });
    expect(host.textContent).toContain('Loading…');
    expect(desktop.registerApp).not.toHaveBeenCalled();
    act(() => hub.text('_tqApps/jot/installed.json').insert(0, RECORD('0.0.1')));
    await started();
    const h = await appFrameHost('w1', 'jot', false);
    expect(desktop.registerApp).toHaveBeenCalledWith(h, '/home/ada/Tovrin/Notes', 'jot', '0.0.1', expect.stringMatching(/^default-src 'self'; /));
    expect(desktop.fsReadBytes).toHaveBeenCalledWith('/home/ada/Tovrin/Notes', '_tqApps/jot/code/0.0.1/index.html');
    expect(frame()!.getAttribute('src')).toBe(`tqapp://${h}/`);
    expect(frame()!.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-downloads');
    expect(frame()!.getAttribute('name')).toBe('tq-theme-mode=light');
    const t = hub.text('_tqApps/jot/installed.json');
    act(() => {
      t.delete(0, t.length);
      t.insert(0, RECORD('0.0.2'));
    });
    await new Promise((r) => setTimeout(r, 20));
    expect(desktop.registerApp).toHaveBeenCalledTimes(1);
  });

  it('runs the draft under a host of its own', async () => {
    const hub = fakeHub();
    hub.text('_tqApps/jot/installed.json').insert(0, RECORD('0.0.1'));
    render({ hub, version: 'draft' });
    await started();
    expect(desktop.registerApp.mock.calls[0].slice(0, 4)).toEqual([await appFrameHost('w1', 'jot', true), '/home/ada/Tovrin/Notes', 'jot', 'draft']);
  });

  it.each<[string, unknown, string]>([
    ['the host\'s refusal text', new Error('tq_register_app: version must not contain "/", "\\" or ".."'), 'tq_register_app: version must not contain "/", "\\" or ".."'],
    ['the fallback without one', {}, 'Failed to start app'],
  ])('shows %s when registration fails', async (_n, failure, shown) => {
    desktop.registerApp.mockImplementation(async () => {
      throw failure;
    });
    const hub = fakeHub();
    hub.text('_tqApps/jot/installed.json').insert(0, RECORD('0.0.1'));
    render({ hub });
    await vi.waitFor(() => expect(host.querySelector('[role=alert]')?.textContent).toBe(shown));
    expect(frame()).toBeNull();
  });
});

describe('the frame relays', () => {
  async function running(at?: string) {
    const hub = fakeHub();
    hub.text('_tqApps/jot/installed.json').insert(0, RECORD('0.0.1'));
    const r = render({ hub }, at);
    return { ...r, hub, ...(await started()) };
  }

  it('on "tq-app-ready" drops the cover and sends the location and the chrome, to the frame\'s origin only', async () => {
    const { f, posted, origin } = await running('/w/w1/app/jot#/entries/7');
    expect(host.querySelector('[data-tq-app-loading]')!.getAttribute('data-tq-app-loading')).toBe('loading');
    fromFrame(f, { type: 'tq-app-ready' }, origin);
    expect(host.querySelector('[data-tq-app-loading]')!.getAttribute('data-tq-app-loading')).toBe('done');
    expect(posted).toContainEqual([{ type: 'tq-location', path: '/entries/7' }, origin]);
    expect(posted).toContainEqual([{ type: 'tq-shell-chrome', chrome: { fleuron: null } }, origin]);
    expect(posted.every(([, o]) => o === origin)).toBe(true);
  });

  it.each<[string, Record<string, unknown>, string, string]>([
    ['a push adds an entry', { path: '/a', push: true }, '#/a', 'PUSH'],
    ['without push it replaces', { path: '/b' }, '#/b', 'REPLACE'],
    ['push must be exactly true', { path: '/c', push: 'yes' }, '#/c', 'REPLACE'],
  ])('"tq-location": %s', async (_n, msg, hash, type) => {
    const { f, origin } = await running();
    fromFrame(f, { type: 'tq-location', ...msg }, origin);
    expect(where).toEqual({ path: '/w/w1/app/jot', hash, type });
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['a path that is not rooted', { type: 'tq-location', path: 'a' }, 'tqapp://ORIGIN'],
    ['a message from another origin', { type: 'tq-location', path: '/a', push: true }, 'http://localhost:5173'],
  ])('ignores %s', async (_n, msg, from) => {
    const { f, origin } = await running();
    fromFrame(f, msg, from === 'tqapp://ORIGIN' ? origin : from);
    expect(where.hash).toBe('');
  });

  it('sends "/" when history goes back to the entry without a fragment, and the fragment the person reaches', async () => {
    const { f, posted, origin } = await running();
    fromFrame(f, { type: 'tq-location', path: '/a', push: true }, origin);
    expect(posted.filter(([m]) => m.type === 'tq-location')).toEqual([]);
    act(() => nav(-1));
    expect(where.hash).toBe('');
    expect(posted).toContainEqual([{ type: 'tq-location', path: '/' }, origin]);
    act(() => nav('/w/w1/app/jot#/from-link'));
    expect(posted).toContainEqual([{ type: 'tq-location', path: '/from-link' }, origin]);
  });

  it('relays the chrome as it changes, the open request and the nudge, and resets the nudge when the frame goes away', async () => {
    const { f, posted, origin } = await running();
    const fleuron = { size: 44, inset: { right: 16, bottom: 16 } };
    act(() => setShellChrome(fleuron));
    expect(posted).toContainEqual([{ type: 'tq-shell-chrome', chrome: { fleuron } }, origin]);
    let opened = 0;
    const off = onShellOpen(() => opened++);
    fromFrame(f, { type: 'tq-shell-open' }, origin);
    fromFrame(f, { type: 'tq-shell-open' }, 'http://localhost:1');
    off();
    expect(opened).toBe(1);
    fromFrame(f, { type: 'tq-shell-nudge', inset: { right: 900, bottom: 'x' } }, origin);
    expect(getShellNudge()).toEqual({ right: 400, bottom: 0 });
    fromFrame(f, { type: 'tq-shell-nudge', inset: 'none' }, origin);
    expect(getShellNudge()).toBeNull();
    fromFrame(f, { type: 'tq-shell-nudge', inset: { bottom: 12.4 } }, origin);
    expect(getShellNudge()).toEqual({ right: 0, bottom: 12 });
    act(() => root!.unmount());
    root = null;
    expect(getShellNudge()).toBeNull();
    act(() => setShellChrome(null));
  });

  it('passes a theme change to the frame without restarting it', async () => {
    const { f, posted, origin, rerender, hub } = await running();
    const dark: AppTheme = { mode: 'dark', vars: { '--tq-bg': '#000' } };
    rerender({ hub, theme: dark });
    expect(posted).toContainEqual([{ type: 'tq-theme', theme: dark }, origin]);
    expect(frame()).toBe(f);
    expect(desktop.registerApp).toHaveBeenCalledTimes(1);
  });
});
