// @vitest-environment jsdom
// The background connections with their pieces replaced by stand-ins: what a
// connection asks of the sync client and the disk mirror, when a pin serves
// local agents, and when the host lets an idle pin go. The agent registry is
// the real one.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { agentRegistry, listAgentSessions, listAttachedWorkspaces, requestAgentSession } from '../agent/registry.ts';
import { AgentSessionsHost, useBackgroundConnection, type BackgroundMode } from './BackgroundSync.tsx';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

const env = vi.hoisted(() => ({
  platform: 'desktop' as string,
  session: { serverUrl: 'https://svc.example' as string | null, token: 'tok+1' as string | null, userId: 'u1' as string | null },
  syncFolder: '/sync' as string | null,
  key: null as Uint8Array | null,
  frameAuth: null as object | null,
  syncCalls: [] as unknown[][],
  mirrorCalls: [] as unknown[][],
  claimed: [] as [string, string][],
  sync: null as Record<string, unknown> | null,
}));

vi.mock('../routes/platform.ts', () => ({ usePlatform: () => env.platform }));
vi.mock('../auth/auth-context.tsx', () => ({ useAuth: () => ({ user: { id: 'u1' } }) }));
vi.mock('../auth/desktop-session.ts', () => ({
  getDesktopAuth: () => ({ signedIn: !!env.session.token, syncFolder: env.syncFolder, userName: null, userEmail: null, ...env.session }),
}));
vi.mock('../lib/prefs.ts', () => ({
  getSyncFolder: () => env.syncFolder,
  claimWorkspaceFolder: (id: string, name: string) => {
    env.claimed.push([id, name]);
    return `${env.syncFolder}/${name}`;
  },
}));
vi.mock('../unlock/workspace-key.ts', () => ({
  useWorkspaceKey: () => (env.key ? { status: 'ready', wsKey: env.key } : { status: 'loading' }),
}));
vi.mock('../lib/trust.ts', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../lib/trust.ts')>()),
  useFrameAuth: () => ({ frameAuth: env.frameAuth, refreshTrustedKeys: refresh, formerBoundary: undefined }),
}));
vi.mock('../lib/use-workspace-sync.ts', () => ({
  useWorkspaceSync: (...args: unknown[]) => {
    env.syncCalls.push(args);
    return env.sync;
  },
}));
vi.mock('../mirror/disk-mirror.ts', () => ({
  useDiskMirror: (...args: unknown[]) => {
    env.mirrorCalls.push(args);
  },
}));

const refresh = async () => new Set<string>();

function fakeSync(): Record<string, unknown> {
  const fn = () => Promise.resolve();
  const doc = new Y.Doc();
  const fileView = { doc, holdFile: () => () => {}, whenFileLoaded: fn, whenFileSynced: fn, whenWorkspaceSynced: fn, purgeFileLocal: fn, whenStored: fn, writesNewFile: () => () => {} };
  return {
    ...fileView,
    fileView,
    subscribeFile: () => null,
    getFilePaths: () => ['a.md'],
    connected: false,
    syncDisabled: false,
    fileHolds: { holdFile: () => () => {} },
  };
}

let root: Root | null = null;
let host: HTMLElement | null = null;

function mount(node: React.ReactNode): void {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(node));
}

function rerender(node: React.ReactNode): void {
  act(() => root!.render(node));
}

function Connection({
  id = 'w1',
  name = 'Notes',
  mode,
  onDrained,
}: {
  id?: string;
  name?: string;
  mode?: BackgroundMode;
  onDrained?: (id: string) => void;
}) {
  useBackgroundConnection({ ws: { id, name }, mode, onDrained });
  return null;
}

const lastMirror = () => env.mirrorCalls[env.mirrorCalls.length - 1];
const lastSync = () => env.syncCalls[env.syncCalls.length - 1];

beforeEach(() => {
  env.platform = 'desktop';
  env.session = { serverUrl: 'https://svc.example', token: 'tok+1', userId: 'u1' };
  env.syncFolder = '/sync';
  env.key = null;
  env.frameAuth = null;
  env.syncCalls = [];
  env.mirrorCalls = [];
  env.claimed = [];
  env.sync = fakeSync();
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
  host = null;
  for (const s of listAgentSessions()) agentRegistry.dropAgentSession(s.id);
  vi.useRealTimers();
});

describe('useBackgroundConnection', () => {
  it('syncs under the "tq-bg" prefix with no presence user, at the sync address of the desktop session', () => {
    mount(<Connection />);
    const [workspaceId, presence, options] = lastSync() as [string, unknown, { wsUrl: string | null; dbPrefix: string }];
    expect(workspaceId).toBe('w1');
    expect(presence).toBeNull();
    expect(options.dbPrefix).toBe('tq-bg');
    expect(options.wsUrl).toBe('wss://svc.example/sync/w1?token=tok%2B1');
  });

  it.each<[string, { serverUrl: string | null; token: string | null }]>([
    ['no server address', { serverUrl: null, token: 'tok' }],
    ['no token', { serverUrl: 'https://svc.example', token: null }],
  ])('connects nowhere with %s', (_name, session) => {
    env.session = { ...env.session, ...session };
    mount(<Connection />);
    expect((lastSync()[2] as { wsUrl: string | null }).wsUrl).toBeNull();
  });

  it.each<[string, { key: boolean; frameAuth: boolean; syncFolder: string | null }, boolean]>([
    ['the key is still loading', { key: false, frameAuth: true, syncFolder: '/sync' }, false],
    ['the signers are not loaded yet', { key: true, frameAuth: false, syncFolder: '/sync' }, false],
    ['no sync folder is set', { key: true, frameAuth: true, syncFolder: null }, false],
    ['key, signers and sync folder are there', { key: true, frameAuth: true, syncFolder: '/sync' }, true],
  ])('the disk mirror runs only when it can: %s', (_name, state, runs) => {
    env.key = state.key ? new Uint8Array(32).fill(7) : null;
    env.frameAuth = state.frameAuth ? { author: {}, trusted: new Set() } : null;
    env.syncFolder = state.syncFolder;
    mount(<Connection />);
    const [view, folder, options] = lastMirror() as [unknown, string | null, { workspaceId: string; key: Uint8Array | null }];
    expect(view).not.toBeNull();
    expect(folder).toBe(runs ? '/sync/Notes' : null);
    expect(options.workspaceId).toBe('w1');
    if (runs) expect(options.key).toBe(env.key);
  });

  it('starts the mirror once the key arrives, into the folder claimed when the connection started', () => {
    env.frameAuth = { author: {}, trusted: new Set() };
    mount(<Connection />);
    expect(lastMirror()[1]).toBeNull();
    env.key = new Uint8Array(32).fill(1);
    rerender(<Connection />);
    expect(lastMirror()[1]).toBe('/sync/Notes');
    expect(env.claimed).toEqual([['w1', 'Notes']]);
  });

  it('checks the sync folder once: one set after the start does not start the mirror', () => {
    env.syncFolder = null;
    env.frameAuth = { author: {}, trusted: new Set() };
    env.key = new Uint8Array(32);
    mount(<Connection />);
    env.syncFolder = '/later';
    rerender(<Connection />);
    expect(lastMirror()[1]).toBeNull();
    expect(env.claimed).toEqual([]);
  });

  it('a pin attaches the workspace for local agents once key and signers are ready, and detaches when it ends', () => {
    env.frameAuth = { author: {}, trusted: new Set() };
    mount(<Connection mode="pin" />);
    expect(listAttachedWorkspaces()).toEqual([]);
    env.key = new Uint8Array(32).fill(3);
    rerender(<Connection mode="pin" />);
    const attached = listAttachedWorkspaces();
    expect(attached.map((w) => [w.workspaceId, w.name])).toEqual([['w1', 'Notes']]);
    expect(typeof attached[0].files.readFile).toBe('function');
    expect(attached[0].listPaths()).toEqual(['a.md']);
    act(() => root!.unmount());
    root = null;
    expect(listAttachedWorkspaces()).toEqual([]);
  });

  it('a drain never attaches the workspace for agents', () => {
    env.frameAuth = { author: {}, trusted: new Set() };
    env.key = new Uint8Array(32);
    mount(
      <>
        <Connection mode="drain" />
        <Connection id="w2" name="Other" />
      </>,
    );
    expect(listAttachedWorkspaces()).toEqual([]);
  });
});

describe('a drain connection ends', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));

  it.each<[string, [at: number, change: 'up' | 'down' | 'disabled'][], number]>([
    ['at once when sync is disabled', [[1_000, 'disabled']], 1_000],
    ['15 s after it connected', [[4_000, 'up']], 19_000],
    ['after 30 s without connecting', [], 30_000],
    ['30 s after it lost its connection', [[5_000, 'up'], [10_000, 'down']], 40_000],
    ['at 45 s, however the connection comes and goes', [[20_000, 'up'], [30_000, 'down'], [40_000, 'up']], 45_000],
  ])('%s, and only once', (_name, changes, endsAt) => {
    const ends: [string, number][] = [];
    const onDrained = (id: string) => ends.push([id, Date.now()]);
    mount(<Connection onDrained={onDrained} />);
    for (let t = 0; t < 60_000; t += 1_000) {
      for (const [at, change] of changes) {
        if (at !== t) continue;
        env.sync = change === 'disabled' ? { ...env.sync, syncDisabled: true } : { ...env.sync, connected: change === 'up' };
      }
      rerender(<Connection onDrained={onDrained} />);
      act(() => void vi.advanceTimersByTime(1_000));
    }
    expect(ends).toEqual([['w1', endsAt]]);
  });

  it('not at all in pin mode', () => {
    const ends: string[] = [];
    mount(<Connection mode="pin" onDrained={(id) => ends.push(id)} />);
    act(() => void vi.advanceTimersByTime(10 * 60_000));
    expect(ends).toEqual([]);
  });
});

describe('AgentSessionsHost', () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    env.frameAuth = { author: {}, trusted: new Set() };
    env.key = new Uint8Array(32).fill(9);
  });

  const attachedIds = () => listAttachedWorkspaces().map((w) => w.workspaceId);
  const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

  it('renders one pin per agent session and follows the list as it changes', () => {
    mount(<AgentSessionsHost />);
    expect(attachedIds()).toEqual([]);
    act(() => requestAgentSession({ id: 'a', name: 'Alpha' }));
    act(() => requestAgentSession({ id: 'b', name: 'Beta' }));
    expect(attachedIds()).toEqual(['a', 'b']);
    act(() => agentRegistry.dropAgentSession('a'));
    expect(attachedIds()).toEqual(['b']);
  });

  it('every 30 s drops the pins idle for more than 10 minutes, and only those', () => {
    act(() => requestAgentSession({ id: 'a', name: 'Alpha' }));
    mount(<AgentSessionsHost />);
    advance(5 * 60_000);
    act(() => requestAgentSession({ id: 'b', name: 'Beta' }));
    expect(attachedIds()).toEqual(['a', 'b']);

    // At 10 minutes idle exactly, the sweep keeps it: only more than that counts.
    advance(5 * 60_000);
    expect(listAgentSessions().map((s) => s.id)).toEqual(['a', 'b']);
    advance(30_000);
    expect(listAgentSessions().map((s) => s.id)).toEqual(['b']);
    expect(attachedIds()).toEqual(['b']);

    // Use renews a pin: b was named again, so it lasts another 10 minutes from then.
    act(() => agentRegistry.markAgentWorkspaceUsed('b'));
    advance(10 * 60_000);
    expect(listAgentSessions().map((s) => s.id)).toEqual(['b']);
    advance(30_000);
    expect(listAgentSessions()).toEqual([]);
    expect(attachedIds()).toEqual([]);
  });

  it('sweeps on a 30 s beat, not on every change', () => {
    act(() => requestAgentSession({ id: 'a', name: 'Alpha' }));
    mount(<AgentSessionsHost />);
    advance(10 * 60_000 + 1);
    // Idle past the limit, but the next sweep is still to come.
    expect(listAgentSessions().map((s) => s.id)).toEqual(['a']);
    advance(30_000 - 1);
    expect(listAgentSessions()).toEqual([]);
  });

  it('outside the desktop renders no pin and drops nothing', () => {
    env.platform = 'web';
    act(() => requestAgentSession({ id: 'a', name: 'Alpha' }));
    mount(<AgentSessionsHost />);
    advance(30 * 60_000);
    expect(attachedIds()).toEqual([]);
    expect(listAgentSessions().map((s) => s.id)).toEqual(['a']);
  });

  it('stops sweeping once it is unmounted', () => {
    act(() => requestAgentSession({ id: 'a', name: 'Alpha' }));
    mount(<AgentSessionsHost />);
    act(() => root!.unmount());
    root = null;
    advance(30 * 60_000);
    expect(listAgentSessions().map((s) => s.id)).toEqual(['a']);
  });
});
