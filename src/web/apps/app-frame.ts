// The plain parts of the app frame host: the checks on what an app asks the
// shell to open or to show in its address, and the wait for an app's files
// to reach the workspace's folder on this device.

import { appCodePath } from '../../shared/app-install.ts';
import { sanitizeExternalUrl as linkOpenable, sanitizeLocationPath } from '../../shared/app-links.ts';

export const APP_FILES_TIMEOUT_MS = 15_000;
export const APP_FILES_ROUND_MS = 100;
export const NO_FOLDER_MESSAGE = 'This workspace has no local folder on this device.';
export const START_FAILED_MESSAGE = 'Failed to start app';

/**
 * The URL to hand the system's opener, or null for anything but a web or mail
 * link. The shell checks again what the runtime already checked, and hands on
 * the parsed URL's normalised text rather than the app's own spelling.
 */
export function sanitizeExternalUrl(value: unknown): string | null {
  if (typeof value !== 'string' || value.trim() === '') return null;
  const ok = linkOpenable(value);
  return ok === null ? null : new URL(ok).href;
}

export { sanitizeLocationPath };

export function missingFilesMessage(app: string, folder: string, missing: readonly string[]): string {
  const shown = missing.slice(0, 3).join(', ') + (missing.length > 3 ? '…' : '');
  return (
    `${app} couldn't start: ${missing.length} of its file(s) never reached ${folder} (${shown}). ` +
    "Check that this workspace's folder exists and is writable."
  );
}

export interface WaitForAppFilesOptions {
  folder: string;
  app: string;
  version: string;
  /** Path inside the version's code folder → SHA-256 hex of its bytes. */
  files: Readonly<Record<string, string>>;
  cancelled: () => boolean;
  readBytes: (base: string, path: string) => Promise<Uint8Array>;
  timeoutMs?: number;
  roundMs?: number;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

/** Lower-case hex of the SHA-256 of `bytes`, cut to `length` bytes when given. */
export async function sha256Hex(bytes: Uint8Array, length?: number): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as BufferSource));
  return Array.from(digest.subarray(0, length ?? digest.length), (b) => b.toString(16).padStart(2, '0')).join('');
}

/** Resolves once every file lies in the folder with its recorded digest (or the run was cancelled). */
export async function waitForAppFiles(o: WaitForAppFilesOptions): Promise<void> {
  const now = o.now ?? Date.now;
  const sleep = o.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const deadline = now() + (o.timeoutMs ?? APP_FILES_TIMEOUT_MS);
  let pending = Object.keys(o.files);
  while (pending.length) {
    if (o.cancelled()) return;
    const matches = await Promise.all(
      pending.map(async (path) => {
        try {
          const bytes = await o.readBytes(o.folder, appCodePath(o.app, o.version, path));
          return (await sha256Hex(bytes)) === o.files[path].toLowerCase();
        } catch {
          return false;
        }
      }),
    );
    pending = pending.filter((_, i) => !matches[i]);
    if (!pending.length) return;
    if (now() > deadline) throw new Error(missingFilesMessage(o.app, o.folder, pending));
    await sleep(o.roundMs ?? APP_FILES_ROUND_MS);
  }
}
