import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { startHarness, type Harness } from "./harness.ts";
import { team, person, key, grantText, identityBody } from "./fixtures.ts";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

describe("people", () => {
  it("lists members then pending invitations, with self", async () => {
    const t = await team(h);
    await h.call(t.owner.token, "POST", "/api/auth/organization/invite-member", { email: "Pending@X.io", organizationId: t.ws });
    const r = await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/people`);
    expect(r.status).toBe(200);
    const rows = r.json.people;
    expect(rows.map((p: any) => [p.email, p.role, p.pending, p.self])).toEqual([
      [t.owner.email, "owner", false, false],
      [t.admin.email, "admin", false, false],
      [t.member.email, "member", false, true],
      ["pending@x.io", "member", true, false],
    ]);
    expect(new Set(rows.map((p: any) => p.key)).size).toBe(rows.length);
    expect(rows[3].userId).toBeUndefined();
  });

  it("an invitation is written to the operator's outbox with its link, readable by the operator only", async () => {
    const t = await team(h);
    const r = await h.call(t.admin.token, "POST", "/api/auth/organization/invite-member", { email: "outbox@x.io\nBcc: evil@x.io", organizationId: t.ws });
    expect(r.status).toBe(400);
    const ok = await h.call(t.admin.token, "POST", "/api/auth/organization/invite-member", { email: "outbox@x.io", organizationId: t.ws });
    expect(ok.status).toBe(200);
    const dir = join(h.dataDir, "outbox");
    const texts = readdirSync(dir).map((f) => readFileSync(join(dir, f), "utf8"));
    const mine = texts.filter((x) => x.startsWith("To: outbox@x.io\n"));
    expect(mine).toHaveLength(1);
    expect(mine[0]).toContain(ok.json.url);
    expect(statSync(dir).mode & 0o777).toBe(0o700);
    for (const f of readdirSync(dir)) expect(statSync(join(dir, f)).mode & 0o777).toBe(0o600);
  });

  it("putPerson: 404 for a stranger, then invite, then the role lands on the invitation", async () => {
    const t = await team(h);
    const path = `/api/workspaces/${t.ws}/people/${encodeURIComponent("Fresh@x.io")}`;
    expect((await h.call(t.admin.token, "PUT", path, { role: "admin" })).status).toBe(404);
    expect((await h.call(t.admin.token, "POST", "/api/auth/organization/invite-member", { email: "fresh@x.io", role: "member", organizationId: t.ws })).status).toBe(200);
    expect((await h.call(t.admin.token, "PUT", path, { role: "admin" })).status).toBe(200);
    const rows = (await h.call(t.admin.token, "GET", `/api/workspaces/${t.ws}/people`)).json.people;
    expect(rows.find((p: any) => p.email === "fresh@x.io")).toMatchObject({ role: "admin", pending: true });
  });

  it.each([
    ["member changes a role", "member", "admin", { role: "admin" }, 403],
    ["admin changes the owner", "admin", "owner", { role: "member" }, 403],
    ["admin changes own role", "admin", "admin", { role: "member" }, 403],
    ["role owner", "owner", "member", { role: "owner" }, 400],
    ["no role", "owner", "member", {}, 400],
    ["admin promotes a member", "admin", "member", { role: "admin" }, 200],
  ])("putPerson: %s", async (_n, actor, target, body, status) => {
    const t = await team(h);
    const who = (t as any)[actor];
    const r = await h.call(who.token, "PUT", `/api/workspaces/${t.ws}/people/${encodeURIComponent((t as any)[target].email)}`, body);
    expect(r.status).toBe(status);
    if (status !== 200) expect(r.json.error).toBeTruthy();
    const roles = (await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/people`)).json.people.map((p: any) => p.role);
    expect(roles).toEqual(status === 200 ? ["owner", "admin", "admin"] : ["owner", "admin", "member"]);
  });

  it.each([
    ["member removes someone", "member", "admin", 403],
    ["admin removes the owner", "admin", "owner", 403],
    ["owner removes a stranger", "owner", null, 404],
  ])("removePerson refused: %s", async (_n, actor, target, status) => {
    const t = await team(h);
    const email = target ? (t as any)[target].email : "stranger@x.io";
    const r = await h.call((t as any)[actor].token, "DELETE", `/api/workspaces/${t.ws}/people/${encodeURIComponent(email)}`);
    expect(r.status).toBe(status);
    expect((await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/people`)).json.people).toHaveLength(3);
  });

  it("removing a member ends their access, drops their grant and lists them as former", async () => {
    const t = await team(h);
    const removed: unknown[] = [];
    const listener = (e: unknown) => removed.push(e);
    h.running.app.events.on("member-removed", listener);
    try {
      await h.call(t.member.token, "POST", "/api/keys/identity", identityBody("m", null));
      await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/keygrants`, {
        mint: true,
        grants: [{ userId: t.owner.id, wrappedKey: grantText("o") }, { userId: t.member.id, wrappedKey: grantText("m") }],
      });
      const r = await h.call(t.admin.token, "DELETE", `/api/workspaces/${t.ws}/people/${encodeURIComponent(t.member.email)}`);
      expect(r.status).toBe(200);
      expect(removed).toEqual([{ workspaceId: t.ws, userId: t.member.id }]);
      expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}`)).status).toBe(404);
      expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).status).toBe(404);
      const keys = (await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/keys`)).json.participants;
      expect(keys.find((p: any) => p.userId === t.member.id)).toMatchObject({ via: "former", hasGrant: false, signPublicKey: key("ms") });
    } finally {
      h.running.app.events.off("member-removed", listener);
    }
  });

  it.each([
    ["member invites", "member", { email: "x1@x.io" }, 403],
    ["bad address", "admin", { email: "not-an-address" }, 400],
    ["owner role", "admin", { email: "x2@x.io", role: "owner" }, 400],
    ["existing member", "admin", { email: "__member__" }, 409],
  ])("invite-member refused: %s", async (_n, actor, body, status) => {
    const t = await team(h);
    const b = { ...body, organizationId: t.ws } as Record<string, unknown>;
    if (b.email === "__member__") b.email = t.member.email;
    const r = await h.call((t as any)[actor].token, "POST", "/api/auth/organization/invite-member", b);
    expect(r.status).toBe(status);
    expect(r.json.error).toBeTruthy();
    expect((await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/people`)).json.people).toHaveLength(3);
  });

  it("invite-member without organizationId is a 400", async () => {
    const a = await person(h, "noorg");
    expect((await h.call(a.token, "POST", "/api/auth/organization/invite-member", { email: "y@x.io" })).status).toBe(400);
  });
});

describe("agent seats", () => {
  const seatBody = { name: "  Claude  ", boxPublicKey: key("b"), signPublicKey: key("c") };

  it("mint, list, use, revoke", async () => {
    const t = await team(h);
    const m = await h.call(t.admin.token, "POST", `/api/workspaces/${t.ws}/agent-seats`, seatBody);
    expect(m.status).toBe(200);
    const { seat, token } = m.json;
    expect(seat).toMatchObject({ name: "Claude", workspaceId: t.ws, hasKey: false });
    expect(token.startsWith(seat.tokenPrefix)).toBe(true);
    expect(seat.tokenPrefix.length).toBeLessThan(token.length / 2);
    expect(seat.userId).not.toBe(t.admin.id);

    // The seat works in its own workspace only.
    const wsList = await h.call(token, "GET", "/api/workspaces");
    expect(wsList.json.map((w: any) => w.id)).toEqual([t.ws]);
    expect((await h.call(token, "GET", `/api/workspaces/${t.ws}/keys`)).status).toBe(200);
    const other = (await h.call(t.owner.token, "POST", "/api/workspaces", { name: "Other" })).json.id;
    expect((await h.call(token, "GET", `/api/workspaces/${other}/keys`)).status).toBe(404);
    // Seats cannot act as people.
    expect((await h.call(token, "GET", "/api/user/me")).status).toBe(403);
    expect((await h.call(token, "POST", "/api/workspaces", { name: "x" })).status).toBe(403);
    expect((await h.call(token, "GET", "/api/keys/identity/mine")).json.identity).toMatchObject({ boxPublicKey: key("b"), signPublicKey: key("c") });

    const keys = (await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/keys`)).json.participants;
    expect(keys.find((p: any) => p.userId === seat.userId)).toMatchObject({ name: "Claude", boxPublicKey: key("b"), via: "member" });

    await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/keygrants`, { mint: true, grants: [{ userId: t.owner.id, wrappedKey: grantText("o") }] });
    await h.call(t.admin.token, "POST", `/api/workspaces/${t.ws}/keygrants`, { grants: [{ userId: seat.userId, wrappedKey: grantText("seat") }] });
    const listed = await h.call(t.admin.token, "GET", `/api/workspaces/${t.ws}/agent-seats`);
    expect(listed.json.seats).toHaveLength(1);
    expect(listed.json.seats[0]).toMatchObject({ id: seat.id, hasKey: true });
    expect(listed.json.seats[0].lastUsedAt).toBeTruthy();
    expect(listed.text).not.toContain(token);
    expect((await h.call(token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json.grant).toBe(grantText("seat"));

    const revoked: unknown[] = [];
    const on = (e: unknown) => revoked.push(e);
    h.running.app.events.on("seat-revoked", on);
    try {
      expect((await h.call(t.admin.token, "DELETE", `/api/workspaces/${t.ws}/agent-seats/${seat.id}`)).status).toBe(200);
    } finally {
      h.running.app.events.off("seat-revoked", on);
    }
    expect(revoked).toEqual([{ workspaceId: t.ws, seatId: seat.id, userId: seat.userId }]);
    expect((await h.call(token, "GET", "/api/workspaces")).status).toBe(401);
    expect(h.running.app.authenticate(token)).toBeNull();
    expect((await h.call(t.admin.token, "GET", `/api/workspaces/${t.ws}/agent-seats`)).json.seats).toEqual([]);
    expect((await h.call(t.admin.token, "DELETE", `/api/workspaces/${t.ws}/agent-seats/${seat.id}`)).status).toBe(404);
    const after = (await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/keys`)).json.participants;
    expect(after.find((p: any) => p.userId === seat.userId)).toMatchObject({ via: "former", hasGrant: false });
  });

  it.each([
    ["member mints", "member", seatBody, 403],
    ["no name", "admin", { ...seatBody, name: " " }, 400],
    ["short key", "admin", { ...seatBody, boxPublicKey: "abc" }, 400],
    ["key of 31 bytes", "admin", { ...seatBody, signPublicKey: Buffer.alloc(31).toString("base64") }, 400],
    ["no keys", "admin", { name: "x" }, 400],
  ])("mint refused: %s", async (_n, actor, body, status) => {
    const t = await team(h);
    const r = await h.call((t as any)[actor].token, "POST", `/api/workspaces/${t.ws}/agent-seats`, body);
    expect(r.status).toBe(status);
    expect((await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/agent-seats`)).json.seats).toEqual([]);
  });

  it("members cannot list or revoke seats", async () => {
    const t = await team(h);
    const seat = (await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/agent-seats`, seatBody)).json.seat;
    expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/agent-seats`)).status).toBe(403);
    expect((await h.call(t.member.token, "DELETE", `/api/workspaces/${t.ws}/agent-seats/${seat.id}`)).status).toBe(403);
    expect((await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/agent-seats`)).json.seats).toHaveLength(1);
  });

  it("deleting the workspace ends its seats", async () => {
    const t = await team(h);
    const { token } = (await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/agent-seats`, seatBody)).json;
    expect((await h.call(t.owner.token, "DELETE", `/api/workspaces/${t.ws}`)).status).toBe(200);
    expect((await h.call(token, "GET", "/api/workspaces")).status).toBe(401);
  });
});
