// What a seat has seen of its workspace: the participants' public keys as it
// first saw them and the workspace key it first accepted. The service lists
// the participants and hands out the grants, so without these a service could
// swap a participant's keys, or hand an older seat a key of its own making,
// and the seat would use them. One file per seat identity and workspace, next
// to the saved seats, read at every opening and written only when it changed.
import { chmodSync, mkdirSync, readFileSync, renameSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sha256Hex } from '../shared/crypto.ts';
import type { PeerKeys, PeerPins } from '../shared/e2ee-client.ts';
import { seatsDir } from './seat-store.ts';

export interface SeatPins {
  /** The participants' pinned keys; a write is kept in memory until `save`. */
  readonly peers: PeerPins;
  /** The pin of the workspace key this seat first accepted, or null. */
  keyPin(): string | null;
  setKeyPin(pin: string): void;
  /** Writes what changed since the last save; a seat that cannot write keeps working with what it read. */
  save(): void;
}

interface PinRecord {
  key: string | null;
  peers: Record<string, PeerKeys>;
}

function validKeys(v: unknown): v is PeerKeys {
  const k = v as PeerKeys | null;
  return !!k && typeof k === 'object' && typeof k.boxPublicKey === 'string' && typeof k.signPublicKey === 'string';
}

/** Pins held in memory only; `load` starts from a stored record. */
export function memorySeatPins(load: PinRecord = { key: null, peers: {} }, persist: (r: PinRecord) => void = () => {}): SeatPins {
  const record: PinRecord = { key: load.key, peers: { ...load.peers } };
  let dirty = false;
  return {
    peers: {
      read: (userId) => (Object.hasOwn(record.peers, userId) ? record.peers[userId] : null),
      write: (userId, keys) => {
        record.peers[userId] = { boxPublicKey: keys.boxPublicKey, signPublicKey: keys.signPublicKey };
        dirty = true;
      },
    },
    keyPin: () => record.key,
    setKeyPin: (pin) => {
      if (record.key === pin) return;
      record.key = pin;
      dirty = true;
    },
    save: () => {
      if (!dirty) return;
      persist(record);
      dirty = false;
    },
  };
}

function parseRecord(text: string): PinRecord {
  const v = JSON.parse(text) as { key?: unknown; peers?: unknown } | null;
  const peers: Record<string, PeerKeys> = {};
  if (v && typeof v.peers === 'object' && v.peers) {
    for (const [id, keys] of Object.entries(v.peers)) if (validKeys(keys)) peers[id] = keys;
  }
  return { key: v && typeof v.key === 'string' ? v.key : null, peers };
}

/**
 * The pins of one seat identity in one workspace, in `<seats folder>/pins`.
 * A missing file is a seat that has seen nothing yet. A file that does not
 * parse is refused rather than read as empty: reading it as empty would
 * accept whatever the service lists next.
 */
export async function fileSeatPins(workspaceId: string, seatSignPublicKey: string): Promise<SeatPins> {
  const dir = join(seatsDir(), 'pins');
  const id = (await sha256Hex(new TextEncoder().encode(`${workspaceId}\n${seatSignPublicKey}`))).slice(0, 32);
  const file = join(dir, `${id}.json`);
  let text: string | null = null;
  try {
    text = readFileSync(file, 'utf8');
  } catch (err) {
    if ((err as NodeJS.ErrnoException).code !== 'ENOENT') throw err;
  }
  let load: PinRecord | undefined;
  if (text !== null) {
    try {
      load = parseRecord(text);
    } catch {
      throw new Error(`The seat's record of the workspace's keys (${file}) could not be read.`);
    }
  }
  return memorySeatPins(load, (record) => {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    const temp = join(dir, `.${id}.${process.pid}.tmp`);
    try {
      writeFileSync(temp, JSON.stringify({ workspaceId, ...record }, null, 2) + '\n', { mode: 0o600 });
      chmodSync(temp, 0o600);
      renameSync(temp, file);
    } catch (err) {
      try {
        unlinkSync(temp);
      } catch {
        // nothing was left behind
      }
      console.warn(`tq: could not keep the seat's record of the workspace's keys: ${(err as Error).message}`);
    }
  });
}
