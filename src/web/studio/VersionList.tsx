// The app page's Versions tab: the draft first, then every saved version,
// newest first; the newest is the one the app opens.

import { PenLine, Trash2 } from 'lucide-react';
import { appActiveHosts } from '../../shared/app-scope.ts';
import { draftEntry, savedVersions, type AppRecord } from '../../shared/app-install.ts';
import { formatBytes, plural } from '../lib/api.ts';
import { appBuildHref, appRunHref } from '../routes/links.ts';
import { HostsLine, LinkArrow, versionSourceLabel } from './parts.tsx';

export interface VersionListProps {
  workspaceId: string;
  record: AppRecord;
  /** Publishing belongs to the gallery screens; the list only leaves it room. */
  canPublish?: boolean;
  onPublish?: (version: string) => void;
  onUnlist?: (version: string) => void;
  unlisting?: string | null;
  sizes: Record<string, number>;
  onDelete?: (version: string) => void;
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

export function VersionList({ workspaceId, record, sizes, onDelete }: VersionListProps) {
  const app = record.name;
  const saved = savedVersions(record);
  const draft = draftEntry(record);
  const draftFiles = draft ? Object.keys(draft.files).length : 0;
  return (
    <section className="tq-version-list">
      <h2 style={{ fontSize: 15, margin: '0 0 10px' }}>{versionsHeading(record)}</h2>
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
        return (
          <div key={v} className={'tq-version-row' + (i === 0 ? ' tq-current' : '')} data-version-row={v}>
            <div>
              <strong style={{ fontFamily: 'var(--tq-mono)' }}>v{v}</strong>
              <div className="tq-version-meta">{versionMeta(entry, sizes[v])}</div>
            </div>
            <div className="tq-version-actions">
              <HostsLine hosts={appActiveHosts(record, v)} />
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
