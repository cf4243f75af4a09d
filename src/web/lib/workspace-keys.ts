// The web client's side of workspace keys: the shared resolution and grant
// logic bound to the REST client, the device key store, the key pins and the
// webview's network state; and the warm-up pass after sign-in that resolves
// every workspace's key and refreshes its trusted signers.

import { useEffect } from "react";
import type { Identity } from "../../shared/crypto";
import * as keys from "../../shared/e2ee-client";
import type { AdmissionRecords, AdmissionResult, KeyDeviceDeps, KeyService, Participant, ResolvedKey } from "../../shared/e2ee-client";
import { apiClient } from "./api";
import { cacheWorkspaceKey, loadCachedWorkspaceKey, loadIdentity } from "./key-store";
import { hasWorkspaceKeyPin, pinWorkspaceKey, trustedSignKeys, webPeerPins, writeTrustedSigners } from "./trust";

export type { ResolvedKey, Participant };

export interface WebKeyService extends KeyService {
  listWorkspaces(): Promise<Array<{ id: string }>>;
  revokeWorkspaceKeyGrant(workspaceId: string, userId: string): Promise<unknown>;
}

export interface WebKeyDeps extends KeyDeviceDeps {
  api: WebKeyService;
  loadIdentity(userId: string): Promise<Identity | null>;
}

export function isOnline(): boolean {
  return typeof navigator === "undefined" || navigator.onLine !== false;
}

/** The real dependencies; tests pass their own service, cache and pins instead. */
export function webKeyDeps(api: WebKeyService = apiClient): WebKeyDeps {
  return {
    api,
    isOnline,
    loadCachedKey: loadCachedWorkspaceKey,
    cacheKey: cacheWorkspaceKey,
    pinKey: pinWorkspaceKey,
    hasKeyPin: hasWorkspaceKeyPin,
    peerPins: webPeerPins,
    loadIdentity,
  };
}

export function resolveWorkspaceKey(workspaceId: string, userId: string, identity: Identity, deps: WebKeyDeps = webKeyDeps()): Promise<ResolvedKey> {
  return keys.resolveWorkspaceKey(deps, workspaceId, userId, identity);
}

export function grantKeyToParticipants(
  workspaceId: string,
  wsKey: Uint8Array,
  identity: Identity,
  automatic: boolean,
  deps: WebKeyDeps = webKeyDeps(),
): Promise<number> {
  return keys.grantKeyToParticipants(deps.api, workspaceId, wsKey, identity, automatic, deps.peerPins);
}

export function grantKeyToMember(
  workspaceId: string,
  wsKey: Uint8Array,
  participant: Pick<Participant, "userId" | "boxPublicKey" | "signPublicKey">,
  identity: Identity,
  deps: WebKeyDeps = webKeyDeps(),
): Promise<number> {
  return keys.grantKeyToMember(deps.api, workspaceId, wsKey, participant, identity, deps.peerPins);
}

export function autoGrantInvitee(
  workspaceId: string,
  userId: string,
  email: string,
  records: AdmissionRecords,
  deps: WebKeyDeps = webKeyDeps(),
): Promise<AdmissionResult | null> {
  return keys.autoGrantInvitee(deps, workspaceId, userId, email, deps.loadIdentity, records);
}

export function grantAdmittedInvitees(
  workspaceId: string,
  wsKey: Uint8Array,
  identity: Identity,
  records: AdmissionRecords,
  deps: WebKeyDeps = webKeyDeps(),
): Promise<AdmissionResult> {
  return keys.grantAdmittedInvitees(deps.api, workspaceId, wsKey, identity, records, { pins: deps.peerPins });
}

export async function revokeWorkspaceKeyGrant(workspaceId: string, userId: string, deps: WebKeyDeps = webKeyDeps()): Promise<void> {
  await deps.api.revokeWorkspaceKeyGrant(workspaceId, userId);
}

/** One step of the warm-up: resolve (making the first key where there is none), then cache the roster's signing keys. */
export async function warmWorkspaceKey(workspaceId: string, userId: string, identity: Identity, deps: WebKeyDeps = webKeyDeps()): Promise<void> {
  await keys.resolveWorkspaceKey(deps, workspaceId, userId, identity).catch(() => undefined);
  try {
    writeTrustedSigners(workspaceId, trustedSignKeys(await deps.api.listWorkspaceKeys(workspaceId), deps.peerPins));
  } catch {
    /* the next open loads the roster again */
  }
}

export const WARM_UP_DELAY_MS = 3000;

/**
 * Starts the warm-up for a signed-in person and gives its stop function. The
 * workspaces are resolved strictly one after another; the pass stops before
 * the next workspace once stopped. It grants nothing to others.
 */
export function startWorkspaceKeyWarmer(userId: string, deps: WebKeyDeps = webKeyDeps(), delayMs = WARM_UP_DELAY_MS): () => void {
  let stopped = false;
  const timer = setTimeout(async () => {
    try {
      const identity = await deps.loadIdentity(userId);
      if (!identity || stopped) return;
      const list = await deps.api.listWorkspaces();
      for (const ws of list ?? []) {
        if (stopped) return;
        if (ws && typeof ws.id === "string") await warmWorkspaceKey(ws.id, userId, identity, deps);
      }
    } catch {
      // A failed workspace list ends the pass; the next sign-in or open tries again.
    }
  }, delayMs);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

/** The route component's warm-up: restarts for a new user id and stops when the component ends. */
export function WorkspaceKeyWarmer({ userId }: { userId: string | null | undefined }): null {
  useEffect(() => {
    if (!userId) return;
    return startWorkspaceKeyWarmer(userId);
  }, [userId]);
  return null;
}
