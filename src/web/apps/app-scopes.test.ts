// @vitest-environment jsdom
import './test-realm';
import { beforeEach, describe, expect, it } from 'vitest';
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { ensureScopes, loadScopes, refreshScopes, resetScopeStore, setScopesLoader, subscribeScopes, useAppScopes, type AppScopes } from './app-scopes';
import { scopeIdForApp, scopeIdReady } from '../../shared/scope-id';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;


// A loader whose answers the test releases one by one.
function gatedLoader() {
  const calls: { resolve: (v: any) => void; reject: (e: unknown) => void }[] = [];
  setScopesLoader(() => new Promise((resolve, reject) => calls.push({ resolve, reject })));
  return calls;
}

beforeEach(() => resetScopeStore());

describe('refreshScopes', () => {
  it('three calls during one running load cause exactly one more request, and all resolve after it', async () => {
    const calls = gatedLoader();
    const first = refreshScopes('w');
    const done: number[] = [];
    const waits = [refreshScopes('w'), refreshScopes('w'), refreshScopes('w')].map((p, i) => p.then(() => done.push(i)));
    expect(calls).toHaveLength(1);
    calls[0].resolve({ scopes: [] });
    await first;
    await Promise.resolve();
    expect(calls).toHaveLength(2);
    expect(done).toEqual([]);
    calls[1].resolve({ scopes: [] });
    await Promise.all(waits);
    expect(done.sort()).toEqual([0, 1, 2]);
    expect(calls).toHaveLength(2);
  });

  it('a listener that asks again as a load ends, with a follow-up queued, never runs two loads at once', async () => {
    let running = 0;
    let most = 0;
    const calls: (() => void)[] = [];
    setScopesLoader(
      () =>
        new Promise((resolve) => {
          running++;
          most = Math.max(most, running);
          calls.push(() => {
            running--;
            resolve({ scopes: [] });
          });
        }),
    );
    let asked = 0;
    const stop = subscribeScopes('w', () => {
      if (asked++ < 2) void refreshScopes('w');
    });
    void loadScopes('w');
    const followUp = refreshScopes('w');
    calls[0]();
    await Promise.resolve();
    await Promise.resolve();
    expect(most).toBe(1);
    while (calls.length > 1 && running > 0) {
      calls[calls.length - 1]();
      await new Promise((r) => setTimeout(r, 0));
    }
    await followUp;
    stop();
    expect(most).toBe(1);
  });

  it('ensureScopes joins the load in flight and answers at once from the cache', async () => {
    const calls = gatedLoader();
    const first = loadScopes('w');
    const joined = ensureScopes('w');
    expect(calls).toHaveLength(1);
    calls[0].resolve({ scopes: [] });
    await expect(first).resolves.toBe(true);
    await expect(joined).resolves.toBe(true);
    await expect(ensureScopes('w')).resolves.toBe(true);
    expect(calls).toHaveLength(1);
    const failed = refreshScopes('w');
    calls[1].reject(new Error('503'));
    await expect(failed).resolves.toBe(false);
  });

  it('workspaces load independently', () => {
    const calls = gatedLoader();
    void refreshScopes('a');
    void refreshScopes('b');
    expect(calls).toHaveLength(2);
  });
});

function renderHook(args: () => Parameters<typeof useAppScopes>) {
  const out: { current: AppScopes | null } = { current: null };
  function Probe() {
    out.current = useAppScopes(...args());
    return null;
  }
  const root = createRoot(document.createElement('div'));
  act(() => root.render(createElement(Probe)));
  return { out, root };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
};

describe('useAppScopes', () => {
  it('without a key: no request, nothing locked, loaded once the library is ready', async () => {
    await scopeIdReady();
    const calls = gatedLoader();
    const { out, root } = renderHook(() => ['w', null, ['notes']]);
    await flush();
    expect(calls).toHaveLength(0);
    expect(out.current!.byApp.size).toBe(0);
    expect(out.current!.canSee('notes', 'u1')).toBe(true);
    expect(out.current!.loaded).toBe(true);
    act(() => root.unmount());
  });

  it('a locked scope shows the app only to its members; a failed first load locks nothing', async () => {
    await scopeIdReady();
    const key = new Uint8Array(32).fill(7);
    const locked = scopeIdForApp(key, 'secret');
    const empty = scopeIdForApp(key, 'nobody');
    setScopesLoader(async () => ({
      scopes: [
        { scopeId: locked, locked: true, members: ['u1'] },
        { scopeId: empty, locked: true, members: [] },
      ],
    }));
    const { out, root } = renderHook(() => ['w2', key, ['secret', 'open', 'nobody']]);
    await flush();
    const s = out.current!;
    expect(s.loaded).toBe(true);
    expect(s.byApp.get('secret')).toEqual({ scopeId: locked, locked: true, members: ['u1'] });
    expect(s.byApp.get('open')!.locked).toBe(false);
    expect(s.canSee('secret', 'u1')).toBe(true);
    expect(s.canSee('secret', 'u2')).toBe(false);
    expect(s.canSee('nobody', 'u1')).toBe(false);
    expect(s.canSee('open', 'u2')).toBe(true);
    expect(s.scopeIdFor('secret')).toBe(locked);
    act(() => root.unmount());

    setScopesLoader(async () => {
      throw new Error('offline');
    });
    const second = renderHook(() => ['w3', key, ['secret']]);
    await flush();
    expect(second.out.current!.loaded).toBe(true);
    expect(second.out.current!.canSee('secret', 'u2')).toBe(true);
    act(() => second.root.unmount());
  });

  it('a failed reload keeps the list loaded earlier', async () => {
    await scopeIdReady();
    const key = new Uint8Array(32).fill(1);
    const id = scopeIdForApp(key, 'a');
    setScopesLoader(async () => ({ scopes: [{ scopeId: id, locked: true, members: [] }] }));
    await refreshScopes('w4');
    setScopesLoader(async () => {
      throw new Error('down');
    });
    await refreshScopes('w4');
    const { out, root } = renderHook(() => ['w4', key, ['a']]);
    await flush();
    expect(out.current!.canSee('a', 'u')).toBe(false);
    act(() => root.unmount());
  });
});
