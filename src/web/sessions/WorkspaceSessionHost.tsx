// One live workspace: record, key, sync, file access, apps, local agent access
// and the disk mirror, published as one session in the registry. It renders
// nothing; views read the session from the registry.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { listInstalledApps, INSTALL_RECORD_RE, type AppEntry } from '../../shared/app-install.ts';
import { FileEntryList, type FileEntry } from '../../shared/file-entries.ts';
import { fileMetaMap, readFileId } from '../../shared/workspace-meta.ts';
import { attachAgentWorkspace, dropAgentSession } from '../agent/registry.ts';
import { useAuth } from '../auth/auth-context.tsx';
import { getDesktopAuth } from '../auth/desktop-session.ts';
import { apiClient } from '../lib/api.ts';
import { readWorkspaceCache, readWorkspaceListCache, writeWorkspaceCache } from '../lib/local-stores.ts';
import { claimWorkspaceFolder, getSyncFolder, onWorkspaceFolderChange } from '../lib/prefs.ts';
import { encryptionOption, useFrameAuth, type FrameAuthDeps } from '../lib/trust.ts';
import { useWorkspaceSync, type UseWorkspaceSyncOptions } from '../lib/use-workspace-sync.ts';
import { makeWorkspaceFiles, type WorkspaceFiles } from '../lib/workspace-files.ts';
import { syncSocketAddress, type SyncEncryption } from '../lib/workspace-sync.ts';
import { useDiskMirror, type DiskMirrorDeps } from '../mirror/disk-mirror.ts';
import { useWorkspaceKey, type WorkspaceKeyDeps } from '../unlock/workspace-key.ts';
import { isWorkspaceAdmin, type WorkspaceRecord } from '../workspaces/records.ts';
import { useInviteeGranter, type InviteeGranterDeps } from '../lib/invitee-granter.ts';
import { type MetaMarks, watchMetaBursts } from './meta-marks.ts';
import { registerWorkspaceSession, unregisterWorkspaceSession, type EncGate, type EncValue, type WorkspaceSession } from './registry.ts';

export const RECORD_RETRY_STEP_MS = 2000;
export const RECORD_RETRIES = 5;
/**
 * How long the sync client waits for the workspace key (and, with it, what
 * signs and checks frames) before it starts without: to show the file list
 * from this device's copy while the key is still being resolved.
 */
export const KEY_WAIT_MS = 3_000;

/** The record with `localPath` set to its folder on this device (kept from now on), when a sync folder is set. */
export function withLocalPath(record: WorkspaceRecord): WorkspaceRecord {
  if (!getSyncFolder()) return record;
  return { ...record, localPath: claimWorkspaceFolder(record.id, record.name) };
}

// The record comes from the service or from this device's cache of it; the
// fields every view reads are checked, the rest pass through as they are.
function normalizeRecord(raw: Record<string, unknown>, id: string): WorkspaceRecord {
  return {
    ...raw,
    id: typeof raw.id === 'string' ? raw.id : id,
    name: typeof raw.name === 'string' && raw.name ? raw.name : 'Workspace',
    slug: typeof raw.slug === 'string' ? raw.slug : null,
    logo: typeof raw.logo === 'string' ? raw.logo : null,
  };
}

export function cachedWorkspaceRecord(wsId: string): WorkspaceRecord | undefined {
  const full = readWorkspaceCache(wsId);
  if (full) return withLocalPath(normalizeRecord(full, wsId));
  const row = readWorkspaceListCache().find((w) => w.id === wsId);
  if (!row) return undefined;
  return withLocalPath({ id: row.id, name: row.name || 'Workspace', slug: row.slug, logo: row.logo, type: 'personal', ownerId: 'me' });
}

/**
 * Stands in while the service cannot be asked. It has no folder: its name is
 * not the workspace's, and mirroring under it would fill the wrong folder.
 */
export function placeholderRecord(wsId: string): WorkspaceRecord {
  return { id: wsId, name: 'Workspace', slug: null, logo: null, type: 'personal', ownerId: 'me' };
}

function statusOf(err: unknown): number | null {
  const s = (err as { status?: unknown } | null)?.status;
  return typeof s === 'number' ? s : null;
}

export interface SessionHostDeps {
  getWorkspace(id: string): Promise<unknown>;
  /** Test seams: the sync client's socket, persistence and page events, the key, trust and disk. */
  syncOptions?: Partial<UseWorkspaceSyncOptions>;
  keyDeps?: WorkspaceKeyDeps;
  frameAuthDeps?: FrameAuthDeps;
  mirrorDeps?: DiskMirrorDeps;
  granterDeps?: InviteeGranterDeps;
}

const webHostDeps: SessionHostDeps = { getWorkspace: (id) => apiClient.getWorkspace(id) };

interface RecordState {
  workspace: WorkspaceRecord | undefined;
  notFound: boolean;
}

function useWorkspaceRecord(wsId: string, deps: SessionHostDeps) {
  const [state, setState] = useState<RecordState>(() => ({ workspace: cachedWorkspaceRecord(wsId), notFound: false }));
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const alive = useRef(0);

  const fetchOnce = useCallback(
    async (run: number): Promise<boolean> => {
      try {
        const answer = await depsRef.current.getWorkspace(wsId);
        if (run !== alive.current) return true;
        if (!answer || typeof answer !== 'object' || Array.isArray(answer)) throw new Error('no workspace record');
        const raw = answer as Record<string, unknown>;
        writeWorkspaceCache({ ...raw, id: typeof raw.id === 'string' ? raw.id : wsId });
        setState({ workspace: withLocalPath(normalizeRecord(raw, wsId)), notFound: false });
        return true;
      } catch (err) {
        if (run !== alive.current) return true;
        if (cachedWorkspaceRecord(wsId)) return true;
        // The service says there is no such workspace (for this person): nothing to show or sync.
        const missing = statusOf(err) === 404;
        setState({ workspace: missing ? undefined : placeholderRecord(wsId), notFound: missing });
        return false;
      }
    },
    [wsId],
  );

  useEffect(() => {
    const run = ++alive.current;
    setState({ workspace: cachedWorkspaceRecord(wsId), notFound: false });
    let timer: ReturnType<typeof setTimeout> | null = null;
    const attempt = async (n: number) => {
      const done = await fetchOnce(run);
      if (done || run !== alive.current || n >= RECORD_RETRIES) return;
      timer = setTimeout(() => void attempt(n + 1), RECORD_RETRY_STEP_MS * (n + 1));
    };
    void attempt(0);
    return () => {
      // A counter of fetch runs, not a rendered node: raising it drops this run's answers.
      // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
      alive.current++;
      if (timer) clearTimeout(timer);
    };
  }, [wsId, fetchOnce]);

  useEffect(
    () =>
      onWorkspaceFolderChange((id) => {
        if (id !== wsId) return;
        // A placeholder stays without a folder; a record with one follows the move.
        setState((prev) => (prev.workspace?.localPath ? { ...prev, workspace: withLocalPath(prev.workspace) } : prev));
      }),
    [wsId],
  );

  const refreshWorkspace = useCallback(async () => {
    await fetchOnce(alive.current);
  }, [fetchOnce]);

  return { ...state, refreshWorkspace };
}

/**
 * Whether the workspace's sync client may start: once the key is resolved
 * (with the frame authentication that comes with it) or found missing, or
 * after KEY_WAIT_MS. A client started before the key is made again when it
 * comes, and reads the workspace's copy again: at tens of thousands of files
 * that is seconds of the page's thread and storage, taken from the key's own
 * reads, and each new client wrote the whole workspace document into its copy
 * once more. Once started for a workspace it stays started.
 */
function useSyncStart(wsId: string, keyStatus: string, wsKey: Uint8Array | null, frameAuth: unknown): boolean {
  const settled = keyStatus !== 'loading' && (!wsKey || !!frameAuth);
  const [startedFor, setStartedFor] = useState<string | null>(null);
  const started = startedFor === wsId;
  if (settled && !started) setStartedFor(wsId);
  useEffect(() => {
    if (started) return;
    const timer = setTimeout(() => setStartedFor(wsId), KEY_WAIT_MS);
    return () => clearTimeout(timer);
  }, [started, wsId]);
  return started || settled;
}

function toSyncEncryption(opt: ReturnType<typeof encryptionOption>): SyncEncryption | null {
  if (!opt.key) return null;
  return {
    key: opt.key,
    author: opt.author ?? null,
    trustedSignKeys: opt.trustedSignKeys ?? null,
    refreshTrustedKeys: opt.refreshTrustedKeys ?? null,
    formerBoundary: opt.formerBoundary ?? null,
  };
}

export function WorkspaceSessionHost({ wsId, deps = webHostDeps }: { wsId: string; deps?: SessionHostDeps }): null {
  const { user } = useAuth();
  const auth = getDesktopAuth();
  const userId = (typeof user?.id === 'string' ? user.id : null) ?? auth.userId ?? null;
  const desktopAuth = useMemo(
    () => (auth.serverUrl && auth.token ? { serverUrl: auth.serverUrl, token: auth.token } : null),
    [auth.serverUrl, auth.token],
  );

  const { workspace, notFound, refreshWorkspace } = useWorkspaceRecord(wsId, deps);
  const keyState = useWorkspaceKey(wsId, userId, deps.keyDeps);
  const wsKey = keyState.status === 'ready' ? keyState.wsKey : null;
  const { frameAuth, refreshTrustedKeys, formerBoundary } = useFrameAuth(wsId, wsKey, userId, deps.frameAuthDeps);
  const encReady = !!wsKey && !!frameAuth;

  const encryption = useMemo(
    () => toSyncEncryption(encryptionOption(wsKey, frameAuth, refreshTrustedKeys, formerBoundary)),
    [wsKey, frameAuth, refreshTrustedKeys, formerBoundary],
  );
  const recordId = workspace?.id ?? null;
  const wsUrl = desktopAuth && recordId ? syncSocketAddress(desktopAuth.serverUrl, recordId, desktopAuth.token) : null;
  const presenceUser = useMemo(() => (user ? { ...user } : null), [user]);
  const syncStarted = useSyncStart(wsId, keyState.status, wsKey, frameAuth);
  const sync = useWorkspaceSync(wsUrl ? wsId : null, presenceUser, { ...deps.syncOptions, wsUrl, encryption, start: syncStarted });
  const { doc, subscribeFile, whenFileLoaded, whenFileSynced, whenWorkspaceSynced, getFilePaths, fileView } = sync;

  const fileOps = useMemo<WorkspaceFiles | undefined>(
    () => (recordId && wsKey ? makeWorkspaceFiles(fileView, recordId, wsKey) : undefined),
    [fileView, recordId, wsKey],
  );

  // An admin's open workspace grants the invitees its document admits as they accept.
  useInviteeGranter(wsId, doc, encReady ? wsKey : null, userId, isWorkspaceAdmin(workspace), deps.granterDeps, sync.workspaceLoaded ? whenWorkspaceSynced : null);

  // Local agent access: a session supersedes any background pin of the workspace.
  const agentName = workspace?.name || 'Workspace';
  useEffect(() => {
    if (!fileOps || !encReady) return;
    dropAgentSession(wsId);
    return attachAgentWorkspace({ workspaceId: wsId, name: agentName, files: fileOps, listPaths: getFilePaths });
  }, [fileOps, encReady, wsId, agentName, getFilePaths]);

  // Only over a running connection, whose holds let the mirror close what it wrote.
  const { fileHolds } = sync;
  const mirrorView = useMemo(
    () => (fileHolds ? { doc, subscribeFile, whenFileLoaded, whenFileSynced, whenWorkspaceSynced, ...fileHolds } : null),
    [doc, subscribeFile, whenFileLoaded, whenFileSynced, whenWorkspaceSynced, fileHolds],
  );
  useDiskMirror(mirrorView, encReady ? workspace?.localPath ?? null : null, { workspaceId: wsId, key: wsKey }, deps.mirrorDeps);

  // The file list, republished only when it would look different. A burst
  // of changes re-reads the entries of the paths it touched, not every entry.
  const listRef = useRef<FileEntryList | null>(null);
  const [files, setFiles] = useState<FileEntry[]>(() => {
    listRef.current = new FileEntryList(doc);
    return listRef.current.entries;
  });
  useEffect(() => {
    const meta = fileMetaMap(doc);
    let list = listRef.current;
    if (list?.doc !== doc) {
      list = new FileEntryList(doc);
      listRef.current = list;
      setFiles(list.entries);
    } else if (list.reread()) {
      // Changes between the first render and this watch, which sees only later ones.
      setFiles(list.entries);
    }
    const current = list;
    return watchMetaBursts(meta, (_marks, paths) => {
      if (current.update(paths)) setFiles(current.entries);
    });
  }, [doc]);

  // Installed apps, once the record and the key are there.
  const [apps, setApps] = useState<AppEntry[]>([]);
  const refreshRef = useRef(refreshWorkspace);
  refreshRef.current = refreshWorkspace;
  const appsOn = !!recordId && encReady;
  useEffect(() => {
    if (!appsOn) {
      setApps([]);
      return;
    }
    const view = { doc, subscribeFile };
    const meta = fileMetaMap(doc);
    const watched = new Map<string, { text: ReturnType<typeof subscribeFile>; fn: () => void }>();
    const relist = () => setApps(listInstalledApps(view));
    const watchRecords = () => {
      for (const path of meta.keys()) {
        if (!INSTALL_RECORD_RE.test(path) || watched.has(path)) continue;
        const text = subscribeFile(path);
        const fn = () => relist();
        text.observe(fn);
        watched.set(path, { text, fn });
      }
    };
    const onMeta = (marks: MetaMarks) => {
      if (marks.membership) {
        watchRecords();
        void refreshRef.current().catch(() => undefined);
      }
      if (marks.membership || marks.apps) relist();
    };
    watchRecords();
    relist();
    const stop = watchMetaBursts(meta, onMeta);
    return () => {
      stop();
      for (const { text, fn } of watched.values()) text.unobserve(fn);
    };
  }, [appsOn, doc, subscribeFile]);

  const encGate = useMemo<EncGate>(() => {
    if (encReady) return { status: 'ready' };
    if (wsKey) return { status: 'loading' };
    return { status: keyState.status, message: keyState.message };
  }, [encReady, wsKey, keyState.status, keyState.message]);

  const encValue = useMemo<EncValue | null>(
    () => (wsKey ? { orgKey: wsKey, fileId: (path: string) => readFileId(doc, path) ?? undefined } : null),
    [wsKey, doc],
  );

  const session = useMemo<WorkspaceSession>(
    () => ({
      wsId,
      workspace,
      notFound,
      files,
      apps,
      sync,
      fileOps,
      encReady,
      encGate,
      encValue,
      desktopAuth,
      refreshWorkspace,
    }),
    [wsId, workspace, notFound, files, apps, sync, fileOps, encReady, encGate, encValue, desktopAuth, refreshWorkspace],
  );

  useLayoutEffect(() => {
    registerWorkspaceSession(session);
  }, [session]);
  useLayoutEffect(() => () => unregisterWorkspaceSession(wsId), [wsId]);

  return null;
}
