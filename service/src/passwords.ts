// Argon2id password hashes (libsodium's encoded string form, which carries
// its own salt and cost, so a later change of limits still verifies old ones).
import sodium from "libsodium-wrappers-sumo";
import type { Argon2Limits } from "./server.ts";

let ready: Promise<void> | null = null;

export async function sodiumReady(): Promise<typeof sodium> {
  ready ??= sodium.ready;
  await ready;
  return sodium;
}

export async function interactiveLimits(): Promise<Argon2Limits> {
  const s = await sodiumReady();
  return { opsLimit: s.crypto_pwhash_OPSLIMIT_INTERACTIVE, memLimit: s.crypto_pwhash_MEMLIMIT_INTERACTIVE };
}

export async function hashPassword(password: string, limits?: Argon2Limits): Promise<string> {
  const s = await sodiumReady();
  const l = limits ?? (await interactiveLimits());
  return s.crypto_pwhash_str(password, l.opsLimit, l.memLimit);
}

export async function verifyPassword(hash: string | null, password: string): Promise<boolean> {
  const s = await sodiumReady();
  if (!hash) return false;
  try {
    return s.crypto_pwhash_str_verify(hash, password);
  } catch {
    return false;
  }
}

export const MIN_PASSWORD_LENGTH = 8;
export const MAX_PASSWORD_LENGTH = 256;

/** A clear reason the password is refused, or null when it is acceptable. */
export function passwordProblem(p: unknown): string | null {
  if (typeof p !== "string") return "password is required";
  if (p.length < MIN_PASSWORD_LENGTH) return `password must be at least ${MIN_PASSWORD_LENGTH} characters`;
  if (p.length > MAX_PASSWORD_LENGTH) return `password must be at most ${MAX_PASSWORD_LENGTH} characters`;
  return null;
}
