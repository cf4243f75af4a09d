// The left pane of every signed-in page: the workspace switcher, the
// workspace's rows, its apps in the person's groups and order, the sync line
// and the "You" section.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';
import {
  BookOpen,
  ChevronDown,
  ChevronRight,
  Folder,
  FolderCog,
  IdCard,
  Info,
  KeyRound,
  Layers,
  LayoutGrid,
  Lock,
  LogOut,
  Moon,
  Palette,
  PenLine,
  Plus,
  Search,
  Settings,
  ShieldCheck,
  Sun,
  User,
  Users,
  type LucideIcon,
} from 'lucide-react';
import { WorkspaceAvatar } from './components/WorkspaceAvatar';
import { Avatar } from './components/Avatar';
import { SyncDot } from './components/SyncDot';
import { mirrorStatusText, useMirrorState } from '../mirror/mirror-status';
import { AppIcon } from '../apps/AppIcon';
import { useAppScopes } from '../apps/app-scopes';
import {
  appGroupsPref,
  appOrderPref,
  appPrefsSignature,
  groupApps,
  hiddenAppsPref,
  onAppOrderChange,
  setAppGroupCollapsed,
  setAppGroups,
  sortAppsByOrder,
} from '../apps/arrangement';
import { draftEntry, newestVersion, readAppRecord, savedVersions, versionLabel, watchAppRecords, type AppRecord } from '../../shared/app-install.ts';
import type { AppEntry } from '../../shared/app-install.ts';
import { pathsKey, type FileEntry } from '../../shared/file-entries.ts';
import { AppFileTree } from '../files/FileTreeRow.tsx';
import { apiClient } from '../lib/api';
import { isWorkspaceAdmin, tildePath, workspaceSubtitle, type WorkspaceRow } from '../workspaces/records';
import { appRunHref, appsBrowseHref, appsHref, parseWorkspaceRoute, workspaceSettingsHref } from '../routes/links';
import { settingsNavItems, settingsRoute, type SettingsNavItem } from '../routes/settings-nav';
import { useAuth, useShellServices } from './services';
import { useTheme } from '../theme/theme';
import { useIsTouch } from './media';

export interface SidebarProps {
  current: WorkspaceRow | null;
  workspaces: WorkspaceRow[];
  touchMobile?: boolean;
  folderFor?: (row: WorkspaceRow) => string | null;
  onOpenSearch?: () => void;
  onNewWorkspace?: () => void;
  sheet?: boolean;
  onNavigate?: () => void;
  settingsHref?: (id: string) => string;
  youFooter?: ReactNode;
}

const NAV_ICONS: Record<string, LucideIcon> = {
  'ws-details': IdCard,
  storage: IdCard,
  'ws-people': Users,
  'ws-encryption': KeyRound,
  'ws-folder': FolderCog,
  workspaces: Layers,
  profile: User,
  security: ShieldCheck,
  appearance: Palette,
};
const navIcon = (key: string) => NAV_ICONS[key] ?? Info;

/**
 * The sync status and the folder; while the folder lags behind the workspace
 * or cannot be written, what the disk mirror says of it takes the folder's
 * place, so "Synced" is never all there is while the folder is behind.
 */
export function syncLineText(status: WorkspaceRow['syncStatus'], folderLine: string | null, mirrorLine: string | null = null): string {
  const s =
    status === 'connected' ? 'Synced' : status === 'connecting' ? 'Connecting…' : status === 'incomplete' ? 'Changes missing' : 'Offline';
  const tail = mirrorLine ?? folderLine;
  return tail ? `${s} · ${tail}` : s;
}

/** The sync line at the foot of the sidebar; apart, so that the mirror's progress re-renders only it. */
function SyncLine({ row, folderLine }: { row: WorkspaceRow; folderLine: string | null }) {
  const mirror = useMirrorState(row.id);
  // While a mirror runs, the folder it writes into is the one named (a folder just moved in the settings).
  const folder = mirror ? tildePath(mirror.folder) : folderLine;
  const lineText = syncLineText(row.syncStatus, folder, mirrorStatusText(mirror, folder ?? ''));
  return (
    <div className={mirror?.failure ? 'tq-sync-line is-failing' : 'tq-sync-line'} title={lineText}>
      {row.syncStatus ? <SyncDot state={row.syncStatus} size={7} /> : <span className="tq-empty-ring" />}
      <span className="tq-sync-text">{lineText}</span>
    </div>
  );
}

const sharedCounts = new WeakMap<object, number>();

/** The number the Shared Files row shows: people's files only. Counted once per set of paths, not per render or per save. */
export function sharedFileCount(files: readonly { path: string }[]): number {
  const key = pathsKey(files);
  let n = sharedCounts.get(key);
  if (n === undefined) {
    n = 0;
    for (const f of files) if (!f.path.startsWith('_tq') && !f.path.endsWith('/.gitkeep')) n++;
    sharedCounts.set(key, n);
  }
  return n;
}

// ---- the switcher menu -----------------------------------------------------------------------

export function WorkspaceSwitcherMenu({
  workspaces,
  currentId,
  folderFor,
  onPick,
  onNewWorkspace,
  onClose,
  inline = false,
  showKeys = true,
}: {
  workspaces: WorkspaceRow[];
  currentId: string | null;
  folderFor?: (row: WorkspaceRow) => string | null;
  onPick: (id: string) => void;
  onNewWorkspace: () => void;
  onClose: () => void;
  inline?: boolean;
  showKeys?: boolean;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (inline) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    const onDown = (e: PointerEvent) => {
      const t = e.target as Element | null;
      if (!t || ref.current?.contains(t)) return;
      // The switcher button toggles the menu itself.
      if (t.closest?.('.tq-ws-row')) return;
      onClose();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('pointerdown', onDown);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('pointerdown', onDown);
    };
  }, [inline, onClose]);
  return (
    <div ref={ref} className={inline ? 'tq-ws-menu tq-ws-menu-inline' : 'tq-ws-menu tq-ws-menu-floating'} role="menu">
      <div className="tq-ws-menu-list">
        {workspaces.map((row, i) => {
          const isCurrent = row.id === currentId;
          return (
            <button
              key={row.id}
              type="button"
              role="menuitem"
              aria-current={isCurrent ? 'true' : undefined}
              className={isCurrent ? 'tq-ws-menu-item tq-current' : 'tq-ws-menu-item'}
              onClick={() => onPick(row.id)}
            >
              <span className={isCurrent ? 'tq-ws-menu-avatar tq-ring' : 'tq-ws-menu-avatar'}>
                <WorkspaceAvatar name={row.name} imageUrl={row.imageUrl} size={32} />
              </span>
              <span className="tq-ws-menu-text">
                <span className="tq-ws-menu-name">{row.name}</span>
                <span className="tq-ws-menu-sub">{workspaceSubtitle(row, folderFor?.(row) ?? null)}</span>
              </span>
              {showKeys && i < 9 && <kbd className="tq-kbd">⌘{i + 1}</kbd>}
            </button>
          );
        })}
      </div>
      <div className="tq-divider" />
      <button type="button" role="menuitem" className="tq-ws-menu-item tq-ws-menu-new" onClick={onNewWorkspace}>
        <Plus size={16} />
        <span>New workspace</span>
      </button>
    </div>
  );
}

// ---- settings entries and the You section ------------------------------------------------------

function NavRow({
  to,
  icon: Icon,
  label,
  active,
  indent = 8,
  onNavigate,
  trailing,
  title,
}: {
  to: string;
  icon?: LucideIcon | null;
  label: ReactNode;
  active?: boolean;
  indent?: number;
  onNavigate?: () => void;
  trailing?: ReactNode;
  title?: string;
}) {
  return (
    <Link to={to} className={active ? 'tq-side-row tq-active' : 'tq-side-row'} style={{ paddingLeft: indent }} onClick={onNavigate} title={title}>
      <span className="tq-side-icon">{Icon ? <Icon size={15} /> : null}</span>
      <span className="tq-side-label">{label}</span>
      {trailing}
    </Link>
  );
}

export function SidebarSettingsNav({ wsId, onNavigate }: { wsId: string; onNavigate?: () => void }) {
  const { user } = useAuth();
  const services = useShellServices();
  const { pathname } = useLocation();
  const signedIn = !!user || services.session.getDesktopAuth().signedIn;
  const items = settingsNavItems(signedIn, wsId)[0].items;
  if (items.length === 0) return null;
  return (
    <div className="tq-side-sub">
      {items.map((item) => {
        const to = settingsRoute(item.sel);
        return (
          <NavRow
            key={item.key}
            to={to}
            icon={navIcon(item.key)}
            label={item.label}
            indent={32}
            active={pathname.includes('/ws/' + wsId + '/') && pathname === to}
            onNavigate={onNavigate}
          />
        );
      })}
    </div>
  );
}

export function UserMenu({ backToWorkspaceId, onNavigate }: { backToWorkspaceId?: string | null; onNavigate?: () => void }) {
  const { user } = useAuth();
  const services = useShellServices();
  const { mode, toggleMode } = useTheme();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const [clicked, setClicked] = useState(false);
  const youItems: SettingsNavItem[] = settingsNavItems(!!user, backToWorkspaceId ?? null)[1].items;
  const onYouPage = youItems.some((i) => settingsRoute(i.sel) === pathname);
  const open = clicked || onYouPage;
  const label = user?.name || user?.email || 'You';

  const onHead = () => {
    if (open) {
      setClicked(false);
      if (onYouPage) {
        navigate('/w/' + (backToWorkspaceId || 'home'));
        onNavigate?.();
      }
    } else {
      setClicked(true);
    }
  };

  return (
    <div className="tq-user-menu">
      <div className="tq-user-head">
        <button
          type="button"
          className="tq-user-head-btn"
          title={open ? 'Collapse' : user ? 'You: profile, security, sign out' : 'Sign in'}
          onClick={onHead}
        >
          <Avatar name={label} avatarUrl={user?.image ?? null} size={22} circle />
          <span className="tq-side-label">{label}</span>
          {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        </button>
        <button type="button" className="tq-icon-btn" title={mode === 'dark' ? 'Light mode' : 'Dark mode'} onClick={toggleMode}>
          {mode === 'dark' ? <Sun size={15} /> : <Moon size={15} />}
        </button>
      </div>
      {open && (
        <div className="tq-side-sub">
          {youItems.map((item) => {
            const to = settingsRoute(item.sel);
            return <NavRow key={item.key} to={to} icon={navIcon(item.key)} label={item.label} active={pathname === to} indent={14} onNavigate={onNavigate} />;
          })}
          <NavRow to="/help" icon={BookOpen} label="Docs" active={pathname === '/help'} indent={14} onNavigate={onNavigate} />
          {user && (
            <button type="button" className="tq-side-row" style={{ paddingLeft: 14 }} onClick={() => void services.session.signOutAndLeave()}>
              <span className="tq-side-icon">
                <LogOut size={15} />
              </span>
              <span className="tq-side-label">Sign out</span>
            </button>
          )}
        </div>
      )}
    </div>
  );
}

// ---- app rows --------------------------------------------------------------------------------

interface RecordHub {
  doc: import('yjs').Doc;
  subscribeFile(path: string): import('yjs').Text;
}

export function SidebarAppItem({
  hub,
  workspaceId,
  appName,
  openVersion,
  onNavigate,
  indent,
}: {
  hub: RecordHub;
  workspaceId: string;
  appName: string;
  openVersion?: string | null;
  onNavigate?: () => void;
  indent: number;
}) {
  const [record, setRecord] = useState<AppRecord | null>(() => readAppRecord(hub, appName));
  useEffect(() => {
    setRecord(readAppRecord(hub, appName));
    return watchAppRecords(hub, () => setRecord(readAppRecord(hub, appName)));
  }, [hub, appName]);
  if (!record) return <div className="tq-side-note" style={{ paddingLeft: indent }}>Loading…</div>;
  const open = openVersion || newestVersion(record);
  const draft = draftEntry(record);
  const saved = savedVersions(record);
  if (!draft && saved.length === 0) return <div className="tq-side-note" style={{ paddingLeft: indent }}>No versions yet.</div>;
  return (
    <div className="tq-side-sub">
      {draft && (
        <NavRow
          to={appRunHref(workspaceId, appName, 'draft')}
          icon={PenLine}
          label="draft"
          title={Object.keys(draft.files ?? {}).length === 0 ? 'empty' : 'the working version'}
          indent={indent}
          active={open === 'draft'}
          onNavigate={onNavigate}
        />
      )}
      {saved.map((v, i) => (
        <NavRow
          key={v}
          to={appRunHref(workspaceId, appName, i === 0 ? null : v)}
          label={'v' + v}
          indent={indent}
          active={open === v}
          onNavigate={onNavigate}
        />
      ))}
    </div>
  );
}

type Expansion = 'versions' | 'files';

function AppRow({
  app,
  wsId,
  grouped,
  locked,
  encReady,
  sheet,
  touch,
  active,
  expanded,
  onExpand,
  hub,
  openVersion,
  onNavigate,
  files,
  selectedPath,
}: {
  files: readonly FileEntry[];
  selectedPath: string | null;
  app: AppEntry;
  wsId: string;
  grouped: boolean;
  locked: boolean;
  encReady: boolean;
  sheet: boolean;
  touch: boolean;
  active: boolean;
  expanded: Expansion | null;
  onExpand: (e: Expansion) => void;
  hub: RecordHub | null;
  openVersion: string | null;
  onNavigate?: () => void;
}) {
  const label = app.displayName || app.name;
  const vLabel = versionLabel(app.version);
  const sub = grouped ? 46 : 32;
  const [openDirs, setOpenDirs] = useState<ReadonlySet<string>>(() => new Set());
  const toggleDir = (path: string) =>
    setOpenDirs((cur) => {
      const next = new Set(cur);
      if (!next.delete(path)) next.add(path);
      return next;
    });
  return (
    <div className="tq-app-row-wrap">
      <Link
        to={'/w/' + wsId + '/app/' + encodeURIComponent(app.name)}
        className={active ? 'tq-side-row tq-app-row tq-active' : 'tq-side-row tq-app-row'}
        style={{ paddingLeft: grouped ? 22 : 8 }}
        onClick={onNavigate}
      >
        <AppIcon icon={app.icon} name={label} seed={app.galleryId || app.name} color={app.color} size={20} />
        <span className="tq-side-label">{label}</span>
        {locked && <Lock size={12} className="tq-lock" aria-label="Locked" />}
        {encReady && !sheet && (
          <span className="tq-app-controls">
            <button
              type="button"
              className="tq-mini-btn"
              title={expanded === 'versions' ? 'Hide versions' : `Show versions (opens ${vLabel})`}
              onClick={(e) => {
                e.preventDefault();
                e.stopPropagation();
                onExpand('versions');
              }}
            >
              {vLabel}
            </button>
            <button
              type="button"
              className={touch ? 'tq-mini-btn tq-touch-visible' : 'tq-mini-btn'}
              title={expanded === 'files' ? 'Hide files' : 'Show files'}
              onClick={(e) => {
                e.preventDefault();
                e.stopPropagation();
                onExpand('files');
              }}
            >
              <ChevronRight size={12} style={{ transform: expanded === 'files' ? 'rotate(90deg)' : undefined }} />
            </button>
          </span>
        )}
      </Link>
      {expanded === 'files' && (
        <AppFileTree
          appName={app.name}
          files={files}
          selectedPath={selectedPath}
          routePrefix={'/w/' + wsId}
          openDirs={openDirs}
          toggleDir={toggleDir}
          indent={(depth) => sub + 14 * depth}
        />
      )}
      {expanded === 'versions' && hub && (
        <SidebarAppItem hub={hub} workspaceId={wsId} appName={app.name} openVersion={openVersion} onNavigate={onNavigate} indent={sub} />
      )}
    </div>
  );
}

// ---- the pane --------------------------------------------------------------------------------

export function Sidebar({
  current,
  workspaces,
  touchMobile = false,
  folderFor,
  onOpenSearch,
  onNewWorkspace,
  sheet = false,
  onNavigate,
  settingsHref,
  youFooter,
}: SidebarProps) {
  const services = useShellServices();
  const { user } = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const compact = sheet || touchMobile;
  // Hover never comes on a touch screen, phone or not: the files control
  // stays half-visible there.
  const touchScreen = useIsTouch();
  const [menuOpen, setMenuOpen] = useState(false);
  const [expanded, setExpanded] = useState<Record<string, Expansion>>({});
  const wsId = current?.id ?? null;
  useEffect(() => setMenuOpen(false), [wsId]);

  const session = services.useWorkspaceSession(wsId);
  const record = session?.workspace;
  const encReady = !!session?.encReady;
  // One empty list while the session has none, so what depends on it does not change every render.
  const sessionApps = session?.apps;
  const apps = useMemo(() => sessionApps ?? [], [sessionApps]);
  const files = session?.files ?? [];
  const routeInfo = parseWorkspaceRoute(location.pathname);
  const openVersion = new URLSearchParams(location.search).get('v');

  const appNames = useMemo(() => apps.map((a) => a.name), [apps]);
  const scopes = useAppScopes(wsId, session?.encValue?.orgKey ?? null, appNames, !!session?.encValue);
  const prefsSig = useSyncExternalStore(onAppOrderChange, appPrefsSignature, appPrefsSignature);

  const admin = isWorkspaceAdmin(record);
  const { sections, loose } = useMemo(() => {
    if (!wsId) return { sections: [], loose: [] as AppEntry[] };
    const hidden = new Set(hiddenAppsPref(null, wsId));
    const shown = apps.filter((a) => (admin || scopes.canSee(a.name, user?.id)) && !hidden.has(a.name));
    const order = appOrderPref(null, wsId);
    return groupApps(shown, appGroupsPref(null, wsId), (list) => sortAppsByOrder(list, order));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [apps, scopes, user?.id, wsId, admin, prefsSig]);

  const toggleGroup = (groupId: string, collapsed: boolean) => {
    if (!wsId) return;
    const next = setAppGroupCollapsed(appGroupsPref(null, wsId), groupId, collapsed);
    const whole = setAppGroups(wsId, next);
    if (user) apiClient.updatePreferences({ appGroups: whole }).catch(() => {});
  };

  const go = (to: string) => {
    navigate(to);
    onNavigate?.();
  };

  const hub = session?.sync ?? null;
  const renderApp = (app: AppEntry, grouped: boolean) => (
    <AppRow
      key={app.name}
      app={app}
      wsId={wsId as string}
      grouped={grouped}
      locked={!!scopes.byApp.get(app.name)?.locked}
      encReady={encReady}
      sheet={sheet}
      touch={touchScreen}
      active={routeInfo.wsId === wsId && routeInfo.appName === app.name}
      expanded={expanded[app.name] ?? null}
      onExpand={(e) =>
        setExpanded((cur) => {
          const next = { ...cur };
          if (next[app.name] === e) delete next[app.name];
          else next[app.name] = e;
          return next;
        })
      }
      hub={hub}
      openVersion={routeInfo.appName === app.name ? openVersion : null}
      onNavigate={onNavigate}
      files={files}
      selectedPath={routeInfo.wsId === wsId ? routeInfo.selectedPath : null}
    />
  );

  const sharedCount = sharedFileCount(files);
  const settingsTo = wsId ? (settingsHref ? settingsHref(wsId) : workspaceSettingsHref(wsId)) : '';
  const inWsSettings = !!wsId && location.pathname.includes('/settings/ws/' + wsId + '/');
  const showRows = !!current && !(menuOpen && sheet);
  const appsActive = !!wsId && (location.pathname === '/w/' + wsId + '/apps' || location.pathname.startsWith('/w/' + wsId + '/apps/'));
  const folderLine = current ? folderFor?.(current) ?? null : null;

  const appList = (
    <div className="tq-app-list">
      {sections.map(({ group, apps: list }) => (
        <div key={group.id} className="tq-app-group">
          <button
            type="button"
            className="tq-group-head tq-section-head"
            title={group.collapsed ? `Show ${group.name}` : `Hide ${group.name}`}
            onClick={() => toggleGroup(group.id, !group.collapsed)}
          >
            <span className="tq-group-name">{group.name}</span>
            {group.collapsed && list.length > 0 && <span className="tq-group-count">{list.length}</span>}
            {group.collapsed ? <ChevronRight size={12} /> : <ChevronDown size={12} />}
          </button>
          {!group.collapsed && <div className="tq-group-apps">{list.map((a) => renderApp(a, true))}</div>}
        </div>
      ))}
      {loose.map((a) => renderApp(a, false))}
      {encReady && sections.every((s) => s.apps.length === 0) && loose.length === 0 && wsId && (
        <div className="tq-side-note">
          No apps yet.{' '}
          <Link to={appsBrowseHref(wsId)} onClick={onNavigate}>
            Fork one
          </Link>
        </div>
      )}
    </div>
  );

  return (
    <nav className={compact ? 'tq-sidebar tq-sidebar-compact' : 'tq-sidebar'} aria-label="Workspace">
      <button
        type="button"
        className="tq-ws-row"
        title="Switch workspace"
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={() => setMenuOpen((o) => !o)}
      >
        {current ? (
          <>
            <WorkspaceAvatar
              name={current.name}
              imageUrl={current.imageUrl}
              size={28}
              syncStatus={touchMobile ? current.syncStatus : undefined}
            />
            <span className="tq-ws-name">{current.name}</span>
          </>
        ) : (
          <span className="tq-ws-name">Workspaces</span>
        )}
        <ChevronDown size={14} className="tq-ws-chevron" />
      </button>
      {menuOpen && (
        <WorkspaceSwitcherMenu
          workspaces={workspaces}
          currentId={wsId}
          folderFor={folderFor}
          inline={sheet}
          showKeys={!touchMobile}
          onPick={(id) => {
            setMenuOpen(false);
            go('/w/' + id);
          }}
          onNewWorkspace={() => {
            setMenuOpen(false);
            onNewWorkspace?.();
            onNavigate?.();
          }}
          onClose={() => setMenuOpen(false)}
        />
      )}
      <div className="tq-side-scroll">
        {showRows && wsId && (
          <>
            <button
              type="button"
              className="tq-side-row"
              onClick={() => {
                onOpenSearch?.();
                onNavigate?.();
              }}
            >
              <span className="tq-side-icon">
                <Search size={15} />
              </span>
              <span className="tq-side-label">Search</span>
              {!touchMobile && <kbd className="tq-kbd">⌘K</kbd>}
            </button>
            <NavRow to={appsHref(wsId)} icon={LayoutGrid} label="Apps" active={appsActive} onNavigate={onNavigate} />
            <NavRow
              to={'/w/' + wsId + '/shared'}
              icon={Folder}
              label="Shared Files"
              active={location.pathname === '/w/' + wsId + '/shared'}
              onNavigate={onNavigate}
              trailing={sharedCount > 0 ? <span className="tq-count">{sharedCount}</span> : null}
            />
            <NavRow
              to={settingsTo}
              icon={Settings}
              label="Settings"
              active={inWsSettings || location.pathname === '/w/' + wsId + '/settings'}
              onNavigate={onNavigate}
            />
            {inWsSettings && <SidebarSettingsNav wsId={wsId} onNavigate={onNavigate} />}
            {compact ? appList : <div className="tq-app-scroll">{appList}</div>}
          </>
        )}
        {!current && !menuOpen && <div className="tq-side-note">Pick a workspace above, or make one.</div>}
      </div>
      {!sheet && !touchMobile && current && <SyncLine row={current} folderLine={folderLine} />}
      {youFooter ?? <UserMenu backToWorkspaceId={wsId} onNavigate={onNavigate} />}
    </nav>
  );
}
