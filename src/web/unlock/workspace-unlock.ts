// Both gates in one state, for the diagnostics page: it asks the service for
// the identity first, then resolves the workspace key itself after every
// create, unlock or recovery, and can change the passphrase in place.

import { useEffect, useMemo, useRef, useState } from 'react';
import { identityLabel, publicIdentity, type Identity } from '../../shared/crypto.ts';
import { errorText } from '../lib/api.ts';
import { changeIdentityPassphrase, envelopeOf, type Envelope } from '../lib/passphrase.ts';
import { resolveWorkspaceKey, type ResolvedKey } from '../lib/workspace-keys.ts';
import { OFFLINE_IDENTITY_MESSAGE, webIdentityDeps, type IdentityDeps, type IdentityStatus } from './identity.ts';
import { retryUntilReady } from './retry.ts';
import { NO_WORKSPACE_MESSAGE, WAITING_FOR_GRANT_MESSAGE } from './workspace-key.ts';

export type UnlockStatus = IdentityStatus | 'waiting-for-grant';

export interface WorkspaceUnlockState {
  status: UnlockStatus;
  key: Uint8Array | null;
  fingerprint: string;
  message: string | null;
  recoveryKey: string | null;
  busy: boolean;
}

export const INITIAL_UNLOCK_STATE: WorkspaceUnlockState = { status: 'loading', key: null, fingerprint: '', message: null, recoveryKey: null, busy: false };
export const MISSING_ENVELOPE = 'missing identity envelope';
export const UNLOCK_REKEY_MESSAGE =
  'Re-keying: choose a new passphrase. An admin then re-grants access (solo users need the recovery key; old data is otherwise unrecoverable).';
export const PASSPHRASE_CHANGED = 'Passphrase changed.';

export interface WorkspaceUnlockDeps extends IdentityDeps {
  createIdentity(userId: string, passphrase: string, expected: string | null): Promise<{ identity: Identity; envelope: Envelope; recoveryKey: string }>;
  unlockWithPassphrase(userId: string, envelope: Envelope, passphrase: string): Promise<Identity>;
  recoverWithRecoveryKey(userId: string, envelope: Envelope, recoveryKey: string, newPassphrase: string): Promise<{ identity: Identity; envelope: Envelope }>;
  changeIdentityPassphrase(userId: string, envelope: Envelope, current: string, next: string): Promise<Envelope>;
  resolve(workspaceId: string, userId: string, identity: Identity): Promise<ResolvedKey>;
  retry(attempt: () => Promise<Uint8Array | null>, onReady: (key: Uint8Array) => void): () => void;
}

export const webUnlockDeps: WorkspaceUnlockDeps = {
  ...webIdentityDeps,
  changeIdentityPassphrase: (u, env, c, n) => changeIdentityPassphrase(u, env, c, n),
  resolve: (w, u, i) => resolveWorkspaceKey(w, u, i),
  retry: (attempt, onReady) => retryUntilReady(attempt, onReady),
};

export class WorkspaceUnlockMachine {
  state: WorkspaceUnlockState = INITIAL_UNLOCK_STATE;
  private run = 0;
  private workspaceId: string | null = null;
  private userId: string | null = null;
  private envelope: Envelope | null = null;
  private mode: 'setup' | 'unlock' = 'setup';
  private recordRead = false;
  private stopRetry: (() => void) | null = null;

  constructor(
    private readonly deps: WorkspaceUnlockDeps,
    private readonly publish: (s: WorkspaceUnlockState) => void,
  ) {}

  private set(next: Partial<WorkspaceUnlockState>, run = this.run) {
    if (run !== this.run) return;
    this.state = { ...this.state, ...next };
    this.publish(this.state);
  }

  private halt() {
    this.stopRetry?.();
    this.stopRetry = null;
  }

  async update(workspaceId: string | null, userId: string | null, enabled: boolean): Promise<void> {
    const run = ++this.run;
    this.halt();
    this.workspaceId = workspaceId;
    this.userId = userId;
    this.envelope = null;
    this.mode = 'setup';
    this.recordRead = false;
    this.set(INITIAL_UNLOCK_STATE, run);
    if (!enabled) return;
    if (!workspaceId || !userId) {
      this.set({ status: 'error', message: NO_WORKSPACE_MESSAGE }, run);
      return;
    }
    try {
      await this.deps.initCrypto();
      const { identity: record } = await this.deps.getMyIdentity();
      if (run !== this.run) return;
      this.recordRead = true;
      if (!record) {
        await this.deps.forgetIdentity(userId);
        if (run !== this.run) return;
        this.set({ status: 'needs-setup' }, run);
        return;
      }
      this.envelope = envelopeOf(record);
      this.mode = 'unlock';
      const local = await this.deps.loadIdentity(userId);
      if (run !== this.run) return;
      if (local && publicIdentity(local).boxPublicKey === record.boxPublicKey) {
        await this.resolveKey(local, run);
        return;
      }
      this.set({ status: 'needs-unlock' }, run);
    } catch (err) {
      if (run !== this.run) return;
      this.set({ status: 'error', message: this.deps.isOnline() ? errorText(err, '') || null : OFFLINE_IDENTITY_MESSAGE }, run);
    }
  }

  private async resolveKey(identity: Identity, run: number) {
    const fingerprint = identityLabel(publicIdentity(identity).boxPublicKey);
    const { workspaceId, userId } = this;
    if (!workspaceId || !userId) return;
    const r = await this.deps.resolve(workspaceId, userId, identity);
    if (run !== this.run) return;
    if (r.kind === 'ready') {
      this.set({ status: 'ready', key: r.wsKey, fingerprint, message: null }, run);
      return;
    }
    this.set({ status: 'waiting-for-grant', key: null, fingerprint, message: WAITING_FOR_GRANT_MESSAGE }, run);
    this.halt();
    this.stopRetry = this.deps.retry(
      async () => {
        const next = await this.deps.resolve(workspaceId, userId, identity);
        return next.kind === 'ready' ? next.wsKey : null;
      },
      (key) => this.set({ status: 'ready', key, fingerprint, message: null }, run),
    );
  }

  /** Runs one action; an identity it yields is then used to resolve the key. */
  private async act(work: (userId: string) => Promise<{ identity?: Identity; patch?: Partial<WorkspaceUnlockState> }>) {
    const userId = this.userId;
    if (!userId) return;
    const run = this.run;
    this.set({ busy: true, message: null }, run);
    try {
      if (!this.recordRead) throw new Error(MISSING_ENVELOPE);
      const out = await work(userId);
      if (run !== this.run) return;
      this.set({ ...out.patch, busy: false }, run);
      if (out.identity) await this.resolveKey(out.identity, run);
    } catch (err) {
      this.set({ busy: false, message: errorText(err) }, run);
    }
  }

  private need(): Envelope {
    if (!this.envelope) throw new Error(MISSING_ENVELOPE);
    return this.envelope;
  }

  submitPassphrase = (passphrase: string): Promise<void> => {
    if (!passphrase) return Promise.resolve();
    return this.act(async (userId) => {
      if (this.mode === 'setup') {
        const made = await this.deps.createIdentity(userId, passphrase, this.envelope?.boxPublicKey ?? null);
        this.envelope = made.envelope;
        this.mode = 'unlock';
        return { identity: made.identity, patch: { recoveryKey: made.recoveryKey } };
      }
      return { identity: await this.deps.unlockWithPassphrase(userId, this.need(), passphrase) };
    });
  };

  submitRecoveryKey = (recoveryKey: string, newPassphrase: string): Promise<void> => {
    if (!recoveryKey || !newPassphrase) return Promise.resolve();
    return this.act(async (userId) => {
      const done = await this.deps.recoverWithRecoveryKey(userId, this.need(), recoveryKey, newPassphrase);
      this.envelope = done.envelope;
      return { identity: done.identity };
    });
  };

  changePassphrase = (current: string, next: string): Promise<void> =>
    this.act(async (userId) => {
      this.envelope = await this.deps.changeIdentityPassphrase(userId, this.need(), current, next);
      return { patch: { message: PASSPHRASE_CHANGED } };
    });

  forgotPassphrase = (): void => {
    const userId = this.userId;
    if (!userId) return;
    this.halt();
    void this.deps.forgetIdentity(userId).catch(() => undefined);
    this.mode = 'setup';
    this.set({ status: 'needs-setup', key: null, recoveryKey: null, message: UNLOCK_REKEY_MESSAGE });
  };

  dismissRecoveryKey = (): void => {
    this.set({ recoveryKey: null });
  };

  dispose(): void {
    this.run++;
    this.halt();
  }
}

export function useWorkspaceUnlock(
  workspaceId: string | null | undefined,
  userId: string | null | undefined,
  enabled: boolean,
  deps: WorkspaceUnlockDeps = webUnlockDeps,
) {
  const [state, setState] = useState<WorkspaceUnlockState>(INITIAL_UNLOCK_STATE);
  const ref = useRef<WorkspaceUnlockMachine | null>(null);
  if (!ref.current) ref.current = new WorkspaceUnlockMachine(deps, setState);
  const m = ref.current;
  useEffect(() => {
    void m.update(workspaceId ?? null, userId ?? null, enabled);
    return () => m.dispose();
  }, [m, workspaceId, userId, enabled]);
  return useMemo(
    () => ({
      ...state,
      submitPassphrase: m.submitPassphrase,
      submitRecoveryKey: m.submitRecoveryKey,
      changePassphrase: m.changePassphrase,
      forgotPassphrase: m.forgotPassphrase,
      dismissRecoveryKey: m.dismissRecoveryKey,
    }),
    [state, m],
  );
}
