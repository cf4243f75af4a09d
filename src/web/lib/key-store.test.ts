import { IDBDatabase, IDBFactory } from "fake-indexeddb";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { type Identity, generateIdentity, initCrypto, newSymmetricKey, serializeIdentity } from "../../shared/crypto";
import {
  LEGACY_IDENTITY_PREFIX,
  type SealedRecord,
  cacheWorkspaceKey,
  clearCachedKeys,
  deleteKeysWithPrefix,
  forgetIdentity,
  getDeviceKey,
  keyStoreDelete,
  keyStoreGet,
  keyStoreKeys,
  keyStorePut,
  loadCachedWorkspaceKey,
  loadIdentity,
  openForDevice,
  saveIdentity,
  sealForDevice,
} from "./key-store";
import { reopenKeyStore } from "./key-store-gate";
import { KEY_STORE_DB, listDatabaseNames, wipeLocalKeys } from "./local-stores";
import { installMemoryStorage } from "./test-storage";

let storage: Map<string, string>;
let alice: Identity;

beforeAll(async () => {
  await initCrypto();
  alice = generateIdentity();
});

beforeEach(() => {
  Object.defineProperty(globalThis, "indexedDB", { value: new IDBFactory(), configurable: true, writable: true });
  storage = installMemoryStorage();
  // A wipe of an earlier test shuts the store until the next sign-in.
  reopenKeyStore();
});

function breakDatabase() {
  Object.defineProperty(globalThis, "indexedDB", {
    value: { open: () => { throw new Error("database unavailable"); } },
    configurable: true,
    writable: true,
  });
}

describe("device key", () => {
  it("is a non-extractable AES-GCM key stored as the key object, made once", async () => {
    const key = await getDeviceKey();
    expect(key.extractable).toBe(false);
    expect(key.algorithm).toMatchObject({ name: "AES-GCM", length: 256 });
    expect([...key.usages].sort()).toEqual(["decrypt", "encrypt"]);
    expect(await keyStoreGet("device-key")).toBeInstanceOf(CryptoKey);
    const sealed = await sealForDevice(new Uint8Array([1, 2, 3]));
    expect(Array.from(await openForDevice(sealed))).toEqual([1, 2, 3]);
    expect(await keyStoreKeys()).toEqual(["device-key"]);
  });

  it("seals as plain arrays with a fresh 12-byte IV each time", async () => {
    const a = await sealForDevice(new Uint8Array([9]));
    const b = await sealForDevice(new Uint8Array([9]));
    expect(a.iv).toHaveLength(12);
    expect(a.ct).toHaveLength(1 + 16);
    expect(a.iv.every((n) => Number.isInteger(n) && n >= 0 && n <= 255)).toBe(true);
    expect(a.iv).not.toEqual(b.iv);
  });

  it("agrees on one key when two first seals race", async () => {
    const [a, b, c] = await Promise.all([
      sealForDevice(new Uint8Array([1])),
      sealForDevice(new Uint8Array([2])),
      sealForDevice(new Uint8Array([3])),
    ]);
    expect([await openForDevice(a), await openForDevice(b), await openForDevice(c)].map((x) => x[0])).toEqual([1, 2, 3]);
  });

  it("leaves no connection open behind its operations", async () => {
    await saveIdentity("u1", alice);
    await loadIdentity("u1");
    await cacheWorkspaceKey("w", newSymmetricKey());
    await clearCachedKeys();
    const outcome = await new Promise<string>((resolve) => {
      const req = indexedDB.deleteDatabase("tq-e2ee");
      req.onsuccess = () => resolve("deleted");
      req.onblocked = () => resolve("blocked");
    });
    expect(outcome).toBe("deleted");
  });
});

describe("identity on this device", () => {
  it("round-trips sealed under the device key, never in the clear", async () => {
    await saveIdentity("u1", alice);
    const raw = await keyStoreGet<SealedRecord>("identity:u1");
    expect(Object.keys(raw!)).toEqual(["iv", "ct"]);
    expect(JSON.stringify(raw)).not.toContain(serializeIdentity(alice).slice(20, 60));
    expect(await loadIdentity("u1")).toEqual(alice);
    expect(await loadIdentity("someone-else")).toBeNull();
  });

  it("moves a legacy clear-text identity into the store and removes it from local storage", async () => {
    storage.set(LEGACY_IDENTITY_PREFIX + "u1", serializeIdentity(alice));
    expect(await loadIdentity("u1")).toEqual(alice);
    expect(storage.has(LEGACY_IDENTITY_PREFIX + "u1")).toBe(false);
    expect(await keyStoreGet("identity:u1")).toBeDefined();
    expect(await loadIdentity("u1")).toEqual(alice);
  });

  it.each([
    ["a damaged sealed record", async () => keyStorePut("identity:u1", { iv: [1, 2, 3], ct: [4, 5, 6] })],
    ["a value that is no record", async () => keyStorePut("identity:u1", "text")],
    [
      "a record sealed under an earlier device key",
      async () => {
        await saveIdentity("u1", alice);
        await keyStorePut("device-key", await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]));
      },
    ],
    ["a damaged legacy copy", async () => void storage.set(LEGACY_IDENTITY_PREFIX + "u1", "{not json")],
  ])("gives null for %s, without an error", async (_name, setup) => {
    await setup();
    await expect(loadIdentity("u1")).resolves.toBeNull();
  });

  it("gives null when the database cannot be opened", async () => {
    breakDatabase();
    await expect(loadIdentity("u1")).resolves.toBeNull();
  });

  it("forgets the identity and every cached key, keeping pins and trusted signers", async () => {
    await saveIdentity("u1", alice);
    await saveIdentity("u2", alice);
    await cacheWorkspaceKey("w1", newSymmetricKey());
    await keyStorePut("orgkey:o1", { iv: [], ct: [] });
    storage.set("tq:e2ee:wspin:w1", "pin");
    storage.set("tq:trusted:w1", "[]");
    await forgetIdentity("u1");
    expect((await keyStoreKeys()).sort()).toEqual(["device-key", "identity:u2"]);
    expect(storage.get("tq:e2ee:wspin:w1")).toBe("pin");
    expect(storage.get("tq:trusted:w1")).toBe("[]");
  });

  it("forgets the legacy copy even when the database is unavailable", async () => {
    storage.set(LEGACY_IDENTITY_PREFIX + "u1", serializeIdentity(alice));
    breakDatabase();
    await expect(forgetIdentity("u1")).resolves.toBeUndefined();
    expect(storage.has(LEGACY_IDENTITY_PREFIX + "u1")).toBe(false);
  });

  it("ignores a failure to save", async () => {
    breakDatabase();
    await expect(saveIdentity("u1", alice)).resolves.toBeUndefined();
  });
});

describe("cached workspace keys", () => {
  it("round-trips, and counts an absent or unreadable entry as none", async () => {
    const key = newSymmetricKey();
    await cacheWorkspaceKey("w1", key);
    expect(await loadCachedWorkspaceKey("w1")).toEqual(key);
    expect(await loadCachedWorkspaceKey("w2")).toBeNull();
    await keyStorePut("wskey:w3", { iv: [0], ct: [0] });
    expect(await loadCachedWorkspaceKey("w3")).toBeNull();
  });

  it("rejects when the database cannot be opened, so callers know the cache was not asked", async () => {
    breakDatabase();
    await expect(loadCachedWorkspaceKey("w1")).rejects.toThrow("database unavailable");
  });
});

// WebKit keeps a page it navigates away from suspended in its back/forward
// cache. A transaction of that page that waits to commit on its own (after
// its requests' events ran in the page) stays open there, and every later
// transaction on the store, the next page's included, waits behind it. So
// each transaction must be committed in the same turn that made it.
describe("transactions that do not wait for the page", () => {
  interface Seen {
    mode: IDBTransactionMode;
    committedInTurn: boolean;
  }
  let seen: Seen[];

  beforeEach(() => {
    seen = [];
    const make = IDBDatabase.prototype.transaction;
    vi.spyOn(IDBDatabase.prototype, "transaction").mockImplementation(function (this: IDBDatabase, ...args: Parameters<typeof make>) {
      const tx = make.apply(this, args);
      const entry: Seen = { mode: tx.mode, committedInTurn: false };
      let inTurn = true;
      queueMicrotask(() => (inTurn = false));
      const commit = tx.commit.bind(tx);
      tx.commit = () => {
        if (inTurn) entry.committedInTurn = true;
        commit();
      };
      seen.push(entry);
      return tx;
    });
  });

  afterEach(() => vi.restoreAllMocks());

  const operations: [string, () => Promise<unknown>][] = [
    ["making the device key", () => getDeviceKey()],
    ["saving and loading the identity", async () => {
      await saveIdentity("u1", alice);
      expect(await loadIdentity("u1")).toEqual(alice);
    }],
    ["moving a legacy identity in", async () => {
      storage.set(LEGACY_IDENTITY_PREFIX + "u1", serializeIdentity(alice));
      expect(await loadIdentity("u1")).toEqual(alice);
    }],
    ["caching and loading a workspace key", async () => {
      const key = newSymmetricKey();
      await cacheWorkspaceKey("w1", key);
      expect(await loadCachedWorkspaceKey("w1")).toEqual(key);
    }],
    ["forgetting the identity and cached keys", async () => {
      await saveIdentity("u1", alice);
      await cacheWorkspaceKey("w1", newSymmetricKey());
      await forgetIdentity("u1");
      expect(await keyStoreKeys()).toEqual(["device-key"]);
    }],
  ];
  it.each(operations)("%s commits every transaction in the turn that made it", async (_name, run) => {
    await run();
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.filter((t) => !t.committedInTurn)).toEqual([]);
  });

  it("deletes only the keys with the prefix, the same when there are none", async () => {
    for (const k of ["wskey:a", "wskey:b", "wskey;x", "wskeyz", "orgkey:wskey:c"]) await keyStorePut(k, 1);
    await deleteKeysWithPrefix("wskey:");
    expect((await keyStoreKeys()).sort()).toEqual(["orgkey:wskey:c", "wskey;x", "wskeyz"]);
    await expect(deleteKeysWithPrefix("wskey:")).resolves.toBeUndefined();
  });

  it("keeps the device key another first seal stored between its read and its write", async () => {
    const generate = crypto.subtle.generateKey.bind(crypto.subtle) as (...a: unknown[]) => Promise<CryptoKey>;
    const theirs = await generate({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
    // The read found no key; before this seal writes its own, the other one's lands.
    vi.spyOn(crypto.subtle, "generateKey").mockImplementationOnce((async (...args: unknown[]) => {
      await keyStorePut("device-key", theirs);
      return generate(...args);
    }) as typeof crypto.subtle.generateKey);
    // Stored keys come back as copies: the same key is the one that opens what the other sealed.
    const opensTheirs = async (key: CryptoKey) => {
      const iv = new Uint8Array(12);
      const ct = await crypto.subtle.encrypt({ name: "AES-GCM", iv }, theirs, new Uint8Array([7]));
      return crypto.subtle.decrypt({ name: "AES-GCM", iv }, key, ct).then(() => true, () => false);
    };
    expect(await opensTheirs(await getDeviceKey())).toBe(true);
    expect(await opensTheirs((await keyStoreGet<CryptoKey>("device-key"))!)).toBe(true);
    expect(seen.filter((t) => !t.committedInTurn)).toEqual([]);
  });
});

// Signing out deletes the database while the signed-out session may still be
// working with it; opening the database again would re-create it.
describe("a wipe while the session still uses the store", () => {
  const listed = async () => (await listDatabaseNames()).includes(KEY_STORE_DB);

  const late: [string, () => Promise<unknown>][] = [
    ["a workspace key being cached", () => cacheWorkspaceKey("w1", newSymmetricKey())],
    ["an identity being saved", () => saveIdentity("u1", alice)],
    ["a device key being made", () => getDeviceKey()],
    ["an identity being read", () => loadIdentity("u1")],
    ["the cached keys being cleared", () => clearCachedKeys()],
  ];
  const lateRows = late.flatMap(([name, run]) => [
    [name, "an earlier identity", run] as const,
    [name, "nothing", run] as const,
  ]);
  it.each(lateRows)("%s when the wipe starts, over a store holding %s, leaves no store behind", async (_name, before, run) => {
    if (before !== "nothing") await saveIdentity("u0", alice);
    const pending = run().catch(() => undefined);
    await wipeLocalKeys();
    await pending;
    expect(await listed()).toBe(false);
  });

  const after: [string, () => Promise<unknown>][] = [
    ["reading the identity", async () => expect(await loadIdentity("u1")).toBeNull()],
    ["reading a cached key", () => loadCachedWorkspaceKey("w1").catch(() => null)],
    ["caching a workspace key", () => cacheWorkspaceKey("w1", newSymmetricKey())],
    ["saving an identity", () => saveIdentity("u1", alice)],
    ["forgetting the identity", () => forgetIdentity("u1")],
  ];
  it.each(after)("%s after the wipe does not create the store", async (_name, run) => {
    await saveIdentity("u1", alice);
    await wipeLocalKeys();
    await run();
    expect(await listed()).toBe(false);
  });

  const reads: [string, () => Promise<unknown>, unknown][] = [
    ["the identity", () => loadIdentity("u1"), null],
    ["a cached key", () => loadCachedWorkspaceKey("w1"), null],
    ["the keys", () => keyStoreKeys(), []],
  ];
  // Where the platform cannot list databases, the open itself must not create one.
  const readRows = reads.flatMap(([name, read, none]) => [
    [name, "with", read, none] as const,
    [name, "without", read, none] as const,
  ]);
  it.each(readRows)("a read of %s where there is no store, %s a list of databases, gives nothing and creates none", async (_name, list, read, none) => {
    const factory = indexedDB;
    const names = () => factory.databases().then((ds) => ds.map((d) => d.name));
    if (list === "without") Object.defineProperty(factory, "databases", { value: undefined, configurable: true });
    expect(await read()).toEqual(none);
    delete (factory as { databases?: unknown }).databases;
    expect(await names()).toEqual([]);
  });

  it("opens no record once the device key is gone, and makes none to try", async () => {
    const sealed = await sealForDevice(new Uint8Array([1]));
    await keyStoreDelete("device-key");
    await expect(openForDevice(sealed)).rejects.toThrow();
    expect(await keyStoreGet("device-key")).toBeUndefined();
  });

  it("lets the next sign-in create the store, without the writes the old session began", async () => {
    const bob = generateIdentity();
    // The old session's save is held between reading the device key and making one.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const generate = crypto.subtle.generateKey.bind(crypto.subtle) as (...a: unknown[]) => Promise<CryptoKey>;
    vi.spyOn(crypto.subtle, "generateKey").mockImplementationOnce((async (...args: unknown[]) => {
      await held;
      return generate(...args);
    }) as typeof crypto.subtle.generateKey);
    const old = saveIdentity("old", alice);
    await wipeLocalKeys();
    reopenKeyStore();
    release();
    await old;
    vi.restoreAllMocks();

    await saveIdentity("new", bob);
    expect(await loadIdentity("new")).toEqual(bob);
    expect(await loadIdentity("old")).toBeNull();
    expect(await keyStoreKeys()).toEqual(["device-key", "identity:new"].sort());
  });
});
