// The section of a fork link, which the library shows above its apps, and
// the title that tells where an installed app came from.

import { useEffect, useMemo, useState } from 'react';
import { useSearchParams } from 'react-router';
import type { AppRecord, AppSyncView } from '../../shared/app-install.ts';
import { apiClient } from '../lib/api';
import { isWorkspaceAdmin, type WorkspaceRecord } from '../workspaces/records';
import { GalleryAppCard } from './GalleryBoard';
import { GalleryDetailModal } from './GalleryDetail';
import { useForkFlow, useInstalledGalleryIds } from './fork';
import type { GalleryListing } from './types.ts';

export function appOriginTitle(record: AppRecord): string {
  if (record.galleryId) return `Forked from the gallery · ${record.galleryId}`;
  if (/^https?:\/\//.test(record.source)) return `Forked from ${record.source}`;
  return `Written here · _tqApps/${record.name}/`;
}

export function ForkLinkSection({ workspace, hub, onForked }: { workspace: WorkspaceRecord; hub: AppSyncView; onForked?: () => void }) {
  const [params, setParams] = useSearchParams();
  const id = params.get('fork') || params.get('install');
  const installed = useInstalledGalleryIds(hub);
  const admin = isWorkspaceAdmin(workspace);
  const fork = useForkFlow(workspace, hub, () => {
    // The library lists the new app now, not only once its record's text arrives.
    onForked?.();
    const next = new URLSearchParams(params);
    next.delete('fork');
    next.delete('install');
    setParams(next, { replace: true });
  });
  const [app, setApp] = useState<GalleryListing | null>(null);
  const [failed, setFailed] = useState(false);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!id) return;
    let live = true;
    setApp(null);
    setFailed(false);
    apiClient.galleryDetail(id).then(
      (d) => live && setApp(d as GalleryListing),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [id]);
  const isInstalled = useMemo(() => !!id && installed.has(id), [id, installed]);
  if (!id) return null;
  return (
    <section className="tq-gallery-link">
      <h2 className="tq-page-title">From your link</h2>
      {!admin && <p className="tq-muted">Only workspace admins can fork apps into this workspace. Ask an admin, or open one of your own workspaces.</p>}
      {failed ? (
        <p className="tq-error">Could not load the app from your link.</p>
      ) : !app ? (
        <p className="tq-muted">Loading…</p>
      ) : (
        <GalleryAppCard
          app={app}
          installed={isInstalled}
          installing={fork.busy === app.id}
          installLabel={isInstalled ? 'Fork again' : undefined}
          onOpen={() => setOpen(true)}
          onInstall={admin ? () => void fork.prepare(app.id) : undefined}
        />
      )}
      {fork.error && <p className="tq-error">{fork.error}</p>}
      {fork.dialog}
      {open && app && <GalleryDetailModal id={app.id} onClose={() => setOpen(false)} forked={isInstalled} onFork={admin ? () => (setOpen(false), void fork.prepare(app.id)) : undefined} />}
    </section>
  );
}
