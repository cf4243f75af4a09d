// App access scopes: per scope id, whether it is locked and which
// participants receive its files while it is. The relay asks
// `mayReceiveFile` / `scopeMembersOf` (auth.ts) before delivering a frame.
import type { App } from "./server.ts";
import { tx } from "./db.ts";
import { fail, readJson } from "./http.ts";
import { events } from "./auth.ts";
import { participant, admin } from "./access.ts";
import { bool, idText } from "./validate.ts";
import { isParticipant } from "./participants.ts";

const SCOPE_ID = /^[0-9a-f]{32}$/;
const MAX_MEMBERS = 10_000;
const MAX_RELABEL = 10_000;

export function registerScopes(app: App): void {
  const { router, db } = app;

  router.add("GET", "/api/workspaces/:ws/scopes", (ctx) => {
    const ws = ctx.params.ws;
    participant(app, ctx, ws);
    const scopes = db.prepare("SELECT scope_id, locked FROM scopes WHERE workspace_id = ? ORDER BY scope_id").all(ws) as {
      scope_id: string;
      locked: number;
    }[];
    const members = db.prepare("SELECT scope_id, user_id FROM scope_members WHERE workspace_id = ? ORDER BY rowid").all(ws) as {
      scope_id: string;
      user_id: string;
    }[];
    return {
      scopes: scopes.map((s) => ({
        scopeId: s.scope_id,
        locked: s.locked === 1,
        members: members.filter((m) => m.scope_id === s.scope_id).map((m) => m.user_id),
      })),
    };
  });

  router.add("PUT", "/api/workspaces/:ws/scopes/:scope", async (ctx) => {
    const ws = ctx.params.ws;
    admin(app, ctx, ws);
    const scopeId = ctx.params.scope;
    if (!SCOPE_ID.test(scopeId)) fail(400, "scope id must be 32 lower-case hex digits");
    const body = await readJson(ctx.req);
    const locked = bool(body, "locked");
    let members: string[] = [];
    if (locked) {
      const m = body.members;
      if (!Array.isArray(m)) fail(400, "members must be a list of user ids when locked");
      if (m.length > MAX_MEMBERS) fail(400, "too many members");
      members = [...new Set(m.map((x, i) => idText(x, `members[${i}]`)))];
    }
    tx(db, () => {
      for (const u of members) {
        if (!isParticipant(db, ws, u)) fail(400, `members: ${u} is not a person or seat of this workspace`);
      }
      db.prepare(
        "INSERT INTO scopes (workspace_id, scope_id, locked) VALUES (?, ?, ?) ON CONFLICT (workspace_id, scope_id) DO UPDATE SET locked = excluded.locked",
      ).run(ws, scopeId, locked ? 1 : 0);
      db.prepare("DELETE FROM scope_members WHERE workspace_id = ? AND scope_id = ?").run(ws, scopeId);
      const ins = db.prepare("INSERT INTO scope_members (workspace_id, scope_id, user_id) VALUES (?, ?, ?)");
      for (const u of members) ins.run(ws, scopeId, u);
    });
    events.emit("scope-changed", { workspaceId: ws, scopeId });
    return { scopeId, locked, members };
  });

  router.add("POST", "/api/workspaces/:ws/files/scope", async (ctx) => {
    const ws = ctx.params.ws;
    admin(app, ctx, ws);
    const body = await readJson(ctx.req, 4 * 1024 * 1024);
    const scopeId = body.scopeId;
    if (typeof scopeId !== "string" || !SCOPE_ID.test(scopeId)) fail(400, "scopeId must be 32 lower-case hex digits");
    const ids = body.fileIds;
    if (!Array.isArray(ids) || ids.length === 0) fail(400, "fileIds must be a non-empty list");
    if (ids.length > MAX_RELABEL) fail(400, `at most ${MAX_RELABEL} file ids per request`);
    const fileIds = [...new Set(ids.map((x, i) => idText(x, `fileIds[${i}]`, 300)))];
    for (const f of fileIds) {
      // A scoped id names its scope itself; filing it elsewhere would let
      // two rules disagree about who receives the file.
      if (f.startsWith("s.")) fail(400, `fileIds: ${f} already carries a scope`);
    }
    tx(db, () => {
      const ins = db.prepare(
        "INSERT INTO file_scopes (workspace_id, file_id, scope_id) VALUES (?, ?, ?) ON CONFLICT (workspace_id, file_id) DO UPDATE SET scope_id = excluded.scope_id",
      );
      for (const f of fileIds) ins.run(ws, f, scopeId);
    });
    events.emit("files-relabelled", { workspaceId: ws, scopeId, fileIds });
    return { ok: true, relabelled: fileIds.length };
  });
}
