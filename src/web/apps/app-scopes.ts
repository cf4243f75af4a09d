// One shared store per workspace of the service's list of app scopes (which
// apps are locked to which members). The sidebar, the apps list and the
// people page read it together, so loading is de-duplicated: at most one
// request runs per workspace and at most one waits behind it.

import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { apiClient } from '../lib/api';
import { scopeIdForApp, scopeIdReady } from '../../shared/scope-id.ts';

export interface ScopeRecord {
  scopeId: string;
  locked: boolean;
  members: string[];
}

interface Entry {
  loaded: ScopeRecord[] | null;
  listeners: Set<() => void>;
  inFlight: Promise<boolean> | null;
  queued: Promise<boolean> | null;
  /** Starts the queued follow-up; run as the load in flight ends. */
  startQueued: (() => void) | null;
}

type Loader = (wsId: string) => Promise<{ scopes: unknown[] }>;
let loader: Loader = (wsId) => apiClient.getScopes(wsId);

/** Replaces the service call (tests). */
export function setScopesLoader(fn: Loader): void {
  loader = fn;
}

const store = new Map<string, Entry>();

function entry(wsId: string): Entry {
  let e = store.get(wsId);
  if (!e) {
    e = { loaded: null, listeners: new Set(), inFlight: null, queued: null, startQueued: null };
    store.set(wsId, e);
  }
  return e;
}

/** Forgets every workspace's list (tests). */
export function resetScopeStore(): void {
  store.clear();
}

function toRecords(list: unknown): ScopeRecord[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((s): s is Record<string, unknown> => !!s && typeof s === 'object' && typeof (s as { scopeId?: unknown }).scopeId === 'string')
    .map((s) => ({
      scopeId: s.scopeId as string,
      locked: s.locked === true,
      members: Array.isArray(s.members) ? s.members.filter((m): m is string => typeof m === 'string') : [],
    }));
}

/**
 * Starts a load and records it as the load in flight. It resolves to whether
 * the service answered: a failure keeps the list it had (none: nothing locked).
 */
export function loadScopes(wsId: string): Promise<boolean> {
  const e = entry(wsId);
  const run: Promise<boolean> = (async () => {
    try {
      const answer = await loader(wsId);
      e.loaded = toRecords(answer?.scopes);
      return true;
    } catch {
      // A list loaded earlier survives a failed reload; a first failure shows nothing locked.
      if (e.loaded === null) e.loaded = [];
      return false;
    }
  })().finally(() => {
    if (e.inFlight === run) e.inFlight = null;
    // The follow-up becomes the load in flight before anyone hears of this
    // one's end, so a listener that asks again joins it instead of running
    // a second load beside it.
    const next = e.startQueued;
    e.startQueued = null;
    next?.();
    for (const l of [...e.listeners]) l();
  });
  e.inFlight = run;
  return run;
}

/** Resolves at once when a list is cached, else joins the load in flight, else starts one. */
export function ensureScopes(wsId: string): Promise<boolean> {
  const e = entry(wsId);
  if (e.loaded !== null) return Promise.resolve(true);
  return e.inFlight ?? loadScopes(wsId);
}

/** Loads again; any number of calls during a load make exactly one further load, which they share. */
export function refreshScopes(wsId: string): Promise<boolean> {
  const e = entry(wsId);
  if (!e.inFlight) return loadScopes(wsId);
  if (e.queued) return e.queued;
  const queued = new Promise<boolean>((resolve) => {
    e.startQueued = () => {
      e.queued = null;
      void loadScopes(wsId).then(resolve);
    };
  });
  e.queued = queued;
  return queued;
}

/** Calls the listener after every load of the workspace ends; returns the unsubscriber. */
export function subscribeScopes(wsId: string, l: () => void): () => void {
  const e = entry(wsId);
  e.listeners.add(l);
  return () => e.listeners.delete(l);
}

export interface AppScopeInfo {
  scopeId: string;
  locked: boolean;
  members: string[];
}

export interface AppScopes {
  byApp: Map<string, AppScopeInfo>;
  canSee(appName: string, userId: string | null | undefined): boolean;
  scopeIdFor(appName: string): string | null;
  loaded: boolean;
  refresh(): Promise<void>;
}

let sodiumLoaded = false;

export function useAppScopes(
  wsId: string | null | undefined,
  key: Uint8Array | null | undefined,
  appNames: readonly string[],
  enabled = true,
): AppScopes {
  const [ready, setReady] = useState(sodiumLoaded);
  useEffect(() => {
    if (ready) return;
    let live = true;
    scopeIdReady().then(
      () => {
        sodiumLoaded = true;
        if (live) setReady(true);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [ready]);

  const active = !!wsId && enabled && !!key;
  const sub = useCallback((l: () => void) => (wsId ? subscribeScopes(wsId, l) : () => {}), [wsId]);
  const list = useSyncExternalStore(
    sub,
    () => (wsId ? entry(wsId).loaded : null),
    () => null,
  );

  useEffect(() => {
    if (!active || !wsId) return;
    void ensureScopes(wsId);
    const onFocus = () => void refreshScopes(wsId);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [active, wsId]);

  const namesKey = [...new Set(appNames)].join('\n');
  const byApp = useMemo(() => {
    const map = new Map<string, AppScopeInfo>();
    if (!ready || !key) return map;
    const records = new Map((list ?? []).map((r) => [r.scopeId, r] as const));
    for (const name of namesKey ? namesKey.split('\n') : []) {
      let scopeId: string;
      try {
        scopeId = scopeIdForApp(key, name);
      } catch {
        continue;
      }
      const r = records.get(scopeId);
      map.set(name, { scopeId, locked: r?.locked ?? false, members: r?.members ?? [] });
    }
    return map;
  }, [ready, key, list, namesKey]);

  return useMemo<AppScopes>(
    () => ({
      byApp,
      canSee(appName, userId) {
        const info = byApp.get(appName);
        if (!info || !info.locked) return true;
        return !!userId && info.members.includes(userId);
      },
      scopeIdFor(appName) {
        if (!ready || !key) return null;
        try {
          return scopeIdForApp(key, appName);
        } catch {
          return null;
        }
      },
      loaded: ready && (!active || list !== null),
      refresh: () => (active && wsId ? refreshScopes(wsId).then(() => undefined) : Promise.resolve()),
    }),
    [byApp, ready, key, active, list, wsId],
  );
}
