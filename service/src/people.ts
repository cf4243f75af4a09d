// People of a workspace and invitations. An invitation is accepted on the
// service's own page (/invite/<id>), where the invited person signs in or
// creates an account; see pages.ts.
import type { App } from "./server.ts";
import { registerMigration, tx, type Db } from "./db.ts";
import { fail, readJson } from "./http.ts";
import { events, newToken, type Role } from "./auth.ts";
import { participant, admin } from "./access.ts";
import { normalizeEmail } from "./users.ts";
import { retireParticipant, rejoinParticipant } from "./participants.ts";
import { sendMail } from "./mail.ts";

registerMigration(
  "people-invitations",
  `
  CREATE TABLE invitations (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    email TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('admin', 'member')),
    invited_by TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    UNIQUE (workspace_id, email)
  );
  `,
);

// Whether the invitation's link last went out by mail to the invited address
// (then it is the proof of that address), rather than to the inviter.
registerMigration("invitations-mailed", "ALTER TABLE invitations ADD COLUMN mailed INTEGER NOT NULL DEFAULT 0");

export const INVITATION_LIFETIME_MS = 7 * 24 * 3600 * 1000;

export interface InvitationRow {
  id: string;
  workspace_id: string;
  email: string;
  role: "admin" | "member";
  invited_by: string;
  created_at: number;
  expires_at: number;
  mailed: number;
}

function grantableRole(v: unknown): "admin" | "member" {
  if (v !== "admin" && v !== "member") fail(400, 'role must be "admin" or "member"');
  return v;
}

export function invitationUrl(app: App, id: string): string {
  return `${app.publicUrl}/invite/${id}`;
}

export function pendingInvitation(db: Db, id: string): InvitationRow | undefined {
  const r = db.prepare("SELECT * FROM invitations WHERE id = ?").get(id) as InvitationRow | undefined;
  return r && r.expires_at > Date.now() ? r : undefined;
}

/**
 * Makes the invited account a member with the invitation's role and removes
 * the invitation. Runs in the caller's transaction. An account that is a
 * member already keeps its role.
 */
export function acceptInvitation(db: Db, inv: InvitationRow, userId: string): void {
  const existing = db.prepare("SELECT role FROM members WHERE workspace_id = ? AND user_id = ?").get(inv.workspace_id, userId);
  if (!existing) {
    db.prepare("INSERT INTO members (workspace_id, user_id, role, created_at) VALUES (?, ?, ?, ?)").run(
      inv.workspace_id,
      userId,
      inv.role,
      Date.now(),
    );
    rejoinParticipant(db, inv.workspace_id, userId);
    events.emit("member-added", { workspaceId: inv.workspace_id, userId });
  }
  db.prepare("DELETE FROM invitations WHERE id = ?").run(inv.id);
}

export function registerPeople(app: App): void {
  const { router, db } = app;

  router.add("GET", "/api/workspaces/:ws/people", (ctx) => {
    const ws = ctx.params.ws;
    const { principal } = participant(app, ctx, ws);
    const members = db
      .prepare(
        `SELECT u.id, u.name, u.email, m.role FROM members m JOIN users u ON u.id = m.user_id
         WHERE m.workspace_id = ? ORDER BY CASE m.role WHEN 'owner' THEN 0 WHEN 'admin' THEN 1 ELSE 2 END, m.created_at`,
      )
      .all(ws) as { id: string; name: string; email: string; role: Role }[];
    const invites = db
      .prepare("SELECT * FROM invitations WHERE workspace_id = ? AND expires_at > ? ORDER BY created_at")
      .all(ws, Date.now()) as unknown as InvitationRow[];
    return {
      people: [
        ...members.map((m) => ({
          key: `u:${m.id}`,
          userId: m.id,
          name: m.name,
          email: m.email,
          role: m.role,
          pending: false,
          self: m.id === principal.userId,
        })),
        ...invites.map((i) => ({ key: `i:${i.id}`, name: "", email: i.email, role: i.role, pending: true, self: false })),
      ],
    };
  });

  router.add("PUT", "/api/workspaces/:ws/people/:email", async (ctx) => {
    const ws = ctx.params.ws;
    const { principal } = admin(app, ctx, ws);
    const email = normalizeEmail(ctx.params.email);
    if (!email) fail(400, "not a valid e-mail address");
    const body = await readJson(ctx.req);
    const role = grantableRole(body.role);
    return tx(db, () => {
      const m = db
        .prepare("SELECT m.user_id, m.role FROM members m JOIN users u ON u.id = m.user_id WHERE m.workspace_id = ? AND u.email = ?")
        .get(ws, email) as { user_id: string; role: Role } | undefined;
      if (m) {
        if (m.role === "owner") fail(403, "the owner's role cannot be changed");
        if (m.user_id === principal.userId) fail(403, "you cannot change your own role");
        db.prepare("UPDATE members SET role = ? WHERE workspace_id = ? AND user_id = ?").run(role, ws, m.user_id);
        return { ok: true, email, role, pending: false };
      }
      const inv = db.prepare("UPDATE invitations SET role = ? WHERE workspace_id = ? AND email = ? AND expires_at > ?").run(
        role,
        ws,
        email,
        Date.now(),
      );
      if (inv.changes === 0) fail(404, "not a member or invited");
      return { ok: true, email, role, pending: true };
    });
  });

  router.add("DELETE", "/api/workspaces/:ws/people/:email", (ctx) => {
    const ws = ctx.params.ws;
    admin(app, ctx, ws);
    const email = normalizeEmail(ctx.params.email);
    if (!email) fail(400, "not a valid e-mail address");
    const removed = tx(db, () => {
      const m = db
        .prepare(
          "SELECT m.user_id, m.role, u.name FROM members m JOIN users u ON u.id = m.user_id WHERE m.workspace_id = ? AND u.email = ?",
        )
        .get(ws, email) as { user_id: string; role: Role; name: string } | undefined;
      if (m) {
        if (m.role === "owner") fail(403, "the owner cannot be removed");
        db.prepare("DELETE FROM members WHERE workspace_id = ? AND user_id = ?").run(ws, m.user_id);
        retireParticipant(db, ws, m.user_id, m.name || email);
        return m.user_id;
      }
      const inv = db.prepare("DELETE FROM invitations WHERE workspace_id = ? AND email = ?").run(ws, email);
      if (inv.changes === 0) fail(404, "not a member or invited");
      return null;
    });
    if (removed) events.emit("member-removed", { workspaceId: ws, userId: removed });
    return { ok: true };
  });

  router.add("POST", "/api/auth/organization/invite-member", async (ctx) => {
    // The workspace is named in the body: check the caller before reading it.
    app.principal(ctx);
    const body = await readJson(ctx.req);
    const ws = body.organizationId;
    if (typeof ws !== "string" || ws.length === 0) fail(400, "organizationId is required");
    const { principal } = admin(app, ctx, ws);
    const email = normalizeEmail(body.email);
    if (!email) fail(400, "email must be a valid e-mail address");
    const role = body.role === undefined ? "member" : grantableRole(body.role);
    const inv = tx(db, () => {
      const already = db
        .prepare("SELECT 1 AS x FROM members m JOIN users u ON u.id = m.user_id WHERE m.workspace_id = ? AND u.email = ?")
        .get(ws, email);
      if (already) fail(409, "this person is already a member of the workspace");
      const t = Date.now();
      const existing = db.prepare("SELECT * FROM invitations WHERE workspace_id = ? AND email = ?").get(ws, email) as
        | InvitationRow
        | undefined;
      if (existing) {
        // A link that was handed to an inviter (not mailed) must not be the
        // one mailed now: the mailed link stays between the service and the
        // invited address. Such an invitation gets a new id, and the old
        // link stops working.
        const id = existing.mailed === 1 ? existing.id : newToken();
        db.prepare("UPDATE invitations SET id = ?, role = ?, invited_by = ?, expires_at = ? WHERE id = ?").run(
          id,
          role,
          principal.userId,
          t + INVITATION_LIFETIME_MS,
          existing.id,
        );
        return { ...existing, id, role, expires_at: t + INVITATION_LIFETIME_MS };
      }
      // The id is the invitation link's only secret: random, not derived.
      const id = newToken();
      db.prepare(
        "INSERT INTO invitations (id, workspace_id, email, role, invited_by, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      ).run(id, ws, email, role, principal.userId, t, t + INVITATION_LIFETIME_MS);
      return { id, workspace_id: ws, email, role, invited_by: principal.userId, created_at: t, expires_at: t + INVITATION_LIFETIME_MS, mailed: 0 };
    });
    const url = invitationUrl(app, inv.id);
    const wsName = (db.prepare("SELECT name FROM workspaces WHERE id = ?").get(ws) as { name?: string } | undefined)?.name;
    const mailed = await sendMail(app, {
      to: inv.email,
      subject: `You are invited to ${wsName || "a workspace"} on Tovrin`,
      text: `Open this link to join as ${inv.role}:\n${url}\n\nIt stays valid until ${new Date(inv.expires_at).toISOString()}.`,
    });
    db.prepare("UPDATE invitations SET mailed = ? WHERE id = ?").run(mailed ? 1 : 0, inv.id);
    return {
      id: inv.id,
      organizationId: ws,
      email: inv.email,
      role: inv.role,
      status: "pending",
      expiresAt: new Date(inv.expires_at).toISOString(),
      mailed,
      // A link that went out by mail stays between the service and the
      // invited address; otherwise the inviter hands it on.
      ...(mailed ? {} : { url }),
    };
  });
}
