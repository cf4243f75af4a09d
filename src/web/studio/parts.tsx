// Small pieces the studio pages share: the breadcrumb bar above every apps
// page, the line that names an app's network hosts, and the arrow link.

import { ArrowLeft, ArrowRight, Globe, ShieldCheck } from 'lucide-react';
import { Fragment } from 'react';
import { Link } from 'react-router';
import { hostLabel } from '../../shared/app-scope.ts';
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

const NO_HOSTS = 'Talks to nothing outside your workspace';

export function hostsSentence(hosts: readonly string[] | null | undefined): string {
  if (!hosts || hosts.length === 0) return NO_HOSTS;
  return 'Talks to ' + hosts.map(hostLabel).join(', ');
}

export function HostsLine({ hosts, className, emphasize }: { hosts?: readonly string[] | null; className?: string; emphasize?: boolean }) {
  const iconSize = emphasize ? 15 : 12;
  const font = emphasize ? 'var(--tq-fz-ui) var(--tq-sans)' : 'var(--tq-fz-meta) var(--tq-sans)';
  const list = hosts ?? [];
  if (list.length === 0) {
    return (
      <span className={['tq-hosts-line', className].filter(Boolean).join(' ')} title={NO_HOSTS} style={{ font, color: 'var(--tq-fg-3)', display: 'inline-flex', alignItems: 'center', gap: 4 }}>
        <ShieldCheck size={iconSize} aria-hidden="true" /> {NO_HOSTS}
      </span>
    );
  }
  return (
    <span className={['tq-hosts-line', className].filter(Boolean).join(' ')} title={hostsSentence(list)} style={{ font, display: 'inline-flex', alignItems: 'center', gap: 4, flexWrap: 'wrap' }}>
      <Globe size={iconSize} aria-hidden="true" /> Talks to{' '}
      {list.map((h, i) => (
        <Fragment key={h}>
          {i > 0 && ', '}
          <code>{hostLabel(h)}</code>
        </Fragment>
      ))}
    </span>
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
