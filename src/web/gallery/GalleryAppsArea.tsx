// The gallery's part of the apps library: each installed app with a gallery
// act to take or to see, with its saved versions and their gallery controls
// (publish, unlist, the markers) and the upstream offer of a fork; and the
// section of a fork link, which the library shows above its apps.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { useSearchParams } from 'react-router';
import { ArrowUp } from 'lucide-react';
import {
  listInstalledApps,
  readAppRecord,
  savedVersions,
  compareSemver,
  watchAppRecords,
  type AppEntry,
  type AppRecord,
  type AppSyncView,
} from '../../shared/app-install.ts';
import { appActiveHosts } from '../../shared/app-scope.ts';
import { apiClient, plural } from '../lib/api';
import { AppIcon } from '../apps/AppIcon';
import { Button } from '../shell/components/Button';
import { isWorkspaceAdmin, type WorkspaceRecord } from '../workspaces/records';
import { useWorkspaceFiles } from '../workspace/context';
import { GalleryAppCard } from './GalleryBoard';
import { GalleryDetailModal } from './GalleryDetail';
import { useForkFlow, useInstalledGalleryIds } from './fork';
import { hostsSentence } from './hosts-line';
import { PublishDialog, UnlistVersionDialog } from './PublishDialog';
import { canPublish } from './publish.ts';
import { UpstreamPanel, isUntouchedFork, useUpstreamUpdates } from './upstream';
import type { GalleryListing } from './types.ts';

function useInstalled(hub: AppSyncView): { apps: AppEntry[]; records: Map<string, AppRecord | null> } {
  const read = useCallback(() => {
    const apps = listInstalledApps(hub);
    return { apps, records: new Map(apps.map((a) => [a.name, readAppRecord(hub, a.name)])) };
  }, [hub]);
  const [state, setState] = useState(read);
  useEffect(() => {
    setState(read());
    return watchAppRecords(hub, () => setState(read()));
  }, [hub, read]);
  return state;
}

export function appOriginTitle(record: AppRecord): string {
  if (record.galleryId) return `Forked from the gallery · ${record.galleryId}`;
  if (/^https?:\/\//.test(record.source)) return `Forked from ${record.source}`;
  return `Written here · _tqApps/${record.name}/`;
}

export function GalleryAppsArea({ workspace, hub }: { workspace: WorkspaceRecord; hub: AppSyncView }) {
  const { apps, records } = useInstalled(hub);
  const upstreamFor = useUpstreamUpdates(apps, records);
  const mayPublish = canPublish(workspace);
  const forkedApps = apps.filter((a) => {
    const record = records.get(a.name);
    return record && (mayPublish || !!record.publishedAs || !!upstreamFor(a));
  });
  return (
    <div className="tq-gallery-area">
      {forkedApps.length > 0 && (
        <section>
          <h2 className="tq-page-title">Versions and the gallery</h2>
          {forkedApps.map((a) => (
            <InstalledAppRow key={a.name} workspace={workspace} hub={hub} record={records.get(a.name)!} upstream={upstreamFor(a)} />
          ))}
        </section>
      )}
    </div>
  );
}

function InstalledAppRow({ workspace, hub, record, upstream }: { workspace: WorkspaceRecord; hub: AppSyncView; record: AppRecord; upstream: string | null }) {
  const fileOps = useWorkspaceFiles();
  const [publishing, setPublishing] = useState<string | null>(null);
  const [unlisting, setUnlisting] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [showUpstream, setShowUpstream] = useState(false);
  const admin = isWorkspaceAdmin(workspace);
  const mayPublish = canPublish(workspace);
  const fork = useForkFlow(workspace, hub);
  const p = record.publishedAs;
  const versions = savedVersions(record).sort((a, b) => compareSemver(b, a));
  const hosts = appActiveHosts(record);
  const label = record.displayName || record.name;
  return (
    <article className="tq-gallery-app-row" data-app={record.name}>
      <div className="tq-gallery-app-head">
        <AppIcon icon={record.icon} name={label} seed={record.galleryId || record.name} color={record.color} size={28} />
        <strong title={appOriginTitle(record)}>{label}</strong>
        <span className="tq-muted tq-mono">v{record.version}</span>
        {hosts.length > 0 && (
          <span className="tq-chip" title={hostsSentence(hosts)}>
            {plural(hosts.length, 'host')}
          </span>
        )}
        {p && (
          <span className="tq-chip" title={`Published as @${p.handle}/${p.slug} · ${p.versions.map((v) => 'v' + v).join(', ')}`}>
            published
          </span>
        )}
        {upstream && (
          <button type="button" className="tq-chip tq-chip-warn" title={`The app you forked moved to v${upstream}`} onClick={() => setShowUpstream((x) => !x)}>
            <ArrowUp size={11} aria-hidden="true" /> Update v{upstream}
          </button>
        )}
      </div>
      {upstream && showUpstream && record.galleryId && (
        <UpstreamPanel
          record={record}
          galleryId={record.galleryId}
          upstreamVersion={upstream}
          canTake={admin && isUntouchedFork(record)}
          taking={fork.busy !== null}
          onTake={() => void fork.prepare(record.galleryId!, upstream)}
        />
      )}
      <ul className="tq-gallery-list">
        {versions.map((v) => {
          const inGallery = p?.versions.includes(v);
          const first = inGallery && p!.versions[0] === v;
          return (
            <li key={v} data-version={v}>
              <span className="tq-mono">v{v}</span>
              {inGallery && (
                <span className="tq-chip" title={first ? `@${p!.handle}/${p!.slug} · what a fork gets` : `@${p!.handle}/${p!.slug} · published, but a fork gets v${p!.versions[0]}`}>
                  {first ? 'In the gallery' : 'Published'}
                </span>
              )}
              {inGallery && mayPublish && p!.versions.length > 1 && (
                <Button variant="secondary" size="sm" title="Take this version out of the gallery" disabled={unlisting === v} onClick={() => setUnlisting(v)}>
                  {unlisting === v ? 'Unlisting…' : 'Unlist'}
                </Button>
              )}
              {!inGallery && mayPublish && (
                <Button variant="secondary" size="sm" onClick={() => setPublishing(v)}>
                  Publish…
                </Button>
              )}
            </li>
          );
        })}
      </ul>
      {(error || fork.error) && <p className="tq-error">{error ?? fork.error}</p>}
      {fork.dialog}
      {publishing && (
        <PublishDialog workspace={workspace} record={record} version={publishing} fileOps={fileOps} onPublished={() => setPublishing(null)} onClose={() => setPublishing(null)} />
      )}
      {unlisting && (
        <UnlistVersionDialog
          record={record}
          version={unlisting}
          fileOps={fileOps}
          onDone={() => setUnlisting(null)}
          onError={(t) => {
            setUnlisting(null);
            setError(t);
          }}
          onCancel={() => setUnlisting(null)}
        />
      )}
    </article>
  );
}

export function ForkLinkSection({ workspace, hub }: { workspace: WorkspaceRecord; hub: AppSyncView }) {
  const [params, setParams] = useSearchParams();
  const id = params.get('fork') || params.get('install');
  const installed = useInstalledGalleryIds(hub);
  const admin = isWorkspaceAdmin(workspace);
  const fork = useForkFlow(workspace, hub, () => {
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
