// Password guessing: hashing stays off the event loop, and failed attempts
// are limited per e-mail address and per client address on every page that
// takes a password.
import { afterEach, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness.ts";
import { connect, world, wsUrl } from "./sync-fixture.ts";
import { createUser } from "../src/users.ts";
import { clientKey, FailureWindow, LIMITS, TRY_AGAIN_LATER } from "../src/limiter.ts";
import { HEARTBEAT_PING } from "../../src/shared/sync-protocol.ts";

const started: Harness[] = [];
afterEach(async () => {
  for (const h of started.splice(0)) await h.close();
});

async function harness(options = {}): Promise<Harness> {
  const h = await startHarness(options);
  started.push(h);
  return h;
}

/** A form page's cookie and hidden fields, as a browser keeps them. */
async function form(h: Harness, path: string) {
  const r = await fetch(h.url + path);
  const html = await r.text();
  const fields: Record<string, string> = {};
  for (const m of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) fields[m[1]] = m[2];
  return { cookie: (r.headers.get("set-cookie") ?? "").split(";")[0], fields, action: /<form method="post" action="([^"]+)"/.exec(html)![1] };
}

async function post(h: Harness, f: Awaited<ReturnType<typeof form>>, extra: Record<string, string>) {
  const r = await fetch(h.url + f.action, {
    method: "POST",
    redirect: "manual",
    headers: { "content-type": "application/x-www-form-urlencoded", cookie: f.cookie },
    body: new URLSearchParams({ ...f.fields, ...extra }).toString(),
  });
  return { status: r.status, text: await r.text(), retryAfter: r.headers.get("retry-after") };
}

const signIn = async (h: Harness, email: string, password: string) =>
  post(h, await form(h, "/desktop-auth?port=49152&state=s"), { email, password, action: "sign-in" });

describe("password hashing under a crowd of wrong passwords", () => {
  it("keeps another socket's ping near its idle time while 20 clients post wrong passwords, then limits them", async () => {
    // Interactive Argon2id cost, as in production.
    const h = await harness({ argon2: undefined });
    await createUser(h.running.app.db, { email: "target@x.io", password: "the right password", name: "T", emailVerified: true });
    const w = await world(h);
    const c = await connect(wsUrl(h, w.ws, w.owner.token));
    const ping = async () => {
      const t = performance.now();
      c.send(HEARTBEAT_PING);
      await c.next("text");
      return performance.now() - t;
    };
    const idle: number[] = [];
    for (let i = 0; i < 10; i++) idle.push(await ping());
    const idleMedian = idle.sort((a, b) => a - b)[5];

    const f = await form(h, "/desktop-auth?port=49152&state=s");
    let done = false;
    const crowd = Promise.all(
      Array.from({ length: 20 }, (_, i) => post(h, f, { email: i % 2 ? "target@x.io" : `nobody-${i}@x.io`, password: `guess ${i}`, action: "sign-in" })),
    ).finally(() => (done = true));
    const busy: number[] = [];
    while (!done) busy.push(await ping());
    const answers = await crowd;
    c.ws.terminate();

    expect(answers.map((a) => a.status).every((s) => s === 401 || s === 429)).toBe(true);
    // Hashing on the event loop holds every ping for at least one whole hash
    // (a few hundred ms), and the worst for seconds. The bounds are generous
    // and grow with this run's own idle ping, so a loaded machine, whose
    // scheduler alone can delay a ping by tens of ms, does not fail them.
    expect(busy.length).toBeGreaterThanOrEqual(3);
    busy.sort((a, b) => a - b);
    expect(busy[Math.floor(busy.length / 2)]).toBeLessThan(100 + 10 * idleMedian);
    expect(busy[busy.length - 1]).toBeLessThan(1000 + 20 * idleMedian);
    const further = await signIn(h, "target@x.io", "the right password");
    expect(further.status).toBe(429);
    expect(further.text).toContain(TRY_AGAIN_LATER);
    expect(Number(further.retryAfter)).toBeGreaterThan(0);
  });
});

describe("failed attempts are limited", () => {
  it("refuses an address after its failures, even with the right password, while another address still signs in", async () => {
    const h = await harness();
    await h.user("ada@x.io", { password: "ada's password" });
    await h.user("bob@x.io", { password: "bob's password" });
    for (let i = 0; i < LIMITS.perAddress; i++) expect((await signIn(h, "ada@x.io", `wrong ${i}`)).status).toBe(401);
    expect((await signIn(h, "ADA@x.io", "ada's password")).status).toBe(429);
    expect((await signIn(h, "bob@x.io", "bob's password")).status).toBe(303);
  });

  it("does not count a successful sign-in against the limits", async () => {
    const h = await harness();
    await h.user("ada@x.io", { password: "ada's password" });
    for (let i = 0; i < LIMITS.perAddress + 2; i++) expect((await signIn(h, "ada@x.io", "ada's password")).status).toBe(303);
  });

  it.each([
    { page: "the sign-in page", attempt: (h: Harness, i: number) => signIn(h, `nobody-${i}@x.io`, "a wrong password") },
    {
      page: "account creation",
      attempt: async (h: Harness, i: number) => post(h, await form(h, "/register"), { email: `new-${i}@x.io`, name: "X", password: "short", confirm: "short" }),
    },
  ])("refuses a client address after its failures on $page", async ({ attempt }) => {
    const h = await harness();
    const statuses: number[] = [];
    for (let i = 0; i <= LIMITS.perClient; i++) statuses.push((await attempt(h, i)).status);
    expect(statuses.slice(0, LIMITS.perClient).every((s) => s !== 429)).toBe(true);
    const last = await attempt(h, 999);
    expect(last.status).toBe(429);
    expect(last.text).toContain(TRY_AGAIN_LATER);
  });

  it("limits wrong passwords on the invitation page", async () => {
    const h = await harness();
    const owner = await h.user("owner@x.io");
    await h.user("invited@x.io", { password: "invited password" });
    const ws = (await h.call(owner.token, "POST", "/api/workspaces", { name: "T" })).json.id;
    const url = (await h.call(owner.token, "POST", "/api/auth/organization/invite-member", { email: "invited@x.io", organizationId: ws })).json.url;
    const path = new URL(url).pathname;
    for (let i = 0; i < LIMITS.perAddress; i++) expect((await post(h, await form(h, path), { password: `wrong ${i}` })).status).toBe(401);
    const r = await post(h, await form(h, path), { password: "invited password" });
    expect(r.status).toBe(429);
    expect(r.text).toContain(TRY_AGAIN_LATER);
  });

  it("limits guesses of the current password when changing it", async () => {
    const h = await harness();
    const a = await h.user("pw@x.io", { password: "the current one" });
    for (let i = 0; i < LIMITS.perAddress; i++) {
      expect((await h.call(a.token, "POST", "/api/user/password", { currentPassword: `wrong ${i}`, newPassword: "a new password" })).status).toBe(400);
    }
    const r = await h.call(a.token, "POST", "/api/user/password", { currentPassword: "the current one", newPassword: "a new password" });
    expect(r).toMatchObject({ status: 429, json: { message: TRY_AGAIN_LATER } });
  });

  it("a window lets a key try again once its oldest counted failure is older than the window", () => {
    const win = new FailureWindow(2, 1000);
    const a = win.record("k", 0);
    win.record("k", 400);
    expect([win.waitFor("k", 500), win.waitFor("k", 1000), win.waitFor("other", 500)]).toEqual([500, 0, 0]);
    win.record("k", 1100);
    win.forgive("k", a);
    expect(win.waitFor("k", 1200)).toBe(200);
  });

  it.each([
    ["127.0.0.1", "127.0.0.1"],
    ["::ffff:10.0.0.7", "10.0.0.7"],
    ["2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"],
    ["2001:db8::1", "2001:db8:0:0::/64"],
    ["2001:DB8:0:0:ffff::2", "2001:db8:0:0::/64"],
    ["::1", "0:0:0:0::/64"],
  ])("counts the client %s as %s", (address, key) => expect(clientKey(address)).toBe(key));
});
