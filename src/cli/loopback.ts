// Loopback mode: the tools hand each operation to the running desktop program
// through its local agent access server. The endpoint file the program writes
// (address and bearer token) is looked up afresh for every call, so a program
// restarted with a new port and token is reached by the very next call.
import { readFileSync, readdirSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';

export const LOOPBACK_OFF_MESSAGE =
  'no agent seat configured and local agent access is off (or the wrong channel). ' +
  'Either save a seat credential (tq seat add <credential>), or in the Tovrin desktop app turn on ' +
  'Settings → Storage → "Allow local agent access". For a dev build, set TQ_CHANNEL=dev.';

/**
 * The desktop answers every request within its own 30 s limit (with "timeout"
 * at worst). Waiting a little longer than that means a missing answer is
 * never mistaken for the desktop's own timeout, while a program that hangs
 * still cannot hold a tool, or an agent behind it, for ever.
 */
export const LOOPBACK_CALL_TIMEOUT_MS = 35_000;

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

function reasonOf(err: unknown): string {
  // Node's fetch says only "fetch failed"; the cause names what went wrong
  // (for instance "connect ECONNREFUSED 127.0.0.1:4711").
  const cause = (err as { cause?: unknown })?.cause;
  if (cause instanceof Error && cause.message) return cause.message;
  if (err instanceof Error) return err.message;
  return String(err);
}

export async function loopbackCall(
  op: string,
  args: unknown,
  opts: { timeoutMs?: number } = {},
): Promise<any> {
  const creds = loopbackCreds();
  if (!creds) throw new Error(LOOPBACK_OFF_MESSAGE);
  const timeoutMs = opts.timeoutMs ?? LOOPBACK_CALL_TIMEOUT_MS;
  const signal = AbortSignal.timeout(timeoutMs);
  let status: number;
  let text: string;
  try {
    const res = await fetch(creds.url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${creds.token}` },
      body: JSON.stringify({ op, args }),
      signal,
    });
    status = res.status;
    text = await res.text();
  } catch (err) {
    if (signal.aborted) {
      throw new Error(
        `the app did not answer within ${Math.ceil(timeoutMs / 1000)} s. Is Tovrin still running?`,
      );
    }
    throw new Error(`can't reach the app (${reasonOf(err)}). Is Tovrin running?`);
  }
  let body: any;
  try {
    body = JSON.parse(text);
  } catch {
    body = {};
  }
  if (!body || typeof body !== 'object') body = {};
  if (status < 200 || status > 299) {
    if (typeof body.error === 'string' && body.error) throw new Error(body.error);
    throw new Error(`request failed (${status})`);
  }
  return body.data;
}
