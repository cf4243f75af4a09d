// Upstream updates of forks: one call tells the gallery's current version of
// every forked app, and the panel shows what a newer one changes (files,
// network hosts, a line diff of a text file) before an admin takes it.

import { useEffect, useMemo, useRef, useState } from 'react';
import { compareSemver, newestVersion, type AppEntry, type AppRecord } from '../../shared/app-install.ts';
import type { InstallManifest } from '../../shared/fork-assets.ts';
import { isTextAppFile } from '../../shared/single-file.ts';
import { apiClient } from '../lib/api';
import { Button } from '../shell/components/Button';
import { diffCounts, diffFileMaps, diffLines, type LineChange } from './diff.ts';
import { HostsLine } from './hosts-line';

export const UPSTREAM_TICK_MS = 300_000;

/** The newest version the copy took from the gallery, or null. */
export function lastGalleryVersion(record: AppRecord): string | null {
  const taken = Object.entries(record.versions)
    .filter(([, e]) => typeof e.source === 'string' && e.source.startsWith('gallery:'))
    .map(([v]) => v)
    .sort((a, b) => compareSemver(b, a));
  return taken[0] ?? null;
}

/** The workspace runs a gallery version with nothing of its own on top. */
export function isUntouchedFork(record: AppRecord): boolean {
  const source = record.versions[record.version]?.source;
  return typeof source === 'string' && source.startsWith('gallery:');
}

/** The gallery's version when it is newer than the copy's newest saved version. */
export function upstreamVersionOf(record: AppRecord | null | undefined, versions: Record<string, string>): string | null {
  if (!record?.galleryId) return null;
  const upstream = versions[record.galleryId];
  if (!upstream) return null;
  const mine = newestVersion(record) ?? record.version;
  return compareSemver(upstream, mine) === 1 ? upstream : null;
}

/**
 * What of the installed apps decides the gallery's answer: each fork's
 * gallery id and saved versions. A record parsed again with the same content,
 * or a change of an app that is no fork, asks nothing new.
 */
export function upstreamQueryKey(apps: readonly AppEntry[], records: ReadonlyMap<string, AppRecord | null>): string {
  const forks = apps
    .filter((a) => !!a.galleryId)
    .map((a) => {
      const r = records.get(a.name);
      return [a.name, a.galleryId, r ? Object.keys(r.versions).sort() : null];
    });
  return JSON.stringify(forks);
}

export function useUpstreamUpdates(apps: readonly AppEntry[], records: ReadonlyMap<string, AppRecord | null>): (app: AppEntry) => string | null {
  const ids = useMemo(() => [...new Set(apps.map((a) => a.galleryId).filter((x): x is string => !!x))].sort(), [apps]);
  const idsKey = ids.join(',');
  const forksKey = useMemo(() => upstreamQueryKey(apps, records), [apps, records]);
  const [tick, setTick] = useState(0);
  const [versions, setVersions] = useState<Record<string, string>>({});
  const latest = useRef(0);
  const idsRef = useRef(ids);
  idsRef.current = ids;
  useEffect(() => {
    const t = setInterval(() => setTick((n) => n + 1), UPSTREAM_TICK_MS);
    return () => clearInterval(t);
  }, []);
  useEffect(() => {
    const ids = idsRef.current;
    if (ids.length === 0) return;
    const n = ++latest.current;
    apiClient.galleryVersions(ids).then(
      (r) => n === latest.current && setVersions(r?.versions ?? {}),
      () => {},
    );
    // A fork's saved versions are part of the key: a version just taken asks again at once.
  }, [idsKey, forksKey, tick]);
  return (app) => upstreamVersionOf(records.get(app.name), versions);
}

export function hostChanges(baseHosts: readonly string[] | undefined, upstreamHosts: readonly string[] | undefined) {
  const base = baseHosts ?? [];
  const next = upstreamHosts ?? [];
  return { added: next.filter((h) => !base.includes(h)), dropped: base.filter((h) => !next.includes(h)) };
}

export function UpstreamPanel({
  record,
  galleryId,
  upstreamVersion,
  canTake,
  taking,
  onTake,
}: {
  record: AppRecord;
  galleryId: string;
  upstreamVersion: string;
  canTake: boolean;
  taking: boolean;
  onTake: () => void;
}) {
  const base = lastGalleryVersion(record);
  const untouched = isUntouchedFork(record);
  const [manifest, setManifest] = useState<InstallManifest | null>(null);
  const [failed, setFailed] = useState(false);
  const [open, setOpen] = useState<string | null>(null);
  const [diff, setDiff] = useState<LineChange[] | 'loading' | 'error' | null>(null);
  const openRef = useRef<string | null>(null);
  useEffect(() => {
    let live = true;
    setManifest(null);
    setFailed(false);
    apiClient.galleryInstallManifest(galleryId, upstreamVersion).then(
      (m) => live && setManifest(m as InstallManifest),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [galleryId, upstreamVersion]);
  const baseEntry = base ? record.versions[base] : undefined;
  const changes = manifest ? diffFileMaps(baseEntry?.files ?? {}, manifest.files ?? {}) : [];
  const hosts = manifest ? hostChanges(baseEntry?.hosts, manifest.hosts) : { added: [], dropped: [] };

  const toggle = (path: string) => {
    const next = open === path ? null : path;
    openRef.current = next;
    setOpen(next);
    if (!next) return;
    setDiff('loading');
    // Both sides together; an answer for a file no longer open is dropped.
    Promise.all([base ? apiClient.gallerySource(galleryId, base) : Promise.resolve({ files: {} as Record<string, string> }), apiClient.gallerySource(galleryId, upstreamVersion)]).then(
      ([a, b]) => openRef.current === path && setDiff(diffLines(a?.files?.[path] ?? '', b?.files?.[path] ?? '')),
      () => openRef.current === path && setDiff('error'),
    );
  };

  const counts = Array.isArray(diff) ? diffCounts(diff) : null;
  return (
    <section className="tq-upstream" aria-label="Upstream">
      <p>
        Upstream moved: v{base ?? '?'} → v{upstreamVersion}
      </p>
      <p className="tq-muted">{untouched ? 'Your copy is untouched since you took it.' : 'Your copy has its own versions; the change is shown, never applied.'}</p>
      {canTake && untouched && manifest && (
        <Button size="sm" disabled={taking} onClick={onTake}>
          {taking ? 'Taking…' : `Take v${upstreamVersion}`}
        </Button>
      )}
      {failed ? (
        <p className="tq-error">Could not load the upstream version.</p>
      ) : !manifest ? (
        <p className="tq-muted">Comparing…</p>
      ) : (
        <>
          {(hosts.added.length > 0 || hosts.dropped.length > 0) && (
            <div className="tq-gallery-hosts-box">
              {hosts.added.length > 0 && (
                <div>
                  New network hosts: <HostsLine hosts={hosts.added} />
                </div>
              )}
              {hosts.dropped.length > 0 && <div>No longer talks to: {hosts.dropped.join(', ')}</div>}
            </div>
          )}
          {changes.length === 0 ? (
            <p>Same files, byte for byte. Only the version label changed.</p>
          ) : (
            <ul className="tq-gallery-list">
              {changes.map((c) => (
                <li key={c.path}>
                  <span className="tq-muted">{c.kind}</span>{' '}
                  {c.kind === 'changed' && isTextAppFile(c.path) ? (
                    <button type="button" className="tq-link-btn tq-mono" aria-expanded={open === c.path} onClick={() => toggle(c.path)}>
                      {c.path}
                    </button>
                  ) : (
                    <span className="tq-mono">{c.path}</span>
                  )}
                </li>
              ))}
            </ul>
          )}
          {open && (
            <div className="tq-upstream-diff">
              <div className="tq-mono">
                {open}
                {counts && ` · +${counts.added} −${counts.removed}`}
              </div>
              {diff === 'loading' ? (
                <p className="tq-muted">Loading…</p>
              ) : diff === 'error' ? (
                <p className="tq-error">Could not load the file contents.</p>
              ) : (
                diff && (
                  <pre className="tq-gallery-code" style={{ maxHeight: 420, overflow: 'auto' }}>
                    {diff.map((l, i) => (
                      <div key={i} className={'tq-diff-' + l.kind}>
                        {l.kind === 'add' ? '+' : l.kind === 'del' ? '−' : ' '} {l.text === '' ? ' ' : l.text}
                      </div>
                    ))}
                  </pre>
                )
              )}
            </div>
          )}
        </>
      )}
    </section>
  );
}
