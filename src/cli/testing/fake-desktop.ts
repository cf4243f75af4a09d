// A stand-in for the desktop program's local agent access server, for the
// tools' tests: the same header checks and reply shapes, with the agent ops
// carried out on in-memory workspaces. Every request is recorded so a test
// can look at exactly what the tool sent.
import { createServer, type IncomingMessage, type Server } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { AddressInfo } from 'node:net';

export interface RecordedRequest {
  method: string;
  url: string;
  headers: IncomingMessage['headers'];
  body: string;
}

export interface FakeWorkspace {
  id: string;
  name: string;
  files: Map<string, string>;
}

export interface FakeDesktop {
  port: number;
  url: string;
  token: string;
  requests: RecordedRequest[];
  workspaces: FakeWorkspace[];
  /** Replaces the op runner for one test (status and body of the reply). */
  override: ((op: string, args: any) => { status: number; body: string; delayMs?: number } | 'hang' | undefined) | null;
  /** A home folder holding `.tovrin/agent.prod.json` for this server. */
  home: string;
  close(): Promise<void>;
}

function reply(status: number, value: unknown) {
  return { status, body: JSON.stringify(value) };
}

function resolveWorkspace(workspaces: FakeWorkspace[], selector: unknown): FakeWorkspace {
  if (typeof selector === 'string' && selector) {
    const found = workspaces.find((w) => w.id === selector || w.name.toLowerCase() === selector.toLowerCase());
    if (!found) throw new Error(`no workspace matches "${selector}"`);
    return found;
  }
  if (workspaces.length !== 1) throw new Error('several workspaces are attached; pass workspace');
  return workspaces[0];
}

function runOp(workspaces: FakeWorkspace[], op: string, args: any): unknown {
  args = args ?? {};
  if (op === 'workspaces') {
    return { workspaces: workspaces.map((w) => ({ attached: true, id: w.id, name: w.name })) };
  }
  const ws = resolveWorkspace(workspaces, args.workspace);
  switch (op) {
    case 'status':
      return { fileCount: ws.files.size, name: ws.name, workspaceId: ws.id };
    case 'list':
      return { paths: [...ws.files.keys()], workspace: ws.name };
    case 'read':
      if (typeof args.path !== 'string' || !args.path) throw new Error('path required');
      return { content: ws.files.get(args.path) ?? '', path: args.path };
    case 'write':
      if (typeof args.path !== 'string' || !args.path) throw new Error('path required');
      if (typeof args.content !== 'string') throw new Error('content (string) required');
      ws.files.set(args.path, args.content);
      return { path: args.path };
    case 'rm':
      ws.files.delete(args.path);
      return { path: args.path };
    case 'mv': {
      if (!ws.files.has(args.from)) throw new Error(`no such file: ${args.from}`);
      ws.files.set(args.to, ws.files.get(args.from)!);
      ws.files.delete(args.from);
      return { from: args.from, to: args.to };
    }
    default:
      throw new Error(`unknown op: ${op}`);
  }
}

export async function startFakeDesktop(workspaces: FakeWorkspace[]): Promise<FakeDesktop> {
  const token = 'fake-token-' + Math.random().toString(36).slice(2);
  const requests: RecordedRequest[] = [];
  const hanging = new Set<() => void>();
  const desktop = { requests, workspaces, override: null } as unknown as FakeDesktop;

  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body });
      const send = (r: { status: number; body: string }) => {
        res.writeHead(r.status, { 'Content-Type': 'application/json' });
        res.end(r.body);
      };
      if (req.headers.origin !== undefined) return send(reply(403, { error: 'origin not allowed' }));
      const port = (server.address() as AddressInfo).port;
      if (req.headers.host !== `127.0.0.1:${port}` && req.headers.host !== `localhost:${port}`) {
        return send(reply(403, { error: 'bad host' }));
      }
      if (req.headers.authorization !== `Bearer ${token}`) return send(reply(401, { error: 'unauthorized' }));
      let parsed: any;
      try {
        parsed = JSON.parse(body);
      } catch {
        return send(reply(400, { error: 'invalid json' }));
      }
      if (!parsed || typeof parsed.op !== 'string') return send(reply(400, { error: 'missing op' }));
      const special = desktop.override?.(parsed.op, parsed.args);
      if (special === 'hang') {
        hanging.add(() => res.destroy());
        return;
      }
      if (special) {
        if (special.delayMs) setTimeout(() => send(special), special.delayMs);
        else send(special);
        return;
      }
      try {
        send(reply(200, { data: runOp(workspaces, parsed.op, parsed.args), ok: true }));
      } catch (err) {
        send(reply(400, { error: (err as Error).message }));
      }
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as AddressInfo).port;
  const home = mkdtempSync(join(tmpdir(), 'tq-home-'));
  mkdirSync(join(home, '.tovrin'), { recursive: true });
  const url = `http://127.0.0.1:${port}`;
  writeFileSync(
    join(home, '.tovrin', 'agent.prod.json'),
    JSON.stringify({ channel: 'prod', port, token, url }, null, 2),
  );
  Object.assign(desktop, {
    port,
    url,
    token,
    home,
    close: async () => {
      for (const end of hanging) end();
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      rmSync(home, { recursive: true, force: true });
    },
  });
  return desktop;
}

export function workspace(id: string, name: string, files: Record<string, string> = {}): FakeWorkspace {
  return { id, name, files: new Map(Object.entries(files)) };
}
