// The table of live workspace sessions. Views, the shell, the app host and
// the agent bridge read a workspace's session from here instead of opening
// connections of their own. Everything runs on the page's one event loop.

import { useCallback, useSyncExternalStore } from 'react';
import type { AppEntry } from '../../shared/app-install.ts';
import type { FileEntry } from '../../shared/file-entries.ts';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';
import type { WorkspaceSyncClient } from '../lib/use-workspace-sync.ts';
import type { WorkspaceRecord } from '../workspaces/records.ts';
import type { WorkspaceKeyStatus } from '../unlock/workspace-key.ts';

export type SessionSync = Pick<
  WorkspaceSyncClient,
  | 'doc'
  | 'awareness'
  | 'connected'
  | 'workspaceLoaded'
  | 'syncDisabled'
  | 'decryptFailed'
  | 'submitRejected'
  | 'submitRejectedFile'
  | 'submitRejectedReason'
  | 'rollbackDetected'
  | 'missingChanges'
  | 'missingChangesFile'
  | 'peers'
  | 'clearSubmitRejected'
  | 'clearRollbackDetected'
  | 'activeFileMarker'
  | 'resolveActiveFile'
  | 'getFileText'
  | 'getFilePaths'
  | 'fileUsageIndex'
  | 'subscribeFile'
  | 'holdFile'
  | 'fileAwareness'
  | 'subscribeFileAwareness'
  | 'unsubscribeFile'
  | 'onFileExternal'
> &
  Partial<WorkspaceSyncClient>;

export interface EncGate {
  status: WorkspaceKeyStatus;
  message?: string | null;
}

export interface EncValue {
  orgKey: Uint8Array;
  fileId: (path: string) => string | undefined;
}

export interface WorkspaceSession {
  wsId: string;
  workspace: WorkspaceRecord | undefined;
  notFound: boolean;
  files: FileEntry[];
  apps: AppEntry[];
  sync: SessionSync;
  fileOps: WorkspaceFiles | undefined;
  encReady: boolean;
  encGate: EncGate;
  encValue: EncValue | null;
  desktopAuth: { serverUrl: string; token: string } | null;
  refreshWorkspace: () => Promise<void>;
}

const sessions = new Map<string, WorkspaceSession>();
const idListeners = new Map<string, Set<() => void>>();
const membershipListeners = new Set<() => void>();
const anyListeners = new Set<() => void>();

function call(set: Iterable<() => void> | undefined) {
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn();
    } catch (err) {
      console.error('[sessions] listener failed:', err);
    }
  }
}

export function registerWorkspaceSession(session: WorkspaceSession): void {
  const prev = sessions.get(session.wsId);
  if (prev === session) return;
  sessions.set(session.wsId, session);
  call(idListeners.get(session.wsId));
  if (!prev) call(membershipListeners);
  call(anyListeners);
}

export function unregisterWorkspaceSession(wsId: string): void {
  if (!sessions.has(wsId)) return;
  sessions.delete(wsId);
  call(idListeners.get(wsId));
  call(membershipListeners);
  call(anyListeners);
}

export function getWorkspaceSession(wsId: string | null | undefined): WorkspaceSession | undefined {
  return wsId ? sessions.get(wsId) : undefined;
}

/**
 * Resolves once the workspace's session holds this device's copy of its
 * document and its first catch-up with the service, waiting for the
 * session to be opened first. `signal` stops the wait (it then never
 * resolves).
 */
export function whenWorkspaceDocSettled(wsId: string, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    let stop: (() => void) | null = null;
    const tryNow = (): boolean => {
      const sync = getWorkspaceSession(wsId)?.sync;
      if (!sync?.whenDocSettled) return false;
      stop?.();
      void sync.whenDocSettled().then(() => {
        if (!signal?.aborted) resolve();
      });
      return true;
    };
    if (signal?.aborted || tryNow()) return;
    stop = subscribeWorkspaceSession(wsId, () => void tryNow());
    signal?.addEventListener('abort', () => stop?.(), { once: true });
  });
}

export function subscribeWorkspaceSession(wsId: string, listener: () => void): () => void {
  let set = idListeners.get(wsId);
  if (!set) idListeners.set(wsId, (set = new Set()));
  set.add(listener);
  return () => {
    set!.delete(listener);
    if (set!.size === 0 && idListeners.get(wsId) === set) idListeners.delete(wsId);
  };
}

export function onRegistryMembershipChange(listener: () => void): () => void {
  membershipListeners.add(listener);
  return () => void membershipListeners.delete(listener);
}

export function onRegistryChange(listener: () => void): () => void {
  anyListeners.add(listener);
  return () => void anyListeners.delete(listener);
}

export function registeredWorkspaceIds(): Set<string> {
  return new Set(sessions.keys());
}

/** For each session whose key is ready, the names of its apps. */
export function appNamesBySession(): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  for (const [id, s] of sessions) if (s.encReady) out.set(id, new Set(s.apps.map((a) => a.name)));
  return out;
}

/** Registered ids, then "|", then the ids whose sync is connected; both sorted. */
/** Whether what a session's copy shows cannot be trusted to be up to date: frames that fail, or changes that never came. */
export function syncTroubled(sync: Pick<SessionSync, 'decryptFailed' | 'missingChanges'>): boolean {
  return !!sync.decryptFailed || !!sync.missingChanges;
}

export function registrySnapshot(): string {
  const ids = [...sessions.keys()].sort();
  const connected = ids.filter((id) => sessions.get(id)!.sync.connected);
  const troubled = ids.filter((id) => syncTroubled(sessions.get(id)!.sync));
  return ids.join(',') + '|' + connected.join(',') + '|' + troubled.join(',');
}

export function useWorkspaceSession(wsId: string | null | undefined): WorkspaceSession | undefined {
  const subscribe = useCallback((fn: () => void) => (wsId ? subscribeWorkspaceSession(wsId, fn) : () => {}), [wsId]);
  const get = useCallback(() => getWorkspaceSession(wsId), [wsId]);
  return useSyncExternalStore(subscribe, get, get);
}

/** The registry's snapshot text, re-rendering whenever any session changes. */
export function useRegistrySnapshot(): string {
  return useSyncExternalStore(onRegistryChange, registrySnapshot, registrySnapshot);
}
