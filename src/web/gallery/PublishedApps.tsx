// "Published apps" in the account settings: every gallery app published from
// the person's workspaces, each managed as a whole: its listing (which
// publishes a new version), who sees it, which workspace holds it, deleting it.

import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { apiClient, errorText } from '../lib/api';
import { useAuth } from '../auth/auth-context';
import { useWorkspaceList } from '../sessions/workspace-list';
import { AppIcon } from '../apps/AppIcon';
import { IconPicker } from '../apps/IconPicker';
import { Select } from '../controls/Select';
import { renderMarkdown } from '../docs/render-markdown';
import { Button } from '../shell/components/Button';
import { ConfirmDialog } from '../shell/components/ConfirmDialog';
import { addTags, bumpPatch } from './format.ts';
import type { GalleryListing, GalleryDetail } from './types.ts';
import './gallery.css';

export const VISIBILITY_TEXT = {
  private: ['Private', 'In your gallery only. Fork it from there into any of your workspaces.'],
  pending: ['Pending review', 'Waiting for the service’s operator to review it before it lists publicly. You can fork it meanwhile.'],
  public: ['Public', 'Listed in the gallery; anyone can fork it.'],
} as const;

export function visibilityText(v: unknown): readonly [string, string] {
  return v === 'pending' || v === 'public' ? VISIBILITY_TEXT[v] : VISIBILITY_TEXT.private;
}

interface Ws {
  id: string;
  slug: string | null;
}

/** How often the list is asked again while it is shown: a review happens on the service's side, and the rows follow it. */
export const PUBLISHED_REFRESH_MS = 15_000;

export function MyPublishedApps() {
  const [apps, setApps] = useState<GalleryListing[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  // The person's workspaces as the rest of the client has them: in their
  // order, refreshed with every other list (a handle changed, a workspace made).
  const { user } = useAuth();
  const { workspaces: all } = useWorkspaceList(user?.preferences ?? null);
  const workspaces = useMemo<Ws[]>(() => all.filter((w) => typeof w.slug === 'string' && w.slug), [all]);
  const asked = useRef(0);
  // `quiet` is a look again in the background: its failure keeps the rows
  // as they were instead of emptying the list.
  const load = useCallback(async (quiet = false) => {
    const n = ++asked.current;
    try {
      const r = await apiClient.galleryMine();
      if (n !== asked.current) return;
      setApps(Array.isArray(r?.apps) ? r.apps : []);
      setError(null);
    } catch (e) {
      if (n !== asked.current || quiet) return;
      setApps([]);
      setError(errorText(e, 'Could not load your published apps.'));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => {
    const again = () => {
      if (typeof document === 'undefined' || !document.hidden) void load(true);
    };
    const t = setInterval(again, PUBLISHED_REFRESH_MS);
    window.addEventListener('focus', again);
    document.addEventListener('visibilitychange', again);
    return () => {
      clearInterval(t);
      window.removeEventListener('focus', again);
      document.removeEventListener('visibilitychange', again);
    };
  }, [load]);
  return (
    <section className="tq-published">
      <h2 className="tq-page-title">In the gallery</h2>
      <p className="tq-muted">
        Apps you have published, under the handle of the workspace that published them. To ship a new version, open the app in that workspace and save one; publishing is
        per version, on the app’s own page.
      </p>
      {error && <p className="tq-error">{error}</p>}
      {apps === null ? (
        <p className="tq-muted">Loading…</p>
      ) : apps.length === 0 ? (
        <p className="tq-muted">Nothing published yet. Build an app in a workspace, save a version, and publish that version from its Versions tab.</p>
      ) : (
        apps.map((a) => (
          <PublishedAppRow key={a.id} app={a} workspaces={workspaces} expanded={open === a.id} onToggle={() => setOpen(open === a.id ? null : a.id)} onChanged={() => void load()} />
        ))
      )}
    </section>
  );
}

type Confirm = 'submit' | 'unlist' | 'move' | 'delete' | null;

export function PublishedAppRow({
  app,
  workspaces,
  expanded,
  onToggle,
  onChanged,
}: {
  app: GalleryListing;
  workspaces: Ws[];
  expanded: boolean;
  onToggle: () => void;
  onChanged: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [editing, setEditing] = useState(false);
  const [target, setTarget] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [pill, who] = visibilityText(app.visibility);
  const others = workspaces.filter((w) => w.slug && w.slug !== app.handle);

  const run = async (call: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await call();
      setConfirm(null);
      // A chosen workspace is spent once the app has moved there.
      setTarget('');
      onChanged();
    } catch (e) {
      setConfirm(null);
      setError(errorText(e, 'That did not work.'));
    } finally {
      setBusy(false);
    }
  };
  const dialogs: Record<Exclude<Confirm, null>, { title: string; label: string; text: string[]; call: () => Promise<unknown>; danger?: boolean }> = {
    submit: {
      title: 'List this app publicly?',
      label: 'Submit for review',
      text: [`${app.displayName} goes to the service’s operator for review before it appears in the public gallery. It stays forkable by you meanwhile.`],
      call: () => apiClient.galleryUpdateApp(app.id, { visibility: 'pending' }),
    },
    unlist: {
      title: 'Unlist this app?',
      label: 'Unlist',
      text: ['It leaves the public gallery and stays in yours, ready to fork. Anyone who already forked it keeps their copy.'],
      call: () => apiClient.galleryUpdateApp(app.id, { visibility: 'private' }),
    },
    move: {
      title: 'Move this app?',
      label: 'Move',
      text: [
        `${app.displayName} moves to that workspace, which becomes the one that manages it. Its path changes with its handle; the old one keeps resolving until another app takes it.`,
      ],
      call: () => apiClient.galleryTransferApp(app.id, { workspaceId: target }),
    },
    delete: {
      title: 'Delete this app from the gallery?',
      label: 'Delete',
      danger: true,
      text: [
        `Deletes ${app.displayName}, every published version of it, and its bytes. Workspaces that forked it keep their copies and keep working.`,
        'Your own copy, in the workspace you built it in, is a different thing and is untouched. This cannot be undone.',
      ],
      call: () => apiClient.galleryDeleteApp(app.id),
    },
  };
  const d = confirm ? dialogs[confirm] : null;
  return (
    <article className="tq-published-row" data-gallery-id={app.id}>
      <button type="button" className="tq-published-head" aria-expanded={expanded} onClick={onToggle}>
        <AppIcon icon={app.icon} name={app.displayName} seed={app.id} color={app.color} size={22} />
        <strong>{app.displayName}</strong>
        <span className="tq-muted tq-mono">
          @{app.handle}/{app.slug}
          {app.currentVersion ? ` · v${app.currentVersion}` : ' · not published'}
        </span>
        <span className="tq-chip">{pill}</span>
      </button>
      {expanded && (
        <div className="tq-published-body">
          <div className="tq-published-line">
            <span className="tq-field-label">Listing</span>
            <div>
              <p style={{ margin: 0 }}>{app.blurb || 'No description yet.'}</p>
              <Button variant="secondary" size="sm" onClick={() => setEditing((x) => !x)}>
                {editing ? 'Close' : 'Edit'}
              </Button>
              {editing && (
                <ListingEditor
                  app={app}
                  onDone={() => {
                    setEditing(false);
                    onChanged();
                  }}
                />
              )}
            </div>
          </div>
          <div className="tq-published-line">
            <span className="tq-field-label">Who sees it</span>
            <div>
              <p style={{ margin: 0 }}>{who}</p>
              <Button variant="secondary" size="sm" disabled={busy} onClick={() => setConfirm(app.visibility === 'private' || !app.visibility ? 'submit' : 'unlist')}>
                {app.visibility === 'private' || !app.visibility ? 'List it publicly' : 'Unlist'}
              </Button>
            </div>
          </div>
          {others.length > 0 && (
            <div className="tq-published-line">
              <span className="tq-field-label">Move</span>
              <div>
                <p style={{ margin: 0 }}>
                  Hand this app to another workspace you are in. Forked copies keep working; @{app.handle}/{app.slug} keeps resolving until something else takes that name.
                </p>
                <Select<string>
                  value={target}
                  ariaLabel="Move to workspace"
                  size="sm"
                  options={[{ value: '', label: 'Choose a workspace…' }, ...others.map((w) => ({ value: w.id, label: '@' + w.slug }))]}
                  onChange={setTarget}
                />
                <Button variant="secondary" size="sm" disabled={busy || !target} onClick={() => setConfirm('move')}>
                  Move
                </Button>
              </div>
            </div>
          )}
          <div className="tq-published-line">
            <span className="tq-field-label">Delete</span>
            <div>
              <p style={{ margin: 0 }}>Removes it from the gallery. Copies already forked keep working, because a fork is a copy of the bytes and not a link to this listing.</p>
              <button type="button" className="tq-btn tq-btn-sm tq-btn-danger" disabled={busy} onClick={() => setConfirm('delete')}>
                Delete app
              </button>
            </div>
          </div>
          {error && <p className="tq-error">{error}</p>}
        </div>
      )}
      {d && (
        <ConfirmDialog title={d.title} confirmLabel={d.label} tone={d.danger ? 'danger' : 'default'} busy={busy} onConfirm={() => void run(d.call)} onCancel={() => setConfirm(null)}>
          {d.text.map((t) => (
            <p key={t}>{t}</p>
          ))}
        </ConfirmDialog>
      )}
    </article>
  );
}

export type ManifestFields = Record<string, unknown>;

/** The listing's manifest as the editor starts from it. */
export function baseManifestOf(app: GalleryListing): ManifestFields {
  const m: ManifestFields = { name: app.slug, version: app.currentVersion || '1.0.0', displayName: app.displayName };
  if (app.blurb) m.blurb = app.blurb;
  if (app.icon) m.icon = app.icon;
  if (app.color) m.color = app.color;
  if (app.tags && app.tags.length) m.tags = app.tags;
  return m;
}

/** Merges one reported change; any change but the version's proposes the next patch version. */
export function mergeOverrides(overrides: ManifestFields, change: ManifestFields, baseVersion: string): ManifestFields {
  const next = { ...overrides, ...change };
  if (next.version === undefined && Object.keys(change).some((k) => k !== 'version')) next.version = bumpPatch(baseVersion);
  return next;
}

export function ListingEditor({ app, onDone }: { app: GalleryListing; onDone: () => void }) {
  const base = baseManifestOf(app);
  const baseVersion = base.version as string;
  const [overrides, setOverrides] = useState<ManifestFields>({});
  const [sourceKind, setSourceKind] = useState<'file' | 'url'>('file');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    apiClient.galleryDetail(app.id).then(
      (d) => live && setSourceKind((d as GalleryDetail).singleFile ? 'file' : 'url'),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [app.id]);
  const changed = Object.keys(overrides).length > 0;
  const publish = async () => {
    const o = { ...overrides };
    if (o.version === undefined) o.version = bumpPatch(baseVersion);
    setBusy(true);
    setError(null);
    try {
      await apiClient.galleryRevise(app.id, o);
      setOverrides({});
      onDone();
    } catch (e) {
      setError(errorText(e, 'Could not update the manifest'));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="tq-listing-editor">
      <ManifestEditor manifest={{ ...base, ...overrides }} sourceKind={sourceKind} onEdit={(c) => setOverrides((o) => mergeOverrides(o, c, baseVersion))} />
      <Button size="sm" disabled={!changed || busy} onClick={() => void publish()}>
        {busy ? 'Publishing…' : changed ? `Publish v${(overrides.version as string) ?? bumpPatch(baseVersion)}` : 'No changes yet'}
      </Button>
      {error && <p className="tq-error">{error}</p>}
    </div>
  );
}

export function ManifestEditor({
  manifest,
  readme,
  sourceKind,
  onEdit,
}: {
  manifest: ManifestFields;
  readme?: string;
  sourceKind: 'file' | 'url';
  onEdit: (change: ManifestFields) => void;
}) {
  const [tagInput, setTagInput] = useState('');
  const tags = Array.isArray(manifest.tags) ? (manifest.tags as string[]) : [];
  const name = String(manifest.name ?? '');
  const version = String(manifest.version ?? '');
  const add = (text: string) => {
    const next = addTags(tags, text);
    if (next.length !== tags.length) onEdit({ tags: next });
    setTagInput('');
  };
  const onTagKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      add(tagInput);
    } else if (e.key === 'Backspace' && tagInput === '' && tags.length) onEdit({ tags: tags.slice(0, -1) });
  };
  return (
    <div className="tq-form-col tq-manifest-editor">
      <h3 style={{ margin: '8px 0 0' }}>Manifest</h3>
      <p className="tq-muted">How your app introduces itself: its name, icon, and version. Changing any of these publishes a new version.</p>
      <IconPicker
        icon={manifest.icon}
        name={String(manifest.displayName || name)}
        seed={name}
        color={typeof manifest.color === 'string' ? manifest.color : null}
        onChange={(icon) => onEdit({ icon })}
        onColorChange={(color) => onEdit({ color })}
      />
      <label className="tq-field-label">
        Display name
        <input className="tq-input" placeholder={name} value={String(manifest.displayName ?? '')} onChange={(e) => onEdit({ displayName: e.target.value })} />
      </label>
      <div style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
        <span className="tq-mono">{name}</span> · <label htmlFor="tq-manifest-version">v</label>
        <input id="tq-manifest-version" className="tq-input" style={{ width: 110 }} value={version} onChange={(e) => onEdit({ version: e.target.value })} />
        <button type="button" className="tq-link-btn" onClick={() => onEdit({ version: bumpPatch(version) })}>
          bump patch
        </button>
      </div>
      <div className="tq-field-label">Tags</div>
      <div className="tq-gallery-tags">
        {tags.map((t) => (
          <span key={t} className="tq-chip">
            {t}
            <button type="button" className="tq-link-btn" aria-label={`Remove ${t}`} onClick={() => onEdit({ tags: tags.filter((x) => x !== t) })}>
              ×
            </button>
          </span>
        ))}
        <input
          className="tq-input"
          aria-label="Add tags"
          placeholder={tags.length ? '' : 'Add tags (space or enter)'}
          value={tagInput}
          onChange={(e) => {
            const v = e.target.value;
            if (/[\s,]/.test(v)) add(v);
            else setTagInput(v.toLowerCase().replace(/[^a-z0-9-]/g, ''));
          }}
          onKeyDown={onTagKey}
          onBlur={() => tagInput && add(tagInput)}
        />
      </div>
      <span className="tq-muted">Lowercase letters, numbers, and hyphens.</span>
      <label className="tq-field-label">
        Blurb
        <input className="tq-input" placeholder="One line, shown under the name in the gallery" value={String(manifest.blurb ?? '')} onChange={(e) => onEdit({ blurb: e.target.value })} />
      </label>
      {readme && <div className="tq-gallery-readme" dangerouslySetInnerHTML={{ __html: renderMarkdown(readme) }} />}
      <p className="tq-muted">
        These fields ARE {sourceKind === 'file' ? 'your app’s inline tq+json' : 'your tq.json'}; editing them here edits that file. Show JSON to see it.
      </p>
    </div>
  );
}
