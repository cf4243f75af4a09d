// The identity gate: whether this device holds the person's encryption
// identity, and the actions that create, unlock or recover it. The machine is
// plain code driven by `update` and the actions, so its transitions can be
// checked without React; `useIdentity` is its thin React face.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { initCrypto, publicIdentity, type Identity } from '../../shared/crypto.ts';
import { apiClient, errorText } from '../lib/api.ts';
import { forgetIdentity, loadIdentity } from '../lib/key-store.ts';
import {
  LOCKED_AFTER_INACTIVITY,
  createIdentity,
  envelopeOf,
  recoverWithRecoveryKey,
  startAutoLock,
  unlockWithPassphrase,
  type Envelope,
  type IdentityRecord,
} from '../lib/passphrase.ts';
import { isOnline } from '../lib/workspace-keys.ts';

export type IdentityStatus = 'loading' | 'ready' | 'needs-setup' | 'needs-unlock' | 'error';

export interface IdentityState {
  status: IdentityStatus;
  message: string | null;
  recoveryKey: string | null;
  busy: boolean;
}

export interface IdentityActions {
  submitPassphrase(passphrase: string): Promise<void>;
  submitRecoveryKey(recoveryKey: string, newPassphrase: string): Promise<void>;
  forgotPassphrase(): void;
  dismissRecoveryKey(): void;
  /** Runs the check again after it failed or did not finish. */
  retry(): void;
}

export type IdentityGate = IdentityState & IdentityActions;

export const OFFLINE_IDENTITY_MESSAGE = "You're offline. Reconnect once to unlock encryption on this device.";
export const KEY_CHANGED_ELSEWHERE_MESSAGE = 'Your encryption key changed on another device. Enter your passphrase.';
export const REKEY_MESSAGE =
  'Re-keying: choose a new passphrase. A teammate then re-grants access (solo users need the recovery key; old data is otherwise unrecoverable).';
export const NO_IDENTITY_MESSAGE = 'No encryption identity is set up.';
export const CHECK_STUCK_MESSAGE = 'Checking your encryption identity is taking too long.';

/** How long the check may take before the person is offered a retry instead of "Checking…". */
export const IDENTITY_CHECK_TIMEOUT_MS = 10_000;

export const INITIAL_IDENTITY_STATE: IdentityState = { status: 'loading', message: null, recoveryKey: null, busy: false };

export interface IdentityDeps {
  initCrypto(): Promise<void>;
  loadIdentity(userId: string): Promise<Identity | null>;
  forgetIdentity(userId: string): Promise<void>;
  getMyIdentity(): Promise<{ identity: IdentityRecord | null }>;
  createIdentity(userId: string, passphrase: string, expected: string | null): Promise<{ envelope: Envelope; recoveryKey: string }>;
  unlockWithPassphrase(userId: string, envelope: Envelope, passphrase: string): Promise<unknown>;
  recoverWithRecoveryKey(userId: string, envelope: Envelope, recoveryKey: string, newPassphrase: string): Promise<{ envelope: Envelope }>;
  isOnline(): boolean;
}

// `satisfies` keeps the calls' own result types, so the workspace gate can build on these.
export const webIdentityDeps = {
  initCrypto,
  loadIdentity,
  forgetIdentity,
  getMyIdentity: () => apiClient.getMyIdentity(),
  createIdentity: (u, p, e) => createIdentity(u, p, e),
  unlockWithPassphrase: (u, env, p) => unlockWithPassphrase(u, env, p),
  recoverWithRecoveryKey: (u, env, k, p) => recoverWithRecoveryKey(u, env, k, p),
  isOnline,
} satisfies IdentityDeps;

function failureMessage(err: unknown): string | null {
  return err instanceof Error && err.message ? err.message : typeof err === 'string' && err ? err : null;
}

export class IdentityMachine {
  state: IdentityState = INITIAL_IDENTITY_STATE;
  private run = 0;
  private userId: string | null = null;
  private enabled = false;
  private envelope: Envelope | null = null;
  private mode: 'setup' | 'unlock' = 'setup';

  constructor(
    private readonly deps: IdentityDeps,
    private readonly publish: (state: IdentityState) => void,
  ) {}

  private set(next: Partial<IdentityState>, run?: number) {
    if (run !== undefined && run !== this.run) return;
    this.state = { ...this.state, ...next };
    this.publish(this.state);
  }

  async update(userId: string | null, enabled: boolean): Promise<void> {
    const run = ++this.run;
    this.userId = userId;
    this.enabled = enabled;
    this.envelope = null;
    this.mode = 'setup';
    if (!enabled) {
      this.set({ ...INITIAL_IDENTITY_STATE, status: 'ready' });
      return;
    }
    this.set(INITIAL_IDENTITY_STATE);
    if (!userId) return;
    // A check that neither finishes nor fails must not leave the person on
    // "Checking…": they get the error with its retry. Nothing is given up, so
    // a late answer of this run still moves the gate on.
    const stuck = setTimeout(() => {
      if (run === this.run && this.state.status === 'loading') this.set({ status: 'error', message: CHECK_STUCK_MESSAGE }, run);
    }, IDENTITY_CHECK_TIMEOUT_MS);
    try {
      await this.check(userId, run);
    } finally {
      clearTimeout(stuck);
    }
  }

  private async check(userId: string, run: number): Promise<void> {
    const live = () => run === this.run;
    let local: Identity | null;
    try {
      await this.deps.initCrypto();
      local = await this.deps.loadIdentity(userId);
    } catch (err) {
      if (live()) this.fail(err, run);
      return;
    }
    if (!live()) return;
    // The fields are all set: a late answer replaces the message of a check that took too long.
    if (local) {
      this.set({ status: 'ready', message: null }, run);
      void this.checkInBackground(userId, local, run);
      return;
    }
    try {
      const { identity: record } = await this.deps.getMyIdentity();
      if (!live()) return;
      if (!record) {
        await this.deps.forgetIdentity(userId);
        if (!live()) return;
        this.mode = 'setup';
        this.set({ status: 'needs-setup', message: null }, run);
      } else {
        this.envelope = envelopeOf(record);
        this.mode = 'unlock';
        this.set({ status: 'needs-unlock', message: null }, run);
      }
    } catch (err) {
      if (live()) this.fail(err, run);
    }
  }

  private fail(err: unknown, run: number) {
    this.set({ status: 'error', message: this.deps.isOnline() ? failureMessage(err) : OFFLINE_IDENTITY_MESSAGE }, run);
  }

  private async checkInBackground(userId: string, local: Identity, run: number) {
    let record: IdentityRecord | null;
    try {
      record = (await this.deps.getMyIdentity()).identity;
    } catch {
      return;
    }
    if (run !== this.run || !record) return;
    this.envelope = envelopeOf(record);
    if (record.boxPublicKey === publicIdentity(local).boxPublicKey) return;
    await this.deps.forgetIdentity(userId);
    if (run !== this.run) return;
    this.mode = 'unlock';
    this.set({ status: 'needs-unlock', message: KEY_CHANGED_ELSEWHERE_MESSAGE }, run);
  }

  private async envelopeForUnlock(): Promise<Envelope> {
    if (this.envelope) return this.envelope;
    const { identity } = await this.deps.getMyIdentity();
    if (!identity) throw new Error(NO_IDENTITY_MESSAGE);
    this.envelope = envelopeOf(identity);
    return this.envelope;
  }

  private async act(work: (userId: string) => Promise<Partial<IdentityState>>) {
    const userId = this.userId;
    if (!userId) return;
    const run = this.run;
    this.set({ busy: true, message: null });
    try {
      const next = await work(userId);
      this.set({ ...next, busy: false }, run);
    } catch (err) {
      this.set({ busy: false, message: errorText(err) }, run);
    }
  }

  submitPassphrase = (passphrase: string): Promise<void> => {
    if (!this.userId || !passphrase) return Promise.resolve();
    return this.act(async (userId) => {
      if (this.mode === 'setup') {
        const made = await this.deps.createIdentity(userId, passphrase, this.envelope?.boxPublicKey ?? null);
        this.envelope = made.envelope;
        this.mode = 'unlock';
        // The gate stays closed until the person has saved the recovery key.
        return { recoveryKey: made.recoveryKey };
      }
      const envelope = await this.envelopeForUnlock();
      await this.deps.unlockWithPassphrase(userId, envelope, passphrase);
      return { status: 'ready' };
    });
  };

  submitRecoveryKey = (recoveryKey: string, newPassphrase: string): Promise<void> => {
    if (!this.userId || !recoveryKey || !newPassphrase) return Promise.resolve();
    return this.act(async (userId) => {
      const envelope = await this.envelopeForUnlock();
      const done = await this.deps.recoverWithRecoveryKey(userId, envelope, recoveryKey, newPassphrase);
      this.envelope = done.envelope;
      return { status: 'ready' };
    });
  };

  forgotPassphrase = (): void => {
    const userId = this.userId;
    if (!userId) return;
    void this.deps.forgetIdentity(userId).catch(() => undefined);
    // The kept envelope stays: the new identity replaces exactly the record that was read.
    this.mode = 'setup';
    this.set({ status: 'needs-setup', recoveryKey: null, message: REKEY_MESSAGE });
  };

  dismissRecoveryKey = (): void => {
    this.set({ recoveryKey: null, status: 'ready' });
  };

  retry = (): void => {
    void this.update(this.userId, this.enabled);
  };

  /** Auto-lock ran out: the identity leaves the device until the passphrase is entered again. */
  lock = (): void => {
    const userId = this.userId;
    if (!userId) return;
    void this.deps.forgetIdentity(userId).catch(() => undefined);
    this.mode = 'unlock';
    this.set({ status: 'needs-unlock', message: LOCKED_AFTER_INACTIVITY });
  };

  dispose(): void {
    this.run++;
  }
}

export function useIdentity(
  userId: string | null | undefined,
  enabled: boolean,
  autoLockMinutes = 0,
  deps: IdentityDeps = webIdentityDeps,
): IdentityGate {
  const [state, setState] = useState<IdentityState>(INITIAL_IDENTITY_STATE);
  const machineRef = useRef<IdentityMachine | null>(null);
  if (!machineRef.current) machineRef.current = new IdentityMachine(deps, setState);
  const machine = machineRef.current;

  useEffect(() => {
    void machine.update(userId ?? null, enabled);
  }, [machine, userId, enabled]);

  useEffect(() => () => machine.dispose(), [machine]);

  const ready = state.status === 'ready' && enabled;
  useEffect(() => {
    if (!ready || autoLockMinutes <= 0 || typeof window === 'undefined') return;
    return startAutoLock(autoLockMinutes, machine.lock);
  }, [ready, autoLockMinutes, machine]);

  const submitPassphrase = useCallback((p: string) => machine.submitPassphrase(p), [machine]);
  const submitRecoveryKey = useCallback((k: string, p: string) => machine.submitRecoveryKey(k, p), [machine]);
  return useMemo(
    () => ({
      ...state,
      submitPassphrase,
      submitRecoveryKey,
      forgotPassphrase: machine.forgotPassphrase,
      dismissRecoveryKey: machine.dismissRecoveryKey,
      retry: machine.retry,
    }),
    [state, submitPassphrase, submitRecoveryKey, machine],
  );
}
