import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness.ts";
import { escapeHtml, parsePort } from "../src/pages.ts";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
  await h.user("ada@x.io", { password: "correct horse" });
});
afterAll(async () => {
  await h?.close();
});

/** Reads the form of a page the way a browser would: hidden fields and the cookie. */
async function openForm(path: string) {
  const r = await fetch(h.url + path);
  const html = await r.text();
  const cookie = (r.headers.get("set-cookie") ?? "").split(";")[0];
  const fields: Record<string, string> = {};
  for (const m of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) {
    fields[m[1]] = m[2].replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
  }
  const action = /<form method="post" action="([^"]+)"/.exec(html)?.[1] ?? "";
  return { status: r.status, html, cookie, fields, action, headers: r.headers };
}

async function post(action: string, cookie: string, fields: Record<string, string>) {
  return fetch(h.url + action, {
    method: "POST",
    redirect: "manual",
    headers: { "content-type": "application/x-www-form-urlencoded", cookie },
    body: new URLSearchParams(fields).toString(),
  });
}

describe("/desktop-auth", () => {
  const state = "Zx_9-abc+def/ghi=&<\"x\">";

  it("signs in and redirects to the loopback callback with the state unchanged", async () => {
    const f = await openForm(`/desktop-auth?port=49152&state=${encodeURIComponent(state)}`);
    expect(f.status).toBe(200);
    expect(f.headers.get("content-security-policy")).toContain("frame-ancestors 'none'");
    expect(f.html).not.toContain(state); // only in escaped form
    expect(f.fields.state).toBe(state);
    const r = await post(f.action, f.cookie, { ...f.fields, email: "ADA@x.io", password: "correct horse", action: "sign-in" });
    expect(r.status).toBe(303);
    const loc = new URL(r.headers.get("location")!);
    expect(`${loc.protocol}//${loc.host}${loc.pathname}`).toBe("http://127.0.0.1:49152/cb");
    expect(loc.searchParams.get("state")).toBe(state);
    const token = loc.searchParams.get("token")!;
    const me = await h.call(token, "GET", "/api/auth/get-session");
    expect(me.json.user.email).toBe("ada@x.io");
  });

  it("cancel sends error= with the state", async () => {
    const f = await openForm(`/desktop-auth?port=50000&state=s1`);
    const r = await post(f.action, f.cookie, { ...f.fields, action: "cancel" });
    const loc = new URL(r.headers.get("location")!);
    expect(loc.port).toBe("50000");
    expect(loc.searchParams.get("state")).toBe("s1");
    expect(loc.searchParams.get("error")).toBe("access_denied");
    expect(loc.searchParams.has("token")).toBe(false);
  });

  it.each([
    ["wrong password", "ada@x.io", "wrong horse"],
    ["unknown account", "nobody@x.io", "correct horse"],
  ])("%s: form again with an error, no redirect", async (_n, email, password) => {
    const f = await openForm(`/desktop-auth?port=50001&state=s2`);
    const r = await post(f.action, f.cookie, { ...f.fields, email, password, action: "sign-in" });
    expect(r.status).toBe(401);
    expect(r.headers.get("location")).toBeNull();
    expect(await r.text()).toContain("Wrong e-mail address or password.");
  });

  it.each([
    ["no port", "state=x"],
    ["port below 1024", "port=80&state=x"],
    ["port above 65535", "port=65536&state=x"],
    ["port not digits", "port=8080x&state=x"],
    ["port with sign", "port=%2B8080&state=x"],
    ["no state", "port=8080"],
    ["empty state", "port=8080&state="],
  ])("refuses a link with %s", async (_n, q) => {
    const r = await fetch(`${h.url}/desktop-auth?${q}`);
    expect(r.status).toBe(400);
    expect(await r.text()).not.toContain("<form");
  });

  it("refuses a post without the page's CSRF cookie", async () => {
    const f = await openForm(`/desktop-auth?port=50002&state=s3`);
    const cases = [
      ["no cookie", "", f.fields.csrf],
      ["other cookie", "tq_csrf=" + "A".repeat(43), f.fields.csrf],
      ["no field", f.cookie, ""],
    ];
    for (const [name, cookie, csrf] of cases) {
      const r = await post(f.action, cookie, { ...f.fields, csrf, email: "ada@x.io", password: "correct horse", action: "sign-in" });
      expect(r.status, name).toBe(403);
      expect(r.headers.get("location"), name).toBeNull();
    }
  });

  it("a post cannot redirect to another port range or host", async () => {
    const f = await openForm(`/desktop-auth?port=50003&state=s4`);
    const r = await post(f.action, f.cookie, { ...f.fields, port: "22", email: "ada@x.io", password: "correct horse", action: "sign-in" });
    expect(r.status).toBe(400);
    expect(r.headers.get("location")).toBeNull();
  });

  it("parsePort and escapeHtml", () => {
    expect([null, "1023", "1024", "65535", "65536", "0x50", "08080"].map(parsePort)).toEqual([null, null, 1024, 65535, null, null, 8080]);
    expect(escapeHtml(`<a href="x" onclick='y'>&</a>`)).toBe("&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
  });
});

describe("invitation page", () => {
  async function invite(email: string, role = "member") {
    const owner = await h.user(`owner-${Math.random().toString(36).slice(2)}@x.io`);
    const ws = (await h.call(owner.token, "POST", "/api/workspaces", { name: "Team <b>" })).json.id;
    const r = await h.call(owner.token, "POST", "/api/auth/organization/invite-member", { email, role, organizationId: ws });
    expect(r.status).toBe(200);
    const path = new URL(r.json.url).pathname;
    return { owner, ws, path };
  }

  it("a new person creates an account on the page and becomes a member", async () => {
    const { owner, ws, path } = await invite("newbie@x.io", "admin");
    const f = await openForm(path);
    expect(f.status).toBe(200);
    expect(f.html).toContain("Team &lt;b&gt;");
    const r = await post(f.action, f.cookie, { ...f.fields, name: "New Bie", password: "a long password", confirm: "a long password" });
    expect(r.status).toBe(200);
    const people = await h.call(owner.token, "GET", `/api/workspaces/${ws}/people`);
    const row = people.json.people.find((p: any) => p.email === "newbie@x.io");
    expect(row).toMatchObject({ role: "admin", pending: false, name: "New Bie" });
    expect(row.userId).toBeTruthy();
    // Verified, as a sign-up is, though the link was handed to the inviter:
    // the program sets up encryption only for a verified account.
    const { userByEmail } = await import("../src/users.ts");
    expect(userByEmail(h.running.app.db, "newbie@x.io")).toMatchObject({ email_verified: 1 });
    // The link is used up.
    expect((await fetch(h.url + path)).status).toBe(404);
  });

  it("an existing account signs in on the page and becomes a member", async () => {
    const b = await h.user("existing@x.io", { password: "bee password" });
    const { ws, path } = await invite("existing@x.io");
    const f = await openForm(path);
    expect(f.html).not.toContain('name="confirm"');
    const wrong = await post(f.action, f.cookie, { ...f.fields, password: "not it at all" });
    expect(wrong.status).toBe(401);
    expect((await h.call(b.token, "GET", `/api/workspaces/${ws}`)).status).toBe(404);
    const ok = await post(f.action, f.cookie, { ...f.fields, password: "bee password" });
    expect(ok.status).toBe(200);
    const w = await h.call(b.token, "GET", `/api/workspaces/${ws}`);
    expect(w.status).toBe(200);
    expect(w.json.role).toBe("member");
  });

  it.each([
    ["passwords differ", { name: "X", password: "a long password", confirm: "another one!" }],
    ["password too short", { name: "X", password: "short", confirm: "short" }],
  ])("sign-up refused when %s; nothing stored", async (_n, extra) => {
    const email = `refused-${Math.random().toString(36).slice(2)}@x.io`;
    const { owner, ws, path } = await invite(email);
    const f = await openForm(path);
    const r = await post(f.action, f.cookie, { ...f.fields, ...extra });
    expect(r.status).toBe(400);
    const people = await h.call(owner.token, "GET", `/api/workspaces/${ws}/people`);
    expect(people.json.people.find((p: any) => p.email === email)).toMatchObject({ pending: true });
    const { userByEmail } = await import("../src/users.ts");
    expect(userByEmail(h.running.app.db, email)).toBeUndefined();
  });

  it("refuses a post without the CSRF cookie and an unknown invitation", async () => {
    const { path } = await invite("csrf@x.io");
    const f = await openForm(path);
    expect((await post(f.action, "", { ...f.fields, password: "a long password", confirm: "a long password" })).status).toBe(403);
    expect((await fetch(`${h.url}/invite/${"x".repeat(43)}`)).status).toBe(404);
  });

  it("a cancelled invitation can no longer be accepted", async () => {
    const { owner, ws, path } = await invite("cancelled@x.io");
    const f = await openForm(path);
    expect((await h.call(owner.token, "DELETE", `/api/workspaces/${ws}/people/cancelled%40x.io`)).status).toBe(200);
    const r = await post(f.action, f.cookie, { ...f.fields, password: "a long password", confirm: "a long password" });
    expect(r.status).toBe(404);
  });
});

describe("/register", () => {
  // The service sends no mail, so an account made here counts as verified:
  // the program asks a verified account for its encryption passphrase.
  it("creates a verified account that can then sign in", async () => {
    const f = await openForm("/register");
    expect(f.status).toBe(200);
    const r = await post(f.action, f.cookie, { ...f.fields, email: "Self@x.io", name: "Self", password: "long enough", confirm: "long enough" });
    expect(r.status).toBe(200);
    const { userByEmail } = await import("../src/users.ts");
    const u = userByEmail(h.running.app.db, "self@x.io")!;
    expect(u).toMatchObject({ name: "Self", email_verified: 1 });
    const s = await openForm("/desktop-auth?port=50010&state=st");
    const signIn = await post(s.action, s.cookie, { ...s.fields, email: "self@x.io", password: "long enough", action: "sign-in" });
    expect(signIn.status).toBe(303);
  });

  it.each([
    ["taken address", { email: "ada@x.io", password: "long enough", confirm: "long enough" }, 400],
    ["bad address", { email: "nope", password: "long enough", confirm: "long enough" }, 400],
    ["short password", { email: "short@x.io", password: "short", confirm: "short" }, 400],
    ["mismatch", { email: "mm@x.io", password: "long enough", confirm: "long enougH" }, 400],
  ])("refuses %s", async (_n, fields, status) => {
    const f = await openForm("/register");
    const r = await post(f.action, f.cookie, { ...f.fields, ...fields });
    expect(r.status).toBe(status);
    const { userByEmail } = await import("../src/users.ts");
    expect(userByEmail(h.running.app.db, "short@x.io")).toBeUndefined();
    expect(userByEmail(h.running.app.db, "mm@x.io")).toBeUndefined();
  });

  it("refuses a post without the CSRF cookie", async () => {
    const f = await openForm("/register");
    const r = await post(f.action, "", { ...f.fields, email: "csrf-reg@x.io", password: "long enough", confirm: "long enough" });
    expect(r.status).toBe(403);
  });
});

/** The href of the link whose text is `text`, unescaped as a browser reads it. */
function linkHref(html: string, text: string): string | null {
  const m = new RegExp(`<a href="([^"]+)">${text}</a>`).exec(html);
  return m ? m[1].replace(/&amp;/g, "&") : null;
}

describe("creating an account from the desktop sign-in", () => {
  const state = "Zx_9-abc+def/ghi=&<\"x\">";
  let seq = 0;
  /** The registration form reached from the sign-in page, as a person would open it. */
  async function fromSignIn(port = 49160) {
    const signIn = await openForm(`/desktop-auth?port=${port}&state=${encodeURIComponent(state)}`);
    const href = linkHref(signIn.html, "Create an account");
    expect(href).not.toBeNull();
    return openForm(href!);
  }

  it("carries the port and state, signs the new account in and returns to the program", async () => {
    const f = await fromSignIn(49161);
    expect(f.status).toBe(200);
    expect(f.action).toBe("/register");
    expect(f.fields).toMatchObject({ port: "49161", state });
    expect(linkHref(f.html, "Sign in")).toBe(`/desktop-auth?port=49161&state=${encodeURIComponent(state)}`);
    const r = await post(f.action, f.cookie, { ...f.fields, email: "First@x.io", name: "First", password: "long enough", confirm: "long enough" });
    expect(r.status).toBe(303);
    const loc = new URL(r.headers.get("location")!);
    expect(`${loc.protocol}//${loc.host}${loc.pathname}`).toBe("http://127.0.0.1:49161/cb");
    expect(loc.searchParams.get("state")).toBe(state);
    expect(loc.searchParams.has("error")).toBe(false);
    const me = await h.call(loc.searchParams.get("token"), "GET", "/api/auth/get-session");
    expect(me.status).toBe(200);
    expect(me.json.user).toMatchObject({ email: "first@x.io", name: "First", emailVerified: true });
  });

  it.each([
    ["a taken address", { email: "ada@x.io", password: "long enough", confirm: "long enough" }, "an account with this e-mail address already exists"],
    ["a bad address", { email: "nope", password: "long enough", confirm: "long enough" }, "a valid e-mail address is required"],
    ["a weak password", { email: "weak@x.io", password: "short", confirm: "short" }, "password must be at least 8 characters"],
    ["passwords that differ", { email: "differ@x.io", password: "long enough", confirm: "long enougH" }, "The passwords do not match."],
  ])("%s: the form again with the error and the values kept, still carrying the return", async (_n, fields, error) => {
    const f = await fromSignIn();
    const name = `Name <${++seq}> "q"`;
    const r = await post(f.action, f.cookie, { ...f.fields, ...fields, name });
    expect(r.status).toBe(400);
    expect(r.headers.get("location")).toBeNull();
    const html = await r.text();
    expect(html).toContain(`<p class="error" role="alert">${escapeHtml(error)}</p>`);
    expect(html).toContain(`name="email" type="email" autocomplete="username" required value="${escapeHtml(fields.email)}"`);
    expect(html).toContain(`name="name" autocomplete="name" value="${escapeHtml(name)}"`);
    expect(html).not.toContain(fields.password);
    expect(html).toContain(`<input type="hidden" name="port" value="49160">`);
    expect(html).toContain(`<input type="hidden" name="state" value="${escapeHtml(state)}">`);
    const { userByEmail } = await import("../src/users.ts");
    if (fields.email !== "ada@x.io") expect(userByEmail(h.running.app.db, fields.email)).toBeUndefined();
  });

  it.each([
    ["port below 1024", { port: "80", state: "x" }],
    ["port not digits", { port: "8080x", state: "x" }],
    ["port without state", { port: "8080" }],
    ["state without port", { state: "x" }],
    ["empty state", { port: "8080", state: "" }],
    ["state too long", { port: "8080", state: "s".repeat(1025) }],
  ])("refuses a return with %s, on the link and on the post", async (_n, back) => {
    const link = await fetch(`${h.url}/register?${new URLSearchParams(back)}`);
    expect(link.status).toBe(400);
    expect(await link.text()).not.toContain("<form");
    const f = await openForm("/register");
    const email = `bad-return-${++seq}@x.io`;
    const r = await post(f.action, f.cookie, { ...f.fields, ...back, email, password: "long enough", confirm: "long enough" });
    expect(r.status).toBe(400);
    expect(r.headers.get("location")).toBeNull();
    const { userByEmail } = await import("../src/users.ts");
    expect(userByEmail(h.running.app.db, email)).toBeUndefined();
  });

  it("refuses a post without the page's CSRF cookie and redirects nowhere", async () => {
    const f = await fromSignIn();
    const r = await post(f.action, "", { ...f.fields, email: "csrf-return@x.io", password: "long enough", confirm: "long enough" });
    expect(r.status).toBe(403);
    expect(r.headers.get("location")).toBeNull();
  });
});

describe("registration closed by the operator", () => {
  let closed: Harness;
  let seqClosed = 0;
  beforeAll(async () => {
    closed = await startHarness({ registration: "closed" });
    await closed.user("op-made@x.io", { password: "correct horse" });
  });
  afterAll(async () => {
    await closed?.close();
  });

  it("the sign-in page offers no account, and signing in still works", async () => {
    const r = await fetch(`${closed.url}/desktop-auth?port=49170&state=s`);
    const html = await r.text();
    const cookie = (r.headers.get("set-cookie") ?? "").split(";")[0];
    expect(r.status).toBe(200);
    expect(html).not.toContain("Create an account");
    expect(html).not.toContain("/register");
    const csrf = /name="csrf" value="([^"]+)"/.exec(html)![1];
    const signIn = await fetch(`${closed.url}/desktop-auth`, {
      method: "POST",
      redirect: "manual",
      headers: { "content-type": "application/x-www-form-urlencoded", cookie },
      body: new URLSearchParams({ csrf, port: "49170", state: "s", email: "op-made@x.io", password: "correct horse", action: "sign-in" }),
    });
    expect(signIn.status).toBe(303);
  });

  it.each([
    ["the form", ""],
    ["the form from a sign-in", "?port=49171&state=s"],
  ])("%s answers that accounts are made by the operator, and a post stores nothing", async (_n, query) => {
    const page = await fetch(`${closed.url}/register${query}`);
    expect(page.status).toBe(403);
    const html = await page.text();
    expect(html).toContain("Accounts are made by the operator");
    expect(html).not.toContain("<form");
    // A post with a CSRF pair that would pass (the sign-in page's) is refused all the same.
    const signIn = await fetch(`${closed.url}/desktop-auth?port=49171&state=s`);
    const cookie = (signIn.headers.get("set-cookie") ?? "").split(";")[0];
    const csrf = /name="csrf" value="([^"]+)"/.exec(await signIn.text())![1];
    const email = `closed-${++seqClosed}@x.io`;
    const r = await fetch(`${closed.url}/register`, {
      method: "POST",
      redirect: "manual",
      headers: { "content-type": "application/x-www-form-urlencoded", cookie },
      body: new URLSearchParams({ csrf, port: "49171", state: "s", email, password: "long enough", confirm: "long enough" }),
    });
    expect(r.status).toBe(403);
    expect(r.headers.get("location")).toBeNull();
    expect(await r.text()).toContain("Accounts are made by the operator");
    const { userByEmail } = await import("../src/users.ts");
    expect(userByEmail(closed.running.app.db, email)).toBeUndefined();
  });
});
