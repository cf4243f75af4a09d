// The gallery board: search, sort, tag facets, the fork-state filter and one
// card per app. Forking itself is the caller's: the board only calls the
// handlers it is given.

import { useEffect, useMemo, useRef, useState } from 'react';
import { ChevronDown, Lock, Search, Star } from 'lucide-react';
import { apiClient, errorText } from '../lib/api';
import { hostLabel } from '../../shared/app-scope.ts';
import { AppIcon } from '../apps/AppIcon';
import { Button } from '../shell/components/Button';
import { Select } from '../controls/Select';
import { compactCount } from './format.ts';
import type { GalleryListing } from './types.ts';
import './gallery.css';

export const BOARD_QUERY_DELAY_MS = 200;
const FACETS_SHOWN = 6;

export type ForkFilter = 'all' | 'installed' | 'available';
export type BoardSort = 'forks' | 'stars' | 'recent';

const SORTS: { value: BoardSort; label: string }[] = [
  { value: 'forks', label: 'Most forked' },
  { value: 'stars', label: 'Most starred' },
  { value: 'recent', label: 'Recently updated' },
];

/** Installed-first order: non-public apps, then installed public ones, then the rest, each in the service's order. */
export function boardOrder(apps: readonly GalleryListing[], installed: ReadonlySet<string> | undefined, filter: ForkFilter, installedFirst: boolean): GalleryListing[] {
  let list = [...apps];
  if (installed && filter === 'installed') list = list.filter((a) => installed.has(a.id));
  if (installed && filter === 'available') list = list.filter((a) => !installed.has(a.id));
  if (!installedFirst) return list;
  const own = list.filter((a) => a.visibility !== undefined && a.visibility !== 'public');
  const rest = list.filter((a) => !own.includes(a));
  const here = rest.filter((a) => installed?.has(a.id));
  return [...own, ...here, ...rest.filter((a) => !here.includes(a))];
}

export function emptyBoardText(filter: ForkFilter, searching: boolean): string {
  if (filter === 'installed') return 'Nothing forked into this workspace yet.';
  if (filter === 'available') return 'You’ve forked everything here.';
  if (searching) return 'No apps match your search.';
  return 'No apps in the gallery yet.';
}

export interface GalleryBoardProps {
  onInstall?: (app: GalleryListing) => Promise<void> | void;
  installedIds?: ReadonlySet<string>;
  onOpen?: (app: GalleryListing) => void;
  initialTag?: string | null;
  initialSearch?: string | null;
  includeMine?: boolean;
  installedFirst?: boolean;
  showStateFilter?: boolean;
  installLabelFor?: (app: GalleryListing) => string | undefined;
}

export function GalleryBoard({
  onInstall,
  installedIds,
  onOpen,
  initialTag,
  initialSearch,
  includeMine,
  installedFirst,
  showStateFilter,
  installLabelFor,
}: GalleryBoardProps) {
  const [search, setSearch] = useState(initialSearch ?? '');
  const [sort, setSort] = useState<BoardSort>('forks');
  const [tag, setTag] = useState<string | null>(initialTag ?? null);
  const [facets, setFacets] = useState<{ tag: string; count: number }[]>([]);
  const [apps, setApps] = useState<GalleryListing[]>([]);
  const [loading, setLoading] = useState(true);
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState<ForkFilter>('all');

  useEffect(() => {
    let live = true;
    apiClient.galleryTags().then(
      (r) => live && setFacets(Array.isArray(r?.tags) ? r.tags : []),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  // A later change of the given tag or search replaces the board's; the first
  // values are already in the state, and applying them again after mount
  // could undo what was typed meanwhile.
  const given = useRef({ initialTag, initialSearch });
  useEffect(() => {
    if (initialTag !== undefined && initialTag !== given.current.initialTag) setTag(initialTag ?? null);
    given.current.initialTag = initialTag;
  }, [initialTag]);
  useEffect(() => {
    if (initialSearch !== undefined && initialSearch !== given.current.initialSearch) setSearch(initialSearch ?? '');
    given.current.initialSearch = initialSearch;
  }, [initialSearch]);

  useEffect(() => {
    let live = true;
    setLoading(true);
    const t = setTimeout(() => {
      const q = search.trim();
      apiClient
        .galleryBrowse({ sort, ...(q ? { q } : {}), ...(tag ? { tag } : {}), ...(includeMine ? { includeMine: true } : {}) })
        .then(
          (r) => live && setApps(Array.isArray(r?.apps) ? r.apps : []),
          () => live && setApps([]),
        )
        .finally(() => live && setLoading(false));
    }, BOARD_QUERY_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [search, sort, tag, includeMine]);

  const shown = useMemo(
    () => boardOrder(apps, installedIds, showStateFilter && installedIds ? filter : 'all', !!installedFirst),
    [apps, installedIds, filter, installedFirst, showStateFilter],
  );

  const install = async (app: GalleryListing) => {
    if (!onInstall) return;
    setError(null);
    setRunning(app.id);
    try {
      await onInstall(app);
    } catch (e) {
      setError(errorText(e, `Failed to install ${app.displayName}`));
    } finally {
      setRunning(null);
    }
  };

  return (
    <div className="tq-gallery-board">
      <div className="tq-gallery-controls">
        <label className="tq-gallery-search">
          <Search size={14} aria-hidden="true" />
          <input className="tq-input" type="search" placeholder="Search apps…" value={search} onChange={(e) => setSearch(e.target.value)} />
        </label>
        {showStateFilter && installedIds && (
          <div role="radiogroup" aria-label="Filter by fork state" className="tq-gallery-radios">
            {(
              [
                ['all', 'All'],
                ['installed', 'Forked here'],
                ['available', 'Not forked'],
              ] as const
            ).map(([v, label]) => (
              <button key={v} type="button" role="radio" aria-checked={filter === v} className={'tq-chip' + (filter === v ? ' tq-chip-on' : '')} onClick={() => setFilter(v)}>
                {label}
              </button>
            ))}
          </div>
        )}
        <Select<BoardSort> value={sort} options={SORTS} onChange={setSort} ariaLabel="Sort apps" size="sm" />
      </div>
      {facets.length > 0 && <GalleryTagFacets facets={facets} selected={tag} onSelect={setTag} />}
      {error && <p className="tq-error">{error}</p>}
      {loading ? (
        <p className="tq-muted">Loading…</p>
      ) : shown.length === 0 ? (
        <p className="tq-muted">{emptyBoardText(showStateFilter && installedIds ? filter : 'all', !!search.trim() || !!tag)}</p>
      ) : (
        <div className="tq-gallery-cards">
          {shown.map((app) => (
            <GalleryAppCard
              key={app.id}
              app={app}
              installed={!!installedIds?.has(app.id)}
              installing={running === app.id}
              installLabel={installedIds?.has(app.id) ? installLabelFor?.(app) : undefined}
              onInstall={onInstall ? () => void install(app) : undefined}
              onOpen={onOpen ? () => onOpen(app) : undefined}
            />
          ))}
        </div>
      )}
    </div>
  );
}

export function GalleryTagFacets({
  facets,
  selected,
  onSelect,
}: {
  facets: { tag: string; count: number }[];
  selected: string | null;
  onSelect: (tag: string | null) => void;
}) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [hi, setHi] = useState(0);
  const button = useRef<HTMLButtonElement>(null);
  const first = facets.slice(0, FACETS_SHOWN);
  const extra = selected && !first.some((f) => f.tag === selected) ? facets.find((f) => f.tag === selected) ?? { tag: selected, count: 0 } : null;
  const matches = facets.filter((f) => f.tag.includes(query.trim().toLowerCase()));
  const close = (refocus = false) => {
    setOpen(false);
    setQuery('');
    // Opened again, the list starts on its first entry.
    setHi(0);
    if (refocus) button.current?.focus();
  };
  const choose = (t: string) => {
    onSelect(t === selected ? null : t);
    close();
  };
  useEffect(() => {
    if (!open) return;
    const onScroll = (e: Event) => {
      if (!(e.target instanceof Node) || !document.querySelector('.tq-tag-list')?.contains(e.target)) close();
    };
    const onResize = () => close();
    window.addEventListener('scroll', onScroll, true);
    window.addEventListener('resize', onResize);
    return () => {
      window.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('resize', onResize);
    };
  }, [open]);
  const rect = open ? button.current?.getBoundingClientRect() : undefined;
  return (
    <div className="tq-gallery-facets">
      <button type="button" className={'tq-chip' + (selected ? '' : ' tq-chip-on')} aria-pressed={!selected} onClick={() => onSelect(null)}>
        All
      </button>
      {first.map((f) => (
        <button key={f.tag} type="button" className={'tq-chip' + (selected === f.tag ? ' tq-chip-on' : '')} aria-pressed={selected === f.tag} onClick={() => onSelect(selected === f.tag ? null : f.tag)}>
          {f.tag} <span className="tq-muted">{f.count}</span>
        </button>
      ))}
      {extra && (
        <button type="button" className="tq-chip tq-chip-on" aria-pressed="true" onClick={() => onSelect(null)}>
          {extra.tag}
          {extra.count > 0 && <span className="tq-muted"> {extra.count}</span>}
        </button>
      )}
      {facets.length > FACETS_SHOWN && (
        <button ref={button} type="button" className="tq-chip" aria-haspopup="listbox" aria-expanded={open} onClick={() => (open ? close() : setOpen(true))}>
          <Search size={12} aria-hidden="true" /> Filter tags <ChevronDown size={12} aria-hidden="true" />
        </button>
      )}
      {open && rect && (
        <>
          <div className="tq-tag-backdrop" onMouseDown={() => close()} />
          <div className="tq-tag-list" style={{ left: rect.left, top: rect.bottom + 4, minWidth: Math.max(rect.width, 220) }}>
            <input
              className="tq-input"
              autoFocus
              placeholder="Search tags…"
              value={query}
              onChange={(e) => {
                setQuery(e.target.value);
                setHi(0);
              }}
              onKeyDown={(e) => {
                if (e.key === 'ArrowDown') setHi((i) => Math.max(0, Math.min(i + 1, matches.length - 1)));
                else if (e.key === 'ArrowUp') setHi((i) => Math.max(i - 1, 0));
                else if (e.key === 'Enter' && matches[hi]) choose(matches[hi].tag);
                else if (e.key === 'Escape') close(true);
                else return;
                e.preventDefault();
              }}
            />
            <div role="listbox">
              {matches.length === 0 ? (
                <p className="tq-muted">No matching tags.</p>
              ) : (
                matches.map((f, i) => (
                  <div key={f.tag} role="option" aria-selected={i === hi} className={'tq-tag-option' + (i === hi ? ' tq-tag-option-hi' : '')} onMouseEnter={() => setHi(i)} onMouseDown={() => choose(f.tag)}>
                    {f.tag} <span className="tq-muted">{f.count}</span>
                  </div>
                ))
              )}
            </div>
          </div>
        </>
      )}
    </div>
  );
}

export function visibilityStat(v: GalleryListing['visibility']): { label: string; title: string; locked: boolean } {
  if (v === 'pending') return { label: 'in review', title: 'Submitted for listing · awaiting review. Only your own workspaces can fork it.', locked: true };
  if (v !== undefined && v !== 'public') return { label: 'private', title: 'Not listed publicly. Only your own workspaces can fork it.', locked: true };
  return { label: 'public', title: 'Listed in the public gallery.', locked: false };
}

export function networkStat(hosts: readonly string[] | undefined): { label: string; title: string } {
  const h = hosts ?? [];
  const title = h.length === 0 ? 'Talks to nothing outside your workspace' : 'Talks to ' + h.map(hostLabel).join(', ');
  if (h.length === 0) return { label: 'no network', title };
  if (h.length === 1) return { label: hostLabel(h[0]), title };
  return { label: `${h.length} hosts`, title };
}

export function GalleryAppCard({
  app,
  installed,
  installing,
  onInstall,
  onOpen,
  openLabel = 'Details',
  installLabel,
}: {
  app: GalleryListing;
  installed: boolean;
  installing: boolean;
  onInstall?: () => void;
  onOpen?: () => void;
  openLabel?: string;
  installLabel?: string;
}) {
  const vis = visibilityStat(app.visibility);
  const net = networkStat(app.hosts);
  return (
    <article className="tq-gallery-card" data-gallery-id={app.id}>
      <div className="tq-gallery-card-head">
        <AppIcon icon={app.icon} name={app.displayName} seed={app.id} color={app.color} size={34} />
        <div style={{ minWidth: 0 }}>
          <h3 className="tq-gallery-card-name">{app.displayName}</h3>
          <div className="tq-muted tq-mono">
            {app.handle}/{app.slug}
          </div>
        </div>
      </div>
      {app.blurb && <p className="tq-gallery-blurb">{app.blurb}</p>}
      {app.tags && app.tags.length > 0 && (
        <div className="tq-gallery-tags">
          {app.tags.slice(0, 4).map((t) => (
            <span key={t} className="tq-muted">
              #{t}
            </span>
          ))}
        </div>
      )}
      {(onOpen || onInstall) && (
        <div className="tq-gallery-card-actions">
          {onOpen && (
            <Button variant="secondary" size="sm" onClick={onOpen}>
              {openLabel}
            </Button>
          )}
          {onInstall &&
            (installed && !installLabel ? (
              <span className="tq-muted">Forked here</span>
            ) : (
              <Button size="sm" disabled={installing} onClick={onInstall}>
                {installing ? 'Forking…' : installed ? installLabel : 'Fork'}
              </Button>
            ))}
        </div>
      )}
      <div className="tq-gallery-stats">
        <span title={vis.title}>
          {vis.locked && <Lock size={11} aria-hidden="true" />} {vis.label}
        </span>
        <span>
          {compactCount(app.forkCount)} {app.forkCount === 1 ? 'fork' : 'forks'}
        </span>
        <span title={net.title}>{net.label}</span>
        <span>
          <Star size={11} aria-hidden="true" /> {compactCount(app.starCount)}
        </span>
        {app.currentVersion && <span>v{app.currentVersion}</span>}
      </div>
    </article>
  );
}
