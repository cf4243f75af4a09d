// Saved seats: one JSON file per seat in the seats folder, and the rule that
// picks the seat of a run. Everything is read from disk at every call, so two
// tools running side by side always see the same seats.
import { chmodSync, mkdirSync, readFileSync, readdirSync, renameSync, unlinkSync, writeFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { decodeAgentCredential, type AgentCredential } from '../shared/agent-seat.ts';

export interface SavedSeat {
  name: string;
  api: string;
  workspaceId: string;
  credential: string;
}

export interface ChosenSeat {
  name: string;
  cred: AgentCredential;
}

/** A letter or digit, then up to 63 letters, digits, dots, underscores or dashes. */
export const NAME_RE = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;

export function seatsDir(): string {
  const fromEnv = process.env.TQ_SEATS_DIR;
  if (fromEnv) return fromEnv;
  return join(homedir(), '.tovrin', 'seats');
}

export function assertSeatName(name: string): string {
  if (typeof name !== 'string' || !NAME_RE.test(name)) {
    throw new Error('seat names are letters, digits, dot, dash or underscore (max 64)');
  }
  return name;
}

export function listSeats(): SavedSeat[] {
  const dir = seatsDir();
  let names: string[];
  try {
    names = readdirSync(dir);
  } catch {
    return [];
  }
  const seats: SavedSeat[] = [];
  for (const file of names) {
    if (!file.endsWith('.json')) continue;
    try {
      const record = JSON.parse(readFileSync(join(dir, file), 'utf8'));
      if (!record || typeof record !== 'object') continue;
      if (typeof record.name !== 'string' || !record.name) continue;
      if (typeof record.credential !== 'string' || !record.credential) continue;
      seats.push(record as SavedSeat);
    } catch {
      // An unreadable or half-written file is simply not a seat.
    }
  }
  return seats.sort((a, b) => a.name.localeCompare(b.name));
}

export function saveSeat(name: string, credential: string): SavedSeat {
  assertSeatName(name);
  const text = String(credential).trim();
  const cred = decodeAgentCredential(text);
  const dir = seatsDir();
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const record: SavedSeat = { name, api: cred.api, workspaceId: cred.workspaceId, credential: text };
  const file = join(dir, `${name}.json`);
  // The file holds a live credential: write it under owner-only permissions
  // from the first byte and move it into place, so an older file with wider
  // permissions never holds the new secret, not even for a moment.
  const temp = join(dir, `.${name}.json.${process.pid}.tmp`);
  try {
    writeFileSync(temp, JSON.stringify(record, null, 2) + '\n', { mode: 0o600 });
    try {
      chmodSync(temp, 0o600);
    } catch {
      // The mode given at creation already applies; a file system without modes keeps going.
    }
    renameSync(temp, file);
  } catch (err) {
    try {
      unlinkSync(temp);
    } catch {
      // nothing was left behind
    }
    throw err;
  }
  return record;
}

export function removeSeat(name: string): boolean {
  if (typeof name !== 'string' || !NAME_RE.test(name)) return false;
  try {
    unlinkSync(join(seatsDir(), `${name}.json`));
    return true;
  } catch {
    return false;
  }
}

/**
 * The seat of a run: the explicit name (the tool's "--seat"), then TQ_SEAT (a
 * saved name or a whole credential), then the only saved seat. None means the
 * run talks to the desktop program instead. The credential is left as text,
 * so a run can tell whether it needs the crypto library before loading it.
 */
export function pickSeat(explicitName?: string | null): { name: string; credential: string } | null {
  const envSeat = (process.env.TQ_SEAT ?? '').trim();
  const explicit = explicitName ? explicitName : '';
  if (envSeat && !explicit) {
    const saved = listSeats().find((s) => s.name === envSeat);
    if (saved) return saved;
    return { name: 'TQ_SEAT', credential: envSeat };
  }
  if (explicit) {
    const saved = listSeats().find((s) => s.name === explicit);
    if (!saved) throw new Error(`no saved seat named "${explicit}" (tq seat ls)`);
    return saved;
  }
  const seats = listSeats();
  return seats.length === 1 ? seats[0] : null;
}

/** `pickSeat` with the credential decoded (the crypto library must be loaded). */
export function resolveSeat(explicitName?: string | null): ChosenSeat | null {
  const picked = pickSeat(explicitName);
  return picked ? { name: picked.name, cred: decodeAgentCredential(picked.credential) } : null;
}
