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
//
// Only a write creates the database. A read, a delete or a check where there
// is no database finds nothing and leaves none, so the sign-in screen after a
// sign-out does not put an empty store (and then a fresh device key) back.
// Every operation belongs to the generation it began in (key-store-gate.ts):
// once a wipe has shut the store, nothing begun before it opens the store.

import { type Identity, deserializeIdentity, fromUtf8, serializeIdentity, utf8 } from "../../shared/crypto";
import { KeyStoreShutError, keyStoreGeneration, keyStoreOpenFor } from "./key-store-gate";
import { KEY_STORE_DB } from "./local-stores";
import { readPref, removePref } from "./prefs";

export { KeyStoreShutError } from "./key-store-gate";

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

/**
 * Whether the platform's list of databases shows there is no key store. False
 * where it cannot list them: then only the open can tell.
 */
async function listedAbsent(): Promise<boolean> {
  const f = idb();
  if (typeof f.databases !== "function") return false;
  try {
    return !(await f.databases()).some((d) => d.name === KEY_STORE_DB);
  } catch {
    return false;
  }
}

/**
 * A connection to the store, or null when there is no database and `create`
 * is false: the upgrade that would create it is aborted. WebKit still lists a
 * database whose first upgrade was aborted, so reads ask the list first
 * (withStore) and come here only where it names the store or cannot be read.
 */
export function openKeyStore(options: { create: boolean } = { create: true }): Promise<IDBDatabase | null> {
  return new Promise((resolve, reject) => {
    let req: IDBOpenDBRequest;
    try {
      req = idb().open(KEY_STORE_DB, 1);
    } catch (err) {
      reject(err);
      return;
    }
    let absent = false;
    req.onupgradeneeded = (event) => {
      if (event.oldVersion === 0 && !options.create) {
        absent = true;
        req.transaction?.abort();
        return;
      }
      const db = req.result;
      if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE);
    };
    req.onsuccess = () => {
      const db = req.result;
      // Let a wipe in another tab delete the database instead of waiting on us.
      db.onversionchange = () => db.close();
      resolve(db);
    };
    req.onerror = (event) => {
      if (absent) {
        // The abort above, not a failure.
        event.preventDefault();
        resolve(null);
        return;
      }
      reject(req.error);
    };
    req.onblocked = () => reject(new Error("the key store is blocked by another connection"));
  });
}

/** How an operation reaches the store: the generation it began in, and whether it may create the database. */
interface Access {
  since: number;
  create: boolean;
}

const reading = (since: number): Access => ({ since, create: false });
const writing = (since: number): Access => ({ since, create: true });

/**
 * Runs one transaction on its own connection and closes it whatever happens.
 * `body` places every request of the transaction before it returns (none from
 * a request's callback), so the transaction is committed at once and finishes
 * in the database even if this page never runs again; the result is that of
 * the request it returns, or `absent` when there is no database to ask.
 */
async function withStore<T>(
  mode: IDBTransactionMode,
  access: Access,
  body: (store: IDBObjectStore) => IDBRequest<T>,
  absent: T,
): Promise<T> {
  if (!keyStoreOpenFor(access.since)) throw new KeyStoreShutError();
  if (!access.create) {
    if (await listedAbsent()) return absent;
    // A wipe that began while the list was read: the open would find the database gone.
    if (!keyStoreOpenFor(access.since)) throw new KeyStoreShutError();
  }
  const db = await openKeyStore({ create: access.create });
  if (!db) return absent;
  try {
    // A wipe that began while this connection opened is queued behind it and
    // deletes whatever this transaction would write; nothing is written at all.
    if (!keyStoreOpenFor(access.since)) throw new KeyStoreShutError();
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

function get<T>(since: number, key: string): Promise<T | undefined> {
  return withStore<T | undefined>("readonly", reading(since), (s) => s.get(key) as IDBRequest<T | undefined>, undefined);
}

function put(since: number, key: string, value: unknown): Promise<void> {
  return withStore<IDBValidKey>("readwrite", writing(since), (s) => s.put(value, key), key).then(() => undefined);
}

function keys(since: number): Promise<string[]> {
  return withStore<IDBValidKey[]>("readonly", reading(since), (s) => s.getAllKeys(), []).then((ks) => ks.map(String));
}

async function deleteWithPrefix(since: number, prefix: string): Promise<void> {
  const doomed = (await keys(since)).filter((k) => k.startsWith(prefix));
  if (doomed.length === 0) return;
  await withStore<undefined>(
    "readwrite",
    reading(since),
    (s) => {
      let last!: IDBRequest<undefined>;
      for (const k of doomed) last = s.delete(k);
      return last;
    },
    undefined,
  );
}

export function keyStoreGet<T = unknown>(key: string): Promise<T | undefined> {
  return get<T>(keyStoreGeneration(), key);
}

export function keyStorePut(key: string, value: unknown): Promise<void> {
  return put(keyStoreGeneration(), key, value);
}

/** Deleting from a store that does not exist does nothing; it does not create one. */
export function keyStoreDelete(key: string): Promise<void> {
  return withStore<undefined>("readwrite", reading(keyStoreGeneration()), (s) => s.delete(key), undefined);
}

export function keyStoreKeys(): Promise<string[]> {
  return keys(keyStoreGeneration());
}

/**
 * Deletes every entry whose key starts with the prefix: the keys are read
 * first, then deleted in one transaction that places all its requests at once.
 */
export function deleteKeysWithPrefix(prefix: string): Promise<void> {
  return deleteWithPrefix(keyStoreGeneration(), prefix);
}

/**
 * The device key, made on first use. The check and the write happen in one
 * transaction, so two first seals that race each other (an unlock and a key
 * resolution at the first start) agree on one key instead of one overwriting
 * the other and leaving a record sealed under a key that no longer exists.
 */
export function getDeviceKey(): Promise<CryptoKey> {
  return deviceKey(keyStoreGeneration());
}

async function deviceKey(since: number): Promise<CryptoKey> {
  const existing = await get<CryptoKey>(since, DEVICE_KEY);
  if (existing) return existing;
  const fresh = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
  const stored = await withStore<CryptoKey | undefined>(
    "readwrite",
    writing(since),
    (s) => {
      // `add` stores the fresh key only where none is; the read after it gives whichever key is stored.
      const add = s.add(fresh, DEVICE_KEY);
      add.onerror = (event) => {
        // A key made meanwhile by another first seal: not a failure of the transaction.
        event.preventDefault();
        event.stopPropagation();
      };
      return s.get(DEVICE_KEY) as IDBRequest<CryptoKey | undefined>;
    },
    undefined,
  );
  if (!stored) throw new Error("the device key was not stored");
  return stored;
}

export function sealForDevice(bytes: Uint8Array): Promise<SealedRecord> {
  return seal(keyStoreGeneration(), bytes);
}

async function seal(since: number, bytes: Uint8Array): Promise<SealedRecord> {
  const key = await deviceKey(since);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ct = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, bytes as BufferSource));
  return { iv: Array.from(iv), ct: Array.from(ct) };
}

/** Rejects when the record does not open under the current device key (for example after a reset). */
export function openForDevice(record: SealedRecord): Promise<Uint8Array> {
  return unseal(keyStoreGeneration(), record);
}

async function unseal(since: number, record: SealedRecord): Promise<Uint8Array> {
  if (!record || !Array.isArray(record.iv) || !Array.isArray(record.ct)) throw new Error("not a sealed record");
  // Only sealing makes a device key: a record whose key is gone cannot open under a new one.
  const key = await get<CryptoKey>(since, DEVICE_KEY);
  if (!key) throw new Error("no device key to open the record with");
  const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: new Uint8Array(record.iv) }, key, new Uint8Array(record.ct));
  return new Uint8Array(plain);
}

// ---- identity -------------------------------------------------------------
//
// Each of these notes its generation once, at the start, so none of its
// steps reaches the store after a wipe that began in between.

export async function saveIdentity(userId: string, identity: Identity): Promise<void> {
  const since = keyStoreGeneration();
  try {
    await put(since, IDENTITY_PREFIX + userId, await seal(since, utf8(serializeIdentity(identity))));
  } catch {
    // Storage full or unavailable, or signed out meanwhile: the person unlocks again next time.
  }
}

export async function loadIdentity(userId: string): Promise<Identity | null> {
  const since = keyStoreGeneration();
  try {
    const sealed = await get<SealedRecord>(since, IDENTITY_PREFIX + userId);
    if (sealed) {
      try {
        return deserializeIdentity(fromUtf8(await unseal(since, sealed)));
      } catch {
        // Sealed under an earlier device key or damaged: as if absent.
      }
    }
    const legacyKey = LEGACY_IDENTITY_PREFIX + userId;
    const legacy = readPref(legacyKey);
    if (legacy) {
      const identity = deserializeIdentity(legacy);
      await put(since, IDENTITY_PREFIX + userId, await seal(since, utf8(serializeIdentity(identity))));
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
  const since = keyStoreGeneration();
  try {
    await withStore<undefined>("readwrite", reading(since), (s) => s.delete(IDENTITY_PREFIX + userId), undefined);
  } catch {
    /* the next steps still run */
  }
  await clearKeys(since);
  removePref(LEGACY_IDENTITY_PREFIX + userId);
}

// ---- workspace keys -------------------------------------------------------

export async function cacheWorkspaceKey(workspaceId: string, key: Uint8Array): Promise<void> {
  const since = keyStoreGeneration();
  try {
    await put(since, WSKEY_PREFIX + workspaceId, await seal(since, key));
  } catch {
    // Not cached: the key is resolved from the service again next time.
  }
}

/**
 * The cached key, or null when absent or unreadable; a database that cannot
 * be opened rejects, and so does a store shut by a sign-out.
 */
export async function loadCachedWorkspaceKey(workspaceId: string): Promise<Uint8Array | null> {
  const since = keyStoreGeneration();
  const sealed = await get<SealedRecord>(since, WSKEY_PREFIX + workspaceId);
  if (!sealed) return null;
  try {
    const key = await unseal(since, sealed);
    return key.length === 32 ? key : null;
  } catch {
    return null;
  }
}

export function clearCachedKeys(): Promise<void> {
  return clearKeys(keyStoreGeneration());
}

async function clearKeys(since: number): Promise<void> {
  try {
    await deleteWithPrefix(since, ORGKEY_PREFIX);
    await deleteWithPrefix(since, WSKEY_PREFIX);
  } catch {
    /* ends silently */
  }
}
