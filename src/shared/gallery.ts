// Naming rules of the gallery that installs and forks rely on: the slug of a
// published app, and the folder a gallery copy lands in by default.

export const SLUG_RE = /^[a-z0-9][a-z0-9-]*$/;

export function isValidSlug(text: unknown): text is string {
  return typeof text === 'string' && SLUG_RE.test(text);
}

/** The default install folder of a gallery app: the publisher's handle, ".", the slug. */
export function localInstallName(handle: string, slug: string): string {
  return handle + '.' + slug;
}
