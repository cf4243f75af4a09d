// Which paths are stored as blobs, and which are skipped by an import.

// From the module without crypto, so the app runtime that uses this list
// carries no copy of the crypto library.
import { APPS_FOLDER } from './app-scope.ts';

export const BINARY_EXTENSIONS: readonly string[] = [
  '.png', '.jpg', '.jpeg', '.gif', '.ico', '.webp', '.avif', '.bmp', '.tiff', '.tif',
  '.woff', '.woff2', '.ttf', '.eot', '.otf', '.pdf', '.zip', '.gz', '.tar', '.bz2',
  '.xz', '.7z', '.rar', '.mp3', '.mp4', '.mov', '.avi', '.webm', '.ogg', '.wav',
  '.flac', '.exe', '.dll', '.so', '.dylib', '.a', '.sqlite', '.db', '.psd', '.ai',
  '.sketch', '.fig',
];

const BINARY_SET = new Set(BINARY_EXTENSIONS);

export function isBinaryPath(path: string): boolean {
  const dot = path.lastIndexOf('.');
  if (dot < 0) return false;
  return BINARY_SET.has(path.slice(dot).toLowerCase());
}

/** An app's published code is always stored as blobs. */
export const APP_CODE_RE = new RegExp(`^${APPS_FOLDER}/[^/]+/code/`);

export function isAppCodePath(path: string): boolean {
  return APP_CODE_RE.test(path);
}

export function isBlobPath(path: string): boolean {
  return isBinaryPath(path) || isAppCodePath(path);
}

export function isBlobEntry(path: string, kind?: string | null): boolean {
  return kind === 'blob' || isBlobPath(path);
}

/** A 0 byte among the first 8,192 bytes. */
export function looksBinary(bytes: Uint8Array): boolean {
  const n = Math.min(bytes.length, 8192);
  for (let i = 0; i < n; i++) if (bytes[i] === 0) return true;
  return false;
}

export const IGNORE_PATTERNS: readonly string[] = [
  '.git', '.svn', '.hg', '.DS_Store', 'Thumbs.db', 'desktop.ini', 'node_modules', '__pycache__',
  '.pytest_cache', '.venv', 'venv', '.env', '.env.*', '*.pyc', '*.pyo', '.next', '.nuxt', 'dist',
  'build', '.cache', '.parcel-cache', '.turbo', '*.log',
];

// The mirror tests every path of a workspace at each sweep: each pattern is compiled once.
const compiled = new Map<string, RegExp>();

function matches(pattern: string, segment: string): boolean {
  if (pattern === '*') return true;
  if (!pattern.includes('*')) return pattern === segment;
  let re = compiled.get(pattern);
  if (!re) {
    // Every character but "*" is literal; the pattern must cover the whole segment.
    re = new RegExp('^' + pattern.split('*').map((s) => s.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('.*') + '$', 's');
    compiled.set(pattern, re);
  }
  return re.test(segment);
}

/**
 * The first segment of `path` that a pattern names, or null. A pattern that
 * begins "*." is tested against the file name (the last segment) only; any
 * other against every segment. With `asFolder` the last segment is a folder
 * name, so the file-name patterns test nothing.
 */
export function ignoredSegment(
  path: string,
  patterns: readonly string[] = IGNORE_PATTERNS,
  asFolder = false,
): string | null {
  const segments = path.split('/');
  const name = segments[segments.length - 1];
  for (const p of patterns) {
    if (p.startsWith('*.')) {
      if (!asFolder && matches(p, name)) return name;
    } else {
      const hit = segments.find((s) => matches(p, s));
      if (hit !== undefined) return hit;
    }
  }
  return null;
}

export function isIgnoredPath(path: string, patterns: readonly string[] = IGNORE_PATTERNS): boolean {
  return ignoredSegment(path, patterns) !== null;
}
