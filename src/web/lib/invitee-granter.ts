// The automatic grant while an admin has a workspace open: an invitee who
// accepted an invitation this workspace recorded in its document gets the key
// within seconds, without a reload. Accepting happens on the service's page,
// which changes nothing the program would see, so while an invitation record
// is still open the roster is read again every few seconds; a change of the
// records or the policy in the document starts a pass at once.

import { useEffect } from 'react';
import type * as Y from 'yjs';
import type { Identity } from '../../shared/crypto.ts';
import type { AdmissionRecords, AdmissionResult } from '../../shared/e2ee-client.ts';
import {
  ENCRYPTION_POLICY_KEY,
  INVITATIONS_KEY,
  markInvitationsGranted,
  openInvitations,
  readDocAutoGrant,
  readInvitations,
} from '../../shared/workspace-access.ts';
import { loadIdentity } from './key-store.ts';
import { grantAdmittedInvitees } from './workspace-keys.ts';

export const INVITEE_POLL_MS = 3000;

export interface InviteeGranterDeps {
  loadIdentity(userId: string): Promise<Identity | null>;
  grant(workspaceId: string, key: Uint8Array, identity: Identity, records: AdmissionRecords): Promise<AdmissionResult>;
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export const webInviteeGranterDeps: InviteeGranterDeps = {
  loadIdentity,
  grant: (w, k, i, r) => grantAdmittedInvitees(w, k, i, r),
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** Reads the document's records and marks the ones a pass used. */
export function admissionRecords(doc: Y.Doc): AdmissionRecords {
  return { invitations: readInvitations(doc), docAutoGrant: readDocAutoGrant(doc) };
}

export function applyUsed(doc: Y.Doc, result: AdmissionResult | null): void {
  if (!result) return;
  for (const [userId, ids] of result.used) markInvitationsGranted(doc, ids, userId);
}

/**
 * One workspace's automatic grant passes, one at a time. A pass asked for
 * while one runs runs once more after it. Polls only while the document holds
 * an open invitation and does not say manual approval.
 */
export class InviteeGranter {
  private stopped = false;
  private ready = false;
  private running = false;
  private again = false;
  private timer: unknown = null;
  private unobserve: (() => void) | null = null;

  constructor(
    private readonly workspaceId: string,
    private readonly doc: Y.Doc,
    private readonly key: Uint8Array,
    private readonly userId: string,
    private readonly deps: InviteeGranterDeps = webInviteeGranterDeps,
    /**
     * Resolves once the document holds this device's copy and what the
     * service had of it. Before that, an invitation record written here
     * could stand in a document that does not yet hold the admin's manual
     * approval, and the service's word alone would decide.
     */
    private readonly docReady: Promise<void> = Promise.resolve(),
  ) {}

  start(): void {
    const invitations = this.doc.getMap(INVITATIONS_KEY);
    const policy = this.doc.getMap(ENCRYPTION_POLICY_KEY);
    const kick = () => void this.pass();
    invitations.observe(kick);
    policy.observe(kick);
    this.unobserve = () => {
      invitations.unobserve(kick);
      policy.unobserve(kick);
    };
    void this.docReady.then(() => {
      this.ready = true;
      void this.pass();
    });
  }

  private wantsPoll(): boolean {
    if (readDocAutoGrant(this.doc) === false) return false;
    return openInvitations(readInvitations(this.doc), this.deps.now()).length > 0;
  }

  private schedule(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
    if (this.stopped || !this.wantsPoll()) return;
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      void this.pass();
    }, INVITEE_POLL_MS);
  }

  /** Resolves when this pass (and any it was asked to repeat) has ended; failures wait for the next one. */
  async pass(): Promise<void> {
    if (this.stopped || !this.ready) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    try {
      do {
        this.again = false;
        const records = admissionRecords(this.doc);
        if (records.docAutoGrant === false || openInvitations(records.invitations, this.deps.now()).length === 0) continue;
        const identity = await this.deps.loadIdentity(this.userId);
        if (!identity || this.stopped) break;
        try {
          const result = await this.deps.grant(this.workspaceId, this.key, identity, records);
          if (!this.stopped) applyUsed(this.doc, result);
        } catch {
          /* the service is unreachable or refused: the next pass tries again */
        }
      } while (this.again && !this.stopped);
    } finally {
      this.running = false;
      this.schedule();
    }
  }

  stop(): void {
    this.stopped = true;
    this.unobserve?.();
    this.unobserve = null;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
  }
}

/**
 * Runs the passes while the workspace is open with its key on an admin's
 * device, once its document has read this device's copy (`whenCaughtUp`
 * non-null) and then caught up with the service.
 */
export function useInviteeGranter(
  workspaceId: string,
  doc: Y.Doc,
  key: Uint8Array | null,
  userId: string | null,
  isAdmin: boolean,
  deps: InviteeGranterDeps = webInviteeGranterDeps,
  whenCaughtUp: (() => Promise<void>) | null = () => Promise.resolve(),
): void {
  useEffect(() => {
    if (!key || !userId || !isAdmin || !whenCaughtUp) return;
    const g = new InviteeGranter(workspaceId, doc, key, userId, deps, whenCaughtUp());
    g.start();
    return () => g.stop();
  }, [workspaceId, doc, key, userId, isAdmin, deps, whenCaughtUp]);
}
