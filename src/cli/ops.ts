// The agent op set as the tools see it: the names, the checks both runners
// share (the desktop's agent bridge and the seat session), and `runOp`, the one
// dispatch that sends an op either to a seat session or to the desktop.
// Nothing here touches Node's own modules, so the web client's agent bridge
// can use the same checks.
import { MAX_TEXT_FILE_BYTES } from '../shared/limits.ts';
import type { AgentCredential } from '../shared/agent-seat.ts';

export const FILE_OPS = ['workspaces', 'status', 'list', 'read', 'write', 'rm', 'mv'] as const;
export const APP_OPS = [
  'app-ls',
  'app-create',
  'app-draft-open',
  'app-draft-push',
  'app-draft-ls',
  'app-draft-discard',
  'app-save',
  'app-versions',
  'app-fork',
  'app-url',
] as const;
export const AGENT_OPS = [...FILE_OPS, ...APP_OPS] as const;
export type AgentOp = (typeof AGENT_OPS)[number];

/** A write must leave room in the largest stored document for the frame around it. */
export const LARGEST_WRITE_EXCLUSIVE = MAX_TEXT_FILE_BYTES + 1;

export function assertSafePath(path: unknown): string {
  if (typeof path !== 'string' || path === '') throw new Error('path required');
  if (path.startsWith('/') || path.split('/').includes('..')) throw new Error('invalid path');
  return path;
}

/** The files of an app's versions and draft: `_tqApps/<app>/code/...`. */
export function isAppCodePath(path: string): boolean {
  return /^_tqApps\/[^/]+\/code\//.test(path);
}

/** App code, install records and the platform folder are written only by the app workflows. */
export function isReservedPath(path: string): boolean {
  if (isAppCodePath(path)) return true;
  if (path === 'installed.json' || path.endsWith('/installed.json')) return true;
  return path === '_tq' || path.startsWith('_tq/');
}

export function matchesWorkspace(selector: string, ws: { id: string; name?: string | null }): boolean {
  if (ws.id === selector) return true;
  return (ws.name ?? '').toLowerCase() === selector.toLowerCase();
}

export function isTooLargeForOneChange(bytes: number): boolean {
  return bytes >= LARGEST_WRITE_EXCLUSIVE;
}

// An op's answer comes from the desktop program over loopback or from a seat
// session; the tools print fields out of it without trusting its shape.

/** The answer's fields when it is a JSON object; none otherwise. */
export function fieldsOf(answer: unknown): Record<string, unknown> {
  return answer && typeof answer === 'object' && !Array.isArray(answer) ? (answer as Record<string, unknown>) : {};
}

/** The value when it is a list; an empty list otherwise. */
export function listOf(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/** What runs ops in seat mode; `end` waits for the service to acknowledge every change. */
export interface OpSession {
  run(op: string, args: Record<string, unknown>): Promise<unknown>;
  end(): Promise<void>;
}

export type Target = { mode: 'loopback' } | { mode: 'seat'; seatName: string; cred: AgentCredential };

/**
 * The seat session of a run. It connects nothing until its first op, and the
 * session module (sync client, key resolution) is loaded only then, so the
 * web client, which uses the checks above, never carries it along.
 */
export function openSeatSession(cred: AgentCredential): OpSession {
  let session: Promise<OpSession> | null = null;
  const load = () => (session ??= import('./seat-session.ts').then((m) => new m.SeatSession(cred)));
  return {
    async run(op, args) {
      return (await load()).run(op, args);
    },
    async end() {
      if (session) await (await session).end();
    },
  };
}

export type LoopbackFn = (op: string, args: Record<string, unknown>) => Promise<unknown>;

export function runOp(
  target: Target,
  session: OpSession | null,
  op: string,
  args: Record<string, unknown>,
  loopback: LoopbackFn,
): Promise<unknown> {
  if (target.mode === 'seat') {
    if (!session) return Promise.reject(new Error('no seat session'));
    return session.run(op, args);
  }
  return loopback(op, args);
}
