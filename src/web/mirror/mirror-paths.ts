// Which workspace paths the disk mirror writes into a workspace's folder, and
// why it leaves the others out. Every path comes from the shared workspace
// document, which any member (or a tampered copy) can fill, and lands in a
// folder where the person's own tools run: a shell prompt runs `git status`
// on `cd`, a terminal acts on the escape characters of a listed name. So the
// mirror never writes a path that would leave the folder, that holds a name
// the import's ignore list names (".git" and the other tool folders), or
// that the disk cannot hold whole; the file views show such files as not on
// disk, with the same reason. Files an older version already wrote under
// such a path stay where they are: nothing here deletes.

import { isAppCodePath, IGNORE_PATTERNS, ignoredSegment } from '../../shared/ignore.ts';

/** The longest name (one segment) common file systems hold, in UTF-8 bytes. */
export const MAX_DISK_NAME_BYTES = 255;
/** The longest whole path the system opens (its PATH_MAX, with the closing NUL). */
export const MAX_DISK_PATH_BYTES = 4096;

/**
 * The ignore patterns that apply inside an app's published code: the hidden
 * tool names only. An app's code may well hold a "dist" or "build" folder,
 * and the app's frame loads only once every file of its version is on disk.
 */
const APP_CODE_PATTERNS: readonly string[] = IGNORE_PATTERNS.filter((p) => p.startsWith('.'));

// C0 controls, DEL and the C1 controls: a terminal acts on them when it shows a name.
// eslint-disable-next-line no-control-regex -- control characters are what this looks for
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const encoder = new TextEncoder();

/**
 * The text's length in UTF-8 bytes when that is more than `limit`, else
 * null. A UTF-16 unit takes at most three bytes, so a text short enough to
 * fit that way is not encoded: the first pass of a large workspace asks
 * this of every segment of every path.
 */
function bytesOver(text: string, limit: number): number | null {
  if (text.length * 3 <= limit) return null;
  const bytes = encoder.encode(text).length;
  return bytes > limit ? bytes : null;
}

/** A name shortened for a message (control characters never reach it: they are refused first). */
function shown(name: string): string {
  return JSON.stringify(name.length > 60 ? `${name.slice(0, 57)}...` : name);
}

export interface MirrorPathOptions {
  /** The workspace's folder on this device, when known: the whole path on disk must fit. */
  base?: string | null;
  /** The path names a folder of the tree rather than a file. */
  folder?: boolean;
}

/**
 * Why the mirror leaves `path` out of the workspace's folder, as a sentence a
 * person can read, or null when it writes it.
 */
export function mirrorSkipReason(path: string, opts: MirrorPathOptions = {}): string | null {
  if (path.startsWith('/') || path.includes('\\') || path.split('/').some((seg) => seg === '.' || seg === '..')) {
    return 'Not on disk: the path would reach outside the workspace folder.';
  }
  if (CONTROL.test(path)) {
    return 'Not on disk: the name holds a control character, which a terminal listing the folder would act on.';
  }
  for (const seg of path.split('/')) {
    const bytes = bytesOver(seg, MAX_DISK_NAME_BYTES);
    if (bytes !== null) {
      return `Not on disk: the name ${shown(seg)} is ${bytes} bytes long; a name on disk holds at most ${MAX_DISK_NAME_BYTES} bytes.`;
    }
  }
  const patterns = isAppCodePath(path) ? APP_CODE_PATTERNS : IGNORE_PATTERNS;
  const ignored = ignoredSegment(path, patterns, opts.folder);
  if (ignored !== null) {
    return `Not on disk: ${shown(ignored)} is on the ignore list; the disk folder never holds it, since tools act on what such a folder holds.`;
  }
  if (opts.base) {
    // The system refuses the whole path, with its closing NUL, past PATH_MAX.
    const bytes = bytesOver(`${opts.base.replace(/\/+$/, '')}/${path}`, MAX_DISK_PATH_BYTES - 1);
    if (bytes !== null) {
      return `Not on disk: the path is ${bytes} bytes long inside the workspace folder; a path on disk holds at most ${MAX_DISK_PATH_BYTES - 1} bytes.`;
    }
  }
  return null;
}

/** Whether the mirror writes `path` into the folder `base`. */
export function isMirroredPath(path: string, base?: string | null): boolean {
  return mirrorSkipReason(path, { base }) === null;
}
