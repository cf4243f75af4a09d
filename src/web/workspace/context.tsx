// What a workspace page hands everything below it: the file access of the
// surrounding view, the key context of the viewers, and the hub the panes
// read the workspace document through.

import { createContext, useContext, useMemo, useRef } from 'react';
import type * as Y from 'yjs';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';
import { makeHub, type HubClient, type WorkspaceHub } from './hub.ts';

export type { WorkspaceHub } from './hub.ts';

export interface WorkspaceKeyValue {
  orgKey: Uint8Array;
  fileId: (path: string) => string | undefined;
}

export const WorkspaceKeyContext = createContext<WorkspaceKeyValue | null>(null);

export function useWorkspaceEncryption(): WorkspaceKeyValue | null {
  return useContext(WorkspaceKeyContext);
}

export const NO_FILES_MESSAGE = 'useWorkspaceFiles must be used within a WorkspaceView';

export const WorkspaceFilesContext = createContext<WorkspaceFiles | null>(null);

/** Used where a session has no file access yet (gated, or a borrowed frame). */
export const EMPTY_WORKSPACE_FILES: WorkspaceFiles = {
  readFile: async () => '',
  writeFile: async () => {},
  deleteFile: async () => {},
  renameFile: async () => {},
  readBlob: async () => null,
  writeBlob: async () => {},
};

export function useWorkspaceFiles(): WorkspaceFiles {
  const files = useContext(WorkspaceFilesContext);
  if (!files) throw new Error(NO_FILES_MESSAGE);
  return files;
}

/**
 * One hub per workspace document. Its functions forward to the sync client
 * current at call time, so panes may keep the object while the client changes.
 */
export function useHub(sync: HubClient & { doc: Y.Doc }): WorkspaceHub {
  const current = useRef(sync);
  current.current = sync;
  return useMemo(() => makeHub(sync.doc, () => current.current), [sync.doc]);
}
