// The person's workspaces for the sidebar, the switcher and the background
// drains: the cached list at once, then the service's, in the person's order.
// Another device or another person changes the list too (a workspace made,
// renamed or deleted elsewhere, an invitation accepted in the browser), so it
// is read again when the window gains focus and at a modest interval; the
// person's own changes refresh it at once.

import { useCallback, useEffect, useRef, useState, type MutableRefObject } from 'react';
import { apiClient } from '../lib/api.ts';
import { readWorkspaceListCache, writeWorkspaceListCache } from '../lib/local-stores.ts';
import type { AccountPreferences } from '../lib/prefs.ts';
import { normalizeWorkspaces, orderById, workspaceOrderPref, type WorkspaceFields, type WorkspaceRecord } from '../workspaces/records.ts';

const mounted = new Set<() => void>();

/** How often a shown list is read again while nothing else asks for it. */
export const WORKSPACE_LIST_REFRESH_MS = 60_000;
/** Focus and visibility changes within this time of the last read do not read again. */
export const FOCUS_REFRESH_MIN_MS = 2_000;

/** Makes every mounted workspace list fetch again (after a create, rename, delete, new picture or handle). */
export function refreshWorkspaceLists(): void {
  for (const fn of [...mounted]) fn();
}

function cachedOrdered(order: readonly string[]): WorkspaceRecord[] {
  return orderById(normalizeWorkspaces(readWorkspaceListCache()), order);
}

export interface WorkspaceListDeps {
  listWorkspaces(): Promise<WorkspaceFields[]>;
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

  const fetchSeq = useRef(0);

  const refresh = useCallback(async () => {
    lastFetchRef.current = Date.now();
    // Reads can overlap (focus during an interval read); only the latest answer is shown.
    const seq = ++fetchSeq.current;
    try {
      const list = await depsRef.current.listWorkspaces();
      if (!alive.current || seq !== fetchSeq.current) return;
      const rows = Array.isArray(list) ? list : [];
      writeWorkspaceListCache(normalizeWorkspaces(rows));
      setWorkspaces(orderById(normalizeWorkspaces(rows), workspaceOrderPref(prefsRef.current)));
    } catch {
      if (!alive.current || seq !== fetchSeq.current) return;
      if (current.current.length === 0) setWorkspaces(cachedOrdered(workspaceOrderPref(prefsRef.current)));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    mounted.add(refresh);
    void refresh();
    const timer = setInterval(() => void refresh(), WORKSPACE_LIST_REFRESH_MS);
    // A focus soon after a read still reads once more when that time is
    // up: the read it follows may have been answered before the change the
    // person comes back to see.
    let trailing: ReturnType<typeof setTimeout> | null = null;
    const onFocus = () => {
      const wait = lastFetchRef.current + FOCUS_REFRESH_MIN_MS - Date.now();
      if (wait <= 0) {
        void refresh();
        return;
      }
      trailing ??= setTimeout(() => {
        trailing = null;
        if (Date.now() - lastFetchRef.current >= FOCUS_REFRESH_MIN_MS) void refresh();
      }, wait);
    };
    const onVisible = () => {
      if (document.visibilityState === 'visible') onFocus();
    };
    const events = typeof window !== 'undefined' && typeof window.addEventListener === 'function';
    if (events) {
      window.addEventListener('focus', onFocus);
      document.addEventListener('visibilitychange', onVisible);
    }
    return () => {
      alive.current = false;
      mounted.delete(refresh);
      clearInterval(timer);
      if (trailing) clearTimeout(trailing);
      if (events) {
        window.removeEventListener('focus', onFocus);
        document.removeEventListener('visibilitychange', onVisible);
      }
    };
  }, [refresh]);

  const orderKey = JSON.stringify(preferences?.workspaceOrder ?? null);
  useEffect(() => {
    setWorkspaces((prev) => orderById(prev, workspaceOrderPref(prefsRef.current)));
  }, [orderKey]);

  return { workspaces, refresh, lastFetchRef };
}
