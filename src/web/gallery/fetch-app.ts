// An app bundle pulled from a web address through the client's fetch (the
// shell's HTTP fetch here), with the bundle cap counted while reading.

import { loadAppFromUrl } from '../../shared/install-assets.ts';
import { httpFetch } from '../lib/api.ts';

export function fetchAppFromUrl(address: string) {
  return loadAppFromUrl(address, httpFetch as unknown as Parameters<typeof loadAppFromUrl>[1]);
}
