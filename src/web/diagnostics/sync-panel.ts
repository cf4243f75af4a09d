// The actions of the sync panel, apart from React: each one works on the
// workspace's own sync client and file access, compares with the copy the
// disk mirror wrote, and says what it saw in the log.

import type * as Y from 'yjs';
import { isBlobEntry } from '../../shared/ignore.ts';
import { readFileMeta } from '../../shared/workspace-meta.ts';
import type { LogLevel } from './self-test.ts';

export interface PanelSync {
  connected: boolean;
  doc: Y.Doc;
  peers?: readonly unknown[];
  awareness?: { clientID: number } | null;
  subscribeFile(path: string): Y.Text;
  unsubscribeFile(path: string): void;
  getFilePaths(): string[];
}

export interface PanelDeps {
  sync: PanelSync;
  writeFile(path: string, text: string): Promise<void>;
  /** The workspace's folder on this device, or null. */
  folder: string | null;
  readDisk(base: string, path: string): Promise<string>;
  readDiskBytes(base: string, path: string): Promise<Uint8Array>;
  log(level: LogLevel, message: string): void;
  clearLog(): void;
  sleep?(ms: number): Promise<void>;
  now?(): number;
}

export const EMPTY_AFTER_WAIT = 'Content is STILL EMPTY after 2s wait; sync may be broken';
export const CONTENT_WAIT_MS = 2000;

/** The path the field starts with: the first one not under "_tq", else the first. */
export function defaultPanelPath(paths: readonly string[]): string {
  return paths.find((p) => !p.startsWith('_tq')) ?? paths[0] ?? '';
}

const preview = (text: string, n: number) => JSON.stringify(text.slice(0, n));
const errText = (err: unknown) => (err instanceof Error && err.message ? err.message : String(err));

export function syncPanel(d: PanelDeps) {
  const sleep = d.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const now = d.now ?? (() => Date.now());
  const isBlob = (path: string) => isBlobEntry(path, readFileMeta(d.sync.doc, path)?.kind);
  const textOf = (path: string) => d.sync.subscribeFile(path).toString();
  let subscribed: string | null = null;

  function subscribe(path: string) {
    const text = textOf(path);
    subscribed = path;
    if (text.length === 0) d.log('warn', `Subscribed ${path}: the document is empty`);
    else d.log('ok', `Subscribed ${path}: ${text.length} chars, ${preview(text, 100)}`);
  }

  function unsubscribe(path: string) {
    d.sync.unsubscribeFile(path);
    if (subscribed === path) subscribed = null;
    d.log('info', `Unsubscribed ${path}`);
  }

  function readContent(path: string) {
    const text = textOf(path);
    d.log('info', `Content of ${path}: ${text.length} chars, ${preview(text, 200)}`);
  }

  async function insertMarker(path: string) {
    if (isBlob(path)) {
      d.log('warn', `${path} is a blob; no marker inserted`);
      return;
    }
    const marker = `[diag-${now()}]`;
    await d.writeFile(path, textOf(path) + marker);
    if (textOf(path).includes(marker)) d.log('ok', `Inserted ${marker}`);
    else d.log('error', `Marker ${marker} is not in the document after the write`);
  }

  async function readDiskText(path: string): Promise<string | null> {
    if (!d.folder) {
      d.log('warn', 'This workspace has no local folder on this device');
      return null;
    }
    try {
      return await d.readDisk(d.folder, path);
    } catch (err) {
      d.log('error', `Disk read of ${path} failed: ${errText(err)}`);
      return null;
    }
  }

  async function diskCompare(path: string) {
    const disk = await readDiskText(path);
    if (disk === null) return;
    const doc = textOf(path);
    if (doc === disk) d.log('ok', `Doc and disk MATCH (${doc.length} chars)`);
    else d.log('warn', `Doc and disk DIFFER: doc ${preview(doc, 120)}, disk ${preview(disk, 120)}`);
  }

  function hubSnapshot(path: string) {
    const files = d.sync.getFilePaths().length;
    const peers = d.sync.peers?.length ?? 0;
    const sub = subscribed ?? path;
    d.log(
      'info',
      `Snapshot: ${d.sync.connected ? 'connected' : 'disconnected'}, ${peers} peers, ${files} files, ${sub}: ${textOf(sub).length} chars`,
    );
  }

  async function fullTest(path: string) {
    d.clearLog();
    d.log('info', `Full test of ${path}`);
    if (isBlob(path)) {
      const meta = readFileMeta(d.sync.doc, path);
      d.log('info', `${path} is a blob, hash ${meta?.blobHash ?? '(none recorded)'}`);
      if (!d.folder) d.log('warn', 'This workspace has no local folder on this device');
      else {
        try {
          const bytes = await d.readDiskBytes(d.folder, path);
          d.log('ok', `On disk: ${bytes.length} bytes`);
        } catch (err) {
          d.log('error', `Not on disk: ${errText(err)}`);
        }
      }
      return;
    }
    subscribe(path);
    await sleep(CONTENT_WAIT_MS);
    const text = textOf(path);
    if (text.length === 0) d.log('error', EMPTY_AFTER_WAIT);
    else d.log('ok', `Content arrived: ${text.length} chars`);
    await diskCompare(path);
    const marker = `[diag-test-${now()}]`;
    await d.writeFile(path, text + (text && !text.endsWith('\n') ? '\n' : '') + marker);
    d.log('info', `Appended ${marker}`);
    await sleep(CONTENT_WAIT_MS);
    const disk = await readDiskText(path);
    if (disk !== null) {
      if (disk.includes(marker)) d.log('ok', 'The edit reached the disk file');
      else d.log('error', `The edit did not reach the disk file after ${CONTENT_WAIT_MS / 1000}s`);
    }
    hubSnapshot(path);
  }

  return {
    subscribe,
    unsubscribe,
    readContent,
    insertMarker,
    diskCompare,
    hubSnapshot,
    fullTest,
    subscribed: () => subscribed,
  };
}
