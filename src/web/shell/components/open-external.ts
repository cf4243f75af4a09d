// Hands an outside link to the system browser. Only web and mail links leave
// the program: any other scheme (file:, a custom handler, script URLs) could
// make the system open or run something the person did not mean to.

import { invoke } from '../../lib/host';
import type { Platform } from '../../routes/platform';

export const EXTERNAL_URL_MAX = 4096;

/** The URL when it is http or https with a host, or mailto, short and free of control characters; else null. */
export function sanitizeExternalUrl(raw: unknown): string | null {
  if (typeof raw !== 'string' || raw.length === 0 || raw.length > EXTERNAL_URL_MAX) return null;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(raw)) return null;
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

export type Opener = (url: string) => Promise<unknown>;
const hostOpener: Opener = (url) => invoke('plugin:opener|open_url', { url });

/** True when the link was handed on; false when it is not a link the program opens. */
export async function openExternal(url: string, platform: Platform = 'desktop', opener: Opener = hostOpener): Promise<boolean> {
  // The local service speaks plain HTTP; a link rewritten to https by a page would not load.
  const target = typeof url === 'string' && /^https:\/\/localhost/i.test(url) ? 'http://' + url.slice('https://'.length) : url;
  const safe = sanitizeExternalUrl(target);
  if (!safe) return false;
  if (platform !== 'desktop') {
    window.open(safe, '_blank', 'noopener,noreferrer');
    return true;
  }
  await opener(safe);
  return true;
}
