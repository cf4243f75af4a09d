// The cryptographic primitives every encryption path of the client and the
// tools goes through. All of them sit on libsodium (the sumo build, because the
// passphrase derivation needs Argon2id); SHA-256 digests come from Web Crypto.
// Nothing here implements a primitive itself.

import type libsodium from "libsodium-wrappers-sumo";
import { sliceClock } from "./yield-loop";

export type Sodium = typeof libsodium;

/** A person's or seat's key pairs, as raw bytes. Kept in memory only while in use. */
export interface Identity {
  box: { publicKey: Uint8Array; privateKey: Uint8Array };
  sign: { publicKey: Uint8Array; privateKey: Uint8Array };
}

/** The public half of an identity as base64 texts: what grants are sealed to. */
export interface PublicIdentity {
  boxPublicKey: string;
  signPublicKey: string;
}

export type KdfLimits = "interactive" | "moderate";

const NOT_READY = "crypto not initialized: await initCrypto() first";

/**
 * One shared load of an asynchronous resource: concurrent callers share the
 * pending load, and a failed load is forgotten so that the next call tries again.
 */
export function makeLoader<T>(load: () => Promise<T>) {
  let value: T | null = null;
  let pending: Promise<T> | null = null;
  return {
    get: (): T | null => value,
    init(): Promise<T> {
      if (value !== null) return Promise.resolve(value);
      if (!pending) {
        pending = load().then(
          (v) => {
            value = v;
            pending = null;
            return v;
          },
          (err) => {
            pending = null;
            throw err;
          },
        );
      }
      return pending;
    },
  };
}

// The library is loaded on first use, not with this module: evaluating it
// decodes and compiles its WebAssembly, which a run that needs no key (a
// tool call to the desktop program, the first screen of the client) should
// not pay for.
const loader = makeLoader(async () => {
  const lib = (await import("libsodium-wrappers-sumo")).default;
  await lib.ready;
  return lib;
});

/** The loaded library, or null until `initCrypto` has finished. */
export let sodium: Sodium | null = null;

/** Loads and initialises libsodium; callers during a load share it. */
export async function initCrypto(): Promise<void> {
  sodium = await loader.init();
}

/** `initCrypto`, then the library. */
export async function sodiumReady(): Promise<Sodium> {
  await initCrypto();
  return requireSodium();
}

/** The loaded library; throws before `initCrypto` has finished so that no primitive runs half-set-up. */
export function requireSodium(): Sodium {
  const s = loader.get();
  if (!s) throw new Error(NOT_READY);
  return s;
}

// ---- text and bytes -------------------------------------------------------

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder("utf-8", { fatal: true });

export function utf8(text: string): Uint8Array {
  return utf8Encoder.encode(text);
}

export function fromUtf8(bytes: Uint8Array): string {
  return utf8Decoder.decode(bytes);
}

/** Standard base64 alphabet with padding (not URL-safe): the one text form of key material. */
export function toBase64(bytes: Uint8Array): string {
  const s = requireSodium();
  return s.to_base64(bytes, s.base64_variants.ORIGINAL);
}

export function fromBase64(text: string): Uint8Array {
  const s = requireSodium();
  return s.from_base64(text, s.base64_variants.ORIGINAL);
}

export function concatBytes(...parts: Uint8Array[]): Uint8Array {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function bytesEqual(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

// ---- key pairs and symmetric keys ----------------------------------------

export function generateIdentity(): Identity {
  const s = requireSodium();
  const box = s.crypto_box_keypair();
  const sign = s.crypto_sign_keypair();
  return {
    box: { publicKey: box.publicKey, privateKey: box.privateKey },
    sign: { publicKey: sign.publicKey, privateKey: sign.privateKey },
  };
}

/** A fresh 32-byte XChaCha20-Poly1305 key: workspace keys and recovery keys. */
export function newSymmetricKey(): Uint8Array {
  return requireSodium().crypto_aead_xchacha20poly1305_ietf_keygen();
}

export const NONCE_BYTES = 24;
export const AEAD_TAG_BYTES = 16;

function adBytes(ad?: Uint8Array | string | null): Uint8Array | null {
  if (ad === undefined || ad === null) return null;
  return typeof ad === "string" ? utf8(ad) : ad;
}

/**
 * Bytes from the platform's secure random source. The library's own
 * `randombytes_buf` asks that same source for four bytes at a time through
 * its glue, which made a 24-byte nonce cost more than sealing a frame.
 */
export function randomBytes(length: number): Uint8Array {
  const out = new Uint8Array(length);
  // getRandomValues fills at most 65,536 bytes per call.
  for (let off = 0; off < length; off += 65536) crypto.getRandomValues(out.subarray(off, Math.min(off + 65536, length)));
  return out;
}

/** A random nonce followed by the XChaCha20-Poly1305 (IETF) ciphertext with its tag. */
export function encryptBlob(key: Uint8Array, plaintext: Uint8Array, ad?: Uint8Array | string | null): Uint8Array {
  const s = requireSodium();
  const nonce = randomBytes(NONCE_BYTES);
  const ct = s.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, adBytes(ad), null, nonce, key);
  return concatBytes(nonce, ct);
}

/** Opens `encryptBlob`'s output; throws when it does not authenticate under this key and associated data. */
export function decryptBlob(key: Uint8Array, bytes: Uint8Array, ad?: Uint8Array | string | null): Uint8Array {
  const s = requireSodium();
  if (bytes.length < NONCE_BYTES + AEAD_TAG_BYTES) throw new Error("ciphertext too short");
  const nonce = bytes.subarray(0, NONCE_BYTES);
  const ct = bytes.subarray(NONCE_BYTES);
  return s.crypto_aead_xchacha20poly1305_ietf_decrypt(null, ct, adBytes(ad), nonce, key);
}

/** An anonymous sealed box to the recipient's X25519 key (48 bytes longer than its input). */
export function sealKey(recipientBoxPublicKey: Uint8Array, bytes: Uint8Array): Uint8Array {
  return requireSodium().crypto_box_seal(bytes, recipientBoxPublicKey);
}

export function openSealedKey(box: { publicKey: Uint8Array; privateKey: Uint8Array }, sealed: Uint8Array): Uint8Array {
  return requireSodium().crypto_box_seal_open(sealed, box.publicKey, box.privateKey);
}

export function signDetached(signPrivateKey: Uint8Array, message: Uint8Array): Uint8Array {
  return requireSodium().crypto_sign_detached(message, signPrivateKey);
}

/** True only for a valid signature; malformed keys or signatures are a plain false. */
export function verifyDetached(signPublicKey: Uint8Array, signature: Uint8Array, message: Uint8Array): boolean {
  const s = requireSodium();
  if (signature.length !== s.crypto_sign_BYTES || signPublicKey.length !== s.crypto_sign_PUBLICKEYBYTES) return false;
  try {
    return s.crypto_sign_verify_detached(signature, message, signPublicKey);
  } catch {
    return false;
  }
}

// ---- passphrase derivation and hashes -------------------------------------

export function randomSalt(): Uint8Array {
  return randomBytes(requireSodium().crypto_pwhash_SALTBYTES);
}

/** Argon2id v1.3 key of 32 bytes from the passphrase's UTF-8 bytes and a 16-byte salt. */
export function deriveKeyFromPassphrase(passphrase: string, salt: Uint8Array, limits: KdfLimits = "interactive"): Uint8Array {
  const s = requireSodium();
  const ops = limits === "moderate" ? s.crypto_pwhash_OPSLIMIT_MODERATE : s.crypto_pwhash_OPSLIMIT_INTERACTIVE;
  const mem = limits === "moderate" ? s.crypto_pwhash_MEMLIMIT_MODERATE : s.crypto_pwhash_MEMLIMIT_INTERACTIVE;
  return s.crypto_pwhash(32, utf8(passphrase), salt, ops, mem, s.crypto_pwhash_ALG_ARGON2ID13);
}

/** Keyed BLAKE2b of the text's UTF-8 bytes, as lower-case hex. */
export function keyedHashHex(key: Uint8Array, text: string, outputLength = 16): string {
  const s = requireSodium();
  return s.to_hex(s.crypto_generichash(outputLength, utf8(text), key));
}

/** First 32 bytes of SHA-512. */
export function sha512Key(bytes: Uint8Array): Uint8Array {
  return requireSodium().crypto_hash(bytes).slice(0, 32);
}

function subtle(): SubtleCrypto {
  const c = globalThis.crypto;
  if (!c?.subtle) throw new Error("Web Crypto is not available");
  return c.subtle;
}

/**
 * Inputs from this size on (a large blob) are hashed a piece at a time with
 * yields in between. Web Crypto hashes off the thread, but first copies the
 * whole input on it: for a 100 MiB blob that copy alone held the page for
 * longer than a person waits for an answer.
 */
export const SLICED_HASH_BYTES = 8 * 1_048_576;
const HASH_PIECE_BYTES = 1_048_576;

export async function sha256(bytes: Uint8Array): Promise<Uint8Array> {
  const lib = bytes.length >= SLICED_HASH_BYTES ? loader.get() : null;
  if (lib) return sha256Sliced(lib, bytes);
  return new Uint8Array(await subtle().digest("SHA-256", bytes as BufferSource));
}

/** SHA-256 through the library's incremental form, giving the event loop its turn once a slice has run its time. */
export async function sha256Sliced(lib: Sodium, bytes: Uint8Array, sliceMs?: number): Promise<Uint8Array> {
  const state = lib.crypto_hash_sha256_init();
  const slice = sliceClock(sliceMs);
  for (let off = 0; off < bytes.length; off += HASH_PIECE_BYTES) {
    lib.crypto_hash_sha256_update(state, bytes.subarray(off, off + HASH_PIECE_BYTES));
    if (slice.due() && off + HASH_PIECE_BYTES < bytes.length) await slice.next();
  }
  return lib.crypto_hash_sha256_final(state);
}

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const d = await sha256(bytes);
  let out = "";
  for (const b of d) out += b.toString(16).padStart(2, "0");
  return out;
}

// ---- identity records -----------------------------------------------------

export function publicIdentity(identity: Identity): PublicIdentity {
  return { boxPublicKey: toBase64(identity.box.publicKey), signPublicKey: toBase64(identity.sign.publicKey) };
}

/** JSON with exactly these keys in this order; the passphrase and recovery wraps and the device store keep this text. */
export function serializeIdentity(identity: Identity): string {
  return JSON.stringify({
    boxPublicKey: toBase64(identity.box.publicKey),
    boxPrivateKey: toBase64(identity.box.privateKey),
    signPublicKey: toBase64(identity.sign.publicKey),
    signPrivateKey: toBase64(identity.sign.privateKey),
  });
}

const IDENTITY_FIELDS: Array<[string, number]> = [
  ["boxPublicKey", 32],
  ["boxPrivateKey", 32],
  ["signPublicKey", 32],
  ["signPrivateKey", 64],
];

/** Parses a serialized identity; a text with a missing or wrong-sized key is refused rather than half-loaded. */
/**
 * The identity a serialized text holds. A text that is not JSON or holds no
 * base64 fails with the reader's own error, so the cause shows; a key of the
 * wrong size fails as a malformed identity.
 */
export function deserializeIdentity(text: string): Identity {
  const obj: unknown = JSON.parse(text);
  if (!obj || typeof obj !== "object") throw new Error("Malformed identity.");
  const rec = obj as Record<string, unknown>;
  const keys: Record<string, Uint8Array> = {};
  for (const [name, len] of IDENTITY_FIELDS) {
    const v = rec[name];
    if (typeof v !== "string") throw new Error("Malformed identity.");
    const bytes = fromBase64(v);
    if (bytes.length !== len) throw new Error("Malformed identity.");
    keys[name] = bytes;
  }
  return {
    box: { publicKey: keys.boxPublicKey, privateKey: keys.boxPrivateKey },
    sign: { publicKey: keys.signPublicKey, privateKey: keys.signPrivateKey },
  };
}

/** The short label people see for an identity: the first 8 characters of the base64 box key. */
export function identityLabel(boxPublicKey: string): string {
  return boxPublicKey.slice(0, 8);
}

/**
 * The code two people compare before trusting each other's keys: SHA-256 of
 * box key then signing key, first 16 bytes in upper-case hex, 8 groups of 4.
 */
export async function verificationCode(pub: PublicIdentity): Promise<string> {
  const digest = await sha256(concatBytes(fromBase64(pub.boxPublicKey), fromBase64(pub.signPublicKey)));
  let hex = "";
  for (const b of digest.subarray(0, 16)) hex += b.toString(16).padStart(2, "0");
  hex = hex.toUpperCase();
  const groups: string[] = [];
  for (let i = 0; i < 32; i += 4) groups.push(hex.slice(i, i + 4));
  return groups.join(" ");
}

/** A short fingerprint of a workspace key that a device remembers to notice a key that changed under it. */
export async function keyPin(key: Uint8Array): Promise<string> {
  const digest = await sha256(key);
  return toBase64(digest.subarray(0, 16));
}
