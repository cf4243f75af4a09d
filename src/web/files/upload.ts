// Writing files a person chose with the file chooser: binary content as
// blobs, text as text, four at a time, every failure collected by path.

import { isBlobPath, looksBinary } from '../../shared/ignore.ts';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';

export interface UploadItem {
  path: string;
  file: Blob;
}

export interface UploadFailure {
  path: string;
  error: string;
}

export type UploadList = (
  files: Pick<WorkspaceFiles, 'writeFile' | 'writeBlob'>,
  items: UploadItem[],
  onProgress?: (done: number, total: number) => void,
) => Promise<UploadFailure[]>;

export const UPLOAD_CONCURRENCY = 4;

async function writeOne(files: Pick<WorkspaceFiles, 'writeFile' | 'writeBlob'>, item: UploadItem): Promise<void> {
  const head = new Uint8Array(await item.file.slice(0, 8192).arrayBuffer());
  if (isBlobPath(item.path) || looksBinary(head)) await files.writeBlob(item.path, item.file);
  else await files.writeFile(item.path, await item.file.text());
}

export const uploadChosenFiles: UploadList = async (files, items, onProgress) => {
  const failures: UploadFailure[] = [];
  let next = 0;
  let done = 0;
  const worker = async () => {
    while (next < items.length) {
      const item = items[next++];
      try {
        await writeOne(files, item);
      } catch (err) {
        failures.push({ path: item.path, error: err instanceof Error && err.message ? err.message : 'Upload failed' });
      }
      onProgress?.(++done, items.length);
    }
  };
  const workers = Math.max(1, Math.min(UPLOAD_CONCURRENCY, items.length));
  await Promise.all(Array.from({ length: workers }, worker));
  return failures;
};
