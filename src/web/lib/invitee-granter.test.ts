import { describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import type { Identity } from '../../shared/crypto.ts';
import type { AdmissionRecords, AdmissionResult } from '../../shared/e2ee-client.ts';
import { readInvitations, recordInvitation, writeDocAutoGrant } from '../../shared/workspace-access.ts';
import { INVITEE_POLL_MS, InviteeGranter, type InviteeGranterDeps } from './invitee-granter.ts';

const NOW = 1_800_000_000_000;
const ME = {} as Identity;

/** A granter over a fake clock; `accepted` is who the pretend service admits by now. */
function world(opts: { identity?: Identity | null; docReady?: Promise<void> } = {}) {
  const doc = new Y.Doc();
  const timers: Array<{ fn: () => void; ms: number } | null> = [];
  const seen: AdmissionRecords[] = [];
  const accepted = new Set<string>();
  const deps: InviteeGranterDeps = {
    loadIdentity: async () => (opts.identity === undefined ? ME : opts.identity),
    grant: vi.fn(async (_w: string, _k: Uint8Array, _i: Identity, records: AdmissionRecords): Promise<AdmissionResult> => {
      seen.push(records);
      const used = new Map<string, string[]>();
      for (const r of records.invitations) if (!r.grantedTo && accepted.has(r.email)) used.set(`u:${r.email}`, [r.invitationId]);
      return { stored: used.size, used };
    }),
    now: () => NOW,
    setTimer: (fn, ms) => timers.push({ fn, ms }) - 1,
    clearTimer: (h) => void (timers[h as number] = null),
  };
  const g = new InviteeGranter('w', doc, new Uint8Array(32), 'alice', deps, opts.docReady);
  const pending = () => timers.filter((t) => t !== null);
  const fire = async () => {
    const i = timers.findIndex((t) => t !== null);
    const t = timers[i]!;
    timers[i] = null;
    t.fn();
    await flush();
  };
  return { doc, g, deps, seen, accepted, pending, fire };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const invite = (doc: Y.Doc, email: string) => recordInvitation(doc, { invitationId: `inv-${email}`, email, invitedAt: NOW - 1000, invitedBy: 'alice' });

describe('the open workspace grants its recorded invitees as they accept', () => {
  it('polls while an invitation is open and stops once it is used', async () => {
    const w = world();
    invite(w.doc, 'bo@x.test');
    w.g.start();
    await flush();
    expect(w.deps.grant).toHaveBeenCalledTimes(1);
    expect(w.pending()).toEqual([expect.objectContaining({ ms: INVITEE_POLL_MS })]);
    // Bo accepts on the service's page: the next poll grants him.
    w.accepted.add('bo@x.test');
    await w.fire();
    expect(readInvitations(w.doc)[0].grantedTo).toBe('u:bo@x.test');
    expect(w.pending()).toEqual([]);
    w.g.stop();
  });

  it('asks nothing of the service without an open record, and starts a pass the moment one is written', async () => {
    const w = world();
    w.g.start();
    await flush();
    expect(w.deps.grant).not.toHaveBeenCalled();
    expect(w.pending()).toEqual([]);
    invite(w.doc, 'cy@x.test');
    await flush();
    expect(w.deps.grant).toHaveBeenCalledTimes(1);
    expect(w.seen[0].invitations.map((r) => r.email)).toEqual(['cy@x.test']);
    w.g.stop();
  });

  it.each([
    ['the copy brings manual approval', false, 0],
    ['the copy says nothing of the policy', null, 1],
  ] as const)('waits for the document to hold its copy before a pass: %s', async (_name, policy, grants) => {
    let ready = () => {};
    const w = world({ docReady: new Promise<void>((r) => (ready = r)) });
    // An invitation written while the document has not read this device's copy yet.
    invite(w.doc, 'finn@x.test');
    w.g.start();
    await flush();
    expect(w.deps.grant).not.toHaveBeenCalled();
    if (policy !== null) writeDocAutoGrant(w.doc, policy, 'alice');
    await flush();
    expect(w.deps.grant).not.toHaveBeenCalled();
    ready();
    await flush();
    expect(w.deps.grant).toHaveBeenCalledTimes(grants);
    w.g.stop();
  });

  it('grants and polls nothing while the document says manual approval', async () => {
    const w = world();
    invite(w.doc, 'bo@x.test');
    writeDocAutoGrant(w.doc, false, 'alice');
    w.g.start();
    await flush();
    expect(w.deps.grant).not.toHaveBeenCalled();
    expect(w.pending()).toEqual([]);
    // Turned back to automatic: a pass runs at once.
    writeDocAutoGrant(w.doc, true, 'alice');
    await flush();
    expect(w.deps.grant).toHaveBeenCalledTimes(1);
    expect(w.seen[0].docAutoGrant).toBe(true);
    w.g.stop();
  });

  it('does nothing without the identity on this device, and nothing after stop', async () => {
    const locked = world({ identity: null });
    invite(locked.doc, 'bo@x.test');
    locked.g.start();
    await flush();
    expect(locked.deps.grant).not.toHaveBeenCalled();
    locked.g.stop();

    const w = world();
    invite(w.doc, 'bo@x.test');
    w.g.start();
    await flush();
    w.g.stop();
    expect(w.pending()).toEqual([]);
    invite(w.doc, 'cy@x.test');
    await flush();
    expect(w.deps.grant).toHaveBeenCalledTimes(1);
  });

  it('a failed pass waits for the next poll', async () => {
    const w = world();
    invite(w.doc, 'bo@x.test');
    vi.mocked(w.deps.grant).mockRejectedValueOnce(new Error('503: down'));
    w.g.start();
    await flush();
    expect(w.pending()).toHaveLength(1);
    w.accepted.add('bo@x.test');
    await w.fire();
    expect(readInvitations(w.doc)[0].grantedTo).toBe('u:bo@x.test');
    w.g.stop();
  });
});
