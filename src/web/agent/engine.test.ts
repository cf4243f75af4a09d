// The agent path over the engine's own file access: a request event in, the
// workspace document changed, the answer out.
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { newSymmetricKey, sodiumReady } from '../../shared/crypto.ts';
import { readFileMeta } from '../../shared/workspace-meta.ts';
import { makeWorkspaceFiles } from '../lib/workspace-files.ts';
import { WorkspaceSync } from '../lib/workspace-sync.ts';
import { AGENT_REQUEST_EVENT, createAgentBridge } from './bridge.ts';
import { createAgentRunner } from './operations.ts';
import { createAgentRegistry, fileListOf } from './registry.ts';

let KEY: Uint8Array;
beforeAll(async () => {
  await sodiumReady();
  KEY = newSymmetricKey();
});

afterEach(() => {
  delete (globalThis as Record<string, unknown>).__TQ_HOST__;
});

function hostWith() {
  const answers: unknown[] = [];
  let deliver: ((p: unknown) => void) | null = null;
  (globalThis as Record<string, unknown>).__TQ_HOST__ = {
    async invoke(cmd: string, args?: Record<string, unknown>) {
      if (cmd === 'tq_agent_respond') answers.push(args);
      return null;
    },
    listen(event: string, cb: (p: unknown) => void) {
      if (event === AGENT_REQUEST_EVENT) deliver = cb;
      return () => (deliver = null);
    },
  };
  return { answers, emit: (p: unknown) => deliver?.(p) };
}

describe('agent requests on a workspace open in the engine', () => {
  it('writes, lists, moves, reads and removes through the workspace document', async () => {
    const sync = new WorkspaceSync({
      workspaceId: 'w1',
      wsUrl: null,
      encryption: { key: KEY, author: null },
      persistence: null,
      pageEvents: null,
    });
    sync.start();
    const registry = createAgentRegistry();
    const files = makeWorkspaceFiles(sync, 'w1', KEY, { deleteRemote: async () => {} });
    registry.attachAgentWorkspace({ workspaceId: 'w1', name: 'Notes', files, listPaths: fileListOf(sync.doc) });
    const host = hostWith();
    const bridge = createAgentBridge({ runAgentOp: createAgentRunner({ registry, listWorkspaces: async () => [] }).runAgentOp });
    await bridge.listenAgentRequests();

    const steps: { op: string; args: Record<string, unknown>; answer: Record<string, unknown> }[] = [
      { op: 'write', args: { path: 'notes/a.md', content: 'héllo' }, answer: { ok: true, data: { path: 'notes/a.md' } } },
      { op: 'write', args: { path: 'b.md', content: 'bee' }, answer: { ok: true, data: { path: 'b.md' } } },
      { op: 'list', args: {}, answer: { ok: true, data: { workspace: 'Notes', paths: ['notes/a.md', 'b.md'] } } },
      { op: 'mv', args: { from: 'notes/a.md', to: 'c.md' }, answer: { ok: true, data: { from: 'notes/a.md', to: 'c.md' } } },
      { op: 'mv', args: { from: 'notes/a.md', to: 'd.md' }, answer: { ok: false, error: 'no such file: notes/a.md' } },
      { op: 'read', args: { path: 'c.md' }, answer: { ok: true, data: { path: 'c.md', content: 'héllo' } } },
      { op: 'rm', args: { path: 'b.md' }, answer: { ok: true, data: { path: 'b.md' } } },
      { op: 'status', args: {}, answer: { ok: true, data: { workspaceId: 'w1', name: 'Notes', fileCount: 1 } } },
    ];
    for (const [i, step] of steps.entries()) {
      host.emit({ id: i + 1, op: step.op, args: step.args });
      await bridge.idle();
      expect(host.answers[i]).toEqual({ id: i + 1, ...step.answer });
    }
    expect(readFileMeta(sync.doc, 'c.md')?.sizeBytes).toBe(6);
    expect(readFileMeta(sync.doc, 'b.md')).toBeNull();
    sync.destroy();
  });
});
