import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installMemoryStorage } from '../lib/test-storage';
import {
  createWorkspaceOrThrow,
  hiddenWorkspacesPref,
  isWorkspaceAdmin,
  normalizeWorkspaces,
  onWorkspaceOrderChange,
  orderById,
  storedHiddenWorkspaces,
  storedWorkspaceOrder,
  tildePath,
  toWorkspaceRow,
  visibleWorkspaces,
  workspaceOrderPref,
  workspacePrefsSignature,
  workspaceSubtitle,
  type WorkspaceRow,
} from './records';

let store: Map<string, string>;
let events = 0;
let stop = () => {};
beforeEach(() => {
  store = installMemoryStorage();
  (globalThis as any).window ??= new EventTarget();
  events = 0;
  stop = onWorkspaceOrderChange(() => events++);
});
afterEach(() => stop());

const ids = (list: { id: string }[]) => list.map((x) => x.id);
const recs = (...list: string[]) => list.map((id) => ({ id }));

describe('normalizeWorkspaces', () => {
  it('keeps the list fields only, with defaults', () => {
    const withExtras = { id: 'a', name: 'Notes', slug: 'notes', logo: 'https://x/l.png', memberCount: 3, role: 'owner', ownerId: 'u', secret: 1 };
    expect(
      normalizeWorkspaces([
        withExtras,
        { id: 'b' },
        { id: 'c', name: '', memberCount: null },
      ]),
    ).toEqual([
      { id: 'a', name: 'Notes', slug: 'notes', logo: 'https://x/l.png', memberCount: 3, role: 'owner' },
      { id: 'b', name: 'Workspace', slug: null, logo: null },
      { id: 'c', name: 'Workspace', slug: null, logo: null },
    ]);
  });
});

describe('ordering and hiding', () => {
  it.each<[string, string[], string[], string[]]>([
    ['listed ids first, new ones after in service order', ['a', 'c', 'b', 'd'], ['b', 'a'], ['b', 'a', 'c', 'd']],
    ['empty order keeps the service order', ['c', 'a', 'b'], [], ['c', 'a', 'b']],
    ['ids in the order that no longer exist are skipped', ['a', 'b'], ['x', 'b'], ['b', 'a']],
    ['a repeated id ranks by its first position', ['a', 'b'], ['b', 'a', 'b'], ['b', 'a']],
  ])('orderById: %s', (_n, items, order, expected) => {
    expect(ids(orderById(recs(...items), order))).toEqual(expected);
  });

  it('a hidden id that is also ordered is removed before ordering; includeHidden keeps its place', () => {
    const list = recs('a', 'b', 'c');
    expect(ids(visibleWorkspaces(list, { order: ['c', 'b', 'a'], hidden: ['b'] }))).toEqual(['c', 'a']);
    expect(ids(visibleWorkspaces(list, { order: ['c', 'b', 'a'], hidden: ['b'], includeHidden: true }))).toEqual(['c', 'b', 'a']);
    expect(ids(visibleWorkspaces(list))).toEqual(['a', 'b', 'c']);
  });

  it('adopting the account order announces; adopting the hidden list alone does not', () => {
    expect(workspaceOrderPref({ workspaceOrder: ['b', 'a'] })).toEqual(['b', 'a']);
    expect(events).toBe(1);
    expect(store.get('tq-workspace-order')).toBe('["b","a"]');
    expect(hiddenWorkspacesPref({ hiddenWorkspaces: ['a'] })).toEqual(['a']);
    expect(events).toBe(1);
    expect(store.get('tq-hidden-workspaces')).toBe('["a"]');
    expect(workspacePrefsSignature()).toBe('["b","a"]|["a"]');
  });

  it.each(['{}', '"a"', '[1,2]', '{bad', 'null'])('a stored order of %s reads as empty', (text) => {
    store.set('tq-workspace-order', text);
    store.set('tq-hidden-workspaces', text);
    expect(storedWorkspaceOrder()).toEqual([]);
    expect(storedHiddenWorkspaces()).toEqual([]);
    expect(ids(visibleWorkspaces(recs('a', 'b'), { order: storedWorkspaceOrder(), hidden: storedHiddenWorkspaces() }))).toEqual(['a', 'b']);
  });

  it('an account value that is not a list of texts is ignored for the local key', () => {
    store.set('tq-workspace-order', '["x"]');
    expect(workspaceOrderPref({ workspaceOrder: ['a', 1] as any })).toEqual(['x']);
    expect(workspaceOrderPref(null)).toEqual(['x']);
    store.set('tq-workspace-order', '{oops');
    expect(workspaceOrderPref()).toEqual([]);
    store.set('tq-hidden-workspaces', '"a"');
    expect(hiddenWorkspacesPref({})).toEqual([]);
    expect(events).toBe(0);
    store.clear();
    expect(workspacePrefsSignature()).toBe('|');
  });
});

describe('rows and subtitles', () => {
  const row = (over: Partial<WorkspaceRow>): WorkspaceRow => ({ id: 'w', name: 'W', imageUrl: null, ...over });
  it.each<[string, WorkspaceRow, string | null, string]>([
    ['handle, one person, offline', row({ handle: 'ada', memberCount: 1, syncStatus: 'offline' }), null, '@ada · 1 person · offline'],
    ['folder line wins over the handle', row({ handle: 'ada', memberCount: 4 }), '~/Tovrin/W', '~/Tovrin/W · 4 people'],
    ['zero people shows nothing', row({ memberCount: 0, syncStatus: 'connected' }), null, ''],
    ['connecting is not shown', row({ handle: 'x', syncStatus: 'connecting' }), null, '@x'],
  ])('%s', (_n, r, folder, expected) => {
    expect(workspaceSubtitle(r, folder)).toBe(expected);
  });

  it('toWorkspaceRow', () => {
    expect(toWorkspaceRow({ id: 'a', name: 'A', slug: 'a-h', logo: 'l', memberCount: 2 }, 'offline')).toEqual({
      id: 'a',
      name: 'A',
      handle: 'a-h',
      imageUrl: 'l',
      memberCount: 2,
      syncStatus: 'offline',
    });
    expect(toWorkspaceRow({ id: 'a', name: 'A', slug: null, logo: null })).toEqual({ id: 'a', name: 'A', imageUrl: null });
  });

  it.each([
    ['/home/ada/Tovrin/Notes', '~/Tovrin/Notes'],
    ['/Users/ada/Tovrin', '~/Tovrin'],
    ['/home/ada', '~'],
    ['/srv/home/ada/x', '/srv/home/ada/x'],
    ['Tovrin/Notes', 'Tovrin/Notes'],
  ])('tildePath(%s)', (p, expected) => {
    expect(tildePath(p)).toBe(expected);
  });
});

describe('helpers', () => {
  it.each([
    ['owner', true],
    ['admin', true],
    ['member', false],
    [undefined, false],
  ])('isWorkspaceAdmin(role %s)', (role, expected) => {
    expect(isWorkspaceAdmin({ role })).toBe(expected);
  });

  const answer = (ok: boolean, body: unknown) => async () => ({
    ok,
    json: async () => {
      if (body instanceof Error) throw body;
      return body;
    },
  });

  it('createWorkspaceOrThrow sends the trimmed name and returns the id', async () => {
    let sent: unknown = null;
    const id = await createWorkspaceOrThrow('  Notes ', async (b) => {
      sent = b;
      return { ok: true, json: async () => ({ id: 'w_1' }) };
    });
    expect(id).toBe('w_1');
    expect(sent).toEqual({ name: 'Notes' });
  });

  it.each<[string, () => Promise<any>, string]>([
    ['the service error text', answer(false, { error: 'name is too long' }), 'name is too long'],
    ['no error text', answer(false, {}), 'Could not create the workspace.'],
    ['a body that is not JSON', answer(false, new Error('bad json')), 'Could not create the workspace.'],
    ['an ok answer without an id', answer(true, {}), 'Could not create the workspace.'],
  ])('createWorkspaceOrThrow fails with %s', async (_n, create, message) => {
    await expect(createWorkspaceOrThrow('x', create)).rejects.toThrow(message);
  });
});
