// Verifying an account's address: "Resend" asks for a link, which lands in
// the outbox on a service without a mail server; opening it verifies the
// account once. The SMTP path is in mail.test.ts.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { startHarness, type Harness } from "./harness.ts";
import { RESEND_INTERVAL_MS } from "../src/verification.ts";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const verified = (email: string) =>
  (h.running.app.db.prepare("SELECT email_verified FROM users WHERE email = ?").get(email) as { email_verified: number }).email_verified;

/** The verification links in the outbox's mails to `email`, oldest first. */
function outboxLinks(email: string): string[] {
  const dir = join(h.dataDir, "outbox");
  return readdirSync(dir)
    .sort()
    .map((f) => readFileSync(join(dir, f), "utf8"))
    .filter((m) => m.startsWith(`To: ${email}\n`))
    .map((m) => /http:\/\/\S+\/verify-email\?token=[A-Za-z0-9_-]{43}/.exec(m)?.[0])
    .filter((l): l is string => !!l);
}

const open = (link: string) => fetch(h.url + new URL(link).pathname + new URL(link).search);
const fresh = () => `p-${Math.random().toString(36).slice(2)}@x.io`;
const resend = (token: string | null, body: unknown = {}) => h.call(token, "POST", "/api/auth/send-verification-email", body);

/** Makes an earlier request look older than the resend interval. */
function ageRequests(userId: string) {
  h.running.app.db.prepare("UPDATE email_verifications SET created_at = created_at - ? WHERE user_id = ?").run(RESEND_INTERVAL_MS + 1, userId);
}

describe("e-mail verification", () => {
  it("writes the link to the outbox without a mail server, keeps it from the caller, and the link verifies the account once", async () => {
    const email = fresh();
    const u = await h.user(email, { verified: false });
    const r = await resend(u.token, { email });
    expect(r).toMatchObject({ status: 200, json: { status: true, verified: false, mailed: false } });
    expect(r.text).not.toMatch(/verify-email|token/);
    const [link] = outboxLinks(email);
    expect(link).toBeTruthy();
    expect(verified(email)).toBe(0);
    const page = await open(link);
    expect(page.status).toBe(200);
    expect(await page.text()).toMatch(/Address verified/);
    expect(verified(email)).toBe(1);
    expect((await h.call(u.token, "GET", "/api/user/me")).json).toMatchObject({ emailVerified: true });
    // Used up.
    expect((await open(link)).status).toBe(404);
  });

  it("only the newest link works, and a verified account is sent nothing", async () => {
    const email = fresh();
    const u = await h.user(email, { verified: false });
    expect((await resend(u.token)).status).toBe(200);
    ageRequests(u.id);
    expect((await resend(u.token)).status).toBe(200);
    const [older, newer] = outboxLinks(email);
    expect(older).not.toBe(newer);
    expect((await open(older)).status).toBe(404);
    expect(verified(email)).toBe(0);
    expect((await open(newer)).status).toBe(200);
    expect(verified(email)).toBe(1);
    const again = await resend(u.token);
    expect(again).toMatchObject({ status: 200, json: { verified: true, mailed: false } });
    expect(outboxLinks(email)).toHaveLength(2);
  });

  it("asks again at most once a minute", async () => {
    const email = fresh();
    const u = await h.user(email, { verified: false });
    expect((await resend(u.token)).status).toBe(200);
    const second = await resend(u.token);
    expect(second.status).toBe(429);
    expect(second.json.message).toMatch(/less than a minute ago/);
    expect(outboxLinks(email)).toHaveLength(1);
  });

  it("a link older than a day, or made for the address the account no longer has, does not verify", async () => {
    const cases = [
      { name: "expired", change: (id: string) => h.running.app.db.prepare("UPDATE email_verifications SET expires_at = ? WHERE user_id = ?").run(Date.now() - 1, id) },
      { name: "address changed", change: (id: string) => h.running.app.db.prepare("UPDATE users SET email = ? WHERE id = ?").run(fresh(), id) },
    ];
    for (const c of cases) {
      const email = fresh();
      const u = await h.user(email, { verified: false });
      expect((await resend(u.token)).status, c.name).toBe(200);
      const [link] = outboxLinks(email);
      c.change(u.id);
      expect((await open(link)).status, c.name).toBe(404);
      const row = h.running.app.db.prepare("SELECT email_verified FROM users WHERE id = ?").get(u.id) as { email_verified: number };
      expect(row.email_verified, c.name).toBe(0);
    }
  });

  it.each([
    { name: "no session", token: () => null, body: {}, status: 401 },
    { name: "another address than the account's", token: (t: string) => t, body: { email: "someone-else@x.io" }, status: 400 },
  ])("refuses a request with $name and mails nothing", async ({ token, body, status }) => {
    const email = fresh();
    const u = await h.user(email, { verified: false });
    expect((await resend(token(u.token), body)).status).toBe(status);
    expect(outboxLinks(email)).toEqual([]);
    expect(outboxLinks("someone-else@x.io")).toEqual([]);
  });

  it.each(["", "short", "x".repeat(43), "../../etc/passwd"])("refuses the link token %j", async (token) => {
    const r = await fetch(`${h.url}/verify-email?token=${encodeURIComponent(token)}`);
    expect(r.status).toBe(404);
    expect(await r.text()).toMatch(/Verification link not valid/);
  });
});
