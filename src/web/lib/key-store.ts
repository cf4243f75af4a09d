// The device key store: the "tq-e2ee" database holds a non-extractable AES-GCM
// device key and, sealed under it, the person's identity and the workspace keys
// this device has resolved. The device key never leaves the store, so copying
// the database's other entries off the machine reveals nothing.
//
// Every operation opens its own connection, runs one transaction and closes
// the connection, so no operation holds the database across another's await
// and a wipe that deletes the database is never blocked for long.
//
// Each transaction places all its requests at once and commits explicitly.
// A transaction left to commit on its own finishes only once the page runs
// again; when the page is suspended in the middle of one (WebKit keeps a page
// it navigates away from in its back/forward cache), that transaction stays
// open for as long as the page is cached, and every later transaction on the
// store, the next page's included, waits behind it: the identity check hung
// on "Checking…" that way.

import { type Identity, deserializeIdentity, fromUtf8, serializeIdentity, utf8 } from "../../shared/crypto";
import { KEY_STORE_DB } from "./local-stores";
import { readPref, removePref } from "./prefs";

const STORE = "kv";
const DEVICE_KEY = "device-key";
const IDENTITY_PREFIX = "identity:";
const WSKEY_PREFIX = "wskey:";
const ORGKEY_PREFIX = "orgkey:";
/** Where identities were kept in the clear before the device store existed; only read, to move them in. */
export const LEGACY_IDENTITY_PREFIX = "tq:e2ee:identity:";

/** A value sealed under the device key, stored as plain arrays of byte values. */
export interface SealedRecord {
  iv: number[];
  ct: number[];
}

function idb(): IDBFactory {
  const f = globalThis.indexedDB;
  if (!f) throw new Error("IndexedDB is not available");
  return f;
}

export function openKeyStore(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let req: IDBOpenDBRequest;
    try {
      req = idb().open(KEY_STORE_DB, 1);
    } catch (err) {
      reject(err);
      return;
    }
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE);
    };
    req.onsuccess = () => {
      const db = req.result;
      // Let a wipe in another tab delete the database instead of waiting on us.
      db.onversionchange = () => db.close();
      resolve(db);
    };
    req.onerror = () => reject(req.error);
    req.onblocked = () => reject(new Error("the key store is blocked by another connection"));
  });
}

/**
 * Runs one transaction on its own connection and closes it whatever happens.
 * `body` places every request of the transaction before it returns (none from
 * a request's callback), so the transaction is committed at once and finishes
 * in the database even if this page never runs again; the result is that of
 * the request it returns.
 */
async function withStore<T>(mode: IDBTransactionMode, body: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await openKeyStore();
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(STORE, mode);
      const out = body(tx.objectStore(STORE));
      // Older engines lack commit(); there the transaction commits on its own.
      tx.commit?.();
      tx.oncomplete = () => resolve(out.result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error ?? new Error("key store transaction aborted"));
    });
  } finally {
    db.close();
  }
}

export function keyStoreGet<T = unknown>(key: string): Promise<T | undefined> {
  return withStore<T | undefined>("readonly", (s) => s.get(key) as IDBRequest<T | undefined>);
}

export function keyStorePut(key: string, value: unknown): Promise<void> {
  return withStore("readwrite", (s) => s.put(value, key)).then(() => undefined);
}

export function keyStoreDelete(key: string): Promise<void> {
  return withStore("readwrite", (s) => s.delete(key)).then(() => undefined);
}

export function keyStoreKeys(): Promise<string[]> {
  return withStore("readonly", (s) => s.getAllKeys()).then((keys) => keys.map(String));
}

/**
 * Deletes every entry whose key starts with the prefix: the keys are read
 * first, then deleted in one transaction that places all its requests at once.
 */
export async function deleteKeysWithPrefix(prefix: string): Promise<void> {
  const doomed = (await keyStoreKeys()).filter((k) => k.startsWith(prefix));
  if (doomed.length === 0) return;
  await withStore("readwrite", (s) => {
    let last!: IDBRequest<undefined>;
    for (const k of doomed) last = s.delete(k);
    return last;
  });
}

/**
 * The device key, made on first use. The check and the write happen in one
 * transaction, so two first seals that race each other (an unlock and a key
 * resolution at the first start) agree on one key instead of one overwriting
 * the other and leaving a record sealed under a key that no longer exists.
 */
export async function getDeviceKey(): Promise<CryptoKey> {
  const existing = await keyStoreGet<CryptoKey>(DEVICE_KEY);
  if (existing) return existing;
  const fresh = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
  const stored = await withStore<CryptoKey | undefined>("readwrite", (s) => {
    // `add` stores the fresh key only where none is; the read after it gives whichever key is stored.
    const add = s.add(fresh, DEVICE_KEY);
    add.onerror = (event) => {
      // A key made meanwhile by another first seal: not a failure of the transaction.
      event.preventDefault();
      event.stopPropagation();
    };
    return s.get(DEVICE_KEY) as IDBRequest<CryptoKey | undefined>;
  });
  if (!stored) throw new Error("the device key was not stored");
  return stored;
}

export async function sealForDevice(bytes: Uint8Array): Promise<SealedRecord> {
  const key = await getDeviceKey();
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ct = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, bytes as BufferSource));
  return { iv: Array.from(iv), ct: Array.from(ct) };
}

/** Rejects when the record does not open under the current device key (for example after a reset). */
export async function openForDevice(record: SealedRecord): Promise<Uint8Array> {
  if (!record || !Array.isArray(record.iv) || !Array.isArray(record.ct)) throw new Error("not a sealed record");
  const key = await getDeviceKey();
  const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: new Uint8Array(record.iv) }, key, new Uint8Array(record.ct));
  return new Uint8Array(plain);
}

// ---- identity -------------------------------------------------------------

export async function saveIdentity(userId: string, identity: Identity): Promise<void> {
  try {
    await keyStorePut(IDENTITY_PREFIX + userId, await sealForDevice(utf8(serializeIdentity(identity))));
  } catch {
    // Storage full or unavailable: the person unlocks again next time.
  }
}

export async function loadIdentity(userId: string): Promise<Identity | null> {
  try {
    const sealed = await keyStoreGet<SealedRecord>(IDENTITY_PREFIX + userId);
    if (sealed) {
      try {
        return deserializeIdentity(fromUtf8(await openForDevice(sealed)));
      } catch {
        // Sealed under an earlier device key or damaged: as if absent.
      }
    }
    const legacyKey = LEGACY_IDENTITY_PREFIX + userId;
    const legacy = readPref(legacyKey);
    if (legacy) {
      const identity = deserializeIdentity(legacy);
      await keyStorePut(IDENTITY_PREFIX + userId, await sealForDevice(utf8(serializeIdentity(identity))));
      // The clear-text copy goes only once the sealed one is stored.
      removePref(legacyKey);
      return identity;
    }
    return null;
  } catch {
    return null;
  }
}

/** Removes the person's identity and every cached key from this device; never rejects. */
export async function forgetIdentity(userId: string): Promise<void> {
  try {
    await keyStoreDelete(IDENTITY_PREFIX + userId);
  } catch {
    /* the next steps still run */
  }
  await clearCachedKeys();
  removePref(LEGACY_IDENTITY_PREFIX + userId);
}

// ---- workspace keys -------------------------------------------------------

export async function cacheWorkspaceKey(workspaceId: string, key: Uint8Array): Promise<void> {
  try {
    await keyStorePut(WSKEY_PREFIX + workspaceId, await sealForDevice(key));
  } catch {
    // Not cached: the key is resolved from the service again next time.
  }
}

/** The cached key, or null when absent or unreadable; a database that cannot be opened rejects. */
export async function loadCachedWorkspaceKey(workspaceId: string): Promise<Uint8Array | null> {
  const sealed = await keyStoreGet<SealedRecord>(WSKEY_PREFIX + workspaceId);
  if (!sealed) return null;
  try {
    const key = await openForDevice(sealed);
    return key.length === 32 ? key : null;
  } catch {
    return null;
  }
}

export async function clearCachedKeys(): Promise<void> {
  try {
    await deleteKeysWithPrefix(ORGKEY_PREFIX);
    await deleteKeysWithPrefix(WSKEY_PREFIX);
  } catch {
    /* ends silently */
  }
}
