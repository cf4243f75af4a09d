// What the rename and delete actions will do, worked out before anything is
// written: a rename that would land on an existing file is refused as a
// whole, so a folder never ends up half moved onto someone else's files.

import { workspacePathProblem } from '../../shared/workspace-path.ts';
import { entriesAtOrUnder, isFolderPath, lastSegment, FOLDER_MARKER, type FileEntry } from './tree.ts';

export type RenamePlan =
  | { kind: 'close' }
  | { kind: 'collision'; message: string }
  /** A new path the path rule refuses; the dialog stays open with the reason. */
  | { kind: 'invalid'; message: string }
  | { kind: 'rename'; moves: Array<[from: string, to: string]> };

export function trimSlashes(text: string): string {
  return text.trim().replace(/^\/+/, '').replace(/\/+$/, '');
}

export function alreadyExistsMessage(path: string): string {
  return `"${lastSegment(path)}" already exists.`;
}

export function renameFailedMessage(oldPath: string): string {
  return `Couldn't rename ${lastSegment(oldPath)}.`;
}

export function planRename(entries: readonly FileEntry[], oldPath: string | null, text: string): RenamePlan {
  if (!oldPath || !text.trim() || text.trim() === oldPath) return { kind: 'close' };
  const newPath = trimSlashes(text);
  if (!newPath || newPath === oldPath) return { kind: 'close' };
  const existing = new Set(entries.map((e) => e.path));
  // A file whose path is also a folder prefix is hidden behind the folder in
  // the tree, so landing on an existing folder counts as a collision too.
  const taken = (p: string) => existing.has(p) || isFolderPath(entries, p);
  let moves: Array<[string, string]>;
  if (isFolderPath(entries, oldPath)) {
    moves = entriesAtOrUnder(entries, oldPath).map((e): [string, string] => [e.path, newPath + e.path.slice(oldPath.length)]);
    const clash = moves.find(([, to]) => existing.has(to)) ?? (existing.has(newPath) ? [oldPath, newPath] : undefined);
    if (clash) return { kind: 'collision', message: alreadyExistsMessage(clash[1]) };
  } else {
    if (taken(newPath)) return { kind: 'collision', message: alreadyExistsMessage(newPath) };
    moves = [[oldPath, newPath]];
  }
  for (const [, to] of moves) {
    const problem = workspacePathProblem(to);
    if (problem) return { kind: 'invalid', message: problem };
  }
  return { kind: 'rename', moves };
}

/** Where the open file is after a rename, or null when the rename did not move it. */
export function pathAfterRename(openPath: string | null | undefined, oldPath: string, newPath: string): string | null {
  if (!openPath) return null;
  if (openPath === oldPath) return newPath;
  if (openPath.startsWith(oldPath + '/')) return newPath + openPath.slice(oldPath.length);
  return null;
}

export interface DeletePlan {
  isFolder: boolean;
  targets: string[];
  title: string;
  body: string;
}

export function planDelete(entries: readonly FileEntry[], path: string): DeletePlan {
  const isFolder = isFolderPath(entries, path);
  const targets = isFolder ? entriesAtOrUnder(entries, path).map((e) => e.path) : [path];
  if (!isFolder) return { isFolder, targets, title: 'Delete file?', body: `Delete ${path}? This can't be undone.` };
  const items = targets.filter((p) => !p.endsWith('/' + FOLDER_MARKER)).length;
  const count = items === 0 ? '' : ` and its ${items} ${items === 1 ? 'item' : 'items'}`;
  return { isFolder, targets, title: 'Delete folder?', body: `Delete folder ${path}${count}? This can't be undone.` };
}

export function isOpenUnder(openPath: string | null | undefined, path: string): boolean {
  return !!openPath && (openPath === path || openPath.startsWith(path + '/'));
}

/** The path a "New file" text names: trimmed, without a leading "/"; "" for nothing. */
export function newFilePath(text: string): string {
  return text.trim().replace(/^\/+/, '');
}

/** The folder and each of its ancestors: "a", "a/b", "a/b/c". */
export function folderChain(folder: string): string[] {
  const parts = folder.split('/').filter(Boolean);
  return parts.map((_, i) => parts.slice(0, i + 1).join('/'));
}

export function uploadTargetPath(file: { name: string; webkitRelativePath?: string }): string {
  return (file.webkitRelativePath || file.name).replace(/^\/+/, '');
}
