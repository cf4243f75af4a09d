// Who is calling: user sessions and agent seats, both presented as bearer
// tokens (the `Authorization` header for REST, the `token` query parameter
// on the sync socket). Tokens are random and only their SHA-256 digest is
// stored, so a copy of the database does not hand out live credentials.
import { EventEmitter } from "node:events";
import { createHash, randomBytes, timingSafeEqual } from "node:crypto";
import type { IncomingMessage } from "node:http";
import { registerMigration, type Db } from "./db.ts";

registerMigration(
  "core-accounts",
  `
  CREATE TABLE users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE COLLATE NOCASE,
    name TEXT NOT NULL DEFAULT '',
    password_hash TEXT,
    email_verified INTEGER NOT NULL DEFAULT 0,
    super_admin INTEGER NOT NULL DEFAULT 0,
    image TEXT,
    preferences TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
  );
  CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE,
    user_agent TEXT NOT NULL DEFAULT '',
    ip_address TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
  );
  CREATE INDEX sessions_user ON sessions(user_id);
  CREATE TABLE workspaces (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    slug TEXT UNIQUE,
    logo TEXT,
    owner_id TEXT NOT NULL,
    auto_grant INTEGER NOT NULL DEFAULT 1,
    sync_disabled INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
  );
  CREATE TABLE members (
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('owner', 'admin', 'member')),
    created_at INTEGER NOT NULL,
    PRIMARY KEY (workspace_id, user_id)
  );
  CREATE INDEX members_user ON members(user_id);
  CREATE TABLE seats (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL UNIQUE,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    token_prefix TEXT NOT NULL,
    created_by TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    last_used_at INTEGER,
    revoked_at INTEGER
  );
  CREATE INDEX seats_workspace ON seats(workspace_id);
  CREATE TABLE scopes (
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    scope_id TEXT NOT NULL,
    locked INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (workspace_id, scope_id)
  );
  CREATE TABLE file_scopes (
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    file_id TEXT NOT NULL,
    scope_id TEXT NOT NULL,
    PRIMARY KEY (workspace_id, file_id)
  );
  CREATE TABLE scope_members (
    workspace_id TEXT NOT NULL,
    scope_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    PRIMARY KEY (workspace_id, scope_id, user_id),
    FOREIGN KEY (workspace_id, scope_id) REFERENCES scopes(workspace_id, scope_id) ON DELETE CASCADE
  );
  `,
);

export type Role = "owner" | "admin" | "member";

export interface UserPrincipal {
  kind: "user";
  userId: string;
  sessionId: string;
  email: string;
  name: string;
  superAdmin: boolean;
}

export interface SeatPrincipal {
  kind: "seat";
  seatId: string;
  /** The seat's own participant id (keys and grants are addressed to it). */
  userId: string;
  workspaceId: string;
  name: string;
}

export type Principal = UserPrincipal | SeatPrincipal;

/**
 * Events other modules react to:
 * - "seat-revoked" {workspaceId, seatId, userId}: close that seat's sockets.
 * - "member-removed" {workspaceId, userId}: close that person's sockets of the workspace.
 * - "session-revoked" {userId, sessionId}: close sockets opened with that session.
 * - "workspace-deleted" {workspaceId}: drop the workspace's frames and blobs, close its sockets.
 * - "scope-changed" {workspaceId, scopeId}: a scope was locked, unlocked or its members changed.
 * - "sync-disabled" {workspaceId, disabled}: close the workspace's sockets (4405).
 * - "grant-revoked" {workspaceId, userId}: that participant's key grant was revoked; close its sockets.
 * - "files-relabelled" {workspaceId, scopeId, fileIds}: those file ids now belong to the scope.
 * - "member-added" {workspaceId, userId}: someone joined (or rejoined) the workspace.
 */
export const events = new EventEmitter();
events.setMaxListeners(0);

export const SESSION_LIFETIME_MS = 30 * 24 * 3600 * 1000;

export function newToken(): string {
  return randomBytes(32).toString("base64url");
}

export function newId(prefix = ""): string {
  return prefix + randomBytes(16).toString("hex");
}

export function hashToken(token: string): string {
  return createHash("sha256").update(token, "utf8").digest("hex");
}

export function safeEqual(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

/** The bearer token of a request: the Authorization header, else `?token=`. */
export function tokenFromRequest(req: IncomingMessage, url?: URL): string | null {
  const h = req.headers.authorization;
  if (typeof h === "string") {
    const m = /^Bearer\s+(\S+)\s*$/i.exec(h);
    if (m) return m[1];
  }
  const q = url?.searchParams.get("token");
  return q ? q : null;
}

/** Resolves a token to a live user session or an unrevoked seat; `null` otherwise. */
export function authenticate(db: Db, token: string | null | undefined): Principal | null {
  if (!token || token.length > 512) return null;
  const h = hashToken(token);
  const s = db
    .prepare(
      `SELECT s.id AS sid, s.expires_at, u.id AS uid, u.email, u.name, u.super_admin
       FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?`,
    )
    .get(h) as { sid: string; expires_at: number; uid: string; email: string; name: string; super_admin: number } | undefined;
  if (s) {
    if (s.expires_at <= Date.now()) return null;
    return { kind: "user", userId: s.uid, sessionId: s.sid, email: s.email, name: s.name, superAdmin: s.super_admin === 1 };
  }
  const seat = db
    .prepare(
      `SELECT st.id, st.user_id, st.workspace_id, st.name FROM seats st JOIN workspaces w ON w.id = st.workspace_id
       WHERE st.token_hash = ? AND st.revoked_at IS NULL`,
    )
    .get(h) as { id: string; user_id: string; workspace_id: string; name: string } | undefined;
  if (seat) {
    touchSeat(db, seat.id);
    return { kind: "seat", seatId: seat.id, userId: seat.user_id, workspaceId: seat.workspace_id, name: seat.name };
  }
  return null;
}

/**
 * The caller's role in a workspace, or `null` when it has none. A seat is a
 * "member" of exactly the workspace it was minted for.
 */
export function membership(db: Db, workspaceId: string, principal: Principal | null): Role | null {
  if (!principal) return null;
  if (principal.kind === "seat") {
    if (principal.workspaceId !== workspaceId) return null;
    const w = db.prepare("SELECT 1 AS x FROM workspaces WHERE id = ?").get(workspaceId);
    return w ? "member" : null;
  }
  const r = db
    .prepare("SELECT role FROM members WHERE workspace_id = ? AND user_id = ?")
    .get(workspaceId, principal.userId) as { role: Role } | undefined;
  return r ? r.role : null;
}

export function isAdminRole(role: Role | null): boolean {
  return role === "owner" || role === "admin";
}

/**
 * Who may receive a scope's frames: `null` when the scope is not locked
 * (every member of the workspace), else the set of participant ids (people
 * and seats) listed as its members.
 */
export function scopeMembersOf(db: Db, workspaceId: string, scopeId: string): Set<string> | null {
  const s = db
    .prepare("SELECT locked FROM scopes WHERE workspace_id = ? AND scope_id = ?")
    .get(workspaceId, scopeId) as { locked: number } | undefined;
  if (!s || s.locked !== 1) return null;
  const rows = db
    .prepare("SELECT user_id FROM scope_members WHERE workspace_id = ? AND scope_id = ?")
    .all(workspaceId, scopeId) as { user_id: string }[];
  return new Set(rows.map((r) => r.user_id));
}

const SEAT_TOUCH_MS = 60_000;

/** Records a seat's last use, at most once a minute, so listing shows it without a write per request. */
function touchSeat(db: Db, seatId: string): void {
  const t = Date.now();
  db.prepare("UPDATE seats SET last_used_at = ? WHERE id = ? AND (last_used_at IS NULL OR last_used_at < ?)").run(
    t,
    seatId,
    t - SEAT_TOUCH_MS,
  );
}

const SCOPED_FILE_ID = /^s\.([0-9a-f]{32})\./;

/**
 * The scope a file's frames belong to: the scope id carried in a scoped file
 * id ("s." + scope id + "." + uuid), else the scope an admin filed the id
 * under, else null (Shared Files, delivered to every member).
 */
export function scopeOfFile(db: Db, workspaceId: string, fileId: string): string | null {
  const m = SCOPED_FILE_ID.exec(fileId);
  if (m) return m[1];
  const r = db.prepare("SELECT scope_id FROM file_scopes WHERE workspace_id = ? AND file_id = ?").get(workspaceId, fileId) as
    | { scope_id: string }
    | undefined;
  return r ? r.scope_id : null;
}

/**
 * Whether a participant may receive a file's frames: true unless the file
 * belongs to a locked scope that does not list the participant.
 */
export function mayReceiveFile(db: Db, workspaceId: string, fileId: string, userId: string): boolean {
  const scope = scopeOfFile(db, workspaceId, fileId);
  if (scope === null) return true;
  const members = scopeMembersOf(db, workspaceId, scope);
  return members === null || members.has(userId);
}

export function isSyncDisabled(db: Db, workspaceId: string): boolean {
  const r = db.prepare("SELECT sync_disabled FROM workspaces WHERE id = ?").get(workspaceId) as
    | { sync_disabled: number }
    | undefined;
  return r?.sync_disabled === 1;
}
