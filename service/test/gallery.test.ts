// The gallery over real HTTP: publishing and its refusals, visibility, the
// blob store, revising, stars, forks, moving, deleting and live frames.
import { createHash } from "node:crypto";
import { request } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness.ts";
import { join, person, team, type Person } from "./fixtures.ts";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const sha = (b: Uint8Array | string) => createHash("sha256").update(b).digest("hex");
const b64 = (s: string | Uint8Array) => Buffer.from(s).toString("base64");

let handles = 0;
async function publisher(): Promise<{ ws: string; handle: string; owner: Person; admin: Person; member: Person }> {
  const t = await team(h);
  const handle = `acme${++handles}-${Math.random().toString(36).slice(2, 6)}`;
  const r = await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/slug`, { slug: handle });
  expect(r.status).toBe(200);
  return { ...t, handle };
}

function bundle(slug: string, version: string, extra: Record<string, string> = {}, manifest: Record<string, unknown> = {}) {
  const m = { name: slug, version, displayName: "Notes", ...manifest };
  const files: Record<string, string> = { "index.html": "<!doctype html><html><head></head><body>hi</body></html>", "tq.json": JSON.stringify(m), ...extra };
  return { manifest: m, assets: Object.fromEntries(Object.entries(files).map(([k, v]) => [k, b64(v)])) };
}

async function publish(token: string, ws: string, slug: string, version: string, opts: { expectId?: string; extra?: Record<string, string>; manifest?: Record<string, unknown> } = {}) {
  const b = bundle(slug, version, opts.extra, opts.manifest);
  return h.call(token, "POST", "/api/gallery/publish", { ...b, workspaceId: ws, ...(opts.expectId ? { expectId: opts.expectId } : {}) });
}

async function superAdmin(p: Person) {
  h.running.app.db.prepare("UPDATE users SET super_admin = 1 WHERE id = ?").run(p.id);
}

describe("publishing", () => {
  it("assigns an id at the first publish, keeps versions frozen and refuses a version that is not newer", async () => {
    const t = await publisher();
    const first = await publish(t.admin.token, t.ws, "notes", "1.0.0");
    expect(first.status).toBe(200);
    const id = first.json.id as string;
    expect(first.json.version).toBe("1.0.0");

    const cases: [string, string | undefined, number, RegExp][] = [
      ["same version again", id, 409, /frozen/],
      ["older version", id, 409, /gallery is on v1\.0\.0/],
      ["same core with a pre-release label", id, 409, /gallery is on v1\.0\.0/],
      ["same place without expectId", undefined, 409, /already in the gallery/],
    ];
    const versions = ["1.0.0", "0.9.9", "1.0.0-beta.1", "2.0.0"];
    for (const [i, [what, expectId, status, text]] of cases.entries()) {
      const r = await publish(t.admin.token, t.ws, "notes", versions[i], { expectId });
      expect([what, r.status, r.json.error]).toEqual([what, status, expect.stringMatching(text)]);
    }
    const next = await publish(t.admin.token, t.ws, "notes", "1.0.1", { expectId: id });
    expect(next.json).toEqual({ id, version: "1.0.1" });

    const d = await h.call(t.member.token, "GET", `/api/gallery/apps/${id}`);
    expect(d.json.handle).toBe(t.handle);
    expect(d.json.currentVersion).toBe("1.0.1");
    expect(d.json.versions.map((v: { version: string }) => v.version)).toEqual(["1.0.1", "1.0.0"]);
    expect(d.json.visibility).toBe("private");
    expect(d.json.singleFile).toBe(false);
  });

  it("ties a republish to its app with expectId", async () => {
    const a = await publisher();
    const b = await publisher();
    const id = (await publish(a.admin.token, a.ws, "tied", "1.0.0")).json.id;
    const other = (await publish(b.admin.token, b.ws, "tied", "1.0.0")).json.id;
    expect(other).not.toBe(id);
    const cases: [string, Person, string, string, string, number][] = [
      ["another workspace's app", a.admin, a.ws, "tied", other, 404],
      ["another slug", a.admin, a.ws, "renamed", id, 409],
      ["an unknown id", a.admin, a.ws, "tied", "g_nope", 404],
    ];
    for (const [what, who, ws, slug, expectId, status] of cases) {
      const r = await publish(who.token, ws, slug, "1.1.0", { expectId });
      expect([what, r.status]).toEqual([what, status]);
    }
  });

  it("is an admin's, and needs a handle", async () => {
    const t = await publisher();
    expect((await publish(t.member.token, t.ws, "x", "1.0.0")).status).toBe(403);
    // Refused before the body is read when the caller is an admin nowhere; an admin elsewhere learns nothing of the workspace.
    const outsider = await person(h, "out");
    expect((await publish(outsider.token, t.ws, "x", "1.0.0")).status).toBe(403);
    const elsewhere = await publisher();
    expect((await publish(elsewhere.owner.token, t.ws, "x", "1.0.0")).status).toBe(404);
    const bare = await team(h);
    const r = await publish(bare.owner.token, bare.ws, "x", "1.0.0");
    expect(r.status).toBe(400);
    expect(r.json.error).toMatch(/handle/);
  });

  it.each(["q", "a--b", "x".repeat(40)])("refuses to publish under a stored handle the handle rule refuses (%s)", async (stored) => {
    // Handles set before the rule was tightened stay in the store; nothing may be published under them.
    const t = await team(h);
    h.running.app.db.prepare("UPDATE workspaces SET slug = ? WHERE id = ?").run(stored, t.ws);
    const r = await publish(t.owner.token, t.ws, "x", "1.0.0");
    expect([r.status, r.json.error]).toEqual([400, expect.stringContaining(`@${stored} is not valid`)]);
  });

  it("refuses bad slugs, versions, paths, encodings, manifests and bundles", async () => {
    const t = await publisher();
    const good = bundle("good", "1.0.0");
    const cases: [string, Record<string, unknown>, number, RegExp][] = [
      ["upper-case slug", { manifest: { name: "Bad", version: "1.0.0" } }, 400, /slug/],
      ["slug with a dot", { manifest: { name: "a.b", version: "1.0.0" } }, 400, /slug/],
      ["two-part version", { manifest: { name: "good", version: "1.0" } }, 400, /version/],
      ["parent path", { assets: { ...good.assets, "../x.js": b64("x") } }, 400, /safe asset path/],
      ["absolute path", { assets: { ...good.assets, "/x.js": b64("x") } }, 400, /safe asset path/],
      ["backslash path", { assets: { ...good.assets, "a\\x.js": b64("x") } }, 400, /safe asset path/],
      ["not base64", { assets: { ...good.assets, "a.js": "@@@" } }, 400, /base64/],
      // Paths a forking workspace could not hold on every disk.
      ["drive letter", { assets: { ...good.assets, "C:/x": b64("x") } }, 400, /holds a ":"/],
      ["a 300-byte name", { assets: { ...good.assets, ["n".repeat(300)]: b64("x") } }, 400, /300 bytes long/],
      ["a file that is also a folder", { assets: { ...good.assets, a: b64("x"), "a/b": b64("y") } }, 400, /"a" is a file and also the folder/],
      ["names that differ only in case", { assets: { ...good.assets, "README.md": b64("x"), "readme.md": b64("y") } }, 400, /differ only in case/],
      ["a right-to-left override", { assets: { ...good.assets, "x‮gnp.js": b64("x") } }, 400, /reorders/],
      ["no index.html", { assets: { "tq.json": good.assets["tq.json"] } }, 400, /index\.html/],
      ["tq.json naming another version", { manifest: { name: "good", version: "1.0.1" } }, 400, /tq\.json/],
      ["loopback host", { manifest: { ...good.manifest, hosts: ["http://localhost:3000"] } }, 400, /hosts/],
      ["unknown colour", { manifest: { ...good.manifest, color: "chartreuse-ish" } }, 400, /colour/],
      ["tag with spaces", { manifest: { ...good.manifest, tags: ["two words"] } }, 400, /tag/],
      ...(
        [
          ["an icon with a handler", '<svg viewBox="0 0 1 1"><path d="M0" onclick="x()"/></svg>'],
          ["an icon with foreign content", '<svg viewBox="0 0 1 1"><foreignObject><div>x</div></foreignObject></svg>'],
          ["an icon with an external reference", '<svg viewBox="0 0 1 1"><path href="https://tracker.example/p"/></svg>'],
          ["an icon that does not parse", '<svg viewBox="0 0 1 1"><g><path d="M0"/></svg>'],
          ["an icon above 16 KiB", '<svg viewBox="0 0 1 1">' + " ".repeat(16_384) + "</svg>"],
          ["an icon that is not text", 42],
        ] as const
      ).map(([what, value]): [string, Record<string, unknown>, number, RegExp] => [what, { manifest: { ...good.manifest, icon: { kind: "svg", value } } }, 400, /manifest\.icon/]),
    ];
    for (const [what, change, status, text] of cases) {
      const r = await h.call(t.admin.token, "POST", "/api/gallery/publish", { ...good, ...change, workspaceId: t.ws });
      expect([what, r.status, r.json?.error]).toEqual([what, status, expect.stringMatching(text)]);
    }
    // A mark the client admits (it draws it rewritten, inside its box) is published as given.
    const icon = { kind: "svg", value: '<svg viewBox="0 0 1 1" style="position:fixed;inset:0"><path d="M0" fill="red"/></svg>' };
    const ok = await h.call(t.admin.token, "POST", "/api/gallery/publish", { ...good, manifest: { ...good.manifest, icon }, workspaceId: t.ws });
    expect(ok.status).toBe(200);
  });

  it("accepts a bundle of exactly 15 MiB and refuses one byte more", async () => {
    const t = await publisher();
    const base = bundle("big", "1.0.0");
    const used = Object.values(base.assets).reduce((n, v) => n + Buffer.from(v, "base64").byteLength, 0);
    const pad = (n: number) => Buffer.alloc(n, 7).toString("base64");
    const limit = 15 * 1024 * 1024;
    // Both bodies are made before either is sent: building 20 MB of JSON
    // between two requests can outlast the connection's keep-alive on a busy
    // machine, and the second request would meet a closed socket.
    const body = (padding: number) => JSON.stringify({ ...base, assets: { ...base.assets, "pad.bin": pad(padding) }, workspaceId: t.ws });
    const overBody = body(limit - used + 1);
    const exactBody = body(limit - used);
    const over = await h.call(t.admin.token, "POST", "/api/gallery/publish", overBody);
    expect(over.status).toBe(413);
    expect(over.json.error).toBe("App exceeds 15MB size limit");
    const exact = await h.call(t.admin.token, "POST", "/api/gallery/publish", exactBody);
    expect(exact.status).toBe(200);
  });
});

describe("visibility", () => {
  it("lists private and pending apps only to the publisher's people, and public ones to everyone", async () => {
    const t = await publisher();
    const outsider = await person(h, "outsider");
    const reviewer = await person(h, "reviewer");
    await superAdmin(reviewer);
    const id = (await publish(t.admin.token, t.ws, "seen", "1.0.0", { manifest: { tags: ["notes", "writing"], blurb: "Jot things" } })).json.id;
    const listed = async (token: string | null, query: string) =>
      ((await h.call(token, "GET", `/api/gallery${query}`)).json.apps as { id: string }[]).some((a) => a.id === id);

    const steps: [string, () => Promise<unknown>, [string | null, string, boolean][]][] = [
      ["private", async () => {}, [[outsider.token, "?include=mine", false], [t.member.token, "", false], [t.member.token, "?include=mine", true], [null, "", false]]],
      ["pending", () => h.call(t.admin.token, "PATCH", `/api/gallery/apps/${id}`, { visibility: "pending" }), [[outsider.token, "", false], [t.member.token, "?include=mine", true]]],
      ["public", () => h.call(reviewer.token, "PATCH", `/api/gallery/apps/${id}`, { visibility: "public" }), [[outsider.token, "", true], [null, "?q=jot", true], [null, "?tag=writing", true], [null, "?tag=other", false], [null, "?q=zzz", false]]],
    ];
    for (const [state, act, checks] of steps) {
      await act();
      for (const [token, query, seen] of checks) expect([state, query, await listed(token, query)]).toEqual([state, query, seen]);
    }
    const tags = (await h.call(null, "GET", "/api/gallery/tags")).json.tags as { tag: string; count: number }[];
    expect(tags.find((x) => x.tag === "writing")?.count).toBeGreaterThanOrEqual(1);
  });

  it("sorts the board by forks, stars or recency and pages it", async () => {
    const t = await publisher();
    const ids: string[] = [];
    for (const slug of ["sort-a", "sort-b", "sort-c"]) ids.push((await publish(t.admin.token, t.ws, slug, "1.0.0", { manifest: { tags: ["sorttest"] } })).json.id);
    // sort-b: most forks; sort-c: most stars; sort-a: updated last.
    await h.call(t.admin.token, "POST", `/api/gallery/apps/${ids[1]}/forks`, { workspaceId: t.ws });
    await h.call(t.member.token, "POST", `/api/gallery/apps/${ids[2]}/star`);
    await h.call(t.admin.token, "POST", `/api/gallery/apps/${ids[2]}/star`);
    await publish(t.admin.token, t.ws, "sort-a", "1.0.1", { expectId: ids[0], manifest: { tags: ["sorttest"] } });
    const order = async (q: string) => ((await h.call(t.member.token, "GET", `/api/gallery?include=mine&tag=sorttest&${q}`)).json.apps as { id: string }[]).map((a) => a.id);
    expect(await order("sort=forks")).toEqual([ids[1], ids[0], ids[2]]);
    expect((await order("sort=stars"))[0]).toBe(ids[2]);
    expect((await order("sort=recent"))[0]).toBe(ids[0]);
    expect(await order("sort=forks&limit=1&offset=1")).toEqual([ids[0]]);
    expect((await h.call(null, "GET", "/api/gallery?sort=loudest")).status).toBe(400);
  });

  it("hides a private app's detail, source, manifest and launch from outsiders", async () => {
    const t = await publisher();
    const outsider = await person(h, "outsider");
    const id = (await publish(t.admin.token, t.ws, "hidden", "1.0.0")).json.id;
    for (const [method, path] of [
      ["GET", `/api/gallery/apps/${id}`],
      ["GET", `/api/gallery/apps/${id}/source`],
      ["GET", `/api/gallery/apps/${id}/install-manifest`],
      ["POST", `/api/gallery/apps/${id}/launch`],
      ["GET", `/api/gallery/by-path/${t.handle}/hidden`],
    ]) {
      expect([path, (await h.call(outsider.token, method, path)).status]).toEqual([path, 404]);
      expect([path, (await h.call(t.member.token, method, path)).status]).toEqual([path, 200]);
    }
    expect((await h.call(outsider.token, "GET", `/api/gallery/versions?ids=${id}`)).json.versions).toEqual({});
    expect((await h.call(t.member.token, "GET", `/api/gallery/versions?ids=${id}`)).json.versions).toEqual({ [id]: "1.0.0" });
  });

  it("keeps listing to review: admins submit and withdraw, only a reviewer lists publicly", async () => {
    const t = await publisher();
    const id = (await publish(t.admin.token, t.ws, "review", "1.0.0")).json.id;
    const cases: [Person, string, number][] = [
      [t.member, "pending", 403],
      [t.admin, "public", 403],
      [t.admin, "pending", 200],
      [t.admin, "private", 200],
      [t.admin, "everyone", 400],
    ];
    for (const [who, visibility, status] of cases) {
      expect([visibility, (await h.call(who.token, "PATCH", `/api/gallery/apps/${id}`, { visibility })).status]).toEqual([visibility, status]);
    }
  });

  it("lists in galleryMine the apps of every workspace the person belongs to", async () => {
    const a = await publisher();
    const b = await publisher();
    await join(h, b.owner, b.ws, a.member, "member");
    const ia = (await publish(a.admin.token, a.ws, "mine-a", "1.0.0")).json.id;
    const ib = (await publish(b.admin.token, b.ws, "mine-b", "1.0.0")).json.id;
    const ids = ((await h.call(a.member.token, "GET", "/api/gallery/mine")).json.apps as { id: string; visibility: string }[]).map((x) => x.id);
    expect(ids).toEqual(expect.arrayContaining([ia, ib]));
    const onlyA = ((await h.call(a.admin.token, "GET", "/api/gallery/mine")).json.apps as { id: string }[]).map((x) => x.id);
    expect(onlyA).toContain(ia);
    expect(onlyA).not.toContain(ib);
  });
});

describe("blob store", () => {
  it("serves bytes by digest without a token, and unlisting frees only bytes no other version uses", async () => {
    const t = await publisher();
    const shared = "export const shared = 1;";
    const onlyOld = "export const old = 1;";
    const onlyNew = "export const fresh = 1;";
    const id = (await publish(t.admin.token, t.ws, "blobs", "1.0.0", { extra: { "shared.js": shared, "old.js": onlyOld } })).json.id;
    await publish(t.admin.token, t.ws, "blobs", "1.1.0", { expectId: id, extra: { "shared.js": shared, "new.js": onlyNew } });
    const blob = (s: string) => h.call(null, "GET", `/api/gallery/blob/${sha(s)}`);

    const m = (await h.call(t.member.token, "GET", `/api/gallery/apps/${id}/install-manifest?v=1.0.0`)).json;
    expect(m.files["old.js"]).toBe(sha(onlyOld));
    const got = await blob(onlyOld);
    expect([got.status, got.text]).toEqual([200, onlyOld]);

    expect((await h.call(t.member.token, "DELETE", `/api/gallery/apps/${id}/versions/1.0.0`)).status).toBe(403);
    expect((await h.call(t.admin.token, "DELETE", `/api/gallery/apps/${id}/versions/1.0.0`)).status).toBe(200);
    expect((await blob(onlyOld)).status).toBe(404);
    expect((await blob(shared)).status).toBe(200);
    expect((await blob(onlyNew)).status).toBe(200);

    const last = await h.call(t.admin.token, "DELETE", `/api/gallery/apps/${id}/versions/1.1.0`);
    expect(last.status).toBe(409);

    expect((await h.call(null, "GET", "/api/gallery/blob/ABC")).status).toBe(400);
    expect((await h.call(null, "GET", `/api/gallery/blob/${"0".repeat(64)}`)).status).toBe(404);
  });

  it("keeps a blob that another app shares when one app is deleted, and deletes every version with the app", async () => {
    const a = await publisher();
    const common = "console.log('common');";
    const own = "console.log('own');";
    const id = (await publish(a.admin.token, a.ws, "gone", "1.0.0", { extra: { "c.js": common, "o.js": own } })).json.id;
    await publish(a.admin.token, a.ws, "gone", "2.0.0", { expectId: id, extra: { "c.js": common } });
    await publish(a.admin.token, a.ws, "stays", "1.0.0", { extra: { "c.js": common } });
    expect((await h.call(a.admin.token, "DELETE", `/api/gallery/apps/${id}`)).status).toBe(200);
    expect((await h.call(a.admin.token, "GET", `/api/gallery/apps/${id}`)).status).toBe(404);
    expect((await h.call(null, "GET", `/api/gallery/blob/${sha(own)}`)).status).toBe(404);
    expect((await h.call(null, "GET", `/api/gallery/blob/${sha(common)}`)).status).toBe(200);
    const count = h.running.app.db.prepare("SELECT COUNT(*) AS n FROM gallery_versions WHERE app_id = ?").get(id) as { n: number };
    expect(count.n).toBe(0);
  });
});

describe("revising", () => {
  it("makes a new version from the current one with the manifest rewritten in tq.json", async () => {
    const t = await publisher();
    const id = (await publish(t.admin.token, t.ws, "rev", "1.0.0", { extra: { "app.js": "1" } })).json.id;
    const r = await h.call(t.admin.token, "POST", `/api/gallery/apps/${id}/revise`, {
      overrides: { version: "1.0.1", displayName: "Renamed", blurb: "Now with a blurb", tags: ["notes"] },
    });
    expect(r.json).toEqual({ version: "1.0.1" });
    const m = (await h.call(t.admin.token, "GET", `/api/gallery/apps/${id}/install-manifest`)).json;
    expect([m.version, m.displayName]).toEqual(["1.0.1", "Renamed"]);
    const tq = JSON.parse((await h.call(null, "GET", `/api/gallery/blob/${m.files["tq.json"]}`)).text);
    expect(tq).toMatchObject({ name: "rev", version: "1.0.1", displayName: "Renamed", blurb: "Now with a blurb", tags: ["notes"] });
    expect(m.files["app.js"]).toBe(sha("1"));

    const refusals: [Record<string, unknown>, number, RegExp][] = [
      [{ version: "1.0.1" }, 409, /frozen/],
      [{ version: "0.1.0" }, 409, /gallery is on/],
      [{ name: "other", version: "9.0.0" }, 400, /must stay "rev"/],
      [{ hosts: ["https://x.io"] }, 400, /cannot be changed/],
    ];
    for (const [overrides, status, text] of refusals) {
      const x = await h.call(t.admin.token, "POST", `/api/gallery/apps/${id}/revise`, { overrides });
      expect([overrides, x.status, x.json.error]).toEqual([overrides, status, expect.stringMatching(text)]);
    }
    expect((await h.call(t.member.token, "POST", `/api/gallery/apps/${id}/revise`, { overrides: { version: "3.0.0" } })).status).toBe(403);
  });

  it("rewrites only the inline manifest of a single-file app", async () => {
    const t = await publisher();
    const page = (v: string) =>
      `<!doctype html><html><head><script type="application/tq+json">{"name":"one","version":"${v}"}</script></head><body><p>keep me</p></body></html>`;
    const r = await h.call(t.admin.token, "POST", "/api/gallery/publish", {
      manifest: { name: "one", version: "1.0.0" },
      assets: { "index.html": b64(page("1.0.0")) },
      workspaceId: t.ws,
    });
    const id = r.json.id;
    expect((await h.call(t.admin.token, "GET", `/api/gallery/apps/${id}`)).json.singleFile).toBe(true);
    await h.call(t.admin.token, "POST", `/api/gallery/apps/${id}/revise`, { overrides: { version: "1.0.1", displayName: "One" } });
    const src = (await h.call(t.admin.token, "GET", `/api/gallery/apps/${id}/source`)).json.files["index.html"] as string;
    expect(src).toContain('"displayName": "One"');
    expect(src).toContain('"version": "1.0.1"');
    expect(src).toContain("<p>keep me</p>");
    expect(src.match(/application\/tq\+json/g)).toHaveLength(1);
  });
});

describe("stars, forks and moving", () => {
  it("counts each person's star and each workspace's fork once", async () => {
    const t = await publisher();
    const id = (await publish(t.admin.token, t.ws, "counted", "1.0.0")).json.id;
    const other = await team(h);
    const detail = async () => (await h.call(t.member.token, "GET", `/api/gallery/apps/${id}`)).json;
    const steps: [Person, string, string, unknown, number, number][] = [
      [t.member, "POST", "star", undefined, 1, 0],
      [t.member, "POST", "star", undefined, 1, 0],
      [t.admin, "POST", "star", undefined, 2, 0],
      [t.member, "DELETE", "star", undefined, 1, 0],
      [t.member, "POST", "forks", { workspaceId: t.ws }, 1, 1],
      [t.admin, "POST", "forks", { workspaceId: t.ws }, 1, 1],
      [t.member, "POST", "forks/remove", { workspaceId: t.ws }, 1, 0],
    ];
    for (const [who, method, what, body, stars, forks] of steps) {
      expect((await h.call(who.token, method, `/api/gallery/apps/${id}/${what}`, body)).status).toBe(200);
      const d = await detail();
      expect([what, d.starCount, d.forkCount]).toEqual([what, stars, forks]);
    }
    // A fork is recorded only for a workspace the caller is in.
    expect((await h.call(t.member.token, "POST", `/api/gallery/apps/${id}/forks`, { workspaceId: other.ws })).status).toBe(404);
  });

  it("moves an app to another workspace's handle and keeps the old place resolving", async () => {
    const a = await publisher();
    const b = await publisher();
    await join(h, b.owner, b.ws, a.admin, "admin");
    const id = (await publish(a.admin.token, a.ws, "moving", "1.0.0")).json.id;
    const r = await h.call(a.admin.token, "POST", `/api/gallery/apps/${id}/transfer`, { workspaceId: b.ws });
    expect(r.status).toBe(200);
    const d = (await h.call(a.admin.token, "GET", `/api/gallery/by-path/${a.handle}/moving`)).json;
    expect([d.id, d.handle]).toEqual([id, b.handle]);
    expect((await h.call(a.admin.token, "GET", `/api/gallery/by-path/${b.handle}/moving`)).json.id).toBe(id);
    // The old workspace manages it no more; the new one publishes to it.
    expect((await publish(a.admin.token, a.ws, "moving", "1.1.0", { expectId: id })).status).toBe(404);
    expect((await publish(b.owner.token, b.ws, "moving", "1.1.0", { expectId: id })).status).toBe(200);
    // A new app may now take the old place.
    const taker = await publish(a.admin.token, a.ws, "moving", "1.0.0");
    expect(taker.status).toBe(200);
    expect((await h.call(a.admin.token, "GET", `/api/gallery/by-path/${a.handle}/moving`)).json.id).toBe(taker.json.id);
  });
});

describe("live frames", () => {
  it("serves a version on an origin other than the API's, with the runtime and the app's policy", async () => {
    const t = await publisher();
    const id = (await publish(t.admin.token, t.ws, "live", "1.0.0", { extra: { "app.js": "x()" }, manifest: { hosts: ["https://api.example.com"] } })).json.id;
    const r = await h.call(t.member.token, "POST", `/api/gallery/apps/${id}/launch?v=1.0.0`);
    expect(r.status).toBe(200);
    const src = new URL(r.json.frameSrc);
    expect(src.hostname).toBe("localhost");
    expect(src.port).not.toBe(String(h.running.port));
    const at = (path: string, host = `localhost:${src.port}`) =>
      new Promise<{ status: number; headers: { get(n: string): string | null }; text(): Promise<string> }>((ok, bad) => {
        // node:http, since fetch does not let a caller set Host.
        const req = request({ host: "127.0.0.1", port: Number(src.port), path, headers: { host } }, (res) => {
          const chunks: Buffer[] = [];
          res.on("data", (c: Buffer) => chunks.push(c));
          res.on("end", () =>
            ok({
              status: res.statusCode ?? 0,
              headers: { get: (n) => (res.headers[n.toLowerCase()] as string | undefined) ?? null },
              text: async () => Buffer.concat(chunks).toString("utf8"),
            }),
          );
        });
        req.on("error", bad);
        req.end();
      });

    const page = await at("/");
    expect(page.status).toBe(200);
    expect(page.headers.get("content-security-policy")).toContain("connect-src 'self' https://api.example.com");
    expect(await page.text()).toContain('<script src="/__tq/runtime.js"></script></head>');
    const cases: [string, number, string | null][] = [
      ["/app.js", 200, "text/javascript; charset=utf-8"],
      ["/__tq/runtime.js", 200, "text/javascript; charset=utf-8"],
      ["/missing.js", 404, null],
      ["/__tq/other.js", 404, null],
    ];
    for (const [path, status, type] of cases) {
      const x = await at(path);
      expect([path, x.status, status === 200 ? x.headers.get("content-type") : null]).toEqual([path, status, type]);
    }
    expect((await at("/", "evil.example:80")).status).toBe(421);

    const second = (await h.call(t.member.token, "POST", `/api/gallery/apps/${id}/launch`)).json.frameSrc;
    expect(new URL(second).port).not.toBe(src.port);
  });
});
