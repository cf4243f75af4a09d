// The web client's end of local agent access: it turns the host's loopback
// server on and off (remembering the choice), takes each request the host
// hands over as "tq://agent-request", runs it and answers it with
// `tq_agent_respond`.
//
// The host numbers requests from 1 again each time it starts a server and
// matches an answer by that number alone. An answer that is still on its way
// when access is turned off and on again would therefore complete a request
// of the new run that merely shares its number. The bridge knows every run
// change, because starting and stopping the server only happen through it,
// so it stamps each request with the run it arrived in and drops the answer
// when that run has ended by the time the answer is ready.

import { invoke as hostInvoke, listen as hostListen } from '../lib/host.ts';
import { PREF_KEYS, readPref, writePref } from '../lib/prefs.ts';
import { agentRunner, type RunOptions } from './operations.ts';

export const AGENT_REQUEST_EVENT = 'tq://agent-request';

export interface AgentAccess {
  port: number;
  token: string;
}

export interface AgentBridgeDeps {
  invoke?: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen?: <T = unknown>(event: string, cb: (payload: T) => void) => () => void;
  runAgentOp?: (op: string, args: unknown, opts?: RunOptions) => Promise<unknown>;
  now?: () => number;
}

/** The failure's message, or the thrown value itself as text. */
export function failureText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

export interface AgentBridgeCore {
  isAgentAccessEnabled(): boolean;
  enableAgentAccess(): Promise<AgentAccess>;
  disableAgentAccess(): Promise<void>;
  listenAgentRequests(): Promise<() => void>;
  /** Settles once every request taken so far has been answered or dropped (for tests and shutdown). */
  idle(): Promise<void>;
}

export function createAgentBridge(deps: AgentBridgeDeps = {}): AgentBridgeCore {
  const invoke = deps.invoke ?? hostInvoke;
  const listen = deps.listen ?? hostListen;
  const run = deps.runAgentOp ?? ((op: string, args: unknown, opts?: RunOptions) => agentRunner.runAgentOp(op, args, opts));
  const now = deps.now ?? (() => Date.now());

  // `run` counts the server runs this client has seen end; `runToken` is the
  // running server's token when known. The first token learned (at start-up
  // the host may already have handed over requests) opens no new run; only a
  // different token, or turning access off, does.
  let runCounter = 0;
  let runToken: string | null = null;
  const inFlight = new Set<Promise<void>>();

  function isAgentAccessEnabled(): boolean {
    return readPref(PREF_KEYS.agentApiEnabled) === 'true';
  }

  async function enableAgentAccess(): Promise<AgentAccess> {
    const access = await invoke<AgentAccess>('tq_agent_enable');
    const token = access && typeof access.token === 'string' ? access.token : null;
    if (token !== null) {
      if (runToken !== null && runToken !== token) runCounter++;
      runToken = token;
    }
    writePref(PREF_KEYS.agentApiEnabled, 'true');
    return access;
  }

  async function disableAgentAccess(): Promise<void> {
    writePref(PREF_KEYS.agentApiEnabled, 'false');
    // Whatever the host says, answers to requests of the run being stopped
    // must not reach the next one.
    runCounter++;
    runToken = null;
    await invoke('tq_agent_disable');
  }

  async function handle(payload: unknown, stamp: number, receivedAt: number): Promise<void> {
    const p = (payload !== null && typeof payload === 'object' ? payload : {}) as Record<string, unknown>;
    const id = p.id;
    const op = typeof p.op === 'string' ? p.op : String(p.op ?? '');
    const current = () => stamp === runCounter;

    let failure: string;
    try {
      const data = await run(op, p.args ?? {}, { receivedAt });
      if (!current()) return;
      await invoke('tq_agent_respond', { id, ok: true, data });
      return;
    } catch (err) {
      failure = failureText(err);
    }
    if (!current()) return;
    try {
      await invoke('tq_agent_respond', { id, ok: false, error: failure });
    } catch {
      // Nobody is left to tell: the host's request ends with its timeout.
    }
  }

  async function listenAgentRequests(): Promise<() => void> {
    return listen(AGENT_REQUEST_EVENT, (payload: unknown) => {
      const task = handle(payload, runCounter, now()).catch((err) => {
        console.error('[agent] request handling failed:', err);
      });
      inFlight.add(task);
      void task.finally(() => inFlight.delete(task));
    });
  }

  async function idle(): Promise<void> {
    while (inFlight.size > 0) await Promise.allSettled([...inFlight]);
  }

  return { isAgentAccessEnabled, enableAgentAccess, disableAgentAccess, listenAgentRequests, idle };
}

/**
 * The bridge's start-up, once when the routes mount on the desktop: turns
 * access on again when it was left on (a failure stays silent; the preference
 * stays "true" so the next start tries again) and listens for requests
 * whether access is on or off. Returns the function that ends it; called
 * before the subscription is ready, it ends the subscription as soon as it is.
 */
export function startAgentBridge(bridge: AgentBridgeCore): () => void {
  if (bridge.isAgentAccessEnabled()) void bridge.enableAgentAccess().catch(() => {});
  let stopped = false;
  let unlisten: (() => void) | null = null;
  void bridge.listenAgentRequests().then(
    (fn) => {
      if (stopped) fn();
      else unlisten = fn;
    },
    (err) => console.error('[agent] could not listen for requests:', err),
  );
  return () => {
    stopped = true;
    unlisten?.();
    unlisten = null;
  };
}

/** The bridge of the running client. */
export const agentBridge: AgentBridgeCore = createAgentBridge();

export const isAgentAccessEnabled = () => agentBridge.isAgentAccessEnabled();
export const enableAgentAccess = () => agentBridge.enableAgentAccess();
export const disableAgentAccess = () => agentBridge.disableAgentAccess();
export const listenAgentRequests = () => agentBridge.listenAgentRequests();
