// One row of a file tree and, for an open folder, the rows below it.

import type { CSSProperties, MouseEvent } from 'react';
import { useNavigate } from 'react-router';
import { ChevronDown } from 'lucide-react';
import { FileIcon, FolderIcon } from './FileIcon';
import { NotOnDiskMark } from './NotOnDisk';
import { fileRoute } from './routes';
import { buildFileTree, type FileEntry, type TreeNode } from './tree.ts';

export function defaultIndent(depth: number): number {
  return depth <= 0 ? 26 : depth === 1 ? 42 : 58;
}

export interface FileTreeRowProps {
  node: TreeNode;
  depth: number;
  selectedPath?: string | null;
  routePrefix: string;
  openDirs: ReadonlySet<string>;
  toggleDir: (path: string) => void;
  readOnly?: boolean;
  hideChevron?: boolean;
  indent?: (depth: number) => number;
  railInset?: number;
  /** The tree's menu for a row; never offered on a read-only tree. */
  onContextMenu?: (node: TreeNode, event: MouseEvent) => void;
  /** Opens a file; by default the row navigates to the file's route. */
  onOpenFile?: (path: string) => void;
}

export function FileTreeRow(props: FileTreeRowProps) {
  const { node, depth, selectedPath, routePrefix, openDirs, toggleDir, readOnly, hideChevron, indent, railInset, onContextMenu, onOpenFile } = props;
  const navigate = useNavigate();
  const left = indent ? indent(depth) : defaultIndent(depth);
  const isFolder = !node.file;
  const open = isFolder && openDirs.has(node.path);
  const selected = selectedPath === node.path;
  const style = { paddingLeft: left, '--tq-rail-inset': `${railInset ?? 0}px` } as CSSProperties;

  const onClick = () => {
    if (isFolder) toggleDir(node.path);
    else if (onOpenFile) onOpenFile(node.path);
    else navigate(fileRoute(routePrefix, node.path));
  };
  const menu = !readOnly && onContextMenu ? (e: MouseEvent) => onContextMenu(node, e) : undefined;

  return (
    <>
      <div
        role="treeitem"
        aria-expanded={isFolder ? open : undefined}
        aria-selected={selected}
        tabIndex={0}
        className={`tq-tree-row${selected ? ' is-selected' : ''}${railInset ? ' has-rail' : ''}`}
        style={style}
        title={node.path}
        onClick={onClick}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            onClick();
          }
        }}
        onContextMenu={menu}
      >
        {isFolder && !hideChevron ? (
          <ChevronDown size={12} aria-hidden="true" className="tq-tree-chevron" style={{ left: left - 14, transform: open ? undefined : 'rotate(-90deg)' }} />
        ) : null}
        {isFolder ? <FolderIcon open={open} /> : <FileIcon name={node.name} />}
        <span className="tq-tree-name">{node.name}</span>
        <NotOnDiskMark path={node.path} folder={isFolder} />
      </div>
      {open
        ? node.children.map((child) => <FileTreeRow key={child.path} {...props} node={child} depth={depth + 1} />)
        : null}
    </>
  );
}

export interface AppFileTreeProps {
  appName: string;
  files: readonly FileEntry[];
  selectedPath?: string | null;
  routePrefix: string;
  openDirs: ReadonlySet<string>;
  toggleDir: (path: string) => void;
  hideChevron?: boolean;
  indent?: (depth: number) => number;
  railInset?: number;
}

/** The nodes of one app's folder, as its tree shows them. */
export function appFolderNodes(appName: string, files: readonly FileEntry[]): TreeNode[] {
  const prefix = `_tqApps/${appName}/`;
  const tree = buildFileTree(files.filter((f) => f.path.startsWith(prefix)));
  const apps = tree.find((n) => n.name === '_tqApps');
  return apps?.children.find((n) => n.name === appName)?.children ?? [];
}

/** The read-only tree of one app's folder. */
export function AppFileTree({ appName, files, indent, ...rest }: AppFileTreeProps) {
  const nodes = appFolderNodes(appName, files);
  if (nodes.length === 0) {
    return (
      <div className="tq-tree-empty" style={{ paddingLeft: indent ? indent(0) : 42 }}>
        No files yet
      </div>
    );
  }
  const depth = indent ? 0 : 1;
  return (
    <div role="tree">
      {nodes.map((node) => (
        <FileTreeRow key={node.path} node={node} depth={depth} indent={indent} readOnly {...rest} />
      ))}
    </div>
  );
}
