// @vitest-environment jsdom
import { act } from 'react';
import { renderedPerTest } from '../test-utils/react-host.ts';
import * as Y from 'yjs';
import { describe, expect, it, vi } from 'vitest';
import { fileMetaMap } from '../../shared/workspace-meta.ts';
import { AccessBadge } from './AccessBadge.tsx';
import { accessChanged, AppAccessEditor, initialSelection, saveAppAccess, unscopedAppFileIds, type AccessApi } from './AppAccessEditor.tsx';
import { nameOfIn, principalsFrom, useWorkspacePrincipals, type Principal, type PrincipalsApi } from './principals.ts';
import { accessSummary, type AppAccess } from './summary.ts';
import { resetScopeStore, setScopesLoader } from '../apps/app-scopes.ts';

const SCOPE = 'ab'.repeat(16);
const UUID = '12345678-1234-4234-8234-123456789abc';
const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

const dom = renderedPerTest();
const render = dom.render;

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

describe('principalsFrom', () => {
  it('keeps joined people in order, then seats, and drops invitations and rows without a user id', () => {
    const people = [
      { key: 'k1', userId: 'u1', name: 'Ada', email: 'ada@x.test', role: 'owner', self: true },
      { key: 'k2', email: 'pending@x.test', role: 'member', pending: true },
      { key: 'k3', userId: 'u3', name: '', email: 'bo@x.test', role: 'member' },
      { key: 'k4', name: 'Nobody', email: 'n@x.test', role: 'member' },
    ];
    const seats = [{ id: 's1', userId: 'seat-u', name: 'Laptop agent' }, { id: 's2', name: 'no user id' }];
    expect(principalsFrom(people, seats)).toEqual([
      { userId: 'u1', label: 'Ada', kind: 'person', self: true, role: 'owner', email: 'ada@x.test' },
      { userId: 'u3', label: 'bo@x.test', kind: 'person', self: false, role: 'member', email: 'bo@x.test' },
      { userId: 'seat-u', label: 'Laptop agent', kind: 'seat', self: false, role: 'seat' },
    ]);
  });

  it('names unknown ids "someone"', () => {
    const list = principalsFrom([{ userId: 'u1', name: 'Ada' }], []);
    expect(nameOfIn(list, 'u1')).toBe('Ada');
    expect(nameOfIn(list, 'gone')).toBe('someone');
  });
});

describe('accessSummary and AccessBadge', () => {
  const names: Record<string, string> = { a: 'A', b: 'B', c: 'C' };
  const nameOf = (id: string) => names[id] ?? 'someone';
  const locked = (members: string[]): AppAccess => ({ scopeId: SCOPE, locked: true, members });
  it.each([
    ['no access known', null, 'everyone'],
    ['unlocked', { scopeId: SCOPE, locked: false, members: ['a'] }, 'everyone'],
    ['locked, nobody', locked([]), 'nobody yet'],
    ['locked, one', locked(['a']), 'A'],
    ['locked, two', locked(['a', 'b']), 'A, B'],
    ['locked, three', locked(['a', 'b', 'c']), '3 people'],
    ['locked, unknown member', locked(['zz']), 'someone'],
  ])('%s reads %j', (_n, access, expected) => {
    expect(accessSummary(access, nameOf)).toBe(expected);
  });

  it('titles the badge with the members', () => {
    render(<AccessBadge access={locked(['a', 'b'])} nameOf={nameOf} />);
    expect(dom.host!.querySelector('.tq-access-badge')!.getAttribute('title')).toBe('Not shared with everyone in this workspace · A, B');
    act(() => dom.root!.render(<AccessBadge access={null} nameOf={nameOf} />));
    expect(dom.host!.querySelector('.tq-access-badge')!.getAttribute('title')).toBe('Shared with everyone in this workspace');
  });
});

describe('editor state', () => {
  const ps = principalsFrom([{ userId: 'u1', name: 'A' }, { userId: 'u2', name: 'B' }], [{ userId: 's1', name: 'S' }]);
  it('starts from the members when locked, else from every principal', () => {
    expect(initialSelection({ scopeId: SCOPE, locked: true, members: ['u2'] }, ps)).toEqual(['u2']);
    expect(initialSelection({ scopeId: SCOPE, locked: false, members: [] }, ps)).toEqual(['u1', 'u2', 's1']);
    expect(initialSelection(null, ps)).toEqual(['u1', 'u2', 's1']);
  });
  it.each([
    ['unlocked over unlocked, whatever the selection', false, false, [], ['x'], false],
    ['locking an unlocked app', false, true, [], ['u1'], true],
    ['unlocking a locked app', true, false, ['u1'], ['u1'], true],
    ['same members in another order', true, true, ['u1', 'u2'], ['u2', 'u1'], false],
    ['a member taken away', true, true, ['u1', 'u2'], ['u1'], true],
  ])('%s', (_n, stored, locked, members, selection, expected) => {
    expect(accessChanged({ scopeId: SCOPE, locked: stored, members }, locked, selection)).toBe(expected);
  });
});

function docWith(entries: Record<string, string | undefined>): Y.Doc {
  const doc = new Y.Doc();
  const meta = fileMetaMap(doc);
  for (const [path, fileId] of Object.entries(entries)) {
    const m = new Y.Map<unknown>();
    if (fileId) m.set('fileId', fileId);
    meta.set(path, m);
  }
  return doc;
}

describe('saving access', () => {
  const doc = docWith({
    '_tqApps/notes/code/1.0.0/index.html': 'old-1',
    '_tqApps/notes/data/items.jsonl': `s.${SCOPE}.${UUID}`,
    '_tqApps/notes/installed.json': 'old-2',
    '_tqApps/notes/pending.txt': undefined,
    '_tqApps/notesy/x.txt': 'other-app',
    'notes/todo.md': 'shared-file',
  });

  it('finds only the unscoped ids in the app own folder', () => {
    expect(unscopedAppFileIds({ doc }, 'notes').sort()).toEqual(['old-1', 'old-2']);
  });

  it('first lock relabels the old files, then stores the lock with the members', async () => {
    const calls: unknown[][] = [];
    const api = {
      relabelFiles: vi.fn(async (...a: unknown[]) => void calls.push(['relabel', ...a])),
      setScope: vi.fn(async (...a: unknown[]) => void calls.push(['scope', ...a])),
    };
    const refresh = vi.fn(async (ws: string) => void calls.push(['refresh', ws]));
    await saveAppAccess({ api, refreshScopes: refresh }, { workspaceId: 'w1', appName: 'notes', hub: { doc }, access: { scopeId: SCOPE, locked: false, members: [] }, locked: true, members: ['u1'] });
    expect(calls.map((c) => c[0])).toEqual(['relabel', 'scope', 'refresh']);
    expect((calls[0][2] as string[]).sort()).toEqual(['old-1', 'old-2']);
    expect(calls[0][3]).toBe(SCOPE);
    expect(calls[1]).toEqual(['scope', 'w1', SCOPE, { locked: true, members: ['u1'] }]);
  });

  it('unlocking sends only locked false and relabels nothing', async () => {
    const api = { relabelFiles: vi.fn(async () => {}), setScope: vi.fn(async () => {}) };
    await saveAppAccess({ api, refreshScopes: async () => {} }, { workspaceId: 'w1', appName: 'notes', hub: { doc }, access: { scopeId: SCOPE, locked: true, members: ['u1'] }, locked: false, members: ['u1'] });
    expect(api.relabelFiles).not.toHaveBeenCalled();
    expect(api.setScope).toHaveBeenCalledWith('w1', SCOPE, { locked: false });
  });

  it('a failed relabel stores no lock', async () => {
    const api = { relabelFiles: vi.fn(async () => Promise.reject(new Error('500: boom'))), setScope: vi.fn(async () => {}) };
    await expect(
      saveAppAccess({ api, refreshScopes: async () => {} }, { workspaceId: 'w1', appName: 'notes', hub: { doc }, access: { scopeId: SCOPE, locked: false, members: [] }, locked: true, members: ['u1'] }),
    ).rejects.toThrow('boom');
    expect(api.setScope).not.toHaveBeenCalled();
  });
});

describe('AppAccessEditor', () => {
  const principals: Principal[] = principalsFrom(
    [
      { userId: 'me', name: 'Me', self: true },
      { userId: 'u2', name: 'Bo' },
    ],
    [{ userId: 'seat', name: 'Bot' }],
  );
  const doc = docWith({});
  function mountEditor(api: AccessApi, access: AppAccess | null = { scopeId: SCOPE, locked: false, members: [] }) {
    render(
      <AppAccessEditor
        workspace={{ id: 'w1', name: 'Home' }}
        appName="notes"
        appDisplayName="Notes"
        hub={{ doc }}
        access={access}
        principals={principals}
        api={api}
        refresh={(ws) => api.getScopes(ws).then(() => true, () => false)}
      />,
    );
  }
  const everyone = () => dom.host!.querySelector('input[aria-label="Everyone in Home"]') as HTMLInputElement;
  const boxes = () => [...dom.host!.querySelectorAll('.tq-access-row input')] as HTMLInputElement[];
  const saveButton = () => [...dom.host!.querySelectorAll('button')].find((b) => /^Sav/.test(b.textContent ?? '')) as HTMLButtonElement;

  it('reads the scopes once when it opens, through the shared store', async () => {
    resetScopeStore();
    const loads: string[] = [];
    setScopesLoader(async (ws) => {
      loads.push(ws);
      return { scopes: [] };
    });
    const api = { getScopes: vi.fn(), setScope: vi.fn(), relabelFiles: vi.fn() };
    render(<AppAccessEditor workspace={{ id: 'w1', name: 'Home' }} appName="notes" appDisplayName="Notes" hub={{ doc }} access={{ scopeId: SCOPE, locked: false, members: [] }} principals={principals} api={api} />);
    await flush();
    expect(loads).toEqual(['w1']);
    expect(api.getScopes).not.toHaveBeenCalled();
    expect(everyone().disabled).toBe(false);
  });

  it('stays disabled while the scopes load and after a failed load, and comes alive once a load succeeds', async () => {
    const first = deferred<{ scopes: unknown[] }>();
    const getScopes = vi.fn().mockReturnValueOnce(first.promise).mockResolvedValue({ scopes: [] });
    mountEditor({ getScopes, setScope: vi.fn(), relabelFiles: vi.fn() });
    expect(everyone().disabled).toBe(true);
    first.reject(new Error('503: down'));
    await flush();
    expect(everyone().disabled).toBe(true);
    expect(dom.host!.textContent).toContain('Could not load who can see this app.');
    const retry = [...dom.host!.querySelectorAll('button')].find((b) => b.textContent === 'Try again')!;
    act(() => retry.click());
    await flush();
    expect(getScopes).toHaveBeenCalledTimes(2);
    expect(everyone().disabled).toBe(false);
    expect(dom.host!.textContent).not.toContain('Could not load');
  });

  it('unchecking everyone selects every principal; emptying the selection warns and blocks Save; leaving yourself out warns', async () => {
    mountEditor({ getScopes: vi.fn().mockResolvedValue({ scopes: [] }), setScope: vi.fn(), relabelFiles: vi.fn() });
    await flush();
    expect(boxes().every((b) => b.checked && b.disabled)).toBe(true);
    act(() => everyone().click());
    expect(boxes().every((b) => b.checked && !b.disabled)).toBe(true);
    expect(saveButton().disabled).toBe(false);
    act(() => boxes()[0].click());
    expect(dom.host!.textContent).toContain('you won’t see it either');
    act(() => boxes()[1].click());
    act(() => boxes()[2].click());
    expect(dom.host!.textContent).toContain('Nobody would see it.');
    expect(saveButton().disabled).toBe(true);
    expect(dom.host!.textContent).toContain('Agent seats · 1');
  });

  it('shows the service error of a failed save and keeps the changes', async () => {
    const setScope = vi.fn().mockRejectedValue(new Error('403: {"error":"Only admins can lock apps"}'));
    mountEditor({ getScopes: vi.fn().mockResolvedValue({ scopes: [] }), setScope, relabelFiles: vi.fn() });
    await flush();
    act(() => everyone().click());
    act(() => saveButton().click());
    await flush();
    expect(dom.host!.textContent).toContain('Only admins can lock apps');
    expect(everyone().checked).toBe(false);
  });
});

describe('useWorkspacePrincipals', () => {
  function Probe({ ws, api, enabled = true, out }: { ws: string; api: PrincipalsApi; enabled?: boolean; out: { value?: ReturnType<typeof useWorkspacePrincipals> } }) {
    out.value = useWorkspacePrincipals(ws, enabled, api);
    return null;
  }

  it('applies only the latest answer, even when an older one arrives later', async () => {
    const slow = deferred<{ people: any[] }>();
    const api: PrincipalsApi = {
      getPeople: vi.fn((ws: string) => (ws === 'w1' ? slow.promise : Promise.resolve({ people: [{ userId: 'new', name: 'New' }] }))),
      listAgentSeats: vi.fn().mockResolvedValue({ seats: [] }),
    };
    const out: { value?: ReturnType<typeof useWorkspacePrincipals> } = {};
    render(<Probe ws="w1" api={api} out={out} />);
    expect(out.value!.loaded).toBe(false);
    act(() => dom.root!.render(<Probe ws="w2" api={api} out={out} />));
    await flush();
    slow.resolve({ people: [{ userId: 'old', name: 'Old' }] });
    await flush();
    expect(out.value!.principals.map((p) => p.userId)).toEqual(['new']);
    expect(out.value!.loaded).toBe(true);
  });

  it.each([
    ['a failed seat list counts as no seats', { people: [{ userId: 'u1', name: 'A' }] }, null, ['u1']],
    ['a failed people list gives an empty list', null, { seats: [{ userId: 's1', name: 'S' }] }, []],
  ])('%s', async (_n, people, seats, expected) => {
    const api: PrincipalsApi = {
      getPeople: vi.fn(() => (people ? Promise.resolve(people) : Promise.reject(new Error('500')))),
      listAgentSeats: vi.fn(() => (seats ? Promise.resolve(seats) : Promise.reject(new Error('500')))),
    };
    const out: { value?: ReturnType<typeof useWorkspacePrincipals> } = {};
    render(<Probe ws="w1" api={api} out={out} />);
    await flush();
    expect(out.value!.principals.map((p) => p.userId)).toEqual(expected);
    expect(out.value!.loaded).toBe(true);
  });

  it('is empty and loaded when not enabled, and fetches nothing', async () => {
    const api: PrincipalsApi = { getPeople: vi.fn(), listAgentSeats: vi.fn() };
    const out: { value?: ReturnType<typeof useWorkspacePrincipals> } = {};
    render(<Probe ws="w1" api={api} enabled={false} out={out} />);
    await flush();
    expect(out.value!.loaded).toBe(true);
    expect(out.value!.principals).toEqual([]);
    expect(api.getPeople).not.toHaveBeenCalled();
  });
});
