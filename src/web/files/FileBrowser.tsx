// Shared Files: the one folder every app in the workspace may read. People
// create, upload, rename and delete files here, and an admin can move a file
// into one app, which narrows who sees it.

import { useEffect, useMemo, useState, type CSSProperties, type FormEvent, type ReactNode } from 'react';
import { ChevronRight } from 'lucide-react';
import { listInstalledApps, watchAppRecords, type AppEntry, type AppSyncView } from '../../shared/app-install.ts';
import { formatBytes, plural } from '../../shared/format.ts';
import { apiClient } from '../lib/api.ts';
import { Button } from '../shell/components/Button';
import { useWorkspaceFiles, useWorkspaceEncryption } from '../workspace/context.tsx';
import type { WorkspaceRecord } from '../workspaces/records.ts';
import { FileIcon, FolderIcon } from './FileIcon';
import { NotOnDiskMark } from './NotOnDisk';
import { appLabel, moveIntoApp } from './move-into-app.ts';
import { buildFileTree, countTreeFiles, fileCategory, userFiles, type FileEntry, type TreeNode } from './tree.ts';
import type { FileActions } from './useFileActions';
import { useConfirm } from '../shell/components/use-confirm.tsx';
import './files.css';
import { Select } from '../controls/Select.tsx';

export interface FileBrowserProps {
  workspace: Pick<WorkspaceRecord, 'id' | 'name' | 'role' | 'localPath'>;
  hub: AppSyncView;
  files: readonly FileEntry[];
  routePrefix: string;
  actions: FileActions;
}

function useInstalledApps(hub: AppSyncView): AppEntry[] {
  const [apps, setApps] = useState<AppEntry[]>(() => listInstalledApps(hub));
  useEffect(() => {
    setApps(listInstalledApps(hub));
    return watchAppRecords(hub, () => setApps(listInstalledApps(hub)));
  }, [hub]);
  return apps;
}

/** The name field of "New file" and "New folder", with the refusal shown beside it. */
function NewNameForm(props: {
  placeholder: string;
  label: string;
  value: string;
  error: string | null | undefined;
  onChange(value: string): void;
  onSubmit(e: FormEvent<HTMLFormElement>): void;
  onCancel(): void;
}) {
  return (
    <form className="tq-shared-form" onSubmit={props.onSubmit}>
      <input
        className="tq-input"
        autoFocus
        placeholder={props.placeholder}
        aria-label={props.label}
        aria-invalid={props.error ? true : undefined}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
      />
      <Button size="sm" type="submit">
        Create
      </Button>
      <Button variant="secondary" size="sm" onClick={props.onCancel}>
        Cancel
      </Button>
      {props.error ? (
        <p className="tq-shared-error tq-name-error" role="alert">
          {props.error}
        </p>
      ) : null}
    </form>
  );
}

export function FileBrowser({ workspace, hub, files, actions }: FileBrowserProps) {
  const apps = useInstalledApps(hub);
  const fileOps = useWorkspaceFiles();
  const keyContext = useWorkspaceEncryption();
  const { confirm, confirmDialog } = useConfirm();
  const [error, setError] = useState<string | null>(null);
  const [moving, setMoving] = useState<string | null>(null);

  const visible = useMemo(() => files.filter((f) => !f.path.startsWith('_tq')), [files]);
  const tree = useMemo(() => buildFileTree(visible), [visible]);
  const own = useMemo(() => userFiles(files), [files]);
  const totalBytes = own.reduce((n, f) => n + (f.sizeBytes || 0), 0);
  const isAdmin = workspace.role === 'admin' || workspace.role === 'owner';
  const canMove = isAdmin && apps.length > 0;
  const name = workspace.name;

  const move = async (entry: FileEntry, appName: string) => {
    const app = apps.find((a) => a.name === appName);
    if (!app) return;
    const label = appLabel(app);
    const fileName = entry.path.slice(entry.path.lastIndexOf('/') + 1);
    const ok = await confirm({
      title: `Move into ${label}?`,
      confirmLabel: 'Move',
      body: (
        <>
          <strong>{fileName}</strong> leaves Shared Files and becomes one of {label}’s files. Only the people who can see that app will see it
          from now on; every other app stops reading it.
        </>
      ),
    });
    if (!ok) return;
    setMoving(entry.path);
    setError(null);
    try {
      const problem = await moveIntoApp(entry, app, {
        files,
        fileOps,
        keyContext,
        wsId: workspace.id,
        relabelFiles: (ws, ids, scope) => apiClient.relabelFiles(ws, ids, scope),
      });
      if (problem) setError(problem);
    } finally {
      setMoving(null);
    }
  };

  const rows = (nodes: TreeNode[], depth: number): ReactNode[] =>
    nodes.flatMap((node) => {
      const pad = 14 + 18 * depth;
      if (!node.file) {
        const open = actions.openDirs.has(node.path);
        const n = countTreeFiles(node);
        return [
          <div key={node.path} className="tq-shared-row is-folder" style={{ paddingLeft: pad } as CSSProperties} onClick={() => actions.toggleDir(node.path)}>
            <ChevronRight size={12} aria-hidden="true" className="tq-shared-chevron" style={{ transform: open ? 'rotate(90deg)' : undefined }} />
            <FolderIcon open={open} size={13} />
            <span className="tq-shared-name">{node.name}/</span>
            <span className="tq-shared-meta">{plural(n, 'file')}</span>
            <NotOnDiskMark path={node.path} folder base={workspace.localPath} />
            <span className="tq-shared-actions">
              {canMove ? <span className="tq-shared-slot" /> : null}
              <Button
                variant="secondary"
                size="sm"
                onClick={(e) => {
                  e.stopPropagation();
                  actions.startRename(node.path);
                }}
              >
                Rename
              </Button>
              {/* Keeps the Rename buttons of folders and files in one column. */}
              <span className="tq-shared-slot-delete" aria-hidden="true">
                Delete
              </span>
            </span>
          </div>,
          ...(open ? rows(node.children, depth + 1) : []),
        ];
      }
      const entry = node.file;
      const isMoving = moving === entry.path;
      return [
        <div key={node.path} className="tq-shared-row is-file" style={{ paddingLeft: pad + 21 } as CSSProperties}>
          <FileIcon name={node.name} size={13} />
          <button type="button" className="tq-shared-name tq-linklike" title={entry.path} onClick={() => actions.selectFile(entry.path)}>
            {node.name}
          </button>
          <span className="tq-shared-meta">{fileCategory(entry)}</span>
          <span className="tq-shared-meta">{formatBytes(entry.sizeBytes)}</span>
          <NotOnDiskMark path={entry.path} base={workspace.localPath} />
          <span className="tq-shared-actions">
            {canMove ? (
              <Select
                className="tq-shared-move"
                ariaLabel="Move into an app"
                size="sm"
                value=""
                disabled={isMoving}
                options={[{ value: '', label: isMoving ? 'Moving…' : 'Move into an app…', disabled: true }, ...apps.map((a) => ({ value: a.name, label: appLabel(a) }))]}
                onChange={(target) => {
                  if (target) void move(entry, target);
                }}
              />
            ) : null}
            <Button variant="secondary" size="sm" onClick={() => actions.startRename(entry.path)}>
              Rename
            </Button>
            <Button variant="secondary" size="sm" className="tq-btn-danger" onClick={() => void actions.deleteFile(entry.path)}>
              Delete
            </Button>
          </span>
        </div>,
      ];
    });

  return (
    <div className="tq-shared">
      <header className="tq-shared-head">
        <h1>Shared Files</h1>
        <span className="tq-shared-badge">everyone in {name}</span>
        <span className="tq-shared-buttons">
          <Button
            variant="secondary"
            size="sm"
            onClick={() => {
              actions.setShowNewFile((v) => !v);
              actions.setShowNewFolder(false);
            }}
          >
            New file
          </Button>
          <Button
            variant="secondary"
            size="sm"
            onClick={() => {
              actions.setShowNewFolder((v) => !v);
              actions.setShowNewFile(false);
            }}
          >
            New folder
          </Button>
          <Button variant="secondary" size="sm" onClick={() => actions.uploadRef.current?.click()}>
            Upload
          </Button>
          <input
            ref={actions.uploadRef}
            type="file"
            multiple
            hidden
            data-testid="upload-input"
            onChange={(e) => {
              const input = e.currentTarget;
              const chosen = input.files ? Array.from(input.files) : [];
              // Cleared at once, so choosing the same file again fires a change.
              input.value = '';
              if (chosen.length > 0) void actions.uploadFiles(chosen);
            }}
          />
        </span>
      </header>
      <p className="tq-shared-notice">
        Everyone in {name} can see everything here. Every app can read these files; only people can add them. Anything narrower belongs
        inside an app.
      </p>
      {error ? (
        <p className="tq-shared-error" role="alert">
          {error}
        </p>
      ) : null}
      {actions.showNewFile ? (
        <NewNameForm
          placeholder="notes/todo.md"
          label="New file name"
          value={actions.newFilePath}
          error={actions.newFileError}
          onChange={actions.setNewFilePath}
          onSubmit={(e) => void actions.createFile(e)}
          onCancel={() => actions.setShowNewFile(false)}
        />
      ) : null}
      {actions.showNewFolder ? (
        <NewNameForm
          placeholder="notes"
          label="New folder name"
          value={actions.newFolderPath}
          error={actions.newFolderError}
          onChange={actions.setNewFolderPath}
          onSubmit={(e) => void actions.createFolder(e)}
          onCancel={() => actions.setShowNewFolder(false)}
        />
      ) : null}
      {tree.length === 0 ? (
        <p className="tq-shared-empty">
          Nothing here yet. This is the one folder every app in {name} can read · reference data, exports, documents an app should see. Create a
          file or folder, upload one, or drop it in.
        </p>
      ) : (
        <>
          <div className="tq-shared-count">
            {plural(own.length, 'file')} · {formatBytes(totalBytes)}
          </div>
          <div className="tq-shared-tree">{rows(tree, 0)}</div>
        </>
      )}
      <p className="tq-shared-footer">Moving a file into an app narrows who sees it; the move asks first.</p>
      {confirmDialog}
    </div>
  );
}
