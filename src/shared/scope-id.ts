// Scope ids of apps: a keyed hash of the app's name under the workspace key,
// so the service can group an app's files without learning the app's name.

import { APPS_FOLDER } from './app-scope.ts';
import { initCrypto, requireSodium } from './crypto.ts';

export { APPS_FOLDER };

const SCOPE_CONTEXT = 'tq-scope:v1:';

/** Resolves once the hash primitive is loaded; the functions below need it. */
export function scopeIdReady(): Promise<void> {
  return initCrypto();
}

/** The app name of a path under "_tqApps/<name>/", else null. */
export function appOfPath(path: string): string | null {
  const prefix = APPS_FOLDER + '/';
  if (!path.startsWith(prefix)) return null;
  const rest = path.slice(prefix.length);
  const slash = rest.indexOf('/');
  if (slash <= 0) return null;
  return rest.slice(0, slash);
}

/** 32 lower-case hex digits: BLAKE2b-128 of "tq-scope:v1:" + name, keyed with the workspace key. */
export function scopeIdForApp(key: Uint8Array, app: string): string {
  const sodium = requireSodium();
  const digest = sodium.crypto_generichash(16, sodium.from_string(SCOPE_CONTEXT + app), key);
  return sodium.to_hex(digest);
}

/** The scope id of the path's app when the path is in an app's folder and a key is given. */
export function scopeIdForPath(key: Uint8Array | null | undefined, path: string): string | null {
  if (!key) return null;
  const app = appOfPath(path);
  return app === null ? null : scopeIdForApp(key, app);
}
