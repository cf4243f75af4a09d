// Which workspaces a local agent can reach right now, and which ones an agent
// asked for that were not open. Open workspace sessions and the background
// "pin" connections put their file access here; the agent bridge reads it.
// Everything runs on the client's one event loop, so plain maps are enough.

import type * as Y from 'yjs';
import { matchesWorkspace } from '../../cli/ops.ts';
import { fileMetaMap } from '../../shared/workspace-meta.ts';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';

/** The file operations an agent request needs of a workspace. */
export type AgentFiles = Pick<WorkspaceFiles, 'readFile' | 'writeFile' | 'deleteFile' | 'renameFile'>;

export interface AttachedWorkspace {
  workspaceId: string;
  name: string;
  files: AgentFiles;
  /** Every path of the workspace's file list, in the list's own order. */
  listPaths: () => string[];
}

/**
 * `listPaths` over a workspace document: the paths of its file list in the
 * list's own order (not sorted), read afresh at each call.
 */
export function fileListOf(doc: Y.Doc): () => string[] {
  return () => [...fileMetaMap(doc).keys()];
}

/** A workspace an agent named that has no open session: its pin connection is wanted. */
export interface AgentSessionRef {
  id: string;
  name: string;
}

export interface AgentRegistry {
  attachAgentWorkspace(ws: AttachedWorkspace): () => void;
  listAttachedWorkspaces(): AttachedWorkspace[];
  getAttachedWorkspace(id: string): AttachedWorkspace | undefined;
  findAttachedWorkspace(selector: string): AttachedWorkspace | undefined;
  requestAgentSession(ref: AgentSessionRef): void;
  listAgentSessions(): AgentSessionRef[];
  agentSessionIds(): Set<string>;
  agentSessionIdleMs(id: string): number;
  markAgentWorkspaceUsed(id: string): void;
  dropAgentSession(id: string): void;
  onAgentSessionsChange(listener: () => void): () => void;
}

export function createAgentRegistry(now: () => number = () => Date.now()): AgentRegistry {
  const attached = new Map<string, AttachedWorkspace>();
  const sessions = new Map<string, AgentSessionRef>();
  const lastUsed = new Map<string, number>();
  const sessionListeners = new Set<() => void>();

  // A listener that throws must not keep the others from hearing the change.
  const notify = () => {
    for (const fn of [...sessionListeners]) {
      try {
        fn();
      } catch (err) {
        console.error('[agent] listener failed:', err);
      }
    }
  };

  return {
    attachAgentWorkspace(ws) {
      const record: AttachedWorkspace = { ...ws };
      // Map.set on an existing key keeps its place, so a re-attach keeps the attach order.
      attached.set(record.workspaceId, record);
      let done = false;
      return () => {
        if (done) return;
        done = true;
        // A pin and then the full session may attach the same id in turn;
        // only the record this call put in may be taken out by it.
        if (attached.get(record.workspaceId) !== record) return;
        attached.delete(record.workspaceId);
      };
    },
    listAttachedWorkspaces: () => [...attached.values()],
    getAttachedWorkspace: (id) => attached.get(id),
    findAttachedWorkspace(selector) {
      const byId = attached.get(selector);
      if (byId) return byId;
      for (const ws of attached.values()) {
        if (matchesWorkspace(selector, { id: ws.workspaceId, name: ws.name })) return ws;
      }
      return undefined;
    },
    requestAgentSession({ id, name }) {
      lastUsed.set(id, now());
      if (sessions.has(id)) return;
      sessions.set(id, { id, name });
      notify();
    },
    listAgentSessions: () => [...sessions.values()].map((s) => ({ ...s })),
    agentSessionIds: () => new Set(sessions.keys()),
    agentSessionIdleMs(id) {
      const t = lastUsed.get(id);
      // Never used counts as idle since forever, so a sweep drops it first.
      return now() - (t ?? 0);
    },
    markAgentWorkspaceUsed(id) {
      lastUsed.set(id, now());
    },
    dropAgentSession(id) {
      if (!sessions.has(id)) return;
      sessions.delete(id);
      lastUsed.delete(id);
      notify();
    },
    onAgentSessionsChange(listener) {
      sessionListeners.add(listener);
      return () => void sessionListeners.delete(listener);
    },
  };
}

/** The one table of the running client. */
export const agentRegistry: AgentRegistry = createAgentRegistry();

export const attachAgentWorkspace = (ws: AttachedWorkspace) => agentRegistry.attachAgentWorkspace(ws);
export const listAttachedWorkspaces = () => agentRegistry.listAttachedWorkspaces();
export const findAttachedWorkspace = (selector: string) => agentRegistry.findAttachedWorkspace(selector);
export const requestAgentSession = (ref: AgentSessionRef) => agentRegistry.requestAgentSession(ref);
export const listAgentSessions = () => agentRegistry.listAgentSessions();
export const agentSessionIds = () => agentRegistry.agentSessionIds();
export const agentSessionIdleMs = (id: string) => agentRegistry.agentSessionIdleMs(id);
export const dropAgentSession = (id: string) => agentRegistry.dropAgentSession(id);
export const onAgentSessionsChange = (listener: () => void) => agentRegistry.onAgentSessionsChange(listener);
