// Participants of a workspace's keys: its people (members) and its live
// agent seats, each under its own user id; people who left and revoked seats
// stay listed as former participants so what they signed stays verifiable.
import { registerMigration, type Db } from "./db.ts";

registerMigration(
  "participants-keys",
  `
  CREATE TABLE identities (
    user_id TEXT PRIMARY KEY,
    box_public_key TEXT NOT NULL,
    sign_public_key TEXT NOT NULL,
    wrapped_secret TEXT,
    kdf_salt TEXT,
    recovery_wrapped_secret TEXT,
    updated_at INTEGER NOT NULL
  );
  CREATE TABLE workspace_keys (
    workspace_id TEXT PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
    minted_by TEXT NOT NULL,
    minted_at INTEGER NOT NULL
  );
  CREATE TABLE key_grants (
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL,
    grant_text TEXT NOT NULL,
    granted_by TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (workspace_id, user_id)
  );
  CREATE INDEX key_grants_user ON key_grants(user_id);
  CREATE TABLE former_participants (
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    left_at INTEGER NOT NULL,
    PRIMARY KEY (workspace_id, user_id)
  );
  `,
);

export function isParticipant(db: Db, workspaceId: string, userId: string): boolean {
  return (
    db.prepare("SELECT 1 AS x FROM members WHERE workspace_id = ? AND user_id = ?").get(workspaceId, userId) !== undefined ||
    db
      .prepare("SELECT 1 AS x FROM seats WHERE workspace_id = ? AND user_id = ? AND revoked_at IS NULL")
      .get(workspaceId, userId) !== undefined
  );
}

/**
 * Takes a participant out of a workspace's keys: drops its grant and its
 * scope memberships and lists it as a former participant. Runs inside the
 * caller's transaction.
 */
export function retireParticipant(db: Db, workspaceId: string, userId: string, name: string): void {
  const already =
    db.prepare("SELECT 1 AS x FROM former_participants WHERE workspace_id = ? AND user_id = ?").get(workspaceId, userId) !== undefined;
  if (!already) {
    // Where every stream stands now is as far as this participant's frames
    // count; one who had already left keeps the bounds of that leaving.
    db.prepare(
      `INSERT INTO former_boundaries (workspace_id, user_id, wire_id, seq)
       SELECT workspace_id, ?, wire_id, last_seq FROM sync_streams WHERE workspace_id = ?
       ON CONFLICT DO NOTHING`,
    ).run(userId, workspaceId);
  }
  db.prepare("DELETE FROM key_grants WHERE workspace_id = ? AND user_id = ?").run(workspaceId, userId);
  db.prepare("DELETE FROM scope_members WHERE workspace_id = ? AND user_id = ?").run(workspaceId, userId);
  db.prepare(
    `INSERT INTO former_participants (workspace_id, user_id, name, left_at) VALUES (?, ?, ?, ?)
     ON CONFLICT (workspace_id, user_id) DO UPDATE SET name = excluded.name, left_at = excluded.left_at`,
  ).run(workspaceId, userId, name, Date.now());
}

/** How far a former participant's frames of one stream count: the highest seq stored when they left (0 for none). */
export function formerBoundary(db: Db, workspaceId: string, userId: string, wireId: string): number {
  const row = db
    .prepare("SELECT seq FROM former_boundaries WHERE workspace_id = ? AND user_id = ? AND wire_id = ?")
    .get(workspaceId, userId, wireId) as { seq: number } | undefined;
  return row?.seq ?? 0;
}

/** Someone (re)joining is a current participant again, not a former one. */
export function rejoinParticipant(db: Db, workspaceId: string, userId: string): void {
  db.prepare("DELETE FROM former_participants WHERE workspace_id = ? AND user_id = ?").run(workspaceId, userId);
  db.prepare("DELETE FROM former_boundaries WHERE workspace_id = ? AND user_id = ?").run(workspaceId, userId);
}
