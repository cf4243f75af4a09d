// A slow or greedy client cannot hold the HTTP server: whole-request
// deadlines cut a trickle, one client address holds a bounded number of
// connections, and sync sockets stay outside both.
import { afterEach, describe, expect, it } from "vitest";
import { connect as tcp, type Socket } from "node:net";
import { startHarness, type Harness } from "./harness.ts";
import { connect, world, wsUrl, type Client } from "./sync-fixture.ts";
import type { HttpLimits } from "../src/connections.ts";

const started: Harness[] = [];
const sockets: Socket[] = [];
const clients: Client[] = [];
afterEach(async () => {
  for (const s of sockets.splice(0)) s.destroy();
  for (const c of clients.splice(0)) c.ws.terminate();
  for (const h of started.splice(0)) await h.close();
});

async function harness(http: Partial<HttpLimits>): Promise<Harness> {
  const h = await startHarness({ http });
  started.push(h);
  return h;
}

function raw(h: Harness): Promise<Socket> {
  return new Promise((resolve, reject) => {
    const s = tcp({ host: "127.0.0.1", port: h.running.port }, () => resolve(s));
    s.on("error", reject);
    sockets.push(s);
  });
}

/** Resolves with the milliseconds until the server ends the connection. */
function closedAfter(s: Socket): Promise<number> {
  const t = performance.now();
  return new Promise((resolve) => {
    s.on("error", () => {});
    s.once("close", () => resolve(performance.now() - t));
  });
}

/** Sends `text` one byte at a time, `gapMs` apart, until the socket closes. */
function trickle(s: Socket, text: string, gapMs: number): void {
  let i = 0;
  const timer = setInterval(() => {
    if (s.destroyed || i >= text.length) return clearInterval(timer);
    s.write(text[i++]);
  }, gapMs);
  s.once("close", () => clearInterval(timer));
}

const answered = async (h: Harness) => (await fetch(`${h.url}/register`)).status;

describe("request deadlines", () => {
  it.each([
    {
      name: "a body",
      head: "POST /register HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 400\r\n\r\n",
      rest: "a=".padEnd(400, "b"),
    },
    { name: "its headers", head: "GET /register HTTP/1.1\r\n", rest: "X-Slow: ".padEnd(400, "z") },
  ])("cuts a connection trickling $name after the deadline, while a normal request is answered", async ({ head, rest }) => {
    const h = await harness({ headersMs: 1000, requestMs: 1000, minBytesPerSecond: 1024 * 1024 });
    const s = await raw(h);
    const closed = closedAfter(s);
    s.write(head);
    trickle(s, rest, 100);
    expect(await answered(h)).toBe(200);
    const ms = await closed;
    // Trickled in full, the request would take 40 s.
    expect(ms).toBeGreaterThanOrEqual(900);
    expect(ms).toBeLessThan(10_000);
  });

  it("gives a declared large body the time its length needs", async () => {
    const h = await harness({ requestMs: 500, minBytesPerSecond: 20 });
    const s = await raw(h);
    const closed = closedAfter(s);
    // 300 bytes at 20 bytes/s: 0.5 s + 15 s. Sent in about 1.5 s, past the bare 0.5 s, and answered
    // (403 for the missing CSRF cookie: an answer, not a cut).
    s.write("POST /register HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 300\r\n\r\n");
    let answer = "";
    s.on("data", (d) => (answer += d.toString()));
    let sent = 0;
    const body = "a=".padEnd(300, "b");
    const timer = setInterval(() => {
      if (s.destroyed || sent >= body.length) return clearInterval(timer);
      s.write(body.slice(sent, (sent += 10)));
    }, 50);
    await closed;
    expect(answer).toMatch(/^HTTP\/1\.1 403/);
  });
});

describe("connections per client address", () => {
  it("closes connections past the bound at once and takes new ones when the others are gone", async () => {
    const h = await harness({ perClient: 4 });
    const hogs = await Promise.all([1, 2, 3, 4].map(() => raw(h)));
    const extra = await raw(h);
    expect(await closedAfter(extra)).toBeLessThan(5000);
    for (const s of hogs) s.destroy();
    await new Promise((r) => setTimeout(r, 100));
    expect(await answered(h)).toBe(200);
  });

  it("does not count sync sockets", async () => {
    const h = await harness({ perClient: 4 });
    const w = await world(h);
    for (let i = 0; i < 6; i++) clients.push(await connect(wsUrl(h, w.ws, w.owner.token)));
    expect(await answered(h)).toBe(200);
  });
});

describe("a caller is checked before a large body is read", () => {
  it("a body sent without a length stops being read once it passes the route's limit, and the connection ends", async () => {
    const h = await harness({});
    const { token } = await h.user(`chunked-${Math.random().toString(36).slice(2)}@x.io`);
    const s = await raw(h);
    let answer = "";
    s.on("data", (d) => (answer += d.toString("latin1")));
    s.on("error", () => {});
    const closed = new Promise<void>((resolve) => s.once("close", () => resolve()));
    s.write(`POST /api/workspaces HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer ${token}\r\ntransfer-encoding: chunked\r\n\r\n`);
    const piece = Buffer.alloc(64 * 1024, 0x20);
    let sent = 0;
    const total = 16 * 1024 * 1024;
    while (sent < total && !answer.includes("\r\n\r\n") && !s.destroyed) {
      await new Promise<void>((resolve) => s.write(`${piece.length.toString(16)}\r\n`, () => s.write(piece, () => s.write("\r\n", () => resolve()))));
      sent += piece.length;
      await new Promise((r) => setImmediate(r));
    }
    await closed;
    expect(answer).toMatch(/^HTTP\/1\.1 413 /);
    expect(answer).toMatch(/\r\nconnection: close\r\n/i);
    expect(sent).toBeLessThan(total / 4);
  });

  /**
   * Sends the request head, then the body in 16 KiB pieces, one per turn of
   * the event loop, until the service answers or the body is all sent.
   * Returns the status, how much of the body had been sent when the answer
   * came, and whether the service then ended the connection.
   */
  async function sendUntilAnswered(h: Harness, method: string, path: string, token: string | null, length: number) {
    const s = await raw(h);
    let answer = "";
    s.on("data", (d) => (answer += d.toString("latin1")));
    const closed = new Promise<void>((resolve) => s.once("close", () => resolve()));
    s.on("error", () => {});
    const auth = token ? `authorization: Bearer ${token}\r\n` : "";
    s.write(`${method} ${path} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\ncontent-length: ${length}\r\n${auth}\r\n`);
    const piece = Buffer.alloc(16 * 1024, 0x20);
    let sent = 0;
    while (sent < length && !answer.includes("\r\n\r\n") && !s.destroyed) {
      const n = Math.min(piece.length, length - sent);
      await new Promise<void>((resolve) => s.write(piece.subarray(0, n), () => resolve()));
      sent += n;
      await new Promise((r) => setImmediate(r));
    }
    const head = await new Promise<string>((resolve) => {
      const look = () => (answer.includes("\r\n\r\n") ? resolve(answer) : setTimeout(look, 5));
      look();
    });
    await closed;
    return { status: Number(/^HTTP\/1\.1 (\d{3})/.exec(head)?.[1]), sent, connectionClose: /\r\nconnection: close\r\n/i.test(head) };
  }

  it.each([
    ["an anonymous gallery publish", "POST", "/api/gallery/publish", "none", 23 * 1024 * 1024, 401],
    ["a publish by a person who is an admin nowhere", "POST", "/api/gallery/publish", "nobody", 23 * 1024 * 1024, 403],
    ["an anonymous invitation", "POST", "/api/auth/organization/invite-member", "none", 900 * 1024, 401],
    ["an anonymous blob record", "POST", "/api/workspaces/w_x/blobs/record", "none", 900 * 1024, 401],
    ["an anonymous key grant upload", "POST", "/api/workspaces/w_x/keygrants", "none", 7 * 1024 * 1024, 401],
    ["an anonymous relabelling of files", "POST", "/api/workspaces/w_x/files/scope", "none", 3 * 1024 * 1024, 401],
    ["a body declared over the route's limit", "POST", "/api/workspaces", "nobody", 2 * 1024 * 1024, 413],
  ])("%s is answered while the body is still being sent, and the connection ends", async (_n, method, path, who, length, status) => {
    const h = await harness({});
    const token = who === "none" ? null : (await h.user(`nobody-${Math.random().toString(36).slice(2)}@x.io`)).token;
    const r = await sendUntilAnswered(h, method, path, token, length);
    expect(r.status).toBe(status);
    expect(r.sent).toBeLessThan(length / 4);
    expect(r.connectionClose).toBe(true);
  });
});
