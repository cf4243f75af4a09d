// Who the workspace admits, kept where the service cannot write: in the
// workspace document, which travels sealed under the workspace key and signed
// by the participant who changed it. Two maps beside "fileMeta":
//
// - "invitations": invitation id → {email, invitationId, invitedAt, invitedBy,
//   grantedTo?}, written by the admin's device that sent the invitation.
//   Granting on its own goes only to a participant who matches one of these.
// - "encryptionPolicy": {autoGrant, setBy, setAt}, written by the admin who
//   changes the policy, next to the service's copy of it.
//
// Devices that predate these maps ignore them; documents that predate them
// hold neither, which admits nobody on its own and reads the policy as the
// service's.

import * as Y from 'yjs';

export const INVITATIONS_KEY = 'invitations';
export const ENCRYPTION_POLICY_KEY = 'encryptionPolicy';

/** As long as the service keeps an invitation open: an older record admits nobody any more. */
export const INVITATION_LIFETIME_MS = 7 * 24 * 3600 * 1000;

export interface InvitationRecord {
  invitationId: string;
  email: string;
  invitedAt: number;
  invitedBy: string;
  /** The participant this invitation admitted; once set it admits nobody else. */
  grantedTo?: string;
}

export function normalizeInviteEmail(email: string): string {
  return email.trim().toLowerCase();
}

function invitationsMap(doc: Y.Doc): Y.Map<unknown> {
  return doc.getMap(INVITATIONS_KEY);
}

function policyMap(doc: Y.Doc): Y.Map<unknown> {
  return doc.getMap(ENCRYPTION_POLICY_KEY);
}

function plain(v: unknown): Record<string, unknown> | null {
  if (v instanceof Y.Map) return v.toJSON() as Record<string, unknown>;
  if (v && typeof v === 'object' && !Array.isArray(v)) return v as Record<string, unknown>;
  return null;
}

function asRecord(id: string, v: unknown): InvitationRecord | null {
  const o = plain(v);
  if (!o) return null;
  const { email, invitedAt, invitedBy, grantedTo } = o;
  if (typeof email !== 'string' || !email.includes('@')) return null;
  if (typeof invitedAt !== 'number' || !Number.isFinite(invitedAt)) return null;
  if (typeof invitedBy !== 'string') return null;
  return {
    invitationId: id,
    email: normalizeInviteEmail(email),
    invitedAt,
    invitedBy,
    ...(typeof grantedTo === 'string' && grantedTo ? { grantedTo } : {}),
  };
}

/** Every well-formed invitation record; malformed values are skipped, never trusted. */
export function readInvitations(doc: Y.Doc): InvitationRecord[] {
  const out: InvitationRecord[] = [];
  for (const [id, v] of invitationsMap(doc).entries()) {
    const r = asRecord(id, v);
    if (r) out.push(r);
  }
  return out;
}

/** How far ahead of this device's clock an inviter's clock may run before its record counts as made up. */
const CLOCK_SKEW_MS = 10 * 60 * 1000;

/**
 * The records that may still admit someone: not yet used and younger than an
 * invitation lives. A record dated well ahead of this clock would live longer
 * than its invitation, so it admits nobody.
 */
export function openInvitations(records: readonly InvitationRecord[], now: number): InvitationRecord[] {
  return records.filter((r) => !r.grantedTo && r.invitedAt <= now + CLOCK_SKEW_MS && now - r.invitedAt < INVITATION_LIFETIME_MS);
}

export function recordInvitation(doc: Y.Doc, rec: Omit<InvitationRecord, 'grantedTo'>): void {
  const value = { email: normalizeInviteEmail(rec.email), invitationId: rec.invitationId, invitedAt: rec.invitedAt, invitedBy: rec.invitedBy };
  doc.transact(() => invitationsMap(doc).set(rec.invitationId, value));
}

/** Marks the records as used by this participant, so a later roster cannot reuse them for someone else. */
export function markInvitationsGranted(doc: Y.Doc, invitationIds: readonly string[], userId: string): void {
  const map = invitationsMap(doc);
  doc.transact(() => {
    for (const id of invitationIds) {
      const cur = asRecord(id, map.get(id));
      if (!cur || cur.grantedTo) continue;
      map.set(id, { email: cur.email, invitationId: id, invitedAt: cur.invitedAt, invitedBy: cur.invitedBy, grantedTo: userId });
    }
  });
}

/** Drops the unused records of an address (a cancelled invitation admits nobody). */
export function removeInvitationsFor(doc: Y.Doc, email: string): void {
  const want = normalizeInviteEmail(email);
  const map = invitationsMap(doc);
  const gone = readInvitations(doc).filter((r) => r.email === want && !r.grantedTo);
  if (gone.length === 0) return;
  doc.transact(() => {
    for (const r of gone) map.delete(r.invitationId);
  });
}

/** The document's policy: true (automatic), false (manual approval), or null when no admin has written one. */
export function readDocAutoGrant(doc: Y.Doc): boolean | null {
  const v = policyMap(doc).get('autoGrant');
  return typeof v === 'boolean' ? v : null;
}

export function writeDocAutoGrant(doc: Y.Doc, autoGrant: boolean, setBy: string, now = Date.now()): void {
  const map = policyMap(doc);
  doc.transact(() => {
    map.set('autoGrant', autoGrant);
    map.set('setBy', setBy);
    map.set('setAt', now);
  });
}

/**
 * Whether a device may grant on its own: only when the service and the
 * document both say automatic. A document without a policy reads as the
 * service's, so older workspaces behave as before; the service's answer can
 * only narrow what the document allows.
 */
export function automaticGrantAllowed(docAutoGrant: boolean | null, serviceAutoGrant: unknown): boolean {
  return serviceAutoGrant === true && (docAutoGrant ?? true) === true;
}
