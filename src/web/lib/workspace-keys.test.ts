import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { type Identity, generateIdentity, initCrypto, publicIdentity } from "../../shared/crypto";
import { openWorkspaceKeyGrant } from "../../shared/e2ee-keys";
import type { KeyGrantInput } from "../../shared/e2ee-client";
import { loadCachedWorkspaceKey, saveIdentity } from "./key-store";
import { installMemoryStorage } from "./test-storage";
import { readTrustedSigners } from "./trust";
import { type WebKeyService, resolveWorkspaceKey, startWorkspaceKeyWarmer, webKeyDeps } from "./workspace-keys";

let me: Identity;
let storage: Map<string, string>;

beforeAll(async () => {
  await initCrypto();
  me = generateIdentity();
});

beforeEach(() => {
  Object.defineProperty(globalThis, "indexedDB", { value: new IDBFactory(), configurable: true, writable: true });
  storage = installMemoryStorage();
});

afterEach(() => {
  Object.defineProperty(globalThis.navigator, "onLine", { value: undefined, configurable: true });
});

/** Workspaces that have no key yet, with this person as their only participant. */
function service(ids: string[], log: string[] = []) {
  const grants = new Map<string, string>();
  const api: WebKeyService = {
    listWorkspaces: async () => {
      log.push("list");
      return ids.map((id) => ({ id }));
    },
    getMyWorkspaceKey: async (ws) => {
      log.push("mine " + ws);
      return { grant: grants.get(ws) ?? null, keyExists: grants.has(ws) };
    },
    listWorkspaceKeys: async (ws) => {
      log.push("roster " + ws);
      return { participants: [{ userId: "me", ...publicIdentity(me), hasGrant: grants.has(ws), via: "member" }], autoGrant: true };
    },
    putWorkspaceKeyGrants: async (ws, list: KeyGrantInput[], extra) => {
      log.push("put " + ws + (extra?.mint ? " mint" : ""));
      for (const g of list) grants.set(ws, g.wrappedKey);
      return { stored: list.length };
    },
    getLegacyOrgGrant: async () => ({ grant: null }),
    getInviteeKey: async () => ({ found: false }),
    revokeWorkspaceKeyGrant: async () => ({}),
  };
  return { api, grants, log };
}

describe("resolution on this device", () => {
  it("mints, pins and caches sealed in the key store, then answers offline from the cache", async () => {
    const svc = service(["w"]);
    const deps = webKeyDeps(svc.api);
    const res = await resolveWorkspaceKey("w", "me", me, deps);
    if (res.kind !== "ready") throw new Error("not ready");
    expect(openWorkspaceKeyGrant(me, svc.grants.get("w")!, "w").wsKey).toEqual(res.wsKey);
    expect(await loadCachedWorkspaceKey("w")).toEqual(res.wsKey);
    expect(storage.get("tq:e2ee:wspin:w")).toHaveLength(24);

    Object.defineProperty(globalThis.navigator, "onLine", { value: false, configurable: true });
    svc.log.length = 0;
    expect(await resolveWorkspaceKey("w", "me", me, deps)).toEqual(res);
    expect(svc.log).toEqual([]);
  });
});

describe("warm-up after sign-in", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
  afterEach(() => vi.useRealTimers());

  it("waits 3 s, then resolves each workspace in order and caches its signers, granting nobody else", async () => {
    await saveIdentity("me", me);
    const svc = service(["a", "b"]);
    startWorkspaceKeyWarmer("me", webKeyDeps(svc.api));
    await vi.advanceTimersByTimeAsync(2999);
    expect(svc.log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(svc.log).toContain("roster b"));
    expect(svc.log).toEqual(["list", "mine a", "put a mint", "roster a", "mine b", "put b mint", "roster b"]);
    expect([...readTrustedSigners("a")!]).toEqual([publicIdentity(me).signPublicKey]);
  });

  it.each([
    ["stopped before it starts", async (stop: () => void) => stop(), []],
    ["without an identity on this device", async () => {}, []],
  ])("does nothing when %s", async (name, act, expected) => {
    if (!name.includes("without")) await saveIdentity("me", me);
    const svc = service(["a"]);
    const stop = startWorkspaceKeyWarmer("me", webKeyDeps(svc.api));
    await act(stop);
    await vi.advanceTimersByTimeAsync(5000);
    expect(svc.log).toEqual(expected);
  });

  it("stops before the next workspace once stopped", async () => {
    await saveIdentity("me", me);
    const svc = service(["a", "b"]);
    let stop = () => {};
    const api = { ...svc.api, listWorkspaceKeys: async (ws: string) => {
      stop();
      return svc.api.listWorkspaceKeys(ws);
    } };
    stop = startWorkspaceKeyWarmer("me", webKeyDeps(api));
    await vi.advanceTimersByTimeAsync(3000);
    await vi.waitFor(() => expect(svc.log).toContain("roster a"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(svc.log.some((l) => l.endsWith(" b"))).toBe(false);
  });
});
