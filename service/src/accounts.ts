// The account of the signed-in person: session check, sign-out, sessions,
// the account record with its preferences, profile, picture and password.
import { mkdirSync, renameSync, rmSync, createWriteStream, createReadStream, statSync } from "node:fs";
import { join } from "node:path";
import { pipeline } from "node:stream/promises";
import { Transform } from "node:stream";
import type { App } from "./server.ts";
import { registerMigration, tx } from "./db.ts";
import { fail, readJson, HttpError } from "./http.ts";
import { events, newToken } from "./auth.ts";
import { userById, userRecord, parsePreferences } from "./users.ts";
import { hashPassword, passwordProblem, verifyPassword } from "./passwords.ts";
import { startAttempt, TRY_AGAIN_LATER } from "./limiter.ts";
import { text } from "./validate.ts";

registerMigration(
  "account-avatars",
  `
  CREATE TABLE avatar_uploads (
    key TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    content_type TEXT NOT NULL,
    size INTEGER,
    confirmed INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
  );
  `,
);

export const AVATAR_TYPES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);
export const AVATAR_MAX_BYTES = 5 * 1024 * 1024;
const AVATAR_UPLOAD_TTL_MS = 10 * 60 * 1000;
const AVATAR_KEY = /^[A-Za-z0-9_-]{43}$/;

/** Account preference members and the form each must have. */
const PREFERENCE_RULES: Record<string, (v: unknown) => boolean> = {
  mode: (v) => v === "light" || v === "dark",
  colorTheme: (v) => typeof v === "string" && v.length > 0 && v.length <= 64,
  customTheme: (v) => v === null || (typeof v === "object" && !Array.isArray(v)),
  workspaceOrder: (v) => isStringList(v),
  hiddenWorkspaces: (v) => isStringList(v),
  appOrder: (v) => isMapOf(v, isStringList),
  appHidden: (v) => isMapOf(v, isStringList),
  appGroups: (v) => isMapOf(v, Array.isArray),
  e2eeRelockMinutes: (v) => typeof v === "number" && Number.isFinite(v) && v >= 0 && v <= 525_600,
};
const PREFERENCES_MAX_CHARS = 256 * 1024;
// Deeper than any preference needs; it also keeps serialising far from the stack's limit.
const PREFERENCES_MAX_DEPTH = 16;

/** How deeply arrays and objects nest in a value (0 for a scalar), counted without recursion. */
function depthOf(v: unknown): number {
  let max = 0;
  const stack: [unknown, number][] = [[v, 0]];
  while (stack.length > 0) {
    const [x, d] = stack.pop()!;
    if (x === null || typeof x !== "object") continue;
    if (d + 1 > max) max = d + 1;
    if (max > PREFERENCES_MAX_DEPTH) return max;
    for (const y of Object.values(x)) stack.push([y, d + 1]);
  }
  return max;
}

function isStringList(v: unknown): boolean {
  return Array.isArray(v) && v.length <= 10_000 && v.every((x) => typeof x === "string" && x.length <= 500);
}

function isMapOf(v: unknown, item: (x: unknown) => boolean): boolean {
  return v !== null && typeof v === "object" && !Array.isArray(v) && Object.values(v as object).every(item);
}

/** Merges a partial preferences record: named members change, all others stay. */
export function mergePreferences(stored: Record<string, unknown>, partial: Record<string, unknown>): Record<string, unknown> {
  const out = { ...stored };
  for (const [k, v] of Object.entries(partial)) {
    // Only the table's own entries: "constructor" or "__proto__" are not preferences.
    const rule = Object.hasOwn(PREFERENCE_RULES, k) ? PREFERENCE_RULES[k] : undefined;
    if (!rule) fail(400, `unknown preference: ${k}`);
    if (depthOf(v) > PREFERENCES_MAX_DEPTH) fail(400, `preference ${k} is nested too deeply`);
    // null clears a member; customTheme keeps an explicit null ("no custom theme").
    if (v === null && k !== "customTheme") {
      delete out[k];
      continue;
    }
    if (!rule(v)) fail(400, `preference ${k} has the wrong form`);
    out[k] = v;
  }
  if (JSON.stringify(out).length > PREFERENCES_MAX_CHARS) fail(400, "preferences are too large");
  return out;
}

function sessionRecord(s: { id: string; user_agent: string; ip_address: string; created_at: number; expires_at: number }) {
  // The listing's `token` is the session's handle, never its bearer token:
  // a page that lists sessions must not be able to hand out live credentials.
  return {
    id: s.id,
    token: s.id,
    userAgent: s.user_agent,
    ipAddress: s.ip_address || undefined,
    createdAt: new Date(s.created_at).toISOString(),
    expiresAt: new Date(s.expires_at).toISOString(),
  };
}

export function registerAccounts(app: App): void {
  const { router, db } = app;
  const avatarDir = join(app.dataDir, "avatars");
  mkdirSync(avatarDir, { recursive: true, mode: 0o700 });

  const me = (userId: string) => {
    const u = userById(db, userId);
    if (!u) fail(401, "unauthorized");
    return u;
  };

  router.add("GET", "/api/auth/get-session", (ctx) => {
    const p = app.user(ctx);
    const s = db.prepare("SELECT * FROM sessions WHERE id = ?").get(p.sessionId) as
      | { id: string; user_id: string; created_at: number; expires_at: number }
      | undefined;
    if (!s) fail(401, "unauthorized");
    return {
      session: {
        id: s.id,
        userId: s.user_id,
        createdAt: new Date(s.created_at).toISOString(),
        expiresAt: new Date(s.expires_at).toISOString(),
      },
      user: userRecord(me(p.userId)),
    };
  });

  router.add("POST", "/api/auth/sign-out", (ctx) => {
    const p = app.user(ctx);
    db.prepare("DELETE FROM sessions WHERE id = ?").run(p.sessionId);
    events.emit("session-revoked", { userId: p.userId, sessionId: p.sessionId });
    return { success: true };
  });

  router.add("GET", "/api/auth/list-sessions", (ctx) => {
    const p = app.user(ctx);
    const rows = db
      .prepare("SELECT * FROM sessions WHERE user_id = ? AND expires_at > ? ORDER BY created_at DESC")
      .all(p.userId, Date.now()) as { id: string; user_agent: string; ip_address: string; created_at: number; expires_at: number }[];
    return rows.map(sessionRecord);
  });

  router.add("POST", "/api/auth/revoke-session", async (ctx) => {
    const p = app.user(ctx);
    const body = await readJson(ctx.req);
    const handle = text(body, "token", { max: 200 });
    const r = db.prepare("DELETE FROM sessions WHERE id = ? AND user_id = ?").run(handle, p.userId);
    if (r.changes === 0) fail(404, "no such session");
    events.emit("session-revoked", { userId: p.userId, sessionId: handle });
    return { status: true };
  });

  router.add("GET", "/api/user/me", (ctx) => userRecord(me(app.user(ctx).userId)));

  router.add("PATCH", "/api/user/preferences", async (ctx) => {
    const p = app.user(ctx);
    const body = await readJson(ctx.req);
    return tx(db, () => {
      const u = me(p.userId);
      const merged = mergePreferences(parsePreferences(u.preferences), body);
      db.prepare("UPDATE users SET preferences = ?, updated_at = ? WHERE id = ?").run(JSON.stringify(merged), Date.now(), p.userId);
      return { preferences: merged };
    });
  });

  router.add("PATCH", "/api/user/profile", async (ctx) => {
    const p = app.user(ctx);
    const body = await readJson(ctx.req);
    const name = text(body, "name", { max: 200, trim: true, plain: true });
    db.prepare("UPDATE users SET name = ?, updated_at = ? WHERE id = ?").run(name, Date.now(), p.userId);
    return userRecord(me(p.userId));
  });

  router.add("POST", "/api/user/password", async (ctx) => {
    const p = app.user(ctx);
    const body = await readJson(ctx.req);
    const current = body.currentPassword;
    if (typeof current !== "string" || current.length === 0) fail(400, "currentPassword is required");
    const problem = passwordProblem(body.newPassword);
    if (problem) fail(400, problem.replace(/^password/, "new password"));
    const u = me(p.userId);
    // A stolen session must not become a way to guess the password.
    const attempt = startAttempt(app, ctx.req, p.email);
    if (!attempt.allowed) fail(429, "too many attempts", TRY_AGAIN_LATER);
    if (!(await verifyPassword(u.password_hash, current))) fail(400, "Current password is incorrect");
    attempt.succeeded();
    const hash = await hashPassword(body.newPassword as string, app.config.argon2);
    // Compare-and-set on the old hash: two concurrent changes cannot both win
    // with different passwords checked against the same old one.
    const r = db
      .prepare("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ? AND password_hash IS ?")
      .run(hash, Date.now(), p.userId, u.password_hash);
    if (r.changes === 0) fail(409, "password changed meanwhile; try again");
    return { status: true };
  });

  router.add("POST", "/api/user/avatar-upload-url", (ctx) => {
    const p = app.user(ctx);
    const type = ctx.query.get("contentType") ?? "";
    if (!AVATAR_TYPES.has(type)) fail(400, "contentType must be image/png, image/jpeg, image/gif or image/webp");
    const key = newToken();
    const t = Date.now();
    db.prepare("DELETE FROM avatar_uploads WHERE confirmed = 0 AND expires_at < ?").run(t);
    db.prepare(
      "INSERT INTO avatar_uploads (key, user_id, content_type, created_at, expires_at) VALUES (?, ?, ?, ?, ?)",
    ).run(key, p.userId, type, t, t + AVATAR_UPLOAD_TTL_MS);
    return {
      uploadUrl: `${app.publicUrl}/uploads/avatar/${key}`,
      avatarKey: key,
      finalUrl: `${app.publicUrl}/avatars/${key}`,
    };
  });

  // The upload URL is the credential (unguessable, short-lived, one user's):
  // the PUT carries no bearer token.
  router.add("PUT", "/uploads/avatar/:key", async (ctx) => {
    const key = ctx.params.key;
    if (!AVATAR_KEY.test(key)) fail(404, "not found");
    const row = db.prepare("SELECT * FROM avatar_uploads WHERE key = ?").get(key) as
      | { content_type: string; confirmed: number; expires_at: number; size: number | null }
      | undefined;
    if (!row || row.confirmed === 1 || row.expires_at < Date.now()) fail(404, "upload URL expired or unknown");
    const declared = Number(ctx.req.headers["content-length"] ?? "0");
    if (declared > AVATAR_MAX_BYTES) fail(413, "picture too large (at most 5 MiB)");
    const tmp = join(avatarDir, `${key}.part`);
    let size = 0;
    const limiter = new Transform({
      transform(chunk: Buffer, _enc, cb) {
        size += chunk.length;
        if (size > AVATAR_MAX_BYTES) cb(new HttpError(413, "picture too large (at most 5 MiB)"));
        else cb(null, chunk);
      },
    });
    try {
      await pipeline(ctx.req, limiter, createWriteStream(tmp, { mode: 0o600 }));
    } catch (e) {
      rmSync(tmp, { force: true });
      if (e instanceof HttpError) throw e;
      fail(400, "upload interrupted");
    }
    if (size === 0) {
      rmSync(tmp, { force: true });
      fail(400, "empty picture");
    }
    renameSync(tmp, join(avatarDir, key));
    db.prepare("UPDATE avatar_uploads SET size = ? WHERE key = ?").run(size, key);
    return { ok: true };
  });

  router.add("POST", "/api/user/avatar/confirm", async (ctx) => {
    const p = app.user(ctx);
    const body = await readJson(ctx.req);
    const key = text(body, "avatarKey", { max: 100 });
    const finalUrl = text(body, "finalUrl", { max: 2000 });
    const expected = `${app.publicUrl}/avatars/${key}`;
    const out = tx(db, () => {
      const row = db.prepare("SELECT * FROM avatar_uploads WHERE key = ? AND user_id = ?").get(key, p.userId) as
        | { size: number | null; confirmed: number }
        | undefined;
      if (!row) fail(404, "unknown avatarKey");
      if (row.size === null) fail(400, "the picture was not uploaded");
      if (finalUrl !== expected) fail(400, "finalUrl does not belong to this upload");
      const old = oldAvatarKeys(p.userId, key);
      db.prepare("UPDATE avatar_uploads SET confirmed = 1 WHERE key = ?").run(key);
      db.prepare("DELETE FROM avatar_uploads WHERE user_id = ? AND key != ? AND confirmed = 1").run(p.userId, key);
      db.prepare("UPDATE users SET image = ?, updated_at = ? WHERE id = ?").run(expected, Date.now(), p.userId);
      return { old };
    });
    for (const k of out.old) rmSync(join(avatarDir, k), { force: true });
    return userRecord(me(p.userId));
  });

  router.add("DELETE", "/api/user/avatar", (ctx) => {
    const p = app.user(ctx);
    const old = tx(db, () => {
      const keys = oldAvatarKeys(p.userId, "");
      db.prepare("DELETE FROM avatar_uploads WHERE user_id = ? AND confirmed = 1").run(p.userId);
      db.prepare("UPDATE users SET image = NULL, updated_at = ? WHERE id = ?").run(Date.now(), p.userId);
      return keys;
    });
    for (const k of old) rmSync(join(avatarDir, k), { force: true });
    return { ok: true };
  });

  function oldAvatarKeys(userId: string, except: string): string[] {
    return (
      db.prepare("SELECT key FROM avatar_uploads WHERE user_id = ? AND confirmed = 1 AND key != ?").all(userId, except) as {
        key: string;
      }[]
    ).map((r) => r.key);
  }

  // Pictures are public by their unguessable address, like the upload URL.
  router.add("GET", "/avatars/:key", async (ctx) => {
    const key = ctx.params.key;
    if (!AVATAR_KEY.test(key)) fail(404, "not found");
    const row = db.prepare("SELECT content_type FROM avatar_uploads WHERE key = ? AND confirmed = 1").get(key) as
      | { content_type: string }
      | undefined;
    if (!row) fail(404, "not found");
    const file = join(avatarDir, key);
    let size: number;
    try {
      size = statSync(file).size;
    } catch {
      fail(404, "not found");
    }
    ctx.res.writeHead(200, {
      "content-type": row.content_type,
      "content-length": size,
      "x-content-type-options": "nosniff",
      "cache-control": "public, max-age=86400",
      "content-security-policy": "default-src 'none'",
    });
    if (ctx.req.method === "HEAD") {
      ctx.res.end();
      return;
    }
    await pipeline(createReadStream(file), ctx.res);
  });
}
