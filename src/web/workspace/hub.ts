// The hub a workspace page hands its panes (apps, people, Shared Files, an
// app's frame): the workspace document and the file calls of the sync
// client, forwarded to whichever client runs at call time, so a pane may
// keep the object while the client is rebuilt.
//
// `subscribeFile` and `subscribeFileAwareness` keep a file's document open
// until the client closes it. Panes that open files for a while (an app's
// relay, a record read once) take counted holds instead, through `hubHolds`,
// so the documents close once nothing uses them.

import type * as Y from 'yjs';
import type * as awarenessProtocol from 'y-protocols/awareness';
import type { FileHold } from '../lib/workspace-sync.ts';
import type { AppSyncHub } from '../apps/app-sync-bridge.ts';

export interface WorkspaceHub {
  doc: Y.Doc;
  subscribeFile(path: string): Y.Text;
  subscribeFileAwareness(path: string): awarenessProtocol.Awareness;
  onFileExternal(listener: (path: string) => void): () => void;
}

/** Counted holds of file documents: each `release` lets go of one. */
export interface HubHolds {
  holdFile(path: string, opts?: { follow?: boolean }): FileHold;
  /** The presence of an open file's document (whoever asks holds the document); null while it is not open. */
  fileAwareness(path: string): awarenessProtocol.Awareness | null;
}

/** What a hub forwards to: the sync client's file calls. */
export type HubClient = Pick<WorkspaceHub, 'subscribeFile' | 'subscribeFileAwareness' | 'onFileExternal'> & HubHolds;

const holdsOfHub = new WeakMap<WorkspaceHub, HubHolds>();

/** A hub over the workspace document, forwarding to `current()` at each call. */
export function makeHub(doc: Y.Doc, current: () => HubClient): WorkspaceHub {
  const hub: WorkspaceHub = {
    doc,
    subscribeFile: (path) => current().subscribeFile(path),
    subscribeFileAwareness: (path) => current().subscribeFileAwareness(path),
    onFileExternal: (listener) => current().onFileExternal(listener),
  };
  holdsOfHub.set(hub, {
    holdFile: (path, opts) => current().holdFile(path, opts),
    fileAwareness: (path) => current().fileAwareness(path),
  });
  return hub;
}

function ownHolds(hub: object): HubHolds | null {
  const h = hub as Partial<HubHolds>;
  return typeof h.holdFile === 'function' && typeof h.fileAwareness === 'function' ? (h as HubHolds) : null;
}

/**
 * The counted holds behind a hub. A hub made by `makeHub` has its client's;
 * an object that carries holds itself gives those; a plain hub's documents
 * stay open once subscribed, so its holds let go of nothing.
 */
export function hubHolds(hub: WorkspaceHub | (Pick<WorkspaceHub, 'doc' | 'onFileExternal'> & HubHolds)): HubHolds {
  const made = holdsOfHub.get(hub as WorkspaceHub);
  if (made) return made;
  const own = ownHolds(hub);
  if (own) return { holdFile: own.holdFile.bind(hub), fileAwareness: own.fileAwareness.bind(hub) };
  const plain = hub as WorkspaceHub;
  return {
    holdFile: (path) => ({ text: plain.subscribeFile(path), release: () => {} }),
    fileAwareness: (path) => plain.subscribeFileAwareness(path),
  };
}

/** What an app's frame needs of a hub: its document, its external-change news and counted holds. */
export function appSyncHubOf(hub: WorkspaceHub | AppSyncHub): AppSyncHub {
  if (!holdsOfHub.has(hub as WorkspaceHub) && ownHolds(hub)) return hub as AppSyncHub;
  return { doc: hub.doc, onFileExternal: (listener) => hub.onFileExternal(listener), ...hubHolds(hub as WorkspaceHub) };
}
