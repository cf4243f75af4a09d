// How each running disk mirror stands, for the window: how many files it
// still has to write, and the failure that keeps it from writing. The mirror
// publishes; the sidebar's sync line and the storage settings read.

import { useSyncExternalStore } from 'react';

export interface MirrorState {
  /** The folder the mirror writes into. */
  folder: string;
  /** Files whose disk copy is behind the workspace, counted once the mirror has lagged a moment. */
  writing: number;
  /** The host's message for the last failed write, while any failed write is still to be done. */
  failure: string | null;
}

const states = new Map<string, MirrorState>();
const listeners = new Set<() => void>();
/** Writes and removals every mirror has done, so that what measures the disk can follow it. */
let changes = 0;

function notify(): void {
  for (const l of [...listeners]) l();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Sets (or, with null, clears) the state of the mirror of a workspace. */
export function publishMirrorState(workspaceId: string, state: MirrorState | null): void {
  const prev = states.get(workspaceId);
  if (!state) {
    if (!prev) return;
    states.delete(workspaceId);
  } else {
    if (prev && prev.folder === state.folder && prev.writing === state.writing && prev.failure === state.failure) return;
    states.set(workspaceId, state);
  }
  notify();
}

/** Counts files a mirror wrote or removed. */
export function noteMirrorChanges(n: number): void {
  if (n <= 0) return;
  changes += n;
  notify();
}

export function mirrorStateFor(workspaceId: string): MirrorState | null {
  return states.get(workspaceId) ?? null;
}

export function useMirrorState(workspaceId: string | null | undefined): MirrorState | null {
  return useSyncExternalStore(subscribe, () => (workspaceId ? mirrorStateFor(workspaceId) : null));
}

/** A number that grows whenever a mirror changed a file on disk. */
export function useMirrorChanges(): number {
  return useSyncExternalStore(subscribe, () => changes);
}

/** The failure text of an error from a folder command (the host answers with a text). */
export function failureText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

/**
 * What the sync line says of the mirror instead of the bare folder, or null
 * when the folder is up to date. A failure wins over the count.
 */
export function mirrorStatusText(state: MirrorState | null, folderLine: string): string | null {
  if (!state) return null;
  if (state.failure !== null) return `Can't write to ${folderLine}: ${state.failure}`;
  if (state.writing > 0) {
    const n = state.writing.toLocaleString('en-US');
    return `Writing ${n} ${state.writing === 1 ? 'file' : 'files'} to ${folderLine}…`;
  }
  return null;
}
