// The gallery: workspaces publish frozen app versions under their handle,
// people browse, star and fork them, and the bytes are served by digest.
//
// Who may do what: anyone (no token needed) browses public apps and reads
// blobs by digest; a member of the publishing workspace also sees its
// private and pending apps; publishing, revising, unlisting, moving,
// deleting and changing visibility are for that workspace's admins; listing
// an app publicly ("public") is the reviewer's, a super admin's.
import { readFileSync, statSync } from "node:fs";
import type { App } from "../server.ts";
import type { Ctx } from "../http.ts";
import { fail, readJson, sendFile } from "../http.ts";
import { isAdminRole, newId, tokenFromRequest, type Principal } from "../auth.ts";
import { admin, participant } from "../access.ts";
import { idText } from "../validate.ts";
import { HANDLE_RULE } from "../workspaces.ts";
import { isValidHandle } from "../../../src/shared/gallery.ts";
import { compareSemver, isValidSemver, SHA256_HEX } from "../../../src/shared/app-install.ts";
import { isTextAppFile, readInlineReadme } from "../../../src/shared/single-file.ts";
import { GalleryStore, type AppRow, type Visibility } from "./store.ts";
import { checkBundleManifest, checkManifest, decodeAssets, isSingleFile, PUBLISH_BODY_LIMIT, rewriteManifest } from "./manifest.ts";
import { defaultScriptsDir, FrameHost } from "./frames.ts";

const MAX_BROWSE = 100;
const MAX_VERSION_IDS = 500;
const REVISE_KEYS = ["name", "version", "displayName", "blurb", "icon", "color", "tags"];

type Obj = Record<string, unknown>;

export function registerGallery(app: App): void {
  const { router, db } = app;
  const store = new GalleryStore(db, app.dataDir);
  const frames = new FrameHost(app.config.host, app.config.appScriptsDir ?? defaultScriptsDir());
  app.onClose(() => frames.closeAll());
  app.events.on("workspace-deleted", ({ workspaceId }: { workspaceId: string }) => {
    for (const a of store.appsOfWorkspaces([workspaceId])) store.removeApp(a.id);
  });

  // ---- who is asking ----

  const caller = (ctx: Ctx): Principal | null => app.authenticate(tokenFromRequest(ctx.req));
  const workspacesOf = (p: Principal | null): string[] => {
    if (!p) return [];
    if (p.kind === "seat") return [p.workspaceId];
    return (db.prepare("SELECT workspace_id FROM members WHERE user_id = ?").all(p.userId) as { workspace_id: string }[]).map((r) => r.workspace_id);
  };
  const canSee = (a: AppRow, p: Principal | null) => a.visibility === "public" || app.membership(a.workspace_id, p) !== null;
  /** An app the caller may see; anything else is "not found", so private ids cannot be probed. */
  const visible = (ctx: Ctx, id: string): AppRow => {
    const a = store.app(id);
    if (!a || !canSee(a, caller(ctx))) fail(404, "app not found");
    return a;
  };
  /** An app the caller manages: an admin of the workspace that publishes it. */
  const managed = (ctx: Ctx, id: string): AppRow => {
    const a = visible(ctx, id);
    admin(app, ctx, a.workspace_id);
    return a;
  };
  const handleOf = (workspaceId: string): string => {
    const w = db.prepare("SELECT slug FROM workspaces WHERE id = ?").get(workspaceId) as { slug: string | null } | undefined;
    if (!w?.slug) fail(400, "the workspace needs a handle before it can publish (Settings → Workspace)");
    // A handle set before the rule was tightened: an app under it could not be named in a reference.
    if (!isValidHandle(w.slug)) fail(400, `the workspace's handle @${w.slug} is not valid for the gallery: ${HANDLE_RULE} (Settings → Workspace)`);
    return w.slug;
  };

  // ---- records ----

  const manifestOf = (appId: string, version?: string | null) => {
    const v = version ? store.version(appId, version) : store.currentVersion(appId);
    if (!v) fail(404, version ? `version ${version} not found` : "nothing is published");
    return { row: v, manifest: JSON.parse(v.manifest) as Obj };
  };

  const listing = (a: AppRow) => {
    const cur = store.currentVersion(a.id);
    const m = cur ? (JSON.parse(cur.manifest) as Obj) : {};
    const out: Obj = {
      id: a.id,
      handle: a.handle,
      slug: a.slug,
      displayName: typeof m.displayName === "string" && m.displayName ? m.displayName : a.slug,
      currentVersion: cur?.version ?? null,
      forkCount: store.forkCount(a.id),
      starCount: store.starCount(a.id),
      visibility: a.visibility,
    };
    for (const k of ["blurb", "tags", "icon", "color", "hosts"]) if (m[k] !== undefined && m[k] !== null) out[k] = m[k];
    return out;
  };

  const textOf = (sha: string) => {
    try {
      return readFileSync(store.blobPath(sha), "utf8");
    } catch {
      return null;
    }
  };

  const detail = (a: AppRow) => {
    const out = listing(a);
    const cur = store.currentVersion(a.id);
    const files = cur ? store.files(a.id, cur.version) : [];
    const byPath = new Map(files.map((f) => [f.path, f.sha]));
    const m = cur ? (JSON.parse(cur.manifest) as Obj) : {};
    const readmeSha = byPath.get("README.md") ?? byPath.get("tq-readme.md");
    const index = byPath.has("index.html") ? textOf(byPath.get("index.html")!) : null;
    const readme = readmeSha ? textOf(readmeSha) : index ? readInlineReadme(index) : null;
    if (readme) out.readme = readme;
    out.versions = store.versions(a.id).map((v) => ({ version: v.version, sizeBytes: v.size_bytes }));
    out.files = files.map((f) => ({ path: f.path, sizeBytes: f.size_bytes, binary: !isTextAppFile(f.path) }));
    out.createdAt = new Date(a.created_at).toISOString();
    out.updatedAt = new Date(a.updated_at).toISOString();
    if (typeof m.repository === "string") out.repository = m.repository;
    out.singleFile = isSingleFile(new Set(byPath.keys()), index ?? undefined);
    return out;
  };

  // ---- browsing ----

  router.add("GET", "/api/gallery", (ctx) => {
    const p = caller(ctx);
    const q = (ctx.query.get("q") ?? "").trim().toLowerCase();
    const tag = ctx.query.get("tag");
    const sort = ctx.query.get("sort") ?? "forks";
    if (!["forks", "stars", "recent"].includes(sort)) fail(400, "sort must be forks, stars or recent");
    const limit = Math.min(MAX_BROWSE, Math.max(1, Number(ctx.query.get("limit") ?? MAX_BROWSE) || MAX_BROWSE));
    const offset = Math.max(0, Number(ctx.query.get("offset") ?? 0) || 0);
    const rows = new Map(store.publicApps().map((a) => [a.id, a]));
    if (ctx.query.get("include") === "mine") for (const a of store.appsOfWorkspaces(workspacesOf(p))) rows.set(a.id, a);
    let apps = [...rows.values()].map((a) => ({ a, l: listing(a) }));
    if (tag) apps = apps.filter(({ l }) => Array.isArray(l.tags) && (l.tags as string[]).includes(tag));
    if (q) {
      apps = apps.filter(({ l }) =>
        [l.handle, l.slug, l.displayName, l.blurb, ...((l.tags as string[] | undefined) ?? [])].some(
          (s) => typeof s === "string" && s.toLowerCase().includes(q),
        ),
      );
    }
    const key = (x: { a: AppRow; l: Obj }) =>
      sort === "stars" ? (x.l.starCount as number) : sort === "forks" ? (x.l.forkCount as number) : x.a.updated_at;
    apps.sort((x, y) => key(y) - key(x) || y.a.updated_at - x.a.updated_at || (x.a.id < y.a.id ? -1 : 1));
    return { apps: apps.slice(offset, offset + limit).map((x) => x.l) };
  });

  router.add("GET", "/api/gallery/tags", () => {
    const counts = new Map<string, number>();
    for (const a of store.publicApps()) {
      const tags = listing(a).tags;
      if (Array.isArray(tags)) for (const t of tags as string[]) counts.set(t, (counts.get(t) ?? 0) + 1);
    }
    return { tags: [...counts].map(([tag, count]) => ({ tag, count })).sort((x, y) => y.count - x.count || (x.tag < y.tag ? -1 : 1)) };
  });

  router.add("GET", "/api/gallery/versions", (ctx) => {
    const ids = (ctx.query.get("ids") ?? "").split(",").filter(Boolean);
    if (ids.length > MAX_VERSION_IDS) fail(400, `at most ${MAX_VERSION_IDS} ids`);
    const p = caller(ctx);
    const versions: Record<string, string> = {};
    for (const id of ids) {
      const a = store.app(id);
      const cur = a && canSee(a, p) ? store.currentVersion(a.id) : undefined;
      if (cur) versions[id] = cur.version;
    }
    return { versions };
  });

  router.add("GET", "/api/gallery/mine", (ctx) => {
    const p = app.user(ctx);
    return { apps: store.appsOfWorkspaces(workspacesOf(p)).map(listing) };
  });

  router.add("GET", "/api/gallery/apps/:id", (ctx) => detail(visible(ctx, ctx.params.id)));

  router.add("GET", "/api/gallery/by-path/:handle/:slug", (ctx) => {
    const a = store.appAtPath(ctx.params.handle, ctx.params.slug);
    if (!a || !canSee(a, caller(ctx))) fail(404, "app not found");
    return detail(a);
  });

  router.add("GET", "/api/gallery/apps/:id/source", (ctx) => {
    const a = visible(ctx, ctx.params.id);
    const { row } = manifestOf(a.id, ctx.query.get("v"));
    const files: Record<string, string> = {};
    for (const f of store.files(a.id, row.version)) {
      if (!isTextAppFile(f.path)) continue;
      const t = textOf(f.sha);
      if (t !== null) files[f.path] = t;
    }
    return { files };
  });

  router.add("GET", "/api/gallery/apps/:id/install-manifest", (ctx) => {
    const a = visible(ctx, ctx.params.id);
    const { row, manifest: m } = manifestOf(a.id, ctx.query.get("v"));
    const out: Obj = {
      id: a.id,
      handle: a.handle,
      slug: a.slug,
      version: row.version,
      files: Object.fromEntries(store.files(a.id, row.version).map((f) => [f.path, f.sha])),
      displayName: typeof m.displayName === "string" && m.displayName ? m.displayName : a.slug,
    };
    for (const k of ["extensions", "icon", "color", "hosts"]) if (m[k] !== undefined && m[k] !== null) out[k] = m[k];
    return out;
  });

  // Content-addressed: the digest is the whole capability, so no token. The
  // bytes are never rendered at the API's origin (attachment, sandboxed).
  router.add("GET", "/api/gallery/blob/:sha", (ctx) => {
    const sha = ctx.params.sha;
    if (!SHA256_HEX.test(sha)) fail(400, "a blob is named by its SHA-256 in lower-case hex");
    const file = store.blobPath(sha);
    let size: number;
    try {
      size = statSync(file).size;
    } catch {
      fail(404, "blob not found");
    }
    sendFile(ctx, file, {
      "content-type": "application/octet-stream",
      "content-length": size,
      "content-disposition": "attachment",
      "content-security-policy": "sandbox; default-src 'none'",
      "x-content-type-options": "nosniff",
      "cache-control": "public, max-age=31536000, immutable",
      "access-control-allow-origin": "*",
    });
  });

  router.add("POST", "/api/gallery/apps/:id/launch", async (ctx) => {
    const a = visible(ctx, ctx.params.id);
    const { row, manifest: m } = manifestOf(a.id, ctx.query.get("v"));
    const files = new Map(store.files(a.id, row.version).map((f) => [f.path, f.sha]));
    const frameSrc = await frames.launch({
      files,
      hosts: Array.isArray(m.hosts) ? (m.hosts as string[]) : [],
      readBlob: (sha) => {
        try {
          return readFileSync(store.blobPath(sha));
        } catch {
          return null;
        }
      },
    });
    return { frameSrc };
  });

  // ---- publishing ----

  router.add("POST", "/api/gallery/publish", async (ctx) => {
    // The caller is checked before a byte of the bundle (up to ~24 MiB) is
    // read: only a person who is an admin somewhere can publish at all.
    const p = app.user(ctx);
    const adminSomewhere = db.prepare("SELECT 1 AS x FROM members WHERE user_id = ? AND role IN ('owner', 'admin') LIMIT 1").get(p.userId);
    if (!adminSomewhere) fail(403, "only an owner or admin of a workspace can publish");
    const body = await readJson(ctx.req, PUBLISH_BODY_LIMIT);
    const workspaceId = idText(body.workspaceId, "workspaceId");
    admin(app, ctx, workspaceId);
    const handle = handleOf(workspaceId);
    const manifest = checkManifest(body.manifest);
    const slug = manifest.name as string;
    const version = manifest.version as string;
    const assets = decodeAssets(body.assets);
    checkBundleManifest(assets, manifest);
    const expectId = body.expectId === undefined || body.expectId === null ? null : idText(body.expectId, "expectId");
    const now = Date.now();

    let appId = expectId;
    let created = false;
    if (expectId) {
      const a = store.app(expectId);
      if (!a || a.workspace_id !== workspaceId) fail(404, "the app to publish to is not one of this workspace's");
      if (a.slug !== slug) fail(409, `this app publishes as ${a.slug}; its slug cannot change`);
    } else {
      const taken = store.liveAppAt(handle, slug);
      if (taken) fail(409, `@${handle}/${slug} is already in the gallery; publish to it from the app that owns it`);
      appId = newId("g_");
      created = true;
    }
    store.addVersion(appId!, version, manifest, assets, now, () => {
      if (created) {
        // Checked again inside the transaction: two first publishes may race.
        if (store.liveAppAt(handle, slug)) fail(409, `@${handle}/${slug} is already in the gallery`);
        db.prepare(
          "INSERT INTO gallery_apps (id, workspace_id, handle, slug, visibility, created_at, updated_at) VALUES (?, ?, ?, ?, 'private', ?, ?)",
        ).run(appId, workspaceId, handle, slug, now, now);
        store.claimPath(handle, slug, appId!);
        return;
      }
      requireNewer(store, appId!, version);
    });
    return { id: appId, version };
  });

  router.add("POST", "/api/gallery/apps/:id/revise", async (ctx) => {
    const a = managed(ctx, ctx.params.id);
    const body = await readJson(ctx.req);
    const overrides = body.overrides;
    if (!overrides || typeof overrides !== "object" || Array.isArray(overrides)) fail(400, "overrides must be an object");
    for (const k of Object.keys(overrides)) if (!REVISE_KEYS.includes(k)) fail(400, `overrides.${k} cannot be changed here`);
    const { row, manifest: base } = manifestOf(a.id);
    const next: Obj = { ...base };
    for (const [k, v] of Object.entries(overrides as Obj)) {
      if (v === undefined || v === null || (k === "tags" && Array.isArray(v) && v.length === 0)) delete next[k];
      else next[k] = v;
    }
    const manifest = checkManifest(next, a.slug);
    const version = manifest.version as string;
    const current = new Map(store.files(a.id, row.version).map((f) => [f.path, f.sha]));
    const assets = new Map<string, Uint8Array>();
    for (const [path, sha] of current) {
      try {
        assets.set(path, readFileSync(store.blobPath(sha)));
      } catch {
        fail(500, `the gallery lost a file of v${row.version}`);
      }
    }
    store.addVersion(a.id, version, manifest, rewriteManifest(assets, manifest), Date.now(), () => requireNewer(store, a.id, version));
    return { version };
  });

  router.add("DELETE", "/api/gallery/apps/:id/versions/:version", (ctx) => {
    const a = managed(ctx, ctx.params.id);
    const v = ctx.params.version;
    if (!store.version(a.id, v)) fail(404, `version ${v} not found`);
    if (store.versions(a.id).length === 1) fail(409, "the last version leaves the gallery only with the app: delete the app instead");
    store.removeVersion(a.id, v);
    return { ok: true };
  });

  router.add("DELETE", "/api/gallery/apps/:id", (ctx) => {
    const a = managed(ctx, ctx.params.id);
    store.removeApp(a.id);
    return { ok: true };
  });

  router.add("PATCH", "/api/gallery/apps/:id", async (ctx) => {
    const p = app.user(ctx);
    const a = p.superAdmin ? store.app(ctx.params.id) : visible(ctx, ctx.params.id);
    if (!a) fail(404, "app not found");
    const body = await readJson(ctx.req);
    const v = body.visibility as Visibility;
    if (v !== "private" && v !== "pending" && v !== "public") fail(400, "visibility must be private, pending or public");
    if (v === "public") {
      if (!p.superAdmin) fail(403, "listing an app publicly is done by review; submit it instead");
    } else if (!p.superAdmin) {
      const role = app.membership(a.workspace_id, p);
      if (!isAdminRole(role)) fail(403, "only an owner or admin of the publishing workspace can do this");
    }
    store.setVisibility(a.id, v, Date.now());
    return { ok: true, visibility: v };
  });

  router.add("POST", "/api/gallery/apps/:id/transfer", async (ctx) => {
    const a = managed(ctx, ctx.params.id);
    const body = await readJson(ctx.req);
    const target = idText(body.workspaceId, "workspaceId");
    admin(app, ctx, target);
    const handle = handleOf(target);
    const taken = store.liveAppAt(handle, a.slug);
    if (taken && taken.id !== a.id) fail(409, `@${handle}/${a.slug} is taken by another app`);
    db.prepare("UPDATE gallery_apps SET workspace_id = ?, handle = ?, updated_at = ? WHERE id = ?").run(target, handle, Date.now(), a.id);
    // The old place keeps resolving to this app until another app claims it.
    store.claimPath(handle, a.slug, a.id);
    return { ok: true, handle };
  });

  // ---- stars and forks ----

  router.add("POST", "/api/gallery/apps/:id/star", (ctx) => {
    const a = visible(ctx, ctx.params.id);
    const p = app.user(ctx);
    db.prepare("INSERT OR IGNORE INTO gallery_stars (app_id, user_id) VALUES (?, ?)").run(a.id, p.userId);
    return { ok: true, starCount: store.starCount(a.id) };
  });

  router.add("DELETE", "/api/gallery/apps/:id/star", (ctx) => {
    const a = visible(ctx, ctx.params.id);
    const p = app.user(ctx);
    db.prepare("DELETE FROM gallery_stars WHERE app_id = ? AND user_id = ?").run(a.id, p.userId);
    return { ok: true, starCount: store.starCount(a.id) };
  });

  const forkBody = async (ctx: Ctx) => {
    app.principal(ctx);
    const a = visible(ctx, ctx.params.id);
    const body = await readJson(ctx.req);
    const ws = idText(body.workspaceId, "workspaceId");
    participant(app, ctx, ws);
    return { a, ws };
  };
  router.add("POST", "/api/gallery/apps/:id/forks", async (ctx) => {
    const { a, ws } = await forkBody(ctx);
    db.prepare("INSERT OR IGNORE INTO gallery_forks (app_id, workspace_id) VALUES (?, ?)").run(a.id, ws);
    return { ok: true, forkCount: store.forkCount(a.id) };
  });
  router.add("POST", "/api/gallery/apps/:id/forks/remove", async (ctx) => {
    const { a, ws } = await forkBody(ctx);
    db.prepare("DELETE FROM gallery_forks WHERE app_id = ? AND workspace_id = ?").run(a.id, ws);
    return { ok: true, forkCount: store.forkCount(a.id) };
  });
}

/** Versions are frozen and only move forward: a publish must be newer than every version there. */
function requireNewer(store: GalleryStore, appId: string, version: string): void {
  if (!isValidSemver(version)) fail(400, "version must be a version like 1.0.0");
  if (store.version(appId, version)) fail(409, `v${version} is already in the gallery; its bytes are frozen there`);
  const cur = store.currentVersion(appId);
  if (cur && compareSemver(version, cur.version) <= 0) fail(409, `the gallery is on v${cur.version}; publish a newer version`);
}
