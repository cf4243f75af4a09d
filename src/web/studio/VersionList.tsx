// The app page's Versions tab: the draft first, then every saved version,
// newest first; the newest is the one the app opens. Each saved version
// carries its place in the gallery: a marker when it is published there, or
// the control that publishes or unlists it.

import { PenLine, Trash2 } from 'lucide-react';
import { Link } from 'react-router';
import { appActiveHosts } from '../../shared/app-scope.ts';
import { draftEntry, savedVersions, type AppRecord, type PublishedAs } from '../../shared/app-install.ts';
import type { GalleryVisibility } from '../gallery/types.ts';
import { formatBytes, plural } from '../lib/api.ts';
import { appBuildHref, appRunHref, workspaceSettingsHref } from '../routes/links.ts';
import { HostsLine } from '../gallery/hosts-line.tsx';
import { LinkArrow, versionSourceLabel } from './parts.tsx';

export interface VersionListProps {
  workspaceId: string;
  record: AppRecord;
  /** An admin of a workspace with a handle. */
  canPublish?: boolean;
  /** An admin of a workspace without a handle: the list says publishing needs one, and where it is set. */
  handleMissing?: boolean;
  /** Who the gallery lets find the app this one publishes to; null while unknown. */
  visibility?: GalleryVisibility | null;
  onPublish?: (version: string) => void;
  onUnlist?: (version: string) => void;
  /** The version whose unlisting is running (not merely asked about). */
  unlisting?: string | null;
  sizes: Record<string, number>;
  onDelete?: (version: string) => void;
}

export interface GalleryMarker {
  label: string;
  title: string;
}

/**
 * How a saved version stands in the gallery, in the words of what the service
 * holds: "In the gallery" only once others can find the app there; until it
 * is listed it is private to the publisher's own workspaces.
 */
export function galleryMarker(publishedAs: PublishedAs | undefined | null, version: string, visibility: GalleryVisibility | null | undefined): GalleryMarker | null {
  if (!publishedAs || !publishedAs.versions.includes(version)) return null;
  const place = `@${publishedAs.handle}/${publishedAs.slug}`;
  const first = publishedAs.versions[0];
  if (version !== first) return { label: 'Published', title: `${place} · published, but a fork gets v${first}` };
  if (visibility === 'public') return { label: 'In the gallery', title: `${place} · what a fork gets` };
  if (visibility === 'pending') return { label: 'In review', title: `${place} · what a fork gets; waiting for the service’s operator to list it, and until then only your own workspaces can fork it` };
  if (visibility === 'private') return { label: 'Private', title: `${place} · what a fork gets; not listed, so only your own workspaces can find and fork it` };
  return { label: 'Published', title: `${place} · what a fork gets` };
}

export function versionsHeading(record: Pick<AppRecord, 'versions'>): string {
  const n = savedVersions(record).length;
  return 'Versions · ' + (n === 0 ? 'none saved' : String(n));
}

/** The draft row's description. */
export function draftSummary(record: Pick<AppRecord, 'versions'>, size: number | undefined): string {
  const draft = draftEntry(record);
  if (!draft) return 'no draft open, nothing in flight';
  const n = Object.keys(draft.files).length;
  if (n === 0) return 'empty, nothing written into it yet';
  return plural(n, 'file') + (size ? ' · ' + formatBytes(size) : '') + ' · the next version comes from here';
}

/** A saved version's row text after its number: date, source, files and size. */
export function versionMeta(entry: { installedAt?: string; source?: string; files: Record<string, string> }, size: number | undefined): string {
  const t = entry.installedAt ? Date.parse(entry.installedAt) : NaN;
  const date = Number.isFinite(t) ? new Date(t).toLocaleDateString() : '';
  return date + ' · ' + versionSourceLabel(entry.source) + ' · ' + plural(Object.keys(entry.files).length, 'file') + (size ? ' · ' + formatBytes(size) : '');
}

export function VersionList({ workspaceId, record, sizes, onDelete, canPublish, handleMissing, visibility, onPublish, onUnlist, unlisting }: VersionListProps) {
  const app = record.name;
  const saved = savedVersions(record);
  const draft = draftEntry(record);
  const draftFiles = draft ? Object.keys(draft.files).length : 0;
  const published = record.publishedAs;
  return (
    <section className="tq-version-list">
      <h2 style={{ fontSize: 15, margin: '0 0 10px' }}>{versionsHeading(record)}</h2>
      {handleMissing && saved.length > 0 && (
        <p className="tq-version-handle-note" data-handle-missing>
          Publishing a version to the gallery needs this workspace’s handle (apps appear at @handle/app).{' '}
          <Link to={workspaceSettingsHref(workspaceId)}>Set one under Settings → Workspace</Link>, then each version here can be published.
        </p>
      )}
      <div className="tq-version-row tq-draft-row" data-version-row="draft">
        <PenLine size={15} aria-hidden="true" />
        <div>
          <strong>Draft</strong>
          <div className="tq-version-meta">{draftSummary(record, sizes.draft)}</div>
        </div>
        <div className="tq-version-actions">
          {draft && <HostsLine hosts={appActiveHosts(record, 'draft')} />}
          {draft && draftFiles > 0 && <LinkArrow to={appRunHref(workspaceId, app, 'draft')} label="Run it" />}
          <LinkArrow to={appBuildHref(workspaceId, app)} label={draft ? 'Build' : 'Open a draft'} />
        </div>
      </div>
      {saved.map((v, i) => {
        const entry = record.versions[v];
        const marker = galleryMarker(published, v, visibility);
        return (
          <div key={v} className={'tq-version-row' + (i === 0 ? ' tq-current' : '')} data-version-row={v}>
            <div>
              <strong style={{ fontFamily: 'var(--tq-mono)' }}>v{v}</strong>
              <div className="tq-version-meta">{versionMeta(entry, sizes[v])}</div>
            </div>
            <div className="tq-version-actions">
              <HostsLine hosts={appActiveHosts(record, v)} />
              {marker && (
                <span className="tq-studio-chip" data-gallery-marker title={marker.title}>
                  {marker.label}
                </span>
              )}
              {marker && canPublish && published!.versions.length > 1 && onUnlist && (
                <button type="button" className="tq-btn tq-btn-secondary tq-btn-sm" title="Take this version out of the gallery" disabled={unlisting === v} onClick={() => onUnlist(v)}>
                  {unlisting === v ? 'Unlisting…' : 'Unlist'}
                </button>
              )}
              {!marker && (canPublish || handleMissing) && (
                <button
                  type="button"
                  className="tq-btn tq-btn-secondary tq-btn-sm"
                  disabled={!canPublish || !onPublish}
                  title={canPublish ? undefined : 'Publishing needs this workspace’s handle'}
                  onClick={() => onPublish?.(v)}
                >
                  Publish…
                </button>
              )}
              <LinkArrow to={i === 0 ? appRunHref(workspaceId, app) : appRunHref(workspaceId, app, v)} label="Open this version" />
              {onDelete && saved.length > 1 && (
                <button type="button" className="tq-icon-button" title={`Delete v${v} from this workspace`} aria-label={`Delete v${v}`} onClick={() => onDelete(v)}>
                  <Trash2 size={14} aria-hidden="true" />
                </button>
              )}
            </div>
          </div>
        );
      })}
      {saved.length === 0 && (
        <p style={{ color: 'var(--tq-fg-3)' }}>Nothing saved yet. Saving the draft freezes it as a version, and the newest saved version is what opens.</p>
      )}
    </section>
  );
}
