// Publishing one saved version under the workspace's handle, and taking one
// published version out again.

import { useEffect, useRef, useState } from 'react';
import {
  appRecordPath,
  compareSemver,
  DRAFT_VERSION,
  mergePublishedAs,
  parseAppRecord,
  serializeAppRecord,
  withoutPublishedVersion,
  type AppRecord,
  type PublishedAs,
} from '../../shared/app-install.ts';
import { parseAppHosts } from '../../shared/app-scope.ts';
import { isValidSlug } from '../../shared/gallery.ts';
import type { AppFileAccess } from '../../shared/install-assets.ts';
import type { AppFiles } from '../../shared/single-file.ts';
import { apiClient, errorText, plural } from '../lib/api';
import { Button } from '../shell/components/Button';
import { ConfirmDialog } from '../shell/components/ConfirmDialog';
import { slugFromAppName } from './format.ts';
import { HostsLine } from './hosts-line';
import { buildPublishPayload, bundleManifest, DRAFT_REFUSAL, readVersionBundle } from './publish.ts';

/** Reads the record again before a write, so a change synced meanwhile is kept. */
async function freshRecord(fileOps: AppFileAccess, fallback: AppRecord): Promise<AppRecord> {
  try {
    return parseAppRecord(await fileOps.readFile(appRecordPath(fallback.name))) ?? fallback;
  } catch {
    return fallback;
  }
}

export function PublishDialog({
  workspace,
  record,
  version,
  fileOps,
  onPublished,
  onClose,
}: {
  workspace: { id: string; slug?: string | null };
  record: AppRecord;
  version: string;
  fileOps: AppFileAccess;
  onPublished: (p: PublishedAs) => void;
  onClose: () => void;
}) {
  const before = record.publishedAs;
  const already = !!before?.versions.includes(version);
  const galleryCurrent = before?.versions[0] ?? null;
  const notNewer = !!galleryCurrent && !already && compareSemver(version, galleryCurrent) <= 0;
  const handle = workspace.slug ?? '';
  const isDraft = version === DRAFT_VERSION;

  const [slug, setSlug] = useState(before?.slug ?? slugFromAppName(record.name));
  const [displayName, setDisplayName] = useState(record.displayName || record.name);
  const [bundle, setBundle] = useState<AppFiles | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // What the person typed is theirs: a later reading of the files never overwrites it.
  const typed = useRef({ slug: false, displayName: false });

  // The bundle is read again only when the version's files are others than
  // the ones read: a sync change elsewhere in the workspace hands the dialog
  // a freshly parsed record of the same content, which must not start over.
  const filesKey = JSON.stringify([record.name, version, record.versions[version]?.files ?? null]);
  const latest = useRef({ record, fileOps, before });
  latest.current = { record, fileOps, before };
  useEffect(() => {
    let live = true;
    setBundle(null);
    setLoadError(null);
    if (isDraft) return;
    const { record, fileOps, before } = latest.current;
    readVersionBundle(record, version, fileOps).then(
      (b) => {
        if (!live) return;
        const m = bundleManifest(b);
        if (!before && isValidSlug(m.name) && !typed.current.slug) setSlug(m.name);
        if (typeof m.displayName === 'string' && m.displayName && !typed.current.displayName) setDisplayName(m.displayName);
        setBundle(b);
      },
      (e) => live && setLoadError(e instanceof Error && e.message ? e.message : 'Could not read the app’s files.'),
    );
    return () => {
      live = false;
    };
  }, [filesKey, version, isDraft, workspace.id]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && !busy && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [busy, onClose]);

  const rawHosts = bundle ? (bundleManifest(bundle).hosts ?? record.versions[version]?.hosts) : record.versions[version]?.hosts;
  const hosts = parseAppHosts(rawHosts ?? []);
  const slugOk = isValidSlug(slug);
  const title = `Publish v${version} to the gallery`;
  const canSend = !already && !isDraft && !!handle;

  const publish = async () => {
    if (!bundle) return;
    setBusy(true);
    setError(null);
    try {
      if (!hosts.ok) throw new Error(hosts.error);
      const payload = buildPublishPayload(bundle, { slug, version, displayName, hosts: hosts.hosts });
      const answer = await apiClient.galleryPublish({ ...payload, workspaceId: workspace.id, ...(before ? { expectId: before.id } : {}) });
      const current = await freshRecord(fileOps, record);
      const publishedAs = mergePublishedAs(current.publishedAs, { id: answer.id, handle, slug, version: answer.version });
      await fileOps.writeFile(appRecordPath(record.name), serializeAppRecord({ ...current, publishedAs }));
      onPublished(publishedAs);
    } catch (e) {
      setError(errorText(e, 'Publishing failed.'));
    } finally {
      setBusy(false);
    }
  };

  let lead: string;
  if (already) lead = `v${version} is already in the gallery. Its bytes are frozen there, so publishing again would have nothing to change.`;
  else if (before) lead = `Adds this version to @${before.handle}/${before.slug}, alongside ${plural(before.versions.length, 'version')} already there.`;
  else
    lead = `Publishes this version as @${handle}/${slugOk ? slug : '…'}. It stays private, forkable only by your own workspaces, until you submit it for review under Settings → Published apps and the service’s operator lists it.`;
  const fileCount = bundle ? Object.keys(bundle).length : null;

  return (
    <div className="tq-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <div className="tq-dialog" role="dialog" aria-modal="true" aria-label={title}>
        <h2 className="tq-dialog-title">{title}</h2>
        <p className="tq-muted">{lead}</p>
        <div className="tq-dialog-body">
          {isDraft ? (
            <p>{DRAFT_REFUSAL}</p>
          ) : !handle ? (
            <p>Publishing needs a workspace handle (apps appear at @handle/app). Set one under Settings → Workspace, then this app publishes as @handle/name.</p>
          ) : loadError ? (
            <p className="tq-error">{loadError}</p>
          ) : (
            <div className="tq-form-col">
              <label className="tq-field-label">
                Name (slug)
                <input
                  className="tq-input"
                  value={slug}
                  disabled={!!before}
                  onChange={(e) => {
                    typed.current.slug = true;
                    setSlug(e.target.value.toLowerCase());
                  }}
                />
              </label>
              {slugOk ? <span className="tq-muted tq-mono">@{handle}/{slug}</span> : <span className="tq-error">lowercase letters, digits, dashes</span>}
              <label className="tq-field-label">
                Display name
                <input
                  className="tq-input"
                  value={displayName}
                  onChange={(e) => {
                    typed.current.displayName = true;
                    setDisplayName(e.target.value);
                  }}
                />
              </label>
              <div className="tq-gallery-hosts-box">
                <HostsLine hosts={hosts.ok ? hosts.hosts : Array.isArray(rawHosts) ? (rawHosts as string[]) : []} />
                {!hosts.ok && <p className="tq-error">{hosts.error}</p>}
                <p className="tq-muted">
                  {fileCount === null ? 'Reading files…' : `${plural(fileCount, 'file')} from v${version}`} · Anyone who forks it sees this line before anything lands.
                </p>
              </div>
              {notNewer && (
                <p className="tq-error">
                  The gallery is on v{galleryCurrent}, and its versions can’t be rewritten or back-filled, because people fork bytes and pin to them. Publish a newer version
                  instead.
                </p>
              )}
              <p className="tq-muted">Nobody’s existing fork moves. A fork is their app, and they choose when to take a newer version.</p>
              <p className="tq-muted">
                This does not change what {displayName || record.name} opens here.
                {galleryCurrent ? ' The gallery can sit on an older version than the one you run.' : ''}
              </p>
            </div>
          )}
        </div>
        <div className="tq-dialog-actions">
          {error && <span className="tq-error">{error}</span>}
          <Button variant="secondary" size="sm" disabled={busy} onClick={onClose}>
            {canSend ? 'Cancel' : 'Close'}
          </Button>
          {canSend && (
            <Button size="sm" disabled={busy || !bundle || !slugOk || notNewer || !hosts.ok} onClick={() => void publish()}>
              {busy ? 'Publishing…' : `Publish v${version}`}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}

/** Takes one version out of the gallery and drops it from the record's `publishedAs`. */
export async function unlistVersion(fileOps: AppFileAccess, record: AppRecord, version: string): Promise<void> {
  const p = record.publishedAs;
  if (!p) throw new Error('This app is not in the gallery.');
  await apiClient.galleryUnlistVersion(p.id, version);
  const current = await freshRecord(fileOps, record);
  await fileOps.writeFile(appRecordPath(record.name), serializeAppRecord({ ...current, publishedAs: withoutPublishedVersion(current.publishedAs ?? p, version) }));
}

export function UnlistVersionDialog({
  record,
  version,
  busy,
  onConfirm,
  onCancel,
}: {
  record: AppRecord;
  version: string;
  busy: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const p = record.publishedAs;
  return (
    <ConfirmDialog title={`Take v${version} out of the gallery?`} confirmLabel="Unlist" tone="danger" busy={busy} onConfirm={onConfirm} onCancel={onCancel}>
      <p>
        Removes v{version} from @{p?.handle}/{p?.slug}, so nobody can fork that version again. Its bytes are freed unless another version uses them.
      </p>
      <p>Anyone who already forked it keeps their copy. A fork is their app. Nothing changes about what {record.displayName || record.name} opens here.</p>
    </ConfirmDialog>
  );
}
