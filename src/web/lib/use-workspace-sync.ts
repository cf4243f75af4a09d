// The React face of the sync client: one WorkspaceSync per workspace, rebuilt
// when what the connection depends on changes, around one workspace document
// that lives as long as the workspace id does.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import * as Y from 'yjs';
import * as awarenessProtocol from 'y-protocols/awareness';
import { FILE_CONTENT_KEY } from '../../shared/workspace-meta.ts';
import type { FileSyncView } from './workspace-files.ts';
import {
  WorkspaceSync,
  type PageEvents,
  type PersistenceFactory,
  type SocketFactory,
  type SyncEncryption,
  type SyncState,
  type SyncUser,
  type FileHold,
} from './workspace-sync.ts';

/**
 * Short holds of file documents and the news of every document opened, bound
 * to the current connection (a new one when it is rebuilt, so a mirror that
 * uses them starts over with it).
 */
export interface FileHolds {
  holdFile(path: string, opts?: { follow?: boolean }): FileHold;
  onFileOpen(listener: (path: string, text: Y.Text) => void): () => void;
  holdBack(): Promise<void> | null;
}

export interface UseWorkspaceSyncOptions {
  wsUrl?: string | null;
  encryption?: SyncEncryption | null;
  dbPrefix?: string;
  /** For tests and hosts without the platform's own. */
  createSocket?: SocketFactory;
  persistence?: PersistenceFactory | null;
  pageEvents?: PageEvents | null;
  /**
   * False holds the connection back (the key is still on its way). The
   * document is the workspace's all the same, so what is written to it
   * meanwhile is in the one the connection then reads and sends.
   */
  start?: boolean;
}

/** What `useWorkspaceSync` returns. */
export interface WorkspaceSyncClient extends SyncState {
  doc: Y.Doc;
  clearSubmitRejected(): void;
  clearRollbackDetected(): void;
  awareness: awarenessProtocol.Awareness | null;
  activeFileMarker(path: string): string | null;
  resolveActiveFile(marker: string): string | null;
  getFileText(path: string): string | undefined;
  getFilePaths(): string[];
  fileUsageIndex(): { path: string; fileId: string }[];
  subscribeFile(path: string): Y.Text;
  /** A short hold of a file document on whichever connection runs now (a throwaway document while none does). */
  holdFile(path: string, opts?: { follow?: boolean }): FileHold;
  whenFileLoaded(path: string): Promise<void>;
  /** False while an open file's copy on this device is still being read into its document. */
  isFileLoaded?(path: string): boolean;
  whenFileSynced(path: string): Promise<void>;
  whenWorkspaceSynced(): Promise<void>;
  /** Resolves once this device's copy holds every change made so far to the workspace document. */
  whenDocStored(): Promise<void>;
  /** Whether the workspace document holds this device's copy and its first catch-up. */
  isDocSettled(): boolean;
  /**
   * Resolves once it does, on whichever connection runs then (one that is
   * not yet started included).
   */
  whenDocSettled(): Promise<void>;
  /** Calls the listener once the connection is found down (at once while it is); returns the remover. */
  onceOffline(listener: () => void): () => void;
  /**
   * The file's presence, opening (and holding, until `unsubscribeFile`) its
   * document first; a throwaway presence while no connection runs.
   */
  subscribeFileAwareness(path: string): awarenessProtocol.Awareness;
  /** The presence of an open file's document (the caller holds it); null while it is not open. */
  fileAwareness(path: string): awarenessProtocol.Awareness | null;
  unsubscribeFile(path: string): void;
  purgeFileLocal(path: string): Promise<void>;
  /** Resolves once this device's copies hold every change made so far to the file list and the path's document. */
  whenStored(path: string): Promise<void>;
  /** Holds a new file's entry back until the service holds its text; the returned function ends the write. */
  writesNewFile(path: string): () => void;
  /** The file access of whichever connection runs, for `makeWorkspaceFiles`; stable while the document is. */
  fileView: FileSyncView;
  onFileExternal(listener: (path: string) => void): () => void;
  /** Null while no connection runs. */
  fileHolds: FileHolds | null;
}

const IDLE_STATE: SyncState = {
  connected: false,
  workspaceLoaded: false,
  syncDisabled: false,
  decryptFailed: false,
  submitRejected: false,
  submitRejectedFile: null,
  submitRejectedReason: null,
  rollbackDetected: false,
  missingChanges: false,
  missingChangesFile: null,
  peers: [],
};

const noSubscribe = () => () => {};
const idleState = () => IDLE_STATE;

function keyPrint(key: Uint8Array | null | undefined): string {
  if (!key) return '';
  return Array.from(key.subarray(0, 8), (b) => b.toString(16).padStart(2, '0')).join('');
}

export function useWorkspaceSync(
  workspaceId: string | null | undefined,
  user: SyncUser | null | undefined,
  options: UseWorkspaceSyncOptions = {},
): WorkspaceSyncClient {
  // Not destroyed in an effect cleanup: a development double mount would
  // destroy the document it then keeps using. It goes with its last reference.
  // A new document for each workspace.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  const doc = useMemo(() => new Y.Doc(), [workspaceId]);

  const [client, setClient] = useState<WorkspaceSync | null>(null);
  const current = useRef<WorkspaceSync | null>(null);
  const settledWaiters = useRef(new Set<() => void>());
  const latest = useRef({ options, user });
  latest.current = { options, user };

  const enc = options.encryption ?? null;
  const print = keyPrint(enc?.key);
  const hasAuthor = !!enc?.author;
  const wsUrl = options.wsUrl ?? null;
  const dbPrefix = options.dbPrefix;
  const start = options.start ?? true;

  useEffect(() => {
    if (!workspaceId || !start) return;
    const o = latest.current.options;
    const c = new WorkspaceSync({
      workspaceId,
      wsUrl,
      encryption: o.encryption ?? null,
      dbPrefix,
      user: latest.current.user ?? null,
      doc,
      createSocket: o.createSocket,
      persistence: o.persistence,
      pageEvents: o.pageEvents,
    });
    current.current = c;
    c.start();
    setClient(c);
    void c.whenDocSettled().then(() => {
      if (current.current !== c) return;
      const waiting = [...settledWaiters.current];
      settledWaiters.current.clear();
      for (const wake of waiting) wake();
    });
    return () => {
      c.destroy();
      if (current.current === c) current.current = null;
      setClient((prev) => (prev === c ? null : prev));
    };
  }, [workspaceId, wsUrl, dbPrefix, print, hasAuthor, doc, start]);

  useEffect(() => {
    client?.setTrust(enc?.trustedSignKeys ?? null, enc?.refreshTrustedKeys ?? null);
  }, [client, enc?.trustedSignKeys, enc?.refreshTrustedKeys]);

  useEffect(() => {
    client?.setUser(user ?? null);
  }, [client, user]);

  const state = useSyncExternalStore(
    client ? client.subscribe.bind(client) : noSubscribe,
    client ? client.getState.bind(client) : idleState,
    client ? client.getState.bind(client) : idleState,
  );

  // Stable forwarders: consumers may keep them across rebuilds of the connection.
  const ops = useMemo(() => {
    const c = () => current.current;
    return {
      clearSubmitRejected: () => c()?.clearSubmitRejected(),
      clearRollbackDetected: () => c()?.clearRollbackDetected(),
      activeFileMarker: (path: string) => c()?.activeFileMarker(path) ?? null,
      resolveActiveFile: (marker: string) => c()?.resolveActiveFile(marker) ?? null,
      getFileText: (path: string) => c()?.getFileText(path),
      getFilePaths: () => c()?.getFilePaths() ?? [],
      fileUsageIndex: () => c()?.fileUsageIndex() ?? [],
      subscribeFile: (path: string) => c()?.subscribeFile(path) ?? new Y.Doc().getText(FILE_CONTENT_KEY),
      holdFile: (path: string, opts?: { follow?: boolean }): FileHold =>
        c()?.holdFile(path, opts) ?? { text: new Y.Doc().getText(FILE_CONTENT_KEY), release: () => {} },
      whenFileLoaded: (path: string) => c()?.whenFileLoaded(path) ?? Promise.resolve(),
      isFileLoaded: (path: string) => c()?.isFileLoaded(path) ?? true,
      whenFileSynced: (path: string) => c()?.whenFileSynced(path) ?? Promise.resolve(),
      whenWorkspaceSynced: () => c()?.whenWorkspaceSynced() ?? Promise.resolve(),
      whenDocStored: () => c()?.whenDocStored() ?? Promise.resolve(),
      isDocSettled: () => c()?.isDocSettled() ?? false,
      whenDocSettled: () =>
        c()?.isDocSettled() ? Promise.resolve() : new Promise<void>((resolve) => settledWaiters.current.add(resolve)),
      onceOffline: (listener: () => void) => {
        const client = c();
        if (client) return client.onceOffline(listener);
        listener();
        return () => {};
      },
      subscribeFileAwareness: (path: string) =>
        c()?.subscribeFileAwareness(path) ?? new awarenessProtocol.Awareness(new Y.Doc()),
      fileAwareness: (path: string) => c()?.fileAwareness(path) ?? null,
      unsubscribeFile: (path: string) => c()?.unsubscribeFile(path),
      purgeFileLocal: (path: string) => c()?.purgeFileLocal(path) ?? Promise.resolve(),
      whenStored: (path: string) => c()?.whenStored(path) ?? Promise.resolve(),
      writesNewFile: (path: string) => c()?.writesNewFile(path) ?? (() => {}),
      onFileExternal: (listener: (path: string) => void) => c()?.onFileExternal(listener) ?? (() => {}),
    };
  }, []);

  const fileHolds = useMemo<FileHolds | null>(
    () => (client ? {
            holdFile: client.holdFile.bind(client),
            onFileOpen: client.onFileOpen.bind(client),
            holdBack: client.holdBack.bind(client),
          } : null),
    [client],
  );

  // Everything a write needs to be answered only once it is kept, and a new
  // file's entry only once its text is out: a view that left either out
  // answered writes a crash could still take.
  const fileView = useMemo<FileSyncView>(() => {
    const { holdFile, whenFileLoaded, whenFileSynced, whenWorkspaceSynced, onceOffline, purgeFileLocal, whenStored, writesNewFile } = ops;
    return { doc, holdFile, whenFileLoaded, whenFileSynced, whenWorkspaceSynced, onceOffline, purgeFileLocal, whenStored, writesNewFile };
  }, [doc, ops]);

  return useMemo(
    () => ({ doc, awareness: client?.awareness ?? null, ...state, ...ops, fileHolds, fileView }),
    [doc, client, state, ops, fileHolds, fileView],
  );
}
