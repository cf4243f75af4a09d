// Hands an outside link to the system browser. Only web and mail links leave
// the program: any other scheme (file:, a custom handler, script URLs) could
// make the system open or run something the person did not mean to.

import { invoke } from '../../lib/host';
import type { Platform } from '../../routes/platform';
import { sanitizeExternalUrl } from '../../../shared/app-links.ts';

export { EXTERNAL_URL_MAX, sanitizeExternalUrl } from '../../../shared/app-links.ts';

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
