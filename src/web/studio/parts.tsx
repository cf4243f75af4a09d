// Small pieces the studio pages share: the breadcrumb bar above every apps
// page, the arrow link and how a version's source is named. The line that
// names an app's network hosts is the gallery's `HostsLine`.

import { ArrowLeft, ArrowRight } from 'lucide-react';
import { Fragment } from 'react';
import { Link } from 'react-router';
import { appsHref } from '../routes/links.ts';

export interface TrailItem {
  label: string;
  to?: string;
}

export function AppsBreadcrumb({ workspaceId, trail }: { workspaceId: string; trail: readonly TrailItem[] }) {
  return (
    <nav aria-label="Breadcrumb" className="tq-studio-crumbs">
      <Link to={appsHref(workspaceId)} className="tq-studio-crumb-link">
        <ArrowLeft size={13} aria-hidden="true" /> Apps
      </Link>
      {trail.map((t, i) => (
        <Fragment key={i}>
          <span aria-hidden="true" className="tq-studio-crumb-sep">/</span>
          {t.to ? <Link to={t.to}>{t.label}</Link> : <strong>{t.label}</strong>}
        </Fragment>
      ))}
    </nav>
  );
}

export function LinkArrow({ to, label }: { to: string; label: string }) {
  return (
    <Link to={to} className="tq-link-arrow" style={{ display: 'inline-flex', alignItems: 'center', gap: 3, font: 'var(--tq-fz-meta) var(--tq-sans)', whiteSpace: 'nowrap' }}>
      {label} <ArrowRight size={12} aria-hidden="true" />
    </Link>
  );
}

const withoutScheme = (url: string) => url.replace(/^https?:\/\//, '');

/** How a version row names where the version came from. */
export function versionSourceLabel(source: string | null | undefined): string {
  const s = source ?? '';
  if (s.startsWith('gallery:')) return 'from the gallery';
  if (/^https?:\/\//.test(s)) return 'from ' + withoutScheme(s);
  return 'written here';
}

/** How the app page's header names where the app came from. */
export function appSourceLabel(entry: { galleryId?: string | null; sourceUrl?: string | null }): string {
  if (entry.galleryId) return 'Forked from the gallery';
  const s = entry.sourceUrl ?? '';
  if (/^https?:\/\//.test(s)) return 'Forked from ' + withoutScheme(s);
  return 'Written here';
}

/** The "Copied" feedback of a copy button. */
export const COPIED_MS = 1500;
