import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAgentRegistry, type AgentFiles, type AgentRegistry } from './registry.ts';
import { ATTACH_POLL_MS, ATTACH_WAIT_MS, createAgentRunner, type ListedWorkspace } from './operations.ts';

// A workspace's file access kept in a map; the map's key order is the file list's order.
function memWorkspace(workspaceId: string, name: string, initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  const files: AgentFiles = {
    async readFile(p) {
      return map.get(p) ?? '';
    },
    async writeFile(p, t) {
      map.set(p, t);
    },
    async deleteFile(p) {
      map.delete(p);
    },
    async renameFile(from, to) {
      const text = map.get(from) ?? '';
      map.delete(from);
      map.set(to, text);
    },
  };
  return { map, ws: { workspaceId, name, files, listPaths: () => [...map.keys()] } };
}

function setup(opts: { listed?: ListedWorkspace[] | Error; files?: Record<string, string> } = {}) {
  const registry = createAgentRegistry();
  const notes = memWorkspace('w1', 'Notes', opts.files ?? {});
  registry.attachAgentWorkspace(notes.ws);
  const requested: string[] = [];
  const runner = createAgentRunner({
    registry,
    listWorkspaces: async () => {
      if (opts.listed instanceof Error) throw opts.listed;
      return opts.listed ?? [{ id: 'w1', name: 'Notes' }];
    },
    requestAttach: (ref) => {
      requested.push(ref.id);
      registry.requestAgentSession(ref);
    },
  });
  return { registry, runner, notes, requested };
}

const START = {
  'a.md': 'alpha',
  'docs/b.md': 'beta',
  '_tqApps/todo/code/v1/index.html': '<p>',
  '_tqApps/todo/data/items.json': '[]',
};

afterEach(() => vi.useRealTimers());

describe('agent operations: argument refusals leave the workspace unchanged', () => {
  const rows: { name: string; op: string; args: Record<string, unknown>; error: string }[] = [
    { name: 'read without path', op: 'read', args: {}, error: 'path required' },
    { name: 'write with an empty path', op: 'write', args: { path: '', content: 'x' }, error: 'path required' },
    { name: 'write with a numeric path', op: 'write', args: { path: 7, content: 'x' }, error: 'path required' },
    { name: 'write with a leading slash', op: 'write', args: { path: '/etc/x', content: 'x' }, error: 'invalid path' },
    { name: 'write with .. in the middle', op: 'write', args: { path: 'a/../b.md', content: 'x' }, error: 'invalid path' },
    { name: 'read with .. at the start', op: 'read', args: { path: '../x' }, error: 'invalid path' },
    { name: 'write installed.json at the top', op: 'write', args: { path: 'installed.json', content: '{}' }, error: 'reserved path (app code / install record)' },
    { name: 'write installed.json in a folder', op: 'write', args: { path: '_tqApps/todo/installed.json', content: '{}' }, error: 'reserved path (app code / install record)' },
    { name: 'write _tq', op: 'write', args: { path: '_tq', content: '' }, error: 'reserved path (app code / install record)' },
    { name: 'write under _tq/', op: 'write', args: { path: '_tq/x', content: '' }, error: 'reserved path (app code / install record)' },
    { name: 'write app code', op: 'write', args: { path: '_tqApps/todo/code/v1/index.html', content: '' }, error: 'reserved path (app code / install record)' },
    { name: 'reserved path is checked before content', op: 'write', args: { path: '_tq/x' }, error: 'reserved path (app code / install record)' },
    { name: 'write without content', op: 'write', args: { path: 'n.md' }, error: 'content (string) required' },
    { name: 'write with numeric content', op: 'write', args: { path: 'n.md', content: 5 }, error: 'content (string) required' },
    { name: 'rm app code', op: 'rm', args: { path: '_tqApps/todo/code/v1/index.html' }, error: 'reserved path' },
    { name: 'rm an install record', op: 'rm', args: { path: 'x/installed.json' }, error: 'reserved path' },
    { name: 'rm with an invalid path', op: 'rm', args: { path: '/a.md' }, error: 'invalid path' },
    { name: 'mv to a reserved path', op: 'mv', args: { from: 'a.md', to: '_tq/a.md' }, error: 'reserved path' },
    { name: 'mv from a reserved path', op: 'mv', args: { from: '_tqApps/todo/code/v1/index.html', to: 'x.html' }, error: 'reserved path' },
    { name: 'mv checks from before to', op: 'mv', args: { from: '', to: '/x' }, error: 'path required' },
    { name: 'mv with an invalid to', op: 'mv', args: { from: 'a.md', to: '../x' }, error: 'invalid path' },
    { name: 'mv from a missing file', op: 'mv', args: { from: 'nope.md', to: 'x.md' }, error: 'no such file: nope.md' },
    { name: 'unknown op', op: 'frobnicate', args: {}, error: 'unknown op: frobnicate' },
    { name: 'empty op', op: '', args: {}, error: 'unknown op: ' },
    { name: 'app op on the desktop', op: 'app-ls', args: {}, error: 'unknown op: app-ls' },
  ];
  it.each(rows)('$name', async ({ op, args, error }) => {
    const { runner, notes } = setup({ files: START });
    await expect(runner.runAgentOp(op, args)).rejects.toThrow(new Error(error));
    expect(Object.fromEntries(notes.map)).toEqual(START);
  });
});

describe('agent operations: results and effects', () => {
  const rows: {
    name: string;
    op: string;
    args: Record<string, unknown> | null | undefined;
    result: unknown;
    after?: Record<string, string>;
  }[] = [
    { name: 'status', op: 'status', args: {}, result: { workspaceId: 'w1', name: 'Notes', fileCount: 4 } },
    { name: 'status with null args', op: 'status', args: null, result: { workspaceId: 'w1', name: 'Notes', fileCount: 4 } },
    { name: 'status with absent args', op: 'status', args: undefined, result: { workspaceId: 'w1', name: 'Notes', fileCount: 4 } },
    { name: 'list keeps the file list order', op: 'list', args: {}, result: { workspace: 'Notes', paths: Object.keys(START) } },
    { name: 'read', op: 'read', args: { path: 'docs/b.md' }, result: { path: 'docs/b.md', content: 'beta' } },
    { name: 'read of a missing file is empty', op: 'read', args: { path: 'none.md' }, result: { path: 'none.md', content: '' } },
    { name: 'read with a name ending in two dots', op: 'read', args: { path: 'x..' }, result: { path: 'x..', content: '' } },
    { name: 'write a new file', op: 'write', args: { path: 'notes/a.md', content: 'hi' }, result: { path: 'notes/a.md' }, after: { ...START, 'notes/a.md': 'hi' } },
    { name: 'write an empty text', op: 'write', args: { path: 'a.md', content: '' }, result: { path: 'a.md' }, after: { ...START, 'a.md': '' } },
    { name: 'write into an app data folder', op: 'write', args: { path: '_tqApps/todo/data/items.json', content: '[1]' }, result: { path: '_tqApps/todo/data/items.json' }, after: { ...START, '_tqApps/todo/data/items.json': '[1]' } },
    { name: 'write by the workspace name in other case', op: 'write', args: { workspace: 'notes', path: 'c.md', content: 'c' }, result: { path: 'c.md' }, after: { ...START, 'c.md': 'c' } },
    { name: 'rm', op: 'rm', args: { path: 'a.md' }, result: { path: 'a.md' }, after: { 'docs/b.md': 'beta', '_tqApps/todo/code/v1/index.html': '<p>', '_tqApps/todo/data/items.json': '[]' } },
    { name: 'rm of a missing file succeeds', op: 'rm', args: { path: 'gone.md' }, result: { path: 'gone.md' }, after: START },
    { name: 'mv', op: 'mv', args: { from: 'a.md', to: 'z/a.md' }, result: { from: 'a.md', to: 'z/a.md' }, after: { 'docs/b.md': 'beta', '_tqApps/todo/code/v1/index.html': '<p>', '_tqApps/todo/data/items.json': '[]', 'z/a.md': 'alpha' } },
    { name: 'mv onto an existing file replaces it', op: 'mv', args: { from: 'a.md', to: 'docs/b.md' }, result: { from: 'a.md', to: 'docs/b.md' }, after: { 'docs/b.md': 'alpha', '_tqApps/todo/code/v1/index.html': '<p>', '_tqApps/todo/data/items.json': '[]' } },
  ];
  it.each(rows)('$name', async ({ op, args, result, after }) => {
    const { runner, notes } = setup({ files: START });
    expect(await runner.runAgentOp(op, args)).toEqual(result);
    expect(Object.fromEntries(notes.map)).toEqual(after ?? START);
  });

  it('a read of a missing file opens nothing, so no entry appears for it', async () => {
    const { runner, notes } = setup({ files: START });
    const opened: string[] = [];
    const read = notes.ws.files.readFile;
    notes.ws.files.readFile = async (p) => {
      opened.push(p);
      return read(p);
    };
    expect(await runner.runAgentOp('read', { path: 'none.md' })).toEqual({ path: 'none.md', content: '' });
    expect(await runner.runAgentOp('read', { path: 'a.md' })).toEqual({ path: 'a.md', content: 'alpha' });
    expect(opened).toEqual(['a.md']);
  });

  it('a failure of the file operation becomes the message', async () => {
    const { runner, notes } = setup();
    notes.ws.files.writeFile = async () => {
      throw new Error('[files] a.md: doc kept being destroyed before its replay finished');
    };
    await expect(runner.runAgentOp('write', { path: 'a.md', content: 'x' })).rejects.toThrow(
      '[files] a.md: doc kept being destroyed before its replay finished',
    );
  });
});

describe('agent operations: the size of one write', () => {
  const LIMIT = 16_773_120;
  const rows = [
    { name: 'exactly the limit in ASCII', content: () => 'a'.repeat(LIMIT), error: 'too large to sync in one change (16380 KB), so split it into smaller files' },
    { name: 'two-byte characters reaching the limit', content: () => 'é'.repeat(LIMIT / 2), error: 'too large to sync in one change (16380 KB), so split it into smaller files' },
    { name: 'one byte under the limit', content: () => 'a'.repeat(LIMIT - 1), error: null },
  ];
  it.each(rows)('$name', async ({ content, error }) => {
    const { runner, notes } = setup();
    const text = content();
    const run = runner.runAgentOp('write', { path: 'big.txt', content: text });
    if (error) {
      await expect(run).rejects.toThrow(new Error(error));
      expect(notes.map.has('big.txt')).toBe(false);
    } else {
      await expect(run).resolves.toEqual({ path: 'big.txt' });
      expect(notes.map.get('big.txt')?.length).toBe(text.length);
    }
  });
});

describe('agent operations: workspaces', () => {
  it('lists the service first, then attached workspaces it does not list', async () => {
    const { runner, registry } = setup({
      listed: [
        { id: 'w2', name: 'Team' },
        { id: 'w1', name: 'Notes' },
        { id: 'w3', name: '' },
      ],
    });
    registry.attachAgentWorkspace(memWorkspace('w9', 'Local only').ws);
    expect(await runner.runAgentOp('workspaces', { workspace: 'ignored' })).toEqual({
      workspaces: [
        { id: 'w2', name: 'Team', attached: false },
        { id: 'w1', name: 'Notes', attached: true },
        { id: 'w3', name: 'Workspace', attached: false },
        { id: 'w9', name: 'Local only', attached: true },
      ],
    });
  });

  it('without the service lists only the attached workspaces', async () => {
    const { runner, registry } = setup({ listed: new Error('500: down') });
    registry.attachAgentWorkspace(memWorkspace('w2', 'Team').ws);
    expect(await runner.runAgentOp('workspaces', {})).toEqual({
      workspaces: [
        { id: 'w1', name: 'Notes', attached: true },
        { id: 'w2', name: 'Team', attached: true },
      ],
    });
  });
});

describe('agent workspace resolution', () => {
  type Row = {
    name: string;
    attached: [string, string][];
    listed?: ListedWorkspace[] | Error;
    selector?: string;
    expect: string | { error: string };
    sessions?: string[];
  };
  const rows: Row[] = [
    { name: 'the only attached one without a selector', attached: [['w1', 'Notes']], expect: 'w1' },
    { name: 'none attached and no selector', attached: [], expect: { error: 'specify a workspace (id or name); none is attached' } },
    { name: 'two attached and no selector', attached: [['w1', 'Notes'], ['w2', 'Team']], expect: { error: 'multiple workspaces attached: specify which (id or name)' } },
    { name: 'an id wins over an earlier name match', attached: [['w1', 'w2'], ['w2', 'Team']], selector: 'w2', expect: 'w2' },
    { name: 'a name shared by two takes the first attached', attached: [['w1', 'Team'], ['w2', 'team']], selector: 'TEAM', expect: 'w1' },
    { name: 'a name in lower case matches capitals', attached: [['w1', 'Notes'], ['w2', 'My Team']], selector: 'my team', expect: 'w2' },
    { name: 'no workspace of the person matches', attached: [['w1', 'Notes']], listed: [{ id: 'w1', name: 'Notes' }], selector: 'Other', expect: { error: 'no workspace matching "Other"' }, sessions: [] },
    { name: 'the service cannot be reached', attached: [['w1', 'Notes']], listed: new Error('fetch failed'), selector: 'Other', expect: { error: 'could not reach the server to resolve the workspace' }, sessions: [] },
  ];
  it.each(rows)('$name', async (row) => {
    const registry = createAgentRegistry();
    for (const [id, name] of row.attached) registry.attachAgentWorkspace(memWorkspace(id, name).ws);
    const runner = createAgentRunner({
      registry,
      listWorkspaces: async () => {
        if (row.listed instanceof Error) throw row.listed;
        return row.listed ?? [];
      },
    });
    const got = runner.resolveAgentWorkspace(row.selector);
    if (typeof row.expect === 'string') expect((await got).workspaceId).toBe(row.expect);
    else await expect(got).rejects.toThrow(new Error(row.expect.error));
    if (row.sessions) expect(registry.listAgentSessions().map((s) => s.id)).toEqual(row.sessions);
  });

  it('an app op with two attached and no selector fails on the workspace first', async () => {
    const { runner, registry } = setup();
    registry.attachAgentWorkspace(memWorkspace('w2', 'Team').ws);
    await expect(runner.runAgentOp('app-ls', {})).rejects.toThrow(
      'multiple workspaces attached: specify which (id or name)',
    );
  });

  it('the workspace is resolved before the arguments are checked', async () => {
    const runner = createAgentRunner({ registry: createAgentRegistry(), listWorkspaces: async () => [] });
    await expect(runner.runAgentOp('write', { path: '/bad' })).rejects.toThrow(
      'specify a workspace (id or name); none is attached',
    );
  });

  it('a request marks its workspace as just used', async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const { runner, registry } = setup();
    registry.requestAgentSession({ id: 'w1', name: 'Notes' });
    vi.setSystemTime(1_000_000 + 90_000);
    expect(registry.agentSessionIdleMs('w1')).toBe(90_000);
    await runner.runAgentOp('status', { workspace: 'w1' });
    expect(registry.agentSessionIdleMs('w1')).toBe(0);
  });
});

describe('attaching a named workspace in the background', () => {
  function background() {
    vi.useFakeTimers({ now: 5_000 });
    const registry = createAgentRegistry();
    registry.attachAgentWorkspace(memWorkspace('w1', 'Notes').ws);
    const runner = createAgentRunner({
      registry,
      listWorkspaces: async () => [
        { id: 'w1', name: 'Notes' },
        { id: 'w7', name: 'Archive' },
      ],
    });
    return { registry, runner };
  }

  it('asks for one agent session and runs once the pin attaches', async () => {
    const { registry, runner } = background();
    const first = runner.runAgentOp('write', { workspace: 'archive', path: 'a.md', content: 'x' });
    const second = runner.runAgentOp('status', { workspace: 'w7' });
    await vi.advanceTimersByTimeAsync(0);
    expect(registry.listAgentSessions()).toEqual([{ id: 'w7', name: 'Archive' }]);

    await vi.advanceTimersByTimeAsync(1_000);
    const pin = memWorkspace('w7', 'Archive');
    registry.attachAgentWorkspace(pin.ws);
    await vi.advanceTimersByTimeAsync(ATTACH_POLL_MS);
    await expect(first).resolves.toEqual({ path: 'a.md' });
    await expect(second).resolves.toEqual({ workspaceId: 'w7', name: 'Archive', fileCount: 1 });
    expect(pin.map.get('a.md')).toBe('x');
    expect(registry.listAgentSessions()).toHaveLength(1);
  });

  it('gives up with its own message before the host stops waiting, and keeps the session', async () => {
    const { registry, runner } = background();
    let settled: unknown = null;
    const run = runner.runAgentOp('list', { workspace: 'Archive' }).then(
      () => (settled = 'resolved'),
      (e: Error) => (settled = e.message),
    );
    await vi.advanceTimersByTimeAsync(ATTACH_WAIT_MS - 1);
    expect(settled).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    await run;
    expect(settled).toBe('could not attach to "Archive" (still connecting, try again shortly)');
    expect(ATTACH_WAIT_MS).toBeLessThan(30_000);
    expect(registry.listAgentSessions()).toEqual([{ id: 'w7', name: 'Archive' }]);

    // A retry once the pin has attached finds it at once.
    registry.attachAgentWorkspace(memWorkspace('w7', 'Archive', { 'x.md': '' }).ws);
    await expect(runner.runAgentOp('list', { workspace: 'Archive' })).resolves.toEqual({
      workspace: 'Archive',
      paths: ['x.md'],
    });
  });

  it('counts the wait from when the request arrived', async () => {
    const { runner } = background();
    const arrived = Date.now();
    vi.setSystemTime(arrived + ATTACH_WAIT_MS + 1);
    let message: string | null = null;
    void runner.runAgentOp('list', { workspace: 'w7' }, { receivedAt: arrived }).catch((e: Error) => (message = e.message));
    // The budget is already spent: no further waiting before the answer.
    await vi.advanceTimersByTimeAsync(0);
    expect(message).toBe('could not attach to "Archive" (still connecting, try again shortly)');
  });
});

describe('the table of attached workspaces', () => {
  it('a detach after a newer attach of the same id leaves the newer one', () => {
    const registry: AgentRegistry = createAgentRegistry();
    const pin = memWorkspace('w1', 'Notes');
    const full = memWorkspace('w1', 'Notes');
    const detachPin = registry.attachAgentWorkspace(pin.ws);
    registry.attachAgentWorkspace(memWorkspace('w2', 'Team').ws);
    const detachFull = registry.attachAgentWorkspace(full.ws);
    detachPin();
    expect(registry.getAttachedWorkspace('w1')?.files).toBe(full.ws.files);
    // The re-attach kept its place in the attach order.
    expect(registry.listAttachedWorkspaces().map((w) => w.workspaceId)).toEqual(['w1', 'w2']);
    detachFull();
    expect(registry.getAttachedWorkspace('w1')).toBeUndefined();
  });

  it('agent sessions notify on change only and count idle time', () => {
    let t = 100_000;
    const registry = createAgentRegistry(() => t);
    const heard: string[][] = [];
    const off = registry.onAgentSessionsChange(() => heard.push(registry.listAgentSessions().map((s) => s.id)));
    expect(registry.agentSessionIdleMs('w5')).toBe(100_000);
    registry.requestAgentSession({ id: 'w5', name: 'Five' });
    t += 400;
    registry.requestAgentSession({ id: 'w5', name: 'Five' });
    registry.requestAgentSession({ id: 'w6', name: 'Six' });
    t += 1_000;
    expect(registry.agentSessionIdleMs('w5')).toBe(1_000);
    expect([...registry.agentSessionIds()]).toEqual(['w5', 'w6']);
    registry.dropAgentSession('w5');
    registry.dropAgentSession('w5');
    off();
    registry.dropAgentSession('w6');
    expect(heard).toEqual([['w5'], ['w5', 'w6'], ['w6']]);
    expect(registry.agentSessionIdleMs('w5')).toBe(t);
  });

  it('a listener that throws keeps neither the others nor the request from going on', () => {
    const registry = createAgentRegistry();
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    let heard = 0;
    registry.onAgentSessionsChange(() => {
      throw new Error('render failed');
    });
    registry.onAgentSessionsChange(() => heard++);
    expect(() => registry.requestAgentSession({ id: 'w5', name: 'Five' })).not.toThrow();
    expect(heard).toBe(1);
    expect(registry.listAgentSessions()).toEqual([{ id: 'w5', name: 'Five' }]);
    err.mockRestore();
  });
});
