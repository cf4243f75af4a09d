// How a device obtains a workspace's key and hands it on: resolution from the
// caller's grant (making the first key when the workspace has none), grants to
// waiting participants (on their own only to invitees the workspace's own
// document admits), the roster that says whose keys may grant and sign, and
// the pins that keep a participant's keys as this device first saw them.
// Transport, caches and pins are passed in, so the web client and the tools
// run the same logic over their own service client and storage.

import { type Identity, type PublicIdentity, bytesEqual, newSymmetricKey, publicIdentity } from "./crypto";
import { makeWorkspaceKeyGrant, openOrgKeyGrant, openWorkspaceKeyGrant, unwrapWorkspaceKey } from "./e2ee-keys";
import { type InvitationRecord, automaticGrantAllowed, normalizeInviteEmail, openInvitations } from "./workspace-access";

export interface Participant {
  userId: string;
  name?: string;
  boxPublicKey?: string | null;
  signPublicKey?: string | null;
  hasGrant?: boolean;
  via?: string;
}

export interface Roster {
  participants: Participant[];
  autoGrant: boolean;
}

export interface MyWorkspaceKey {
  grant: string | null;
  keyExists: boolean;
  wrappedKey?: string | null;
  orgId?: string | null;
}

export interface KeyGrantInput {
  userId: string;
  wrappedKey: string;
}

/** The service operations key handling needs; the REST client satisfies it. */
export interface KeyService {
  getMyWorkspaceKey(workspaceId: string): Promise<MyWorkspaceKey>;
  listWorkspaceKeys(workspaceId: string): Promise<Roster>;
  putWorkspaceKeyGrants(workspaceId: string, grants: KeyGrantInput[], extra?: Record<string, unknown>): Promise<{ stored: number }>;
  getLegacyOrgGrant(workspaceId: string): Promise<{ grant: string | null }>;
  getInviteeKey(
    workspaceId: string,
    email: string,
  ): Promise<{ found: boolean; userId?: string; boxPublicKey?: string; signPublicKey?: string }>;
}

/** What this device brings to a resolution besides the service. */
export interface KeyDeviceDeps {
  api: KeyService;
  /** False only when the platform says there is no network. */
  isOnline(): boolean;
  loadCachedKey(workspaceId: string): Promise<Uint8Array | null>;
  cacheKey(workspaceId: string, key: Uint8Array): Promise<void>;
  /** Rejects when the key differs from the one this device accepted before. */
  pinKey(workspaceId: string, key: Uint8Array): Promise<void>;
  warn?(message: string, err: unknown): void;
  /** Whether this device already accepted a key for the workspace; without it a device counts as fresh. */
  hasKeyPin?(workspaceId: string): Promise<boolean>;
  /** The participants' keys this device has seen; without it nothing is pinned. */
  peerPins?: PeerPins;
}

/** A participant's public keys as this device first saw them. */
export interface PeerKeys {
  boxPublicKey: string;
  signPublicKey: string;
}

/** Storage of the participants' pinned keys, by user id. */
export interface PeerPins {
  read(userId: string): PeerKeys | null;
  write(userId: string, keys: PeerKeys): void;
}

export type PinVerdict = "none" | "new" | "same" | "changed";

/**
 * Pins a participant's keys the first time they are seen; later sightings
 * compare. A participant without both keys has nothing to pin.
 */
export function checkPeerPin(pins: PeerPins | undefined, p: Pick<Participant, "userId" | "boxPublicKey" | "signPublicKey">): PinVerdict {
  if (!p.boxPublicKey || !p.signPublicKey) return "none";
  if (!pins) return "new";
  const pinned = pins.read(p.userId);
  if (!pinned) {
    pins.write(p.userId, { boxPublicKey: p.boxPublicKey, signPublicKey: p.signPublicKey });
    return "new";
  }
  return pinned.boxPublicKey === p.boxPublicKey && pinned.signPublicKey === p.signPublicKey ? "same" : "changed";
}

/** A participant whose listed keys differ from the ones pinned here, with both. */
export interface ChangedKeys {
  participant: Participant;
  pinned: PeerKeys;
}

/**
 * The roster without the participants whose keys changed since this device
 * pinned them (pinning those it sees for the first time), and the changed
 * ones apart. What a swapped key signed is not trusted and nothing is sealed
 * to it until the person accepts the new keys.
 */
export function pinnedRoster(roster: Roster, pins: PeerPins | undefined): { roster: Roster; changed: ChangedKeys[] } {
  const kept: Participant[] = [];
  const changed: ChangedKeys[] = [];
  for (const p of roster.participants ?? []) {
    if (checkPeerPin(pins, p) === "changed") changed.push({ participant: p, pinned: pins!.read(p.userId)! });
    else kept.push(p);
  }
  return { roster: { ...roster, participants: kept }, changed };
}

/** Re-pins a participant's keys after the person compared the new code and accepted it. */
export function acceptPeerKeys(pins: PeerPins, userId: string, keys: PeerKeys): void {
  pins.write(userId, { boxPublicKey: keys.boxPublicKey, signPublicKey: keys.signPublicKey });
}

export const KEY_CHANGED_MESSAGE =
  "This workspace's encryption key changed unexpectedly on this device. If you weren't told to expect this, contact the workspace owner before continuing.";

export type ResolvedKey = { kind: "ready"; wsKey: Uint8Array } | { kind: "waiting" };

const NO_PARTICIPANT = "Workspace-key grant was signed by a key that belongs to no participant of this workspace.";
const NO_ORG_PARTICIPANT = "Org-key grant was signed by a key that belongs to no participant.";
const NO_ENCRYPTION = "This member has not set up encryption yet.";
export const KEYS_CHANGED = "This member's security code changed. Compare the new code with them and accept it before granting.";

/** Every signing key on the roster, former participants' included: what they signed before they left still verifies. */
export function rosterSignKeys(roster: Roster): Set<string> {
  const set = new Set<string>();
  for (const p of roster.participants ?? []) if (p.signPublicKey) set.add(p.signPublicKey);
  return set;
}

export async function isParticipantSigner(api: KeyService, workspaceId: string, signPub: string): Promise<boolean> {
  return rosterSignKeys(await api.listWorkspaceKeys(workspaceId)).has(signPub);
}

/**
 * A grant is only as good as its granter: a valid signature by someone who is
 * not on the roster (anyone can make a key pair) must not hand us a key. A
 * device that has accepted no key for the workspace yet takes one only from a
 * current participant: a former one (or their stolen identity) could
 * otherwise hand a fresh device a key of the service's choosing. Where a key
 * is pinned, the pin already refuses any other key, so a former participant's
 * old grant of the same key still opens.
 */
export async function openMyGrant(deps: KeyDeviceDeps, workspaceId: string, identity: Identity, grant: string): Promise<Uint8Array> {
  const { wsKey, granterSignPub } = openWorkspaceKeyGrant(identity, grant, workspaceId);
  const { roster } = pinnedRoster(await deps.api.listWorkspaceKeys(workspaceId), deps.peerPins);
  const pinned = deps.hasKeyPin ? await deps.hasKeyPin(workspaceId).catch(() => false) : false;
  const signers = rosterSignKeys(pinned ? roster : { ...roster, participants: roster.participants.filter((p) => p.via !== "former") });
  if (!signers.has(granterSignPub)) throw new Error(NO_PARTICIPANT);
  await deps.pinKey(workspaceId, wsKey);
  return wsKey;
}

export function selfGrant(wsKey: Uint8Array, workspaceId: string, userId: string, identity: Identity): KeyGrantInput {
  return { userId, wrappedKey: makeWorkspaceKeyGrant(wsKey, publicIdentity(identity), workspaceId, identity) };
}

async function selfGrantQuietly(deps: KeyDeviceDeps, wsKey: Uint8Array, workspaceId: string, userId: string, identity: Identity) {
  try {
    await deps.api.putWorkspaceKeyGrants(workspaceId, [selfGrant(wsKey, workspaceId, userId, identity)]);
  } catch (err) {
    (deps.warn ?? console.warn)("[e2ee] self-grant failed (will retry on next open):", err);
  }
}

export async function openLegacyWorkspaceKey(
  deps: KeyDeviceDeps,
  workspaceId: string,
  identity: Identity,
  wrappedKey: string,
  orgId: string,
): Promise<Uint8Array | null> {
  const { grant } = await deps.api.getLegacyOrgGrant(workspaceId);
  if (!grant) return null;
  const opened = openOrgKeyGrant(identity, grant, orgId);
  // A bare sealed box predates signed grants and carries no granter to check.
  if (!opened.legacy && !(await isParticipantSigner(deps.api, workspaceId, opened.granterSignPub!))) {
    throw new Error(NO_ORG_PARTICIPANT);
  }
  return unwrapWorkspaceKey(opened.orgKey, wrappedKey, workspaceId);
}

function statusOf(err: unknown): number | undefined {
  const s = (err as { status?: unknown } | null)?.status;
  return typeof s === "number" ? s : undefined;
}

async function resolveOnline(deps: KeyDeviceDeps, workspaceId: string, userId: string, identity: Identity): Promise<ResolvedKey> {
  const mine = await deps.api.getMyWorkspaceKey(workspaceId);
  if (mine.grant) {
    const wsKey = await openMyGrant(deps, workspaceId, identity, mine.grant);
    await deps.cacheKey(workspaceId, wsKey);
    return { kind: "ready", wsKey };
  }
  if (!mine.keyExists) {
    const wsKey = newSymmetricKey();
    try {
      // `mint` makes the service refuse a second first key, so racing devices end with one.
      await deps.api.putWorkspaceKeyGrants(workspaceId, [selfGrant(wsKey, workspaceId, userId, identity)], { mint: true });
    } catch (err) {
      if (statusOf(err) !== 409) throw err;
      const again = await deps.api.getMyWorkspaceKey(workspaceId);
      if (!again.grant) return { kind: "waiting" };
      const won = await openMyGrant(deps, workspaceId, identity, again.grant);
      await deps.cacheKey(workspaceId, won);
      return { kind: "ready", wsKey: won };
    }
    await deps.pinKey(workspaceId, wsKey);
    await deps.cacheKey(workspaceId, wsKey);
    return { kind: "ready", wsKey };
  }
  if (mine.wrappedKey && mine.orgId) {
    const wsKey = await openLegacyWorkspaceKey(deps, workspaceId, identity, mine.wrappedKey, mine.orgId);
    if (wsKey) {
      await deps.pinKey(workspaceId, wsKey);
      await deps.cacheKey(workspaceId, wsKey);
      void selfGrantQuietly(deps, wsKey, workspaceId, userId, identity);
      return { kind: "ready", wsKey };
    }
  }
  return { kind: "waiting" };
}

/**
 * The workspace key for this person: ready with the key, waiting for someone
 * to grant it, or the failure. The cached key answers offline and whenever the
 * service cannot be asked.
 */
export async function resolveWorkspaceKey(deps: KeyDeviceDeps, workspaceId: string, userId: string, identity: Identity): Promise<ResolvedKey> {
  if (!deps.isOnline()) {
    const cached = await deps.loadCachedKey(workspaceId).catch(() => null);
    if (cached) return { kind: "ready", wsKey: cached };
  }
  try {
    return await resolveOnline(deps, workspaceId, userId, identity);
  } catch (err) {
    const cached = await deps.loadCachedKey(workspaceId).catch(() => null);
    if (cached) return { kind: "ready", wsKey: cached };
    throw err;
  }
}

/**
 * The explicit grant to everyone waiting (the person asked for it): every
 * current participant who has keys, no grant, and keys this device has not
 * seen change. With `automatic` it grants nobody: the roster is the service's
 * word, and on its own it admits no one (see `grantAdmittedInvitees`).
 */
export async function grantKeyToParticipants(
  api: KeyService,
  workspaceId: string,
  wsKey: Uint8Array,
  identity: Identity,
  automatic: boolean,
  pins?: PeerPins,
): Promise<number> {
  if (automatic) return 0;
  const { roster } = pinnedRoster(await api.listWorkspaceKeys(workspaceId), pins);
  const grants: KeyGrantInput[] = [];
  for (const p of roster.participants ?? []) {
    if (p.via === "former" || p.hasGrant || !p.boxPublicKey || !p.signPublicKey) continue;
    const recipient: PublicIdentity = { boxPublicKey: p.boxPublicKey, signPublicKey: p.signPublicKey };
    grants.push({ userId: p.userId, wrappedKey: makeWorkspaceKeyGrant(wsKey, recipient, workspaceId, identity) });
  }
  if (grants.length === 0) return 0;
  const res = await api.putWorkspaceKeyGrants(workspaceId, grants);
  return res?.stored ?? 0;
}

/** What the automatic grant pass reads from the workspace document. */
export interface AdmissionRecords {
  invitations: readonly InvitationRecord[];
  /** The document's policy, or null where no admin has written one. */
  docAutoGrant: boolean | null;
}

export interface AdmissionResult {
  stored: number;
  /** Invitation ids now used, by the participant they admitted: the caller marks them in the document. */
  used: Map<string, string[]>;
}

/**
 * The automatic grant: only to a participant who accepted an invitation this
 * workspace recorded in its own document, and only while both the document
 * and the service say automatic. The service's answers narrow it at every
 * step: the invitee it names must be on the roster as a current participant
 * with the same keys it gave for the address, keys this device has not seen
 * change. Each record admits one participant; once used (or found already
 * granted) it admits nobody else.
 */
export async function grantAdmittedInvitees(
  api: KeyService,
  workspaceId: string,
  wsKey: Uint8Array,
  identity: Identity,
  records: AdmissionRecords,
  opts: { pins?: PeerPins; now?: number; onlyEmail?: string } = {},
): Promise<AdmissionResult> {
  const used = new Map<string, string[]>();
  const want = opts.onlyEmail ? normalizeInviteEmail(opts.onlyEmail) : null;
  const open = openInvitations(records.invitations, opts.now ?? Date.now()).filter((r) => !want || r.email === want);
  if (open.length === 0) return { stored: 0, used };
  const full = await api.listWorkspaceKeys(workspaceId);
  if (!automaticGrantAllowed(records.docAutoGrant, full.autoGrant)) return { stored: 0, used };
  const { roster } = pinnedRoster(full, opts.pins);
  const byEmail = new Map<string, string[]>();
  for (const r of open) byEmail.set(r.email, [...(byEmail.get(r.email) ?? []), r.invitationId]);
  const grants: KeyGrantInput[] = [];
  const granted: Array<[string, string[]]> = [];
  for (const [email, ids] of byEmail) {
    let inv: Awaited<ReturnType<KeyService["getInviteeKey"]>>;
    try {
      inv = await api.getInviteeKey(workspaceId, email);
    } catch {
      continue;
    }
    if (!inv?.found || !inv.userId || !inv.boxPublicKey || !inv.signPublicKey) continue;
    // Not on the roster yet: the invitee has not accepted; a later pass looks again.
    const p = roster.participants.find((x) => x.userId === inv.userId && x.via !== "former");
    if (!p || p.boxPublicKey !== inv.boxPublicKey || p.signPublicKey !== inv.signPublicKey) continue;
    if (granted.some(([u]) => u === p.userId)) continue;
    if (p.hasGrant) {
      used.set(p.userId, [...(used.get(p.userId) ?? []), ...ids]);
      continue;
    }
    grants.push({ userId: p.userId, wrappedKey: makeWorkspaceKeyGrant(wsKey, { boxPublicKey: p.boxPublicKey, signPublicKey: p.signPublicKey }, workspaceId, identity) });
    granted.push([p.userId, ids]);
  }
  if (grants.length === 0) return { stored: 0, used };
  const res = await api.putWorkspaceKeyGrants(workspaceId, grants);
  for (const [userId, ids] of granted) used.set(userId, [...(used.get(userId) ?? []), ...ids]);
  return { stored: res?.stored ?? 0, used };
}

export async function grantKeyToMember(
  api: KeyService,
  workspaceId: string,
  wsKey: Uint8Array,
  participant: { userId: string; boxPublicKey?: string | null; signPublicKey?: string | null },
  identity: Identity,
  pins?: PeerPins,
): Promise<number> {
  if (!participant.boxPublicKey || !participant.signPublicKey) throw new Error(NO_ENCRYPTION);
  if (checkPeerPin(pins, participant) === "changed") throw new Error(KEYS_CHANGED);
  const recipient = { boxPublicKey: participant.boxPublicKey, signPublicKey: participant.signPublicKey };
  const res = await api.putWorkspaceKeyGrants(workspaceId, [
    { userId: participant.userId, wrappedKey: makeWorkspaceKeyGrant(wsKey, recipient, workspaceId, identity) },
  ]);
  return res?.stored ?? 0;
}

/**
 * Grants one invitee the key on its own: only when the workspace document
 * holds an open invitation record for the address and both policies are
 * automatic (the rules of `grantAdmittedInvitees`). Null when this device
 * holds no identity or no key to grant.
 */
export async function autoGrantInvitee(
  deps: KeyDeviceDeps,
  workspaceId: string,
  userId: string,
  email: string,
  loadIdentity: (userId: string) => Promise<Identity | null>,
  records: AdmissionRecords,
): Promise<AdmissionResult | null> {
  const identity = await loadIdentity(userId);
  if (!identity) return null;
  const resolved = await resolveWorkspaceKey(deps, workspaceId, userId, identity);
  if (resolved.kind !== "ready") return null;
  return grantAdmittedInvitees(deps.api, workspaceId, resolved.wsKey, identity, records, { pins: deps.peerPins, onlyEmail: email });
}

/** Whether two keys are the same bytes (a background revalidation compares the cached key with the service's). */
export function sameKey(a: Uint8Array | null | undefined, b: Uint8Array | null | undefined): boolean {
  return !!a && !!b && bytesEqual(a, b);
}
