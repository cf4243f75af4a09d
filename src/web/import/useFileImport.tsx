// The import state of a workspace view: what a drop starts, the dialog it
// shows, and the items a new workspace made from a dropped folder receives
// through its route state.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { createWorkspaceOrThrow } from '../workspaces/records.ts';
import { beginOperation } from '../files/journal.ts';
import { IDLE, ImportDialog, type ImportState } from './ImportDialog.tsx';
import {
  captureDrop,
  droppedFileItems,
  readFolderEntry,
  uploadFailureText,
  uploadFileList,
  uploadIntoFolder,
  type ImportFileAccess,
  type ImportItem,
  type UploadFailure,
} from './import.ts';

export interface UseFileImportOptions {
  /** The view's file access; null while the view has none yet. */
  files: ImportFileAccess | null;
  workspaceName: string;
  onRefreshFiles?: () => Promise<void> | void;
  /** Makes a workspace and gives its id; the service's by default. */
  createWorkspace?: (name: string) => Promise<string>;
  /** The workspace written into; with it, a running import is noted in the device's journal. */
  workspaceId?: string | null;
}

export interface FileImport {
  state: ImportState;
  /** Call from the drop handler, synchronously: the drop's items go away after the event. */
  onDrop(dataTransfer: DataTransfer | null | undefined): Promise<void>;
  /** The modal, or null while idle. */
  dialog: ReactNode;
}

/** Route state that carries a dropped folder's items into the new workspace. */
export interface ImportRouteState {
  importFiles?: ImportItem[];
}

const message = (err: unknown, fallback: string) => (err instanceof Error && err.message ? err.message : fallback);

function failureState(failures: UploadFailure[]): ImportState {
  return failures.length ? { step: 'error', message: uploadFailureText(failures), failures } : IDLE;
}

const refresh = (fn?: () => Promise<void> | void) => Promise.resolve(fn?.()).catch(() => undefined);

export function useFileImport({
  files,
  workspaceName,
  onRefreshFiles,
  createWorkspace = createWorkspaceOrThrow,
  workspaceId = null,
}: UseFileImportOptions): FileImport {
  const [state, setState] = useState<ImportState>(IDLE);
  const [busy, setBusy] = useState(false);
  const navigate = useNavigate();
  const location = useLocation();
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const set = useCallback((s: ImportState) => {
    if (live.current) setState(s);
  }, []);

  const copyItems = useCallback(
    async (folderName: string, items: ImportItem[], intoFolder: boolean) => {
      if (!files) return;
      set({ step: 'uploading', folderName, progress: 0, total: items.length });
      const onProgress = (done: number, total: number) => set({ step: 'uploading', folderName, progress: done, total });
      // Noted before the first file: cut short, the next start cleans up
      // what it left and says how far it got.
      const end = workspaceId
        ? beginOperation(workspaceId, {
            kind: 'import',
            folder: folderName,
            items: items.map((it) => ({ path: intoFolder ? folderName + '/' + it.path : it.path, size: it.sizeBytes ?? it.file.size })),
          })
        : null;
      try {
        const failures = intoFolder
          ? await uploadIntoFolder(files, folderName, items, onProgress)
          : await uploadFileList(files, items, onProgress);
        await refresh(onRefreshFiles);
        set(failureState(failures));
      } catch (err) {
        set({ step: 'error', message: message(err, 'Upload failed') });
      } finally {
        end?.();
      }
    },
    [files, onRefreshFiles, set, workspaceId],
  );

  const onDrop = useCallback(
    async (dataTransfer: DataTransfer | null | undefined) => {
      const drop = captureDrop(dataTransfer);
      if (!files) return;
      if (drop.folder) {
        try {
          const { folderName, files: items } = await readFolderEntry(drop.folder);
          set({ step: 'preview', folderName, files: items });
        } catch (err) {
          set({ step: 'error', message: message(err, 'Import failed') });
        }
        return;
      }
      if (drop.files.length === 0) return;
      const failures = await uploadFileList(files, droppedFileItems(drop.files));
      await refresh(onRefreshFiles);
      if (failures.length) set(failureState(failures));
    },
    [files, onRefreshFiles, set],
  );

  // A workspace made from a dropped folder gets its items once, at their paths
  // relative to the folder; the state is cleared so a reload does not import again.
  const carried = (location.state as ImportRouteState | null)?.importFiles;
  const taken = useRef<string | null>(null);
  useEffect(() => {
    if (!files || !Array.isArray(carried) || carried.length === 0) return;
    if (taken.current === location.key) return;
    taken.current = location.key;
    const { importFiles: _done, ...rest } = (location.state ?? {}) as ImportRouteState & Record<string, unknown>;
    navigate(location.pathname + location.search, { replace: true, state: Object.keys(rest).length ? rest : null });
    void copyItems(workspaceName, carried, false);
  }, [files, carried, location.key, location.pathname, location.search, location.state, navigate, copyItems, workspaceName]);

  const onCreateWorkspace = useCallback(async () => {
    if (state.step !== 'preview') return;
    const { folderName, files: items } = state;
    setBusy(true);
    try {
      const id = await createWorkspace(folderName);
      set(IDLE);
      navigate('/w/' + id, { state: { importFiles: items } satisfies ImportRouteState });
    } catch (err) {
      set({ step: 'error', message: message(err, 'Import failed') });
    } finally {
      if (live.current) setBusy(false);
    }
  }, [state, createWorkspace, navigate, set]);

  const onCopyInto = useCallback(() => {
    if (state.step !== 'preview') return;
    void copyItems(state.folderName, state.files, true);
  }, [state, copyItems]);

  const dialog = (
    <ImportDialog
      state={state}
      workspaceName={workspaceName}
      busy={busy}
      onCreateWorkspace={() => void onCreateWorkspace()}
      onCopyInto={onCopyInto}
      onClose={() => set(IDLE)}
    />
  );
  return { state, onDrop, dialog: state.step === 'idle' ? null : dialog };
}
