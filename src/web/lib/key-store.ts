// The device key store: the "tq-e2ee" database holds a non-extractable AES-GCM
// device key and, sealed under it, the person's identity and the workspace keys
// this device has resolved. The device key never leaves the store, so copying
// the database's other entries off the machine reveals nothing.
//
// Every operation opens its own connection, runs one transaction and closes
// the connection, so no operation holds the database across another's await
// and a wipe that deletes the database is never blocked for long.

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

/** Runs one transaction on its own connection and closes it whatever happens. */
async function withStore<T>(mode: IDBTransactionMode, body: (store: IDBObjectStore) => IDBRequest<T> | (() => T)): Promise<T> {
  const db = await openKeyStore();
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(STORE, mode);
      const store = tx.objectStore(STORE);
      let result: T;
      const out = body(store);
      if (typeof out === "function") {
        // The body collects its result through callbacks; take it once the transaction is done.
        tx.oncomplete = () => resolve(out());
      } else {
        out.onsuccess = () => (result = out.result);
        tx.oncomplete = () => resolve(result);
      }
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

/** Deletes every entry whose key starts with the prefix, in one transaction. */
export function deleteKeysWithPrefix(prefix: string): Promise<void> {
  return withStore("readwrite", (s) => {
    const req = s.getAllKeys();
    req.onsuccess = () => {
      for (const k of req.result) if (String(k).startsWith(prefix)) s.delete(k);
    };
    return () => undefined;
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
  return withStore<CryptoKey>("readwrite", (s) => {
    let chosen: CryptoKey = fresh;
    const req = s.get(DEVICE_KEY);
    req.onsuccess = () => {
      if (req.result) chosen = req.result as CryptoKey;
      else s.put(fresh, DEVICE_KEY);
    };
    return () => chosen;
  });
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
