// Whose signatures a workspace accepts, and the pin that notices a workspace
// key changing under this device. The trusted set is the signing keys of the
// roster's current participants, less those of participants whose keys
// changed since this device pinned them: a former participant's key still
// verifies what they wrote in the history, but no longer changes the live
// documents. It is cached per workspace so frames can be checked before the
// roster answers.

import { useCallback, useEffect, useRef, useState } from "react";
import { type Identity, keyPin } from "../../shared/crypto";
import { KEY_CHANGED_MESSAGE, type KeyService, type PeerKeys, type PeerPins, pinnedRoster } from "../../shared/e2ee-client";
import { FormerBounds, currentSignKeys, formerSignKeys } from "../../shared/frame-signers";
import { apiClient } from "./api";
import { loadIdentity } from "./key-store";
import { readPref, writePref } from "./prefs";

export const TRUSTED_PREFIX = "tq:trusted:";
/** The keys this device has seen the roster name as former participants', kept out of the trusted set. */
export const FORMER_PREFIX = "tq:former-signers:";
export const WSPIN_PREFIX = "tq:e2ee:wspin:";
/** A participant's public keys as this device first saw them (the wipes remove every "tq:e2ee:" key). */
export const PEER_PIN_PREFIX = "tq:e2ee:peer:";
export { KEY_CHANGED_MESSAGE };

function readKeySet(prefKey: string): Set<string> | null {
  const text = readPref(prefKey);
  if (text === null) return null;
  try {
    const parsed = JSON.parse(text);
    if (!Array.isArray(parsed)) return null;
    return new Set(parsed.filter((v): v is string => typeof v === "string"));
  } catch {
    return null;
  }
}

/**
 * The cached trusted set, less every key this device has seen named as a
 * former participant: the cache may have been written with the whole roster
 * (by this device before, or by the key warm-up).
 */
export function readTrustedSigners(workspaceId: string): Set<string> | null {
  const set = readKeySet(TRUSTED_PREFIX + workspaceId);
  if (!set) return null;
  for (const k of readFormerSigners(workspaceId)) set.delete(k);
  return set;
}

export function readFormerSigners(workspaceId: string): Set<string> {
  return readKeySet(FORMER_PREFIX + workspaceId) ?? new Set();
}

/** Remembers the roster's former participants (added to what was seen before; a key named current again leaves). */
export function noteFormerSigners(workspaceId: string, former: ReadonlySet<string>, current: ReadonlySet<string>): void {
  const known = readFormerSigners(workspaceId);
  let changed = false;
  for (const k of former) {
    if (known.has(k)) continue;
    known.add(k);
    changed = true;
  }
  for (const k of current) if (known.delete(k)) changed = true;
  if (changed) writePref(FORMER_PREFIX + workspaceId, JSON.stringify([...known]));
}

export function writeTrustedSigners(workspaceId: string, set: ReadonlySet<string>): void {
  writePref(TRUSTED_PREFIX + workspaceId, JSON.stringify([...set]));
}

/** Accepts the key when no pin is stored or the stored pin matches; a different pin means another key was accepted here before. */
export async function checkKeyPin(storageKey: string, key: Uint8Array, message: string): Promise<void> {
  const pin = await keyPin(key);
  const stored = readPref(storageKey);
  if (stored !== null && stored !== pin) throw new Error(message);
  writePref(storageKey, pin);
}

export function pinWorkspaceKey(workspaceId: string, key: Uint8Array): Promise<void> {
  return checkKeyPin(WSPIN_PREFIX + workspaceId, key, KEY_CHANGED_MESSAGE);
}

export async function hasWorkspaceKeyPin(workspaceId: string): Promise<boolean> {
  return readPref(WSPIN_PREFIX + workspaceId) !== null;
}

/** The pinned keys of every participant this device has seen, one local-storage entry each. */
export const webPeerPins: PeerPins = {
  read(userId: string): PeerKeys | null {
    const text = readPref(PEER_PIN_PREFIX + userId);
    if (text === null) return null;
    try {
      const v = JSON.parse(text);
      if (v && typeof v.boxPublicKey === "string" && typeof v.signPublicKey === "string") {
        return { boxPublicKey: v.boxPublicKey, signPublicKey: v.signPublicKey };
      }
    } catch {
      /* a damaged pin reads as none and is written again */
    }
    return null;
  },
  write(userId: string, keys: PeerKeys): void {
    writePref(PEER_PIN_PREFIX + userId, JSON.stringify({ boxPublicKey: keys.boxPublicKey, signPublicKey: keys.signPublicKey }));
  },
};

/** The roster's signing keys this device trusts: a participant whose keys changed since they were pinned adds none. */
export function trustedSignKeys(roster: Parameters<typeof pinnedRoster>[0], pins: PeerPins | undefined = webPeerPins): Set<string> {
  return currentSignKeys(pinnedRoster(roster, pins).roster);
}

// ---- frame authentication -------------------------------------------------

export interface FrameAuth {
  author: Identity;
  trusted: ReadonlySet<string>;
}

export type FormerBoundary = (signerPub: string, wireId: string) => Promise<number> | null;

export interface EncryptionOption {
  key: Uint8Array | null;
  author?: Identity;
  trustedSignKeys?: ReadonlySet<string>;
  refreshTrustedKeys?: () => Promise<ReadonlySet<string>>;
  formerBoundary?: FormerBoundary;
}

/** What the sync client receives: the key alone until this person's frame authentication is known. */
export function encryptionOption(
  key: Uint8Array | null,
  frameAuth: FrameAuth | null,
  refreshTrustedKeys: () => Promise<ReadonlySet<string>>,
  formerBoundary?: FormerBoundary,
): EncryptionOption {
  if (!frameAuth) return { key };
  const option: EncryptionOption = { key, author: frameAuth.author, trustedSignKeys: frameAuth.trusted, refreshTrustedKeys };
  if (formerBoundary) option.formerBoundary = formerBoundary;
  return option;
}

export interface FrameAuthDeps {
  api: Pick<KeyService, "listWorkspaceKeys"> & {
    /** How far a former participant's frames of a document count; without it none of theirs do. */
    formerBoundary?(workspaceId: string, userId: string, wireId: string): Promise<{ seq: number }>;
  };
  loadIdentity(userId: string): Promise<Identity | null>;
  /** The participants' key pins; the device's own by default. */
  pins?: PeerPins;
}

function sameMembers(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a.size !== b.size) return false;
  for (const v of a) if (!b.has(v)) return false;
  return true;
}

/**
 * The state machine behind `useFrameAuth`, free of React so it can be driven
 * directly: `update` starts a run for new inputs (overtaking any run under
 * way), `refresh` reloads the roster for the sync client, `dispose` silences
 * whatever is still running.
 */
export class FrameAuthRunner {
  private run = 0;
  private workspaceId: string | null = null;
  private bounds: FormerBounds | null = null;
  current: FrameAuth | null = null;

  constructor(
    private readonly deps: FrameAuthDeps,
    private readonly publish: (auth: FrameAuth | null) => void,
  ) {}

  private set(auth: FrameAuth | null) {
    this.current = auth;
    this.publish(auth);
  }

  private async rosterLoad(workspaceId: string | null): Promise<Set<string>> {
    if (!workspaceId) return new Set();
    const roster = await this.deps.api.listWorkspaceKeys(workspaceId);
    const current = trustedSignKeys(roster, this.deps.pins ?? webPeerPins);
    noteFormerSigners(workspaceId, formerSignKeys(roster), current);
    if (workspaceId === this.workspaceId) this.boundsFor(workspaceId).learn(roster);
    return current;
  }

  private boundsFor(workspaceId: string): FormerBounds {
    if (!this.bounds) {
      const api = this.deps.api;
      this.bounds = new FormerBounds((userId, wireId) =>
        api.formerBoundary ? api.formerBoundary(workspaceId, userId, wireId) : Promise.resolve({ seq: 0 }),
      );
    }
    return this.bounds;
  }

  /** For the sync client: how far a former participant's frames of a document count (null for anyone else). */
  formerBoundary(signerPub: string, wireId: string): Promise<number> | null {
    return this.bounds?.boundary(signerPub, wireId) ?? null;
  }

  async update(workspaceId: string | null, key: Uint8Array | null, userId: string | null): Promise<void> {
    const run = ++this.run;
    if (workspaceId !== this.workspaceId) this.bounds = null;
    this.workspaceId = workspaceId;
    if (!key || !userId) {
      this.set(null);
      return;
    }
    const live = () => run === this.run;
    const author = await this.deps.loadIdentity(userId).catch(() => null);
    if (!live() || !author) return;
    const cached = workspaceId ? readTrustedSigners(workspaceId) : null;
    if (cached) this.set({ author, trusted: cached });
    let fresh: Set<string> | null = null;
    try {
      fresh = await this.rosterLoad(workspaceId);
    } catch {
      fresh = null;
    }
    if (!live()) return;
    if (fresh) {
      if (workspaceId) writeTrustedSigners(workspaceId, fresh);
      if (!cached || !sameMembers(cached, fresh)) this.set({ author, trusted: fresh });
    } else if (!cached) {
      this.set({ author, trusted: new Set() });
    }
  }

  /** Reloads the roster; a failed fetch rejects to the caller. */
  async refresh(): Promise<ReadonlySet<string>> {
    const workspaceId = this.workspaceId;
    const run = this.run;
    const fresh = await this.rosterLoad(workspaceId);
    if (workspaceId) writeTrustedSigners(workspaceId, fresh);
    if (run === this.run && this.current) this.set({ author: this.current.author, trusted: fresh });
    return fresh;
  }

  dispose(): void {
    this.run++;
  }
}

/** Frame authentication for one workspace, next to its key, for the sync client's encryption option. */
export function useFrameAuth(
  workspaceId: string | null,
  key: Uint8Array | null,
  userId: string | null,
  deps: FrameAuthDeps = { api: apiClient, loadIdentity },
): { frameAuth: FrameAuth | null; refreshTrustedKeys: () => Promise<ReadonlySet<string>>; formerBoundary: FormerBoundary } {
  const [frameAuth, setFrameAuth] = useState<FrameAuth | null>(null);
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const runnerRef = useRef<FrameAuthRunner | null>(null);
  if (!runnerRef.current) {
    runnerRef.current = new FrameAuthRunner(
      {
        api: {
          listWorkspaceKeys: (id) => depsRef.current.api.listWorkspaceKeys(id),
          formerBoundary: (id, user, wire) =>
            depsRef.current.api.formerBoundary ? depsRef.current.api.formerBoundary(id, user, wire) : Promise.resolve({ seq: 0 }),
        },
        loadIdentity: (u) => depsRef.current.loadIdentity(u),
        pins: depsRef.current.pins,
      },
      setFrameAuth,
    );
  }
  useEffect(() => {
    const runner = runnerRef.current!;
    void runner.update(workspaceId, key, userId);
    return () => runner.dispose();
  }, [workspaceId, key, userId]);
  // One stable function per component: the sync client's roster refreshes coalesce on it.
  const refreshTrustedKeys = useCallback(() => runnerRef.current!.refresh(), []);
  const formerBoundary = useCallback<FormerBoundary>((signer, wireId) => runnerRef.current!.formerBoundary(signer, wireId), []);
  return { frameAuth, refreshTrustedKeys, formerBoundary };
}
