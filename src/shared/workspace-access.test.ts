import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import {
  ENCRYPTION_POLICY_KEY,
  INVITATION_LIFETIME_MS,
  INVITATIONS_KEY,
  automaticGrantAllowed,
  markInvitationsGranted,
  openInvitations,
  readDocAutoGrant,
  readInvitations,
  recordInvitation,
  removeInvitationsFor,
  writeDocAutoGrant,
} from './workspace-access.ts';

function sync(from: Y.Doc, to: Y.Doc) {
  Y.applyUpdate(to, Y.encodeStateAsUpdate(from));
}

describe('invitation records', () => {
  it('travel with the document and read back normalised', () => {
    const a = new Y.Doc();
    recordInvitation(a, { invitationId: 'i1', email: ' Bo@Example.COM ', invitedAt: 1000, invitedBy: 'alice' });
    const b = new Y.Doc();
    sync(a, b);
    expect(readInvitations(b)).toEqual([{ invitationId: 'i1', email: 'bo@example.com', invitedAt: 1000, invitedBy: 'alice' }]);
  });

  it('skip values that are not well-formed records', () => {
    const doc = new Y.Doc();
    const map = doc.getMap(INVITATIONS_KEY);
    map.set('no-email', { invitedAt: 1, invitedBy: 'a' });
    map.set('not-an-address', { email: 'bo', invitedAt: 1, invitedBy: 'a' });
    map.set('no-time', { email: 'bo@x.test', invitedBy: 'a' });
    map.set('text', 'bo@x.test');
    map.set('list', ['bo@x.test']);
    map.set('good', { email: 'cy@x.test', invitedAt: 5, invitedBy: 'a', grantedTo: '' });
    expect(readInvitations(doc)).toEqual([{ invitationId: 'good', email: 'cy@x.test', invitedAt: 5, invitedBy: 'a' }]);
  });

  it.each([
    ['fresh', { invitedAt: 1_000 }, true],
    ['just inside its lifetime', { invitedAt: 10_000 + 1_000 - INVITATION_LIFETIME_MS + 1 }, true],
    ['past its lifetime', { invitedAt: 11_000 - INVITATION_LIFETIME_MS }, false],
    ['dated far in the future', { invitedAt: 11_000 + 3_600_000 }, false],
    ['used', { invitedAt: 1_000, grantedTo: 'bo' }, false],
  ])('an invitation %s is open: %s', (_name, over, open) => {
    const rec = { invitationId: 'i', email: 'bo@x.test', invitedBy: 'a', ...over };
    expect(openInvitations([rec], 11_000)).toHaveLength(open ? 1 : 0);
  });

  it('once used, a record admits nobody else, and marking it again keeps the first participant', () => {
    const doc = new Y.Doc();
    recordInvitation(doc, { invitationId: 'i1', email: 'bo@x.test', invitedAt: 1, invitedBy: 'a' });
    markInvitationsGranted(doc, ['i1', 'missing'], 'bo-id');
    markInvitationsGranted(doc, ['i1'], 'someone-else');
    expect(readInvitations(doc)).toEqual([{ invitationId: 'i1', email: 'bo@x.test', invitedAt: 1, invitedBy: 'a', grantedTo: 'bo-id' }]);
  });

  it('a cancelled invitation drops its unused records of that address only', () => {
    const doc = new Y.Doc();
    recordInvitation(doc, { invitationId: 'i1', email: 'bo@x.test', invitedAt: 1, invitedBy: 'a' });
    recordInvitation(doc, { invitationId: 'i2', email: 'bo@x.test', invitedAt: 2, invitedBy: 'a' });
    recordInvitation(doc, { invitationId: 'i3', email: 'cy@x.test', invitedAt: 3, invitedBy: 'a' });
    markInvitationsGranted(doc, ['i1'], 'bo-id');
    removeInvitationsFor(doc, 'BO@x.test');
    expect(readInvitations(doc).map((r) => r.invitationId).sort()).toEqual(['i1', 'i3']);
  });
});

describe('the approval policy in the document', () => {
  it('reads null in an older document, then what the admin wrote, on every device', () => {
    const a = new Y.Doc();
    expect(readDocAutoGrant(a)).toBeNull();
    writeDocAutoGrant(a, false, 'alice', 42);
    const b = new Y.Doc();
    sync(a, b);
    expect(readDocAutoGrant(b)).toBe(false);
    expect(b.getMap(ENCRYPTION_POLICY_KEY).toJSON()).toEqual({ autoGrant: false, setBy: 'alice', setAt: 42 });
  });

  it('ignores a value that is not a boolean', () => {
    const doc = new Y.Doc();
    doc.getMap(ENCRYPTION_POLICY_KEY).set('autoGrant', 'yes');
    expect(readDocAutoGrant(doc)).toBeNull();
  });

  it.each([
    [null, true, true],
    [null, false, false],
    [true, true, true],
    [true, false, false],
    [false, true, false],
    [false, false, false],
    [null, undefined, false],
    [true, 'true', false],
  ])('document %s and service %s: automatic %s', (doc, service, allowed) => {
    expect(automaticGrantAllowed(doc as boolean | null, service)).toBe(allowed);
  });
});
