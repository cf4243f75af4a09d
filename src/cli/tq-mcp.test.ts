import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { AGENT_TOKEN_PREFIX, encodeAgentCredential } from '../shared/agent-seat.ts';
import { initCrypto } from '../shared/crypto.ts';

await initCrypto();
import { LOOPBACK_OFF_MESSAGE } from './loopback.ts';
import { TOOLS, createMcpServer } from './tq-mcp.ts';
import { NODE, buildBundles } from './testing/bundle.ts';
import { startFakeDesktop, workspace, type FakeDesktop } from './testing/fake-desktop.ts';

const EXPECTED_TOOLS: [name: string, required: string[]][] = [
  ['tq_workspaces', []],
  ['tq_status', []],
  ['tq_list', []],
  ['tq_read', ['path']],
  ['tq_write', ['path', 'content']],
  ['tq_rm', ['path']],
  ['tq_mv', ['from', 'to']],
  ['tq_app_ls', []],
  ['tq_app_create', ['name']],
  ['tq_app_fork', ['from']],
  ['tq_app_draft', ['name']],
  ['tq_app_draft_push', ['name', 'dir']],
  ['tq_app_draft_ls', ['name']],
  ['tq_app_draft_discard', ['name']],
  ['tq_app_save', ['name']],
  ['tq_app_versions', ['name']],
  ['tq_app_url', ['name']],
];

// The texts an agent reads to choose a tool, written out here as they are
// meant to read rather than taken from the server's own table.
const EXPECTED_DESCRIPTIONS: [name: string, description: string][] = [
  ['tq_workspaces', 'List the workspaces this agent can see, and which one is attached.'],
  ['tq_status', 'The target workspace: id, name, file count (and the seat identity in seat mode).'],
  ['tq_list', 'List every file path in the workspace.'],
  ['tq_read', 'Read a text file (app code, READMEs and data files included).'],
  ['tq_write', 'Create or overwrite a text file. Not for app code or install records.'],
  ['tq_rm', 'Delete a file.'],
  ['tq_mv', 'Rename or move a file.'],
  ['tq_app_ls', 'Every app in this workspace: its install-folder name, what version it opens, whether a draft is already going, and the gallery listing it publishes to. Read this before pushing, so a rebuild lands on the app that already holds the data rather than beside it.'],
  ['tq_app_create', 'Create an app with no versions and an empty draft. It appears in the workspace immediately; write its first version with tq_app_draft_push. Returns the URL to open it.'],
  ['tq_app_fork', 'Fork an app into this workspace. Give `from` as @handle/slug to take one from the public gallery at the version you take: the bytes are copied in and it runs from here afterwards, whatever happens upstream. Give `from` as the name of an app already here, with `as`, to copy it under a new name; its DATA does not come with it, because a copy is a new app.'],
  ['tq_app_draft', "Open an app's working version. If the last draft was saved, this starts a new one from the newest saved version so you continue from what is live. The app's data is copied into a scratch folder the draft writes instead of the real files; pass noData to skip that copy."],
  ['tq_app_draft_push', "Write a local folder into the app's draft (tq.json + index.html, or a single index.html with an inline application/tq+json manifest). WHOLE-BUNDLE: what you push IS the draft, so a file you leave out is deleted from it. No version number is needed, because the number is chosen when the draft is saved."],
  ['tq_app_draft_ls', "The draft's files, the hosts it declares, and what differs from the version it would land on top of (added, changed, removed, and any newly requested network host)."],
  ['tq_app_draft_discard', "Throw the app's draft and its scratch data away. Saved versions are untouched."],
  ['tq_app_save', 'Freeze the draft as a numbered version. It becomes the newest, and the newest is what the app opens, so there is nothing to activate. The draft is spent and its copy of the data is discarded. Defaults to a patch bump. This does NOT publish.'],
  ['tq_app_versions', 'Every version of an app, newest first, with its size, the hosts it declares, whether it is in the gallery, and which one a fork gets. Includes the draft if one is open.'],
  ['tq_app_url', "The link that opens the app in a browser. Pass version 'draft' for the working version. This is how you show someone what you built."],
];

const WORKSPACE_TEXT = 'Target workspace id or name (from tq_workspaces). Loopback mode only; a seat is bound to one workspace.';

/** Every property of every tool with its description, null where it has none. */
const EXPECTED_PROPERTY_DESCRIPTIONS: Record<string, Record<string, string | null>> = {
  tq_workspaces: {},
  tq_status: { workspace: WORKSPACE_TEXT },
  tq_list: { workspace: WORKSPACE_TEXT },
  tq_read: { workspace: WORKSPACE_TEXT, path: null },
  tq_write: { workspace: WORKSPACE_TEXT, path: null, content: null },
  tq_rm: { workspace: WORKSPACE_TEXT, path: null },
  tq_mv: { workspace: WORKSPACE_TEXT, from: null, to: null },
  tq_app_ls: {},
  tq_app_create: { name: 'Install-folder name, e.g. "reading-log".', displayName: 'Title shown to people.' },
  tq_app_fork: {
    from: '@handle/slug, or an app in this workspace.',
    as: 'Install-folder name for the copy.',
    version: 'Gallery version to take (default: current).',
  },
  tq_app_draft: { name: null, noData: 'Run the draft against the real data instead of a copy.' },
  tq_app_draft_push: { name: null, dir: 'Absolute path to the app folder.' },
  tq_app_draft_ls: { name: null },
  tq_app_draft_discard: { name: null },
  tq_app_save: { name: null, version: 'Semver, e.g. 0.2.0. Default: a patch bump.' },
  tq_app_versions: { name: null },
  tq_app_url: { name: null, version: null },
};

/** The MCP server as a child process, spoken to line by line. */
class McpProcess {
  private child;
  private buffer = '';
  lines: string[] = [];
  stderr = '';
  private waiters: (() => void)[] = [];
  readonly exited: Promise<number | null>;

  constructor(file: string, env: Record<string, string | undefined>) {
    const clean: Record<string, string> = {};
    for (const [k, v] of Object.entries({ ...process.env, ...env })) if (v !== undefined) clean[k] = v;
    this.child = spawn(NODE, [file], { env: clean, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stdout.setEncoding('utf8').on('data', (d: string) => {
      this.buffer += d;
      let at: number;
      while ((at = this.buffer.indexOf('\n')) !== -1) {
        this.lines.push(this.buffer.slice(0, at));
        this.buffer = this.buffer.slice(at + 1);
      }
      for (const w of this.waiters.splice(0)) w();
    });
    this.child.stderr.setEncoding('utf8').on('data', (d: string) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.child.on('close', (code) => resolve(code)));
  }

  send(message: unknown) {
    this.child.stdin.write((typeof message === 'string' ? message : JSON.stringify(message)) + '\n');
  }

  async answer(id: unknown): Promise<any> {
    for (;;) {
      const found = this.lines.map((l) => JSON.parse(l)).find((m) => m.id === id);
      if (found) return found;
      await new Promise<void>((resolve) => this.waiters.push(resolve));
    }
  }

  async call(id: number, name: string, args?: unknown) {
    this.send({ jsonrpc: '2.0', id, method: 'tools/call', params: args === undefined ? { name } : { name, arguments: args } });
    return (await this.answer(id)).result;
  }

  async end(): Promise<number | null> {
    this.child.stdin.end();
    return this.exited;
  }
}

let bundles: Awaited<ReturnType<typeof buildBundles>>;
beforeAll(async () => {
  bundles = await buildBundles();
});
afterAll(() => rmSync(bundles.dir, { recursive: true, force: true }));

describe('MCP framing', () => {
  let home: string;
  let mcp: McpProcess;
  beforeEach(() => {
    home = mkdtempSync(join(tmpdir(), 'tq-mcp-'));
    mcp = new McpProcess(bundles['tq-mcp'], { HOME: home, TQ_SEATS_DIR: join(home, 'seats'), TQ_SEAT: undefined, TQ_AGENT_FILE: undefined });
  });
  afterEach(async () => {
    await mcp.end();
    rmSync(home, { recursive: true, force: true });
  });

  it('answers initialize with the asked protocol version, or the default one', async () => {
    mcp.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18' } });
    mcp.send({ jsonrpc: '2.0', id: 2, method: 'initialize' });
    mcp.send({ jsonrpc: '2.0', id: 3, method: 'initialize', params: { protocolVersion: '' } });
    expect(mcp.lines.length).toBe(0);
    const first = await mcp.answer(1);
    expect(first).toEqual({
      jsonrpc: '2.0',
      id: 1,
      result: { protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'tovrin', version: '0.2.0' } },
    });
    expect(Object.keys(first)).toEqual(['jsonrpc', 'id', 'result']);
    expect((await mcp.answer(2)).result.protocolVersion).toBe('2024-11-05');
    expect((await mcp.answer(3)).result.protocolVersion).toBe('2024-11-05');
  });

  it('skips notifications, null ids, garbage and non-objects, and keeps answering', async () => {
    mcp.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    mcp.send({ jsonrpc: '2.0', id: null, method: 'ping' });
    mcp.send('not json at all');
    mcp.send('null');
    mcp.send('42');
    mcp.send('[1,2]');
    mcp.send('');
    mcp.send({ jsonrpc: '2.0', id: 0, method: 'ping' });
    mcp.send({ jsonrpc: '2.0', id: 'last', method: 'resources/list' });
    expect(await mcp.answer(0)).toEqual({ jsonrpc: '2.0', id: 0, result: {} });
    const error = await mcp.answer('last');
    expect(error).toEqual({ jsonrpc: '2.0', id: 'last', error: { code: -32601, message: 'method not found: resources/list' } });
    expect(Object.keys(error)).toEqual(['jsonrpc', 'id', 'error']);
    expect(mcp.lines.length).toBe(2);
    expect(mcp.stderr).toBe('');
  });

  it('lists the seventeen tools in order with their schemas', async () => {
    mcp.send({ jsonrpc: '2.0', id: 5, method: 'tools/list' });
    const { tools } = (await mcp.answer(5)).result;
    expect(tools.map((t: any) => [t.name, t.inputSchema.required ?? []])).toEqual(EXPECTED_TOOLS);
    for (const t of tools) {
      expect(Object.keys(t)).toEqual(['name', 'description', 'inputSchema']);
      expect(t.inputSchema.type).toBe('object');
      for (const [prop, schema] of Object.entries<any>(t.inputSchema.properties)) {
        expect(schema.type).toBe(prop === 'noData' ? 'boolean' : 'string');
      }
    }
    expect(tools.map((t: any) => [t.name, t.description])).toEqual(EXPECTED_DESCRIPTIONS);
    const described = tools.map((t: any) => [
      t.name,
      Object.fromEntries(Object.entries<any>(t.inputSchema.properties).map(([prop, schema]) => [prop, schema.description ?? null])),
    ]);
    expect(Object.fromEntries(described)).toEqual(EXPECTED_PROPERTY_DESCRIPTIONS);
  });

  it('answers an unknown tool as a tool error', async () => {
    expect(await mcp.call(6, 'tq_frobnicate', {})).toEqual({ content: [{ type: 'text', text: 'unknown tool: tq_frobnicate' }], isError: true });
    expect(await mcp.call(7, 'toString', {})).toEqual({ content: [{ type: 'text', text: 'unknown tool: toString' }], isError: true });
  });

  it('a tool call without local access answers with the off message as an error', async () => {
    expect(await mcp.call(8, 'tq_list', {})).toEqual({
      content: [{ type: 'text', text: `error: ${LOOPBACK_OFF_MESSAGE}` }],
      isError: true,
    });
  });

  it('with a TQ_SEAT that is no credential and no endpoint file, tool calls give the off message', async () => {
    await mcp.end();
    mcp = new McpProcess(bundles['tq-mcp'], { HOME: home, TQ_SEATS_DIR: join(home, 'seats'), TQ_SEAT: 'garbage', TQ_AGENT_FILE: undefined });
    expect(await mcp.call(8, 'tq_status', {})).toEqual({
      content: [{ type: 'text', text: `error: ${LOOPBACK_OFF_MESSAGE}` }],
      isError: true,
    });
    expect(mcp.stderr).toBe('');
  });

  it('exits with status 0 when input ends', async () => {
    expect(await mcp.end()).toBe(0);
  });
});

describe('MCP tool calls against a desktop', () => {
  let desktop: FakeDesktop;
  let mcp: McpProcess;
  const env = () => ({ HOME: desktop.home, TQ_SEATS_DIR: join(desktop.home, 'seats'), TQ_SEAT: undefined, TQ_AGENT_FILE: undefined });

  beforeEach(async () => {
    desktop = await startFakeDesktop([workspace('ws-home', 'Home', { 'a.md': 'hello' })]);
    mcp = new McpProcess(bundles['tq-mcp'], env());
  });
  afterEach(async () => {
    await mcp.end();
    await desktop.close();
  });

  it('reads as the op\'s JSON record, writes, and passes arguments on unchanged', async () => {
    const read = await mcp.call(1, 'tq_read', { path: 'a.md' });
    expect(read).toEqual({ content: [{ type: 'text', text: JSON.stringify({ content: 'hello', path: 'a.md' }, null, 2) }] });
    expect(read.isError).toBeUndefined();

    const write = await mcp.call(2, 'tq_write', { workspace: 'Home', path: 'notes/b.md', content: 'new' });
    expect(write.isError).toBeUndefined();
    expect(desktop.workspaces[0].files.get('notes/b.md')).toBe('new');
    const req = desktop.requests.at(-1)!;
    expect(req.headers.authorization).toBe(`Bearer ${desktop.token}`);
    expect(JSON.parse(req.body)).toEqual({ op: 'write', args: { workspace: 'Home', path: 'notes/b.md', content: 'new' } });

    const list = await mcp.call(3, 'tq_list');
    expect(JSON.parse(list.content[0].text)).toEqual({ paths: ['a.md', 'notes/b.md'], workspace: 'Home' });
    expect(JSON.parse(desktop.requests.at(-1)!.body)).toEqual({ op: 'list', args: {} });
  });

  it.each([
    ['tq_write', { path: 'x.md', content: 5 }, 'error: content (string) required'],
    ['tq_app_ls', {}, 'error: unknown op: app-ls'],
    ['tq_mv', { from: 'nope', to: 'x' }, 'error: no such file: nope'],
  ])('%s fails as "error: <message>"', async (tool, args, text) => {
    expect(await mcp.call(9, tool, args)).toEqual({ content: [{ type: 'text', text }], isError: true });
  });

  it('answers two calls sent back to back', async () => {
    mcp.send({ jsonrpc: '2.0', id: 'a', method: 'tools/call', params: { name: 'tq_status', arguments: {} } });
    mcp.send({ jsonrpc: '2.0', id: 'b', method: 'tools/call', params: { name: 'tq_read', arguments: { path: 'a.md' } } });
    const [a, b] = await Promise.all([mcp.answer('a'), mcp.answer('b')]);
    expect(JSON.parse(a.result.content[0].text)).toEqual({ fileCount: 1, name: 'Home', workspaceId: 'ws-home' });
    expect(JSON.parse(b.result.content[0].text).content).toBe('hello');
  });

  it('lets a call under way answer before exiting at the end of input', async () => {
    desktop.override = (op) => (op === 'status' ? { status: 200, body: '{"data":{"slow":true},"ok":true}', delayMs: 300 } : undefined);
    mcp.send({ jsonrpc: '2.0', id: 'z', method: 'tools/call', params: { name: 'tq_status', arguments: {} } });
    const status = await mcp.end();
    expect(status).toBe(0);
    expect(JSON.parse(mcp.lines[0]).id).toBe('z');
  });

  it('in seat mode talks to the seat\'s service, not to the desktop', async () => {
    await mcp.end();
    const cred = encodeAgentCredential({
      v: 1,
      api: 'http://127.0.0.1:1',
      workspaceId: 'ws',
      token: `${AGENT_TOKEN_PREFIX}t`,
      identity: {
        box: { publicKey: new Uint8Array(32), privateKey: new Uint8Array(32) },
        sign: { publicKey: new Uint8Array(32), privateKey: new Uint8Array(64) },
      },
    });
    mcp = new McpProcess(bundles['tq-mcp'], { ...env(), TQ_SEAT: cred });
    expect(await mcp.call(1, 'tq_list', {})).toEqual({
      content: [{ type: 'text', text: 'error: could not connect to http://127.0.0.1:1' }],
      isError: true,
    });
    expect(desktop.requests).toEqual([]);
  });

  it('a TQ_SEAT that is no credential leaves the server in loopback mode', async () => {
    await mcp.end();
    mcp = new McpProcess(bundles['tq-mcp'], { ...env(), TQ_SEAT: 'garbage' });
    const result = await mcp.call(1, 'tq_read', { path: 'a.md' });
    expect(result.isError).toBeUndefined();
    expect(mcp.stderr).toBe('');
  });
});

describe('MCP server in process', () => {
  let seats: string;
  const saved = { dir: process.env.TQ_SEATS_DIR, seat: process.env.TQ_SEAT };
  beforeEach(() => {
    seats = mkdtempSync(join(tmpdir(), 'tq-mcp-seats-'));
    process.env.TQ_SEATS_DIR = seats;
    delete process.env.TQ_SEAT;
  });
  afterEach(() => {
    rmSync(seats, { recursive: true, force: true });
    if (saved.dir === undefined) delete process.env.TQ_SEATS_DIR;
    else process.env.TQ_SEATS_DIR = saved.dir;
    if (saved.seat !== undefined) process.env.TQ_SEAT = saved.seat;
  });

  it('tool definitions carry exactly the properties of their ops', () => {
    const props = Object.fromEntries(TOOLS.map((t) => [t.name, Object.keys(t.inputSchema.properties)]));
    expect(props).toEqual({
      tq_workspaces: [],
      tq_status: ['workspace'],
      tq_list: ['workspace'],
      tq_read: ['workspace', 'path'],
      tq_write: ['workspace', 'path', 'content'],
      tq_rm: ['workspace', 'path'],
      tq_mv: ['workspace', 'from', 'to'],
      tq_app_ls: [],
      tq_app_create: ['name', 'displayName'],
      tq_app_fork: ['from', 'as', 'version'],
      tq_app_draft: ['name', 'noData'],
      tq_app_draft_push: ['name', 'dir'],
      tq_app_draft_ls: ['name'],
      tq_app_draft_discard: ['name'],
      tq_app_save: ['name', 'version'],
      tq_app_versions: ['name'],
      tq_app_url: ['name', 'version'],
    });
  });

  it('maps each tool to its op and hands the arguments over as they came', async () => {
    const lines: string[] = [];
    const calls: unknown[] = [];
    const server = createMcpServer({
      write: (l) => lines.push(l),
      loopback: async (op, args) => {
        calls.push([op, args]);
        return { ok: op };
      },
    });
    server.handleLine(JSON.stringify({ id: 1, method: 'tools/call', params: { name: 'tq_app_draft', arguments: { name: 'n', noData: true } } }));
    server.handleLine(JSON.stringify({ id: 2, method: 'tools/call', params: { name: 'tq_workspaces' } }));
    await server.close();
    expect(calls).toEqual([
      ['app-draft-open', { name: 'n', noData: true }],
      ['workspaces', {}],
    ]);
    expect(lines.map((l) => JSON.parse(l).id).sort()).toEqual([1, 2]);
  });

  it('answers arguments that are a list or a text as a tool error and runs no op', async () => {
    const lines: string[] = [];
    const calls: unknown[] = [];
    const server = createMcpServer({
      write: (l) => lines.push(l),
      loopback: async (op) => {
        calls.push(op);
        return {};
      },
    });
    server.handleLine(JSON.stringify({ id: 1, method: 'tools/call', params: { name: 'tq_rm', arguments: ['a.md'] } }));
    server.handleLine(JSON.stringify({ id: 2, method: 'tools/call', params: { name: 'tq_rm', arguments: 'a.md' } }));
    await server.close();
    expect(calls).toEqual([]);
    const error = { content: [{ type: 'text', text: 'error: the arguments must be an object' }], isError: true };
    expect(lines.map((l) => JSON.parse(l))).toEqual([
      { jsonrpc: '2.0', id: 1, result: error },
      { jsonrpc: '2.0', id: 2, result: error },
    ]);
  });
});
