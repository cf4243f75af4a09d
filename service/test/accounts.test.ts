import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness.ts";
import { mergePreferences } from "../src/accounts.ts";
import { HttpError } from "../src/http.ts";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

describe("bearer tokens", () => {
  it.each([
    ["no header", null],
    ["unknown token", "not-a-token"],
    ["empty bearer", ""],
  ])("401 with %s", async (_name, token) => {
    for (const path of ["/api/user/me", "/api/auth/get-session", "/api/workspaces", "/api/keys/identity/mine"]) {
      const r = await h.call(token, "GET", path);
      expect(r.status, path).toBe(401);
      expect(r.json.error).toBeTruthy();
    }
  });

  it("401 for an expired session and for a token sent in the query instead of the header", async () => {
    const a = await h.user("expired@x.io");
    const b = await h.user("query@x.io");
    expect((await h.call(null, "GET", `/api/user/me?token=${b.token}`)).status).toBe(401);
    expect((await h.call(b.token, "GET", "/api/user/me")).status).toBe(200);
    h.running.app.db.prepare("UPDATE sessions SET expires_at = ? WHERE user_id = ?").run(Date.now() - 1, a.id);
    expect((await h.call(a.token, "GET", "/api/user/me")).status).toBe(401);
    expect(h.running.app.authenticate(a.token)).toBeNull();
  });

  it("get-session answers the user; sign-out ends the token", async () => {
    const a = await h.user("signout@x.io", { name: "Sig" });
    const s = await h.call(a.token, "GET", "/api/auth/get-session");
    expect(s.status).toBe(200);
    expect(s.json.user).toMatchObject({ id: a.id, email: "signout@x.io", name: "Sig", emailVerified: true });
    expect(JSON.stringify(s.json)).not.toContain("password");
    expect((await h.call(a.token, "POST", "/api/auth/sign-out")).status).toBe(200);
    expect((await h.call(a.token, "GET", "/api/user/me")).status).toBe(401);
  });

  it("list-sessions hides bearer tokens; revoke-session ends another session", async () => {
    const a = await h.user("sessions@x.io");
    const { createSession } = await import("../src/users.ts");
    const other = createSession(h.running.app.db, a.id, "Mozilla/5.0 Firefox/120.0", "127.0.0.1");
    const list = await h.call(a.token, "GET", "/api/auth/list-sessions");
    expect(list.status).toBe(200);
    expect(list.json).toHaveLength(2);
    expect(list.text).not.toContain(a.token);
    expect(list.text).not.toContain(other.token);
    const row = list.json.find((s: any) => s.userAgent.includes("Firefox"));
    expect(row).toMatchObject({ ipAddress: "127.0.0.1" });
    expect((await h.call(a.token, "POST", "/api/auth/revoke-session", { token: row.token })).status).toBe(200);
    expect((await h.call(other.token, "GET", "/api/user/me")).status).toBe(401);
    expect((await h.call(a.token, "GET", "/api/user/me")).status).toBe(200);
  });

  it("revoke-session cannot end someone else's session", async () => {
    const a = await h.user("victim@x.io");
    const b = await h.user("attacker@x.io");
    const aList = await h.call(a.token, "GET", "/api/auth/list-sessions");
    const r = await h.call(b.token, "POST", "/api/auth/revoke-session", { token: aList.json[0].token });
    expect(r.status).toBe(404);
    expect((await h.call(a.token, "GET", "/api/user/me")).status).toBe(200);
  });
});

describe("preferences", () => {
  it("merges partial records and keeps unnamed members", async () => {
    const a = await h.user("prefs@x.io");
    const steps: [Record<string, unknown>, Record<string, unknown>][] = [
      [{ mode: "dark" }, { mode: "dark" }],
      [{ workspaceOrder: ["w2", "w1"] }, { mode: "dark", workspaceOrder: ["w2", "w1"] }],
      [{ colorTheme: "Custom", customTheme: { bg: "#000" } }, { mode: "dark", workspaceOrder: ["w2", "w1"], colorTheme: "Custom", customTheme: { bg: "#000" } }],
      [{ customTheme: null, e2eeRelockMinutes: 15 }, { mode: "dark", workspaceOrder: ["w2", "w1"], colorTheme: "Custom", customTheme: null, e2eeRelockMinutes: 15 }],
      [{ appOrder: { w1: ["notes"] }, appGroups: { w1: [{ name: "g", apps: [] }] } }, { mode: "dark", workspaceOrder: ["w2", "w1"], colorTheme: "Custom", customTheme: null, e2eeRelockMinutes: 15, appOrder: { w1: ["notes"] }, appGroups: { w1: [{ name: "g", apps: [] }] } }],
    ];
    for (const [partial, expected] of steps) {
      expect((await h.call(a.token, "PATCH", "/api/user/preferences", partial)).status).toBe(200);
      const me = await h.call(a.token, "GET", "/api/user/me");
      expect(me.json.preferences).toEqual(expected);
    }
  });

  it.each([
    ["unknown member", { fontSize: 3 }],
    ["bad mode", { mode: "blue" }],
    ["order not a list", { workspaceOrder: "w1" }],
    ["order with a number", { hiddenWorkspaces: [1] }],
    ["negative relock", { e2eeRelockMinutes: -1 }],
    ["app order not a map", { appOrder: ["x"] }],
    ["not an object", [1, 2]],
    ["not JSON", "{nope"],
    ["a name every object inherits (constructor)", { constructor: {} }],
    ["a name every object inherits (toString)", { toString: "x" }],
    ["__proto__", '{"__proto__": {"mode": "dark"}}'],
    ["a deeply nested custom theme", `{"customTheme": ${'{"a":'.repeat(50_000)}1${"}".repeat(50_000)}}`],
    ["deeply nested app groups", `{"appGroups": {"w1": ${"[".repeat(50_000)}${"]".repeat(50_000)}}}`],
  ])("refuses %s with 400 and changes nothing", async (_n, body) => {
    const a = await h.user(`prefs-bad-${Math.random().toString(36).slice(2)}@x.io`);
    await h.call(a.token, "PATCH", "/api/user/preferences", { mode: "light" });
    const r = await h.call(a.token, "PATCH", "/api/user/preferences", body);
    expect(r.status).toBe(400);
    expect(typeof r.json.error).toBe("string");
    expect((await h.call(a.token, "GET", "/api/user/me")).json.preferences).toEqual({ mode: "light" });
  });

  it("mergePreferences refuses a record that grows past the size limit", () => {
    const big = { workspaceOrder: Array.from({ length: 600 }, () => "x".repeat(480)) };
    expect(() => mergePreferences({}, big)).toThrow(HttpError);
  });
});

describe("profile and password", () => {
  it("updates the name and refuses bad ones", async () => {
    const a = await h.user("profile@x.io");
    expect((await h.call(a.token, "PATCH", "/api/user/profile", { name: "  Ada L  " })).status).toBe(200);
    expect((await h.call(a.token, "GET", "/api/user/me")).json.name).toBe("Ada L");
    for (const body of [{}, { name: "" }, { name: "   " }, { name: 5 }, { name: "a\u0000b" }, { name: "x".repeat(201) }]) {
      expect((await h.call(a.token, "PATCH", "/api/user/profile", body)).status, JSON.stringify(body)).toBe(400);
    }
    expect((await h.call(a.token, "GET", "/api/user/me")).json.name).toBe("Ada L");
  });

  it.each([
    ["wrong current password", { currentPassword: "nope nope", newPassword: "a new password" }, 400],
    ["short new password", { currentPassword: "correct horse", newPassword: "short" }, 400],
    ["missing current", { newPassword: "a new password" }, 400],
  ])("password change refused: %s", async (_n, body, status) => {
    const a = await h.user(`pw-${Math.random().toString(36).slice(2)}@x.io`);
    const r = await h.call(a.token, "POST", "/api/user/password", body);
    expect(r.status).toBe(status);
    expect(r.json.error).toBeTruthy();
    const { userById } = await import("../src/users.ts");
    const { verifyPassword } = await import("../src/passwords.ts");
    expect(await verifyPassword(userById(h.running.app.db, a.id)!.password_hash, "correct horse")).toBe(true);
  });

  it("password change stores only a hash of the new password", async () => {
    const a = await h.user("pwok@x.io");
    const r = await h.call(a.token, "POST", "/api/user/password", { currentPassword: "correct horse", newPassword: "battery staple" });
    expect(r.status).toBe(200);
    const { userById } = await import("../src/users.ts");
    const { verifyPassword } = await import("../src/passwords.ts");
    const row = userById(h.running.app.db, a.id)!;
    expect(row.password_hash).toMatch(/^\$argon2id\$/);
    expect(row.password_hash).not.toContain("battery staple");
    expect(await verifyPassword(row.password_hash, "battery staple")).toBe(true);
  });
});

describe("avatar", () => {
  const png = Buffer.from("89504e470d0a1a0a0000000d49484452", "hex");

  it("upload URL, PUT without bearer, confirm, serve, remove", async () => {
    const a = await h.user("avatar@x.io");
    const u = await h.call(a.token, "POST", "/api/user/avatar-upload-url?contentType=image%2Fpng");
    expect(u.status).toBe(200);
    const { uploadUrl, avatarKey, finalUrl } = u.json;
    const local = (x: string) => x.replace(/^http:\/\/localhost:\d+/, h.url);
    const put = await fetch(local(uploadUrl), { method: "PUT", headers: { "content-type": "image/png" }, body: png });
    expect(put.status).toBe(200);
    const c = await h.call(a.token, "POST", "/api/user/avatar/confirm", { avatarKey, finalUrl });
    expect(c.status).toBe(200);
    expect(c.json.image).toBe(finalUrl);
    const got = await fetch(local(finalUrl));
    expect(got.status).toBe(200);
    expect(got.headers.get("content-type")).toBe("image/png");
    expect(got.headers.get("x-content-type-options")).toBe("nosniff");
    expect(Buffer.from(await got.arrayBuffer())).toEqual(png);
    // An upload URL is good for one picture only.
    expect((await fetch(local(uploadUrl), { method: "PUT", body: png })).status).toBe(404);
    expect((await h.call(a.token, "DELETE", "/api/user/avatar")).status).toBe(200);
    expect((await h.call(a.token, "GET", "/api/user/me")).json.image).toBeNull();
    expect((await fetch(local(finalUrl))).status).toBe(404);
  });

  it.each([
    ["svg", "image/svg+xml"],
    ["html", "text/html"],
    ["none", ""],
  ])("refuses content type %s", async (_n, type) => {
    const a = await h.user(`avatar-${Math.random().toString(36).slice(2)}@x.io`);
    const r = await h.call(a.token, "POST", `/api/user/avatar-upload-url?contentType=${encodeURIComponent(type)}`);
    expect(r.status).toBe(400);
  });

  it("confirm refuses another user's key, a missing upload and a foreign finalUrl", async () => {
    const a = await h.user("avatar-a@x.io");
    const b = await h.call((await h.user("avatar-b@x.io")).token, "GET", "/api/user/me");
    const bTok = (await h.user("avatar-c@x.io")).token;
    const u = (await h.call(a.token, "POST", "/api/user/avatar-upload-url?contentType=image%2Fpng")).json;
    expect((await h.call(a.token, "POST", "/api/user/avatar/confirm", { avatarKey: u.avatarKey, finalUrl: u.finalUrl })).status).toBe(400);
    const local = u.uploadUrl.replace(/^http:\/\/localhost:\d+/, h.url);
    await fetch(local, { method: "PUT", body: png });
    expect((await h.call(bTok, "POST", "/api/user/avatar/confirm", { avatarKey: u.avatarKey, finalUrl: u.finalUrl })).status).toBe(404);
    expect((await h.call(a.token, "POST", "/api/user/avatar/confirm", { avatarKey: u.avatarKey, finalUrl: "http://evil.example/x.png" })).status).toBe(400);
    expect(b.json.image).toBeNull();
  });

  it("refuses a picture over the limit and keeps nothing", async () => {
    const a = await h.user("avatar-big@x.io");
    const u = (await h.call(a.token, "POST", "/api/user/avatar-upload-url?contentType=image%2Fpng")).json;
    const local = u.uploadUrl.replace(/^http:\/\/localhost:\d+/, h.url);
    const r = await fetch(local, { method: "PUT", body: Buffer.alloc(5 * 1024 * 1024 + 1) });
    expect(r.status).toBe(413);
    expect((await h.call(a.token, "POST", "/api/user/avatar/confirm", { avatarKey: u.avatarKey, finalUrl: u.finalUrl })).status).toBe(400);
  });
});
