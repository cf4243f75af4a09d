// The file list other parts read: one entry per path of the workspace document.

import type * as Y from 'yjs';
import { fileMetaMap, readFileMeta, type FileMetaEntry } from './workspace-meta.ts';

export interface FileEntry {
  path: string;
  sizeBytes: number;
  kind?: 'blob';
}

export function entryOf(path: string, meta: FileMetaEntry | null | undefined): FileEntry {
  const sizeBytes = typeof meta?.sizeBytes === 'number' ? meta.sizeBytes : 0;
  // Entries written before `kind` existed are recognised by their hash.
  if (meta?.kind === 'blob' || meta?.blobHash) return { path, sizeBytes, kind: 'blob' };
  return { path, sizeBytes };
}

// The order of localeCompare, with one collator made once rather than per comparison.
const pathOrder = new Intl.Collator();

export function fileEntriesFromMeta(doc: Y.Doc, prefix?: string): FileEntry[] {
  const out: FileEntry[] = [];
  for (const path of fileMetaMap(doc).keys()) {
    if (prefix && !path.startsWith(prefix)) continue;
    out.push(entryOf(path, readFileMeta(doc, path)));
  }
  return out.sort((a, b) => pathOrder.compare(a.path, b.path));
}
