// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { generateIdentity, newSymmetricKey, sodiumReady, type Identity } from '../../shared/crypto.ts';
import { patchFileMeta } from '../../shared/workspace-meta.ts';
import { listAttachedWorkspaces, listAgentSessions, requestAgentSession, dropAgentSession } from '../agent/registry.ts';
import { PRODUCTION_ORIGIN } from '../auth/desktop-session.ts';
import type { FrameAuthDeps } from '../lib/trust.ts';
import { QuietSocket } from '../test-utils/quiet-socket.ts';
import type { DiskMirrorDeps } from '../mirror/disk-mirror.ts';
import { setWorkspaceFolder } from '../lib/prefs.ts';
import type { WorkspaceKeyDeps } from '../unlock/workspace-key.ts';
import { WAITING_FOR_GRANT_MESSAGE } from '../unlock/workspace-key.ts';
import { getWorkspaceSession } from './registry.ts';
import { KEY_WAIT_MS, WorkspaceSessionHost, type SessionHostDeps } from './WorkspaceSessionHost.tsx';
import { documentDatabaseName } from '../lib/local-stores.ts';
import type { PersistenceFactory } from '../lib/sync/persistence.ts';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

let ME: Identity;
beforeAll(async () => {
  await sodiumReady();
  ME = generateIdentity();
});


let root: Root | null = null;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('tq-desktop-session', JSON.stringify({ serverUrl: PRODUCTION_ORIGIN, token: 'tok', userName: 'Ada', userEmail: 'a@x.test', userId: 'u1' }));
  localStorage.setItem('tq-sync-folder', '/home/u/Tovrin');
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  for (const p of listAgentSessions()) dropAgentSession(p.id);
});

const flush = async () => {
  for (let i = 0; i < 5; i++) await act(async () => {});
};

function deps(key: 'ready' | 'waiting', over: Partial<SessionHostDeps> = {}) {
  const wsKey = newSymmetricKey();
  const writes: string[] = [];
  const keyDeps: WorkspaceKeyDeps = {
    loadVerifiedIdentity: async () => ME,
    loadCachedKey: async () => null,
    resolve: async () => (key === 'ready' ? { kind: 'ready', wsKey } : { kind: 'waiting' }),
    grant: async () => 0,
    isOnline: () => true,
    retry: () => () => {},
    log: () => {},
  };
  const frameAuthDeps: FrameAuthDeps = { api: { listWorkspaceKeys: async () => ({ participants: [], autoGrant: true }) as any }, loadIdentity: async () => ME };
  const mirrorDeps: DiskMirrorDeps = {
    writeText: async (_b, p) => void writes.push(p),
    writeBytes: async (_b, p) => void writes.push(p),
    readBytes: async () => { throw new Error('none'); },
    remove: async () => {},
    downloadBlob: async () => null,
    log: () => {},
  };
  const all: SessionHostDeps = {
    getWorkspace: async (id) => ({ id, name: 'Notes', slug: 'notes', logo: null, role: 'owner' }),
    syncOptions: { createSocket: (u) => new QuietSocket(u, false), persistence: null, pageEvents: null },
    keyDeps,
    frameAuthDeps,
    mirrorDeps,
    ...over,
  };
  return { all, writes, wsKey };
}

async function mount(d: SessionHostDeps) {
  root = createRoot(document.createElement('div'));
  act(() => root!.render(<WorkspaceSessionHost wsId="w1" deps={d} />));
  await flush();
}

describe('workspace session', () => {
  it('without a key: no file access, no mirror, no agent attachment, and the gate says why', async () => {
    const d = deps('waiting');
    requestAgentSession({ id: 'w1', name: 'Notes' });
    await mount(d.all);
    const s = getWorkspaceSession('w1')!;
    expect(s.workspace).toMatchObject({ id: 'w1', name: 'Notes', localPath: '/home/u/Tovrin/Notes' });
    expect(s.encReady).toBe(false);
    expect(s.encGate).toEqual({ status: 'waiting-for-grant', message: WAITING_FOR_GRANT_MESSAGE });
    expect(s.fileOps).toBeUndefined();
    expect(s.encValue).toBeNull();
    expect(listAttachedWorkspaces()).toEqual([]);
    expect(listAgentSessions().map((p) => p.id)).toEqual(['w1']);
    patchFileMeta(s.sync.doc, 'a.md', { fileId: 'f1' });
    await act(async () => void (await new Promise((r) => setTimeout(r, 600))));
    expect(d.writes).toEqual([]);
  });

  it('with the key: file access, the mirror into its folder and the agent attachment replacing the pin', async () => {
    const d = deps('ready');
    requestAgentSession({ id: 'w1', name: 'Notes' });
    await mount(d.all);
    const s = getWorkspaceSession('w1')!;
    expect(s.encReady).toBe(true);
    expect(s.encGate).toEqual({ status: 'ready' });
    expect(s.fileOps).toBeDefined();
    expect(s.encValue?.orgKey).toBe(d.wsKey);
    expect(listAttachedWorkspaces().map((w) => [w.workspaceId, w.name])).toEqual([['w1', 'Notes']]);
    expect(listAgentSessions()).toEqual([]);
    patchFileMeta(s.sync.doc, 'notes/a.md', { fileId: 'f1' });
    // The mirror writes a text after a short pause, later still on a loaded machine: each look
    // lets the timers run and React render before it checks.
    await vi.waitFor(
      async () => {
        await act(async () => void (await new Promise((r) => setTimeout(r, 25))));
        expect(d.writes).toEqual(['notes/a.md']);
        expect(getWorkspaceSession('w1')!.files.map((f) => f.path)).toEqual(['notes/a.md']);
      },
      { timeout: 10_000, interval: 0 },
    );
    act(() => root!.unmount());
    root = null;
    expect(getWorkspaceSession('w1')).toBeUndefined();
    expect(listAttachedWorkspaces()).toEqual([]);
  });

  it("forwards a file's presence from the session's sync to the running client, opening the file there", async () => {
    await mount(deps('ready').all);
    const { sync } = getWorkspaceSession('w1')!;
    expect(sync.getFileText('notes/p.md')).toBeUndefined();
    const aw = sync.subscribeFileAwareness('notes/p.md');
    expect(sync.getFileText('notes/p.md')).toBe('');
    expect(sync.fileAwareness('notes/p.md')).toBe(aw);
    aw.setLocalStateField('cursor', 1);
    sync.unsubscribeFile('notes/p.md');
    expect(aw.getLocalState()).toBeNull();
    expect(sync.fileAwareness('notes/p.md')).toBeNull();
  });

  it('a folder moved in the settings gets every file at once, without a new record or an edit', async () => {
    const into: string[] = [];
    const d = deps('ready');
    d.all.mirrorDeps = { ...d.all.mirrorDeps!, writeText: async (base, p) => void into.push(base + ' ' + p) };
    await mount(d.all);
    const s = getWorkspaceSession('w1')!;
    patchFileMeta(s.sync.doc, 'a.md', { fileId: 'f1' });
    const waitFor = (want: string[]) =>
      vi.waitFor(
        async () => {
          await act(async () => void (await new Promise((r) => setTimeout(r, 25))));
          expect(into).toEqual(want);
        },
        { timeout: 10_000, interval: 0 },
      );
    await waitFor(['/home/u/Tovrin/Notes a.md']);
    act(() => setWorkspaceFolder('w1', '/home/u/Elsewhere'));
    await waitFor(['/home/u/Tovrin/Notes a.md', '/home/u/Elsewhere a.md']);
    expect(getWorkspaceSession('w1')!.workspace?.localPath).toBe('/home/u/Elsewhere');
  });

  it('offline with a cached record shows it at once and keeps it', async () => {
    localStorage.setItem('tq:workspace:w1', JSON.stringify({ id: 'w1', name: 'Cached Notes', slug: null, logo: null }));
    const getWorkspace = vi.fn(async () => { throw new TypeError('network'); });
    const d = deps('waiting', { getWorkspace });
    root = createRoot(document.createElement('div'));
    act(() => root!.render(<WorkspaceSessionHost wsId="w1" deps={d.all} />));
    expect(getWorkspaceSession('w1')?.workspace?.name).toBe('Cached Notes');
    await flush();
    expect(getWorkspaceSession('w1')?.workspace?.name).toBe('Cached Notes');
    expect(getWorkspaceSession('w1')?.notFound).toBe(false);
    expect(getWorkspaceSession('w1')?.desktopAuth).toEqual({ serverUrl: PRODUCTION_ORIGIN, token: 'tok' });
  });

  describe('the sync client starts once the key is settled, and reads the workspace copy once', () => {
    /** A copy of each document that holds nothing; notes which were opened, with whether the key was there. */
    function copies(keyThere: () => boolean) {
      const opened: boolean[] = [];
      const persistence: PersistenceFactory = (name) => {
        if (name === documentDatabaseName('w1', null)) opened.push(keyThere());
        return { whenSynced: Promise.resolve(), get: async () => undefined, set: async () => {}, del: async () => {}, destroy: () => {} };
      };
      return { opened, persistence };
    }

    it('a key that takes a while: nothing is read before it, then one client reads the copy', async () => {
      let release!: () => void;
      const later = new Promise<void>((r) => (release = r));
      const d = deps('ready');
      let keyThere = false;
      const c = copies(() => keyThere);
      d.all.syncOptions = { ...d.all.syncOptions, persistence: c.persistence };
      d.all.keyDeps = { ...d.all.keyDeps!, loadVerifiedIdentity: async () => (await later, (keyThere = true), ME) };
      await mount(d.all);
      expect(getWorkspaceSession('w1')!.encGate.status).toBe('loading');
      expect(c.opened).toEqual([]);
      release();
      await vi.waitFor(async () => {
        await act(async () => {});
        expect(getWorkspaceSession('w1')!.encReady).toBe(true);
      });
      await flush();
      expect(c.opened).toEqual([true]);
    });

    it('a key that does not come: the client starts without it after a while, to show the copy', async () => {
      const d = deps('ready');
      const c = copies(() => false);
      d.all.syncOptions = { ...d.all.syncOptions, persistence: c.persistence };
      d.all.keyDeps = { ...d.all.keyDeps!, loadVerifiedIdentity: () => new Promise(() => {}) };
      await mount(d.all);
      expect(c.opened).toEqual([]);
      await act(async () => void (await new Promise((r) => setTimeout(r, KEY_WAIT_MS + 50))));
      expect(c.opened).toEqual([false]);
      expect(getWorkspaceSession('w1')!.encGate.status).toBe('loading');
    });
  });

  it('a workspace the service does not know is not found', async () => {
    const err = Object.assign(new Error('404: {"error":"not found"}'), { status: 404 });
    const d = deps('waiting', { getWorkspace: async () => { throw err; } });
    await mount(d.all);
    expect(getWorkspaceSession('w1')).toMatchObject({ workspace: undefined, notFound: true });
  });
});
