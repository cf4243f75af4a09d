// Accounts as stored records: creation (sign-up, the operator command) and
// the shapes the REST answers use.
import { tx, type Db } from "./db.ts";
import { newId, newToken, hashToken, SESSION_LIFETIME_MS } from "./auth.ts";
import { hashPassword, passwordProblem } from "./passwords.ts";
import type { Argon2Limits } from "./server.ts";

export interface UserRow {
  id: string;
  email: string;
  name: string;
  password_hash: string | null;
  email_verified: number;
  super_admin: number;
  image: string | null;
  preferences: string;
  created_at: number;
  updated_at: number;
}

const EMAIL_RE = /^[^\s@<>"'(),;:\\[\]]+@[^\s@<>"'(),;:\\[\]]+\.[^\s@<>"'(),;:\\[\]]+$/;

/** Trimmed, lower-cased address, or null when it is not one. */
export function normalizeEmail(v: unknown): string | null {
  if (typeof v !== "string") return null;
  const e = v.trim().toLowerCase();
  if (e.length === 0 || e.length > 254 || !EMAIL_RE.test(e)) return null;
  return e;
}

export function userByEmail(db: Db, email: string): UserRow | undefined {
  return db.prepare("SELECT * FROM users WHERE email = ?").get(email) as UserRow | undefined;
}

export function userById(db: Db, id: string): UserRow | undefined {
  return db.prepare("SELECT * FROM users WHERE id = ?").get(id) as UserRow | undefined;
}

export class UserInputError extends Error {}

export interface NewUser {
  email: string;
  password: string;
  name?: string;
  emailVerified?: boolean;
  superAdmin?: boolean;
}

export async function createUser(db: Db, u: NewUser, limits?: Argon2Limits): Promise<UserRow> {
  const email = normalizeEmail(u.email);
  if (!email) throw new UserInputError("a valid e-mail address is required");
  const pw = passwordProblem(u.password);
  if (pw) throw new UserInputError(pw);
  const name = (u.name ?? "").trim();
  if (name.length > 200) throw new UserInputError("name must be at most 200 characters");
  const hash = await hashPassword(u.password, limits);
  return tx(db, () => {
    if (userByEmail(db, email)) throw new UserInputError("an account with this e-mail address already exists");
    const id = newId("u_");
    const t = Date.now();
    db.prepare(
      `INSERT INTO users (id, email, name, password_hash, email_verified, super_admin, created_at, updated_at)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
    ).run(id, email, name, hash, u.emailVerified ? 1 : 0, u.superAdmin ? 1 : 0, t, t);
    return userById(db, id)!;
  });
}

/** Opens a session for the user and returns its bearer token (shown once, stored hashed). */
export function createSession(db: Db, userId: string, userAgent = "", ip = ""): { token: string; sessionId: string; expiresAt: number } {
  const token = newToken();
  const sessionId = newId("s_");
  const t = Date.now();
  const expiresAt = t + SESSION_LIFETIME_MS;
  db.prepare(
    "INSERT INTO sessions (id, user_id, token_hash, user_agent, ip_address, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
  ).run(sessionId, userId, hashToken(token), userAgent.slice(0, 300), ip.slice(0, 64), t, expiresAt);
  return { token, sessionId, expiresAt };
}

export function parsePreferences(text: string): Record<string, unknown> {
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

/** The account record of `/api/user/me` and `get-session`'s `user`. */
export function userRecord(u: UserRow): Record<string, unknown> {
  return {
    id: u.id,
    email: u.email,
    name: u.name,
    image: u.image,
    emailVerified: u.email_verified === 1,
    superAdmin: u.super_admin === 1,
    preferences: parsePreferences(u.preferences),
    createdAt: new Date(u.created_at).toISOString(),
    updatedAt: new Date(u.updated_at).toISOString(),
  };
}
