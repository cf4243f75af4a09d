import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { type Identity, generateIdentity, initCrypto, newSymmetricKey } from "../../shared/crypto";
import { type Roster, acceptPeerKeys } from "../../shared/e2ee-client";
import {
  type FrameAuth,
  FrameAuthRunner,
  KEY_CHANGED_MESSAGE,
  encryptionOption,
  PEER_PIN_PREFIX,
  hasWorkspaceKeyPin,
  pinWorkspaceKey,
  readTrustedSigners,
  webPeerPins,
  writeTrustedSigners,
} from "./trust";
import { installMemoryStorage } from "./test-storage";

let storage: Map<string, string>;
let me: Identity;

beforeAll(async () => {
  await initCrypto();
  me = generateIdentity();
});

beforeEach(() => {
  storage = installMemoryStorage();
});

const roster = (...keys: Array<string | null>): Roster => ({
  participants: keys.map((k, i) => ({ userId: "u" + i, signPublicKey: k, via: "member" })),
  autoGrant: true,
});

/** The same roster with these keys listed as former participants. */
const withFormer = (r: Roster, ...keys: string[]): Roster => ({
  ...r,
  participants: [...r.participants, ...keys.map((k, i) => ({ userId: "f" + i, signPublicKey: k, via: "former" }))],
});

function runner(listWorkspaceKeys: (id: string) => Promise<Roster>, identity: Identity | null = me) {
  const published: Array<FrameAuth | null> = [];
  const r = new FrameAuthRunner({ api: { listWorkspaceKeys }, loadIdentity: async () => identity }, (a) => published.push(a));
  return { r, published, sets: () => published.map((p) => (p ? [...p.trusted].sort() : null)) };
}

describe("trusted signer cache", () => {
  it.each([
    ["absent", null, null],
    ["not JSON", "{", null],
    ["not an array", '{"a":1}', null],
    ["an array", '["k1","k2"]', ["k1", "k2"]],
  ])("reads %s as %j", (_name, stored, expected) => {
    if (stored !== null) storage.set("tq:trusted:w", stored);
    const got = readTrustedSigners("w");
    expect(got ? [...got] : null).toEqual(expected);
  });

  it("writes a JSON array", () => {
    writeTrustedSigners("w", new Set(["a", "b"]));
    expect(JSON.parse(storage.get("tq:trusted:w")!)).toEqual(["a", "b"]);
  });
});

describe("frame authentication", () => {
  const key = new Uint8Array(32);

  it("publishes the cached set at once and not again when the roster has the same members", async () => {
    writeTrustedSigners("w", new Set(["b", "a"]));
    const t = runner(async () => roster("a", "b"));
    await t.r.update("w", key, "me");
    expect(t.sets()).toEqual([["a", "b"]]);
    expect(t.published[0]?.author).toBe(me);
  });

  it("publishes the fresh set after a cached one that differs, and caches it", async () => {
    writeTrustedSigners("w", new Set(["a"]));
    const t = runner(async () => roster("a", "b", null));
    await t.r.update("w", key, "me");
    expect(t.sets()).toEqual([["a"], ["a", "b"]]);
    expect([...readTrustedSigners("w")!].sort()).toEqual(["a", "b"]);
  });

  it.each([
    ["no cache", false, [[]]],
    ["a cache", true, [["c"]]],
  ])("falls back on a failed roster load with %s", async (_name, cached, expected) => {
    if (cached) writeTrustedSigners("w", new Set(["c"]));
    const t = runner(async () => Promise.reject(new Error("offline")));
    await t.r.update("w", key, "me");
    expect(t.sets()).toEqual(expected);
  });

  it.each([
    ["no key", null, "me"],
    ["no user", key, null],
  ])("is null with %s", async (_name, k, user) => {
    const t = runner(async () => roster("a"));
    await t.r.update("w", k, user);
    expect(t.published).toEqual([null]);
  });

  it("publishes nothing without an identity on this device", async () => {
    const t = runner(async () => roster("a"), null);
    await t.r.update("w", key, "me");
    expect(t.published).toEqual([]);
  });

  it("drops the results of a run overtaken by a newer one", async () => {
    let releaseFirst!: (r: Roster) => void;
    const calls: string[] = [];
    const t = runner((id) => {
      calls.push(id);
      return id === "w1" ? new Promise((r) => (releaseFirst = r)) : Promise.resolve(roster("second"));
    });
    const first = t.r.update("w1", key, "me");
    await new Promise((r) => setTimeout(r, 0));
    await t.r.update("w2", key, "me");
    releaseFirst(roster("first"));
    await first;
    expect(calls).toEqual(["w1", "w2"]);
    expect(t.sets()).toEqual([["second"]]);
  });

  it("refreshes on demand: replaces the trusted set, caches it, and rejects on a failed fetch", async () => {
    let current = roster("a");
    let fail = false;
    const t = runner(async () => {
      if (fail) throw new Error("offline");
      return current;
    });
    await t.r.update("w", key, "me");
    current = roster("a", "new");
    const set = await t.r.refresh();
    expect([...set].sort()).toEqual(["a", "new"]);
    expect(t.sets().at(-1)).toEqual(["a", "new"]);
    expect([...readTrustedSigners("w")!].sort()).toEqual(["a", "new"]);
    fail = true;
    await expect(t.r.refresh()).rejects.toThrow("offline");
  });

  it.each([
    ["a former participant", withFormer(roster("a"), "bo"), ["a"]],
    ["a key listed both as former and as current", withFormer(roster("a", "bo"), "bo"), ["a", "bo"]],
    ["only former participants", withFormer(roster(), "bo", "cy"), []],
  ])("trusts only current participants' keys with %s on the roster", async (_name, r, expected) => {
    const t = runner(async () => r);
    await t.r.update("w", key, "me");
    expect(t.sets().at(-1)).toEqual(expected);
    expect([...readTrustedSigners("w")!].sort()).toEqual(expected);
  });

  it("keeps a former participant out of a cached set written with the whole roster", async () => {
    // The first run learns that bo left; a later cache write that still holds
    // his key (the roster as a whole) must not let him in before the roster answers.
    await runner(async () => withFormer(roster("a"), "bo")).r.update("w", key, "me");
    writeTrustedSigners("w", new Set(["a", "bo"]));
    let answer!: (r: Roster) => void;
    const t = runner(() => new Promise((r) => (answer = r)));
    const run = t.r.update("w", key, "me");
    await new Promise((r) => setTimeout(r, 0));
    expect(t.sets()).toEqual([["a"]]);
    answer(withFormer(roster("a"), "bo"));
    await run;
    expect(t.sets()).toEqual([["a"]]);
  });

  it("trusts a former participant again once the roster names them current", async () => {
    await runner(async () => withFormer(roster("a"), "bo")).r.update("w", key, "me");
    const t = runner(async () => roster("a", "bo"));
    await t.r.update("w", key, "me");
    expect(t.sets().at(-1)).toEqual(["a", "bo"]);
    expect([...readTrustedSigners("w")!].sort()).toEqual(["a", "bo"]);
  });

  it("hands the sync client the key alone until frame authentication is known", () => {
    const refresh = async () => new Set<string>();
    expect(encryptionOption(key, null, refresh)).toEqual({ key });
    const auth = { author: me, trusted: new Set(["a"]) };
    expect(encryptionOption(key, auth, refresh)).toEqual({ key, author: me, trustedSignKeys: auth.trusted, refreshTrustedKeys: refresh });
  });
});

describe("participants' key pins", () => {
  const keyed = (...pairs: Array<[string, string]>): Roster => ({
    participants: pairs.map(([box, sign], i) => ({ userId: "u" + i, boxPublicKey: box, signPublicKey: sign, via: "member" })),
    autoGrant: true,
  });

  it("pins on first sight, then leaves a swapped signer out of the trusted set until the new keys are accepted", async () => {
    let answer = keyed(["b0", "s0"], ["b1", "s1"]);
    const t = runner(async () => answer);
    await t.r.update("w", newSymmetricKey(), "me");
    expect(t.sets().at(-1)).toEqual(["s0", "s1"]);
    expect(JSON.parse(storage.get(PEER_PIN_PREFIX + "u1")!)).toEqual({ boxPublicKey: "b1", signPublicKey: "s1" });

    answer = keyed(["b0", "s0"], ["b1", "s-evil"]);
    expect([...(await t.r.refresh())]).toEqual(["s0"]);
    expect([...readTrustedSigners("w")!]).toEqual(["s0"]);
    answer = keyed(["b0", "s0"], ["b-evil", "s1"]);
    expect([...(await t.r.refresh())]).toEqual(["s0"]);

    acceptPeerKeys(webPeerPins, "u1", { boxPublicKey: "b-evil", signPublicKey: "s1" });
    expect([...(await t.r.refresh())].sort()).toEqual(["s0", "s1"]);
  });

  it("reads a damaged pin as none and pins again", () => {
    storage.set(PEER_PIN_PREFIX + "u1", "{not json");
    expect(webPeerPins.read("u1")).toBeNull();
    storage.set(PEER_PIN_PREFIX + "u1", JSON.stringify({ boxPublicKey: 1 }));
    expect(webPeerPins.read("u1")).toBeNull();
  });
});

describe("workspace key pin", () => {
  it("says whether this device pinned a key for the workspace", async () => {
    expect(await hasWorkspaceKeyPin("w")).toBe(false);
    await pinWorkspaceKey("w", newSymmetricKey());
    expect(await hasWorkspaceKeyPin("w")).toBe(true);
  });

  it("accepts the first key and the same key again, and refuses another one without storing it", async () => {
    const a = newSymmetricKey();
    const b = newSymmetricKey();
    await pinWorkspaceKey("w", a);
    const pin = storage.get("tq:e2ee:wspin:w");
    expect(pin).toHaveLength(24);
    await pinWorkspaceKey("w", a);
    await expect(pinWorkspaceKey("w", b)).rejects.toThrow(KEY_CHANGED_MESSAGE);
    expect(storage.get("tq:e2ee:wspin:w")).toBe(pin);
    await pinWorkspaceKey("other", b);
  });

  it("counts unreadable storage as no pin", async () => {
    Object.defineProperty(globalThis, "localStorage", {
      value: { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("denied"); } },
      configurable: true,
    });
    await expect(pinWorkspaceKey("w", newSymmetricKey())).resolves.toBeUndefined();
  });
});
