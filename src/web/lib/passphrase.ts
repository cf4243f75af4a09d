// The identity on the service is kept only wrapped: once under a key derived
// from the person's passphrase (Argon2id) and once under a random recovery key
// shown to them once. These operations create, open and re-wrap that record;
// every write is a compare-and-set on the box public key the writer last read,
// so two devices cannot silently overwrite each other's identity.

import {
  type Identity,
  generateIdentity,
  initCrypto,
  newSymmetricKey,
  publicIdentity,
  randomSalt,
  toBase64,
} from "../../shared/crypto";
import { assertPassphrase, formatKdfSalt, parseKdfSalt, parseRecoveryKey, unwrapIdentity, wrapIdentity } from "../../shared/e2ee-keys";
import { apiClient } from "./api";
import { derivePassphraseKey } from "./kdf";
import { saveIdentity } from "./key-store";

export { RECOVERY_KEY_FILE_NAME, RECOVERY_KEY_FILE_TYPE, recoveryKeyFileText, passphraseProblem, assertPassphrase, MIN_PASSPHRASE_LENGTH } from "../../shared/e2ee-keys";

/** The service's copy of a person's identity. */
export interface IdentityRecord {
  boxPublicKey: string;
  signPublicKey: string;
  wrappedSecret: string;
  kdfSalt: string;
  recoveryWrappedSecret: string | null;
}

/** The part of the record the unlock states keep between operations. */
export interface Envelope {
  wrappedSecret: string;
  kdfSalt: string;
  recoveryWrappedSecret: string | null;
  boxPublicKey: string;
}

/** What the client sends to store or replace the identity; `expectedBoxPublicKey` guards a replacement. */
export type IdentitySetup = IdentityRecord & { expectedBoxPublicKey: string | null };

export interface IdentityService {
  getMyIdentity(): Promise<{ identity: IdentityRecord | null }>;
  setupIdentity(body: IdentitySetup): Promise<unknown>;
}

export interface PassphraseDeps {
  api: IdentityService;
  saveIdentity(userId: string, identity: Identity): Promise<void>;
}

export function passphraseDeps(api: IdentityService = apiClient): PassphraseDeps {
  return { api, saveIdentity };
}

const WRONG_PASSPHRASE = "Wrong passphrase.";
const WRONG_CURRENT = "Current passphrase is incorrect.";
const NO_RECOVERY = "No recovery key is set for this account.";
const BAD_RECOVERY = "Invalid recovery key.";
const NO_IDENTITY = "No encryption identity is set up.";

export async function fetchIdentityRecord(deps: PassphraseDeps = passphraseDeps()): Promise<IdentityRecord> {
  const { identity } = await deps.api.getMyIdentity();
  if (!identity) throw new Error(NO_IDENTITY);
  return identity;
}

export function envelopeOf(record: IdentityRecord): Envelope {
  return {
    wrappedSecret: record.wrappedSecret,
    kdfSalt: record.kdfSalt,
    recoveryWrappedSecret: record.recoveryWrappedSecret ?? null,
    boxPublicKey: record.boxPublicKey,
  };
}

/** Opens the passphrase wrap; any failure (a wrong passphrase fails authentication) becomes `message`. */
async function openWithPassphrase(envelope: Envelope, passphrase: string, message: string): Promise<Identity> {
  try {
    const { salt, limits } = parseKdfSalt(envelope.kdfSalt);
    return unwrapIdentity(envelope.wrappedSecret, await derivePassphraseKey(passphrase, salt, limits));
  } catch {
    throw new Error(message);
  }
}

export async function createIdentity(
  userId: string,
  passphrase: string,
  expectedBoxPublicKey: string | null,
  deps: PassphraseDeps = passphraseDeps(),
): Promise<{ identity: Identity; envelope: Envelope; recoveryKey: string }> {
  assertPassphrase(passphrase);
  await initCrypto();
  const identity = generateIdentity();
  const salt = randomSalt();
  const wrappedSecret = wrapIdentity(identity, await derivePassphraseKey(passphrase, salt, "interactive"));
  const recoveryKey = newSymmetricKey();
  const recoveryWrappedSecret = wrapIdentity(identity, recoveryKey);
  const pub = publicIdentity(identity);
  const kdfSalt = formatKdfSalt(salt);
  await deps.api.setupIdentity({ ...pub, wrappedSecret, kdfSalt, recoveryWrappedSecret, expectedBoxPublicKey });
  await deps.saveIdentity(userId, identity);
  return {
    identity,
    envelope: { wrappedSecret, kdfSalt, recoveryWrappedSecret, boxPublicKey: pub.boxPublicKey },
    recoveryKey: toBase64(recoveryKey),
  };
}

export async function unlockWithPassphrase(
  userId: string,
  envelope: Envelope,
  passphrase: string,
  deps: PassphraseDeps = passphraseDeps(),
): Promise<Identity> {
  await initCrypto();
  const identity = await openWithPassphrase(envelope, passphrase, WRONG_PASSPHRASE);
  await deps.saveIdentity(userId, identity);
  return identity;
}

/** New passphrase wrap under a fresh salt (always the interactive limits), keeping the given recovery wrap. */
export async function rewrapIdentity(
  userId: string,
  identity: Identity,
  envelope: Envelope,
  newPassphrase: string,
  recoveryWrappedSecret: string | null,
  deps: PassphraseDeps = passphraseDeps(),
): Promise<Envelope> {
  const salt = randomSalt();
  const wrappedSecret = wrapIdentity(identity, await derivePassphraseKey(newPassphrase, salt, "interactive"));
  const kdfSalt = formatKdfSalt(salt);
  const pub = publicIdentity(identity);
  await deps.api.setupIdentity({
    ...pub,
    wrappedSecret,
    kdfSalt,
    recoveryWrappedSecret,
    expectedBoxPublicKey: envelope.boxPublicKey,
  });
  await deps.saveIdentity(userId, identity);
  return { wrappedSecret, kdfSalt, recoveryWrappedSecret, boxPublicKey: pub.boxPublicKey };
}

export async function recoverWithRecoveryKey(
  userId: string,
  envelope: Envelope,
  recoveryKeyText: string,
  newPassphrase: string,
  deps: PassphraseDeps = passphraseDeps(),
): Promise<{ identity: Identity; envelope: Envelope }> {
  assertPassphrase(newPassphrase);
  await initCrypto();
  if (!envelope.recoveryWrappedSecret) throw new Error(NO_RECOVERY);
  let identity: Identity;
  try {
    identity = unwrapIdentity(envelope.recoveryWrappedSecret, parseRecoveryKey(recoveryKeyText));
  } catch {
    throw new Error(BAD_RECOVERY);
  }
  const next = await rewrapIdentity(userId, identity, envelope, newPassphrase, envelope.recoveryWrappedSecret, deps);
  return { identity, envelope: next };
}

export async function changeIdentityPassphrase(
  userId: string,
  envelope: Envelope,
  currentPassphrase: string,
  newPassphrase: string,
  deps: PassphraseDeps = passphraseDeps(),
): Promise<Envelope> {
  assertPassphrase(newPassphrase);
  await initCrypto();
  const identity = await openWithPassphrase(envelope, currentPassphrase, WRONG_CURRENT);
  return rewrapIdentity(userId, identity, envelope, newPassphrase, envelope.recoveryWrappedSecret, deps);
}

export async function regenerateRecoveryKey(
  userId: string,
  envelope: Envelope,
  currentPassphrase: string,
  deps: PassphraseDeps = passphraseDeps(),
): Promise<{ envelope: Envelope; recoveryKey: string }> {
  await initCrypto();
  const identity = await openWithPassphrase(envelope, currentPassphrase, WRONG_CURRENT);
  const recoveryKey = newSymmetricKey();
  const recoveryWrappedSecret = wrapIdentity(identity, recoveryKey);
  await deps.api.setupIdentity({
    ...publicIdentity(identity),
    wrappedSecret: envelope.wrappedSecret,
    kdfSalt: envelope.kdfSalt,
    recoveryWrappedSecret,
    expectedBoxPublicKey: envelope.boxPublicKey,
  });
  await deps.saveIdentity(userId, identity);
  return { envelope: { ...envelope, recoveryWrappedSecret }, recoveryKey: toBase64(recoveryKey) };
}

/**
 * The auto-lock preference in minutes, read as a number (an account record
 * may hold "15"); anything that is not a positive finite number means never (0).
 */
export function relockMinutes(value: unknown): number {
  const n = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  return typeof n === "number" && Number.isFinite(n) && n > 0 ? n : 0;
}

/**
 * The longest delay a timer keeps: a longer one overflows and fires at once.
 * An auto-lock set beyond it locks after this long instead.
 */
export const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;

/** The auto-lock delay in milliseconds for the preference's minutes; 0 means never. */
export function autoLockDelayMs(minutes: unknown): number {
  return Math.min(relockMinutes(minutes) * 60_000, MAX_TIMER_DELAY_MS);
}

export const LOCKED_AFTER_INACTIVITY = "Locked after inactivity. Enter your passphrase.";
const ACTIVITY_EVENTS = ["pointerdown", "keydown", "visibilitychange"] as const;

/**
 * The inactivity timer of auto-lock: started at once, started again on every
 * activity event that reaches the target, and calling `onLock` when it runs
 * out. Gives the stop function that removes the listeners and the timer.
 */
export function startAutoLock(
  minutes: number,
  onLock: () => void,
  target: Pick<EventTarget, "addEventListener" | "removeEventListener"> = window,
): () => void {
  const ms = autoLockDelayMs(minutes);
  if (ms <= 0) return () => {};
  let timer: ReturnType<typeof setTimeout> | null = null;
  const arm = () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      stop();
      onLock();
    }, ms);
  };
  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    for (const e of ACTIVITY_EVENTS) target.removeEventListener(e, arm);
  };
  for (const e of ACTIVITY_EVENTS) target.addEventListener(e, arm, { passive: true });
  arm();
  return stop;
}
