// The rule for the file paths of a published app bundle. A version's files
// land in every forking workspace under `_tqApps/<app>/code/<version>/` and
// from there in each device's folder on disk, so the set of paths must be one
// that every such folder can hold: each path a workspace path, and no two
// paths that a case-insensitive disk would take for one file, or for a file
// and a folder. The service checks it when a version is published, the
// client before it publishes and before a fork writes anything.

import { workspacePathProblem } from './workspace-path.ts';

// Marks that reorder how a name is shown (embeddings, overrides, isolates and
// the directional marks): a name holding them reads as another name.
const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/;

/** A path shortened for a message. */
function shown(path: string): string {
  return JSON.stringify(path.length > 80 ? `${path.slice(0, 77)}...` : path);
}

/** How a case-insensitive, normalising disk names a path. */
function folded(path: string): string {
  return path.normalize('NFC').toLowerCase();
}

/** Why one path cannot be a file of a published bundle, or null. */
export function bundlePathProblem(path: string): string | null {
  const problem = workspacePathProblem(path);
  if (problem) return problem;
  if (BIDI.test(path)) return `${shown(path)} holds a character that reorders how the name is shown.`;
  // "C:/x" names a drive, and no Windows folder holds a ":" in a name.
  if (path.includes(':')) return `${shown(path)} holds a ":", which a folder on Windows cannot hold (and "C:" names a drive).`;
  return null;
}

/** Why this set of paths cannot be one bundle's files, or null when it can. */
export function bundlePathsProblem(paths: Iterable<string>): string | null {
  const files = new Map<string, string>();
  const list = [...paths];
  for (const path of list) {
    const problem = bundlePathProblem(path);
    if (problem) return problem;
    const key = folded(path);
    const other = files.get(key);
    if (other !== undefined) return `${shown(other)} and ${shown(path)} differ only in case, so a disk that ignores case holds one of them.`;
    files.set(key, path);
  }
  for (const path of list) {
    const segments = folded(path).split('/');
    for (let i = 1; i < segments.length; i++) {
      const file = files.get(segments.slice(0, i).join('/'));
      if (file !== undefined) return `${shown(file)} is a file and also the folder of ${shown(path)}; a disk holds only one of them.`;
    }
  }
  return null;
}

export class BundlePathError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'BundlePathError';
  }
}

/** Throws a `BundlePathError` with the reason when the paths cannot be one bundle's files. */
export function assertBundlePaths(paths: Iterable<string>, after = ''): void {
  const problem = bundlePathsProblem(paths);
  if (problem) throw new BundlePathError(after ? `${problem} ${after}` : problem);
}
