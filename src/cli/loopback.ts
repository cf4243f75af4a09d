// Loopback mode: the tools hand each operation to the running desktop program
// through its local agent access server. The endpoint file the program writes
// (address and bearer token) is looked up afresh for every call, so a program
// restarted with a new port and token is reached by the very next call.
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { homedir } from 'node:os';
import { join } from 'node:path';

export const LOOPBACK_OFF_MESSAGE =
  'no agent seat configured and local agent access is off (or the wrong channel). ' +
  'Either save a seat credential (tq seat add <credential>), or in the Tovrin desktop app turn on ' +
  'Settings → Storage → "Allow local agent access". For a dev build, set TQ_CHANNEL=dev.';

const FALLBACK_RE = /^agent\..+\.json$/;

function dataDir(): string {
  return join(homedir(), '.tovrin');
}

export function loopbackCredsFile(): string {
  const explicit = process.env.TQ_AGENT_FILE;
  if (explicit) return explicit;
  const dir = dataDir();
  const channel = process.env.TQ_CHANNEL || 'prod';
  const preferred = join(dir, `agent.${channel}.json`);
  try {
    readFileSync(preferred);
    return preferred;
  } catch {
    // fall through to the one other endpoint file, if there is exactly one
  }
  let names: string[] = [];
  try {
    names = readdirSync(dir).filter((n) => FALLBACK_RE.test(n));
  } catch {
    names = [];
  }
  if (names.length === 1) return join(dir, names[0]);
  return preferred;
}

export function loopbackCreds(): { url: string; token: string } | null {
  try {
    const record = JSON.parse(readFileSync(loopbackCredsFile(), 'utf8'));
    if (!record || typeof record !== 'object') return null;
    const { url, token } = record;
    if (typeof url !== 'string' || !url || typeof token !== 'string' || !token) return null;
    return { url, token };
  } catch {
    return null;
  }
}

// `node:http` is taken through require on purpose: importing it as an ES
// module builds its full export list, which loads the bundled fetch library
// (about 15 ms) that this tool never uses.
const { request } = createRequire(import.meta.url)('node:http') as typeof import('node:http');

/**
 * One POST on a connection of its own, closed after the reply. Plain
 * `node:http` rather than the global fetch: loading fetch costs a tool run
 * about 40 ms of start-up, which every agent call would pay.
 *
 * No time limit of its own: the desktop answers every request within its
 * own limit (504 "timeout" at worst). A limit here would give up on a
 * request the desktop may still carry out, so an agent that tries again
 * would do it twice; the desktop drops a queued request whose client has
 * gone, but not one it has already handed on.
 */
function post(url: string, token: string, body: string): Promise<{ status: number; text: string }> {
  return new Promise((resolve, reject) => {
    let req: import('node:http').ClientRequest;
    try {
      req = request(url, {
        method: 'POST',
        agent: false,
        headers: {
          'Content-Type': 'application/json',
          Authorization: `Bearer ${token}`,
          'Content-Length': Buffer.byteLength(body),
        },
      });
    } catch (err) {
      reject(err);
      return;
    }
    req.on('response', (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => {
        resolve({ status: res.statusCode ?? 0, text: Buffer.concat(chunks).toString('utf8') });
      });
      res.on('error', (err) => {
        reject(err);
      });
    });
    req.on('error', (err) => {
      reject(err);
    });
    req.end(body);
  });
}

export async function loopbackCall(op: string, args: unknown): Promise<unknown> {
  const creds = loopbackCreds();
  if (!creds) throw new Error(LOOPBACK_OFF_MESSAGE);
  let status: number;
  let text: string;
  try {
    ({ status, text } = await post(creds.url, creds.token, JSON.stringify({ op, args })));
  } catch (err) {
    throw new Error(`can't reach the app (${err instanceof Error ? err.message : String(err)}). Is Tovrin running?`);
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = {};
  }
  const body: { error?: unknown; data?: unknown } = parsed && typeof parsed === 'object' ? parsed : {};
  if (status < 200 || status > 299) {
    if (typeof body.error === 'string' && body.error) throw new Error(body.error);
    throw new Error(`request failed (${status})`);
  }
  return body.data;
}
