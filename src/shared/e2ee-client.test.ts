import { beforeAll, describe, expect, it } from "vitest";
import { type Identity, generateIdentity, initCrypto, newSymmetricKey, publicIdentity, sealKey, toBase64 } from "./crypto";
import { makeOrgKeyGrant, makeWorkspaceKeyGrant, openWorkspaceKeyGrant, wrapWorkspaceKey } from "./e2ee-keys";
import {
  type KeyDeviceDeps,
  type KeyService,
  type Participant,
  type PeerKeys,
  type PeerPins,
  KEYS_CHANGED,
  acceptPeerKeys,
  autoGrantInvitee,
  checkPeerPin,
  grantAdmittedInvitees,
  grantKeyToMember,
  grantKeyToParticipants,
  pinnedRoster,
  resolveWorkspaceKey,
} from "./e2ee-client";
import { INVITATION_LIFETIME_MS, type InvitationRecord } from "./workspace-access";

beforeAll(initCrypto);

class RestError extends Error {
  constructor(public status: number, body: string) {
    super(`${status}: ${body}`);
  }
}

/** One workspace on a pretend service: what the client relies on, and nothing more. */
class FakeWorkspace {
  grants = new Map<string, string>();
  keyExists = false;
  autoGrant = true;
  participants: Participant[] = [];
  legacy: { wrappedKey: string; orgId: string; orgGrants: Map<string, string> } | null = null;
  /** What `getInviteeKey` answers for an address; by default the participant whose user id is the address. */
  invitees = new Map<string, { userId: string; boxPublicKey: string; signPublicKey: string }>();
  requests: string[] = [];
  down = false;
  /** Resolved before a mint is answered, so tests can line two mints up. */
  mintGate: Promise<void> | null = null;

  constructor(public id: string) {}

  join(userId: string, identity: Identity | null, via = "member") {
    this.participants.push({
      userId,
      name: userId,
      ...(identity ? publicIdentity(identity) : {}),
      via,
    });
  }

  clientFor(userId: string): KeyService {
    const check = (what: string) => {
      this.requests.push(what);
      if (this.down) throw new TypeError("fetch failed");
    };
    return {
      getMyWorkspaceKey: async () => {
        check("getMyWorkspaceKey");
        return { grant: this.grants.get(userId) ?? null, keyExists: this.keyExists, ...(this.legacy ? { wrappedKey: this.legacy.wrappedKey, orgId: this.legacy.orgId } : {}) };
      },
      listWorkspaceKeys: async () => {
        check("listWorkspaceKeys");
        return {
          participants: this.participants.map((p) => ({ ...p, hasGrant: this.grants.has(p.userId) })),
          autoGrant: this.autoGrant,
        };
      },
      putWorkspaceKeyGrants: async (_ws, grants, extra) => {
        check("putWorkspaceKeyGrants");
        if (extra?.mint) {
          if (this.mintGate) await this.mintGate;
          if (this.keyExists) throw new RestError(409, '{"error":"key already minted"}');
          this.keyExists = true;
        }
        let stored = 0;
        for (const g of grants) {
          if (!this.participants.some((p) => p.userId === g.userId && p.via !== "former")) continue;
          this.grants.set(g.userId, g.wrappedKey);
          stored++;
        }
        return { stored };
      },
      getLegacyOrgGrant: async () => {
        check("getLegacyOrgGrant");
        return { grant: this.legacy?.orgGrants.get(userId) ?? null };
      },
      getInviteeKey: async (_ws, email) => {
        check("getInviteeKey");
        const named = this.invitees.get(email);
        if (named) return { found: true, ...named };
        const p = this.participants.find((x) => x.userId === email);
        return p ? { found: true, userId: p.userId, boxPublicKey: p.boxPublicKey ?? undefined, signPublicKey: p.signPublicKey ?? undefined } : { found: false };
      },
    };
  }
}

/** A device's pins of the participants' keys, in memory. */
function memoryPeerPins(): PeerPins & { map: Map<string, PeerKeys> } {
  const map = new Map<string, PeerKeys>();
  return { map, read: (u) => map.get(u) ?? null, write: (u, k) => void map.set(u, k) };
}

/** One device of one person: its cache and pins. */
function device(api: KeyService, online = true) {
  const cache = new Map<string, Uint8Array>();
  const pins = new Map<string, string>();
  const peers = memoryPeerPins();
  const warnings: string[] = [];
  const deps: KeyDeviceDeps = {
    hasKeyPin: async (ws) => pins.has(ws),
    peerPins: peers,
    api,
    isOnline: () => online,
    loadCachedKey: async (ws) => cache.get(ws) ?? null,
    cacheKey: async (ws, k) => void cache.set(ws, k),
    pinKey: async (ws, k) => {
      const pin = toBase64(k);
      const had = pins.get(ws);
      if (had && had !== pin) throw new Error("pin changed");
      pins.set(ws, pin);
    },
    warn: (m) => void warnings.push(m),
  };
  return { deps, cache, pins, peers, warnings };
}

describe("resolving a workspace key", () => {
  it("makes the first key for the first participant: minted, pinned, cached, ready", async () => {
    const ws = new FakeWorkspace("w");
    const alice = generateIdentity();
    ws.join("alice", alice);
    const d = device(ws.clientFor("alice"));
    const res = await resolveWorkspaceKey(d.deps, "w", "alice", alice);
    expect(res.kind).toBe("ready");
    const key = (res as { wsKey: Uint8Array }).wsKey;
    expect(ws.keyExists).toBe(true);
    expect(openWorkspaceKeyGrant(alice, ws.grants.get("alice")!, "w").wsKey).toEqual(key);
    expect(d.cache.get("w")).toEqual(key);
    expect(d.pins.get("w")).toBe(toBase64(key));
    // A second resolution opens the stored self grant.
    const again = await resolveWorkspaceKey(d.deps, "w", "alice", alice);
    expect(again).toEqual({ kind: "ready", wsKey: key });
  });

  it("lets two devices of one person that mint at once end with the same key", async () => {
    const ws = new FakeWorkspace("w");
    const alice = generateIdentity();
    ws.join("alice", alice);
    let open!: () => void;
    ws.mintGate = new Promise((r) => (open = r));
    const d1 = device(ws.clientFor("alice"));
    const d2 = device(ws.clientFor("alice"));
    const both = Promise.all([resolveWorkspaceKey(d1.deps, "w", "alice", alice), resolveWorkspaceKey(d2.deps, "w", "alice", alice)]);
    await new Promise((r) => setTimeout(r, 5));
    open();
    const [a, b] = await both;
    expect(a.kind).toBe("ready");
    expect(b).toEqual(a);
  });

  it("makes the second of two people who mint at once wait for a grant", async () => {
    const ws = new FakeWorkspace("w");
    const alice = generateIdentity();
    const bob = generateIdentity();
    ws.join("alice", alice);
    ws.join("bob", bob);
    const a = await resolveWorkspaceKey(device(ws.clientFor("alice")).deps, "w", "alice", alice);
    expect(a.kind).toBe("ready");
    // Bob read "no key" before Alice's mint landed: his own mint gets 409.
    const bobApi = ws.clientFor("bob");
    const stale: KeyService = { ...bobApi, getMyWorkspaceKey: (() => {
      let first = true;
      return async (id: string) => {
        const real = await bobApi.getMyWorkspaceKey(id);
        if (first) {
          first = false;
          return { ...real, keyExists: false };
        }
        return real;
      };
    })() };
    expect(await resolveWorkspaceKey(device(stale).deps, "w", "bob", bob)).toEqual({ kind: "waiting" });
    // Alice's explicit grant then gives Bob her key.
    expect(await grantKeyToParticipants(ws.clientFor("alice"), "w", (a as { wsKey: Uint8Array }).wsKey, alice, false)).toBe(1);
    expect(await resolveWorkspaceKey(device(bobApi).deps, "w", "bob", bob)).toEqual(a);
  });

  it("waits when the workspace has a key and no grant for this person", async () => {
    const ws = new FakeWorkspace("w");
    ws.keyExists = true;
    const bob = generateIdentity();
    ws.join("bob", bob);
    expect(await resolveWorkspaceKey(device(ws.clientFor("bob")).deps, "w", "bob", bob)).toEqual({ kind: "waiting" });
  });

  it.each([
    ["a current participant, on a fresh device", "member", false, true],
    ["a current participant, where the key is pinned", "member", true, true],
    ["a former participant, on a fresh device", "former", false, false],
    ["a former participant, where the same key is pinned", "former", true, true],
    ["nobody on the roster", null, false, false],
  ])("a grant signed by %s is accepted: %s", async (_name, via, pinned, accepted) => {
    const ws = new FakeWorkspace("w");
    const granter = generateIdentity();
    const bob = generateIdentity();
    ws.keyExists = true;
    ws.join("bob", bob);
    if (via) ws.join("granter", granter, via);
    const key = newSymmetricKey();
    ws.grants.set("bob", makeWorkspaceKeyGrant(key, publicIdentity(bob), "w", granter));
    const d = device(ws.clientFor("bob"));
    if (pinned) d.pins.set("w", toBase64(key));
    const res = resolveWorkspaceKey(d.deps, "w", "bob", bob);
    if (accepted) await expect(res).resolves.toEqual({ kind: "ready", wsKey: key });
    else await expect(res).rejects.toThrow("Workspace-key grant was signed by a key that belongs to no participant of this workspace.");
    expect(d.cache.has("w")).toBe(accepted);
  });

  it("refuses a grant whose granter's keys changed since this device pinned them", async () => {
    const ws = new FakeWorkspace("w");
    const alice = generateIdentity();
    const swapped = generateIdentity();
    const bob = generateIdentity();
    ws.keyExists = true;
    ws.join("bob", bob);
    ws.join("alice", swapped);
    const d = device(ws.clientFor("bob"));
    d.peers.write("alice", publicIdentity(alice));
    ws.grants.set("bob", makeWorkspaceKeyGrant(newSymmetricKey(), publicIdentity(bob), "w", swapped));
    await expect(resolveWorkspaceKey(d.deps, "w", "bob", bob)).rejects.toThrow("belongs to no participant");
    expect(d.cache.has("w")).toBe(false);
  });

  it("refuses a key that differs from the one this device pinned", async () => {
    const ws = new FakeWorkspace("w");
    const alice = generateIdentity();
    ws.join("alice", alice);
    ws.keyExists = true;
    const d = device(ws.clientFor("alice"));
    ws.grants.set("alice", makeWorkspaceKeyGrant(newSymmetricKey(), publicIdentity(alice), "w", alice));
    await resolveWorkspaceKey(d.deps, "w", "alice", alice);
    d.cache.clear();
    ws.grants.set("alice", makeWorkspaceKeyGrant(newSymmetricKey(), publicIdentity(alice), "w", alice));
    await expect(resolveWorkspaceKey(d.deps, "w", "alice", alice)).rejects.toThrow("pin changed");
  });

  it("answers from the cache offline without a request, and with the request's error without a cache", async () => {
    const ws = new FakeWorkspace("w");
    const alice = generateIdentity();
    ws.down = true;
    const d = device(ws.clientFor("alice"), false);
    await expect(resolveWorkspaceKey(d.deps, "w", "alice", alice)).rejects.toThrow("fetch failed");
    const key = newSymmetricKey();
    d.cache.set("w", key);
    ws.requests.length = 0;
    expect(await resolveWorkspaceKey(d.deps, "w", "alice", alice)).toEqual({ kind: "ready", wsKey: key });
    expect(ws.requests).toEqual([]);
  });

  it("falls back to the cached key when the service fails while online", async () => {
    const ws = new FakeWorkspace("w");
    const alice = generateIdentity();
    const d = device(ws.clientFor("alice"));
    const key = newSymmetricKey();
    d.cache.set("w", key);
    ws.down = true;
    expect(await resolveWorkspaceKey(d.deps, "w", "alice", alice)).toEqual({ kind: "ready", wsKey: key });
  });
});

describe("legacy organisation keys", () => {
  function legacyWorkspace(orgGrant: (bob: Identity, orgKey: Uint8Array) => string) {
    const ws = new FakeWorkspace("w");
    const bob = generateIdentity();
    ws.join("bob", bob);
    ws.keyExists = true;
    const orgKey = newSymmetricKey();
    const wsKey = newSymmetricKey();
    ws.legacy = { wrappedKey: wrapWorkspaceKey(orgKey, wsKey, "w"), orgId: "org", orgGrants: new Map([["bob", orgGrant(bob, orgKey)]]) };
    return { ws, bob, wsKey };
  }

  it("opens a bare sealed organisation grant and stores a self grant", async () => {
    const { ws, bob, wsKey } = legacyWorkspace((bob, orgKey) => toBase64(sealKey(bob.box.publicKey, orgKey)));
    const res = await resolveWorkspaceKey(device(ws.clientFor("bob")).deps, "w", "bob", bob);
    expect(res).toEqual({ kind: "ready", wsKey });
    await new Promise((r) => setTimeout(r, 0));
    expect(openWorkspaceKeyGrant(bob, ws.grants.get("bob")!, "w").wsKey).toEqual(wsKey);
  });

  it("refuses a signed organisation grant from a non-participant", async () => {
    const outsider = generateIdentity();
    const { ws, bob } = legacyWorkspace((bob, orgKey) => makeOrgKeyGrant(orgKey, publicIdentity(bob), "org", outsider));
    await expect(resolveWorkspaceKey(device(ws.clientFor("bob")).deps, "w", "bob", bob)).rejects.toThrow(
      "Org-key grant was signed by a key that belongs to no participant.",
    );
  });

  it("logs a failed self grant and still answers the key", async () => {
    const { ws, bob, wsKey } = legacyWorkspace((bob, orgKey) => toBase64(sealKey(bob.box.publicKey, orgKey)));
    const api = ws.clientFor("bob");
    const d = device({ ...api, putWorkspaceKeyGrants: async () => Promise.reject(new Error("500: boom")) });
    expect(await resolveWorkspaceKey(d.deps, "w", "bob", bob)).toEqual({ kind: "ready", wsKey });
    await new Promise((r) => setTimeout(r, 0));
    expect(d.warnings).toEqual(["[e2ee] self-grant failed (will retry on next open):"]);
  });
});

describe("granting", () => {
  it("grants, when asked explicitly, every current participant with keys and no grant, and nobody else", async () => {
    const ws = new FakeWorkspace("w");
    const alice = generateIdentity();
    const bob = generateIdentity();
    const carol = generateIdentity();
    ws.join("alice", alice);
    ws.join("bob", bob);
    ws.join("carol", carol, "former");
    ws.join("dave", null);
    const key = newSymmetricKey();
    ws.grants.set("alice", makeWorkspaceKeyGrant(key, publicIdentity(alice), "w", alice));
    expect(await grantKeyToParticipants(ws.clientFor("alice"), "w", key, alice, false)).toBe(1);
    expect([...ws.grants.keys()].sort()).toEqual(["alice", "bob"]);
    expect(openWorkspaceKeyGrant(bob, ws.grants.get("bob")!, "w").wsKey).toEqual(key);
  });

  it.each([
    ["an automatic pass, whatever the roster lists", (ws: FakeWorkspace) => ws.join("b", generateIdentity()), true, []],
    ["an automatic pass under manual approval", (ws: FakeWorkspace) => ((ws.autoGrant = false), ws.join("b", generateIdentity())), true, []],
    ["only former participants and people without keys", (ws: FakeWorkspace) => (ws.join("c", generateIdentity(), "former"), ws.join("d", null)), false, ["listWorkspaceKeys"]],
  ])("sends no grant with %s", async (_name, setup, automatic, requests) => {
    const ws = new FakeWorkspace("w");
    setup(ws);
    ws.requests.length = 0;
    expect(await grantKeyToParticipants(ws.clientFor("a"), "w", newSymmetricKey(), generateIdentity(), automatic)).toBe(0);
    expect(ws.requests).toEqual(requests);
    expect(ws.grants.size).toBe(0);
  });

  it("still grants under manual approval when asked explicitly", async () => {
    const ws = new FakeWorkspace("w");
    ws.autoGrant = false;
    ws.join("b", generateIdentity());
    expect(await grantKeyToParticipants(ws.clientFor("a"), "w", newSymmetricKey(), generateIdentity(), false)).toBe(1);
  });

  it("leaves out of the explicit pass, and refuses one by one, a participant whose keys changed", async () => {
    const ws = new FakeWorkspace("w");
    const bob = generateIdentity();
    ws.join("bob", generateIdentity());
    const pins = memoryPeerPins();
    pins.write("bob", publicIdentity(bob));
    expect(await grantKeyToParticipants(ws.clientFor("a"), "w", newSymmetricKey(), generateIdentity(), false, pins)).toBe(0);
    await expect(grantKeyToMember(ws.clientFor("a"), "w", newSymmetricKey(), ws.participants[0], generateIdentity(), pins)).rejects.toThrow(KEYS_CHANGED);
    expect(ws.grants.size).toBe(0);
    // Accepting the new code after comparing re-pins it; then the grant goes.
    acceptPeerKeys(pins, "bob", ws.participants[0] as PeerKeys);
    expect(await grantKeyToMember(ws.clientFor("a"), "w", newSymmetricKey(), ws.participants[0], generateIdentity(), pins)).toBe(1);
  });

  it("refuses a member who has no published keys", async () => {
    const ws = new FakeWorkspace("w");
    await expect(
      grantKeyToMember(ws.clientFor("a"), "w", newSymmetricKey(), { userId: "b", boxPublicKey: "x" }, generateIdentity()),
    ).rejects.toThrow("This member has not set up encryption yet.");
    expect(ws.requests).toEqual([]);
  });
});

describe("participant key pins", () => {
  const keysOf = (n: number) => ({ boxPublicKey: `box${n}`, signPublicKey: `sign${n}` });
  it.each([
    ["first sight pins", null, keysOf(1), "new", keysOf(1)],
    ["the same keys again", keysOf(1), keysOf(1), "same", keysOf(1)],
    ["another box key", keysOf(1), { ...keysOf(1), boxPublicKey: "box2" }, "changed", keysOf(1)],
    ["another signing key", keysOf(1), { ...keysOf(1), signPublicKey: "sign2" }, "changed", keysOf(1)],
    ["no keys yet: nothing to pin", null, {}, "none", null],
  ])("%s", (_name, before, listed, verdict, after) => {
    const pins = memoryPeerPins();
    if (before) pins.write("bo", before);
    expect(checkPeerPin(pins, { userId: "bo", ...listed })).toBe(verdict);
    expect(pins.read("bo")).toEqual(after);
  });

  it("keeps a changed participant out of the roster and reports both keys", () => {
    const pins = memoryPeerPins();
    pins.write("bo", keysOf(1));
    const roster = { autoGrant: true, participants: [{ userId: "al", ...keysOf(3) }, { userId: "bo", ...keysOf(2) }, { userId: "cy" }] };
    const { roster: kept, changed } = pinnedRoster(roster, pins);
    expect(kept.participants.map((p) => p.userId)).toEqual(["al", "cy"]);
    expect(changed).toEqual([{ participant: roster.participants[1], pinned: keysOf(1) }]);
    expect(pins.read("al")).toEqual(keysOf(3));
  });
});

describe("automatic grants admitted by the workspace's own records", () => {
  const NOW = 1_800_000_000_000;
  const record = (email: string, over: Partial<InvitationRecord> = {}): InvitationRecord => ({
    invitationId: `inv-${email}`,
    email,
    invitedAt: NOW - 60_000,
    invitedBy: "alice",
    ...over,
  });

  interface Row {
    name: string;
    setup?: (ws: FakeWorkspace, pins: PeerPins) => void;
    records?: InvitationRecord[];
    docAutoGrant?: boolean | null;
    granted: string[];
    used?: Record<string, string[]>;
  }
  const rows: Row[] = [
    { name: "an invitee who accepted, both policies automatic", records: [record("bo")], docAutoGrant: true, granted: ["bo"], used: { bo: ["inv-bo"] } },
    { name: "an older document without a policy reads as the service's", records: [record("bo")], docAutoGrant: null, granted: ["bo"], used: { bo: ["inv-bo"] } },
    { name: "an older document without a policy, the service manual", setup: (ws) => void (ws.autoGrant = false), records: [record("bo")], docAutoGrant: null, granted: [] },
    { name: "an older document without invitations admits nobody", records: [], docAutoGrant: null, granted: [] },
    { name: "the document says manual, the service automatic", records: [record("bo")], docAutoGrant: false, granted: [] },
    { name: "the document says automatic, the service manual", setup: (ws) => void (ws.autoGrant = false), records: [record("bo")], docAutoGrant: true, granted: [] },
    { name: "a participant the service added without a record", records: [record("dan")], docAutoGrant: true, granted: [] },
    { name: "a participant the service added, with no record at all", records: [], docAutoGrant: true, granted: [] },
    { name: "an invitee who has not accepted yet", setup: (ws) => (ws.participants = ws.participants.filter((p) => p.userId !== "bo")), records: [record("bo")], granted: [] },
    { name: "an invitation already used by someone", records: [record("bo", { grantedTo: "bo" })], granted: [] },
    { name: "an invitation older than an invitation lives", records: [record("bo", { invitedAt: NOW - INVITATION_LIFETIME_MS - 1 })], granted: [] },
    {
      name: "the service names for the address keys other than the roster's",
      setup: (ws) => void ws.invitees.set("bo", { userId: "bo", ...publicIdentity(generateIdentity()) }),
      records: [record("bo")],
      granted: [],
    },
    {
      name: "the invitee's keys changed since this device pinned them",
      setup: (_ws, pins) => pins.write("bo", publicIdentity(generateIdentity())),
      records: [record("bo")],
      granted: [],
    },
    { name: "a former participant", setup: (ws) => void (ws.participants.find((p) => p.userId === "bo")!.via = "former"), records: [record("bo")], granted: [] },
    {
      name: "an invitee already granted: no request, the record is used",
      setup: (ws) => void ws.grants.set("bo", "earlier"),
      records: [record("bo")],
      granted: [],
      used: { bo: ["inv-bo"] },
    },
    {
      name: "two records of one address admit one grant and are both used",
      records: [record("bo"), record("bo", { invitationId: "inv-again" })],
      granted: ["bo"],
      used: { bo: ["inv-bo", "inv-again"] },
    },
  ];

  it.each(rows)("$name", async ({ setup, records = [], docAutoGrant = true, granted, used = {} }) => {
    const ws = new FakeWorkspace("w");
    const alice = generateIdentity();
    ws.join("alice", alice);
    ws.join("bo", generateIdentity());
    ws.join("cy", generateIdentity());
    const pins = memoryPeerPins();
    setup?.(ws, pins);
    const before = new Set(ws.grants.keys());
    const key = newSymmetricKey();
    const res = await grantAdmittedInvitees(ws.clientFor("alice"), "w", key, alice, { invitations: records, docAutoGrant }, { pins, now: NOW });
    expect([...ws.grants.keys()].filter((u) => !before.has(u))).toEqual(granted);
    expect(res.stored).toBe(granted.length);
    expect(Object.fromEntries(res.used)).toEqual(used);
    if (granted.length === 0) expect(ws.requests).not.toContain("putWorkspaceKeyGrants");
  });

  it("grants one invitee through autoGrantInvitee only with a record of that address", async () => {
    const ws = new FakeWorkspace("w");
    const alice = generateIdentity();
    ws.join("alice", alice);
    ws.join("bo", generateIdentity());
    ws.join("cy", generateIdentity());
    const d = device(ws.clientFor("alice"));
    const records = { invitations: [record("bo", { invitedAt: Date.now() })], docAutoGrant: null };
    expect((await autoGrantInvitee(d.deps, "w", "alice", "cy", async () => alice, records))?.stored).toBe(0);
    expect((await autoGrantInvitee(d.deps, "w", "alice", "bo", async () => alice, records))?.stored).toBe(1);
    expect(await autoGrantInvitee(d.deps, "w", "alice", "bo", async () => null, records)).toBeNull();
    expect([...ws.grants.keys()].sort()).toEqual(["alice", "bo"]);
  });
});
