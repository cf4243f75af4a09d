// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { refreshWorkspaceLists, useWorkspaceList, type WorkspaceListDeps } from './workspace-list.ts';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
beforeEach(() => localStorage.clear());
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

function mount(deps: WorkspaceListDeps, prefs: { workspaceOrder?: string[] } | null = null) {
  const seen: string[][] = [];
  function Probe(p: { prefs: typeof prefs }) {
    seen.push(useWorkspaceList(p.prefs, deps).workspaces.map((w) => w.id + ':' + w.name));
    return null;
  }
  root = createRoot(document.createElement('div'));
  act(() => root!.render(<Probe prefs={prefs} />));
  return { seen, rerender: (p: typeof prefs) => act(() => root!.render(<Probe prefs={p} />)) };
}
const flush = () => act(async () => {});

describe('workspace list', () => {
  it('shows the cached list in the person\'s order, then the service\'s list, and caches it', async () => {
    localStorage.setItem('tq:workspaces', JSON.stringify([{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }]));
    localStorage.setItem('tq-workspace-order', JSON.stringify(['b', 'a']));
    const m = mount({ listWorkspaces: async () => [{ id: 'a', name: 'A2' }, { id: 'c', name: '' }] });
    expect(m.seen[0]).toEqual(['b:B', 'a:A']);
    await flush();
    expect(m.seen.at(-1)).toEqual(['a:A2', 'c:Workspace']);
    expect(JSON.parse(localStorage.getItem('tq:workspaces')!).map((w: any) => w.id)).toEqual(['a', 'c']);
  });

  it('a failed fetch keeps what is shown', async () => {
    let fail = false;
    const m = mount({ listWorkspaces: async () => { if (fail) throw new Error('offline'); return [{ id: 'x', name: 'X' }]; } });
    await flush();
    fail = true;
    await act(async () => refreshWorkspaceLists());
    await flush();
    expect(m.seen.at(-1)).toEqual(['x:X']);
  });

  it('a failed fetch with nothing shown falls back to the cache', async () => {
    const list = vi.fn(async () => { throw new Error('offline'); });
    const m = mount({ listWorkspaces: list });
    await flush();
    expect(m.seen.at(-1)).toEqual([]);
    localStorage.setItem('tq:workspaces', JSON.stringify([{ id: 'k', name: 'Kept' }]));
    await act(async () => refreshWorkspaceLists());
    await flush();
    expect(m.seen.at(-1)).toEqual(['k:Kept']);
    expect(list).toHaveBeenCalledTimes(2);
  });

  it('the account order, when it comes, reorders the list', async () => {
    const m = mount({ listWorkspaces: async () => [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }] });
    await flush();
    expect(m.seen.at(-1)).toEqual(['a:A', 'b:B']);
    m.rerender({ workspaceOrder: ['b', 'a'] });
    await flush();
    expect(m.seen.at(-1)).toEqual(['b:B', 'a:A']);
  });
});
