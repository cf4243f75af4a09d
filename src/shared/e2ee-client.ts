// How a device obtains a workspace's key and hands it on: resolution from the
// caller's grant (making the first key when the workspace has none), grants to
// waiting participants, and the roster that says whose keys may grant and sign.
// Transport, caches and pins are passed in, so the web client and the tools
// run the same logic over their own service client and storage.

import { type Identity, type PublicIdentity, bytesEqual, newSymmetricKey, publicIdentity } from "./crypto";
import { makeWorkspaceKeyGrant, openOrgKeyGrant, openWorkspaceKeyGrant, unwrapWorkspaceKey } from "./e2ee-keys";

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
}

export type ResolvedKey = { kind: "ready"; wsKey: Uint8Array } | { kind: "waiting" };

const NO_PARTICIPANT = "Workspace-key grant was signed by a key that belongs to no participant of this workspace.";
const NO_ORG_PARTICIPANT = "Org-key grant was signed by a key that belongs to no participant.";
const NO_ENCRYPTION = "This member has not set up encryption yet.";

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
 * not on the roster (anyone can make a key pair) must not hand us a key.
 */
export async function openMyGrant(deps: KeyDeviceDeps, workspaceId: string, identity: Identity, grant: string): Promise<Uint8Array> {
  const { wsKey, granterSignPub } = openWorkspaceKeyGrant(identity, grant, workspaceId);
  if (!(await isParticipantSigner(deps.api, workspaceId, granterSignPub))) throw new Error(NO_PARTICIPANT);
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

/** Grants the key to every current participant who has keys and no grant; with `automatic`, only where the policy allows. */
export async function grantKeyToParticipants(
  api: KeyService,
  workspaceId: string,
  wsKey: Uint8Array,
  identity: Identity,
  automatic: boolean,
): Promise<number> {
  const roster = await api.listWorkspaceKeys(workspaceId);
  if (automatic && roster.autoGrant === false) return 0;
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

export async function grantKeyToMember(
  api: KeyService,
  workspaceId: string,
  wsKey: Uint8Array,
  participant: { userId: string; boxPublicKey?: string | null; signPublicKey?: string | null },
  identity: Identity,
): Promise<number> {
  if (!participant.boxPublicKey || !participant.signPublicKey) throw new Error(NO_ENCRYPTION);
  const recipient = { boxPublicKey: participant.boxPublicKey, signPublicKey: participant.signPublicKey };
  const res = await api.putWorkspaceKeyGrants(workspaceId, [
    { userId: participant.userId, wrappedKey: makeWorkspaceKeyGrant(wsKey, recipient, workspaceId, identity) },
  ]);
  return res?.stored ?? 0;
}

/** Grants an invitee the key when the policy is automatic and the invitee has published keys. */
export async function autoGrantInvitee(
  deps: KeyDeviceDeps,
  workspaceId: string,
  userId: string,
  email: string,
  loadIdentity: (userId: string) => Promise<Identity | null>,
): Promise<boolean> {
  const roster = await deps.api.listWorkspaceKeys(workspaceId);
  if (roster.autoGrant !== true) return false;
  const invitee = await deps.api.getInviteeKey(workspaceId, email);
  if (!invitee.found || !invitee.userId) return false;
  const identity = await loadIdentity(userId);
  if (!identity) return false;
  const resolved = await resolveWorkspaceKey(deps, workspaceId, userId, identity);
  if (resolved.kind !== "ready") return false;
  await grantKeyToMember(deps.api, workspaceId, resolved.wsKey, { ...invitee, userId: invitee.userId }, identity);
  return true;
}

/** Whether two keys are the same bytes (a background revalidation compares the cached key with the service's). */
export function sameKey(a: Uint8Array | null | undefined, b: Uint8Array | null | undefined): boolean {
  return !!a && !!b && bytesEqual(a, b);
}
