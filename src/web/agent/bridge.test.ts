import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStorage } from '../lib/test-storage.ts';
import { AGENT_REQUEST_EVENT, createAgentBridge, startAgentBridge } from './bridge.ts';
import { ATTACH_WAIT_MS, createAgentRunner } from './operations.ts';
import { createAgentRegistry, type AgentFiles } from './registry.ts';

type Call = { cmd: string; args?: Record<string, unknown> };

// Stands in for the object the desktop shell injects: records every command,
// answers them through `answer`, and lets a test emit host events.
function installFakeHost(answer: (cmd: string, args?: Record<string, unknown>) => unknown = () => null) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  (globalThis as Record<string, unknown>).__TQ_HOST__ = {
    invoke(cmd: string, args?: Record<string, unknown>) {
      calls.push(args === undefined ? { cmd } : { cmd, args });
      try {
        return Promise.resolve(answer(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event: string, cb: (p: unknown) => void) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(cb);
      return () => void set.delete(cb);
    },
  };
  return {
    calls,
    responds: () => calls.filter((c) => c.cmd === 'tq_agent_respond').map((c) => c.args),
    emit(payload: unknown) {
      for (const cb of [...(listeners.get(AGENT_REQUEST_EVENT) ?? [])]) cb(payload);
    },
    listening: () => listeners.get(AGENT_REQUEST_EVENT)?.size ?? 0,
  };
}

function memWorkspace(workspaceId: string, name: string, initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  const files: AgentFiles = {
    readFile: async (p) => map.get(p) ?? '',
    writeFile: async (p, t) => void map.set(p, t),
    deleteFile: async (p) => void map.delete(p),
    renameFile: async (f, t) => {
      map.set(t, map.get(f) ?? '');
      map.delete(f);
    },
  };
  return { map, ws: { workspaceId, name, files, listPaths: () => [...map.keys()] } };
}

let storage: Map<string, string>;
beforeEach(() => {
  storage = installMemoryStorage();
});
afterEach(() => {
  delete (globalThis as Record<string, unknown>).__TQ_HOST__;
  vi.useRealTimers();
});

function workspacesSetup(attached: [string, string][]) {
  const registry = createAgentRegistry();
  const spaces = attached.map(([id, name]) => memWorkspace(id, name, { 'a.md': 'alpha' }));
  for (const s of spaces) registry.attachAgentWorkspace(s.ws);
  const runner = createAgentRunner({
    registry,
    listWorkspaces: async () => [
      ...attached.map(([id, name]) => ({ id, name })),
      { id: 'w7', name: 'Archive' },
    ],
  });
  return { registry, runner, spaces };
}

describe('agent bridge: a request in, one answer out', () => {
  const rows: {
    name: string;
    attached: [string, string][];
    payload: unknown;
    answer: Record<string, unknown>;
  }[] = [
    { name: 'a write', attached: [['w1', 'Notes']], payload: { id: 1, op: 'write', args: { path: 'n/a.md', content: 'hi' } }, answer: { id: 1, ok: true, data: { path: 'n/a.md' } } },
    { name: 'a read by name', attached: [['w1', 'Notes'], ['w2', 'Team']], payload: { id: 2, op: 'read', args: { workspace: 'team', path: 'a.md' } }, answer: { id: 2, ok: true, data: { path: 'a.md', content: 'alpha' } } },
    { name: 'null args count as none', attached: [['w1', 'Notes']], payload: { id: 3, op: 'status', args: null }, answer: { id: 3, ok: true, data: { workspaceId: 'w1', name: 'Notes', fileCount: 1 } } },
    { name: 'an unknown op', attached: [['w1', 'Notes']], payload: { id: 4, op: 'nope', args: {} }, answer: { id: 4, ok: false, error: 'unknown op: nope' } },
    { name: 'an unknown workspace', attached: [['w1', 'Notes']], payload: { id: 5, op: 'list', args: { workspace: 'Zed' } }, answer: { id: 5, ok: false, error: 'no workspace matching "Zed"' } },
    { name: 'no workspace named while two are attached', attached: [['w1', 'Notes'], ['w2', 'Team']], payload: { id: 6, op: 'list', args: {} }, answer: { id: 6, ok: false, error: 'multiple workspaces attached: specify which (id or name)' } },
    { name: 'a name two attached workspaces share takes the first', attached: [['w1', 'Team'], ['w2', 'TEAM']], payload: { id: 7, op: 'status', args: { workspace: 'team' } }, answer: { id: 7, ok: true, data: { workspaceId: 'w1', name: 'Team', fileCount: 1 } } },
    { name: 'a path check', attached: [['w1', 'Notes']], payload: { id: 8, op: 'rm', args: { path: '_tq/x' } }, answer: { id: 8, ok: false, error: 'reserved path' } },
  ];
  it.each(rows)('$name', async ({ attached, payload, answer }) => {
    const host = installFakeHost();
    const { runner } = workspacesSetup(attached);
    const bridge = createAgentBridge({ runAgentOp: runner.runAgentOp });
    await bridge.listenAgentRequests();
    host.emit(payload);
    await bridge.idle();
    expect(host.responds()).toEqual([answer]);
  });

  it('the write reaches the workspace before the answer goes out', async () => {
    const { runner, spaces } = workspacesSetup([['w1', 'Notes']]);
    const host = installFakeHost((cmd) => {
      if (cmd === 'tq_agent_respond') expect(spaces[0].map.get('b.md')).toBe('new');
      return null;
    });
    const bridge = createAgentBridge({ runAgentOp: runner.runAgentOp });
    await bridge.listenAgentRequests();
    host.emit({ id: 1, op: 'write', args: { path: 'b.md', content: 'new' } });
    await bridge.idle();
    expect(host.responds()).toHaveLength(1);
  });

  const thrown: { name: string; value: unknown; error: string }[] = [
    { name: 'an error object', value: new Error('boom'), error: 'boom' },
    { name: 'a text', value: 'plain text', error: 'plain text' },
    { name: 'a number', value: 42, error: '42' },
  ];
  it.each(thrown)('a failure thrown as $name answers with its text', async ({ value, error }) => {
    const host = installFakeHost();
    const bridge = createAgentBridge({
      runAgentOp: async () => {
        throw value;
      },
    });
    await bridge.listenAgentRequests();
    host.emit({ id: 9, op: 'status', args: {} });
    await bridge.idle();
    expect(host.responds()).toEqual([{ id: 9, ok: false, error }]);
  });

  it('a refused success answer is followed by the refusal as a failure', async () => {
    const host = installFakeHost((cmd, args) => {
      if (cmd === 'tq_agent_respond' && args?.ok === true) throw 'invalid args for tq_agent_respond: data';
      return null;
    });
    const bridge = createAgentBridge({ runAgentOp: async () => ({ n: 1 }) });
    await bridge.listenAgentRequests();
    host.emit({ id: 3, op: 'status', args: {} });
    await bridge.idle();
    expect(host.responds()).toEqual([
      { id: 3, ok: true, data: { n: 1 } },
      { id: 3, ok: false, error: 'invalid args for tq_agent_respond: data' },
    ]);
  });

  it('a refused failure answer is dropped quietly', async () => {
    const host = installFakeHost((cmd) => {
      if (cmd === 'tq_agent_respond') throw 'host gone';
      return null;
    });
    const bridge = createAgentBridge({ runAgentOp: async () => ({}) });
    await bridge.listenAgentRequests();
    host.emit({ id: 4, op: 'status', args: {} });
    await expect(bridge.idle()).resolves.toBeUndefined();
    expect(host.responds()).toEqual([
      { id: 4, ok: true, data: {} },
      { id: 4, ok: false, error: 'host gone' },
    ]);
  });

  it('requests run side by side: a slow one does not hold back the next', async () => {
    const host = installFakeHost();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const bridge = createAgentBridge({
      runAgentOp: async (op) => {
        if (op === 'slow') await gate;
        return { op };
      },
    });
    await bridge.listenAgentRequests();
    host.emit({ id: 1, op: 'slow', args: {} });
    host.emit({ id: 2, op: 'fast', args: {} });
    await vi.waitFor(() => expect(host.responds()).toEqual([{ id: 2, ok: true, data: { op: 'fast' } }]));
    release();
    await bridge.idle();
    expect(host.responds().map((a) => a?.id)).toEqual([2, 1]);
  });

  it('an unattached named workspace answers with the bridge message before the host gives up', async () => {
    vi.useFakeTimers({ now: 50_000 });
    const host = installFakeHost();
    const { runner, registry } = workspacesSetup([['w1', 'Notes']]);
    const bridge = createAgentBridge({ runAgentOp: runner.runAgentOp });
    await bridge.listenAgentRequests();
    host.emit({ id: 1, op: 'read', args: { workspace: 'Archive', path: 'a.md' } });
    await vi.advanceTimersByTimeAsync(ATTACH_WAIT_MS);
    await bridge.idle();
    expect(Date.now() - 50_000).toBeLessThan(30_000);
    expect(host.responds()).toEqual([
      { id: 1, ok: false, error: 'could not attach to "Archive" (still connecting, try again shortly)' },
    ]);
    expect(registry.listAgentSessions()).toEqual([{ id: 'w7', name: 'Archive' }]);
  });
});

describe('agent bridge: answers of a run that has ended', () => {
  function gatedBridge(tokens: string[]) {
    let n = 0;
    const host = installFakeHost((cmd) => {
      if (cmd === 'tq_agent_enable') return { port: 4000 + n, token: tokens[Math.min(n++, tokens.length - 1)] };
      return null;
    });
    const gates: Array<() => void> = [];
    const bridge = createAgentBridge({
      runAgentOp: (op) =>
        new Promise((resolve) => {
          gates.push(() => resolve({ op }));
        }),
    });
    return { host, bridge, gates };
  }

  it('drops the answer when access was turned off and on again meanwhile', async () => {
    const { host, bridge, gates } = gatedBridge(['tokA', 'tokB']);
    await bridge.enableAgentAccess();
    await bridge.listenAgentRequests();
    host.emit({ id: 1, op: 'old', args: {} });
    await bridge.disableAgentAccess();
    await bridge.enableAgentAccess();
    host.emit({ id: 1, op: 'new', args: {} });
    gates[1]();
    gates[0]();
    await bridge.idle();
    expect(host.responds()).toEqual([{ id: 1, ok: true, data: { op: 'new' } }]);
  });

  it('drops the answer when a new server run started without a disable', async () => {
    const { host, bridge, gates } = gatedBridge(['tokA', 'tokB']);
    await bridge.enableAgentAccess();
    await bridge.listenAgentRequests();
    host.emit({ id: 1, op: 'old', args: {} });
    await bridge.enableAgentAccess();
    gates[0]();
    await bridge.idle();
    expect(host.responds()).toEqual([]);
  });

  it('drops a failure answer of an ended run too', async () => {
    const host = installFakeHost((cmd) => (cmd === 'tq_agent_enable' ? { port: 1, token: 't' } : null));
    let fail!: (e: unknown) => void;
    const bridge = createAgentBridge({ runAgentOp: () => new Promise((_, reject) => (fail = reject)) });
    await bridge.listenAgentRequests();
    host.emit({ id: 1, op: 'x', args: {} });
    await bridge.disableAgentAccess();
    fail(new Error('late'));
    await bridge.idle();
    expect(host.responds()).toEqual([]);
  });

  const sameRun: { name: string; steps: Array<'enable' | 'emit'> }[] = [
    { name: 'a second enable of the running server', steps: ['enable', 'emit', 'enable'] },
    { name: 'the first enable after requests already came', steps: ['emit', 'enable'] },
  ];
  it.each(sameRun)('keeps the answer across $name', async ({ steps }) => {
    const { host, bridge, gates } = gatedBridge(['tokA']);
    await bridge.listenAgentRequests();
    for (const s of steps) {
      if (s === 'enable') await bridge.enableAgentAccess();
      else host.emit({ id: 5, op: 'kept', args: {} });
    }
    gates[0]();
    await bridge.idle();
    expect(host.responds()).toEqual([{ id: 5, ok: true, data: { op: 'kept' } }]);
  });
});

describe('agent access switch', () => {
  const KEY = 'tq-agent-api-enabled';

  it('turning on stores "true" only once the host returned its port and token', async () => {
    let resolveEnable!: (v: unknown) => void;
    installFakeHost((cmd) => (cmd === 'tq_agent_enable' ? new Promise((r) => (resolveEnable = r)) : null));
    const bridge = createAgentBridge();
    const on = bridge.enableAgentAccess();
    await Promise.resolve();
    expect(storage.get(KEY)).toBeUndefined();
    resolveEnable({ port: 41234, token: 'x'.repeat(43) });
    await expect(on).resolves.toEqual({ port: 41234, token: 'x'.repeat(43) });
    expect(storage.get(KEY)).toBe('true');
    expect(bridge.isAgentAccessEnabled()).toBe(true);
  });

  const failures: { name: string; before?: string }[] = [{ name: 'absent' }, { name: 'false', before: 'false' }];
  it.each(failures)('a failed enable leaves the preference $name and passes the host text on', async ({ before }) => {
    if (before !== undefined) storage.set(KEY, before);
    installFakeHost((cmd) => {
      if (cmd === 'tq_agent_enable') throw 'bind: address in use';
      return null;
    });
    const bridge = createAgentBridge();
    await expect(bridge.enableAgentAccess()).rejects.toBe('bind: address in use');
    expect(storage.get(KEY)).toBe(before);
    expect(bridge.isAgentAccessEnabled()).toBe(false);
  });

  it('turning off stores "false" first, even when the host then fails', async () => {
    storage.set(KEY, 'true');
    const host = installFakeHost((cmd) => {
      if (cmd === 'tq_agent_disable') {
        expect(storage.get(KEY)).toBe('false');
        throw 'host gone';
      }
      return null;
    });
    await expect(createAgentBridge().disableAgentAccess()).rejects.toBe('host gone');
    expect(storage.get(KEY)).toBe('false');
    expect(host.calls.map((c) => c.cmd)).toEqual(['tq_agent_disable']);
  });
});

describe('agent bridge start-up', () => {
  const rows: { name: string; pref?: string; enableFails?: boolean; enables: boolean }[] = [
    { name: 'access left on is turned on again', pref: 'true', enables: true },
    { name: 'access turned off stays off', pref: 'false', enables: false },
    { name: 'no choice yet means off', enables: false },
    { name: 'a failed restart stays silent and keeps the choice', pref: 'true', enableFails: true, enables: true },
  ];
  it.each(rows)('$name, and requests are listened to', async ({ pref, enableFails, enables }) => {
    if (pref !== undefined) storage.set('tq-agent-api-enabled', pref);
    const host = installFakeHost((cmd) => {
      if (cmd === 'tq_agent_enable') {
        if (enableFails) throw 'bind: no';
        return { port: 1, token: 't' };
      }
      return null;
    });
    const stop = startAgentBridge(createAgentBridge({ runAgentOp: async () => ({}) }));
    await vi.waitFor(() => expect(host.listening()).toBe(1));
    expect(host.calls.some((c) => c.cmd === 'tq_agent_enable')).toBe(enables);
    expect(storage.get('tq-agent-api-enabled')).toBe(pref);
    stop();
    expect(host.listening()).toBe(0);
  });

  it('ending before the subscription is set up ends it as soon as it is', async () => {
    const host = installFakeHost();
    let resolveListen!: (fn: () => void) => void;
    const core = createAgentBridge();
    const bridge = { ...core, listenAgentRequests: () => new Promise<() => void>((r) => (resolveListen = r)) };
    const stop = startAgentBridge(bridge);
    stop();
    let ended = false;
    resolveListen(() => (ended = true));
    await vi.waitFor(() => expect(ended).toBe(true));
    expect(host.calls).toEqual([]);
  });
});
