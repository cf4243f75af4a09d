// Forking from the gallery: the confirmation every fork passes through (the
// network line first), the workspace's gallery view, and the hand-off routes
// that links from outside open.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { Navigate, useLocation, useSearchParams } from 'react-router';
import { findAppByGalleryId, listInstalledApps, watchAppRecords, type AppSyncView } from '../../shared/app-install.ts';
import { forkFromGallery, type InstallManifest } from '../../shared/fork-assets.ts';
import type { AppFileAccess } from '../../shared/install-assets.ts';
import { localInstallName } from '../../shared/gallery.ts';
import { apiClient, errorText, getServerUrl, httpFetch } from '../lib/api';
import { useAuth } from '../auth/auth-context';
import { appsBrowseHref, appsHref } from '../routes/links';
import { ConfirmDialog } from '../shell/components/ConfirmDialog';
import { isWorkspaceAdmin, normalizeWorkspaces, orderById, workspaceOrderPref, type WorkspaceRecord } from '../workspaces/records';
import { useWorkspaceFiles } from '../workspace/context';
import { GalleryBoard } from './GalleryBoard';
import { GalleryDetailModal } from './GalleryDetail';
import { HostsLine } from './hosts-line';
import type { GalleryListing } from './types.ts';

export interface ForkTarget {
  id: string;
  displayName: string;
  origin?: string;
  version: string;
  hosts: string[];
  folder: string;
  ontoExisting: boolean;
}

/** What a confirmation shows for an install manifest, landing next to an earlier fork of the same app. */
export function forkTargetFor(manifest: InstallManifest, existingFolder: string | null): ForkTarget {
  return {
    id: manifest.id,
    displayName: manifest.displayName || manifest.slug,
    origin: `@${manifest.handle}/${manifest.slug}`,
    version: manifest.version,
    hosts: Array.isArray(manifest.hosts) ? manifest.hosts : [],
    folder: existingFolder ?? localInstallName(manifest.handle, manifest.slug),
    ontoExisting: existingFolder !== null,
  };
}

/** The gallery fork through this client's service calls and fetch. */
export function forkIntoWorkspace(fileOps: AppFileAccess, galleryId: string, version: string | null, workspaceId: string | null, folder: string | null) {
  return forkFromGallery(
    fileOps,
    {
      installManifest: (id, v) => apiClient.galleryInstallManifest(id, v) as Promise<InstallManifest>,
      fetch: (url) => httpFetch(url, { method: 'GET', cache: 'no-store' } as never) as never,
      recordFork: (id, ws) => apiClient.galleryRecordFork(id, ws),
    },
    getServerUrl(),
    galleryId,
    version,
    workspaceId,
    folder,
  );
}

/** The gallery ids of the workspace's installed apps, following the install records. */
export function useInstalledGalleryIds(hub: AppSyncView): Set<string> {
  const read = useCallback(() => new Set(listInstalledApps(hub).flatMap((a) => (a.galleryId ? [a.galleryId] : []))), [hub]);
  const [ids, setIds] = useState(read);
  useEffect(() => {
    const update = () =>
      setIds((old) => {
        const next = read();
        return next.size === old.size && [...next].every((x) => old.has(x)) ? old : next;
      });
    update();
    return watchAppRecords(hub, update);
  }, [hub, read]);
  return ids;
}

export const SANDBOX_WITH_HOSTS =
  'The sandbox lets this app reach exactly these origins and nothing else. Your files never leave the workspace unless the app sends them there.';
export const SANDBOX_NO_HOSTS = 'The sandbox gives this app no network at all. It reads and writes its own folder in this workspace and nothing more.';

export function ForkConfirmDialog({
  target,
  busy,
  onConfirm,
  onCancel,
  confirmLabel,
  warnings = [],
}: {
  target: ForkTarget;
  busy: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  confirmLabel?: string;
  /** What the copy will lack (files the page names that were not fetched), said before anything lands. */
  warnings?: readonly string[];
}) {
  const onto = target.ontoExisting;
  return (
    <ConfirmDialog
      title={onto ? `Take v${target.version} of ${target.displayName}?` : `Fork ${target.displayName}?`}
      confirmLabel={confirmLabel ?? (onto ? `Take v${target.version}` : 'Fork')}
      busy={busy}
      onConfirm={onConfirm}
      onCancel={onCancel}
    >
      <div className="tq-gallery-hosts-box">
        <HostsLine hosts={target.hosts} emphasize />
        <p className="tq-muted">{target.hosts.length ? SANDBOX_WITH_HOSTS : SANDBOX_NO_HOSTS}</p>
      </div>
      <dl className="tq-gallery-dl">
        {target.origin && (
          <div>
            <dt>From</dt>
            <dd>{target.origin}</dd>
          </div>
        )}
        <div>
          <dt>Version</dt>
          <dd>v{target.version}</dd>
        </div>
        <div>
          <dt>Lands in</dt>
          <dd className="tq-mono">_tqApps/{target.folder}/</dd>
        </div>
      </dl>
      {warnings.length > 0 && (
        <div className="tq-gallery-warnings" role="alert">
          <strong>{warnings.length === 1 ? 'One thing will not come along:' : `${warnings.length} things will not come along:`}</strong>
          <ul>
            {warnings.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        </div>
      )}
      <p>
        {onto
          ? 'Your data stays where it is. The current version stays in the history, so you can go back.'
          : 'The copy is yours: it runs from this workspace at this version until you change it. If the original moves on, you’ll see what changed; nothing is ever applied for you.'}
      </p>
    </ConfirmDialog>
  );
}

/** Preparing and confirming a fork: shared by the gallery view, the library and the app page. */
export function useForkFlow(workspace: WorkspaceRecord, hub: AppSyncView, onForked?: () => void) {
  const fileOps = useWorkspaceFiles();
  const [target, setTarget] = useState<ForkTarget | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const prepare = async (id: string, version?: string) => {
    setError(null);
    setBusy(id);
    try {
      const manifest = (await apiClient.galleryInstallManifest(id, version)) as InstallManifest;
      setTarget(forkTargetFor(manifest, findAppByGalleryId(hub, id)));
    } catch (e) {
      setError(errorText(e, 'Could not load that app.'));
    } finally {
      setBusy(null);
    }
  };
  const confirm = async () => {
    if (!target) return;
    setBusy(target.id);
    try {
      await forkIntoWorkspace(fileOps, target.id, target.version, workspace.id, target.folder);
      setTarget(null);
      onForked?.();
    } catch (e) {
      setTarget(null);
      setError(errorText(e, 'Fork failed.'));
    } finally {
      setBusy(null);
    }
  };
  const dialog = target ? <ForkConfirmDialog target={target} busy={busy === target.id} onConfirm={() => void confirm()} onCancel={() => setTarget(null)} /> : null;
  return { prepare, dialog, error, busy };
}

/** A gallery app's detail, whose Fork (for admins) closes it and starts the fork flow. */
export function ForkableDetail({ id, forked, onClose, onFork }: { id: string; forked: boolean; onClose: () => void; onFork?: (id: string) => unknown }) {
  return (
    <GalleryDetailModal
      id={id}
      onClose={onClose}
      forked={forked}
      onFork={
        onFork
          ? (d) => {
              onClose();
              void onFork(d.id);
            }
          : undefined
      }
    />
  );
}

export function GalleryTab({ workspace, hub }: { workspace: WorkspaceRecord; hub: AppSyncView }) {
  const [params] = useSearchParams();
  const installed = useInstalledGalleryIds(hub);
  const admin = isWorkspaceAdmin(workspace);
  const fork = useForkFlow(workspace, hub);
  const [open, setOpen] = useState<string | null>(null);
  return (
    <section className="tq-gallery-tab">
      <p>
        Apps people chose to make public, to fork. A fork is your own copy in <b>{workspace.name}</b>: it runs from here at the version you took, you can
        change it, and you’ll see when the original moves. Every app says what it talks to before it lands.
      </p>
      {fork.error && <p className="tq-error">{fork.error}</p>}
      <GalleryBoard
        includeMine
        initialSearch={params.get('q')}
        initialTag={params.get('tag')}
        installedIds={installed}
        installedFirst
        showStateFilter
        onOpen={(a: GalleryListing) => setOpen(a.id)}
        onInstall={admin ? (a: GalleryListing) => fork.prepare(a.id) : undefined}
        installLabelFor={admin ? () => 'Fork again' : undefined}
      />
      {fork.dialog}
      {open && <ForkableDetail id={open} forked={installed.has(open)} onClose={() => setOpen(null)} onFork={admin ? fork.prepare : undefined} />}
    </section>
  );
}

/** Where "/builder" and "/library" send a signed-in person, with the link's query carried over. */
export function handoffTarget(view: 'library' | 'gallery', query: URLSearchParams, workspaces: readonly { id: string }[]): string | null {
  if (workspaces.length === 0) return null;
  const wanted = query.get('ws');
  const ws = workspaces.find((w) => w.id === wanted) ?? workspaces[0];
  const carried: Record<string, string> = {};
  const fork = query.get('fork') || query.get('install');
  if (fork) carried.fork = fork;
  for (const k of ['tag', 'q']) {
    const v = query.get(k);
    if (v) carried[k] = v;
  }
  return view === 'library' ? appsHref(ws.id, carried) : appsBrowseHref(ws.id, carried);
}

export function GalleryHandoff({ view }: { view: 'library' | 'gallery' }) {
  const { user, loading } = useAuth();
  const location = useLocation();
  const query = useMemo(() => new URLSearchParams(location.search), [location.search]);
  // The person's workspaces as the service lists them now: a cached list could
  // send someone who just joined a workspace to make a new one.
  const [workspaces, setWorkspaces] = useState<{ id: string }[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!user) return;
    let live = true;
    apiClient.listWorkspaces().then(
      // In the person's own order, as the switcher shows them: the first is
      // the one they put first, not the service's oldest.
      (list) => live && setWorkspaces(orderById(normalizeWorkspaces(Array.isArray(list) ? list : []), workspaceOrderPref(user.preferences ?? null))),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [user]);
  if (loading) return null;
  if (!user) return <Navigate to="/" replace />;
  if (failed) return <p className="tq-error tq-notice">Could not load your workspaces.</p>;
  if (workspaces === null) return null;
  const to = handoffTarget(view, query, workspaces);
  return <Navigate to={to ?? '/new/workspace'} replace />;
}
