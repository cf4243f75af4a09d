// The workspace key and the trusted signers of an agent seat. A seat makes
// neither: its key arrives as a grant that a member sealed to the seat's own
// identity, and the signers it accepts are the workspace's participants. A
// grant that verifies but was signed by someone outside that roster is
// refused, since anyone can make a key pair and sign a grant with it.
import type { Identity } from '../shared/crypto.ts';
import { rosterSignKeys, type Roster } from '../shared/e2ee-client.ts';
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

export const MALFORMED_PARTICIPANTS = 'The service answered a participant list that is not a list of records.';

/** The participants' signing keys, fetched anew at every call (former participants included). */
export async function fetchTrustedKeys(http: Http, workspaceId: string): Promise<Set<string>> {
  const roster = await http.json<Partial<Roster> | null>(`${workspacePath(workspaceId)}/keys`);
  const participants: unknown[] = Array.isArray(roster?.participants) ? roster.participants : [];
  // An entry that is not a record (null, a number) says the answer is not
  // what the service sends: say so, rather than fail deep in the reading.
  if (participants.some((p) => !p || typeof p !== 'object')) throw new Error(MALFORMED_PARTICIPANTS);
  return rosterSignKeys({ participants: participants as Roster['participants'], autoGrant: false });
}

export async function resolveSeatKey(http: Http, workspaceId: string, identity: Identity): Promise<SeatKey> {
  const mine = await http.json<{ grant?: unknown }>(`${workspacePath(workspaceId)}/key/mine`);
  const grant = mine?.grant;
  if (typeof grant !== 'string' || grant === '') throw new SeatNotGrantedError();
  const { wsKey, granterSignPub } = openWorkspaceKeyGrant(identity, grant, workspaceId);
  const trusted = await fetchTrustedKeys(http, workspaceId);
  if (!trusted.has(granterSignPub)) throw new Error(GRANTER_NOT_PARTICIPANT);
  return { key: wsKey, trusted };
}
