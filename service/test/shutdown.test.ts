// Stopping the service while sync sockets are open: close() ends them itself,
// cutting a peer that does not answer after a second, instead of waiting for
// the clients to hang up; a refused upgrade holds nothing either. The
// timeouts below are far under the socket library's own 30 s closing wait,
// so a socket left to that wait fails here.
import { afterEach, describe, expect, it } from "vitest";
import { rmSync } from "node:fs";
import { createConnection, type Socket } from "node:net";
import { startHarness, type Harness } from "./harness.ts";
import { connect, world, wsUrl, type Client, type World } from "./sync-fixture.ts";

let h: Harness | null = null;
afterEach(() => {
  if (h) rmSync(h.dataDir, { recursive: true, force: true });
  h = null;
});

interface Case {
  name: string;
  /** What happens to the two subscribed sockets before the service stops. */
  before: (h: Harness, w: World, a: Client, b: Client) => void;
  /** The close codes the clients read in the end (a paused one once it reads again). */
  codes: [number, number];
}

const cases: Case[] = [
  { name: "both answer the goodbye", before: () => {}, codes: [1001, 1001] },
  {
    name: "neither reads any more",
    before: (_h, _w, a, b) => {
      a.ws.pause();
      b.ws.pause();
    },
    codes: [1001, 1001],
  },
  {
    // The relay already told this one to go; it never answered.
    name: "one was dismissed and went silent",
    before: (h, w, a) => {
      a.ws.pause();
      h.running.app.events.emit("member-removed", { workspaceId: w.ws, userId: w.owner.id });
    },
    codes: [1008, 1001],
  },
];

describe("close with subscribed sync sockets", () => {
  for (const c of cases) {
    it(`stops listening and ends both sockets when ${c.name}`, async () => {
      h = await startHarness();
      const w = await world(h);
      const a = await connect(wsUrl(h, w.ws, w.owner.token));
      const b = await connect(wsUrl(h, w.ws, w.member.token));
      await a.sub("doc-shutdown");
      await b.sub("doc-shutdown");
      c.before(h, w, a, b);
      await h.running.close();
      expect(h.running.app.server.listening).toBe(false);
      // A paused client learns of the end once it reads again.
      a.ws.resume();
      b.ws.resume();
      const [ca, cb] = await Promise.all([a.closed, b.closed]);
      expect([ca.code, cb.code]).toEqual(c.codes);
    }, 15_000);
  }
});

describe("close after a refused upgrade", () => {
  it("does not wait for a client that keeps its half of the connection open", async () => {
    h = await startHarness();
    const port = Number(new URL(h.url).port);
    // allowHalfOpen: this client reads the refusal and the server's end, and
    // never ends its own side.
    const s = connectRaw(port);
    await new Promise((r) => s.once("connect", r));
    let answer = "";
    s.on("data", (d: Buffer) => (answer += d.toString()));
    const ended = new Promise((r) => s.once("end", r));
    s.write(
      "GET /sync/w?token=wrong HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
    );
    await ended;
    expect(answer.split("\r\n")[0]).toBe("HTTP/1.1 401 Unauthorized");
    await h.running.close();
    expect(h.running.app.server.listening).toBe(false);
    s.destroy();
  }, 15_000);
});

function connectRaw(port: number): Socket {
  return createConnection({ port, host: "127.0.0.1", allowHalfOpen: true });
}
