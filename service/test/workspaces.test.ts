import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness.ts";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function workspace(token: string, name = "W") {
  const r = await h.call(token, "POST", "/api/workspaces", { name });
  expect(r.status).toBe(200);
  return r.json.id as string;
}

describe("workspaces", () => {
  it("create, list, get, rename, handle, logo, delete", async () => {
    const a = await h.user("ws-owner@x.io");
    const id = await workspace(a.token, "  Studio  ");
    const list = await h.call(a.token, "GET", "/api/workspaces");
    expect(list.json).toEqual([{ id, name: "Studio", slug: null, logo: null, memberCount: 1, role: "owner" }]);
    const got = await h.call(a.token, "GET", `/api/workspaces/${id}`);
    expect(got.json).toMatchObject({ id, name: "Studio", role: "owner", ownerId: a.id, storageBytes: 0 });
    expect((await h.call(a.token, "PATCH", `/api/workspaces/${id}`, { name: "Lab" })).status).toBe(200);
    expect((await h.call(a.token, "POST", `/api/workspaces/${id}/slug`, { slug: "the-lab" })).status).toBe(200);
    const logo = "data:image/webp;base64,UklGRg==";
    expect((await h.call(a.token, "POST", `/api/workspaces/${id}/logo`, { image: logo })).status).toBe(200);
    expect((await h.call(a.token, "GET", `/api/workspaces/${id}`)).json).toMatchObject({ name: "Lab", slug: "the-lab", logo });
    expect((await h.call(a.token, "POST", `/api/workspaces/${id}/logo`, { image: null })).status).toBe(200);
    expect((await h.call(a.token, "GET", `/api/workspaces/${id}`)).json.logo).toBeNull();
    expect((await h.call(a.token, "DELETE", `/api/workspaces/${id}`)).status).toBe(200);
    expect((await h.call(a.token, "DELETE", `/api/workspaces/${id}`)).status).toBe(404);
    expect((await h.call(a.token, "GET", "/api/workspaces")).json).toEqual([]);
  });

  it.each([
    ["create without name", "POST", "", {}],
    ["create with blank name", "POST", "", { name: "   " }],
    ["create with long name", "POST", "", { name: "x".repeat(101) }],
    ["rename to number", "PATCH", "/:id", { name: 3 }],
    ["slug with capitals", "POST", "/:id/slug", { slug: "Lab" }],
    ["slug with dot", "POST", "/:id/slug", { slug: "a.b" }],
    ["slug leading dash", "POST", "/:id/slug", { slug: "-ab" }],
    ["slug of one character", "POST", "/:id/slug", { slug: "a" }],
    ["slug with two hyphens in a row", "POST", "/:id/slug", { slug: "a--b" }],
    ["slug trailing dash", "POST", "/:id/slug", { slug: "ab-" }],
    ["slug of 40 characters", "POST", "/:id/slug", { slug: "a-".repeat(19) + "ab" }],
    ["logo svg", "POST", "/:id/logo", { image: "data:image/svg+xml;base64,PHN2Zz4=" }],
    ["logo javascript", "POST", "/:id/logo", { image: "javascript:alert(1)" }],
    ["logo too long", "POST", "/:id/logo", { image: "data:image/png;base64," + "A".repeat(33000) }],
    ["logo missing", "POST", "/:id/logo", {}],
  ])("400: %s", async (_n, method, suffix, body) => {
    const a = await h.user(`ws-bad-${Math.random().toString(36).slice(2)}@x.io`);
    const id = await workspace(a.token, "Keep");
    const path = suffix === "" ? "/api/workspaces" : `/api/workspaces/${id}${suffix.replace("/:id", "")}`;
    const r = await h.call(a.token, method, path, body);
    expect(r.status).toBe(400);
    expect(r.json.error).toBeTruthy();
    expect((await h.call(a.token, "GET", `/api/workspaces/${id}`)).json).toMatchObject({ name: "Keep", slug: null, logo: null });
  });

  it("a handle is unique across workspaces", async () => {
    const a = await h.user("slug-a@x.io");
    const b = await h.user("slug-b@x.io");
    const wa = await workspace(a.token);
    const wb = await workspace(b.token);
    expect((await h.call(a.token, "POST", `/api/workspaces/${wa}/slug`, { slug: "taken" })).status).toBe(200);
    expect((await h.call(b.token, "POST", `/api/workspaces/${wb}/slug`, { slug: "taken" })).status).toBe(409);
    expect((await h.call(a.token, "POST", `/api/workspaces/${wa}/slug`, { slug: "taken" })).status).toBe(200);
  });

  it("usage comes from the frame store's hook", async () => {
    const a = await h.user("usage@x.io");
    const id = await workspace(a.token);
    expect((await h.call(a.token, "GET", `/api/workspaces/${id}/usage`)).json).toEqual([]);
    const prev = h.running.app.hooks.fileUsage;
    h.running.app.hooks.fileUsage = (ws) => (ws === id ? [{ fileId: "f1", sizeBytes: 10, framesWritten: 2, lastWriteAt: 5 }] : []);
    try {
      expect((await h.call(a.token, "GET", `/api/workspaces/${id}/usage`)).json).toEqual([
        { fileId: "f1", sizeBytes: 10, framesWritten: 2, lastWriteAt: 5 },
      ]);
    } finally {
      h.running.app.hooks.fileUsage = prev;
    }
  });
});

describe("roles", () => {
  it("members may read but not change; only the owner deletes", async () => {
    const owner = await h.user("role-owner@x.io");
    const adm = await h.user("role-admin@x.io");
    const mem = await h.user("role-member@x.io");
    const id = await workspace(owner.token, "Roles");
    for (const [who, role] of [["role-admin@x.io", "admin"], ["role-member@x.io", "member"]]) {
      await h.call(owner.token, "POST", "/api/auth/organization/invite-member", { email: who, role, organizationId: id });
    }
    const { acceptInvitation } = await import("../src/people.ts");
    const db = h.running.app.db;
    for (const u of [adm, mem]) {
      const email = (db.prepare("SELECT email FROM users WHERE id = ?").get(u.id) as { email: string }).email;
      const inv = db.prepare("SELECT * FROM invitations WHERE workspace_id = ? AND email = ?").get(id, email) as any;
      acceptInvitation(db, inv, u.id);
    }
    const table: [string, string, string, unknown, number, number, number][] = [
      // name, method, path suffix, body, owner, admin, member
      ["read", "GET", "", undefined, 200, 200, 200],
      ["rename", "PATCH", "", { name: "R2" }, 200, 200, 403],
      ["slug", "POST", "/slug", { slug: "roles-x" }, 200, 200, 403],
      ["logo", "POST", "/logo", { image: null }, 200, 200, 403],
      ["usage", "GET", "/usage", undefined, 200, 200, 200],
    ];
    for (const [name, method, suffix, body, ...expected] of table) {
      const got = [];
      for (const u of [owner, adm, mem]) got.push((await h.call(u.token, method, `/api/workspaces/${id}${suffix}`, body)).status);
      expect(got, name).toEqual(expected);
    }
    expect((await h.call(mem.token, "DELETE", `/api/workspaces/${id}`)).status).toBe(403);
    expect((await h.call(adm.token, "DELETE", `/api/workspaces/${id}`)).status).toBe(403);
    expect((await h.call(owner.token, "GET", "/api/workspaces")).json[0].memberCount).toBe(3);
  });
});

describe("isolation between workspaces", () => {
  it("a member of A reads and writes nothing of B", async () => {
    const a = await h.user("iso-a@x.io");
    const b = await h.user("iso-b@x.io");
    const wa = await workspace(a.token, "A");
    const wb = await workspace(b.token, "B");
    const calls: [string, string, unknown?][] = [
      ["GET", ""],
      ["PATCH", "", { name: "pwned" }],
      ["DELETE", ""],
      ["POST", "/slug", { slug: "pwned" }],
      ["POST", "/logo", { image: null }],
      ["GET", "/usage"],
      ["GET", "/people"],
      ["PUT", "/people/iso-a%40x.io", { role: "admin" }],
      ["DELETE", "/people/iso-b%40x.io"],
      ["GET", "/agent-seats"],
      ["POST", "/agent-seats", { name: "s", boxPublicKey: "A".repeat(43) + "=", signPublicKey: "A".repeat(43) + "=" }],
      ["GET", "/key/mine"],
      ["GET", "/keys"],
      ["POST", "/keygrants", { grants: [{ userId: "x", wrappedKey: "{}" }], mint: true }],
      ["POST", "/keygrants/revoke", { userId: "x" }],
      ["GET", "/invitee-key?email=iso-b%40x.io"],
      ["POST", "/encryption-policy", { autoGrant: false }],
      ["GET", "/legacy-org-grant"],
      ["GET", "/scopes"],
      ["PUT", "/scopes/" + "a".repeat(32), { locked: true, members: [] }],
      ["POST", "/files/scope", { fileIds: ["f"], scopeId: "a".repeat(32) }],
    ];
    for (const [method, suffix, body] of calls) {
      const r = await h.call(a.token, method, `/api/workspaces/${wb}${suffix}`, body);
      expect(r.status, `${method} ${suffix}`).toBe(404);
    }
    const invite = await h.call(a.token, "POST", "/api/auth/organization/invite-member", { email: "iso-a2@x.io", organizationId: wb });
    expect(invite.status).toBe(404);
    expect((await h.call(b.token, "GET", `/api/workspaces/${wb}`)).json).toMatchObject({ name: "B", slug: null });
    expect((await h.call(b.token, "GET", `/api/workspaces/${wb}/people`)).json.people).toHaveLength(1);
    expect((await h.call(a.token, "GET", "/api/workspaces")).json.map((w: any) => w.id)).toEqual([wa]);
  });
});
