// Flat workspace paths as a tree of folders and files. Folders do not exist
// in the workspace document: a folder is a path prefix, and an empty folder
// lives on through a ".gitkeep" file inside it.

import type { FileEntry } from '../../shared/file-entries.ts';

export type { FileEntry };

export interface TreeNode {
  name: string;
  path: string;
  children: TreeNode[];
  /** Set on a file node only; a node without it is a folder. */
  file?: FileEntry;
}

export const FOLDER_MARKER = '.gitkeep';

/** Entries people see as their files: no app folders, nothing reserved, no folder markers. */
export function isUserFilePath(path: string): boolean {
  return !path.startsWith('_tq') && !path.endsWith('/' + FOLDER_MARKER);
}

export function userFiles(entries: readonly FileEntry[]): FileEntry[] {
  return entries.filter((e) => isUserFilePath(e.path));
}

/** The text after the last "." of the last segment, lower-cased; "" without one. */
export function fileExtension(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function lastSegment(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** Each level's nodes by name while a tree is built, so a folder of many files costs one lookup per entry, not a scan. */
type LevelIndex = WeakMap<TreeNode[], Map<string, TreeNode>>;

function ensureChain(roots: TreeNode[], segments: string[], index: LevelIndex): TreeNode | null {
  let level = roots;
  let node: TreeNode | null = null;
  let path = '';
  for (const name of segments) {
    path = path ? `${path}/${name}` : name;
    let names = index.get(level);
    if (!names) {
      names = new Map();
      index.set(level, names);
    }
    let next = names.get(name);
    if (!next) {
      next = { name, path, children: [] };
      level.push(next);
      names.set(name, next);
    }
    node = next;
    level = next.children;
  }
  return node;
}

const collator = new Intl.Collator();

function normalise(nodes: TreeNode[]): void {
  for (const node of nodes) {
    if (node.children.length > 0) {
      normalise(node.children);
      // A path that is both a file and a folder prefix shows as the folder.
      delete node.file;
    }
  }
  nodes.sort((a, b) => {
    const af = a.file ? 1 : 0;
    const bf = b.file ? 1 : 0;
    return af - bf || collator.compare(a.name, b.name);
  });
}

export function buildFileTree(entries: readonly FileEntry[], extraFolders: readonly string[] = []): TreeNode[] {
  const roots: TreeNode[] = [];
  const index: LevelIndex = new WeakMap();
  for (const entry of entries) {
    const segments = entry.path.split('/');
    if (segments[segments.length - 1] === FOLDER_MARKER) {
      ensureChain(roots, segments.slice(0, -1), index);
    } else {
      const node = ensureChain(roots, segments, index);
      if (node) node.file = entry;
    }
  }
  for (const folder of extraFolders) ensureChain(roots, folder.split('/'), index);
  normalise(roots);
  return roots;
}

export function countTreeFiles(node: TreeNode): number {
  if (node.file) return 1;
  let n = 0;
  for (const child of node.children) n += countTreeFiles(child);
  return n;
}

// Maps, not object literals: an extension such as "constructor" must not
// find an inherited member.
const BLOB_CATEGORIES = new Map<string, string>([
  ...['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'heic'].map((e): [string, string] => [e, 'image']),
  ['pdf', 'document'],
  ...['woff', 'woff2', 'ttf', 'otf'].map((e): [string, string] => [e, 'font']),
  ...['mp3', 'wav', 'm4a', 'mp4', 'mov'].map((e): [string, string] => [e, 'media']),
  ['pmtiles', 'map tiles'],
  ['mbtiles', 'map tiles'],
]);

const TEXT_CATEGORIES = new Map<string, string>([
  ['csv', 'table'],
  ['tsv', 'table'],
  ['jsonl', 'table'],
  ['md', 'text'],
  ['txt', 'text'],
]);

/** The label shown beside a file. */
export function fileCategory(entry: Pick<FileEntry, 'path' | 'kind'>): string {
  const ext = fileExtension(entry.path);
  if (entry.kind === 'blob') return BLOB_CATEGORIES.get(ext) ?? (ext || 'file');
  return TEXT_CATEGORIES.get(ext) ?? (ext || 'text');
}

/** Every entry equal to the path or inside it as a folder. */
export function entriesAtOrUnder(entries: readonly FileEntry[], path: string): FileEntry[] {
  return entries.filter((e) => e.path === path || e.path.startsWith(path + '/'));
}

export function isFolderPath(entries: readonly FileEntry[], path: string): boolean {
  return entries.some((e) => e.path.startsWith(path + '/'));
}
