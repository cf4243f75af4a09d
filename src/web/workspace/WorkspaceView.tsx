// The page of one workspace inside the chrome: the pane the route asks for,
// the workspace-wide banners above it, the open file's document and this
// person's place in the workspace, and the workspace's file access for
// everything below it.

import { ChevronLeft, Copy, MoreHorizontal, Pencil, Search, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type DragEvent, type ReactNode } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';
import type * as Y from 'yjs';
import { isEmptyVersion, listInstalledApps, readAppRecord, INSTALL_RECORD_RE, type AppEntry } from '../../shared/app-install.ts';
import { entryIn, entryOf, type FileEntry } from '../../shared/file-entries.ts';
import { applyDiff } from '../../shared/diff.ts';
import { fileMetaMap, readFileMeta } from '../../shared/workspace-meta.ts';
import type { AuthUser } from '../auth/auth-context.tsx';
import { formatBytes } from '../lib/api.ts';
import { PREF_KEYS, readLeftCollapsed, readLeftWidth, writePref } from '../lib/prefs.ts';
import { useUpdater } from '../lib/updater.tsx';
import type { WorkspaceSyncClient } from '../lib/use-workspace-sync.ts';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';
import { fileHref, workspacePrefix } from '../routes/links.ts';
import { usePlatform } from '../routes/platform.ts';
import type { SettingsSelection } from '../settings/selection.ts';
import { SettingsNavigation } from '../settings/SettingsNavigation.tsx';
import { SettingsServicesProvider, type SettingsServices } from '../settings/services.tsx';
import { RecoveryKeyBox } from '../unlock/screens.tsx';
import { type MetaMarks, watchMetaBursts } from '../sessions/meta-marks.ts';
import { useWorkspaceSession } from '../sessions/registry.ts';
import { useOnlineStatus } from '../sessions/status.ts';
import { useShellStatus } from '../shell/shell-status.tsx';
import { setHiddenWorkspaces, setWorkspaceOrder, type WorkspaceRecord } from '../workspaces/records.ts';
import { EMPTY_WORKSPACE_FILES, WorkspaceFilesContext, WorkspaceKeyContext, useHub, useWorkspaceEncryption } from './context.tsx';
import { isReadOnlyAppPath } from './file-kinds.ts';
import { useOpenText } from './open-text.ts';
import { DiagnosticsLinks, E2eeTestPage, E2eeVerifyPage, SyncDiagnosticsPage } from '../diagnostics/index.ts';
import { DocsPage } from '../docs/DocsPage.tsx';
import { TextEditor } from '../editor/TextEditor.tsx';
import { SAVE_STATUS_LABEL, type SaveStatus } from '../editor/autosave.ts';
import { FileBrowser } from '../files/FileBrowser.tsx';
import { useFileActions } from '../files/useFileActions.tsx';
import { AppCodeViewer, BlobViewer, MediaViewer } from '../files/viewers/Viewers.tsx';
import { FileHistoryView } from '../history/FileHistoryView.tsx';
import { uploadFileList, useFileImport } from '../import/index.ts';
import { JumpSearch } from '../jump/JumpSearch.tsx';
import { WorkspaceHome } from '../jump/WorkspaceHome.tsx';
import { fileJumpKey, pushJumpRecent } from '../jump/recents.ts';
import { PeoplePage } from '../people/PeoplePage.tsx';
import { AppNotBuiltScreen } from '../prompts/AppNotBuiltScreen.tsx';
import { AppsPage } from '../library/AppsPage.tsx';
import { UsagePage } from '../usage/UsagePage.tsx';
import { AppView } from '../apps/AppView.tsx';
import { useAppTheme } from '../theme/theme.ts';
import {
  choosePane,
  isUserFile,
  presenceBadges,
  presenceByPath,
  renamedPath,
  wantsText,
  workspaceBanners,
  type BannerId,
  type FilePeer,
  type Pane,
  type PaneRouteFlags,
} from './view-model.ts';
import { presenceUserIn } from '../lib/sync/presence.ts';

export interface WorkspaceViewSettingsContext {
  wsId: string | null;
  pending: boolean;
  workspace: WorkspaceRecord | null;
  workspaceItems: WorkspaceRecord[];
}

export interface WorkspaceViewProps extends PaneRouteFlags {
  workspace: WorkspaceRecord;
  files?: FileEntry[];
  currentUser: AuthUser | null;
  sync: WorkspaceSyncClient;
  selectedPath?: string | null;
  appName?: string | null;
  settingsSelection?: SettingsSelection;
  settingsContext?: WorkspaceViewSettingsContext;
  onRefreshFiles?: () => Promise<void> | void;
  routePrefix: string;
  desktopAuth?: { serverUrl: string; token: string } | null;
  fileOps?: WorkspaceFiles;
  contentOverride?: ReactNode;
}

const NOT_YET: Partial<Record<Pane, [string, string]>> = {
};

/** The file actions record what they open under the jump search's own key for a file. */
function recordFileRecent(wsId: string, path: string): void {
  pushJumpRecent(wsId, fileJumpKey(path));
}

/** Where the open file lies in the workspace's folder on this device, if it has one. */
export function revealPathOf(localPath: string | null | undefined, path: string): string | undefined {
  if (!localPath) return undefined;
  return localPath.replace(/\/+$/, '') + '/' + path;
}

function NotYet({ title, text }: { title: string; text: string }) {
  return (
    <div className="tq-notice" role="status" style={{ padding: 32, color: 'var(--tq-fg-2)', font: 'var(--tq-fz-ui) var(--tq-sans)' }}>
      {title && <h2 style={{ fontSize: 16, margin: '0 0 8px', color: 'var(--tq-fg)' }}>{title}</h2>}
      <p style={{ margin: 0 }}>{text}</p>
    </div>
  );
}

// A new recovery key in the security settings is shown in the unlock screens'
// own box (copy, download, confirm), the same as at first setup.
const SETTINGS_SLOTS: Partial<SettingsServices> = { RecoveryKeyBox };

const bannerStyle = (tone: 'info' | 'warn' | 'err'): CSSProperties => ({
  display: 'flex',
  alignItems: 'center',
  gap: 10,
  padding: '6px 12px',
  font: 'var(--tq-fz-ui) var(--tq-sans)',
  borderBottom: '1px solid var(--tq-border)',
  background: tone === 'info' ? 'var(--tq-accent-soft)' : tone === 'warn' ? 'color-mix(in oklab, var(--tq-warn) 22%, var(--tq-bg))' : 'color-mix(in oklab, var(--tq-err) 16%, var(--tq-bg))',
  color: 'var(--tq-fg)',
});

function isCompact(): boolean {
  try {
    return matchMedia('(max-width: 767px)').matches && matchMedia('(pointer: coarse) and (hover: none)').matches;
  } catch {
    return false;
  }
}

/** Installed apps of the workspace, following install records and platform files. */
function useApps(hub: { doc: Y.Doc; subscribeFile: (p: string) => Y.Text }, wsId: string, onRefreshFiles?: () => Promise<void> | void): AppEntry[] {
  const [apps, setApps] = useState<AppEntry[]>(() => listInstalledApps(hub));
  const refreshRef = useRef(onRefreshFiles);
  refreshRef.current = onRefreshFiles;
  const [, rerender] = useState(0);
  useEffect(() => {
    const meta = fileMetaMap(hub.doc);
    const watched = new Map<string, { text: Y.Text; fn: () => void }>();
    const relist = () => setApps(listInstalledApps(hub));
    const watchRecords = () => {
      for (const path of meta.keys()) {
        if (!INSTALL_RECORD_RE.test(path) || watched.has(path)) continue;
        const text = hub.subscribeFile(path);
        const fn = () => relist();
        text.observe(fn);
        watched.set(path, { text, fn });
      }
    };
    const onMeta = (marks: MetaMarks) => {
      if (marks.membership) {
        void Promise.resolve(refreshRef.current?.()).catch(() => undefined);
        watchRecords();
      }
      if (marks.membership || marks.apps) relist();
      rerender((n) => n + 1);
    };
    relist();
    watchRecords();
    const stop = watchMetaBursts(meta, onMeta);
    return () => {
      stop();
      for (const { text, fn } of watched.values()) text.unobserve(fn);
    };
  }, [hub, wsId]);
  return apps;
}

/** The open file's text while its path is selected and is a text document. */
function PeerBadges({ peers }: { peers: readonly FilePeer[] }) {
  const { shown, more } = presenceBadges(peers);
  if (shown.length === 0) return null;
  return (
    <span style={{ display: 'inline-flex', alignItems: 'center' }}>
      {shown.map(({ peer, label, color }, i) => (
        <span
          key={peer.clientId}
          title={peer.name}
          style={{
            width: 20,
            height: 20,
            borderRadius: '50%',
            marginLeft: i === 0 ? 0 : -7,
            background: color,
            color: '#fff',
            font: '600 9px var(--tq-sans)',
            display: 'inline-flex',
            alignItems: 'center',
            justifyContent: 'center',
            border: '1.5px solid var(--tq-bg)',
          }}
        >
          {label}
        </span>
      ))}
      {more && <span style={{ marginLeft: 4, color: 'var(--tq-fg-3)', fontSize: 'var(--tq-fz-meta)' }}>{more}</span>}
    </span>
  );
}

interface HeaderProps {
  path: string;
  wsId: string;
  routePrefix: string;
  files: readonly FileEntry[];
  textOpen: boolean;
  sizeBytes: number | null;
  peers: readonly FilePeer[];
  preview: boolean;
  historyOpen: boolean;
  hasKeyContext: boolean;
  compact: boolean;
  fileOps: WorkspaceFiles;
  saveStatus: SaveStatus | null;
  onMode(mode: 'edit' | 'preview' | 'history'): void;
  onRefreshFiles?: () => Promise<void> | void;
  /** The file actions' transient message. */
  onFlash(text: string): void;
  /** The file actions' delete, with its confirmation. */
  onDelete(path: string): Promise<void>;
}

function FileHeader(p: HeaderProps) {
  const navigate = useNavigate();
  const name = p.path.split('/').pop() || p.path;
  const readOnly = isReadOnlyAppPath(p.path);
  const [renaming, setRenaming] = useState(false);
  const [draft, setDraft] = useState(name);
  // Whether the name field is open, known at once: the field's blur when it
  // goes (after Enter or Escape) must not send the rename again, or a
  // second time while the first still runs, which would make the old path
  // anew as the second one reads and deletes it.
  const fieldOpen = useRef(false);
  const [menu, setMenu] = useState(false);
  const menuRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    fieldOpen.current = false;
    setRenaming(false);
    setMenu(false);
    setDraft(name);
  }, [p.path, name]);

  useEffect(() => {
    if (!menu) return;
    const close = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) setMenu(false);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [menu]);

  const startRename = () => {
    fieldOpen.current = true;
    setRenaming(true);
  };
  const commit = async () => {
    if (!fieldOpen.current) return;
    fieldOpen.current = false;
    setRenaming(false);
    const next = draft.trim();
    if (!next || next === name) return;
    const target = renamedPath(p.path, next);
    if (entryIn(p.files, target)) {
      p.onFlash(`"${next}" already exists.`);
      return;
    }
    try {
      await p.fileOps.renameFile(p.path, target);
    } catch (err) {
      console.warn('[rename] failed', err);
      p.onFlash(`Couldn't rename ${name}.`);
      return;
    }
    navigate(fileHref(p.wsId, target));
    void Promise.resolve(p.onRefreshFiles?.()).catch(() => undefined);
  };

  const modeBtn = (label: string, active: boolean, onClick: () => void) => (
    <button
      type="button"
      onClick={onClick}
      aria-pressed={active}
      style={{
        border: '1px solid var(--tq-border)',
        background: active ? 'var(--tq-bg-sel)' : 'transparent',
        color: 'var(--tq-fg)',
        borderRadius: 'var(--tq-r-2)',
        padding: '2px 8px',
        font: 'inherit',
        cursor: 'pointer',
      }}
    >
      {label}
    </button>
  );

  const status = p.textOpen && !readOnly && !p.preview ? SAVE_STATUS_LABEL[p.saveStatus ?? 'saved'] : null;
  const size = p.sizeBytes !== null ? formatBytes(p.sizeBytes) : null;
  const modes = p.textOpen && (
    <span style={{ display: 'inline-flex', gap: 4 }}>
      {modeBtn('Edit', !p.preview && !p.historyOpen, () => p.onMode('edit'))}
      {p.path.endsWith('.md') && modeBtn('Preview', p.preview && !p.historyOpen, () => p.onMode('preview'))}
      {!p.compact && p.hasKeyContext && modeBtn('History', p.historyOpen, () => p.onMode('history'))}
    </span>
  );
  const row = (
    <div
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 10,
        padding: '6px 12px',
        borderBottom: '1px solid var(--tq-divider)',
        font: 'var(--tq-fz-ui) var(--tq-sans)',
        color: 'var(--tq-fg)',
        minHeight: 'var(--tq-hdr-h)',
        boxSizing: 'border-box',
      }}
    >
      {p.compact && (
        <Link to={p.routePrefix} aria-label="Back to files" style={{ color: 'var(--tq-fg-2)', display: 'inline-flex' }}>
          <ChevronLeft size={16} />
        </Link>
      )}
      {renaming ? (
        <input
          autoFocus
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onBlur={() => void commit()}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void commit();
            if (e.key === 'Escape') {
              fieldOpen.current = false;
              setDraft(name);
              setRenaming(false);
            }
          }}
          style={{ font: 'inherit', padding: '2px 6px', border: '1px solid var(--tq-border-strong)', borderRadius: 'var(--tq-r-2)', background: 'var(--tq-bg)', color: 'var(--tq-fg)' }}
        />
      ) : (
        <button
          type="button"
          title="Rename file"
          onClick={startRename}
          style={{ background: 'none', border: 'none', padding: 0, font: '600 var(--tq-fz-ui) var(--tq-sans)', color: 'var(--tq-fg)', cursor: 'text' }}
        >
          {name}
        </button>
      )}
      <span style={{ font: 'var(--tq-fz-meta) var(--tq-mono)', color: 'var(--tq-fg-3)' }}>
        {status && <span style={p.saveStatus === 'saved' ? { color: 'var(--tq-ok)' } : undefined}>{status}</span>}
        {status && size ? ' · ' : ''}
        {size}
      </span>
      <span style={{ flex: 1 }} />
      <PeerBadges peers={p.peers} />
      {!p.compact && modes}
      <div ref={menuRef} style={{ position: 'relative' }}>
        <button
          type="button"
          aria-label="File actions"
          title="File actions"
          onClick={() => setMenu((m) => !m)}
          style={{ background: 'none', border: 'none', color: 'var(--tq-fg-2)', cursor: 'pointer', display: 'inline-flex', padding: 2 }}
        >
          <MoreHorizontal size={16} />
        </button>
        {menu && (
          <div
            role="menu"
            style={{
              position: 'absolute',
              right: 0,
              top: '100%',
              zIndex: 20,
              minWidth: 160,
              background: 'var(--tq-bg-elev)',
              border: '1px solid var(--tq-border-strong)',
              borderRadius: 'var(--tq-r-3)',
              boxShadow: 'var(--tq-shadow-2)',
              padding: 4,
            }}
          >
            <MenuItem icon={<Pencil size={13} />} label="Rename" onClick={() => { setMenu(false); startRename(); }} />
            <MenuItem
              icon={<Copy size={13} />}
              label="Copy path"
              onClick={() => {
                setMenu(false);
                void navigator.clipboard?.writeText(p.path).catch(() => undefined);
              }}
            />
            {!readOnly && (
              <>
                <div style={{ height: 1, background: 'var(--tq-divider)', margin: '4px 0' }} />
                <MenuItem
                  icon={<Trash2 size={13} />}
                  label="Delete file"
                  onClick={() => {
                    setMenu(false);
                    void p.onDelete(p.path);
                  }}
                />
              </>
            )}
          </div>
        )}
      </div>
    </div>
  );
  if (!p.compact || !modes) return row;
  // A narrow screen has no room beside the name: the switch goes on its own row.
  return (
    <>
      {row}
      <div style={{ display: 'flex', padding: '4px 12px', borderBottom: '1px solid var(--tq-divider)', font: 'var(--tq-fz-ui) var(--tq-sans)' }}>{modes}</div>
    </>
  );
}

function MenuItem({ icon, label, onClick, disabled, title }: { icon: ReactNode; label: string; onClick(): void; disabled?: boolean; title?: string }) {
  return (
    <button
      type="button"
      role="menuitem"
      disabled={disabled}
      title={title}
      onClick={onClick}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 8,
        width: '100%',
        padding: '5px 8px',
        background: 'none',
        border: 'none',
        borderRadius: 'var(--tq-r-2)',
        color: disabled ? 'var(--tq-fg-4)' : 'var(--tq-fg)',
        font: 'var(--tq-fz-ui) var(--tq-sans)',
        textAlign: 'left',
        cursor: disabled ? 'default' : 'pointer',
      }}
    >
      {icon}
      {label}
    </button>
  );
}

const NO_FILES: FileEntry[] = [];

export function WorkspaceView(props: WorkspaceViewProps) {
  const { workspace, sync, routePrefix, selectedPath, appName, currentUser, onRefreshFiles, isBlank } = props;
  const files = props.files ?? NO_FILES;
  const wsId = workspace.id;
  const shell = useShellStatus();
  const platform = usePlatform();
  const updater = useUpdater();
  const online = useOnlineStatus();
  const navigate = useNavigate();
  const location = useLocation();
  // The route wrapper puts the session's key around the view; where it has
  // not, the view's own workspace session supplies the same value.
  const outerKey = useWorkspaceEncryption();
  const ownRoute = !isBlank && !props.isSettings && routePrefix === '/w/' + wsId;
  const session = useWorkspaceSession(!outerKey && ownRoute ? wsId : null);
  const keyContext = outerKey ?? (session?.encReady ? session.encValue : null);
  // The history view loads again whenever its key object changes: keep one
  // object while the key and the id lookup stay the same.
  const historyOrgKey = keyContext?.orgKey;
  const historyFileId = keyContext?.fileId;
  const historyKey = useMemo(
    () => (historyOrgKey && historyFileId ? { orgKey: historyOrgKey, fileId: historyFileId } : null),
    [historyOrgKey, historyFileId],
  );
  const hub = useHub(sync);
  const apps = useApps(hub, wsId, onRefreshFiles);
  const fileOps = props.fileOps ?? EMPTY_WORKSPACE_FILES;
  const appTheme = useAppTheme();

  const [preview, setPreview] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [saveStatus, setSaveStatus] = useState<SaveStatus | null>(null);
  const [liveSize, setLiveSize] = useState<number | null>(null);
  const [jumpOpen, setJumpOpen] = useState(false);
  const [updateDismissed, setUpdateDismissed] = useState(false);
  const [isDragging, setIsDragging] = useState(false);
  const dragDepth = useRef(0);
  const [leftCollapsed, setLeftCollapsed] = useState(readLeftCollapsed);
  const [leftWidth, setLeftWidth] = useState(readLeftWidth);
  const [compact, setCompact] = useState(isCompact);

  useEffect(() => {
    setPreview(false);
    setHistoryOpen(false);
    setSaveStatus(null);
    setLiveSize(null);
  }, [selectedPath]);

  const actions = useFileActions({
    wsId,
    files,
    fileOps: props.fileOps,
    routePrefix,
    selectedPath,
    onAfterMutate: onRefreshFiles,
    recordRecent: recordFileRecent,
    uploadList: uploadFileList,
    whenCaughtUp: sync.connected && sync.workspaceLoaded ? sync.whenWorkspaceSynced : null,
    entryAt: (path: string) => {
      const meta = readFileMeta(sync.doc, path);
      return meta ? entryOf(path, meta) : undefined;
    },
  });
  const imp = useFileImport({ files: props.fileOps ?? null, workspaceName: workspace.name, onRefreshFiles, workspaceId: wsId });
  const importDrop = useRef(imp.onDrop);
  importDrop.current = imp.onDrop;
  // What the jump search and the home take, kept the same between renders so
  // their memos over the file list hold while the list does.
  const createFileAt = useRef(actions.createFileAt);
  createFileAt.current = actions.createFileAt;
  const createFromJump = useCallback((target: string) => void createFileAt.current(target), []);
  const closeJump = useCallback(() => setJumpOpen(false), []);
  const jumpWorkspaces = useMemo(() => [{ id: wsId, name: workspace.name }], [wsId, workspace.name]);

  useEffect(() => {
    const onResize = () => setCompact(isCompact());
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  const want = wantsText(selectedPath, files);
  const text = useOpenText(sync, selectedPath, want, wsId);

  // Presence: where this person is in the workspace.
  const { awareness, activeFileMarker } = sync;
  // Read on every render: a path whose entry is still arriving has no marker
  // yet, and gets one when the entry comes (the file list renders again).
  const activeMarker = selectedPath ? activeFileMarker(selectedPath) : null;
  useEffect(() => {
    if (!awareness) return;
    awareness.setLocalStateField('activeFile', activeMarker);
  }, [awareness, activeMarker]);

  const peersByPath = useMemo(
    () => (awareness ? presenceByPath(awareness.getStates(), awareness.clientID, sync.resolveActiveFile) : new Map()),
    // The sync client republishes `peers` whenever presence changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [awareness, sync.peers, sync.resolveActiveFile],
  );

  // The account's workspace arrangement is the person's, on every device.
  const prefs = currentUser?.preferences ?? null;
  const prefsKey = JSON.stringify([prefs?.workspaceOrder ?? null, prefs?.hiddenWorkspaces ?? null]);
  useEffect(() => {
    const isList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');
    if (isList(prefs?.workspaceOrder)) setWorkspaceOrder(prefs!.workspaceOrder);
    if (isList(prefs?.hiddenWorkspaces)) setHiddenWorkspaces(prefs!.hiddenWorkspaces);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [prefsKey]);

  const onToggleLeft = useCallback(() => {
    setLeftCollapsed((c) => {
      writePref(PREF_KEYS.leftCollapsed, String(!c));
      return !c;
    });
  }, []);
  const onLeftResize = useCallback((w: number) => {
    setLeftWidth(w);
    writePref(PREF_KEYS.leftWidth, String(Math.round(w)));
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      const k = e.key.toLowerCase();
      if (k === 'k') {
        e.preventDefault();
        setJumpOpen((o) => !o);
      } else if (k === 'b') {
        e.preventDefault();
        onToggleLeft();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onToggleLeft]);

  const searchTick = shell.searchTick;
  const firstTick = useRef(searchTick);
  useEffect(() => {
    if (searchTick !== firstTick.current) setJumpOpen(true);
  }, [searchTick]);

  // A drop never navigates the page away; outside the settings it imports
  // what was dropped. The items are only readable during the event itself.
  const onSettings = !!props.isSettings;
  const onDragEnter = useCallback(
    (e: DragEvent) => {
      e.preventDefault();
      if (onSettings) return;
      dragDepth.current++;
      if (Array.from(e.dataTransfer?.types ?? []).includes('Files')) setIsDragging(true);
    },
    [onSettings],
  );
  const onDragOver = useCallback((e: DragEvent) => e.preventDefault(), []);
  const onDragLeave = useCallback((e: DragEvent) => {
    e.preventDefault();
    dragDepth.current--;
    if (dragDepth.current <= 0) {
      dragDepth.current = 0;
      setIsDragging(false);
    }
  }, []);
  const onDrop = useCallback(
    (e: DragEvent) => {
      e.preventDefault();
      if (onSettings) return;
      dragDepth.current = 0;
      setIsDragging(false);
      void importDrop.current(e.dataTransfer);
    },
    [onSettings],
  );

  const appRecordVersion = new URLSearchParams(location.search).get('v') ?? undefined;
  const appNotBuilt = useMemo(() => {
    if (!appName) return false;
    const record = readAppRecord(hub, appName);
    return !!record && isEmptyVersion(record, appRecordVersion);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [appName, appRecordVersion, hub, apps]);

  const hasOverride = props.contentOverride !== undefined && props.contentOverride !== null;
  const pane = choosePane({
    hasOverride,
    isBlank,
    isDocs: props.isDocs,
    isApps: props.isApps,
    isPeople: props.isPeople,
    isShared: props.isShared,
    isDiagnostics: props.isDiagnostics,
    isUsage: props.isUsage,
    isE2eeTest: props.isE2eeTest,
    isE2eeVerify: props.isE2eeVerify,
    isSettings: props.isSettings,
    superAdmin: currentUser?.superAdmin === true,
    appName,
    appNotBuilt,
    selectedPath,
    files,
    textOpen: !!text,
    historyOpen,
    hasKeyContext: !!keyContext,
    workspaceLoaded: sync.workspaceLoaded,
  });
  // Only the home lists people's files: other panes do not copy the list at each change.
  const onHome = pane === 'home';
  const userFiles = useMemo(() => (onHome ? files.filter((f) => isUserFile(f.path)) : NO_FILES), [files, onHome]);

  const nothingSelected =
    !selectedPath && !appName && !props.isSettings && !props.isDocs && !props.isApps && !props.isPeople && !props.isShared &&
    !props.isDiagnostics && !props.isUsage && !props.isE2eeTest && !props.isE2eeVerify && !hasOverride && !isBlank;

  const jumpButton = useMemo(
    () => (
      <button
        type="button"
        onClick={() => setJumpOpen(true)}
        style={{
          display: 'inline-flex',
          alignItems: 'center',
          gap: 8,
          padding: '3px 10px',
          minWidth: 220,
          border: '1px solid var(--tq-border)',
          borderRadius: 'var(--tq-r-3)',
          background: 'var(--tq-bg)',
          color: 'var(--tq-fg-3)',
          font: 'var(--tq-fz-ui) var(--tq-sans)',
          cursor: 'pointer',
        }}
      >
        <Search size={13} aria-hidden />
        <span style={{ flex: 1, textAlign: 'left' }}>Jump to…</span>
        <kbd style={{ font: 'var(--tq-fz-meta) var(--tq-sans)', color: 'var(--tq-fg-4)' }}>⌘K</kbd>
      </button>
    ),
    [],
  );
  const headerLeft = useMemo(
    () => (
      <Link to={routePrefix} className="tq-toolbar-title">
        Tovrin
      </Link>
    ),
    [routePrefix],
  );

  const superAdmin = currentUser?.superAdmin;
  const diagnosticsLinks = useMemo(
    // A frame that borrows a stand-in record ("/help") has no workspace behind it to diagnose.
    () => (
      <span style={{ display: 'inline-flex', alignItems: 'center', gap: 10 }}>
        {!isBlank && routePrefix === '/w/' + wsId && (
          <Link to={workspacePrefix(wsId) + '/usage'} className="tq-btn tq-btn-secondary tq-btn-sm" data-usage-link>
            Usage
          </Link>
        )}
        <DiagnosticsLinks
          currentUser={{ superAdmin }}
          workspace={workspace}
          isBlank={isBlank || routePrefix !== '/w/' + wsId}
        />
      </span>
    ),
    [superAdmin, workspace, isBlank, routePrefix, wsId],
  );

  const { publish, active } = shell;
  const mobileChromeless = compact && !!appName;
  useLayoutEffect(() => {
    publish({
      headerLeft,
      headerCenter: jumpButton,
      headerRight: diagnosticsLinks,
      mobileSidebarAsContent: nothingSelected,
      mobileChromeless,
      leftWidth,
      leftCollapsed,
      onToggleLeft,
      onLeftResize,
      onDragOver,
      onDragEnter,
      onDragLeave,
      onDrop,
      isDragging,
    });
  });
  useEffect(() => () => publish(null), [publish]);

  const banners = workspaceBanners({
    desktop: platform === 'desktop',
    updateAvailable: updater?.status === 'available',
    updateDismissed,
    online,
    connected: sync.connected,
    syncDisabled: sync.syncDisabled,
    decryptFailed: sync.decryptFailed,
    rollbackDetected: sync.rollbackDetected,
    missingChanges: sync.missingChanges,
    missingChangesFile: sync.missingChangesFile ?? null,
    submitRejected: sync.submitRejected,
    submitRejectedReason: sync.submitRejectedReason ?? null,
    submitRejectedFile: sync.submitRejectedFile ?? null,
  });
  const tone = (id: BannerId) => (id === 'update' ? 'info' : id === 'offline' || id === 'sync-off' ? 'warn' : 'err');
  const dismiss = (id: BannerId): (() => void) | null => {
    if (id === 'update') return () => setUpdateDismissed(true);
    if (id === 'rollback') return sync.clearRollbackDetected;
    if (id === 'rejected') return sync.clearSubmitRejected;
    return null;
  };

  const entry = selectedPath ? entryIn(files, selectedPath) : undefined;
  const fileHeader = selectedPath && ['app-code', 'blob', 'media', 'history', 'editor'].includes(pane) && (
    <FileHeader
      path={selectedPath}
      wsId={wsId}
      routePrefix={routePrefix}
      files={files}
      textOpen={!!text}
      sizeBytes={text ? liveSize ?? new TextEncoder().encode(text.toString()).length : entry ? entry.sizeBytes : null}
      peers={peersByPath.get(selectedPath) ?? []}
      preview={preview}
      historyOpen={historyOpen}
      hasKeyContext={!!keyContext}
      compact={compact}
      fileOps={fileOps}
      saveStatus={saveStatus}
      onRefreshFiles={onRefreshFiles}
      onFlash={actions.flashError}
      onDelete={actions.deleteFile}
      onMode={(m) => {
        setPreview(m === 'preview');
        setHistoryOpen(m === 'history');
      }}
    />
  );

  let content: ReactNode;
  if (pane === 'override') content = props.contentOverride;
  else if (pane === 'empty') content = null;
  else if (pane === 'not-available') content = <NotYet title="" text="Not available." />;
  else if (pane === 'syncing') content = <NotYet title="" text="Syncing…" />;
  else if (pane === 'settings') {
    const ctx = props.settingsContext;
    content = (
      <SettingsServicesProvider value={SETTINGS_SLOTS}>
        <SettingsNavigation
          selection={props.settingsSelection ?? { kind: 'list' }}
          contextWsId={ctx?.wsId ?? null}
          contextPending={ctx?.pending ?? false}
          workspace={ctx?.workspace ?? null}
          workspaceItems={ctx?.workspaceItems ?? []}
          currentUser={currentUser}
        />
      </SettingsServicesProvider>
    );
  }
  else if (pane === 'docs') content = <DocsPage />;
  else if (pane === 'apps') content = <AppsPage key={wsId} workspace={workspace} hub={hub} />;
  else if (pane === 'usage') content = <UsagePage key={wsId} workspace={workspace} sync={sync} />;
  else if (pane === 'people') {
    // The page brings no margins of its own (the settings frame it also sits
    // in has them); here it gets the same frame as Shared Files.
    content = (
      <div style={{ maxWidth: 920, margin: '0 auto', padding: '24px 28px 48px' }}>
        <PeoplePage key={wsId} workspace={workspace} hub={hub} />
      </div>
    );
  }
  else if (pane === 'shared') content = <FileBrowser key={wsId} workspace={workspace} hub={hub} files={files} routePrefix={routePrefix} actions={actions} />;
  else if (pane === 'diagnostics') content = <SyncDiagnosticsPage workspace={workspace} sync={sync} isLocal={false} files={fileOps} />;
  else if (pane === 'e2ee-test') content = <E2eeTestPage workspace={workspace} currentUser={currentUser} desktopAuth={props.desktopAuth ?? null} />;
  else if (pane === 'e2ee-verify') content = <E2eeVerifyPage workspace={workspace} currentUser={currentUser} desktopAuth={props.desktopAuth ?? null} />;
  else if (pane === 'app-not-built' && appName) {
    content = <AppNotBuiltScreen workspaceId={wsId} workspaceName={workspace.name} appName={appName} entry={apps.find((a) => a.name === appName) ?? null} />;
  } else if (pane === 'app' && appName) {
    content = (
      <AppView
        key={wsId + '/' + appName + '/' + (appRecordVersion ?? '')}
        wsId={wsId}
        appName={appName}
        entry={apps.find((a) => a.name === appName) ?? null}
        hub={hub}
        theme={appTheme}
        platform={platform}
        isDemo={false}
        localPath={workspace.localPath ?? null}
        version={appRecordVersion}
      />
    );
  } else if (pane === 'app-code' && selectedPath) content = <AppCodeViewer wsId={wsId} path={selectedPath} sizeBytes={entry?.sizeBytes ?? 0} />;
  else if (pane === 'blob' && selectedPath) {
    content = <BlobViewer wsId={wsId} path={selectedPath} sizeBytes={entry?.sizeBytes ?? 0} revealPath={revealPathOf(workspace.localPath, selectedPath)} />;
  } else if (pane === 'media' && selectedPath) content = <MediaViewer wsId={wsId} path={selectedPath} revealPath={revealPathOf(workspace.localPath, selectedPath)} />;
  else if (pane === 'history' && selectedPath && text && historyKey) {
    content = (
      <FileHistoryView
        wsId={wsId}
        path={selectedPath}
        enc={historyKey}
        onRestore={(t) => {
          applyDiff(text, text.toString(), t);
          setHistoryOpen(false);
        }}
      />
    );
  } else if (pane === 'editor' && selectedPath && text) {
    content = (
      <TextEditor
        key={selectedPath}
        path={selectedPath}
        ytext={text}
        awareness={sync.fileAwareness(selectedPath)}
        presenceUser={presenceUserIn(sync.awareness)}
        onSaved={onRefreshFiles}
        onSaveStatusChange={setSaveStatus}
        onSizeChange={setLiveSize}
        preview={preview}
        readOnly={isReadOnlyAppPath(selectedPath)}
        exists={() => fileMetaMap(sync.doc).has(selectedPath)}
      />
    );
  } else if (pane === 'home') {
    content = (
      <WorkspaceHome
        wsId={wsId}
        workspaceName={workspace.name}
        userFiles={userFiles}
        apps={apps}
        routePrefix={routePrefix}
        onOpenFile={actions.selectFile}
        onNewFile={() => {
          navigate(routePrefix + '/shared');
          actions.setShowNewFile(true);
        }}
        onOpenJump={() => setJumpOpen(true)}
        canAddApps
      />
    );
  } else {
    const [title, text] = NOT_YET[pane] ?? ['', ''];
    content = <NotYet title={pane === 'app' && appName ? appName : title} text={text} />;
  }

  return (
    <WorkspaceKeyContext.Provider value={keyContext}>
    <WorkspaceFilesContext.Provider value={fileOps}>
      <div className="tq-pane" data-workspace-view={wsId} style={{ display: 'flex', flexDirection: 'column', minHeight: 0, height: '100%', ...(active ? {} : { minHeight: '100vh' }) }}>
        {banners.map((b) => {
          const onDismiss = dismiss(b.id);
          return (
            <div key={b.id} role={b.id === 'update' ? undefined : 'alert'} style={bannerStyle(tone(b.id))}>
              {b.id === 'update' ? (
                <button
                  type="button"
                  onClick={() => navigate('/settings/about', isBlank ? undefined : { state: { fromWorkspace: wsId } })}
                  style={{ background: 'none', border: 'none', padding: 0, font: 'inherit', color: 'inherit', cursor: 'pointer', textDecoration: 'underline' }}
                >
                  {b.text}
                </button>
              ) : (
                <span style={{ flex: 1 }}>{b.text}</span>
              )}
              {onDismiss && (
                <button
                  type="button"
                  onClick={onDismiss}
                  title={b.id === 'update' ? 'Dismiss' : undefined}
                  aria-label="Dismiss"
                  style={{ marginLeft: 'auto', background: 'none', border: 'none', color: 'inherit', cursor: 'pointer', display: 'inline-flex', gap: 4, alignItems: 'center', font: 'inherit' }}
                >
                  {b.id === 'update' ? <X size={14} /> : 'Dismiss'}
                </button>
              )}
            </div>
          );
        })}
        {imp.dialog}
        {fileHeader}
        <div style={{ flex: 1, minHeight: 0, overflow: 'auto' }}>{content}</div>
        {jumpOpen && (
          <JumpSearch
            wsId={wsId}
            files={files}
            apps={apps}
            routePrefix={routePrefix}
            workspaces={jumpWorkspaces}
            onClose={closeJump}
            onCreateFile={!hasOverride && !isBlank ? createFromJump : undefined}
            fullScreen={compact}
            autoFocus={!compact}
          />
        )}
        {actions.dialogs}
      </div>
    </WorkspaceFilesContext.Provider>
    </WorkspaceKeyContext.Provider>
  );
}
