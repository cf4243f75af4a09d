import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { LOOPBACK_OFF_MESSAGE, loopbackCall, loopbackCreds, loopbackCredsFile } from './loopback.ts';
import { startFakeDesktop, workspace, type FakeDesktop } from './testing/fake-desktop.ts';

const ENV_KEYS = ['HOME', 'TQ_AGENT_FILE', 'TQ_CHANNEL'] as const;
const savedEnv = Object.fromEntries(ENV_KEYS.map((k) => [k, process.env[k]]));
function restoreEnv() {
  for (const key of ENV_KEYS) {
    if (savedEnv[key] === undefined) delete process.env[key];
    else process.env[key] = savedEnv[key];
  }
}

describe('finding the endpoint file', () => {
  let home: string;
  const endpoint = (url: string) => JSON.stringify({ channel: 'x', port: 1, token: 'tok', url });

  beforeEach(() => {
    home = mkdtempSync(join(tmpdir(), 'tq-lb-'));
    mkdirSync(join(home, '.tovrin'));
    process.env.HOME = home;
    delete process.env.TQ_AGENT_FILE;
    delete process.env.TQ_CHANNEL;
  });
  afterEach(() => {
    restoreEnv();
    rmSync(home, { recursive: true, force: true });
  });

  type Case = { name: string; files: Record<string, string>; channel?: string; agentFile?: string; expectUrl: string | null };
  const cases: Case[] = [
    { name: 'the prod file by default', files: { 'agent.prod.json': endpoint('http://p') }, expectUrl: 'http://p' },
    {
      name: 'TQ_CHANNEL picks its own file',
      files: { 'agent.prod.json': endpoint('http://p'), 'agent.dev.json': endpoint('http://d') },
      channel: 'dev',
      expectUrl: 'http://d',
    },
    { name: 'the only other endpoint file as a fallback', files: { 'agent.dev.json': endpoint('http://d') }, expectUrl: 'http://d' },
    {
      name: 'no fallback when two other files are there',
      files: { 'agent.dev.json': endpoint('http://d'), 'agent.beta.json': endpoint('http://b') },
      expectUrl: null,
    },
    { name: '"agent..json" is not an endpoint file name', files: { 'agent..json': endpoint('http://x') }, expectUrl: null },
    { name: 'nothing at all', files: {}, expectUrl: null },
    {
      name: 'TQ_AGENT_FILE is used as it is, even when missing',
      files: { 'agent.prod.json': endpoint('http://p') },
      agentFile: '/nonexistent/endpoint.json',
      expectUrl: null,
    },
    { name: 'a file without a token', files: { 'agent.prod.json': JSON.stringify({ url: 'http://p' }) }, expectUrl: null },
    {
      name: 'a file with an empty url',
      files: { 'agent.prod.json': JSON.stringify({ url: '', token: 't' }) },
      expectUrl: null,
    },
    { name: 'a file that is not JSON', files: { 'agent.prod.json': '{' }, expectUrl: null },
  ];

  it.each(cases)('$name', (c) => {
    for (const [name, text] of Object.entries(c.files)) writeFileSync(join(home, '.tovrin', name), text);
    if (c.channel) process.env.TQ_CHANNEL = c.channel;
    if (c.agentFile) process.env.TQ_AGENT_FILE = c.agentFile;
    expect(loopbackCreds()?.url ?? null).toBe(c.expectUrl);
  });

  it('TQ_AGENT_FILE names the file to read', () => {
    const file = join(home, 'elsewhere.json');
    writeFileSync(file, endpoint('http://e'));
    process.env.TQ_AGENT_FILE = file;
    expect(loopbackCredsFile()).toBe(file);
    expect(loopbackCreds()).toEqual({ url: 'http://e', token: 'tok' });
  });
});

describe('calling the desktop', () => {
  let desktop: FakeDesktop;
  beforeAll(async () => {
    desktop = await startFakeDesktop([workspace('ws-1', 'Home', { 'a.md': 'hello' })]);
  });
  afterAll(() => desktop.close());
  beforeEach(() => {
    process.env.HOME = desktop.home;
    delete process.env.TQ_AGENT_FILE;
    delete process.env.TQ_CHANNEL;
    desktop.requests.length = 0;
    desktop.override = null;
  });
  afterEach(restoreEnv);

  it('POSTs the op and args as JSON with the bearer token and returns the data', async () => {
    const data = await loopbackCall('read', { path: 'a.md' });
    expect(data).toEqual({ content: 'hello', path: 'a.md' });
    const [req] = desktop.requests;
    expect(req.method).toBe('POST');
    expect(req.headers.authorization).toBe(`Bearer ${desktop.token}`);
    expect(req.headers['content-type']).toBe('application/json');
    expect(req.headers.origin).toBeUndefined();
    expect(req.headers.host).toBe(`127.0.0.1:${desktop.port}`);
    expect(JSON.parse(req.body)).toEqual({ op: 'read', args: { path: 'a.md' } });
  });

  it.each([
    ['the op failure text', { status: 400, body: '{"error":"reserved path"}' }, 'reserved path'],
    ['the server refusal text', { status: 401, body: '{"error":"unauthorized"}' }, 'unauthorized'],
    ['the timeout of the desktop', { status: 504, body: '{"error":"timeout"}' }, 'timeout'],
    ['a status without a readable error', { status: 502, body: '<html>bad gateway</html>' }, 'request failed (502)'],
    ['an empty error text', { status: 400, body: '{"error":""}' }, 'request failed (400)'],
    ['a JSON body that is not an object', { status: 500, body: '"oops"' }, 'request failed (500)'],
  ])('a refused call fails with %s', async (_name, answer, message) => {
    desktop.override = () => answer;
    await expect(loopbackCall('status', {})).rejects.toThrow(new Error(message));
  });

  it('a 200 reply with a body that is not JSON gives no data rather than failing', async () => {
    desktop.override = () => ({ status: 200, body: 'not json' });
    await expect(loopbackCall('status', {})).resolves.toBeUndefined();
  });

  it('without an endpoint file the message says local access is off', async () => {
    process.env.HOME = mkdtempSync(join(tmpdir(), 'tq-empty-'));
    await expect(loopbackCall('list', {})).rejects.toThrow(new Error(LOOPBACK_OFF_MESSAGE));
    rmSync(process.env.HOME, { recursive: true, force: true });
  });

  it('an endpoint file left behind by a closed program gives "can\'t reach the app"', async () => {
    // A port that was just free: nothing listens there any more.
    const probe = createServer();
    await new Promise<void>((resolve) => probe.listen(0, '127.0.0.1', resolve));
    const port = (probe.address() as { port: number }).port;
    await new Promise<void>((resolve) => probe.close(() => resolve()));
    const file = join(desktop.home, 'stale.json');
    writeFileSync(file, JSON.stringify({ channel: 'prod', port, token: 't', url: `http://127.0.0.1:${port}` }));
    process.env.TQ_AGENT_FILE = file;
    await expect(loopbackCall('list', {})).rejects.toThrow(
      new RegExp(`^can't reach the app \\(.*ECONNREFUSED.*\\)\\. Is Tovrin running\\?$`),
    );
  });

  it('sets no time limit of its own: an answer long after 30 s still arrives', async () => {
    // Only the client's timers are faked; the sockets run for real.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      desktop.override = () => ({ status: 200, body: '{"data":"late","ok":true}', delayMs: 120_000 });
      const before = desktop.requests.length;
      const call = loopbackCall('list', {});
      while (desktop.requests.length === before) await new Promise((r) => setImmediate(r));
      vi.advanceTimersByTime(120_000);
      await expect(call).resolves.toBe('late');
    } finally {
      vi.useRealTimers();
    }
  });
});
