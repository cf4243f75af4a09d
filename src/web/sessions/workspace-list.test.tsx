// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  FOCUS_REFRESH_MIN_MS,
  WORKSPACE_LIST_REFRESH_MS,
  refreshWorkspaceLists,
  useWorkspaceList,
  type WorkspaceListDeps,
} from './workspace-list.ts';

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

  describe('reading the list again', () => {
    afterEach(() => vi.useRealTimers());

    /** The service's list as it changes elsewhere, and how often it was read. */
    function changingService() {
      const rows = [{ id: 'a', name: 'A' }];
      const list = vi.fn(async () => rows.map((r) => ({ ...r })));
      return { rows, list };
    }

    const triggers: [string, () => void][] = [
      ['the window gains focus', () => window.dispatchEvent(new Event('focus'))],
      [
        'the page becomes visible',
        () => {
          Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        },
      ],
      ['the interval passes', () => vi.advanceTimersByTime(WORKSPACE_LIST_REFRESH_MS)],
      ['the person changes a workspace here', () => refreshWorkspaceLists()],
    ];
    it.each(triggers)('a workspace made on another device shows when %s', async (_n, trigger) => {
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
      const svc = changingService();
      const m = mount({ listWorkspaces: svc.list });
      await flush();
      expect(m.seen.at(-1)).toEqual(['a:A']);
      svc.rows.push({ id: 'b', name: 'Made elsewhere' });
      vi.setSystemTime(Date.now() + FOCUS_REFRESH_MIN_MS);
      await act(async () => trigger());
      await flush();
      expect(m.seen.at(-1)).toEqual(['a:A', 'b:Made elsewhere']);
    });

    it('focus right after a read reads once when the pause is up, however often it comes; after unmount nothing reads', async () => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
      const svc = changingService();
      const m = mount({ listWorkspaces: svc.list });
      await flush();
      svc.rows.push({ id: 'b', name: 'Made elsewhere' });
      for (let i = 0; i < 3; i++) await act(async () => window.dispatchEvent(new Event('focus')));
      expect(svc.list).toHaveBeenCalledTimes(1);
      await act(async () => vi.advanceTimersByTime(FOCUS_REFRESH_MIN_MS));
      await flush();
      expect(svc.list).toHaveBeenCalledTimes(2);
      expect(m.seen.at(-1)).toEqual(['a:A', 'b:Made elsewhere']);
      await act(async () => window.dispatchEvent(new Event('focus')));
      act(() => root?.unmount());
      root = null;
      vi.advanceTimersByTime(WORKSPACE_LIST_REFRESH_MS * 3);
      window.dispatchEvent(new Event('focus'));
      expect(svc.list).toHaveBeenCalledTimes(2);
    });

    it('an older answer that arrives last does not replace a newer one', async () => {
      const answers: ((rows: { id: string; name: string }[]) => void)[] = [];
      const m = mount({ listWorkspaces: () => new Promise((r) => answers.push(r)) });
      await act(async () => refreshWorkspaceLists());
      expect(answers).toHaveLength(2);
      await act(async () => answers[1]([{ id: 'n', name: 'New' }]));
      await act(async () => answers[0]([{ id: 'o', name: 'Old' }]));
      expect(m.seen.at(-1)).toEqual(['n:New']);
    });
  });
});
