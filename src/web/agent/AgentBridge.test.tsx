// @vitest-environment jsdom
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { AgentBridge } from './AgentBridge.tsx';
import { AGENT_REQUEST_EVENT, createAgentBridge } from './bridge.ts';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

function fakeHost() {
  const calls: string[] = [];
  const listeners = new Set<(p: unknown) => void>();
  (globalThis as Record<string, unknown>).__TQ_HOST__ = {
    async invoke(cmd: string) {
      calls.push(cmd);
      return cmd === 'tq_agent_enable' ? { port: 1, token: 't' } : null;
    },
    listen(event: string, cb: (p: unknown) => void) {
      if (event !== AGENT_REQUEST_EVENT) return () => {};
      listeners.add(cb);
      return () => void listeners.delete(cb);
    },
  };
  return { calls, listeners };
}

let root: Root | null = null;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  delete (globalThis as Record<string, unknown>).__TQ_HOST__;
  localStorage.clear();
});

async function mount(props: { platform?: string }) {
  const bridge = createAgentBridge({ runAgentOp: async () => ({}) });
  root = createRoot(document.createElement('div'));
  await act(async () => root!.render(createElement(AgentBridge, { ...props, bridge })));
}

describe('AgentBridge', () => {
  const rows: { name: string; platform?: string; listens: boolean }[] = [
    { name: 'runs on the desktop', platform: 'desktop', listens: true },
    { name: 'takes the host as the sign of the desktop', listens: true },
    { name: 'does nothing on another platform', platform: 'web', listens: false },
  ];
  it.each(rows)('$name', async ({ platform, listens }) => {
    const host = fakeHost();
    localStorage.setItem('tq-agent-api-enabled', 'true');
    await mount({ platform });
    expect(host.listeners.size).toBe(listens ? 1 : 0);
    expect(host.calls).toEqual(listens ? ['tq_agent_enable'] : []);
    await act(async () => root!.unmount());
    root = null;
    expect(host.listeners.size).toBe(0);
  });
});
