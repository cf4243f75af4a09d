// The file and workspace operations a local agent runs on a workspace open in
// this program: finding the workspace a request names (attaching a named one
// in the background when it is not open), then workspaces, status, list,
// read, write, rm and mv through that workspace's file access. Every failure
// is one short sentence that reaches the agent unchanged.

import { assertSafePath, isReservedPath, isTooLargeForOneChange, matchesWorkspace } from '../../cli/ops.ts';
import { byteLength } from '../../shared/format.ts';
import { apiClient } from '../lib/api.ts';
import { agentRegistry, type AgentRegistry, type AgentSessionRef, type AttachedWorkspace } from './registry.ts';

/** How often the wait for a background connection looks whether it has attached. */
export const ATTACH_POLL_MS = 300;

/**
 * How long after a request reached the client the wait for a named workspace
 * to attach may run. The host gives up on an answer 30 s after it handed the
 * request over and drops anything later, and once attached the operation
 * itself may still wait up to 8 s for a file's content to arrive; ending the
 * wait at 20 s leaves room for both, so the agent hears why it failed instead
 * of a bare "timeout". The background connection goes on, so a retry soon
 * after finds the workspace attached.
 */
export const ATTACH_WAIT_MS = 20_000;

export interface ListedWorkspace {
  id: string;
  name?: string | null;
}

export interface AgentRunnerDeps {
  registry?: AgentRegistry;
  /** The person's workspaces as the service lists them. */
  listWorkspaces?: () => Promise<ListedWorkspace[]>;
  /** Asks for a background connection to a workspace; by default an agent session in the registry. */
  requestAttach?: (ref: AgentSessionRef) => void;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  attachWaitMs?: number;
  attachPollMs?: number;
}

export interface RunOptions {
  /** When the request reached the client (the attach wait is counted from here); now when absent. */
  receivedAt?: number;
}

export interface AgentRunner {
  findListedWorkspace(selector: string): Promise<AgentSessionRef>;
  resolveAgentWorkspace(selector?: string, opts?: RunOptions): Promise<AttachedWorkspace>;
  runAgentOp(op: string, args: unknown, opts?: RunOptions): Promise<Record<string, unknown>>;
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function createAgentRunner(deps: AgentRunnerDeps = {}): AgentRunner {
  const registry = deps.registry ?? agentRegistry;
  const listWorkspaces = deps.listWorkspaces ?? (() => apiClient.listWorkspaces() as Promise<ListedWorkspace[]>);
  const requestAttach = deps.requestAttach ?? ((ref: AgentSessionRef) => registry.requestAgentSession(ref));
  const now = deps.now ?? (() => Date.now());
  const sleep = deps.sleep ?? realSleep;
  const attachWaitMs = deps.attachWaitMs ?? ATTACH_WAIT_MS;
  const attachPollMs = deps.attachPollMs ?? ATTACH_POLL_MS;

  async function fetchList(): Promise<ListedWorkspace[]> {
    const list = await listWorkspaces();
    return Array.isArray(list) ? list : [];
  }

  async function findListedWorkspace(selector: string): Promise<AgentSessionRef> {
    let list: ListedWorkspace[];
    try {
      list = await fetchList();
    } catch {
      throw new Error('could not reach the server to resolve the workspace');
    }
    const hit = list.find((ws) => ws && typeof ws.id === 'string' && matchesWorkspace(selector, ws));
    if (!hit) throw new Error(`no workspace matching "${selector}"`);
    return { id: hit.id, name: hit.name || 'Workspace' };
  }

  async function resolveAgentWorkspace(selector?: string, opts: RunOptions = {}): Promise<AttachedWorkspace> {
    const receivedAt = opts.receivedAt ?? now();
    if (!selector) {
      const all = registry.listAttachedWorkspaces();
      if (all.length === 1) return all[0];
      if (all.length === 0) throw new Error('specify a workspace (id or name); none is attached');
      throw new Error('multiple workspaces attached: specify which (id or name)');
    }
    const local = registry.findAttachedWorkspace(selector);
    if (local) return local;

    const listed = await findListedWorkspace(selector);
    const already = registry.getAttachedWorkspace(listed.id);
    if (already) return already;

    requestAttach(listed);
    const deadline = receivedAt + attachWaitMs;
    for (;;) {
      const left = deadline - now();
      if (left <= 0) break;
      await sleep(Math.min(attachPollMs, left));
      const ws = registry.getAttachedWorkspace(listed.id);
      if (ws) return ws;
    }
    throw new Error(`could not attach to "${listed.name}" (still connecting, try again shortly)`);
  }

  async function listAllWorkspaces(): Promise<Record<string, unknown>> {
    let list: ListedWorkspace[] = [];
    try {
      list = await fetchList();
    } catch {
      // Without the service the agent still learns which workspaces it can use here.
      list = [];
    }
    const names = new Map<string, string>();
    for (const ws of list) {
      if (ws && typeof ws.id === 'string' && !names.has(ws.id)) names.set(ws.id, ws.name || 'Workspace');
    }
    for (const ws of registry.listAttachedWorkspaces()) {
      if (!names.has(ws.workspaceId)) names.set(ws.workspaceId, ws.name);
    }
    const workspaces = [...names].map(([id, name]) => ({
      id,
      name,
      attached: registry.getAttachedWorkspace(id) !== undefined,
    }));
    return { workspaces };
  }

  async function runAgentOp(op: string, rawArgs: unknown, opts: RunOptions = {}): Promise<Record<string, unknown>> {
    const receivedAt = opts.receivedAt ?? now();
    const args = (rawArgs !== null && typeof rawArgs === 'object' ? rawArgs : {}) as Record<string, unknown>;
    if (op === 'workspaces') return listAllWorkspaces();

    const selector = typeof args.workspace === 'string' && args.workspace !== '' ? args.workspace : undefined;
    const ws = await resolveAgentWorkspace(selector, { receivedAt });
    registry.markAgentWorkspaceUsed(ws.workspaceId);

    switch (op) {
      case 'status':
        return { workspaceId: ws.workspaceId, name: ws.name, fileCount: ws.listPaths().length };
      case 'list':
        return { workspace: ws.name, paths: [...ws.listPaths()] };
      case 'read': {
        const path = assertSafePath(args.path);
        // Reading a path opens its document, and opening one gives the path a file entry that
        // syncs to every device: a read of a file that is not there must not create it.
        if (!ws.listPaths().includes(path)) return { path, content: '' };
        return { path, content: await ws.files.readFile(path) };
      }
      case 'write': {
        const path = assertSafePath(args.path);
        if (isReservedPath(path)) throw new Error('reserved path (app code / install record)');
        const content = args.content;
        if (typeof content !== 'string') throw new Error('content (string) required');
        const bytes = byteLength(content);
        if (isTooLargeForOneChange(bytes)) {
          throw new Error(
            `too large to sync in one change (${Math.round(bytes / 1024)} KB), so split it into smaller files`,
          );
        }
        await ws.files.writeFile(path, content);
        return { path };
      }
      case 'rm': {
        const path = assertSafePath(args.path);
        if (isReservedPath(path)) throw new Error('reserved path');
        await ws.files.deleteFile(path);
        return { path };
      }
      case 'mv': {
        const from = assertSafePath(args.from);
        const to = assertSafePath(args.to);
        if (isReservedPath(from) || isReservedPath(to)) throw new Error('reserved path');
        if (!ws.listPaths().includes(from)) throw new Error(`no such file: ${from}`);
        await ws.files.renameFile(from, to);
        return { from, to };
      }
      default:
        throw new Error(`unknown op: ${op}`);
    }
  }

  return { findListedWorkspace, resolveAgentWorkspace, runAgentOp };
}

/** The runner of the running client, over its one table of attached workspaces. */
export const agentRunner: AgentRunner = createAgentRunner();

export const findListedWorkspace = (selector: string) => agentRunner.findListedWorkspace(selector);
export const resolveAgentWorkspace = (selector?: string, opts?: RunOptions) =>
  agentRunner.resolveAgentWorkspace(selector, opts);
export const runAgentOp = (op: string, args: unknown, opts?: RunOptions) => agentRunner.runAgentOp(op, args, opts);
