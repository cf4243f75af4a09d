// The command-line tool: reads one command, runs at most one op through
// `runOp` (seat session or desktop), prints the result in its fixed form.
// Input and output come in through `TqIo` so the whole run can be driven
// without a process around it.
import { describeSeat } from '../shared/agent-seat.ts';
import { initCrypto } from '../shared/crypto.ts';
import { fieldsOf, listOf, openSeatSession, runOp, type LoopbackFn, type OpSession, type Target } from './ops.ts';
import { listSeats, pickSeat, removeSeat, resolveSeat, saveSeat, type ChosenSeat } from './seat-store.ts';
import { loopbackCall } from './loopback.ts';

export interface TqIo {
  out(text: string): void;
  err(text: string): void;
  stdinIsTTY: boolean;
  readStdin(): Promise<string>;
  /** Replaces the loopback transport (tests). */
  loopback?: LoopbackFn;
  /** Replaces the seat session factory (tests). */
  seatSession?: (seat: ChosenSeat) => OpSession;
}

export interface CommandLine {
  workspace: string | undefined;
  seat: string | undefined;
  /** The command and its arguments, the global options taken out. */
  rest: string[];
}

/** Takes "-w"/"--workspace" and "--seat" with their values out, wherever they stand. */
export function parseCommandLine(words: string[]): CommandLine {
  const line: CommandLine = { workspace: undefined, seat: undefined, rest: [] };
  for (let i = 0; i < words.length; i++) {
    const word = words[i];
    if (word === '-w' || word === '--workspace') {
      line.workspace = words[i + 1];
      i++;
    } else if (word === '--seat') {
      line.seat = words[i + 1];
      i++;
    } else {
      line.rest.push(word);
    }
  }
  return line;
}

/** The word after the first occurrence of `option` among the arguments, if any. */
export function optionValue(args: string[], option: string): string | undefined {
  const at = args.indexOf(option);
  return at === -1 ? undefined : args[at + 1];
}

type HelpEntry = [usage: string, sameLine: boolean, lines: string[]];

const FILE_HELP: HelpEntry[] = [
  ['tq workspaces', true, ['list your workspaces (and which is attached)']],
  ['tq status', true, ['target workspace, file count, and (seat mode) who you are']],
  ['tq ls', true, ['list file paths']],
  ['tq cat <path>', true, ['print a text file (app code and READMEs included)']],
  ['tq write <path> [txt]', true, ['write a text file (reads stdin if no text given)']],
  ['tq rm <path>', true, ['delete a file']],
  ['tq mv <from> <to>', true, ['rename/move a file']],
];

const APP_HELP: HelpEntry[] = [
  ['tq app ls', true, ['every app here: what it opens, whether a draft is going,', 'and the gallery listing it publishes to']],
  ['tq app create <name>', true, ['an app with no versions, and an empty draft']],
  [
    'tq app fork @handle/slug [--version <v>] [--as <name>]',
    false,
    ['fork a gallery app into this workspace, at the version you', 'take. It runs from here afterwards, whatever happens upstream'],
  ],
  [
    'tq app fork <app> --as <name>',
    false,
    ['copy an app already here, under a new name. Its data does not', 'come with it: a copy is a new app and starts empty'],
  ],
  ['tq app draft <app> [--no-data]', false, ["open the app's draft, with a copy of its data to play with"]],
  [
    'tq app draft push <app> <dir>',
    false,
    [
      'write <dir> into the draft (tq.json + index.html, or a single',
      'index.html with an inline manifest). Whole-bundle: a file the',
      'push leaves out is a file the draft no longer has',
    ],
  ],
  ['tq app draft ls <app>', true, ["the draft's files, hosts, and what differs from the newest"]],
  ['tq app draft discard <app>', false, ['throw the draft and its scratch data away']],
  [
    'tq app save <app> [semver]',
    false,
    ['freeze the draft as that version (default: a patch bump). It', 'becomes the newest, and the newest is what the app opens'],
  ],
  ['tq app versions <app>', true, ['every version, newest first, with size and gallery state']],
  ['tq app url <app> [--version <v>]', false, ['the link to open it in a browser (--version draft for the draft)']],
];

const SEAT_HELP: HelpEntry[] = [
  ['tq seat add <credential> [--name <name>]', false, ['save an agent seat credential (from People → Agent seats)']],
  ['tq seat ls', true, ['list saved seats']],
  ['tq seat rm <name>', true, ['forget a saved seat']],
];

const INDENT = ' '.repeat(27);

function helpEntries(entries: HelpEntry[]): string {
  let text = '';
  for (const [usage, sameLine, lines] of entries) {
    if (sameLine) {
      text += `  ${usage.padEnd(25)}${lines[0]}\n`;
      for (const line of lines.slice(1)) text += `${INDENT}${line}\n`;
    } else {
      text += `  ${usage}\n`;
      for (const line of lines) text += `${INDENT}${line}\n`;
    }
  }
  return text;
}

export const HELP_TEXT =
  'tq · Tovrin agent CLI\n\n' +
  helpEntries(FILE_HELP) +
  '\n' +
  'An app is a stack of versions and the draft is the working one, so you write the\n' +
  'draft, look at it, and save it when it is right:\n' +
  '\n' +
  helpEntries(APP_HELP) +
  '\n' +
  helpEntries(SEAT_HELP) +
  '\n' +
  'Seat mode is picked when TQ_SEAT is set (a credential or a saved name), --seat <name> is\n' +
  'given, or exactly one seat is saved. Otherwise tq talks to the running desktop app.\n' +
  'Loopback mode targets a workspace with -w <id-or-name>; a seat is bound to one workspace.\n';

/** A failure that ends the run before any op was sent (no session to end). */
class UsageError extends Error {}

function usage(message: string): never {
  throw new UsageError(message);
}

const APP_NEEDS_SEAT = '`tq app` needs an agent seat (tq seat add <credential>)';

function json(value: unknown): string {
  return JSON.stringify(value, null, 2) + '\n';
}

function appLsLines(list: readonly unknown[]): string {
  const apps = list.map(fieldsOf);
  if (!apps.length) return 'no apps in this workspace\n';
  const width = Math.max(...apps.map((a) => String(a.name).length));
  let text = '';
  for (const app of apps) {
    const opens = app.opens === 'draft' ? 'draft' : `v${app.opens}`;
    const saved = `${listOf(app.versions).length} saved`;
    const draft = app.draft ? `draft ${fieldsOf(app.draft).files}f` : '-';
    const gallery = app.gallery ?? '';
    text += `${String(app.name).padEnd(width)}  opens ${opens.padEnd(9)} ${saved.padEnd(9)} ${draft.padEnd(10)} ${gallery}\n`;
  }
  return text;
}

function seatCommand(rest: string[], io: TqIo): void {
  const sub = rest[1];
  if (sub === 'add') {
    const credential = rest[2];
    if (credential === undefined) usage('usage: tq seat add <credential> [--name <name>]');
    const name = optionValue(rest, '--name') ?? 'default';
    const saved = saveSeat(name, credential.trim());
    io.out(`saved seat "${saved.name}" → ${saved.api} workspace ${saved.workspaceId}\n`);
  } else if (sub === 'ls') {
    const seats = listSeats();
    if (!seats.length) io.out('no saved seats\n');
    for (const seat of seats) io.out(`${seat.name}\t${seat.api}\tworkspace ${seat.workspaceId}\n`);
  } else if (sub === 'rm') {
    const name = rest[2];
    if (name === undefined) usage('usage: tq seat rm <name>');
    io.out(removeSeat(name) ? `removed seat "${name}"\n` : `no seat named "${name}"\n`);
  } else {
    usage('usage: tq seat add|ls|rm');
  }
}

const COMMANDS = new Set(['workspaces', 'status', 'ls', 'list', 'cat', 'read', 'write', 'rm', 'mv', 'app', 'seat']);

/** One run of the tool; the returned number is the exit status. */
export async function runTq(argv: string[], io: TqIo): Promise<number> {
  let session: OpSession | null = null;
  let opSent = false;
  try {
    const line = parseCommandLine(argv);
    const rest = line.rest;
    const command = rest[0];
    // Reading a credential's keys needs the crypto library; a run without a
    // seat talks to the desktop program and never loads it.
    if (command === 'seat' || pickSeat(line.seat)) await initCrypto();
    if (command === 'seat') {
      seatCommand(rest, io);
      return 0;
    }
    const seat = resolveSeat(line.seat);
    if (command === undefined) {
      io.out(HELP_TEXT);
      return 0;
    }
    if (!COMMANDS.has(command)) {
      io.out(HELP_TEXT);
      return 1;
    }
    const target: Target = seat ? { mode: 'seat', seatName: seat.name, cred: seat.cred } : { mode: 'loopback' };
    if (seat) session = (io.seatSession ?? ((s) => openSeatSession(s.cred)))(seat);
    const loopback = io.loopback ?? ((op, args) => loopbackCall(op, args));
    const op = (name: string, args: Record<string, unknown>) => {
      opSent = true;
      return runOp(target, session, name, args, loopback);
    };
    const ws: Record<string, unknown> = line.workspace ? { workspace: line.workspace } : {};

    switch (command) {
      case 'workspaces': {
        const r = fieldsOf(await op('workspaces', {}));
        for (const w of listOf(r.workspaces).map(fieldsOf)) io.out(`${w.attached ? '* ' : '  '}${w.name}  (${w.id})\n`);
        break;
      }
      case 'status': {
        const r = await op('status', { ...ws });
        io.out(json(r));
        if (target.mode === 'seat') io.out(`seat: ${target.seatName} · ${describeSeat(target.cred)}\n`);
        break;
      }
      case 'ls':
      case 'list': {
        const r = fieldsOf(await op('list', { ...ws }));
        const paths = listOf(r.paths);
        if (paths.length) io.out(paths.join('\n') + '\n');
        break;
      }
      case 'cat':
      case 'read': {
        const path = rest[1];
        if (path === undefined) usage('usage: tq cat <path>');
        const r = fieldsOf(await op('read', { ...ws, path }));
        io.out(String(r.content ?? ''));
        break;
      }
      case 'write': {
        const path = rest[1];
        if (path === undefined) usage('usage: tq write <path> [text]  (or pipe content on stdin)');
        let content: string;
        if (rest.length > 2) content = rest.slice(2).join(' ');
        else if (!io.stdinIsTTY) content = await io.readStdin();
        else usage('no content: pass text or pipe it on stdin');
        await op('write', { ...ws, path, content });
        break;
      }
      case 'rm': {
        const path = rest[1];
        if (path === undefined) usage('usage: tq rm <path>');
        await op('rm', { ...ws, path });
        break;
      }
      case 'mv': {
        const from = rest[1];
        const to = rest[2];
        if (from === undefined || to === undefined) usage('usage: tq mv <from> <to>');
        await op('mv', { ...ws, from, to });
        break;
      }
      case 'app': {
        if (target.mode !== 'seat') usage(APP_NEEDS_SEAT);
        await appCommand(rest, io, op);
        break;
      }
    }
    return 0;
  } catch (err) {
    const message = err instanceof Error ? err.message : String(err);
    if (session && opSent && !(err instanceof UsageError)) await endQuietly(session);
    session = null;
    io.err(`tq: ${message}\n`);
    return 1;
  } finally {
    if (session && opSent) await endQuietly(session);
  }
}

async function endQuietly(session: OpSession): Promise<void> {
  try {
    await session.end();
  } catch {
    // The op's own outcome is what the run reports.
  }
}

async function appCommand(
  rest: string[],
  io: TqIo,
  op: (name: string, args: Record<string, unknown>) => Promise<unknown>,
): Promise<void> {
  const sub = rest[1];
  switch (sub) {
    case 'ls': {
      const r = fieldsOf(await op('app-ls', {}));
      io.out(appLsLines(listOf(r.apps)));
      return;
    }
    case 'create': {
      const name = rest[2];
      if (name === undefined) usage('usage: tq app create <name> [--title "Display Name"]');
      const title = optionValue(rest, '--title');
      const r = fieldsOf(await op('app-create', title !== undefined ? { name, displayName: title } : { name }));
      io.out(`created ${r.name}\n${r.url}\n`);
      return;
    }
    case 'fork': {
      const from = rest[2];
      if (from === undefined) usage('usage: tq app fork @handle/slug | tq app fork <app> --as <name>');
      const args: Record<string, unknown> = { from };
      const as = optionValue(rest, '--as');
      const version = optionValue(rest, '--version');
      if (as !== undefined) args.as = as;
      if (version !== undefined) args.version = version;
      const r = fieldsOf(await op('app-fork', args));
      io.out(`forked ${r.from} → ${r.name} v${r.version}\n${r.url}\n`);
      return;
    }
    case 'draft': {
      const word = rest[2];
      if (word === 'push') {
        const name = rest[3];
        const dir = rest[4];
        if (name === undefined || dir === undefined) usage('usage: tq app draft push <app> <dir>');
        const r = fieldsOf(await op('app-draft-push', { name, dir }));
        let text = `pushed ${r.files} file(s) into ${r.name}'s draft\n`;
        for (const p of listOf(r.paths)) text += `  ${p}\n`;
        io.out(text + `${r.url}\n`);
        return;
      }
      if (word === 'ls') {
        const name = rest[3];
        if (name === undefined) usage('usage: tq app draft ls <app>');
        io.out(json(await op('app-draft-ls', { name })));
        return;
      }
      if (word === 'discard') {
        const name = rest[3];
        if (name === undefined) usage('usage: tq app draft discard <app>');
        const r = fieldsOf(await op('app-draft-discard', { name }));
        io.out(`discarded ${r.name}'s draft\n`);
        return;
      }
      if (word === undefined || word.startsWith('-')) usage('usage: tq app draft <app> [--no-data]');
      const r = fieldsOf(await op('app-draft-open', { name: word, noData: rest.includes('--no-data') }));
      const seed = r.seededFrom ? ` from v${r.seededFrom}` : '';
      const data = r.copied ? `, with ${r.copied} data file(s) copied in` : '';
      io.out(`opened ${r.name}'s draft${seed}${data}\n${r.url}\n`);
      return;
    }
    case 'save': {
      const name = rest[2];
      if (name === undefined) usage('usage: tq app save <app> [semver]');
      const version = rest[3];
      const args: Record<string, unknown> = { name };
      if (version !== undefined && !version.startsWith('-')) args.version = version;
      const r = fieldsOf(await op('app-save', args));
      io.out(`saved ${r.name} v${r.version}\n${r.url}\n`);
      return;
    }
    case 'versions': {
      const name = rest[2];
      if (name === undefined) usage('usage: tq app versions <app>');
      io.out(json(await op('app-versions', { name })));
      return;
    }
    case 'url': {
      const name = rest[2];
      if (name === undefined) usage('usage: tq app url <app> [--version <v>]');
      const version = optionValue(rest, '--version');
      const r = fieldsOf(await op('app-url', version !== undefined ? { name, version } : { name }));
      io.out(`${r.url}\n`);
      return;
    }
    default:
      usage('usage: tq app ls|create|fork|draft|save|versions|url … (tq --help)');
  }
}
