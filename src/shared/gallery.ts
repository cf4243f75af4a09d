// Naming rules of the gallery that installs and forks rely on: the slug of a
// published app, the folder a gallery copy lands in by default, publisher
// handles and the text form of a gallery reference.

import { SEMVER_RE } from './app-install.ts';

export const SLUG_RE = /^[a-z0-9][a-z0-9-]*$/;

export function isValidSlug(text: unknown): text is string {
  return typeof text === 'string' && SLUG_RE.test(text);
}

/** The default install folder of a gallery app: the publisher's handle, ".", the slug. */
export function localInstallName(handle: string, slug: string): string {
  return handle + '.' + slug;
}

export const HANDLE_MIN = 2;
export const HANDLE_MAX = 39;

/**
 * A publisher handle: 2 to 39 characters, lower-case letters and digits, single
 * hyphens between them. The service holds a workspace's handle to this rule
 * when it is set, so every handle it hands out parses in a gallery reference.
 */
export function isValidHandle(text: unknown): text is string {
  return typeof text === 'string' && text.length >= HANDLE_MIN && text.length <= HANDLE_MAX && /^[a-z0-9]+(?:-[a-z0-9]+)*$/.test(text);
}

export interface GalleryRef {
  handle: string;
  slug: string;
  version?: string;
}

/** "<handle>/<slug>" or "<handle>/<slug>@<version>"; anything after a second "@" is dropped. */
export function parseGalleryRef(text: string): GalleryRef | null {
  const [head, version] = String(text).split('@');
  const slash = head.indexOf('/');
  if (slash < 1) return null;
  const handle = head.slice(0, slash);
  const slug = head.slice(slash + 1);
  if (!isValidHandle(handle) || !isValidSlug(slug)) return null;
  if (version === undefined) return { handle, slug };
  if (!SEMVER_RE.test(version)) return null;
  return { handle, slug, version };
}
