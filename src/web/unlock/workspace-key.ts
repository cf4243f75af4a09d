// The workspace key gate: the key of one workspace on this device, resolved
// from the cache or the person's grant, or the wait for an admin to grant it.
// `WorkspaceKeyRunner` is the machine; `useWorkspaceKey` runs one per caller.

import { useEffect, useRef, useState } from 'react';
import { bytesEqual, identityLabel, initCrypto, publicIdentity, type Identity } from '../../shared/crypto.ts';
import { apiClient } from '../lib/api.ts';
import { loadCachedWorkspaceKey, loadIdentity } from '../lib/key-store.ts';
import type { IdentityRecord } from '../lib/passphrase.ts';
import { isOnline, resolveWorkspaceKey, type ResolvedKey } from '../lib/workspace-keys.ts';
import { retryUntilReady } from './retry.ts';

export type WorkspaceKeyStatus = 'loading' | 'ready' | 'waiting-for-grant' | 'error';

export interface WorkspaceKeyState {
  status: WorkspaceKeyStatus;
  wsKey: Uint8Array | null;
  fingerprint: string;
  message: string | null;
}

export const INITIAL_KEY_STATE: WorkspaceKeyState = { status: 'loading', wsKey: null, fingerprint: '', message: null };

export const NO_WORKSPACE_MESSAGE = 'No workspace to unlock.';
export const LOCKED_MESSAGE = 'Encryption is locked. Reload to unlock.';
export const OFFLINE_NO_IDENTITY_MESSAGE = "You're offline. Reconnect once to unlock encryption on this device.";
export const OFFLINE_NO_KEY_MESSAGE = "You're offline. Open this workspace online once to make it available offline.";
export const WAITING_FOR_GRANT_MESSAGE =
  "You're set up. An admin of this workspace needs to approve your access, and we've let them know; they just need to open the workspace. This screen unlocks on its own once they do, so you can close it and come back.";
export const REVALIDATION_FAILED_LOG = '[e2ee] background workspace-key revalidation failed';

export interface VerifiedIdentityDeps {
  initCrypto(): Promise<void>;
  loadIdentity(userId: string): Promise<Identity | null>;
  getMyIdentity(): Promise<{ identity: IdentityRecord | null }>;
  isOnline(): boolean;
}

const verifiedIdentityDeps: VerifiedIdentityDeps = {
  initCrypto,
  loadIdentity,
  getMyIdentity: () => apiClient.getMyIdentity(),
  isOnline,
};

/** The identity on this device, as long as the service still holds the same box key. */
export async function loadVerifiedIdentity(userId: string, deps: VerifiedIdentityDeps = verifiedIdentityDeps): Promise<Identity | null> {
  await deps.initCrypto();
  const local = await deps.loadIdentity(userId);
  if (!local) return null;
  if (!deps.isOnline()) return local;
  let record: IdentityRecord | null;
  try {
    record = (await deps.getMyIdentity()).identity;
  } catch {
    return local;
  }
  if (!record || record.boxPublicKey !== publicIdentity(local).boxPublicKey) return null;
  return local;
}

export interface WorkspaceKeyDeps {
  loadVerifiedIdentity(userId: string): Promise<Identity | null>;
  loadCachedKey(workspaceId: string): Promise<Uint8Array | null>;
  resolve(workspaceId: string, userId: string, identity: Identity): Promise<ResolvedKey>;
  grant(workspaceId: string, key: Uint8Array, identity: Identity): Promise<unknown>;
  isOnline(): boolean;
  retry(attempt: () => Promise<Uint8Array | null>, onReady: (key: Uint8Array) => void): () => void;
  log(message: string, ...rest: unknown[]): void;
}

export const webWorkspaceKeyDeps: WorkspaceKeyDeps = {
  loadVerifiedIdentity: (u) => loadVerifiedIdentity(u),
  loadCachedKey: loadCachedWorkspaceKey,
  resolve: (w, u, i) => resolveWorkspaceKey(w, u, i),
  // The roster alone admits nobody: the automatic grant runs where the
  // workspace document is (the open session's invitee granter), since the
  // invitations and the policy it follows live there.
  grant: async () => 0,
  isOnline,
  retry: (attempt, onReady) => retryUntilReady(attempt, onReady),
  log: (m, ...rest) => console.warn(m, ...rest),
};

function messageOf(err: unknown): string | null {
  if (err instanceof Error && err.message) return err.message;
  return typeof err === 'string' && err ? err : null;
}

export class WorkspaceKeyRunner {
  state: WorkspaceKeyState = INITIAL_KEY_STATE;
  private run = 0;
  private stopRetry: (() => void) | null = null;

  constructor(
    private readonly deps: WorkspaceKeyDeps,
    private readonly publish: (state: WorkspaceKeyState) => void,
  ) {}

  private set(next: WorkspaceKeyState, run: number) {
    if (run !== this.run) return;
    this.state = next;
    this.publish(next);
  }

  private halt() {
    this.stopRetry?.();
    this.stopRetry = null;
  }

  async update(workspaceId: string | null, userId: string | null): Promise<void> {
    const run = ++this.run;
    this.halt();
    if (!workspaceId || !userId) {
      this.set({ ...INITIAL_KEY_STATE, status: 'error', message: NO_WORKSPACE_MESSAGE }, run);
      return;
    }
    this.set(INITIAL_KEY_STATE, run);
    const live = () => run === this.run;
    let fingerprint = '';
    try {
      const identity = await this.deps.loadVerifiedIdentity(userId);
      if (!live()) return;
      if (!identity) {
        const message = this.deps.isOnline() ? LOCKED_MESSAGE : OFFLINE_NO_IDENTITY_MESSAGE;
        this.set({ ...INITIAL_KEY_STATE, status: 'error', message }, run);
        return;
      }
      fingerprint = identityLabel(publicIdentity(identity).boxPublicKey);
      const becomeReady = (wsKey: Uint8Array) => {
        this.set({ status: 'ready', wsKey, fingerprint, message: null }, run);
        if (live()) void this.deps.grant(workspaceId, wsKey, identity).catch(() => undefined);
      };

      if (this.deps.isOnline()) {
        const cached = await this.deps.loadCachedKey(workspaceId);
        if (!live()) return;
        if (cached) {
          becomeReady(cached);
          void this.revalidate(workspaceId, userId, identity, cached, fingerprint, run);
          return;
        }
      }

      const resolved = await this.deps.resolve(workspaceId, userId, identity);
      if (!live()) return;
      if (resolved.kind === 'ready') {
        becomeReady(resolved.wsKey);
        return;
      }
      this.set({ status: 'waiting-for-grant', wsKey: null, fingerprint, message: WAITING_FOR_GRANT_MESSAGE }, run);
      this.stopRetry = this.deps.retry(
        async () => {
          const r = await this.deps.resolve(workspaceId, userId, identity);
          return r.kind === 'ready' ? r.wsKey : null;
        },
        (key) => {
          if (live()) becomeReady(key);
        },
      );
    } catch (err) {
      if (!live()) return;
      const message = this.deps.isOnline() ? messageOf(err) : OFFLINE_NO_KEY_MESSAGE;
      this.set({ status: 'error', wsKey: null, fingerprint, message }, run);
    }
  }

  private async revalidate(
    workspaceId: string,
    userId: string,
    identity: Identity,
    cached: Uint8Array,
    fingerprint: string,
    run: number,
  ) {
    try {
      const r = await this.deps.resolve(workspaceId, userId, identity);
      if (r.kind === 'ready' && !bytesEqual(r.wsKey, cached)) {
        this.set({ status: 'ready', wsKey: r.wsKey, fingerprint, message: null }, run);
      }
    } catch (err) {
      if (this.deps.isOnline()) this.deps.log(REVALIDATION_FAILED_LOG, workspaceId, err);
    }
  }

  dispose(): void {
    this.run++;
    this.halt();
  }
}

export function useWorkspaceKey(
  workspaceId: string | null | undefined,
  userId: string | null | undefined,
  deps: WorkspaceKeyDeps = webWorkspaceKeyDeps,
): WorkspaceKeyState {
  const [state, setState] = useState<WorkspaceKeyState>(INITIAL_KEY_STATE);
  const runnerRef = useRef<WorkspaceKeyRunner | null>(null);
  if (!runnerRef.current) runnerRef.current = new WorkspaceKeyRunner(deps, setState);
  useEffect(() => {
    const runner = runnerRef.current!;
    void runner.update(workspaceId ?? null, userId ?? null);
    return () => runner.dispose();
  }, [workspaceId, userId]);
  return state;
}
