// The gallery's answer to the library's search: a few gallery apps under the
// person's own matches, asked for once the typing pauses.

import { useEffect, useState } from 'react';
import { Link } from 'react-router';
import type { AppSyncView } from '../../shared/app-install.ts';
import { GalleryAppCard } from '../gallery/GalleryBoard.tsx';
import { ForkableDetail, useForkFlow, useInstalledGalleryIds } from '../gallery/fork.tsx';
import type { GalleryListing } from '../gallery/types.ts';
import { apiClient } from '../lib/api';
import { appsBrowseHref } from '../routes/links.ts';
import { isWorkspaceAdmin, type WorkspaceRecord } from '../workspaces/records';

export const LIBRARY_GALLERY_DELAY_MS = 250;
export const LIBRARY_GALLERY_LIMIT = 6;

export function GallerySearch({ workspace, hub, text }: { workspace: WorkspaceRecord; hub: AppSyncView; text: string }) {
  const admin = isWorkspaceAdmin(workspace);
  const installed = useInstalledGalleryIds(hub);
  const fork = useForkFlow(workspace, hub);
  const [results, setResults] = useState<GalleryListing[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const q = text.trim();

  useEffect(() => {
    let live = true;
    setResults(null);
    const t = setTimeout(() => {
      apiClient.galleryBrowse({ q: q.toLowerCase(), sort: 'forks', limit: LIBRARY_GALLERY_LIMIT, includeMine: true }).then(
        (r) => live && setResults(Array.isArray(r?.apps) ? (r.apps as GalleryListing[]) : []),
        // A failed search shows as no results.
        () => live && setResults([]),
      );
    }, LIBRARY_GALLERY_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [q]);

  return (
    <section className="tq-apps-gallery-search" aria-label="From the gallery">
      <h2 className="tq-apps-section-head">
        From the gallery <Link to={appsBrowseHref(workspace.id, { q })}>See all →</Link>
      </h2>
      {fork.error && <p className="tq-error">{fork.error}</p>}
      {results === null ? (
        <p className="tq-muted">Searching…</p>
      ) : results.length === 0 ? (
        <p className="tq-muted">No gallery apps match “{q}”.</p>
      ) : (
        <div className="tq-gallery-cards">
          {results.map((app) => (
            <GalleryAppCard
              key={app.id}
              app={app}
              installed={installed.has(app.id)}
              installing={fork.busy === app.id}
              installLabel={installed.has(app.id) ? 'Fork again' : undefined}
              onOpen={() => setOpen(app.id)}
              onInstall={admin ? () => void fork.prepare(app.id) : undefined}
            />
          ))}
        </div>
      )}
      {fork.dialog}
      {open && <ForkableDetail id={open} forked={installed.has(open)} onClose={() => setOpen(null)} onFork={admin ? fork.prepare : undefined} />}
    </section>
  );
}
