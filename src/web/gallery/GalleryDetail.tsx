// One gallery app in a modal: header, stars, readme, versions, files with
// their source, the details rail, and a live preview of the current version
// in a throwaway sandbox.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { apiClient, formatBytes } from '../lib/api';
import { useAuth } from '../auth/auth-context';
import { hostLabel } from '../../shared/app-scope.ts';
import { renderMarkdown } from '../docs/render-markdown';
import { AppIcon } from '../apps/AppIcon';
import { Button } from '../shell/components/Button';
import { DemoAppFrame } from './DemoAppFrame';
import type { GalleryDetail } from './types.ts';

const FRAME_W = 1100;
const FRAME_H = 720;

export function useIsNarrow(): boolean {
  const q = '(max-width: 767px)';
  const [narrow, setNarrow] = useState(() => typeof matchMedia === 'function' && matchMedia(q).matches);
  useEffect(() => {
    if (typeof matchMedia !== 'function') return;
    const m = matchMedia(q);
    const on = () => setNarrow(m.matches);
    m.addEventListener?.('change', on);
    return () => m.removeEventListener?.('change', on);
  }, []);
  return narrow;
}

export const FLIP_MS = 360;
export const FLIP_EASING = 'cubic-bezier(0.22, 1, 0.36, 1)';

type Box = { left: number; top: number; width: number; height: number };

/** How far an element moved and grew between two layouts; null when it barely changed (under 1 px and 1 %). */
export function flipDelta(from: Box, to: Box): { dx: number; dy: number; sx: number; sy: number } | null {
  const dx = from.left - to.left;
  const dy = from.top - to.top;
  const sx = to.width ? from.width / to.width : 1;
  const sy = to.height ? from.height / to.height : 1;
  if (Math.abs(dx) < 1 && Math.abs(dy) < 1 && Math.abs(sx - 1) < 0.01 && Math.abs(sy - 1) < 0.01) return null;
  return { dx, dy, sx, sy };
}

const reducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

/**
 * Animates the preview, the source view and the details rail from where they
 * stood to their new places when the preview is expanded or collapsed.
 * `record` is called just before the change.
 */
function useFlip(container: RefObject<HTMLElement | null>, key: unknown, enabled: boolean) {
  const before = useRef<Map<string, Box> | null>(null);
  useLayoutEffect(() => {
    const old = before.current;
    before.current = null;
    const root = container.current;
    if (!old || !root || !enabled || reducedMotion()) return;
    for (const el of root.querySelectorAll<HTMLElement>('[data-flip]')) {
      const from = old.get(el.dataset.flip!);
      if (!from || typeof el.animate !== 'function') continue;
      const d = flipDelta(from, el.getBoundingClientRect());
      if (!d) continue;
      const still = el.dataset.flip === 'preview';
      if (still) el.style.pointerEvents = 'none';
      const anim = el.animate([{ transformOrigin: 'top left', transform: `translate(${d.dx}px, ${d.dy}px) scale(${d.sx}, ${d.sy})` }, { transformOrigin: 'top left', transform: 'none' }], {
        duration: FLIP_MS,
        easing: FLIP_EASING,
      });
      anim.onfinish = anim.oncancel = () => {
        if (still) el.style.pointerEvents = '';
      };
    }
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  return () => {
    const root = container.current;
    if (!root) return;
    before.current = new Map([...root.querySelectorAll<HTMLElement>('[data-flip]')].map((el) => [el.dataset.flip!, el.getBoundingClientRect()]));
  };
}

export function GalleryDetailModal({
  id,
  onClose,
  onFork,
  forked,
}: {
  id: string;
  onClose: () => void;
  onFork?: (detail: GalleryDetail) => void;
  forked?: boolean;
}) {
  const { user } = useAuth();
  const [detail, setDetail] = useState<GalleryDetail | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    setDetail(null);
    setFailed(false);
    apiClient.galleryDetail(id).then(
      (d) => live && setDetail(d as GalleryDetail),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [id]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div className="tq-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="tq-dialog tq-gallery-detail" role="dialog" aria-modal="true" aria-label={detail?.displayName ?? 'App details'}>
        <button type="button" className="tq-icon-btn tq-gallery-close" aria-label="Close" onClick={onClose}>
          ×
        </button>
        {failed ? (
          <p className="tq-error">Could not load this app’s details.</p>
        ) : !detail ? (
          <div className="tq-gallery-skeleton" aria-hidden="true">
            <div style={{ width: 56, height: 56 }} />
            <div style={{ width: '40%', height: 18 }} />
            <div style={{ width: '100%', height: 160 }} />
          </div>
        ) : (
          <GalleryAppDetail
            detail={detail}
            loggedIn={!!user}
            primaryAction={
              onFork ? (
                <Button size="sm" onClick={() => onFork(detail)}>
                  {forked ? 'Fork again' : 'Fork into this workspace'}
                </Button>
              ) : undefined
            }
          />
        )}
      </div>
    </div>
  );
}

export function GalleryAppDetail({ detail, loggedIn, primaryAction }: { detail: GalleryDetail; loggedIn: boolean; primaryAction?: ReactNode }) {
  const [stars, setStars] = useState(detail.starCount);
  const [starred, setStarred] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const narrow = useIsNarrow();
  const body = useRef<HTMLDivElement>(null);
  const record = useFlip(body, expanded, !narrow);
  useEffect(() => setStars(detail.starCount), [detail.starCount]);

  const star = async () => {
    const next = !starred;
    setStarred(next);
    setStars((n) => n + (next ? 1 : -1));
    try {
      await apiClient.galleryStar(detail.id, next);
    } catch {
      setStarred(!next);
      setStars((n) => n - (next ? 1 : -1));
    }
  };

  const preview = detail.currentVersion ? (
    <GalleryPreview detail={detail} expanded={expanded || narrow} narrow={narrow} onToggle={() => {
        record();
        setExpanded((x) => !x);
      }} />
  ) : null;
  const source = <GallerySourceView detail={detail} />;
  const rail = <GalleryDetailsRail detail={detail} starCount={stars} />;
  return (
    <div className="tq-gallery-detail-body" ref={body}>
      <header className="tq-gallery-detail-head">
        <AppIcon icon={detail.icon} name={detail.displayName} seed={detail.id} color={detail.color} size={56} />
        <div style={{ flex: 1, minWidth: 0 }}>
          <h2 className="tq-dialog-title">{detail.displayName}</h2>
          <div className="tq-muted tq-mono">
            {detail.handle}/{detail.slug}
            {detail.currentVersion ? ` · v${detail.currentVersion}` : ''}
          </div>
        </div>
        {primaryAction}
        {loggedIn && (
          <Button variant="secondary" size="sm" onClick={() => void star()} aria-pressed={starred}>
            {starred ? '★ Starred' : '☆ Star'}
          </Button>
        )}
      </header>
      {detail.blurb && <p>{detail.blurb}</p>}
      {/* One tree in every layout, placed by the grid: expanding or collapsing
          moves the preview without remounting it (a remount is a new launch
          in a new throwaway workspace) and the source view keeps its open file. */}
      <div className={'tq-gallery-layout' + (preview ? '' : ' tq-gallery-layout-bare') + (narrow ? ' tq-gallery-layout-narrow' : expanded ? ' tq-gallery-layout-wide' : '')}>
        {preview}
        {source}
        {rail}
      </div>
    </div>
  );
}

function GalleryPreview({ detail, expanded, narrow, onToggle }: { detail: GalleryDetail; expanded: boolean; narrow: boolean; onToggle: () => void }) {
  const area = useRef<HTMLDivElement>(null);
  const [scale, setScale] = useState<number | null>(null);
  useEffect(() => {
    if (narrow) return;
    const fit = () => {
      const w = area.current?.clientWidth ?? 0;
      if (w > 0) setScale(w / FRAME_W);
    };
    fit();
    window.addEventListener('resize', fit);
    return () => window.removeEventListener('resize', fit);
  }, [expanded, narrow]);
  const height = narrow ? 440 : scale === null ? 200 : Math.round(FRAME_H * scale);
  return (
    <section className="tq-gallery-preview" data-flip="preview">
      <div className="tq-field-label">Preview</div>
      <div className="tq-gallery-preview-card">
        <div className="tq-gallery-preview-bar">
          <span className="tq-gallery-live-dot" aria-hidden="true" />
          <span>{expanded ? 'Live demo · a throwaway sandbox, nothing is saved.' : 'Live preview'}</span>
          {!narrow && (
            <button type="button" className="tq-link-btn" onClick={onToggle}>
              {expanded ? 'Collapse' : 'Expand'}
            </button>
          )}
        </div>
        <div ref={area} className="tq-gallery-preview-area" style={{ height, position: 'relative', overflow: 'hidden' }}>
          <div
            style={
              narrow
                ? { width: '100%', height: '100%' }
                : { width: FRAME_W, height: FRAME_H, transform: `scale(${scale ?? 200 / FRAME_H})`, transformOrigin: 'top left' }
            }
          >
            <DemoAppFrame id={detail.id} handle={detail.handle} slug={detail.slug} version={detail.currentVersion!} title={detail.displayName} />
          </div>
          {!expanded && (
            <button type="button" className="tq-gallery-expand-overlay" aria-label="Expand preview" onClick={onToggle}>
              <span>Click to expand</span>
            </button>
          )}
        </div>
      </div>
    </section>
  );
}

function monthYear(iso: string | undefined): string {
  if (!iso) return '·';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '·' : d.toLocaleDateString(undefined, { month: 'short', year: 'numeric' });
}

export function GalleryDetailsRail({ detail, starCount }: { detail: GalleryDetail; starCount: number }) {
  const hosts = detail.hosts ?? [];
  const rows: [string, ReactNode][] = [
    ['Created', monthYear(detail.createdAt)],
    ['Updated', monthYear(detail.updatedAt)],
    ...(detail.currentVersion ? [['Version', 'v' + detail.currentVersion] as [string, ReactNode]] : []),
    ['Forks', detail.forkCount.toLocaleString()],
    ['Stars', starCount.toLocaleString()],
    ['Talks to', hosts.length ? hosts.map(hostLabel).join(', ') : 'nothing outside the workspace'],
  ];
  return (
    <section className="tq-gallery-details" data-flip="rail">
      <div className="tq-field-label">Details</div>
      {detail.tags && detail.tags.length > 0 && (
        <div className="tq-gallery-tags">
          {detail.tags.map((t) => (
            <span key={t} className="tq-chip">
              {t}
            </span>
          ))}
        </div>
      )}
      <dl className="tq-gallery-dl">
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      {detail.repository && (
        <a href={detail.repository} target="_blank" rel="noopener noreferrer nofollow">
          Source repository ↗
        </a>
      )}
    </section>
  );
}

export function GallerySourceView({ detail }: { detail: GalleryDetail }) {
  const [sources, setSources] = useState<Record<string, string> | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const shownId = useRef(detail.id);
  useEffect(() => {
    // Only another app forgets what was loaded: a first run must not close a
    // file opened before the effect got its turn.
    if (shownId.current === detail.id) return;
    shownId.current = detail.id;
    setSources(null);
    setOpen(null);
    setError(null);
  }, [detail.id]);
  const toggle = async (path: string) => {
    if (open === path) return setOpen(null);
    setOpen(path);
    if (sources) return;
    setError(null);
    const id = detail.id;
    try {
      const r = await apiClient.gallerySource(id, detail.currentVersion);
      if (shownId.current === id) setSources((r?.files ?? {}) as Record<string, string>);
    } catch {
      if (shownId.current === id) setError('Could not load the source.');
    }
  };
  return (
    <section className="tq-gallery-source" data-flip="source">
      <div className="tq-field-label">Readme</div>
      {detail.readme ? (
        <div className="tq-gallery-readme" dangerouslySetInnerHTML={{ __html: renderMarkdown(detail.readme) }} />
      ) : (
        <p className="tq-muted">No README yet.</p>
      )}
      {detail.versions.length > 0 && (
        <>
          <div className="tq-field-label">Versions</div>
          <ul className="tq-gallery-list">
            {detail.versions.map((v) => (
              <li key={v.version}>
                <span>v{v.version}</span>
                <span className="tq-muted">{formatBytes(v.sizeBytes)}</span>
              </li>
            ))}
          </ul>
        </>
      )}
      {detail.files.length > 0 && (
        <>
          <div className="tq-field-label">Files</div>
          <ul className="tq-gallery-list">
            {detail.files.map((f) => (
              <li key={f.path} className="tq-gallery-file">
                <div className="tq-gallery-file-row">
                  {f.binary ? (
                    <span className="tq-mono">{f.path}</span>
                  ) : (
                    <button type="button" className="tq-link-btn tq-mono" aria-expanded={open === f.path} onClick={() => void toggle(f.path)}>
                      {f.path}
                    </button>
                  )}
                  <span className="tq-muted">
                    {f.binary ? 'binary · ' : ''}
                    {formatBytes(f.sizeBytes)}
                  </span>
                </div>
                {open === f.path && sources && <pre className="tq-gallery-code">{sources[f.path] ?? ''}</pre>}
              </li>
            ))}
          </ul>
          {error && <p className="tq-error">{error}</p>}
        </>
      )}
    </section>
  );
}
