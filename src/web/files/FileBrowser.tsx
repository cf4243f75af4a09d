// Shared Files: the one folder every app in the workspace may read. People
// create, upload, rename and delete files here, and an admin can move a file
// into one app, which narrows who sees it.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type FormEvent, type ReactNode, type RefObject } from 'react';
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
import { pathsKey } from '../../shared/file-entries.ts';
import { buildFileTree, countTreeFiles, fileCategory, isUserFilePath, userFiles, type FileEntry, type TreeNode } from './tree.ts';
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

// What the page draws from one published file list, kept beside the list:
// coming back to Shared Files does not build the tree of every file again,
// and a list that differs from the last one only by sizes (a save) swaps its
// entries into the same tree instead of building it anew.
interface SharedTree {
  tree: TreeNode[];
  own: number;
  totalBytes: number;
}
interface BuiltTree extends SharedTree {
  list: readonly FileEntry[];
  nodes: Map<string, TreeNode>;
}
const sharedTrees = new WeakMap<object, BuiltTree>();

function buildShared(files: readonly FileEntry[]): BuiltTree {
  const own = userFiles(files);
  const tree = buildFileTree(files.filter((f) => !f.path.startsWith('_tq')));
  const nodes = new Map<string, TreeNode>();
  const walk = (level: readonly TreeNode[]) => {
    for (const node of level) {
      if (node.file) nodes.set(node.path, node);
      else walk(node.children);
    }
  };
  walk(tree);
  return { list: files, nodes, tree, own: own.length, totalBytes: own.reduce((n, f) => n + (f.sizeBytes || 0), 0) };
}

export function sharedTreeOf(files: readonly FileEntry[]): SharedTree {
  const key = pathsKey(files);
  let t = sharedTrees.get(key);
  if (!t) {
    t = buildShared(files);
    sharedTrees.set(key, t);
  } else if (t.list !== files) {
    // The same paths in the same order: only entries that are not the same object changed.
    for (let i = 0; i < files.length; i++) {
      const prev = t.list[i];
      const next = files[i];
      if (prev === next) continue;
      const node = t.nodes.get(next.path);
      if (node) node.file = next;
      if (isUserFilePath(next.path)) t.totalBytes += (next.sizeBytes || 0) - (prev.sizeBytes || 0);
    }
    t.list = files;
  }
  return t;
}

// A folder's count walks everything under it: once per tree, not per render.
const folderCounts = new WeakMap<TreeNode, number>();
function folderCount(node: TreeNode): number {
  let n = folderCounts.get(node);
  if (n === undefined) {
    n = countTreeFiles(node);
    folderCounts.set(node, n);
  }
  return n;
}

interface FlatRow {
  node: TreeNode;
  depth: number;
}

/** The rows the tree shows, in order: every node whose folders above it are open. */
function flattenOpen(nodes: readonly TreeNode[], openDirs: ReadonlySet<string>, depth = 0, out: FlatRow[] = []): FlatRow[] {
  for (const node of nodes) {
    out.push({ node, depth });
    if (!node.file && openDirs.has(node.path)) flattenOpen(node.children, openDirs, depth + 1, out);
  }
  return out;
}

/**
 * A tree of more rows than this draws only the rows near what the page
 * shows, and the space of the others: a folder of hundreds of folders made a
 * page of thousands of elements, built when Shared Files opened and torn
 * down when a file did, each in hundreds of milliseconds.
 */
export const ROW_WINDOW_MIN = 200;
/** Rows drawn beyond each edge of the view. */
export const ROW_OVERSCAN = 30;
const ROW_PX = 35;

function scrollParentOf(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o === 'auto' || o === 'scroll') return p;
  }
  return null;
}

/** The rows [start, end) to draw of `count`, following the scrolling of the page around the tree. */
function useRowWindow(count: number, treeRef: RefObject<HTMLDivElement | null>): { start: number; end: number; rowPx: number } {
  const windowed = count > ROW_WINDOW_MIN;
  const [view, setView] = useState(() => ({ top: 0, height: typeof window === 'undefined' ? 800 : window.innerHeight, rowPx: ROW_PX }));
  useLayoutEffect(() => {
    const tree = treeRef.current;
    if (!windowed || !tree) return;
    const scroller = scrollParentOf(tree);
    const measure = () => {
      const t = tree.getBoundingClientRect();
      const s = scroller?.getBoundingClientRect();
      const viewTop = s ? s.top : 0;
      const height = (s ? s.height : window.innerHeight) || window.innerHeight;
      // How far the tree's top has gone above the view.
      const top = Math.max(0, viewTop - t.top);
      const drawn = tree.querySelectorAll(':scope > .tq-shared-row');
      let rowPx = ROW_PX;
      if (drawn.length > 1) {
        const span = drawn[drawn.length - 1].getBoundingClientRect().bottom - drawn[0].getBoundingClientRect().top;
        if (span > 0) rowPx = span / drawn.length;
      }
      setView((v) => (v.top === top && v.height === height && v.rowPx === rowPx ? v : { top, height, rowPx }));
    };
    measure();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener('scroll', measure, { passive: true });
    window.addEventListener('resize', measure);
    return () => {
      target.removeEventListener('scroll', measure);
      window.removeEventListener('resize', measure);
    };
  }, [windowed, treeRef]);
  if (!windowed) return { start: 0, end: count, rowPx: view.rowPx };
  const start = Math.min(count, Math.max(0, Math.floor(view.top / view.rowPx) - ROW_OVERSCAN));
  const end = Math.min(count, Math.ceil((view.top + view.height) / view.rowPx) + ROW_OVERSCAN);
  return { start, end: Math.max(start, end), rowPx: view.rowPx };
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

  const { tree, own, totalBytes } = sharedTreeOf(files);
  const flat = useMemo(() => flattenOpen(tree, actions.openDirs), [tree, actions.openDirs]);
  const treeRef = useRef<HTMLDivElement | null>(null);
  const { start, end, rowPx } = useRowWindow(flat.length, treeRef);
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

  const row = ({ node, depth }: FlatRow): ReactNode => {
    const pad = 14 + 18 * depth;
    if (!node.file) {
      const open = actions.openDirs.has(node.path);
      const n = folderCount(node);
      return (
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
        </div>
      );
    }
    const entry = node.file;
    const isMoving = moving === entry.path;
    return (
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
      </div>
    );
  };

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
            {plural(own, 'file')} · {formatBytes(totalBytes)}
          </div>
          <div className="tq-shared-tree" ref={treeRef}>
            {start > 0 ? <div aria-hidden="true" className="tq-shared-gap" style={{ height: start * rowPx }} /> : null}
            {flat.slice(start, end).map(row)}
            {end < flat.length ? <div aria-hidden="true" className="tq-shared-gap" style={{ height: (flat.length - end) * rowPx }} /> : null}
          </div>
        </>
      )}
      <p className="tq-shared-footer">Moving a file into an app narrows who sees it; the move asks first.</p>
      {confirmDialog}
    </div>
  );
}
