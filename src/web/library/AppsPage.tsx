// A workspace's apps area: the route picks the library, the gallery view, one
// app's page or its build page. The library lists the apps the person may see
// in their own order and groups, which follow them to their other devices
// through the account preferences.

import { ArrowUp, ChevronRight, GripVertical, Plus } from 'lucide-react';
import { useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';
import { versionLabel, type AppEntry, type AppSyncView } from '../../shared/app-install.ts';
import { appActiveHosts } from '../../shared/app-scope.ts';
import { AccessBadge } from '../access/AccessBadge.tsx';
import { useWorkspacePrincipals } from '../access/principals.ts';
import { AppIcon } from '../apps/AppIcon.tsx';
import {
  appGroupsPref,
  appOrderPref,
  appPrefsSignature,
  hiddenAppsPref,
  onAppOrderChange,
  setAppGroups,
  setAppOrder,
  type AppGroup,
} from '../apps/arrangement.ts';
import { useAppScopes } from '../apps/app-scopes.ts';
import { useInstalledApps } from '../apps/installed-apps.ts';
import { useAuth } from '../auth/auth-context';
import { openDocsWindow } from '../docs/doc-links.ts';
import { appOriginTitle, ForkLinkSection } from '../gallery/ForkLinkSection.tsx';
import { GalleryTab } from '../gallery/fork.tsx';
import { hostsSentence } from '../gallery/hosts-line.tsx';
import { useUpstreamUpdates } from '../gallery/upstream.tsx';
import { apiClient, plural } from '../lib/api';
import { appBuildHref, appHref, appsBrowseHref, appsHref, parseWorkspaceRoute, type AppsView } from '../routes/links.ts';
import { AppBuildPage, type DraftRunner } from '../studio/AppBuildPage.tsx';
import { AppPage } from '../studio/AppPage.tsx';
import { AppsBreadcrumb } from '../studio/parts.tsx';
import '../studio/studio.css';
import { WorkspaceKeyContext, useWorkspaceFiles, type WorkspaceHub } from '../workspace/context.tsx';
import { isWorkspaceAdmin, type WorkspaceRecord } from '../workspaces/records';
import { AddAppDialog } from './AddAppDialog.tsx';
import type { AddAppDoor } from './add-app.ts';
import { appsRouteState } from './apps-route.ts';
import { AppsBoard } from './AppsBoard.tsx';
import { GallerySearch } from './GallerySearch.tsx';
import { editGroups, type GroupEdit } from './board-edits.ts';
import './library.css';

export interface AppsPageProps {
  workspace: WorkspaceRecord;
  hub: WorkspaceHub & AppSyncView;
  Runner?: DraftRunner;
}

export function AppsPage({ workspace, hub, Runner }: AppsPageProps) {
  const location = useLocation();
  const navigate = useNavigate();
  const info = parseWorkspaceRoute(location.pathname);
  const route = appsRouteState(workspace.id, info.appsView, location.search);
  const name = info.appsDetailName;
  const [omni, setOmni] = useState('');
  const [newOpen, setNewOpen] = useState(route.newOpen);

  useEffect(() => {
    if (route.redirect) navigate(route.redirect, { replace: true });
  }, [route.redirect, navigate]);
  useEffect(() => {
    if (route.view !== 'library') setNewOpen(false);
    else if (route.newOpen) setNewOpen(true);
  }, [route.view, route.newOpen, location.search]);

  if (route.view === 'build' && name) return <AppBuildPage key={name} workspace={workspace} hub={hub} appName={name} Runner={Runner} />;
  if (route.view === 'app' && name) return <AppPage key={name} workspace={workspace} hub={hub} appName={name} />;
  const gallery = route.view === 'gallery';
  return (
    <div className="tq-studio tq-studio-page tq-apps-page" data-apps-view={gallery ? 'gallery' : 'library'}>
        {gallery && <AppsBreadcrumb workspaceId={workspace.id} trail={[{ label: 'Gallery' }]} />}
        <AppsHeader workspace={workspace} view={gallery ? 'gallery' : 'library'} newOpen={newOpen} onToggleNew={() => setNewOpen((o) => !o)} omni={omni} onOmni={setOmni} />
        {gallery ? (
          <GalleryTab workspace={workspace} hub={hub} />
        ) : (
          <AppsLibrary
            workspace={workspace}
            hub={hub}
            newOpen={newOpen}
            onCloseNew={() => setNewOpen(false)}
            onBrowseGallery={() => navigate(appsBrowseHref(workspace.id))}
            omni={omni}
            initialDoor={route.door}
          />
        )}
    </div>
  );
}

export function AppsHeader({
  workspace,
  view,
  newOpen,
  onToggleNew,
  omni,
  onOmni,
}: {
  workspace: WorkspaceRecord;
  view: AppsView;
  newOpen?: boolean;
  onToggleNew?: () => void;
  omni?: string;
  onOmni?: (text: string) => void;
}) {
  const navigate = useNavigate();
  const library = view === 'library';
  const doc = (path: string) => (e: MouseEvent) => {
    e.preventDefault();
    openDocsWindow(path);
  };
  return (
    <header className="tq-apps-header">
      <div>
        <h1>{library ? 'Apps' : 'Gallery'}</h1>
        {library && (
          <p className="tq-apps-header-links">
            <a href="/docs/apps" target="_blank" rel="noreferrer" onClick={doc('/docs/apps')}>
              How apps work
            </a>
            <a href="/docs/building-apps" target="_blank" rel="noreferrer" onClick={doc('/docs/building-apps')}>
              Build one
            </a>
          </p>
        )}
      </div>
      {library && (
        <div className="tq-apps-header-tools">
          <input
            className="tq-input"
            type="search"
            placeholder="Search apps and gallery…"
            aria-label="Search your apps and the gallery"
            value={omni ?? ''}
            onChange={(e) => onOmni?.(e.target.value)}
          />
          <button type="button" className="tq-btn tq-btn-secondary tq-btn-sm" onClick={() => navigate(appsBrowseHref(workspace.id))}>
            Gallery
          </button>
          <button type="button" className={newOpen ? 'tq-btn tq-btn-secondary tq-btn-sm' : 'tq-btn tq-btn-primary tq-btn-sm'} aria-expanded={!!newOpen} onClick={onToggleNew}>
            <Plus size={14} aria-hidden="true" /> New app
          </button>
        </div>
      )}
    </header>
  );
}

function useArrangement(workspaceId: string) {
  const sig = useSyncExternalStore(onAppOrderChange, appPrefsSignature, appPrefsSignature);
  return useMemo(
    () => ({ order: appOrderPref(null, workspaceId), hidden: new Set(hiddenAppsPref(null, workspaceId)), groups: appGroupsPref(null, workspaceId) }),
    // The signature stands for the three preferences read here.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [workspaceId, sig],
  );
}

export interface AppsLibraryProps {
  workspace: WorkspaceRecord;
  hub: WorkspaceHub & AppSyncView;
  newOpen: boolean;
  onCloseNew(): void;
  onBrowseGallery(): void;
  omni: string;
  initialDoor?: AddAppDoor | null;
}

export function AppsLibrary({ workspace, hub, newOpen, onCloseNew, onBrowseGallery, omni, initialDoor }: AppsLibraryProps) {
  const navigate = useNavigate();
  const fileOps = useWorkspaceFiles();
  const { user } = useAuth();
  const keyContext = useContext(WorkspaceKeyContext);
  const keyOpen = !!keyContext;
  const admin = isWorkspaceAdmin(workspace);
  const { apps, records, refresh } = useInstalledApps(hub);
  const names = useMemo(() => apps.map((a) => a.name), [apps]);
  const scopes = useAppScopes(workspace.id, keyContext?.orgKey ?? null, names, keyOpen);
  const people = useWorkspacePrincipals(workspace.id, keyOpen);
  const accessLoaded = keyOpen && scopes.loaded;
  const { order, hidden, groups } = useArrangement(workspace.id);
  const upstreamFor = useUpstreamUpdates(apps, records);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [renameText, setRenameText] = useState('');
  const renamingRef = useRef<string | null>(null);
  renamingRef.current = renaming;

  const visible = useMemo(() => apps.filter((a) => admin || scopes.canSee(a.name, user?.id)), [apps, admin, scopes, user?.id]);
  const search = omni.trim().toLowerCase();
  const shown = useMemo(
    () => (search ? visible.filter((a) => [a.displayName, a.name, a.galleryId].some((v) => (v ?? '').toLowerCase().includes(search))) : visible),
    [visible, search],
  );

  const storeOrder = (list: string[]) => {
    const whole = setAppOrder(workspace.id, list);
    if (user) apiClient.updatePreferences({ appOrder: whole }).catch(() => {});
  };
  const storeGroups = (next: AppGroup[]) => {
    const whole = setAppGroups(workspace.id, next);
    if (user) apiClient.updatePreferences({ appGroups: whole }).catch(() => {});
  };
  // Read afresh at each edit: a drag may carry several edits before a render.
  const edit = (e: GroupEdit) => {
    const next = editGroups(appGroupsPref(null, workspace.id), e);
    if (next) storeGroups(next);
    return next;
  };

  const onCreated = useCallback(
    (name: string, options?: { openBuild: true }) => {
      onCloseNew();
      refresh();
      navigate(options?.openBuild ? appBuildHref(workspace.id, name) : appHref(workspace.id, name));
    },
    [onCloseNew, refresh, navigate, workspace.id],
  );

  const labelCount = useMemo(() => {
    const counts = new Map<string, number>();
    for (const a of shown) counts.set(a.displayName || a.name, (counts.get(a.displayName || a.name) ?? 0) + 1);
    return counts;
  }, [shown]);

  const renderRow = (a: AppEntry) => {
    const record = records.get(a.name);
    const label = a.displayName || a.name;
    const versions = record ? Object.keys(record.versions).length : 0;
    const hosts = record ? appActiveHosts(record) : [];
    const upstream = upstreamFor(a);
    const published = record?.publishedAs;
    return (
      <div className={hidden.has(a.name) ? 'tq-apps-row tq-apps-row-hidden' : 'tq-apps-row'} data-app={a.name} data-hidden={hidden.has(a.name) || undefined}>
        {!search && shown.length > 1 && (
          <span className="tq-app-handle" title="Drag to reorder (the sidebar follows)">
            <GripVertical size={14} aria-hidden="true" />
          </span>
        )}
        <AppIcon icon={a.icon} name={label} seed={a.galleryId || a.name} color={a.color} size={22} />
        <Link to={appHref(workspace.id, a.name)} className="tq-apps-row-label" title={record ? appOriginTitle(record) : undefined}>
          {label}
        </Link>
        <span className="tq-muted" title={versions > 1 ? `${versions} versions` : undefined}>
          · {versionLabel(a.version)}
        </span>
        {(labelCount.get(label) ?? 0) > 1 && <span className="tq-mono tq-muted tq-apps-row-name">{a.name}</span>}
        {upstream && (
          <Link className="tq-chip tq-chip-warn" to={appHref(workspace.id, a.name) + '?tab=overview'} title={`The app you forked moved to v${upstream}`}>
            <ArrowUp size={11} aria-hidden="true" /> Update v{upstream}
          </Link>
        )}
        <span className="tq-apps-row-end">
          {hosts.length > 0 && (
            <span className="tq-chip" title={hostsSentence(hosts)}>
              {plural(hosts.length, 'host')}
            </span>
          )}
          {published && (
            <span className="tq-chip" title={`Published as @${published.handle}/${published.slug} · ${published.versions.map((v) => 'v' + v).join(', ')}`}>
              published
            </span>
          )}
          {accessLoaded && <AccessBadge access={scopes.byApp.get(a.name) ?? null} nameOf={people.nameOf} />}
          <Link to={appHref(workspace.id, a.name)} title={`Manage ${label}`} aria-label={`Manage ${label}`} className="tq-apps-row-chevron">
            <ChevronRight size={15} aria-hidden="true" />
          </Link>
        </span>
      </div>
    );
  };

  let body;
  if (apps.length === 0 && !search) {
    body = (
      <div className="tq-apps-empty">
        <p>No apps in this workspace yet.</p>
        <p className="tq-muted">An app owns its folder, reads Shared Files, and keeps every version you push.</p>
        <div className="tq-apps-empty-actions">
          <button type="button" className="tq-btn tq-btn-secondary tq-btn-sm" onClick={onBrowseGallery}>
            Fork from the gallery
          </button>
          <button type="button" className="tq-btn tq-btn-secondary tq-btn-sm" onClick={() => navigate(appsHref(workspace.id, { new: '1', door: 'agent' }), { replace: true })}>
            Have an agent write one
          </button>
          <button type="button" className="tq-btn tq-btn-secondary tq-btn-sm" onClick={() => navigate(appsHref(workspace.id, { new: '1', door: 'start' }), { replace: true })}>
            Start one yourself
          </button>
        </div>
      </div>
    );
  } else if (shown.length === 0) {
    body = <p className="tq-muted">None of your apps match “{omni.trim()}”.</p>;
  } else {
    body = (
      <AppsBoard
        workspaceId={workspace.id}
        apps={shown}
        groups={groups}
        searching={!!search}
        order={order}
        renaming={renaming}
        renameText={renameText}
        onRenameStart={(id, name) => {
          setRenaming(id);
          setRenameText(name);
        }}
        onRenameText={setRenameText}
        onRenameCommit={(id) => {
          // Enter commits and the field then loses focus: the second commit finds nothing to do.
          if (renamingRef.current !== id) return;
          edit({ kind: 'rename', id, text: renameText });
          renamingRef.current = null;
          setRenaming(null);
        }}
        onRenameCancel={() => {
          renamingRef.current = null;
          setRenaming(null);
        }}
        onDelete={(id) => edit({ kind: 'remove', id })}
        onSortGroup={(id, list) => edit({ kind: 'sort', id, names: list })}
        onSortLoose={storeOrder}
        onMoveApp={(name, group, index) => edit({ kind: 'move', name, group, index })}
        onReorderGroups={(ids) => edit({ kind: 'reorder', ids })}
        onNewGroup={() => {
          const next = edit({ kind: 'new' });
          const added = next?.[next.length - 1];
          if (added) {
            setRenaming(added.id);
            setRenameText('');
          }
        }}
        renderRow={renderRow}
      />
    );
  }

  return (
    <div className="tq-apps-library">
      {newOpen && (
        <AddAppDialog key={initialDoor ?? ''} workspace={workspace} fileOps={fileOps} hub={hub} initialDoor={initialDoor} onCreated={onCreated} onClose={onCloseNew} />
      )}
      <ForkLinkSection workspace={workspace} hub={hub} onForked={refresh} />
      {body}
      {search && <GallerySearch workspace={workspace} hub={hub} text={omni} />}
    </div>
  );
}
