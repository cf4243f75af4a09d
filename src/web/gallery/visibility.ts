// Who the gallery lets find an app this workspace publishes to, as the
// service holds it: the install record keeps only where it publishes, and a
// listing changes by review on the service's side.

import { useEffect, useState } from 'react';
import type { PublishedAs } from '../../shared/app-install.ts';
import { apiClient } from '../lib/api';
import type { GalleryVisibility } from './types.ts';

export function visibilityOf(answer: unknown): GalleryVisibility | null {
  const v = (answer as { visibility?: unknown } | null)?.visibility;
  return v === 'private' || v === 'pending' || v === 'public' ? v : null;
}

/** The visibility of the app `publishedAs` names, asked again when it changes and when the window comes back into use; null while unknown. */
export function useGalleryVisibility(publishedAs: PublishedAs | null | undefined): GalleryVisibility | null {
  const id = publishedAs?.id ?? null;
  const versions = publishedAs?.versions.join(',') ?? '';
  const [state, setState] = useState<{ id: string | null; visibility: GalleryVisibility | null }>({ id: null, visibility: null });
  useEffect(() => {
    if (!id) return;
    let live = true;
    let asked = 0;
    const ask = () => {
      const n = ++asked;
      apiClient.galleryDetail(id).then(
        (d) => live && n === asked && setState({ id, visibility: visibilityOf(d) }),
        // Unknown stays unknown: the markers then claim nothing about who can find it.
        () => {},
      );
    };
    ask();
    const onFocus = () => ask();
    window.addEventListener('focus', onFocus);
    return () => {
      live = false;
      window.removeEventListener('focus', onFocus);
    };
  }, [id, versions]);
  return id && state.id === id ? state.visibility : null;
}
