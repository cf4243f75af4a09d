// Workspaces without a mounted session still reach their folders on disk:
// short "drain" connections on a slow schedule, and "pin" connections for the
// workspaces a local agent names. Each runs key, sync and disk mirror with its
// document copies apart from a session's, under their own database prefix.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useLocation } from 'react-router';
import { agentSessionIdleMs, attachAgentWorkspace, dropAgentSession, listAgentSessions, agentSessionIds, onAgentSessionsChange } from '../agent/registry.ts';
import { useAuth } from '../auth/auth-context.tsx';
import { getDesktopAuth } from '../auth/desktop-session.ts';
import { apiClient } from '../lib/api.ts';
import { loadIdentity } from '../lib/key-store.ts';
import { BACKGROUND_DB_PREFIX } from '../lib/local-stores.ts';
import { claimWorkspaceFolder, getSyncFolder } from '../lib/prefs.ts';
import { encryptionOption, useFrameAuth } from '../lib/trust.ts';
import { useWorkspaceSync } from '../lib/use-workspace-sync.ts';
import { makeWorkspaceFiles } from '../lib/workspace-files.ts';
import { syncSocketAddress } from '../lib/workspace-sync.ts';
import { useDiskMirror } from '../mirror/disk-mirror.ts';
import { usePlatform } from '../routes/platform.ts';
import { onRegistryMembershipChange, registeredWorkspaceIds } from '../sessions/registry.ts';
import { useWorkspaceKey } from '../unlock/workspace-key.ts';
import { DrainScheduler, DrainTimer, ENABLE_CHECK_MS, PIN_IDLE_MS, PIN_SWEEP_MS, realClock, type DrainTarget } from './schedule.ts';

export type BackgroundMode = 'drain' | 'pin';

/** One background connection: key, sync and disk mirror; a pin also serves local agents. */
export function useBackgroundConnection({
  ws,
  onDrained,
  mode = 'drain',
}: {
  ws: DrainTarget;
  onDrained?: (id: string) => void;
  mode?: BackgroundMode;
}): void {
  const { user } = useAuth();
  // Read once: a connection lives for seconds (a drain) or for one agent's work (a pin).
  const [auth] = useState(getDesktopAuth);
  const [folder] = useState(() => (getSyncFolder() ? claimWorkspaceFolder(ws.id, ws.name) : null));
  const userId = (typeof user?.id === 'string' ? user.id : null) ?? auth.userId;
  const wsUrl = auth.serverUrl && auth.token ? syncSocketAddress(auth.serverUrl, ws.id, auth.token) : null;

  const keyState = useWorkspaceKey(ws.id, userId);
  const wsKey = keyState.status === 'ready' ? keyState.wsKey : null;
  const { frameAuth, refreshTrustedKeys, formerBoundary } = useFrameAuth(ws.id, wsKey, userId);
  const ready = !!wsKey && !!frameAuth;
  const encryption = useMemo(() => {
    const opt = encryptionOption(wsKey, frameAuth, refreshTrustedKeys, formerBoundary);
    return opt.key
      ? {
          key: opt.key,
          author: opt.author ?? null,
          trustedSignKeys: opt.trustedSignKeys ?? null,
          refreshTrustedKeys: opt.refreshTrustedKeys ?? null,
          formerBoundary: opt.formerBoundary ?? null,
        }
      : null;
  }, [wsKey, frameAuth, refreshTrustedKeys, formerBoundary]);
  const sync = useWorkspaceSync(ws.id, null, { wsUrl, encryption, dbPrefix: BACKGROUND_DB_PREFIX });
  const { doc, subscribeFile, whenFileLoaded, whenFileSynced, whenWorkspaceSynced, getFilePaths, connected, syncDisabled, fileView } = sync;

  const { fileHolds } = sync;
  // Only a client that connects learns what another device removed; one
  // that never does answers its catch-up at once, and must remove nothing.
  const canSync = !!wsUrl;
  const view = useMemo(
    () =>
      fileHolds
        ? { doc, subscribeFile, whenFileLoaded, whenFileSynced, ...(canSync ? { whenWorkspaceSynced } : {}), ...fileHolds }
        : null,
    [doc, subscribeFile, whenFileLoaded, whenFileSynced, whenWorkspaceSynced, canSync, fileHolds],
  );
  useDiskMirror(view, ready ? folder : null, { workspaceId: ws.id, key: wsKey });

  useEffect(() => {
    if (mode !== 'pin' || !ready || !wsKey) return;
    const files = makeWorkspaceFiles(fileView, ws.id, wsKey);
    return attachAgentWorkspace({ workspaceId: ws.id, name: ws.name || 'Workspace', files, listPaths: getFilePaths });
  }, [mode, ready, wsKey, fileView, getFilePaths, ws.id, ws.name]);

  const onDrainedRef = useRef(onDrained);
  onDrainedRef.current = onDrained;
  const timer = useRef<DrainTimer | null>(null);
  useEffect(() => {
    if (mode !== 'drain') return;
    const t = new DrainTimer(realClock, () => onDrainedRef.current?.(ws.id));
    timer.current = t;
    return () => {
      t.stop();
      if (timer.current === t) timer.current = null;
    };
  }, [mode, ws.id]);
  useEffect(() => {
    timer.current?.setConnected(connected);
  }, [connected]);
  useEffect(() => {
    if (syncDisabled) timer.current?.syncDisabled();
  }, [syncDisabled]);
}

function BackgroundConnection(props: { ws: DrainTarget; onDrained?: (id: string) => void; mode?: BackgroundMode }) {
  useBackgroundConnection(props);
  return null;
}

function routedId(pathname: string): string | null {
  const m = /^\/w\/([^/]+)/.exec(pathname);
  return m && m[1] !== 'home' ? m[1] : null;
}

function subscribeBusy(fn: () => void): () => void {
  const a = onAgentSessionsChange(fn);
  const b = onRegistryMembershipChange(fn);
  return () => {
    a();
    b();
  };
}
const busySnapshot = () => [...agentSessionIds()].sort().join(',') + '|' + [...registeredWorkspaceIds()].sort().join(',');

/** Changes whenever the pins or the mounted sessions change; the scheduler reads them live. */
function useBusySignature(): string {
  return useSyncExternalStore(subscribeBusy, busySnapshot, busySnapshot);
}

const isBusy = (id: string) => agentSessionIds().has(id) || registeredWorkspaceIds().has(id);

/** The drain scheduler: desktop only, signed in, with an identity on this device and a sync folder. */
export function BackgroundSyncManager() {
  const platform = usePlatform();
  const { user } = useAuth();
  const { pathname } = useLocation();
  const userId = typeof user?.id === 'string' ? user.id : null;
  const signedIn = getDesktopAuth().signedIn;
  const active = platform === 'desktop' && !!userId && signedIn;
  const [running, setRunning] = useState<DrainTarget[]>([]);
  const schedRef = useRef<DrainScheduler | null>(null);
  const busySig = useBusySignature();
  const pathRef = useRef(pathname);
  pathRef.current = pathname;

  useEffect(() => {
    if (!active || !userId) return;
    const sched = new DrainScheduler({
      clock: realClock,
      listWorkspaces: async () => {
        const list = await apiClient.listWorkspaces();
        return (Array.isArray(list) ? list : []).map((w) => ({ id: String(w.id), name: typeof w.name === 'string' ? w.name : '' }));
      },
      isBusy,
      onRunning: setRunning,
    });
    schedRef.current = sched;
    sched.setRoute(routedId(pathRef.current));
    let stopped = false;
    let check: ReturnType<typeof setTimeout> | null = null;
    const checkEnabled = async () => {
      const identity = await loadIdentity(userId).catch(() => null);
      if (stopped) return;
      if (identity && getSyncFolder()) {
        sched.enable();
        return;
      }
      check = setTimeout(() => void checkEnabled(), ENABLE_CHECK_MS);
    };
    void checkEnabled();
    const onOnline = () => sched.online();
    window.addEventListener('online', onOnline);
    return () => {
      stopped = true;
      if (check) clearTimeout(check);
      window.removeEventListener('online', onOnline);
      sched.dispose();
      if (schedRef.current === sched) schedRef.current = null;
      setRunning([]);
    };
  }, [active, userId]);

  useEffect(() => {
    schedRef.current?.setRoute(routedId(pathname));
  }, [pathname]);

  useEffect(() => {
    schedRef.current?.recompute();
  }, [busySig]);

  if (!active) return null;
  return (
    <>
      {running.map((ws) => (
        <BackgroundConnection key={ws.id} ws={ws} mode="drain" onDrained={(id) => schedRef.current?.drained(id)} />
      ))}
    </>
  );
}

const pinsSnapshot = () => JSON.stringify(listAgentSessions());

/** One pin connection per workspace a local agent named that has no session of its own. */
export function AgentSessionsHost() {
  const platform = usePlatform();
  const text = useSyncExternalStore(onAgentSessionsChange, pinsSnapshot, pinsSnapshot);
  const pins = useMemo(() => JSON.parse(text) as DrainTarget[], [text]);

  useEffect(() => {
    if (platform !== 'desktop') return;
    const sweep = setInterval(() => {
      for (const p of listAgentSessions()) if (agentSessionIdleMs(p.id) > PIN_IDLE_MS) dropAgentSession(p.id);
    }, PIN_SWEEP_MS);
    return () => clearInterval(sweep);
  }, [platform]);

  if (platform !== 'desktop') return null;
  return (
    <>
      {pins.map((ws) => (
        <BackgroundConnection key={ws.id} ws={ws} mode="pin" />
      ))}
    </>
  );
}
