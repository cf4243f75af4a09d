// The home of one installed app in a workspace: who it is and where it came
// from, its versions with the draft, who can see it, and its data. From here
// a person opens or builds it, deletes versions, resets its data, deletes it
// and hides it from their own sidebar; and its gallery parts: publishing and
// unlisting a version, and a fork's newer upstream version to compare and take.

import { CircleArrowUp, Eye, EyeOff } from 'lucide-react';
import { useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';
import {
  deleteAppVersion,
  clearAppData,
  savedVersions,
  uninstallApp,
  versionLabel,
  versionSizes,
  type AppRecord,
  type AppSyncView,
} from '../../shared/app-install.ts';
import { appActiveHosts, appDataPrefix } from '../../shared/app-scope.ts';
import { useAppScopes } from '../apps/app-scopes.ts';
import { appPrefsSignature, hiddenAppsPref, onAppOrderChange, setAppHidden } from '../apps/arrangement.ts';
import { useAppFileEntries, useAppRecord } from '../apps/installed-apps.ts';
import { AccessBadge } from '../access/AccessBadge.tsx';
import { AppAccessEditor } from '../access/AppAccessEditor.tsx';
import { useWorkspacePrincipals } from '../access/principals.ts';
import { AppIcon } from '../apps/AppIcon.tsx';
import { useAuth } from '../auth/auth-context.tsx';
import { useForkFlow } from '../gallery/fork.tsx';
import { PublishDialog, UnlistVersionDialog, unlistVersion } from '../gallery/PublishDialog.tsx';
import { UpstreamPanel, isUntouchedFork, useUpstreamUpdates } from '../gallery/upstream.tsx';
import { useWorkspaceHandle } from '../gallery/handle.ts';
import { useGalleryVisibility } from '../gallery/visibility.ts';
import { apiClient, errorText, plural } from '../lib/api.ts';
import { appBuildHref, appRunHref, appsHref, fileHref } from '../routes/links.ts';
import { ConfirmDialog } from '../shell/components/ConfirmDialog.tsx';
import { WorkspaceKeyContext, useWorkspaceFiles, type WorkspaceHub } from '../workspace/context.tsx';
import { forgetAppStorage } from '../apps/app-storage.ts';
import { isWorkspaceAdmin, type WorkspaceRecord } from '../workspaces/records.ts';
import { HostsLine } from '../gallery/hosts-line.tsx';
import { AppsBreadcrumb, appSourceLabel } from './parts.tsx';
import { VersionList } from './VersionList.tsx';
import './studio.css';

export const APP_PAGE_TABS = ['versions', 'overview', 'access', 'data'] as const;
export type AppPageTab = (typeof APP_PAGE_TABS)[number];
const TAB_LABELS: Record<AppPageTab, string> = { versions: 'Versions', overview: 'Overview', access: 'Access', data: 'Data' };
export const DATA_LIST_LIMIT = 12;

export function tabFromQuery(search: string): AppPageTab {
  const t = new URLSearchParams(search).get('tab');
  return (APP_PAGE_TABS as readonly string[]).includes(t ?? '') ? (t as AppPageTab) : 'versions';
}

/** The query after choosing a tab: "versions" is the page's default and is written by leaving the key out. */
export function queryForTab(search: string, tab: AppPageTab): string {
  const q = new URLSearchParams(search);
  if (tab === 'versions') q.delete('tab');
  else q.set('tab', tab);
  const s = q.toString();
  return s ? '?' + s : '';
}

/** The first data paths to list, and how many more there are. */
export function dataListing(paths: readonly string[]): { shown: string[]; more: number } {
  return { shown: paths.slice(0, DATA_LIST_LIMIT), more: Math.max(0, paths.length - DATA_LIST_LIMIT) };
}

/** The delete-a-version text's first sentence ending, which says what the app opens afterwards. */
export function deleteVersionOutcome(record: Pick<AppRecord, 'versions' | 'version'>, version: string): string | null {
  const saved = savedVersions(record);
  if (version === record.version && saved.length > 1) return saved.find((v) => v !== version) ?? null;
  return null;
}

export interface AppPageProps {
  workspace: { id: string; name: string; role?: unknown; slug?: string | null };
  hub: WorkspaceHub & AppSyncView;
  appName: string;
}

function useHiddenApps(workspaceId: string): Set<string> {
  const [sig, setSig] = useState(appPrefsSignature);
  useEffect(() => onAppOrderChange(() => setSig(appPrefsSignature())), []);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => new Set(hiddenAppsPref(null, workspaceId)), [workspaceId, sig]);
}

export function AppPage({ workspace, hub, appName }: AppPageProps) {
  const fileOps = useWorkspaceFiles();
  const navigate = useNavigate();
  const location = useLocation();
  const { user } = useAuth();
  const keyContext = useContext(WorkspaceKeyContext);
  const keyOpen = !!keyContext;
  const isAdmin = isWorkspaceAdmin(workspace);
  const { app, record, missing, apps, records, refresh } = useAppRecord(hub, appName);
  const names = useMemo(() => apps.map((a) => a.name), [apps]);
  const scopes = useAppScopes(workspace.id, keyContext?.orgKey ?? null, names, keyOpen);
  const people = useWorkspacePrincipals(workspace.id, keyOpen);
  const hidden = useHiddenApps(workspace.id);
  const tab = tabFromQuery(location.search);

  const [error, setError] = useState('');
  const [confirmVersion, setConfirmVersion] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [alsoData, setAlsoData] = useState(false);
  const [confirmReset, setConfirmReset] = useState(false);
  const [working, setWorking] = useState(false);
  const [publishing, setPublishing] = useState<string | null>(null);
  const [unlistAsk, setUnlistAsk] = useState<string | null>(null);
  const [unlisting, setUnlisting] = useState<string | null>(null);

  const upstreamFor = useUpstreamUpdates(apps, records);
  const upstream = app ? upstreamFor(app) : null;
  // The fork flow only needs the workspace's id.
  const fork = useForkFlow(workspace as WorkspaceRecord, hub, refresh);
  const visibility = useGalleryVisibility(record?.publishedAs);
  const handle = useWorkspaceHandle(workspace, isAdmin);

  // The file facts follow the app's folder, which changes with every write here.
  const entries = useAppFileEntries(hub, appName);
  const facts = useMemo(() => {
    const dataPrefix = appDataPrefix(appName);
    const draftPrefix = appDataPrefix(appName, { draft: true });
    return {
      sizes: versionSizes(appName, entries),
      data: entries.filter((e) => e.path.startsWith(dataPrefix)).map((e) => e.path),
      draftData: entries.filter((e) => e.path.startsWith(draftPrefix)).map((e) => e.path),
    };
  }, [entries, appName]);

  const chooseTab = (t: AppPageTab) => navigate({ pathname: location.pathname, search: queryForTab(location.search, t) }, { replace: true });

  const label = app?.displayName || app?.name || appName;

  const deleteVersion = useCallback(async (version: string) => {
    setWorking(true);
    setError('');
    try {
      await deleteAppVersion(fileOps, appName, version);
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : 'Could not delete that version.');
    } finally {
      setWorking(false);
      setConfirmVersion(null);
      refresh();
    }
  }, [fileOps, appName, refresh]);

  const deleteApp = useCallback(async () => {
    setWorking(true);
    try {
      const galleryId = record?.galleryId ?? app?.galleryId ?? null;
      await uninstallApp(fileOps, hub, appName, alsoData);
      void forgetAppStorage(workspace.id, appName);
      // The gallery's fork count is bookkeeping only: its failure changes nothing here.
      if (galleryId) void apiClient.galleryRecordForkRemoved(galleryId, workspace.id).catch(() => {});
      setConfirmDelete(false);
      navigate(appsHref(workspace.id), { replace: true });
    } catch (e) {
      setConfirmDelete(false);
      setError(errorText(e, 'Could not delete the app.'));
    } finally {
      setWorking(false);
    }
  }, [fileOps, hub, appName, alsoData, navigate, workspace.id, record, app]);

  const resetData = useCallback(async () => {
    setWorking(true);
    try {
      await clearAppData(fileOps, hub, appName);
    } catch (e) {
      setError(errorText(e, 'Could not reset the app’s data.'));
    } finally {
      setWorking(false);
      setConfirmReset(false);
      refresh();
    }
  }, [fileOps, hub, appName, refresh]);

  const unlist = useCallback(
    async (version: string) => {
      if (!record) return;
      setUnlisting(version);
      setError('');
      try {
        await unlistVersion(fileOps, record, version);
      } catch (e) {
        setError(errorText(e, 'Could not unlist that version.'));
      } finally {
        setUnlisting(null);
        setUnlistAsk(null);
        refresh();
      }
    },
    [fileOps, record, refresh],
  );

  const toggleHidden = () => {
    const map = setAppHidden(workspace.id, appName, !hidden.has(appName));
    if (user) apiClient.updatePreferences({ appHidden: map }).catch(() => undefined);
  };

  if (!app) {
    return (
      <div className="tq-studio tq-studio-page">
        <AppsBreadcrumb workspaceId={workspace.id} trail={[{ label: appName }]} />
        {missing ? (
          <div className="tq-studio-missing">
            No app called <code>{appName}</code> in {workspace.name}. <Link to={appsHref(workspace.id)}>Back to Apps</Link>
          </div>
        ) : (
          <p>Loading…</p>
        )}
      </div>
    );
  }

  const saved = record ? savedVersions(record) : [];
  const access = scopes.byApp.get(appName) ?? null;
  const scopesReady = keyOpen && scopes.loaded;
  const listing = dataListing(facts.data);
  const pendingOutcome = record && confirmVersion ? deleteVersionOutcome(record, confirmVersion) : null;
  const published = !!(record?.publishedAs && confirmVersion && record.publishedAs.versions?.includes(confirmVersion));

  let body: ReactNode;
  if (tab === 'versions') {
    body = record ? (
      <VersionList
        workspaceId={workspace.id}
        record={record}
        sizes={facts.sizes}
        canPublish={isAdmin && !!handle}
        handleMissing={isAdmin && !handle}
        visibility={visibility}
        onPublish={setPublishing}
        onUnlist={setUnlistAsk}
        unlisting={unlisting}
        onDelete={isAdmin ? setConfirmVersion : undefined}
      />
    ) : (
      <p>No install record for this app yet.</p>
    );
  } else if (tab === 'overview' && upstream && record?.galleryId) {
    const galleryId = record.galleryId;
    body = (
      <UpstreamPanel
        record={record}
        galleryId={galleryId}
        upstreamVersion={upstream}
        canTake={isAdmin && isUntouchedFork(record)}
        taking={fork.busy !== null}
        onTake={() => void fork.prepare(galleryId, upstream)}
      />
    );
  } else if (tab === 'overview') {
    body = (
      <p>
        Nothing needs your attention on this app.
        {isAdmin && (
          <>
            {' '}
            Publishing lives on <strong>Versions</strong> now: it is per version (an app can open one version while the gallery offers another), so the control is on the version it publishes.
          </>
        )}
      </p>
    );
  } else if (tab === 'access') {
    body = (
      <>
        {isAdmin && scopesReady ? (
          <AppAccessEditor workspace={workspace} appName={appName} appDisplayName={label} hub={hub} access={access} principals={people.principals} />
        ) : (
          <p>{keyOpen ? 'Only workspace admins can change who can see an app.' : 'Who can see an app is decided once the workspace’s key is open.'}</p>
        )}
        <div className="tq-studio-box" data-box="sidebar">
          <h3>In your sidebar</h3>
          <p>Only affects you. Hiding {label} leaves it in the workspace and on the Apps list; other people keep their own sidebar.</p>
          <button type="button" className="tq-btn tq-btn-secondary tq-btn-sm" onClick={toggleHidden}>
            {hidden.has(appName) ? (
              <>
                <EyeOff size={13} aria-hidden="true" /> Show in my sidebar
              </>
            ) : (
              <>
                <Eye size={13} aria-hidden="true" /> Hide from my sidebar
              </>
            )}
          </button>
        </div>
      </>
    );
  } else {
    body = (
      <>
        <div className="tq-studio-box" data-box="data">
          <h3>{label}’s files</h3>
          <p>
            Plain files in <code>_tqApps/{appName}/data/</code>. Yours to open, edit, or take somewhere else; the app has no other copy.
          </p>
          {facts.draftData.length > 0 && (
            <p>
              The open draft has its own copy of these, in draft-data/ ({plural(facts.draftData.length, 'file')}). Nothing it writes reaches the files above, and the copy goes when the draft is saved or thrown away.
            </p>
          )}
          {facts.data.length === 0 ? (
            <p style={{ color: 'var(--tq-fg-3)' }}>It hasn’t written anything yet.</p>
          ) : (
            <ul style={{ margin: 0, paddingLeft: 18, font: 'var(--tq-fz-meta) var(--tq-mono)' }}>
              {listing.shown.map((p) => (
                <li key={p}>
                  <Link to={fileHref(workspace.id, p)} title={p}>
                    {p.slice(appDataPrefix(appName).length)}
                  </Link>
                </li>
              ))}
              {listing.more > 0 && <li style={{ listStyle: 'none' }}>…and {listing.more} more</li>}
            </ul>
          )}
        </div>
        {isAdmin && (
          <div className="tq-studio-box tq-danger" data-box="destructive">
            <h3>Destructive</h3>
            <p>Both are one-way, which is why they live here and not on the Apps list.</p>
            <div style={{ display: 'flex', gap: 8 }}>
              <button type="button" className="tq-btn tq-btn-secondary tq-btn-sm tq-btn-danger" onClick={() => setConfirmReset(true)}>
                Reset {label}’s data…
              </button>
              <button
                type="button"
                className="tq-btn tq-btn-secondary tq-btn-sm tq-btn-danger"
                onClick={() => {
                  setAlsoData(false);
                  setConfirmDelete(true);
                }}
              >
                Delete {label}…
              </button>
            </div>
          </div>
        )}
      </>
    );
  }

  return (
    <div className="tq-studio tq-studio-page" data-app-page={appName}>
      <AppsBreadcrumb workspaceId={workspace.id} trail={[{ label }]} />
      <header style={{ display: 'flex', gap: 14, alignItems: 'flex-start' }}>
        <AppIcon icon={app.icon} name={label} seed={app.galleryId || app.name} color={app.color} size={40} />
        <div style={{ flex: 1, minWidth: 0 }}>
          <div style={{ display: 'flex', alignItems: 'center', gap: 8, flexWrap: 'wrap' }}>
            <h1 style={{ margin: 0, fontSize: 20 }}>{label}</h1>
            <span className="tq-studio-chip" data-current-version>{versionLabel(app.version)}</span>
            {scopesReady && <AccessBadge access={access} nameOf={people.nameOf} />}
            {upstream && (
              <button type="button" className="tq-studio-chip tq-chip-warn" data-upstream-chip title={`The app you forked moved to v${upstream}`} onClick={() => chooseTab('overview')}>
                <CircleArrowUp size={12} aria-hidden="true" /> Upstream v{upstream}
              </button>
            )}
          </div>
          <div style={{ font: 'var(--tq-fz-meta) var(--tq-mono)', color: 'var(--tq-fg-3)', margin: '4px 0' }}>
            {appSourceLabel(app)} · _tqApps/{appName}/ {record?.publishedAs ? `· published as @${record.publishedAs.handle}/${record.publishedAs.slug}` : ''}
          </div>
          <HostsLine hosts={record ? appActiveHosts(record) : []} />
        </div>
        <div style={{ display: 'flex', gap: 8 }}>
          <Link className="tq-btn tq-btn-primary tq-btn-sm" to={appRunHref(workspace.id, appName)}>
            Open
          </Link>
          <Link className="tq-btn tq-btn-secondary tq-btn-sm" to={appBuildHref(workspace.id, appName)}>
            Build
          </Link>
        </div>
      </header>
      {(error || fork.error) && (
        <p role="alert" className="tq-studio-error">
          {error || fork.error}
        </p>
      )}
      <div role="tablist" className="tq-studio-tabs">
        {APP_PAGE_TABS.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} onClick={() => chooseTab(t)}>
            {TAB_LABELS[t]}
            {t === 'versions' && saved.length > 1 ? ` ${saved.length}` : ''}
          </button>
        ))}
      </div>
      <div role="tabpanel">{body}</div>

      {fork.dialog}
      {publishing && record && (
        <PublishDialog
          workspace={{ id: workspace.id, slug: handle }}
          record={record}
          version={publishing}
          fileOps={fileOps}
          onPublished={() => {
            setPublishing(null);
            refresh();
          }}
          onClose={() => setPublishing(null)}
        />
      )}
      {unlistAsk && record?.publishedAs && (
        <UnlistVersionDialog record={record} version={unlistAsk} busy={unlisting === unlistAsk} onConfirm={() => void unlist(unlistAsk)} onCancel={() => unlisting === null && setUnlistAsk(null)} />
      )}
      {confirmVersion && record && (
        <ConfirmDialog title={`Delete v${confirmVersion}?`} confirmLabel="Delete version" tone="danger" busy={working} onCancel={() => !working && setConfirmVersion(null)} onConfirm={() => void deleteVersion(confirmVersion)}>
          <p>
            Deletes v{confirmVersion}’s code from <strong>{workspace.name}</strong>, on every device that syncs it.{' '}
            {pendingOutcome ? `${label}’s other versions and its data are untouched, and it goes back to opening v${pendingOutcome}.` : `${label}’s other versions and its data are untouched.`}
          </p>
          {published && (
            <p>This version is in the gallery, and stays there, because the gallery keeps its own copy of the bytes. Unlist it from this list if you want it gone from there too.</p>
          )}
          <p>Nothing is kept: opening this version again would mean saving it again.</p>
        </ConfirmDialog>
      )}
      {confirmDelete && (
        <ConfirmDialog title="Delete this app?" confirmLabel="Delete" tone="danger" busy={working} onCancel={() => !working && setConfirmDelete(false)} onConfirm={() => void deleteApp()}>
          <p>
            Delete <strong>{label}</strong> and its version history from this workspace. By default its data files stay, so forking it again picks them back up.
          </p>
          <label style={{ display: 'flex', gap: 6, alignItems: 'flex-start' }}>
            <input type="checkbox" checked={alsoData} onChange={(e) => setAlsoData(e.target.checked)} />
            <span>
              Also delete this app's data. Frees the storage it uses but <strong>can't be undone</strong>.
            </span>
          </label>
        </ConfirmDialog>
      )}
      {confirmReset && (
        <ConfirmDialog title="Reset this app's data?" confirmLabel="Reset data" tone="danger" busy={working} onCancel={() => !working && setConfirmReset(false)} onConfirm={() => void resetData()}>
          <p>
            Delete all of {label}'s data files from <strong>{workspace.name}</strong>, for everyone in the workspace and on every device that syncs it. The app and its versions stay; it starts again with no data.
          </p>
          <p>
            This can't be <strong>undone</strong>, and nobody in the workspace keeps a copy.
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}
