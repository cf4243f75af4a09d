// The two address checks both sides of an app frame apply: which links may
// leave the program for the system's opener, and which locations an app may
// keep in the shell's address. The runtime checks before it sends, the shell
// checks again on arrival, so both read the rules from here.

export const EXTERNAL_URL_MAX = 4096;
export const LOCATION_PATH_MAX = 2048;

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

/** The URL when it is http or https with a host, or mailto, short and free of control characters; else null. */
export function sanitizeExternalUrl(raw: unknown): string | null {
  if (typeof raw !== 'string' || raw.length === 0 || raw.length > EXTERNAL_URL_MAX) return null;
  if (CONTROL.test(raw)) return null;
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    return null;
  }
  if ((url.protocol === 'http:' || url.protocol === 'https:') && url.hostname) return raw;
  if (url.protocol === 'mailto:') return raw;
  return null;
}

/** The path when it is rooted ("/…"), at most 2,048 characters and free of control characters; else null. */
export function sanitizeLocationPath(raw: unknown): string | null {
  if (typeof raw !== 'string' || !raw.startsWith('/') || raw.length > LOCATION_PATH_MAX) return null;
  return CONTROL.test(raw) ? null : raw;
}

/** Every mailto link, and every http(s) link whose origin is not the base's, leaves the page. */
export function isExternalLink(href: string, base: string): boolean {
  let url: URL;
  try {
    url = new URL(href, base);
  } catch {
    return false;
  }
  if (url.protocol === 'mailto:') return true;
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
  let baseOrigin: string | null = null;
  try {
    baseOrigin = new URL(base).origin;
  } catch {
    baseOrigin = null;
  }
  return url.origin !== baseOrigin;
}
