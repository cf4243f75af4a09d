import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { AGENT_TOKEN_PREFIX, encodeAgentCredential } from '../shared/agent-seat.ts';
import { initCrypto, type Identity } from '../shared/crypto.ts';

await initCrypto();
import { LOOPBACK_OFF_MESSAGE } from './loopback.ts';
import type { OpSession } from './ops.ts';
import { HELP_TEXT, parseCommandLine, runTq, type TqIo } from './tq.ts';
import { buildBundles, runTool } from './testing/bundle.ts';
import { startFakeDesktop, workspace, type FakeDesktop } from './testing/fake-desktop.ts';

const identity: Identity = {
  box: { publicKey: new Uint8Array(32).fill(7), privateKey: new Uint8Array(32).fill(8) },
  sign: { publicKey: new Uint8Array(32).fill(9), privateKey: new Uint8Array(64).fill(10) },
};
const CRED = encodeAgentCredential({ v: 1, api: 'https://svc.example', workspaceId: 'ws-seat', token: `${AGENT_TOKEN_PREFIX}abc`, identity });

const ENV_KEYS = ['HOME', 'TQ_SEAT', 'TQ_SEATS_DIR', 'TQ_AGENT_FILE', 'TQ_CHANNEL'] as const;
const savedEnv = Object.fromEntries(ENV_KEYS.map((k) => [k, process.env[k]]));
let scratch: string;

beforeEach(() => {
  scratch = mkdtempSync(join(tmpdir(), 'tq-cli-'));
  process.env.HOME = scratch;
  process.env.TQ_SEATS_DIR = join(scratch, 'seats');
  delete process.env.TQ_SEAT;
  delete process.env.TQ_AGENT_FILE;
  delete process.env.TQ_CHANNEL;
});
afterEach(() => {
  for (const key of ENV_KEYS) {
    if (savedEnv[key] === undefined) delete process.env[key];
    else process.env[key] = savedEnv[key];
  }
  rmSync(scratch, { recursive: true, force: true });
});

interface Harness {
  io: TqIo;
  out: () => string;
  err: () => string;
  calls: [string, Record<string, unknown>][];
  ended: () => number;
}

function harness(opts: { answer?: (op: string, args: any) => any; stdin?: string | null } = {}): Harness {
  let out = '';
  let err = '';
  let ended = 0;
  const calls: [string, Record<string, unknown>][] = [];
  const answer = opts.answer ?? (() => ({}));
  const run = async (op: string, args: Record<string, unknown>) => {
    calls.push([op, args]);
    return answer(op, args);
  };
  const session: OpSession = {
    run,
    end: async () => {
      ended++;
    },
  };
  const io: TqIo = {
    out: (t) => void (out += t),
    err: (t) => void (err += t),
    stdinIsTTY: opts.stdin === null,
    readStdin: async () => opts.stdin ?? '',
    loopback: run,
    seatSession: () => session,
  };
  return { io, out: () => out, err: () => err, calls, ended: () => ended };
}

describe('command line', () => {
  it.each([
    ['options before the command', ['-w', 'Home', 'ls'], { workspace: 'Home', seat: undefined, rest: ['ls'] }],
    ['options after the command', ['write', 'notes.md', '-w', 'Home', 'hello'], { workspace: 'Home', seat: undefined, rest: ['write', 'notes.md', 'hello'] }],
    ['the long form and --seat', ['--workspace', 'W', '--seat', 's', 'status'], { workspace: 'W', seat: 's', rest: ['status'] }],
    ['a later occurrence wins', ['-w', 'A', 'ls', '-w', 'B'], { workspace: 'B', seat: undefined, rest: ['ls'] }],
    ['an option as the last word has no value', ['ls', '-w'], { workspace: undefined, seat: undefined, rest: ['ls'] }],
    ['option words swallow the word after them', ['write', 'a.md', 'x', '--seat', 'y', 'z'], { workspace: undefined, seat: 'y', rest: ['write', 'a.md', 'x', 'z'] }],
  ])('%s', (_name, argv, expected) => {
    expect(parseCommandLine(argv)).toEqual(expected);
  });
});

describe('file commands send one op and print its result', () => {
  type Case = { argv: string[]; stdin?: string; op: string; args: Record<string, unknown>; answer: unknown; out: string };
  const cases: Case[] = [
    {
      argv: ['workspaces'],
      op: 'workspaces',
      args: {},
      answer: { workspaces: [{ id: 'w1', name: 'Home', attached: true }, { id: 'w2', name: 'Work', attached: false }] },
      out: '* Home  (w1)\n  Work  (w2)\n',
    },
    { argv: ['-w', 'Home', 'workspaces'], op: 'workspaces', args: {}, answer: { workspaces: [] }, out: '' },
    {
      argv: ['status'],
      op: 'status',
      args: {},
      answer: { fileCount: 2, name: 'Home', workspaceId: 'w1' },
      out: '{\n  "fileCount": 2,\n  "name": "Home",\n  "workspaceId": "w1"\n}\n',
    },
    { argv: ['ls'], op: 'list', args: {}, answer: { paths: ['b.md', 'a.md'], workspace: 'Home' }, out: 'b.md\na.md\n' },
    { argv: ['list', '-w', 'w2'], op: 'list', args: { workspace: 'w2' }, answer: { paths: [] }, out: '' },
    { argv: ['-w', '', 'ls'], op: 'list', args: {}, answer: { paths: ['x'] }, out: 'x\n' },
    { argv: ['cat', 'a.md'], op: 'read', args: { path: 'a.md' }, answer: { path: 'a.md', content: 'no newline' }, out: 'no newline' },
    { argv: ['read', 'a.md', '-w', 'Home'], op: 'read', args: { workspace: 'Home', path: 'a.md' }, answer: { content: '' }, out: '' },
    { argv: ['write', 'a.md', 'one', 'two'], op: 'write', args: { path: 'a.md', content: 'one two' }, answer: { path: 'a.md' }, out: '' },
    { argv: ['write', 'a.md', ''], op: 'write', args: { path: 'a.md', content: '' }, answer: { path: 'a.md' }, out: '' },
    { argv: ['write', 'a.md'], stdin: 'from\nstdin\n', op: 'write', args: { path: 'a.md', content: 'from\nstdin\n' }, answer: {}, out: '' },
    { argv: ['write', 'notes.md', '-w', 'Home', 'hello'], op: 'write', args: { workspace: 'Home', path: 'notes.md', content: 'hello' }, answer: {}, out: '' },
    { argv: ['rm', 'a.md'], op: 'rm', args: { path: 'a.md' }, answer: { path: 'a.md' }, out: '' },
    { argv: ['mv', 'a.md', 'b.md'], op: 'mv', args: { from: 'a.md', to: 'b.md' }, answer: {}, out: '' },
  ];

  it.each(cases)('tq $argv', async (c) => {
    const h = harness({ answer: () => c.answer, stdin: c.stdin });
    expect(await runTq(c.argv, h.io)).toBe(0);
    expect(h.calls).toEqual([[c.op, c.args]]);
    expect(h.out()).toBe(c.out);
    expect(h.err()).toBe('');
  });

  it('an op failure is "tq: <message>" on stderr with status 1 and nothing on stdout', async () => {
    const h = harness({
      answer: () => {
        throw new Error('reserved path (app code / install record)');
      },
    });
    expect(await runTq(['write', 'installed.json', 'x'], h.io)).toBe(1);
    expect(h.err()).toBe('tq: reserved path (app code / install record)\n');
    expect(h.out()).toBe('');
  });
});

describe('usage failures end with status 1 before any op is sent', () => {
  it.each([
    [['cat'], 'usage: tq cat <path>'],
    [['read'], 'usage: tq cat <path>'],
    [['write'], 'usage: tq write <path> [text]  (or pipe content on stdin)'],
    [['rm'], 'usage: tq rm <path>'],
    [['mv', 'a'], 'usage: tq mv <from> <to>'],
    [['mv'], 'usage: tq mv <from> <to>'],
    [['app'], '`tq app` needs an agent seat (tq seat add <credential>)'],
    [['app', 'create'], '`tq app` needs an agent seat (tq seat add <credential>)'],
    [['app', 'ls', '-w', 'Home'], '`tq app` needs an agent seat (tq seat add <credential>)'],
    [['seat'], 'usage: tq seat add|ls|rm'],
    [['seat', 'frob'], 'usage: tq seat add|ls|rm'],
    [['seat', 'add'], 'usage: tq seat add <credential> [--name <name>]'],
    [['seat', 'rm'], 'usage: tq seat rm <name>'],
  ])('tq %j', async (argv, message) => {
    const h = harness();
    expect(await runTq(argv, h.io)).toBe(1);
    expect(h.err()).toBe(`tq: ${message}\n`);
    expect(h.calls).toEqual([]);
  });

  it('tq write with only a path and a terminal on stdin asks for content', async () => {
    const h = harness({ stdin: null });
    expect(await runTq(['write', 'a.md'], h.io)).toBe(1);
    expect(h.err()).toBe('tq: no content: pass text or pipe it on stdin\n');
    expect(h.calls).toEqual([]);
  });
});

describe('help', () => {
  it.each([
    [[], 0],
    [['--help'], 1],
    [['-h'], 1],
    [['frobnicate'], 1],
    [['-w', 'Home'], 0],
  ])('tq %j prints the help with status %i', async (argv, status) => {
    const h = harness();
    expect(await runTq(argv, h.io)).toBe(status);
    expect(h.out()).toBe(HELP_TEXT);
    expect(h.calls).toEqual([]);
  });

  it('is the text written out line by line, descriptions from column 28', () => {
    // Written out whole, not rebuilt from the tool's own table, so a slip in
    // that table or in its layout shows here.
    const expected = [
      'tq · Tovrin agent CLI',
      '',
      '  tq workspaces            list your workspaces (and which is attached)',
      '  tq status                target workspace, file count, and (seat mode) who you are',
      '  tq ls                    list file paths',
      '  tq cat <path>            print a text file (app code and READMEs included)',
      '  tq write <path> [txt]    write a text file (reads stdin if no text given)',
      '  tq rm <path>             delete a file',
      '  tq mv <from> <to>        rename/move a file',
      '',
      'An app is a stack of versions and the draft is the working one, so you write the',
      'draft, look at it, and save it when it is right:',
      '',
      '  tq app ls                every app here: what it opens, whether a draft is going,',
      '                           and the gallery listing it publishes to',
      '  tq app create <name>     an app with no versions, and an empty draft',
      '  tq app fork @handle/slug [--version <v>] [--as <name>]',
      '                           fork a gallery app into this workspace, at the version you',
      '                           take. It runs from here afterwards, whatever happens upstream',
      '  tq app fork <app> --as <name>',
      '                           copy an app already here, under a new name. Its data does not',
      '                           come with it: a copy is a new app and starts empty',
      '  tq app draft <app> [--no-data]',
      '                           open the app\'s draft, with a copy of its data to play with',
      '  tq app draft push <app> <dir>',
      '                           write <dir> into the draft (tq.json + index.html, or a single',
      '                           index.html with an inline manifest). Whole-bundle: a file the',
      '                           push leaves out is a file the draft no longer has',
      '  tq app draft ls <app>    the draft\'s files, hosts, and what differs from the newest',
      '  tq app draft discard <app>',
      '                           throw the draft and its scratch data away',
      '  tq app save <app> [semver]',
      '                           freeze the draft as that version (default: a patch bump). It',
      '                           becomes the newest, and the newest is what the app opens',
      '  tq app versions <app>    every version, newest first, with size and gallery state',
      '  tq app url <app> [--version <v>]',
      '                           the link to open it in a browser (--version draft for the draft)',
      '',
      '  tq seat add <credential> [--name <name>]',
      '                           save an agent seat credential (from People → Agent seats)',
      '  tq seat ls               list saved seats',
      '  tq seat rm <name>        forget a saved seat',
      '',
      'Seat mode is picked when TQ_SEAT is set (a credential or a saved name), --seat <name> is',
      'given, or exactly one seat is saved. Otherwise tq talks to the running desktop app.',
      'Loopback mode targets a workspace with -w <id-or-name>; a seat is bound to one workspace.',
    ].join('\n') + '\n';
    expect(HELP_TEXT).toBe(expected);
  });

  it('a TQ_SEAT that is no credential stops the help, but not the seat commands', async () => {
    process.env.TQ_SEAT = 'not-a-credential';
    const h = harness();
    expect(await runTq([], h.io)).toBe(1);
    expect(h.err()).toBe('tq: Not an agent credential.\n');
    const h2 = harness();
    expect(await runTq(['seat', 'ls'], h2.io)).toBe(0);
    expect(h2.out()).toBe('no saved seats\n');
  });
});

describe('seat commands', () => {
  it('add, ls and rm manage the seats folder', async () => {
    const add = harness();
    expect(await runTq(['seat', 'add', `  ${CRED}\n`, '--name', 'laptop'], add.io)).toBe(0);
    expect(add.out()).toBe('saved seat "laptop" → https://svc.example workspace ws-seat\n');
    expect(statSync(join(scratch, 'seats', 'laptop.json')).mode & 0o777).toBe(0o600);
    expect(JSON.parse(readFileSync(join(scratch, 'seats', 'laptop.json'), 'utf8')).credential).toBe(CRED);

    const addDefault = harness();
    expect(await runTq(['seat', 'add', CRED, '--name'], addDefault.io)).toBe(0);
    expect(addDefault.out()).toBe('saved seat "default" → https://svc.example workspace ws-seat\n');

    const ls = harness();
    expect(await runTq(['seat', 'ls'], ls.io)).toBe(0);
    expect(ls.out()).toBe('default\thttps://svc.example\tworkspace ws-seat\nlaptop\thttps://svc.example\tworkspace ws-seat\n');

    const rm = harness();
    expect(await runTq(['seat', 'rm', 'laptop'], rm.io)).toBe(0);
    expect(rm.out()).toBe('removed seat "laptop"\n');
    for (const name of ['laptop', '../etc']) {
      const again = harness();
      expect(await runTq(['seat', 'rm', name], again.io)).toBe(0);
      expect(again.out()).toBe(`no seat named "${name}"\n`);
    }
  });

  it.each([
    [['seat', 'add', 'garbage'], 'Not an agent credential.'],
    [['seat', 'add', CRED, '--name', '-bad'], 'seat names are letters, digits, dot, dash or underscore (max 64)'],
  ])('tq %j fails with its message', async (argv, message) => {
    const h = harness();
    expect(await runTq(argv, h.io)).toBe(1);
    expect(h.err()).toBe(`tq: ${message}\n`);
  });
});

describe('seat mode', () => {
  beforeEach(() => {
    process.env.TQ_SEAT = CRED;
  });

  it('sends ops to the seat session, never with the workspace option, and ends it', async () => {
    const h = harness({ answer: () => ({ paths: ['a'] }) });
    expect(await runTq(['-w', 'Home', 'ls'], h.io)).toBe(0);
    expect(h.calls).toEqual([['list', { workspace: 'Home' }]]);
    expect(h.ended()).toBe(1);
  });

  it('status adds the seat line', async () => {
    const h = harness({ answer: () => ({ workspaceId: 'ws-seat' }) });
    expect(await runTq(['status'], h.io)).toBe(0);
    const signer = Buffer.from(identity.sign.publicKey).toString('base64').slice(0, 12);
    expect(h.out()).toBe(`{\n  "workspaceId": "ws-seat"\n}\nseat: TQ_SEAT · https://svc.example · workspace ws-seat · signer ${signer}…\n`);
  });

  it('ends the session after a failed op too', async () => {
    const h = harness({
      answer: () => {
        throw new Error('403: forbidden');
      },
    });
    expect(await runTq(['cat', 'x'], h.io)).toBe(1);
    expect(h.err()).toBe('tq: 403: forbidden\n');
    expect(h.ended()).toBe(1);
  });

  type AppCase = { argv: string[]; op?: string; args?: Record<string, unknown>; answer?: unknown; out?: string; usage?: string };
  const appCases: AppCase[] = [
    { argv: ['app', 'ls'], op: 'app-ls', args: {}, answer: { apps: [] }, out: 'no apps in this workspace\n' },
    {
      argv: ['app', 'ls'],
      op: 'app-ls',
      args: {},
      answer: {
        apps: [
          { name: 'notes', opens: '1.2.0', versions: ['1.2.0', '1.1.0'], draft: { files: 3 }, gallery: '@me/notes' },
          { name: 'reading-log', opens: 'draft', versions: [] },
        ],
      },
      out:
        'notes        opens v1.2.0    2 saved   draft 3f   @me/notes\n' +
        'reading-log  opens draft     0 saved   -          \n',
    },
    { argv: ['app', 'create', 'log'], op: 'app-create', args: { name: 'log' }, answer: { name: 'log', url: 'U' }, out: 'created log\nU\n' },
    {
      argv: ['app', 'create', 'log', '--title', 'Reading log'],
      op: 'app-create',
      args: { name: 'log', displayName: 'Reading log' },
      answer: { name: 'log', url: 'U' },
      out: 'created log\nU\n',
    },
    {
      argv: ['app', 'fork', '@a/b', '--version', '1.0.0', '--as', 'mine'],
      op: 'app-fork',
      args: { from: '@a/b', as: 'mine', version: '1.0.0' },
      answer: { name: 'mine', version: '1.0.0', from: '@a/b', url: 'U' },
      out: 'forked @a/b → mine v1.0.0\nU\n',
    },
    { argv: ['app', 'fork', 'x'], op: 'app-fork', args: { from: 'x' }, answer: { name: 'y', version: '1', from: 'x', url: 'U' }, out: 'forked x → y v1\nU\n' },
    {
      argv: ['app', 'draft', 'notes'],
      op: 'app-draft-open',
      args: { name: 'notes', noData: false },
      answer: { name: 'notes', seededFrom: '1.2.0', copied: 4, url: 'U' },
      out: "opened notes's draft from v1.2.0, with 4 data file(s) copied in\nU\n",
    },
    {
      argv: ['app', 'draft', 'notes', '--no-data'],
      op: 'app-draft-open',
      args: { name: 'notes', noData: true },
      answer: { name: 'notes', seededFrom: null, copied: 0, url: 'U' },
      out: "opened notes's draft\nU\n",
    },
    {
      argv: ['app', 'draft', 'push', 'notes', './build'],
      op: 'app-draft-push',
      args: { name: 'notes', dir: './build' },
      answer: { name: 'notes', files: 2, paths: ['index.html', 'tq.json'], url: 'U' },
      out: "pushed 2 file(s) into notes's draft\n  index.html\n  tq.json\nU\n",
    },
    { argv: ['app', 'draft', 'ls', 'notes'], op: 'app-draft-ls', args: { name: 'notes' }, answer: { name: 'notes' }, out: '{\n  "name": "notes"\n}\n' },
    { argv: ['app', 'draft', 'discard', 'notes'], op: 'app-draft-discard', args: { name: 'notes' }, answer: { name: 'notes' }, out: "discarded notes's draft\n" },
    { argv: ['app', 'save', 'notes', '0.3.0'], op: 'app-save', args: { name: 'notes', version: '0.3.0' }, answer: { name: 'notes', version: '0.3.0', url: 'U' }, out: 'saved notes v0.3.0\nU\n' },
    { argv: ['app', 'save', 'notes', '--force'], op: 'app-save', args: { name: 'notes' }, answer: { name: 'notes', version: '0.2.1', url: 'U' }, out: 'saved notes v0.2.1\nU\n' },
    { argv: ['app', 'versions', 'notes'], op: 'app-versions', args: { name: 'notes' }, answer: { name: 'notes' }, out: '{\n  "name": "notes"\n}\n' },
    { argv: ['app', 'url', 'notes', '--version', 'draft'], op: 'app-url', args: { name: 'notes', version: 'draft' }, answer: { url: 'U' }, out: 'U\n' },
    { argv: ['app'], usage: 'usage: tq app ls|create|fork|draft|save|versions|url … (tq --help)' },
    { argv: ['app', 'frob'], usage: 'usage: tq app ls|create|fork|draft|save|versions|url … (tq --help)' },
    { argv: ['app', 'create'], usage: 'usage: tq app create <name> [--title "Display Name"]' },
    { argv: ['app', 'fork'], usage: 'usage: tq app fork @handle/slug | tq app fork <app> --as <name>' },
    { argv: ['app', 'draft'], usage: 'usage: tq app draft <app> [--no-data]' },
    { argv: ['app', 'draft', '--no-data'], usage: 'usage: tq app draft <app> [--no-data]' },
    { argv: ['app', 'draft', 'push', 'notes'], usage: 'usage: tq app draft push <app> <dir>' },
    { argv: ['app', 'draft', 'ls'], usage: 'usage: tq app draft ls <app>' },
    { argv: ['app', 'draft', 'discard'], usage: 'usage: tq app draft discard <app>' },
    { argv: ['app', 'save'], usage: 'usage: tq app save <app> [semver]' },
    { argv: ['app', 'versions'], usage: 'usage: tq app versions <app>' },
    { argv: ['app', 'url'], usage: 'usage: tq app url <app> [--version <v>]' },
  ];

  it.each(appCases)('tq $argv', async (c) => {
    const h = harness({ answer: () => c.answer });
    const status = await runTq(c.argv, h.io);
    if (c.usage) {
      expect(status).toBe(1);
      expect(h.err()).toBe(`tq: ${c.usage}\n`);
      expect(h.calls).toEqual([]);
      expect(h.ended()).toBe(0);
      return;
    }
    expect(status).toBe(0);
    expect(h.calls).toEqual([[c.op, c.args]]);
    expect(h.out()).toBe(c.out);
  });
});

describe('the bundled tool against a desktop', () => {
  let bundles: Awaited<ReturnType<typeof buildBundles>>;
  let desktop: FakeDesktop;
  let env: Record<string, string | undefined>;

  beforeAll(async () => {
    bundles = await buildBundles();
  });
  afterAll(() => rmSync(bundles.dir, { recursive: true, force: true }));
  beforeEach(async () => {
    desktop = await startFakeDesktop([
      workspace('ws-home', 'Home', { 'notes/old.md': 'old text' }),
      workspace('ws-work', 'Work', { 'plan.md': 'plan' }),
    ]);
    env = { HOME: desktop.home, TQ_SEATS_DIR: join(desktop.home, 'seats'), TQ_SEAT: undefined, TQ_AGENT_FILE: undefined, TQ_CHANNEL: undefined };
  });
  afterEach(() => desktop.close());

  const tq = (args: string[], stdin?: string) => runTool(bundles.tq, args, { env, stdin });

  it('starts with the interpreter line', () => {
    expect(readFileSync(bundles.tq, 'utf8').startsWith('#!/usr/bin/env node\n')).toBe(true);
    expect(readFileSync(bundles['tq-mcp'], 'utf8').startsWith('#!/usr/bin/env node\n')).toBe(true);
  });

  it('writes from stdin, lists, reads, moves and removes with -w, sending the token and JSON body', async () => {
    const write = await tq(['-w', 'Home', 'write', 'notes/a.md'], 'line one\nline two\n');
    expect(write).toEqual({ status: 0, stdout: '', stderr: '' });
    expect(desktop.workspaces[0].files.get('notes/a.md')).toBe('line one\nline two\n');

    const req = desktop.requests.at(-1)!;
    expect(req.method).toBe('POST');
    expect(req.headers.authorization).toBe(`Bearer ${desktop.token}`);
    expect(req.headers['content-type']).toBe('application/json');
    expect(JSON.parse(req.body)).toEqual({ op: 'write', args: { workspace: 'Home', path: 'notes/a.md', content: 'line one\nline two\n' } });

    expect(await tq(['ls', '-w', 'home'])).toEqual({ status: 0, stdout: 'notes/old.md\nnotes/a.md\n', stderr: '' });
    expect(await tq(['-w', 'ws-home', 'cat', 'notes/a.md'])).toEqual({ status: 0, stdout: 'line one\nline two\n', stderr: '' });

    expect((await tq(['-w', 'Home', 'mv', 'notes/a.md', 'notes/b.md'])).status).toBe(0);
    expect(JSON.parse(desktop.requests.at(-1)!.body)).toEqual({ op: 'mv', args: { workspace: 'Home', from: 'notes/a.md', to: 'notes/b.md' } });
    expect([...desktop.workspaces[0].files.keys()]).toEqual(['notes/old.md', 'notes/b.md']);

    expect((await tq(['rm', 'notes/b.md', '-w', 'Home'])).status).toBe(0);
    expect(JSON.parse(desktop.requests.at(-1)!.body)).toEqual({ op: 'rm', args: { workspace: 'Home', path: 'notes/b.md' } });
    expect([...desktop.workspaces[0].files.keys()]).toEqual(['notes/old.md']);

    // The other workspace was never touched.
    expect([...desktop.workspaces[1].files.entries()]).toEqual([['plan.md', 'plan']]);
  });

  it('passes the desktop\'s failure text on as "tq: <message>" with status 1', async () => {
    expect(await tq(['ls'])).toEqual({ status: 1, stdout: '', stderr: 'tq: several workspaces are attached; pass workspace\n' });
    expect(await tq(['-w', 'Home', 'mv', 'nope.md', 'x.md'])).toEqual({ status: 1, stdout: '', stderr: 'tq: no such file: nope.md\n' });
  });

  it('workspaces marks the attached ones', async () => {
    expect(await tq(['workspaces'])).toEqual({ status: 0, stdout: '* Home  (ws-home)\n* Work  (ws-work)\n', stderr: '' });
    expect(JSON.parse(desktop.requests.at(-1)!.body)).toEqual({ op: 'workspaces', args: {} });
  });

  it('a wrong token in the endpoint file gives "tq: unauthorized"', async () => {
    const file = join(desktop.home, 'wrong.json');
    const { writeFileSync } = await import('node:fs');
    writeFileSync(file, JSON.stringify({ channel: 'prod', port: desktop.port, token: 'wrong', url: desktop.url }));
    expect(await runTool(bundles.tq, ['-w', 'Home', 'ls'], { env: { ...env, TQ_AGENT_FILE: file } })).toEqual({
      status: 1,
      stdout: '',
      stderr: 'tq: unauthorized\n',
    });
  });

  it('with no endpoint file says local access is off', async () => {
    const home = mkdtempSync(join(tmpdir(), 'tq-off-'));
    const result = await runTool(bundles.tq, ['ls'], { env: { ...env, HOME: home, TQ_SEATS_DIR: join(home, 'seats') } });
    rmSync(home, { recursive: true, force: true });
    expect(result).toEqual({ status: 1, stdout: '', stderr: `tq: ${LOOPBACK_OFF_MESSAGE}\n` });
  });

  it('in seat mode talks to the seat\'s service, not to the desktop, and names a service it cannot reach', async () => {
    const unreachable = encodeAgentCredential({ v: 1, api: 'http://127.0.0.1:1', workspaceId: 'ws-seat', token: `${AGENT_TOKEN_PREFIX}abc`, identity });
    const result = await runTool(bundles.tq, ['-w', 'Home', 'ls'], { env: { ...env, TQ_SEAT: unreachable } });
    expect(result).toEqual({ status: 1, stdout: '', stderr: 'tq: could not connect to http://127.0.0.1:1\n' });
    expect(desktop.requests).toEqual([]);
  });

  it.each([
    [[], 0],
    [['--help'], 1],
  ])('tq %j prints the help and exits %i', async (args, status) => {
    expect(await tq(args)).toEqual({ status, stdout: HELP_TEXT, stderr: '' });
  });

  it('prints a large file whole through a pipe', async () => {
    const big = 'x'.repeat(3 * 1024 * 1024) + '\nend';
    desktop.workspaces[0].files.set('big.txt', big);
    const result = await tq(['-w', 'Home', 'cat', 'big.txt']);
    expect(result.status).toBe(0);
    expect(result.stdout.length).toBe(big.length);
    expect(result.stdout.endsWith('\nend')).toBe(true);
  });
});
