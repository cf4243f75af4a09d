// The workspace key and the trusted signers of an agent seat. A seat makes
// neither: its key arrives as a grant that a member sealed to the seat's own
// identity, and the signers it accepts are the workspace's participants. A
// grant that verifies but was signed by someone outside that roster is
// refused, since anyone can make a key pair and sign a grant with it. Only
// current participants' frames are applied: a former participant's key is
// on the roster so what they wrote stays verifiable, not to write on.
// The seat pins each participant's keys and the workspace key on first
// sight (`seat-pins.ts`): a participant whose keys changed since is neither
// a granter nor a signer here, and another workspace key is refused.
import { keyPin, type Identity } from '../shared/crypto.ts';
import { KEY_CHANGED_MESSAGE, pinnedRoster, rosterSignKeys, type Roster } from '../shared/e2ee-client.ts';
import { FormerBounds, currentSignKeys } from '../shared/frame-signers.ts';
import { openWorkspaceKeyGrant } from '../shared/e2ee-keys.ts';
import type { Http } from './http.ts';
import { memorySeatPins, type SeatPins } from './seat-pins.ts';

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
  /** Former participants of the roster, and how far their frames of each document count. */
  former: FormerBounds;
}

/** The bounds of former participants' frames, asked of the service per person and document. */
export function formerBounds(http: Http, workspaceId: string): FormerBounds {
  return new FormerBounds((userId, wireId) =>
    http.json(`${workspacePath(workspaceId)}/keys/former/${encodeURIComponent(userId)}?wireId=${encodeURIComponent(wireId)}`),
  );
}

function workspacePath(workspaceId: string): string {
  return `/api/workspaces/${encodeURIComponent(workspaceId)}`;
}

export const ROSTER_MALFORMED = "The service's list of this workspace's participants could not be read.";

/**
 * The roster as the service answers it. An answer that is no list of
 * records (null, or null among the participants) is refused as a whole:
 * read as an empty or shortened list it would turn into a misleading
 * "no participant" verdict or an error about a property of null.
 */
async function fetchRoster(http: Http, workspaceId: string): Promise<Roster> {
  const answer = await http.json<unknown>(`${workspacePath(workspaceId)}/keys`);
  const participants = (answer as { participants?: unknown } | null)?.participants;
  if (!answer || typeof answer !== 'object' || !Array.isArray(participants)) throw new Error(ROSTER_MALFORMED);
  if (!participants.every((p) => !!p && typeof p === 'object' && !Array.isArray(p))) throw new Error(ROSTER_MALFORMED);
  return { participants: participants as Roster['participants'], autoGrant: false };
}

/** The roster less every participant whose keys differ from the ones this seat pinned (new ones are pinned). */
function pinned(roster: Roster, pins: SeatPins): Roster {
  const kept = pinnedRoster(roster, pins.peers).roster;
  pins.save();
  return kept;
}

/**
 * The current participants' signing keys, whose frames are applied; fetched
 * anew at every call (and told to `former`). Without `pins` nothing is pinned
 * across calls.
 */
export async function fetchTrustedKeys(http: Http, workspaceId: string, former?: FormerBounds, pins: SeatPins = memorySeatPins()): Promise<Set<string>> {
  const roster = await fetchRoster(http, workspaceId);
  former?.learn(roster);
  return currentSignKeys(pinned(roster, pins));
}

export async function resolveSeatKey(http: Http, workspaceId: string, identity: Identity, pins: SeatPins = memorySeatPins()): Promise<SeatKey> {
  const mine = await http.json<{ grant?: unknown }>(`${workspacePath(workspaceId)}/key/mine`);
  const grant = mine?.grant;
  if (typeof grant !== 'string' || grant === '') throw new SeatNotGrantedError();
  const { wsKey, granterSignPub } = openWorkspaceKeyGrant(identity, grant, workspaceId);
  const roster = await fetchRoster(http, workspaceId);
  const kept = pinned(roster, pins);
  const pin = await keyPin(wsKey);
  const stored = pins.keyPin();
  if (stored !== null && stored !== pin) throw new Error(KEY_CHANGED_MESSAGE);
  // A seat that already holds this key (pinned while its granter was a
  // member) keeps it after the granter leaves. A seat taking its first key
  // takes it only from a current participant: a former one's identity could
  // otherwise hand it a key of the service's choosing.
  const granters = stored !== null ? rosterSignKeys(kept) : currentSignKeys(kept);
  if (!granters.has(granterSignPub)) throw new Error(GRANTER_NOT_PARTICIPANT);
  pins.setKeyPin(pin);
  pins.save();
  const former = formerBounds(http, workspaceId);
  former.learn(roster);
  return { key: wsKey, trusted: currentSignKeys(kept), former };
}
