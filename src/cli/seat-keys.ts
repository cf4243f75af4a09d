// The workspace key and the trusted signers of an agent seat. A seat makes
// neither: its key arrives as a grant that a member sealed to the seat's own
// identity, and the signers it accepts are the workspace's participants. A
// grant that verifies but was signed by someone outside that roster is
// refused, since anyone can make a key pair and sign a grant with it. Only
// current participants' frames are applied: a former participant's key is
// on the roster so what they wrote stays verifiable, not to write on.
import type { Identity } from '../shared/crypto.ts';
import { rosterSignKeys, type Roster } from '../shared/e2ee-client.ts';
import { currentSignKeys } from '../shared/frame-signers.ts';
import { openWorkspaceKeyGrant } from '../shared/e2ee-keys.ts';
import type { Http } from './http.ts';

export const SEAT_NOT_GRANTED_MESSAGE =
  'This agent seat has not been given the workspace key yet. An admin needs to open the workspace once ' +
  '(People → Agent seats) to finish setting it up.';

export const GRANTER_NOT_PARTICIPANT =
  'The workspace-key grant was signed by a key that belongs to no participant of this workspace.';

export class SeatNotGrantedError extends Error {
  constructor() {
    super(SEAT_NOT_GRANTED_MESSAGE);
    this.name = 'SeatNotGrantedError';
  }
}

export interface SeatKey {
  key: Uint8Array;
  trusted: Set<string>;
}

function workspacePath(workspaceId: string): string {
  return `/api/workspaces/${encodeURIComponent(workspaceId)}`;
}

async function fetchRoster(http: Http, workspaceId: string): Promise<Roster> {
  const roster = await http.json<Partial<Roster>>(`${workspacePath(workspaceId)}/keys`);
  return { participants: Array.isArray(roster?.participants) ? roster.participants : [], autoGrant: false };
}

/** The current participants' signing keys, whose frames are applied; fetched anew at every call. */
export async function fetchTrustedKeys(http: Http, workspaceId: string): Promise<Set<string>> {
  return currentSignKeys(await fetchRoster(http, workspaceId));
}

export async function resolveSeatKey(http: Http, workspaceId: string, identity: Identity): Promise<SeatKey> {
  const mine = await http.json<{ grant?: unknown }>(`${workspacePath(workspaceId)}/key/mine`);
  const grant = mine?.grant;
  if (typeof grant !== 'string' || grant === '') throw new SeatNotGrantedError();
  const { wsKey, granterSignPub } = openWorkspaceKeyGrant(identity, grant, workspaceId);
  const roster = await fetchRoster(http, workspaceId);
  // Who granted is checked against the whole roster: a seat made by an admin
  // who has since left still holds the key it was given.
  if (!rosterSignKeys(roster).has(granterSignPub)) throw new Error(GRANTER_NOT_PARTICIPANT);
  return { key: wsKey, trusted: currentSignKeys(roster) };
}
