// Bringing dropped or chosen files into a workspace: reading a dropped folder
// (skipping what the ignore list names), deciding text or blob per file, and
// writing a batch a few files at a time with every failure kept by path.

import { sizeLimitMessage } from '../../shared/blob-upload.ts';
import { isBlobPath, isIgnoredPath, looksBinary } from '../../shared/ignore.ts';
import { MAX_FILE_BYTES } from '../../shared/limits.ts';
import type { UploadFailure, UploadList } from '../files/upload.ts';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';

export type { UploadFailure };

export interface ImportItem {
  /** Workspace path to write: "/"-separated, no leading "/". */
  path: string;
  file: Blob;
  /** Known for items read from a folder. */
  sizeBytes?: number;
}

export type ImportFileAccess = Pick<WorkspaceFiles, 'writeFile' | 'writeBlob'>;
export type ImportProgress = (done: number, total: number) => void;

export const IMPORT_CONCURRENCY = 4;
/** Only this much of a file is read to tell text from binary. */
export const SNIFF_BYTES = 8192;
export const UPLOAD_FAILED = 'Upload failed';

const errorText = (err: unknown, fallback: string) => (err instanceof Error && err.message ? err.message : fallback);

/**
 * Runs `fn` over the items with at most `limit` calls in flight, each worker
 * taking the next unstarted item in list order. Results come back in input
 * order; the first rejection rejects the whole (calls already started run on).
 */
export function mapWithConcurrency<T, R>(items: readonly T[], limit: number, fn: (item: T, index: number) => Promise<R>): Promise<R[]> {
  const results = new Array<R>(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const index = next++;
      results[index] = await fn(items[index], index);
    }
  };
  const workers = Math.max(1, Math.min(limit, items.length));
  return Promise.all(Array.from({ length: workers }, worker)).then(() => results);
}

/** Writes one item, replacing whatever the path held. */
export async function writeImportedFile(files: ImportFileAccess, path: string, file: Blob): Promise<void> {
  const blobByPath = isBlobPath(path);
  // The blob store refuses these too, but only after the whole file has been
  // read into memory; refusing on the size alone keeps a huge drop cheap.
  if (blobByPath && file.size > MAX_FILE_BYTES) throw new Error(sizeLimitMessage());
  const head = blobByPath ? null : new Uint8Array(await file.slice(0, SNIFF_BYTES).arrayBuffer());
  if (blobByPath || looksBinary(head!)) {
    if (file.size > MAX_FILE_BYTES) throw new Error(sizeLimitMessage());
    await files.writeBlob(path, new Uint8Array(await file.arrayBuffer()));
    return;
  }
  await files.writeFile(path, await file.text());
}

/** Writes every item, IMPORT_CONCURRENCY at a time; resolves with the failures. */
export const uploadFileList: UploadList = async (files, items, onProgress) => {
  const failures: UploadFailure[] = [];
  let done = 0;
  await mapWithConcurrency(items, IMPORT_CONCURRENCY, async (item) => {
    try {
      await writeImportedFile(files, item.path, item.file);
    } catch (err) {
      failures.push({ path: item.path, error: errorText(err, UPLOAD_FAILED) });
    }
    onProgress?.(++done, items.length);
  });
  return failures;
};

/** `uploadFileList` with every path placed under the folder. */
export function uploadIntoFolder(files: ImportFileAccess, folderName: string, items: readonly ImportItem[], onProgress?: ImportProgress): Promise<UploadFailure[]> {
  return uploadFileList(
    files,
    items.map((it) => ({ ...it, path: folderName + '/' + it.path })),
    onProgress,
  );
}

/** "1 file failed to upload: notes/a.md"; past three paths, " and <n> more". */
export function uploadFailureText(failures: readonly UploadFailure[]): string {
  const n = failures.length;
  const shown = failures.slice(0, 3).map((f) => f.path).join(', ');
  return `${n} ${n === 1 ? 'file' : 'files'} failed to upload: ${shown}${n > 3 ? ` and ${n - 3} more` : ''}`;
}

// ---- what the preview shows ------------------------------------------------------------------

/** Below 1,024 bytes "<n> B", below 1 MiB "<x> KB", else "<x> MB", one decimal. */
export function importSizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

const itemSize = (it: ImportItem) => it.sizeBytes ?? it.file.size;

/** "3 files (1.5 KB)". */
export function importSummary(items: readonly ImportItem[]): string {
  const total = items.reduce((sum, it) => sum + itemSize(it), 0);
  return `${items.length} ${items.length === 1 ? 'file' : 'files'} (${importSizeText(total)})`;
}

export const PREVIEW_PATHS = 50;

/** The first paths of the preview and, when some are left out, "…and <n> more". */
export function previewLines(items: readonly ImportItem[]): { paths: string[]; more: string | null } {
  const paths = items.slice(0, PREVIEW_PATHS).map((it) => it.path);
  const rest = items.length - paths.length;
  return { paths, more: rest > 0 ? `…and ${rest} more` : null };
}

// ---- reading a drop --------------------------------------------------------------------------

/** What a drop holds, taken while the event is live (its items go away after the handler). */
export interface CapturedDrop {
  folder: FileSystemDirectoryEntry | null;
  files: File[];
}

export function captureDrop(dataTransfer: DataTransfer | null | undefined): CapturedDrop {
  const items = dataTransfer?.items;
  let folder: FileSystemDirectoryEntry | null = null;
  // Only the first item decides whether this is a folder drop.
  if (items && items.length > 0) {
    const first = items[0];
    const entry = typeof first.webkitGetAsEntry === 'function' ? first.webkitGetAsEntry() : null;
    if (entry && entry.isDirectory) folder = entry as FileSystemDirectoryEntry;
  }
  return { folder, files: Array.from(dataTransfer?.files ?? []) };
}

function readBatch(reader: FileSystemDirectoryReader): Promise<FileSystemEntry[]> {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

function entryFile(entry: FileSystemFileEntry): Promise<File> {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

async function readDirectory(dir: FileSystemDirectoryEntry, parent: string, out: ImportItem[]): Promise<void> {
  const reader = dir.createReader();
  // A reader hands out a directory's entries in batches until one comes back empty.
  for (;;) {
    const batch = await readBatch(reader);
    if (batch.length === 0) return;
    for (const entry of batch) {
      const path = parent ? parent + '/' + entry.name : entry.name;
      if (isIgnoredPath(path)) continue;
      if (entry.isDirectory) await readDirectory(entry as FileSystemDirectoryEntry, path, out);
      else if (entry.isFile) {
        const file = await entryFile(entry as FileSystemFileEntry);
        out.push({ path, file, sizeBytes: file.size });
      }
    }
  }
}

/** The folder's name and its files, paths relative to it, ignored paths left out. */
export async function readFolderEntry(folder: FileSystemDirectoryEntry): Promise<{ folderName: string; files: ImportItem[] }> {
  const files: ImportItem[] = [];
  await readDirectory(folder, '', files);
  return { folderName: folder.name, files };
}

/** The dropped folder when the first dropped item is one, else null. */
export async function readDroppedFolder(dataTransfer: DataTransfer | null | undefined): Promise<{ folderName: string; files: ImportItem[] } | null> {
  const { folder } = captureDrop(dataTransfer);
  return folder ? readFolderEntry(folder) : null;
}

/** Loose dropped files: each at its relative path when it has one, else its name. */
export function droppedFileItems(files: readonly File[]): ImportItem[] {
  return files.map((file) => {
    const rel = (file as File & { webkitRelativePath?: string }).webkitRelativePath || file.name;
    return { path: rel.replace(/^\/+/, ''), file };
  });
}
