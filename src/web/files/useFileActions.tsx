// The file actions a workspace view owns and lends to its panes: create,
// upload, rename, delete and open. State lives as long as the view, so
// moving between its routes keeps open folders, forms and a pending message.

import { useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { useNavigate } from 'react-router';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';
import { workspacePathProblem } from '../../shared/workspace-path.ts';
import { Button } from '../shell/components/Button';
import {
  folderChain,
  isOpenUnder,
  newFilePath,
  pathAfterRename,
  planDelete,
  planRename,
  renameFailedMessage,
  trimSlashes,
  uploadTargetPath,
} from './file-actions-core.ts';
import { fileRoute } from './routes';
import { isFolderPath, type FileEntry } from './tree.ts';
import { beginOperation, claimInterrupted, dropRecord, recoverOperation, unclaim } from './journal.ts';
import { uploadChosenFiles, type UploadList } from './upload.ts';
import { useConfirm } from '../shell/components/use-confirm.tsx';

export const FLASH_MS = 5000;

interface Progress {
  done: number;
  total: number;
}

/** "Renaming: 120 of 2,000 done." */
function progressText(what: string, p: Progress): string {
  return `${what}: ${p.done.toLocaleString('en-US')} of ${p.total.toLocaleString('en-US')} done.`;
}

/**
 * Runs `op` on each item, one after another, showing through `show` how far
 * it has got when there is more than one; shows nothing once it ends. Stops
 * at the first failure, which it passes on.
 */
async function oneAfterAnother<T>(items: readonly T[], op: (item: T) => Promise<void>, show: (p: Progress | null) => void): Promise<void> {
  const total = items.length;
  if (total > 1) show({ done: 0, total });
  try {
    for (const [i, item] of items.entries()) {
      await op(item);
      if (total > 1) show({ done: i + 1, total });
    }
  } finally {
    show(null);
  }
}

export interface FileActionsOptions {
  wsId: string;
  files: readonly FileEntry[];
  fileOps: WorkspaceFiles | null | undefined;
  routePrefix: string;
  selectedPath?: string | null;
  onAfterMutate?: () => unknown;
  /** Records a file as recently opened in the workspace (the jump search's recents). */
  recordRecent?: (wsId: string, path: string) => void;
  /** Writes chosen files; the import's writer when the view has one. */
  uploadList?: UploadList;
  /**
   * Connected with the workspace caught up (or resolving once it is): what
   * an earlier run left unfinished is then finished or cleaned up.
   */
  whenCaughtUp?: (() => Promise<void>) | null;
  /**
   * A path's entry as the workspace's document holds it now, for that
   * recovery; the list the view draws may not have caught up yet.
   */
  entryAt?: (path: string) => FileEntry | undefined;
}

export interface FileActions {
  showNewFile: boolean;
  setShowNewFile: (v: boolean | ((v: boolean) => boolean)) => void;
  newFilePath: string;
  setNewFilePath: (v: string) => void;
  /** Why the typed new file name cannot be made, shown beside the field. */
  newFileError: string | null;
  showNewFolder: boolean;
  setShowNewFolder: (v: boolean | ((v: boolean) => boolean)) => void;
  newFolderPath: string;
  setNewFolderPath: (v: string) => void;
  newFolderError: string | null;
  openDirs: ReadonlySet<string>;
  toggleDir: (path: string) => void;
  uploadRef: RefObject<HTMLInputElement | null>;
  selectFile: (path: string) => void;
  flashError: (text: string) => void;
  deleteFile: (path: string) => Promise<void>;
  createFileAt: (text: string) => Promise<void>;
  createFile: (e?: FormEvent) => Promise<void>;
  createFolder: (e?: FormEvent) => Promise<void>;
  uploadFiles: (chosen: ArrayLike<File> | null | undefined) => Promise<void>;
  startRename: (path: string) => void;
  dialogs: ReactNode;
}

export function useFileActions(opts: FileActionsOptions): FileActions {
  const navigate = useNavigate();
  const latest = useRef(opts);
  latest.current = opts;

  const [showNewFile, setShowNewFile] = useState(false);
  const [newFileText, setNewFileTextRaw] = useState('');
  const [newFileError, setNewFileError] = useState<string | null>(null);
  const [showNewFolder, setShowNewFolder] = useState(false);
  const [newFolderText, setNewFolderTextRaw] = useState('');
  const [newFolderError, setNewFolderError] = useState<string | null>(null);
  const [renameError, setRenameError] = useState<string | null>(null);
  // Typing again clears the reason a name was refused.
  const setNewFileText = useCallback((v: string) => {
    setNewFileTextRaw(v);
    setNewFileError(null);
  }, []);
  const setNewFolderText = useCallback((v: string) => {
    setNewFolderTextRaw(v);
    setNewFolderError(null);
  }, []);
  const [openDirs, setOpenDirs] = useState<ReadonlySet<string>>(() => new Set());
  const [renameTarget, setRenameTarget] = useState<string | null>(null);
  const [renameText, setRenameText] = useState('');
  // A folder's rename or delete goes one entry after another, which takes
  // minutes for thousands of files: how far it has got is shown meanwhile,
  // and the rename dialog cannot be sent again or closed over a rename
  // that would go on unseen.
  const [renaming, setRenaming] = useState<Progress | null>(null);
  const renameRunning = useRef(false);
  const [deleting, setDeleting] = useState<Progress | null>(null);
  const [flash, setFlash] = useState<string | null>(null);
  /** What was done about operations an earlier run left unfinished; shown until dismissed. */
  const [notices, setNotices] = useState<string[]>([]);
  const flashTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const uploadRef = useRef<HTMLInputElement | null>(null);
  const { confirm, confirmDialog } = useConfirm();

  useEffect(
    () => () => {
      if (flashTimer.current) clearTimeout(flashTimer.current);
    },
    [],
  );

  const flashError = useCallback((text: string) => {
    if (flashTimer.current) clearTimeout(flashTimer.current);
    setFlash(text);
    flashTimer.current = setTimeout(() => {
      flashTimer.current = null;
      setFlash(null);
    }, FLASH_MS);
  }, []);

  const toggleDir = useCallback((path: string) => {
    setOpenDirs((prev) => {
      const next = new Set(prev);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  }, []);

  const afterMutate = async () => {
    await latest.current.onAfterMutate?.();
  };

  const selectFile = useCallback(
    (path: string) => {
      const o = latest.current;
      if (!path.startsWith('_tq')) o.recordRecent?.(o.wsId, path);
      navigate(fileRoute(o.routePrefix, path));
    },
    [navigate],
  );

  const createPathAt = useCallback(
    async (text: string, onRefused: (message: string) => void): Promise<boolean> => {
      const o = latest.current;
      const ops = o.fileOps;
      if (!ops) return false;
      const path = newFilePath(text);
      if (!path) return false;
      // A path that already holds a file opens it: writing an empty text
      // there would wipe what it holds.
      if (!o.files.some((f) => f.path === path)) {
        const problem = workspacePathProblem(path);
        if (problem) {
          onRefused(problem);
          return false;
        }
        try {
          await ops.writeFile(path, '');
        } catch (err) {
          onRefused(err instanceof Error ? err.message : String(err));
          return false;
        }
        await afterMutate();
      }
      selectFile(path);
      return true;
    },
    [selectFile],
  );

  const createFileAt = useCallback(
    async (text: string) => {
      await createPathAt(text, flashError);
    },
    [createPathAt, flashError],
  );

  const createFile = useCallback(
    async (e?: FormEvent) => {
      e?.preventDefault();
      if (!latest.current.fileOps || !newFileText.trim()) return;
      // A refused name keeps the form open with the reason beside the field.
      if (!(await createPathAt(newFileText, setNewFileError))) return;
      setShowNewFile(false);
      setNewFileText('');
    },
    [createPathAt, newFileText, setNewFileText],
  );

  const createFolder = useCallback(
    async (e?: FormEvent) => {
      e?.preventDefault();
      const ops = latest.current.fileOps;
      if (!ops || !newFolderText.trim()) return;
      const folder = trimSlashes(newFolderText);
      if (!folder) return;
      const problem = workspacePathProblem(folder);
      if (problem) return setNewFolderError(problem);
      try {
        await ops.writeFile(`${folder}/.gitkeep`, '');
      } catch (err) {
        return setNewFolderError(err instanceof Error ? err.message : String(err));
      }
      setShowNewFolder(false);
      setNewFolderText('');
      setOpenDirs((prev) => new Set([...prev, ...folderChain(folder)]));
      await afterMutate();
    },
    [newFolderText, setNewFolderText],
  );

  const uploadFiles = useCallback(
    async (chosen: ArrayLike<File> | null | undefined) => {
      const o = latest.current;
      const ops = o.fileOps;
      if (!ops || !chosen || chosen.length === 0) return;
      const items = Array.from(chosen, (file) => ({ path: uploadTargetPath(file), file }));
      const failures = await (o.uploadList ?? uploadChosenFiles)(ops, items);
      await afterMutate();
      if (failures.length) flashError(`${failures.map((f) => f.path).join(', ')} failed.`);
    },
    [flashError],
  );

  const startRename = useCallback((path: string) => {
    setRenameTarget(path);
    setRenameText(path);
    setRenameError(null);
  }, []);

  const closeRename = useCallback(() => {
    setRenameTarget(null);
    setRenameText('');
    setRenameError(null);
  }, []);
  /** Cancel, Escape or the backdrop: nothing while a rename runs. */
  const dismissRename = useCallback(() => {
    if (!renameRunning.current) closeRename();
  }, [closeRename]);

  const submitRename = async (e?: FormEvent) => {
    e?.preventDefault();
    const o = latest.current;
    const ops = o.fileOps;
    const oldPath = renameTarget;
    if (renameRunning.current) return;
    if (!ops || !oldPath) return closeRename();
    const plan = planRename(o.files, oldPath, renameText);
    if (plan.kind === 'close') return closeRename();
    if (plan.kind === 'collision') {
      flashError(plan.message);
      return closeRename();
    }
    if (plan.kind === 'invalid') return setRenameError(plan.message);
    renameRunning.current = true;
    const end = plan.moves.length > 1 ? beginOperation(o.wsId, { kind: 'rename', from: oldPath, to: trimSlashes(renameText), moves: plan.moves }) : null;
    try {
      await oneAfterAnother(plan.moves, ([from, to]) => ops.renameFile(from, to), setRenaming);
    } catch (err) {
      console.warn('[rename] failed', err);
      flashError(renameFailedMessage(oldPath));
      return closeRename();
    } finally {
      end?.();
      renameRunning.current = false;
    }
    closeRename();
    const moved = pathAfterRename(o.selectedPath, oldPath, trimSlashes(renameText));
    if (moved) navigate(fileRoute(o.routePrefix, moved));
    await afterMutate();
  };

  const deleteFile = useCallback(
    async (path: string) => {
      const o = latest.current;
      const ops = o.fileOps;
      if (!ops) return;
      const plan = planDelete(o.files, path);
      const ok = await confirm({ title: plan.title, body: plan.body, confirmLabel: 'Delete', tone: 'danger' });
      if (!ok) return;
      const end = plan.targets.length > 1 ? beginOperation(o.wsId, { kind: 'delete', folder: path, targets: plan.targets }) : null;
      try {
        await oneAfterAnother(plan.targets, (target) => ops.deleteFile(target), setDeleting);
      } catch (err) {
        // Stops at the failed target; what was deleted before it stays deleted.
        console.warn('[delete] failed', err);
        return;
      } finally {
        end?.();
      }
      const now = latest.current;
      if (isOpenUnder(now.selectedPath, path)) navigate(now.routePrefix);
      await afterMutate();
    },
    [confirm, navigate],
  );

  // What a crash or a closed window cut short is finished (a folder's rename
  // or delete) or cleaned up (an import's empty files), once per workspace
  // view, when the workspace has caught up; the person is told what was done.
  const { wsId, fileOps, whenCaughtUp } = opts;
  const recovered = useRef<string | null>(null);
  useEffect(() => {
    if (!fileOps || !whenCaughtUp || recovered.current === wsId) return;
    recovered.current = wsId;
    const left = claimInterrupted(wsId);
    if (left.length === 0) return;
    // It runs to its end even when the view goes meanwhile: stopped half-way,
    // it would itself leave a folder split.
    void (async () => {
      await whenCaughtUp();
      for (const record of left) {
        try {
          const now = latest.current;
          const entryAt = (path: string) => (now.entryAt ? now.entryAt(path) : now.files.find((e) => e.path === path));
          const told = await recoverOperation(fileOps, entryAt, record.op);
          dropRecord(wsId, record.id);
          setNotices((n) => [...n, told]);
        } catch (err) {
          // Left for the next start; the rest goes on.
          console.warn('[journal] could not finish an interrupted operation', err);
          unclaim(wsId, [record.id]);
        }
      }
      await afterMutate();
    })();
  }, [wsId, fileOps, whenCaughtUp]);

  const renameIsFolder = renameTarget !== null && isFolderPath(opts.files, renameTarget);
  const dialogs =
    typeof document === 'undefined'
      ? null
      : createPortal(
          <>
            {renameTarget !== null ? (
              <div className="tq-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && dismissRename()}>
                <form
                  className="tq-dialog"
                  role="dialog"
                  aria-modal="true"
                  aria-label={renameIsFolder ? 'Rename folder' : 'Rename file'}
                  onSubmit={(e) => void submitRename(e)}
                >
                  <h2 className="tq-dialog-title">{renameIsFolder ? 'Rename folder' : 'Rename file'}</h2>
                  <div className="tq-dialog-body">
                    <input
                      className="tq-input tq-rename-input"
                      autoFocus
                      value={renameText}
                      disabled={renaming !== null}
                      aria-label="Path"
                      aria-invalid={renameError ? true : undefined}
                      onChange={(e) => {
                        setRenameText(e.target.value);
                        setRenameError(null);
                      }}
                      onKeyDown={(e) => {
                        if (e.key === 'Escape') {
                          e.preventDefault();
                          dismissRename();
                        }
                      }}
                    />
                    {renameError ? (
                      <p className="tq-shared-error" role="alert">
                        {renameError}
                      </p>
                    ) : null}
                    {renaming ? (
                      <p className="tq-shared-progress" role="status">
                        {progressText('Renaming', renaming)}
                      </p>
                    ) : null}
                  </div>
                  <div className="tq-dialog-actions">
                    <Button variant="secondary" size="sm" onClick={dismissRename} disabled={renaming !== null}>
                      Cancel
                    </Button>
                    <Button size="sm" type="submit" disabled={renaming !== null}>
                      Rename
                    </Button>
                  </div>
                </form>
              </div>
            ) : null}
            {deleting ? (
              <div className="tq-flash tq-flash-progress" role="status">
                {progressText('Deleting', deleting)}
              </div>
            ) : null}
            {flash ? (
              <div className="tq-flash" role="alert">
                {flash}
              </div>
            ) : null}
            {notices.length > 0 ? (
              <div className="tq-flash tq-flash-progress" role="status" data-interrupted-notice>
                {notices.map((n) => (
                  <p key={n}>{n}</p>
                ))}
                <Button variant="secondary" size="sm" onClick={() => setNotices([])}>
                  Dismiss
                </Button>
              </div>
            ) : null}
            {confirmDialog}
          </>,
          document.body,
        );

  return {
    showNewFile,
    setShowNewFile,
    newFilePath: newFileText,
    setNewFilePath: setNewFileText,
    newFileError,
    showNewFolder,
    setShowNewFolder,
    newFolderPath: newFolderText,
    setNewFolderPath: setNewFolderText,
    newFolderError,
    openDirs,
    toggleDir,
    uploadRef,
    selectFile,
    flashError,
    deleteFile,
    createFileAt,
    createFile,
    createFolder,
    uploadFiles,
    startRename,
    dialogs,
  };
}
