// The person's workspaces for the sidebar, the switcher and the background
// drains: the cached list at once, then the service's, in the person's order.

import { useCallback, useEffect, useRef, useState, type MutableRefObject } from 'react';
import { apiClient } from '../lib/api.ts';
import { readWorkspaceListCache, writeWorkspaceListCache } from '../lib/local-stores.ts';
import type { AccountPreferences } from '../lib/prefs.ts';
import { normalizeWorkspaces, orderById, workspaceOrderPref, type WorkspaceRecord } from '../workspaces/records.ts';

const mounted = new Set<() => void>();

/** Makes every mounted workspace list fetch again (after a create, rename, delete, new picture or handle). */
export function refreshWorkspaceLists(): void {
  for (const fn of [...mounted]) fn();
}

function cachedOrdered(order: readonly string[]): WorkspaceRecord[] {
  return orderById(normalizeWorkspaces(readWorkspaceListCache()), order);
}

export interface WorkspaceListDeps {
  listWorkspaces(): Promise<any[]>;
}

export function useWorkspaceList(
  preferences: Pick<AccountPreferences, 'workspaceOrder'> | null | undefined,
  deps: WorkspaceListDeps = apiClient,
): { workspaces: WorkspaceRecord[]; refresh: () => Promise<void>; lastFetchRef: MutableRefObject<number> } {
  const [workspaces, setWorkspaces] = useState<WorkspaceRecord[]>(() => cachedOrdered(workspaceOrderPref(null)));
  const lastFetchRef = useRef(0);
  const current = useRef(workspaces);
  current.current = workspaces;
  const prefsRef = useRef(preferences);
  prefsRef.current = preferences;
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const alive = useRef(true);

  const refresh = useCallback(async () => {
    lastFetchRef.current = Date.now();
    try {
      const list = await depsRef.current.listWorkspaces();
      if (!alive.current) return;
      const rows = Array.isArray(list) ? list : [];
      writeWorkspaceListCache(normalizeWorkspaces(rows));
      setWorkspaces(orderById(normalizeWorkspaces(rows), workspaceOrderPref(prefsRef.current)));
    } catch {
      if (!alive.current) return;
      if (current.current.length === 0) setWorkspaces(cachedOrdered(workspaceOrderPref(prefsRef.current)));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    mounted.add(refresh);
    void refresh();
    return () => {
      alive.current = false;
      mounted.delete(refresh);
    };
  }, [refresh]);

  const orderKey = JSON.stringify(preferences?.workspaceOrder ?? null);
  useEffect(() => {
    setWorkspaces((prev) => orderById(prev, workspaceOrderPref(prefsRef.current)));
  }, [orderKey]);

  return { workspaces, refresh, lastFetchRef };
}
