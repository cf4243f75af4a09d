import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness.ts";
import { team, person, join, key, grantText, identityBody } from "./fixtures.ts";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

describe("identity compare-and-set", () => {
  it("first write, re-wrap, re-key and stale writers", async () => {
    const a = await person(h, "ident");
    expect((await h.call(a.token, "GET", "/api/keys/identity/mine")).json).toEqual({ identity: null });
    const steps: [string, ReturnType<typeof identityBody>, number, string][] = [
      ["first identity", identityBody("a", null), 200, key("a")],
      ["second first identity", identityBody("b", null), 409, key("a")],
      ["re-wrap with the right expected key", { ...identityBody("a", key("a")), wrappedSecret: "rewrapped" }, 200, key("a")],
      ["stale expected key", identityBody("c", key("z")), 409, key("a")],
      ["start fresh", identityBody("d", key("a")), 200, key("d")],
      ["second device still expecting the old key", identityBody("e", key("a")), 409, key("d")],
    ];
    for (const [name, body, status, stored] of steps) {
      const r = await h.call(a.token, "POST", "/api/keys/identity", body);
      expect(r.status, name).toBe(status);
      if (status === 409) expect(r.json.error, name).toBeTruthy();
      const mine = (await h.call(a.token, "GET", "/api/keys/identity/mine")).json.identity;
      expect(mine.boxPublicKey, name).toBe(stored);
    }
    const mine = (await h.call(a.token, "GET", "/api/keys/identity/mine")).json.identity;
    expect(mine).toEqual({
      boxPublicKey: key("d"),
      signPublicKey: key("ds"),
      wrappedSecret: "wrapped-d",
      kdfSalt: identityBody("d", null).kdfSalt,
      recoveryWrappedSecret: "recovery-d",
    });
  });

  it.each([
    ["no box key", { boxPublicKey: undefined }],
    ["box key not base64", { boxPublicKey: "!".repeat(44) }],
    ["sign key too short", { signPublicKey: key("x").slice(0, 40) }],
    ["no wrapped secret", { wrappedSecret: "" }],
    ["no salt", { kdfSalt: undefined }],
    ["no recovery wrap", { recoveryWrappedSecret: null }],
    ["expected key not text", { expectedBoxPublicKey: 5 }],
  ])("400 for %s, nothing stored", async (_n, patch) => {
    const a = await person(h, "identbad");
    const r = await h.call(a.token, "POST", "/api/keys/identity", { ...identityBody("a", null), ...patch });
    expect(r.status).toBe(400);
    expect((await h.call(a.token, "GET", "/api/keys/identity/mine")).json.identity).toBeNull();
  });

  it("a re-keyed identity loses its grants so others grant it again", async () => {
    const t = await team(h);
    await h.call(t.member.token, "POST", "/api/keys/identity", identityBody("m1", null));
    await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/keygrants`, {
      mint: true,
      grants: [{ userId: t.owner.id, wrappedKey: grantText("o") }, { userId: t.member.id, wrappedKey: grantText("m") }],
    });
    const before = await h.call(t.member.token, "POST", "/api/keys/identity", { ...identityBody("m1", key("m1")), wrappedSecret: "new wrap" });
    expect(before.status).toBe(200);
    expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json.grant).toBe(grantText("m"));
    await h.call(t.member.token, "POST", "/api/keys/identity", identityBody("m2", key("m1")));
    expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json.grant).toBeNull();
    const row = (await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/keys`)).json.participants.find((p: any) => p.userId === t.member.id);
    expect(row).toMatchObject({ hasGrant: false, boxPublicKey: key("m2") });
  });
});

describe("workspace keys and grants", () => {
  it("mint once: the second mint gets 409 and stores nothing", async () => {
    const t = await team(h);
    const before = await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/key/mine`);
    expect(before.json).toMatchObject({ grant: null, keyExists: false });
    const first = await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/keygrants`, { mint: true, grants: [{ userId: t.owner.id, wrappedKey: grantText("first") }] });
    expect(first.json).toEqual({ stored: 1 });
    const second = await h.call(t.admin.token, "POST", `/api/workspaces/${t.ws}/keygrants`, {
      mint: true,
      grants: [{ userId: t.admin.id, wrappedKey: grantText("second") }, { userId: t.owner.id, wrappedKey: grantText("second-o") }],
    });
    expect(second.status).toBe(409);
    expect((await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json).toMatchObject({ grant: grantText("first"), keyExists: true });
    expect((await h.call(t.admin.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json).toMatchObject({ grant: null, keyExists: true });
  });

  it("concurrent mints: exactly one wins", async () => {
    const t = await team(h);
    const rs = await Promise.all(
      [t.owner, t.admin, t.member].map((p) =>
        h.call(p.token, "POST", `/api/workspaces/${t.ws}/keygrants`, { mint: true, grants: [{ userId: p.id, wrappedKey: grantText(p.id) }] }),
      ),
    );
    expect(rs.map((r) => r.status).sort()).toEqual([200, 409, 409]);
  });

  it("grants to non-participants are dropped and not counted", async () => {
    const t = await team(h);
    const stranger = await person(h, "stranger");
    const otherTeam = await team(h);
    const r = await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/keygrants`, {
      mint: true,
      grants: [
        { userId: t.owner.id, wrappedKey: grantText("o") },
        { userId: t.member.id, wrappedKey: grantText("m") },
        { userId: stranger.id, wrappedKey: grantText("s") },
        { userId: otherTeam.member.id, wrappedKey: grantText("x") },
        { userId: "nobody", wrappedKey: grantText("n") },
      ],
    });
    expect(r.json).toEqual({ stored: 2 });
    // A stranger who joins later still has no grant until someone grants one.
    await join(h, t.owner, t.ws, stranger);
    expect((await h.call(stranger.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json.grant).toBeNull();
    const count = h.running.app.db.prepare("SELECT COUNT(*) AS n FROM key_grants WHERE workspace_id = ?").get(t.ws) as { n: number };
    expect(count.n).toBe(2);
  });

  it("the roster carries public keys and hasGrant, never grant texts", async () => {
    const t = await team(h);
    await h.call(t.owner.token, "POST", "/api/keys/identity", identityBody("o", null));
    await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/keygrants`, { mint: true, grants: [{ userId: t.owner.id, wrappedKey: grantText("secret-o") }] });
    const r = await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/keys`);
    expect(r.status).toBe(200);
    expect(r.text).not.toContain(grantText("secret-o"));
    expect(r.text).not.toContain("wrapped-o");
    expect(r.json.autoGrant).toBe(true);
    expect(r.json.participants.map((p: any) => [p.userId, p.hasGrant, p.via, p.boxPublicKey ?? null])).toEqual([
      [t.owner.id, true, "member", key("o")],
      [t.admin.id, false, "member", null],
      [t.member.id, false, "member", null],
    ]);
    // Someone else's grant text is only ever their own to read.
    expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json.grant).toBeNull();
  });

  it("an existing grant is replaced only by its holder or an admin", async () => {
    const t = await team(h);
    await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/keygrants`, {
      mint: true,
      grants: [{ userId: t.owner.id, wrappedKey: grantText("o") }, { userId: t.admin.id, wrappedKey: grantText("a") }],
    });
    const byMember = await h.call(t.member.token, "POST", `/api/workspaces/${t.ws}/keygrants`, { grants: [{ userId: t.admin.id, wrappedKey: grantText("evil") }] });
    expect(byMember.json).toEqual({ stored: 0 });
    expect((await h.call(t.admin.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json.grant).toBe(grantText("a"));
    const own = await h.call(t.admin.token, "POST", `/api/workspaces/${t.ws}/keygrants`, { grants: [{ userId: t.admin.id, wrappedKey: grantText("a2") }] });
    expect(own.json).toEqual({ stored: 1 });
    expect((await h.call(t.admin.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json.grant).toBe(grantText("a2"));
  });

  it.each([
    ["no grants", { grants: [] }, 400],
    ["grants not a list", { grants: "x" }, 400],
    ["grant not JSON", { grants: [{ userId: "u", wrappedKey: "sealed!" }] }, 400],
    ["grant with v 2", { grants: [{ userId: "u", wrappedKey: JSON.stringify({ v: 2, s: "QQ==", g: "QQ==", k: "QQ==" }) }] }, 400],
    ["grant with empty k", { grants: [{ userId: "u", wrappedKey: JSON.stringify({ v: 1, s: "QQ==", g: "QQ==", k: "" }) }] }, 400],
    ["no userId", { grants: [{ wrappedKey: grantText("x") }] }, 400],
    ["mint not boolean", { mint: "yes", grants: [{ userId: "u", wrappedKey: grantText("x") }] }, 400],
    ["mint without own grant", { mint: true, grants: [{ userId: "__member__", wrappedKey: grantText("x") }] }, 400],
    ["grant before any key", { grants: [{ userId: "__member__", wrappedKey: grantText("x") }] }, 409],
  ])("keygrants refused: %s, nothing stored", async (_n, body, status) => {
    const t = await team(h);
    const b = JSON.parse(JSON.stringify(body).replace(/__member__/g, t.member.id));
    const r = await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/keygrants`, b);
    expect(r.status).toBe(status);
    expect(r.json.error).toBeTruthy();
    expect((await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json).toMatchObject({ keyExists: false, grant: null });
  });

  it("revoking a grant: admins only, and the relay hears of it", async () => {
    const t = await team(h);
    await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/keygrants`, {
      mint: true,
      grants: [{ userId: t.owner.id, wrappedKey: grantText("o") }, { userId: t.member.id, wrappedKey: grantText("m") }],
    });
    expect((await h.call(t.member.token, "POST", `/api/workspaces/${t.ws}/keygrants/revoke`, { userId: t.owner.id })).status).toBe(403);
    expect((await h.call(t.admin.token, "POST", `/api/workspaces/${t.ws}/keygrants/revoke`, {})).status).toBe(400);
    const seen: unknown[] = [];
    const on = (e: unknown) => seen.push(e);
    h.running.app.events.on("grant-revoked", on);
    try {
      expect((await h.call(t.admin.token, "POST", `/api/workspaces/${t.ws}/keygrants/revoke`, { userId: t.member.id })).status).toBe(200);
    } finally {
      h.running.app.events.off("grant-revoked", on);
    }
    expect(seen).toEqual([{ workspaceId: t.ws, userId: t.member.id }]);
    expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json.grant).toBeNull();
    expect((await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/key/mine`)).json.grant).toBe(grantText("o"));
  });
});

describe("invitee key, policy and legacy grant", () => {
  it("finds members and invitees of this workspace only", async () => {
    const t = await team(h);
    const invitee = await person(h, "invitee");
    const outsider = await person(h, "outsider");
    for (const p of [invitee, outsider, t.member]) await h.call(p.token, "POST", "/api/keys/identity", identityBody(p.id.slice(-4), null));
    await h.call(t.owner.token, "POST", "/api/auth/organization/invite-member", { email: invitee.email, organizationId: t.ws });
    const cases: [string, string, boolean][] = [
      ["pending invitee", invitee.email, true],
      ["member", t.member.email.toUpperCase(), true],
      ["account outside the workspace", outsider.email, false],
      ["no account", "ghost@x.io", false],
      ["admin without identity", t.admin.email, false],
    ];
    for (const [name, email, found] of cases) {
      const r = await h.call(t.admin.token, "GET", `/api/workspaces/${t.ws}/invitee-key?email=${encodeURIComponent(email)}`);
      expect(r.status, name).toBe(200);
      expect(r.json.found, name).toBe(found);
    }
    const r = await h.call(t.admin.token, "GET", `/api/workspaces/${t.ws}/invitee-key?email=${encodeURIComponent(invitee.email)}`);
    expect(r.json).toEqual({ found: true, userId: invitee.id, boxPublicKey: key(invitee.id.slice(-4)), signPublicKey: key(invitee.id.slice(-4) + "s") });
    expect((await h.call(t.admin.token, "GET", `/api/workspaces/${t.ws}/invitee-key`)).status).toBe(400);
  });

  it("encryption policy: admins set autoGrant, members cannot, bad values refused", async () => {
    const t = await team(h);
    expect((await h.call(t.member.token, "POST", `/api/workspaces/${t.ws}/encryption-policy`, { autoGrant: false })).status).toBe(403);
    expect((await h.call(t.admin.token, "POST", `/api/workspaces/${t.ws}/encryption-policy`, { autoGrant: "no" })).status).toBe(400);
    expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/keys`)).json.autoGrant).toBe(true);
    expect((await h.call(t.admin.token, "POST", `/api/workspaces/${t.ws}/encryption-policy`, { autoGrant: false })).status).toBe(200);
    expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/keys`)).json.autoGrant).toBe(false);
  });

  it("legacy organisation grant is always null here", async () => {
    const t = await team(h);
    expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/legacy-org-grant`)).json).toEqual({ grant: null });
  });
});
