import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { fileMetaMap, patchFileMeta, removeFileMeta } from '../../shared/workspace-meta.ts';
import { installMemoryStorage } from '../lib/test-storage.ts';
import { nextKeptList, routedWorkspaceId } from './keeper.tsx';
import { MAX_BURST_GAP_MS, burstGapMs, filesSignature, metaChangeMarks, watchMetaBursts } from './meta-marks.ts';
import {
  appNamesBySession,
  onRegistryChange,
  onRegistryMembershipChange,
  registerWorkspaceSession,
  registeredWorkspaceIds,
  registrySnapshot,
  subscribeWorkspaceSession,
  unregisterWorkspaceSession,
  type WorkspaceSession,
} from './registry.ts';
import { syncStatusFor } from './status.ts';
import { cachedWorkspaceRecord, placeholderRecord } from './WorkspaceSessionHost.tsx';

describe('session keeper', () => {
  it('keeps the five most recently viewed workspaces', () => {
    let kept: readonly string[] = [];
    const seen: string[][] = [];
    for (const id of ['a', 'b', 'c', 'd', 'e', 'f', 'a']) {
      kept = nextKeptList(kept, [id]);
      seen.push([...kept]);
    }
    expect(seen[4]).toEqual(['e', 'd', 'c', 'b', 'a']);
    expect(seen[5]).toEqual(['f', 'e', 'd', 'c', 'b']);
    expect(seen[6]).toEqual(['a', 'f', 'e', 'd', 'c']);
  });

  it('keeps the same list object when nothing changes, so nothing remounts', () => {
    const kept = nextKeptList([], ['a']);
    expect(nextKeptList(kept, ['a'])).toBe(kept);
    expect(nextKeptList(kept, [])).toBe(kept);
  });

  it('never cuts below the wanted ids', () => {
    expect(nextKeptList(['x'], ['a', 'b', 'c', 'd', 'e', 'f'], 5)).toEqual(['a', 'b', 'c', 'd', 'e', 'f']);
  });

  const routes: [string, string | null][] = [
    ['/w/abc', 'abc'],
    ['/w/abc/f/notes/todo.md', 'abc'],
    ['/w/home', null],
    ['/w/blank/settings', null],
    ['/settings/ws/xyz/details', 'xyz'],
    ['/settings/account', null],
    ['/', null],
    ['/new/workspace', null],
  ];
  it.each(routes)('routed workspace of %s is %s', (path, id) => expect(routedWorkspaceId(path)).toBe(id));
});

function fakeSession(wsId: string, over: Partial<WorkspaceSession> = {}): WorkspaceSession {
  return {
    wsId,
    workspace: { id: wsId, name: wsId, slug: null, logo: null },
    notFound: false,
    files: [],
    apps: [],
    sync: { connected: false } as WorkspaceSession['sync'],
    fileOps: undefined,
    encReady: false,
    encGate: { status: 'loading' },
    encValue: null,
    desktopAuth: null,
    refreshWorkspace: async () => {},
    ...over,
  };
}

describe('session registry', () => {
  const offs: (() => void)[] = [];
  afterEach(() => {
    for (const off of offs.splice(0)) off();
    for (const id of registeredWorkspaceIds()) unregisterWorkspaceSession(id);
  });

  function counters(id: string) {
    const c = { id: 0, membership: 0, any: 0 };
    offs.push(subscribeWorkspaceSession(id, () => c.id++));
    offs.push(onRegistryMembershipChange(() => c.membership++));
    offs.push(onRegistryChange(() => c.any++));
    return c;
  }

  it('notifies per id, membership and any change as a session comes, changes and goes', () => {
    const c = counters('w1');
    const s1 = fakeSession('w1');
    registerWorkspaceSession(s1);
    expect(c).toEqual({ id: 1, membership: 1, any: 1 });
    registerWorkspaceSession(s1);
    expect(c).toEqual({ id: 1, membership: 1, any: 1 });
    registerWorkspaceSession(fakeSession('w1', { encReady: true }));
    expect(c).toEqual({ id: 2, membership: 1, any: 2 });
    registerWorkspaceSession(fakeSession('w2'));
    expect(c).toEqual({ id: 2, membership: 2, any: 3 });
    unregisterWorkspaceSession('w1');
    expect(c).toEqual({ id: 3, membership: 3, any: 4 });
    unregisterWorkspaceSession('w1');
    expect(c).toEqual({ id: 3, membership: 3, any: 4 });
  });

  it('a listener that throws does not stop the others', () => {
    let heard = 0;
    offs.push(onRegistryChange(() => { throw new Error('boom'); }));
    offs.push(onRegistryChange(() => heard++));
    const err = console.error;
    console.error = () => {};
    try {
      registerWorkspaceSession(fakeSession('w1'));
    } finally {
      console.error = err;
    }
    expect(heard).toBe(1);
  });

  it('snapshot and app names', () => {
    registerWorkspaceSession(fakeSession('b', { sync: { connected: true } as WorkspaceSession['sync'] }));
    registerWorkspaceSession(fakeSession('a', { encReady: true, apps: [{ name: 'notes' } as any, { name: 'todo' } as any] }));
    registerWorkspaceSession(fakeSession('c', { apps: [{ name: 'hidden-until-ready' } as any] }));
    expect(registrySnapshot()).toBe('a,b,c|b|');
    // A copy that lacks changes changes the snapshot, so the switcher's status follows it.
    registerWorkspaceSession(fakeSession('c', { sync: { connected: true, missingChanges: true } as WorkspaceSession['sync'] }));
    expect(registrySnapshot()).toBe('a,b,c|b,c|c');
    expect(appNamesBySession()).toEqual(new Map([['a', new Set(['notes', 'todo'])]]));
  });

  it('sync status per workspace', () => {
    registerWorkspaceSession(fakeSession('on', { sync: { connected: true } as WorkspaceSession['sync'] }));
    registerWorkspaceSession(fakeSession('off', { sync: { connected: false } as WorkspaceSession['sync'] }));
    registerWorkspaceSession(fakeSession('gap', { sync: { connected: true, missingChanges: true } as WorkspaceSession['sync'] }));
    registerWorkspaceSession(fakeSession('bad', { sync: { connected: false, decryptFailed: true } as WorkspaceSession['sync'] }));
    const rows: [string, boolean, string][] = [
      ['on', true, 'connected'],
      ['off', true, 'connecting'],
      ['gap', true, 'incomplete'],
      ['bad', true, 'incomplete'],
      ['gap', false, 'offline'],
      ['none', true, 'connected'],
      ['on', false, 'offline'],
      ['none', false, 'offline'],
    ];
    for (const [id, online, want] of rows) expect([id, online, syncStatusFor(id, online)]).toEqual([id, online, want]);
  });
});

describe('file-list changes', () => {
  function observe(doc: Y.Doc) {
    const meta = fileMetaMap(doc);
    const seen: ReturnType<typeof metaChangeMarks>[] = [];
    meta.observeDeep((events) => seen.push(metaChangeMarks(events, meta)));
    return seen;
  }

  const rows: { name: string; setup?: (d: Y.Doc) => void; change: (d: Y.Doc) => void; want: { membership: boolean; apps: boolean } }[] = [
    { name: 'a new shared file', change: (d) => patchFileMeta(d, 'notes/a.md', { fileId: 'x' }), want: { membership: true, apps: false } },
    { name: 'a size change of a shared file', setup: (d) => patchFileMeta(d, 'a.md', { fileId: 'x' }), change: (d) => patchFileMeta(d, 'a.md', { sizeBytes: 9 }), want: { membership: false, apps: false } },
    { name: 'a new install record', change: (d) => patchFileMeta(d, '_tqApps/notes/installed.json', { fileId: 'x' }), want: { membership: true, apps: true } },
    { name: 'an install record rewritten', setup: (d) => patchFileMeta(d, '_tqApps/notes/installed.json', { fileId: 'x' }), change: (d) => patchFileMeta(d, '_tqApps/notes/installed.json', { sizeBytes: 40 }), want: { membership: false, apps: true } },
    { name: 'a platform file changed', setup: (d) => patchFileMeta(d, '_tq/arrangement.json', { fileId: 'x' }), change: (d) => patchFileMeta(d, '_tq/arrangement.json', { sizeBytes: 2 }), want: { membership: false, apps: true } },
    { name: 'an app data file changed', setup: (d) => patchFileMeta(d, '_tqApps/notes/data/x.json', { fileId: 'x' }), change: (d) => patchFileMeta(d, '_tqApps/notes/data/x.json', { sizeBytes: 2 }), want: { membership: false, apps: false } },
    { name: 'a file removed', setup: (d) => patchFileMeta(d, 'a.md', { fileId: 'x' }), change: (d) => removeFileMeta(d, 'a.md'), want: { membership: true, apps: false } },
  ];
  it.each(rows)('$name', ({ setup, change, want }) => {
    const doc = new Y.Doc();
    setup?.(doc);
    const seen = observe(doc);
    change(doc);
    expect(seen).toEqual([want]);
  });

  const turn = () => new Promise((r) => setTimeout(r, 0));

  it('a burst of changes, one transaction each, is handed on once with its marks merged; a later change again', async () => {
    const doc = new Y.Doc();
    patchFileMeta(doc, 'a.md', { fileId: 'x' });
    const seen: ReturnType<typeof metaChangeMarks>[] = [];
    watchMetaBursts(fileMetaMap(doc), (m) => seen.push(m));
    for (let i = 0; i < 200; i++) patchFileMeta(doc, `bulk/f${i}.md`, { fileId: `f${i}` });
    patchFileMeta(doc, '_tq/arrangement.json', { fileId: 'y' });
    expect(seen).toEqual([]);
    await turn();
    expect(seen).toEqual([{ membership: true, apps: true }]);
    // Close behind the first burst, the next is handed on once the gap has passed.
    patchFileMeta(doc, 'a.md', { sizeBytes: 4 });
    await new Promise((r) => setTimeout(r, burstGapMs(fileMetaMap(doc).size) + 5));
    expect(seen).toEqual([{ membership: true, apps: true }, { membership: false, apps: false }]);
  });

  it('in a large workspace, a burst close behind the last waits out the gap that grows with the list', () => {
    vi.useFakeTimers();
    try {
      const doc = new Y.Doc();
      const meta = fileMetaMap(doc);
      doc.transact(() => {
        for (let i = 0; i < 10_000; i++) patchFileMeta(doc, `bulk/f${i}.md`, { fileId: `f${i}` });
      });
      const gap = burstGapMs(meta.size + 1);
      expect(gap).toBeGreaterThan(100);
      // A small workspace barely waits.
      expect(burstGapMs(100)).toBeLessThanOrEqual(10);
      const seen: ReturnType<typeof metaChangeMarks>[] = [];
      watchMetaBursts(meta, (m) => seen.push(m));
      // Quiet before it: handed on at the next turn.
      patchFileMeta(doc, 'first.md', { fileId: 'a' });
      vi.advanceTimersByTime(0);
      expect(seen).toHaveLength(1);
      // Close behind: only once the gap has passed, however many changes come meanwhile.
      for (let i = 0; i < 50; i++) {
        patchFileMeta(doc, `next/f${i}.md`, { fileId: `n${i}` });
        vi.advanceTimersByTime(gap / 100);
      }
      expect(seen).toHaveLength(1);
      vi.advanceTimersByTime(gap);
      expect(seen).toEqual([{ membership: true, apps: false }, { membership: true, apps: false }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a change after a quiet moment does not count the entries (a Y.Map walks all of them to count); one close behind does', () => {
    vi.useFakeTimers();
    try {
      const doc = new Y.Doc();
      const meta = fileMetaMap(doc);
      for (let i = 0; i < 20; i++) patchFileMeta(doc, `bulk/f${i}.md`, { fileId: `f${i}` });
      let counted = 0;
      const size = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(meta), 'size')!.get!;
      Object.defineProperty(meta, 'size', { get: () => (counted++, size.call(meta)) });
      const seen: ReturnType<typeof metaChangeMarks>[] = [];
      watchMetaBursts(meta, (m) => seen.push(m));
      patchFileMeta(doc, 'bulk/f1.md', { sizeBytes: 5 });
      vi.advanceTimersByTime(0);
      expect(seen).toHaveLength(1);
      vi.advanceTimersByTime(MAX_BURST_GAP_MS);
      // The save after a pause: handed on at the next turn, the list not counted.
      patchFileMeta(doc, 'bulk/f2.md', { sizeBytes: 6 });
      vi.advanceTimersByTime(0);
      expect(seen).toHaveLength(2);
      expect(counted).toBe(0);
      // Close behind the last hand-off, the gap (which grows with the list) is needed.
      patchFileMeta(doc, 'bulk/f3.md', { sizeBytes: 7 });
      expect(counted).toBe(1);
      vi.advanceTimersByTime(MAX_BURST_GAP_MS);
      expect(seen).toHaveLength(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it('hands on the paths a burst touched; a change made while the handler runs comes with the next burst', async () => {
    const doc = new Y.Doc();
    patchFileMeta(doc, 'a.md', { fileId: 'x' });
    patchFileMeta(doc, 'gone.md', { fileId: 'g' });
    const seen: string[][] = [];
    watchMetaBursts(fileMetaMap(doc), (_m, paths) => {
      seen.push([...paths].sort());
      if (seen.length === 1) patchFileMeta(doc, 'during.md', { fileId: 'd' });
    });
    patchFileMeta(doc, 'a.md', { sizeBytes: 3 });
    removeFileMeta(doc, 'gone.md');
    doc.transact(() => {
      for (let i = 0; i < 3; i++) patchFileMeta(doc, `n/f${i}.md`, { fileId: `f${i}` });
    });
    await turn();
    expect(seen).toEqual([['a.md', 'gone.md', 'n/f0.md', 'n/f1.md', 'n/f2.md']]);
    await new Promise((r) => setTimeout(r, burstGapMs(fileMetaMap(doc).size) + 5));
    expect(seen).toEqual([['a.md', 'gone.md', 'n/f0.md', 'n/f1.md', 'n/f2.md'], ['during.md']]);
  });

  it('stopping drops a burst not yet handed on and watches no more', async () => {
    const doc = new Y.Doc();
    const seen: unknown[] = [];
    const stop = watchMetaBursts(fileMetaMap(doc), (m) => seen.push(m));
    patchFileMeta(doc, 'a.md', { fileId: 'x' });
    stop();
    patchFileMeta(doc, 'b.md', { fileId: 'y' });
    await turn();
    expect(seen).toEqual([]);
  });

  it('the signature ignores order and sees size and kind', () => {
    const a = [{ path: 'a', sizeBytes: 1 }, { path: 'b', sizeBytes: 2, kind: 'blob' as const }];
    expect(filesSignature(a)).toBe(filesSignature([a[1], a[0]]));
    expect(filesSignature(a)).not.toBe(filesSignature([{ path: 'a', sizeBytes: 3 }, a[1]]));
    expect(filesSignature(a)).not.toBe(filesSignature([a[0], { path: 'b', sizeBytes: 2 }]));
  });
});

describe('workspace records of a session', () => {
  beforeEach(() => installMemoryStorage());

  it('prefers the full cached record, then the cached list row, each with its folder', () => {
    localStorage.setItem('tq-sync-folder', '/home/u/Tovrin');
    localStorage.setItem('tq:workspaces', JSON.stringify([{ id: 'w1', name: 'Notes', slug: 'notes', logo: null, role: 'owner' }]));
    expect(cachedWorkspaceRecord('w1')).toEqual({
      id: 'w1', name: 'Notes', slug: 'notes', logo: null, type: 'personal', ownerId: 'me', localPath: '/home/u/Tovrin/Notes',
    });
    localStorage.setItem('tq:workspace:w1', JSON.stringify({ id: 'w1', name: 'Notes 2', slug: 'n2', logo: 'l', memberCount: 3 }));
    // The folder first used stays the workspace's folder under its new name.
    expect(cachedWorkspaceRecord('w1')).toMatchObject({ name: 'Notes 2', memberCount: 3, localPath: '/home/u/Tovrin/Notes' });
    expect(cachedWorkspaceRecord('nope')).toBeUndefined();
  });

  it('a placeholder has no local path, so nothing is mirrored under a made-up name', () => {
    localStorage.setItem('tq-sync-folder', '/home/u/Tovrin');
    expect(placeholderRecord('w9')).toEqual({ id: 'w9', name: 'Workspace', slug: null, logo: null, type: 'personal', ownerId: 'me' });
  });
});
