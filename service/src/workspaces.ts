// Workspaces: list, record, create, rename, handle, picture, delete, usage.
import type { App } from "./server.ts";
import { tx } from "./db.ts";
import { fail, readJson } from "./http.ts";
import { events, newId } from "./auth.ts";
import { participant, admin, owner } from "./access.ts";
import { text } from "./validate.ts";
import { HANDLE_MAX, HANDLE_MIN, isValidHandle } from "../../src/shared/gallery.ts";

interface WorkspaceRow {
  id: string;
  name: string;
  slug: string | null;
  logo: string | null;
  owner_id: string;
  auto_grant: number;
  sync_disabled: number;
  created_at: number;
}

export const WORKSPACE_NAME_MAX = 100;
export const HANDLE_RULE = `a handle is ${HANDLE_MIN} to ${HANDLE_MAX} lower-case letters and digits, with single hyphens between them`;
export const LOGO_MAX_CHARS = 32 * 1024;
const LOGO_RE = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/]+={0,2}$/;

export function registerWorkspaces(app: App): void {
  const { router, db } = app;

  const row = (id: string) => db.prepare("SELECT * FROM workspaces WHERE id = ?").get(id) as WorkspaceRow | undefined;
  const memberCount = (id: string) =>
    (db.prepare("SELECT COUNT(*) AS n FROM members WHERE workspace_id = ?").get(id) as { n: number }).n;

  router.add("GET", "/api/workspaces", (ctx) => {
    const p = app.principal(ctx);
    const rows =
      p.kind === "seat"
        ? (db.prepare("SELECT w.*, 'member' AS role FROM workspaces w WHERE w.id = ?").all(p.workspaceId) as unknown as (WorkspaceRow & { role: string })[])
        : (db
            .prepare(
              `SELECT w.*, m.role AS role FROM members m JOIN workspaces w ON w.id = m.workspace_id
               WHERE m.user_id = ? ORDER BY m.created_at, w.id`,
            )
            .all(p.userId) as unknown as (WorkspaceRow & { role: string })[]);
    return rows.map((w) => ({
      id: w.id,
      name: w.name,
      slug: w.slug,
      logo: w.logo,
      memberCount: memberCount(w.id),
      role: w.role,
    }));
  });

  router.add("POST", "/api/workspaces", async (ctx) => {
    const p = app.user(ctx);
    const body = await readJson(ctx.req);
    const name = text(body, "name", { max: WORKSPACE_NAME_MAX, trim: true, plain: true });
    const id = newId("w_");
    const t = Date.now();
    tx(db, () => {
      db.prepare("INSERT INTO workspaces (id, name, owner_id, created_at) VALUES (?, ?, ?, ?)").run(id, name, p.userId, t);
      db.prepare("INSERT INTO members (workspace_id, user_id, role, created_at) VALUES (?, ?, 'owner', ?)").run(id, p.userId, t);
    });
    return { id, name, slug: null, logo: null, role: "owner", memberCount: 1 };
  });

  router.add("GET", "/api/workspaces/:ws", (ctx) => {
    const { role } = participant(app, ctx, ctx.params.ws);
    const w = row(ctx.params.ws);
    if (!w) fail(404, "workspace not found");
    return {
      id: w.id,
      name: w.name,
      slug: w.slug,
      logo: w.logo,
      role,
      type: "team",
      ownerId: w.owner_id,
      memberCount: memberCount(w.id),
      storageBytes: app.hooks.storageBytes?.(w.id) ?? 0,
      syncDisabled: w.sync_disabled === 1,
      createdAt: new Date(w.created_at).toISOString(),
    };
  });

  router.add("PATCH", "/api/workspaces/:ws", async (ctx) => {
    admin(app, ctx, ctx.params.ws);
    const body = await readJson(ctx.req);
    const name = text(body, "name", { max: WORKSPACE_NAME_MAX, trim: true, plain: true });
    db.prepare("UPDATE workspaces SET name = ? WHERE id = ?").run(name, ctx.params.ws);
    return { ok: true, name };
  });

  router.add("POST", "/api/workspaces/:ws/slug", async (ctx) => {
    admin(app, ctx, ctx.params.ws);
    const body = await readJson(ctx.req);
    const slug = text(body, "slug", { max: HANDLE_MAX, trim: true });
    if (!isValidHandle(slug)) fail(400, HANDLE_RULE);
    tx(db, () => {
      const taken = db.prepare("SELECT id FROM workspaces WHERE slug = ? AND id != ?").get(slug, ctx.params.ws);
      if (taken) fail(409, "that handle is taken");
      db.prepare("UPDATE workspaces SET slug = ? WHERE id = ?").run(slug, ctx.params.ws);
    });
    return { ok: true, slug };
  });

  router.add("POST", "/api/workspaces/:ws/logo", async (ctx) => {
    admin(app, ctx, ctx.params.ws);
    const body = await readJson(ctx.req, LOGO_MAX_CHARS + 1024);
    if (!("image" in body)) fail(400, "image is required (a picture data URL, or null to remove it)");
    const image = body.image;
    if (image !== null) {
      if (typeof image !== "string" || image.length > LOGO_MAX_CHARS) fail(400, `image must be a data URL of at most ${LOGO_MAX_CHARS} characters`);
      if (!LOGO_RE.test(image)) fail(400, "image must be a PNG, JPEG, GIF or WebP data URL");
    }
    db.prepare("UPDATE workspaces SET logo = ? WHERE id = ?").run(image, ctx.params.ws);
    return { ok: true, logo: image };
  });

  router.add("DELETE", "/api/workspaces/:ws", (ctx) => {
    owner(app, ctx, ctx.params.ws);
    db.prepare("DELETE FROM workspaces WHERE id = ?").run(ctx.params.ws);
    events.emit("workspace-deleted", { workspaceId: ctx.params.ws });
    return { ok: true };
  });

  router.add("GET", "/api/workspaces/:ws/usage", (ctx) => {
    participant(app, ctx, ctx.params.ws);
    return app.hooks.fileUsage?.(ctx.params.ws) ?? [];
  });
}
