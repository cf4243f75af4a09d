// Invitations by mail through an SMTP server the operator names, against a
// sink started here; without one (or when it refuses) the inviter gets the
// link; an account made from either link counts as verified. The
// verification link of "Resend" goes out the same way.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SMTPServer } from "smtp-server";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import type { AddressInfo } from "node:net";
import { startHarness, type Harness } from "./harness.ts";

interface Received {
  to: string[];
  raw: string;
}

const received: Received[] = [];
/** Addresses the sink refuses for now, as a mail server that is down for them would. */
const refused = new Set<string>();
let sink: SMTPServer;
let sinkPort: number;
let mailing: Harness;
let plain: Harness;
let refusing: Harness;

const portOf = (s: SMTPServer) => (s as unknown as { server: { address(): AddressInfo } }).server.address().port;

beforeAll(async () => {
  sink = new SMTPServer({
    authOptional: true,
    disabledCommands: ["STARTTLS"],
    onRcptTo(address, _session, done) {
      if (refused.has(address.address)) done(new Error("mailbox unavailable"));
      else done();
    },
    onData(stream, session, done) {
      const parts: Buffer[] = [];
      stream.on("data", (b: Buffer) => parts.push(b));
      stream.on("end", () => {
        received.push({ to: session.envelope.rcptTo.map((r) => r.address), raw: Buffer.concat(parts).toString("utf8") });
        done();
      });
    },
  });
  await new Promise<void>((r) => sink.listen(0, "127.0.0.1", () => r()));
  sinkPort = portOf(sink);
  mailing = await startHarness({ smtp: `smtp://127.0.0.1:${sinkPort}` });
  plain = await startHarness();
  // A port that was just free and has nobody listening any more.
  const probe = new SMTPServer({ authOptional: true });
  await new Promise<void>((r) => probe.listen(0, "127.0.0.1", () => r()));
  const gone = portOf(probe);
  await new Promise<void>((r) => probe.close(() => r()));
  refusing = await startHarness({ smtp: `smtp://127.0.0.1:${gone}` });
});

afterAll(async () => {
  await mailing?.close();
  await plain?.close();
  await refusing?.close();
  await new Promise<void>((r) => sink.close(() => r()));
});

async function invite(h: Harness, email: string, to?: { owner: { token: string }; ws: string }) {
  const owner = to?.owner ?? (await h.user(`owner-${Math.random().toString(36).slice(2)}@x.io`));
  const ws = to?.ws ?? ((await h.call(owner.token, "POST", "/api/workspaces", { name: "Mail team" })).json.id as string);
  const r = await h.call(owner.token, "POST", "/api/auth/organization/invite-member", { email, organizationId: ws });
  expect(r.status).toBe(200);
  return { owner, ws, answer: r.json };
}

/** Creates the account on the invitation page as the invited person would. */
async function acceptAsNewAccount(h: Harness, link: string) {
  const page = await fetch(link.replace(/^http:\/\/localhost:\d+/, h.url));
  const html = await page.text();
  const cookie = (page.headers.get("set-cookie") ?? "").split(";")[0];
  const csrf = /name="csrf" value="([^"]+)"/.exec(html)![1];
  const r = await fetch(h.url + new URL(link).pathname, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded", cookie },
    body: new URLSearchParams({ csrf, name: "Invitee", password: "a long password", confirm: "a long password" }).toString(),
  });
  expect(r.status).toBe(200);
}

const verified = (h: Harness, email: string) =>
  (h.running.app.db.prepare("SELECT email_verified FROM users WHERE email = ?").get(email) as { email_verified: number }).email_verified;

describe("invitations by mail", () => {
  it("mails the link to the invited address, keeps it from the inviter, and verifies the account made from it", async () => {
    const { answer } = await invite(mailing, "mailed@x.io");
    expect(answer).toMatchObject({ email: "mailed@x.io", mailed: true });
    expect(answer).not.toHaveProperty("url");
    expect(answer).not.toHaveProperty("accountExists");
    const mail = received.find((m) => m.to.includes("mailed@x.io"));
    expect(mail?.raw).toMatch(/Subject: You are invited to Mail team on Tovrin/);
    const link = /http:\/\/localhost:\d+\/invite\/[A-Za-z0-9_-]{43}/.exec(mail!.raw.replace(/=\r?\n/g, ""))?.[0];
    expect(link).toBeTruthy();
    await acceptAsNewAccount(mailing, link!);
    expect(verified(mailing, "mailed@x.io")).toBe(1);
  });

  const mailedLink = (email: string) => {
    const mails = received.filter((m) => m.to.includes(email));
    return /http:\/\/localhost:\d+\/invite\/[A-Za-z0-9_-]{43}/.exec(mails.at(-1)!.raw.replace(/=\r?\n/g, ""))?.[0];
  };

  it("mails a re-invitation with a link the inviter was never shown, and the shown one stops working", async () => {
    const email = `again-${Math.random().toString(36).slice(2)}@x.io`;
    refused.add(email);
    const first = await invite(mailing, email);
    expect(first.answer).toMatchObject({ mailed: false, url: expect.stringMatching(/\/invite\//) });
    refused.delete(email);
    const second = await invite(mailing, email, first);
    expect(second.answer).toMatchObject({ mailed: true });
    expect(second.answer).not.toHaveProperty("url");
    const link = mailedLink(email)!;
    expect(new URL(link).pathname).not.toBe(new URL(first.answer.url).pathname);
    expect(second.answer.id).not.toBe(first.answer.id);
    // The link the inviter holds leads nowhere; the mailed one makes a verified account.
    expect((await fetch(mailing.url + new URL(first.answer.url).pathname)).status).toBe(404);
    await acceptAsNewAccount(mailing, link);
    expect(verified(mailing, email)).toBe(1);
  });

  it("keeps the mailed link when a mailed invitation is sent again", async () => {
    const email = `twice-${Math.random().toString(36).slice(2)}@x.io`;
    const first = await invite(mailing, email);
    const link = mailedLink(email);
    await invite(mailing, email, first);
    expect(mailedLink(email)).toBe(link);
    expect(received.filter((m) => m.to.includes(email))).toHaveLength(2);
  });

  it.each([
    { name: "no mail server is configured", h: () => plain },
    { name: "the mail server cannot be reached", h: () => refusing },
  ])("hands the link to the inviter, writes the outbox and verifies the account made from it when $name", async ({ h }) => {
    const harness = h();
    const email = `unmailed-${Math.random().toString(36).slice(2)}@x.io`;
    const { answer } = await invite(harness, email);
    expect(answer).toMatchObject({ email, mailed: false, url: expect.stringMatching(/\/invite\/[A-Za-z0-9_-]{43}$/) });
    expect(answer).not.toHaveProperty("accountExists");
    expect(readdirSync(join(harness.dataDir, "outbox")).length).toBeGreaterThan(0);
    await acceptAsNewAccount(harness, answer.url);
    expect(verified(harness, email)).toBe(1);
  });

  it("mails the verification link of an unverified account, and opening it verifies the account", async () => {
    const email = `resend-${Math.random().toString(36).slice(2)}@x.io`;
    const u = await mailing.user(email, { verified: false });
    const r = await mailing.call(u.token, "POST", "/api/auth/send-verification-email", { email });
    expect(r).toMatchObject({ status: 200, json: { status: true, mailed: true } });
    const mail = received.find((m) => m.to.includes(email));
    expect(mail?.raw).toMatch(/Subject: Verify your address for Tovrin/);
    const link = /http:\/\/localhost:\d+\/verify-email\?token=3D[A-Za-z0-9_-]{43}|http:\/\/localhost:\d+\/verify-email\?token=[A-Za-z0-9_-]{43}/
      .exec(mail!.raw.replace(/=\r?\n/g, ""))?.[0]
      .replace("token=3D", "token=");
    expect(link).toBeTruthy();
    expect(verified(mailing, email)).toBe(0);
    const opened = await fetch(mailing.url + new URL(link!).pathname + new URL(link!).search);
    expect(opened.status).toBe(200);
    expect(verified(mailing, email)).toBe(1);
  });
});
