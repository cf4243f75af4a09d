// Bytes of encrypted files for the viewers: decrypted on this device, shown
// through object URLs (never data URLs, never written to disk), and dropped
// when the viewer moves on, so a quick switch never shows the wrong file.

import { createContext, useContext, useEffect, useState } from 'react';
import { webBlobs } from '../../lib/workspace-files.ts';
import { invoke } from '../../lib/host.ts';
import { saveAsDownload } from '../../lib/save-download.ts';
import { useWorkspaceEncryption, type WorkspaceKeyValue } from '../../workspace/context.tsx';
import { lastSegment } from '../tree.ts';
import { previewMimeType } from './preview.ts';

export interface BlobSource {
  /** Straight from the service; null when missing or undecryptable. */
  download(wsId: string, fileId: string, key: Uint8Array): Promise<Uint8Array | null>;
  /** Online from the service (refreshing the device's copy), offline from that copy first. */
  load(wsId: string, fileId: string, key: Uint8Array): Promise<Uint8Array | null>;
}

// The same store as the file access, so a viewer and a write share one
// device copy and one set of transfers.
export const webBlobSource: BlobSource = {
  download: (ws, id, key) => webBlobs().downloadBlob(ws, id, key),
  load: (ws, id, key) => webBlobs().loadBlob(ws, id, key),
};

export const BlobSourceContext = createContext<BlobSource>(webBlobSource);

export interface BlobUrlState {
  url: string | null;
  error: string | null;
}

type Loaded = { key: string; bytes: Uint8Array | null; failed: boolean };

/** Loads a file's bytes whenever the workspace, path, key or file id change; stale answers are dropped. */
function useBlobBytes(wsId: string, path: string, enabled: boolean, how: 'download' | 'load'): Loaded | null {
  const keyCtx = useWorkspaceEncryption();
  const source = useContext(BlobSourceContext);
  const orgKey = keyCtx?.orgKey ?? null;
  const fileId = keyCtx ? (keyCtx.fileId(path) ?? null) : null;
  const id = `${wsId}\u0000${path}\u0000${fileId ?? ''}`;
  const [loaded, setLoaded] = useState<Loaded | null>(null);

  useEffect(() => {
    setLoaded(null);
    if (!enabled) return;
    if (!orgKey || !fileId) {
      setLoaded({ key: id, bytes: null, failed: true });
      return;
    }
    let live = true;
    source[how](wsId, fileId, orgKey).then(
      (bytes) => live && setLoaded({ key: id, bytes, failed: !bytes }),
      () => live && setLoaded({ key: id, bytes: null, failed: true }),
    );
    return () => {
      live = false;
    };
  }, [wsId, path, enabled, orgKey, fileId, source, how, id]);

  // An answer for other inputs than the current ones is never shown.
  return loaded && loaded.key === id ? loaded : null;
}

export function useBlobUrl(wsId: string, path: string, enabled = true): BlobUrlState {
  const loaded = useBlobBytes(wsId, path, enabled, 'download');
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!loaded?.bytes) {
      setUrl(null);
      return;
    }
    const made = URL.createObjectURL(new Blob([loaded.bytes as BlobPart], { type: previewMimeType(path) }));
    setUrl(made);
    return () => URL.revokeObjectURL(made);
  }, [loaded, path]);
  if (!enabled || !loaded) return { url: null, error: null };
  if (loaded.failed) return { url: null, error: 'load failed' };
  return { url: loaded.bytes ? url : null, error: null };
}

export function useBlobText(wsId: string, path: string): { text: string | null; error: string | null } {
  const loaded = useBlobBytes(wsId, path, true, 'load');
  if (!loaded) return { text: null, error: null };
  if (loaded.failed || !loaded.bytes) return { text: null, error: 'load failed' };
  return { text: new TextDecoder().decode(loaded.bytes), error: null };
}

/** Saves the file under its own name as a download of the webview; throws on failure. */
export async function downloadWorkspaceFile(
  wsId: string,
  path: string,
  keyCtx: WorkspaceKeyValue | null,
  source: BlobSource = webBlobSource,
): Promise<void> {
  if (!keyCtx) throw new Error('Download unavailable: missing encryption context');
  const fileId = keyCtx.fileId(path);
  if (!fileId) throw new Error('No blob recorded for this file');
  const bytes = await source.download(wsId, fileId, keyCtx.orgKey);
  if (!bytes) throw new Error('Blob not found');
  saveAsDownload(lastSegment(path), new Blob([bytes as BlobPart]));
}

/** Shows the file in the system's file manager; a failure (the file not written yet) shows nothing. */
export async function revealInFolder(fullPath: string): Promise<void> {
  try {
    await invoke('plugin:opener|reveal', { path: fullPath });
  } catch {
    /* nothing to show: the folder copy may not exist yet */
  }
}
