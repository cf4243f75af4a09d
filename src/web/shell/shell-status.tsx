// The state every signed-in page shares with the chrome: the layout a page
// publishes, the sync status per workspace and the search request counter.
// Outside the chrome the context is inert, so pages render the same anywhere.

import { createContext, useContext, type ReactNode } from 'react';
import type { SyncStatus } from '../workspaces/records';

export interface ShellLayoutOptions {
  headerLeft?: ReactNode;
  headerCenter?: ReactNode;
  headerRight?: ReactNode;
  sidebar?: ReactNode;
  rail?: ReactNode;
  children?: ReactNode;
  rightPanel?: ReactNode;
  leftWidth?: number;
  rightWidth?: number;
  leftCollapsed?: boolean;
  rightCollapsed?: boolean;
  mobileSidebarAsContent?: boolean;
  mobileChromeless?: boolean;
  contentKey?: string;
  contentAnimates?: boolean;
  onToggleLeft?: () => void;
  onToggleRight?: () => void;
  onLeftResize?: (width: number) => void;
  onRightResize?: (width: number) => void;
  onDragOver?: (e: React.DragEvent) => void;
  onDragEnter?: (e: React.DragEvent) => void;
  onDragLeave?: (e: React.DragEvent) => void;
  onDrop?: (e: React.DragEvent) => void;
  isDragging?: boolean;
}

export interface ShellStatus {
  active: boolean;
  publish: (layout: ShellLayoutOptions | null) => void;
  workspaceSyncStatus: Record<string, SyncStatus>;
  searchTick: number;
  openSearch: () => void;
}

export const ShellStatusContext = createContext<ShellStatus>({
  active: false,
  publish: () => {},
  workspaceSyncStatus: {},
  searchTick: 0,
  openSearch: () => {},
});

export function useShellStatus(): ShellStatus {
  return useContext(ShellStatusContext);
}

/** True when both layouts have the same members with identical values. */
export function sameLayout(a: ShellLayoutOptions | null, b: ShellLayoutOptions | null): boolean {
  if (a === b) return true;
  if (!a || !b) return false;
  const ka = Object.keys(a) as (keyof ShellLayoutOptions)[];
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && Object.is(a[k], b[k]));
}
