// The device's network state and the sync status the workspace switcher shows
// beside each workspace.

import { useEffect, useMemo, useState } from 'react';
import type { SyncStatus } from '../workspaces/records.ts';
import { getWorkspaceSession, syncTroubled, useRegistrySnapshot } from './registry.ts';

function onlineNow(): boolean {
  return typeof navigator === 'undefined' || navigator.onLine !== false;
}

export function useOnlineStatus(): boolean {
  const [online, setOnline] = useState(onlineNow);
  useEffect(() => {
    if (typeof window === 'undefined') return;
    const on = () => setOnline(true);
    const off = () => setOnline(false);
    window.addEventListener('online', on);
    window.addEventListener('offline', off);
    setOnline(onlineNow());
    return () => {
      window.removeEventListener('online', on);
      window.removeEventListener('offline', off);
    };
  }, []);
  return online;
}

/** A workspace without a session counts as connected: nothing of it is waiting to sync. */
export function syncStatusFor(id: string, online: boolean): SyncStatus {
  if (!online) return 'offline';
  const s = getWorkspaceSession(id);
  if (!s) return 'connected';
  if (syncTroubled(s.sync)) return 'incomplete';
  return s.sync.connected ? 'connected' : 'connecting';
}

export function useSyncStatusMap(workspaces: readonly { id: string }[]): Record<string, SyncStatus> {
  const online = useOnlineStatus();
  const snapshot = useRegistrySnapshot();
  const ids = workspaces.map((w) => w.id).join('\n');
  return useMemo(() => {
    const out: Record<string, SyncStatus> = {};
    for (const id of ids ? ids.split('\n') : []) out[id] = syncStatusFor(id, online);
    return out;
    // The snapshot names every registered and every connected id, so it changes exactly when a status can.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ids, online, snapshot]);
}
