// Minting a seat and granting it the workspace key. The seat's private keys
// are made here and leave this function only inside the credential text;
// the service gets the public halves and a grant sealed to them.

import { errorText } from '../lib/api.ts';
import type { Identity, PublicIdentity } from '../../shared/crypto.ts';
import type { KeyGrantInput, Roster } from '../../shared/e2ee-client.ts';

export const LOCKED_IDENTITY_MINT = 'Your encryption identity is locked on this device. Unlock it, then try again.';
export const NO_KEY_MINT = 'You don’t hold this workspace’s key on this device yet, so you can’t hand it to a seat.';
export const MINT_FALLBACK = 'Could not create the seat.';
export const LOCKED_IDENTITY_GRANT = 'Your encryption identity is locked on this device.';
export const NO_KEY_GRANT = 'You don’t hold this workspace’s key on this device yet.';
export const NO_SEAT_KEYS = 'This seat has no published keys; revoke it and make a new one.';
export const GRANT_FALLBACK = 'Could not grant the key.';

export interface SeatRecord {
  id: string;
  name: string;
  userId: string;
  workspaceId: string;
  tokenPrefix?: string;
  lastUsedAt?: string | number | null;
  hasKey?: boolean;
}

export interface SeatApi {
  listAgentSeats(workspaceId: string): Promise<{ seats: SeatRecord[] }>;
  createAgentSeat(workspaceId: string, body: { name: string; boxPublicKey: string; signPublicKey: string }): Promise<{ seat: SeatRecord; token: string }>;
  putWorkspaceKeyGrants(workspaceId: string, grants: KeyGrantInput[]): Promise<unknown>;
  listWorkspaceKeys(workspaceId: string): Promise<Pick<Roster, 'participants'>>;
  revokeAgentSeat(workspaceId: string, seatId: string): Promise<unknown>;
}

export interface SeatCrypto {
  initCrypto(): Promise<void>;
  loadIdentity(userId: string): Promise<Identity | null>;
  resolveWorkspaceKey(workspaceId: string, userId: string, identity: Identity): Promise<{ kind: string; wsKey?: Uint8Array }>;
  generateIdentity(): Identity;
  publicIdentity(identity: Identity): PublicIdentity;
  makeWorkspaceKeyGrant(wsKey: Uint8Array, recipient: PublicIdentity, workspaceId: string, granter: Identity): string;
  encodeAgentCredential(cred: { v: 1; api: string; workspaceId: string; token: string; identity: Identity }): string;
}

export interface SeatDeps {
  api: SeatApi;
  crypto: SeatCrypto;
  /** The service address written into the credential. */
  apiBase(): string;
}

/** A failure of this flow that stops it with a message for the person. */
class Stop extends Error {}

export type MintResult =
  | { ok: true; seat: SeatRecord; credential: string; grantError: string | null }
  | { ok: false; error: string };

async function unlockedKey(deps: SeatDeps, workspaceId: string, selfUserId: string, locked: string, noKey: string) {
  await deps.crypto.initCrypto();
  const identity = await deps.crypto.loadIdentity(selfUserId);
  if (!identity) throw new Stop(locked);
  const resolved = await deps.crypto.resolveWorkspaceKey(workspaceId, selfUserId, identity);
  if (resolved.kind !== 'ready' || !resolved.wsKey) throw new Stop(noKey);
  return { identity, wsKey: resolved.wsKey };
}

/**
 * Makes the seat and its credential. `onCredential` runs as soon as the
 * credential exists, before the key grant is tried: a seat whose grant fails
 * is still real and its credential still correct, so it must be shown.
 */
export async function mintSeat(
  deps: SeatDeps,
  input: { workspaceId: string; selfUserId: string; name: string },
  onCredential: (seat: SeatRecord, credential: string) => void,
): Promise<MintResult> {
  const { workspaceId, selfUserId, name } = input;
  let seat: SeatRecord;
  let credential: string;
  let own: { identity: Identity; wsKey: Uint8Array };
  let seatPublic: PublicIdentity;
  try {
    own = await unlockedKey(deps, workspaceId, selfUserId, LOCKED_IDENTITY_MINT, NO_KEY_MINT);
    const seatIdentity = deps.crypto.generateIdentity();
    seatPublic = deps.crypto.publicIdentity(seatIdentity);
    const created = await deps.api.createAgentSeat(workspaceId, { name, boxPublicKey: seatPublic.boxPublicKey, signPublicKey: seatPublic.signPublicKey });
    seat = created.seat;
    credential = deps.crypto.encodeAgentCredential({ v: 1, api: deps.apiBase(), workspaceId, token: created.token, identity: seatIdentity });
  } catch (err) {
    const message = err instanceof Error ? err.message : '';
    return { ok: false, error: message || MINT_FALLBACK };
  }
  onCredential(seat, credential);
  let grantError: string | null = null;
  try {
    const wrappedKey = deps.crypto.makeWorkspaceKeyGrant(own.wsKey, seatPublic, workspaceId, own.identity);
    await deps.api.putWorkspaceKeyGrants(workspaceId, [{ userId: seat.userId, wrappedKey }]);
  } catch (err) {
    grantError = `The seat was made but could not be given the workspace key yet (${errorText(err, 'grant failed')}). Use “Grant key” on its row.`;
  }
  return { ok: true, seat, credential, grantError };
}

/** Grants the workspace key to a listed seat from the public keys it published. Resolves to an error text or null. */
export async function grantSeatKey(deps: SeatDeps, seat: SeatRecord, selfUserId: string): Promise<string | null> {
  try {
    const own = await unlockedKey(deps, seat.workspaceId, selfUserId, LOCKED_IDENTITY_GRANT, NO_KEY_GRANT);
    const roster = await deps.api.listWorkspaceKeys(seat.workspaceId);
    const participant = (roster?.participants ?? []).find((p) => p && p.userId === seat.userId);
    if (!participant || !participant.boxPublicKey || !participant.signPublicKey) throw new Stop(NO_SEAT_KEYS);
    const wrappedKey = deps.crypto.makeWorkspaceKeyGrant(
      own.wsKey,
      { boxPublicKey: participant.boxPublicKey, signPublicKey: participant.signPublicKey },
      seat.workspaceId,
      own.identity,
    );
    await deps.api.putWorkspaceKeyGrants(seat.workspaceId, [{ userId: seat.userId, wrappedKey }]);
    return null;
  } catch (err) {
    return errorText(err, GRANT_FALLBACK);
  }
}
