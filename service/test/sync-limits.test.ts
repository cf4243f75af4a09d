// What one account, or many sockets together, may make the relay hold: a
// service-wide budget for unfinished chunk runs, a bound on sockets per
// account, and the operator's storage limit per workspace.
import { afterEach, describe, expect, it } from "vitest";
import { createHash } from "node:crypto";
import type { Socket } from "node:net";
import type { Config, Running } from "../src/server.ts";
import { allModules } from "../src/modules.ts";
import { registerSync, syncOf } from "../src/sync/index.ts";
import { DEFAULT_LIMITS, type RelayLimits } from "../src/sync/relay.ts";
import { parseSize } from "../src/sync/quota.ts";
import { startHarness, type Harness } from "./harness.ts";
import { connect, rnd, world, wsUrl, type Client } from "./sync-fixture.ts";
import {
  E2EE_KIND_UPDATE_SIGNED,
  E2EE_NACK_STORAGE_FULL,
  E2EE_NACK_TRANSFER_LOST,
  encodeE2eeChunks,
  encodeE2eeSubmit,
} from "../../src/shared/sync-protocol.ts";
import { E2EE_CHUNK_PAYLOAD_BYTES } from "../../src/shared/limits.ts";

const started: Harness[] = [];
const clients: Client[] = [];
afterEach(async () => {
  for (const c of clients.splice(0)) c.ws.terminate();
  for (const h of started.splice(0)) await h.close();
});

/** A harness whose relay runs with `limits` over the defaults. */
async function harness(limits: Partial<RelayLimits>, options: Partial<Config> = {}): Promise<Harness> {
  const modules = allModules().map((m) => (m === registerSync ? (app: Running["app"]) => registerSync(app, { ...DEFAULT_LIMITS, ...limits }) : m));
  const h = await startHarness(options, modules);
  started.push(h);
  return h;
}

async function sock(h: Harness, ws: string, token: string): Promise<Client> {
  const c = await connect(wsUrl(h, ws, token));
  clients.push(c);
  return c;
}

describe("unfinished chunk runs", () => {
  it("keeps 120 sockets' unfinished runs within the service-wide budget, refusing the rest with TRANSFER_LOST", async () => {
    const budget = 16 * E2EE_CHUNK_PAYLOAD_BYTES;
    const h = await harness({ transferBudgetBytes: budget, socketsPerAccount: 200 });
    const w = await world(h);
    const relay = syncOf.get(h.running.app)!.relay;
    const socks = await Promise.all(Array.from({ length: 120 }, () => sock(h, w.ws, w.owner.token)));
    // Each sends the first chunk of a two-chunk run and never the second.
    await Promise.all(
      socks.map(async (c, i) => {
        const run = encodeE2eeChunks(`big-${i}`, 7, E2EE_KIND_UPDATE_SIGNED, 0, rnd(E2EE_CHUNK_PAYLOAD_BYTES * 2));
        c.send(run[0]);
        c.send(encodeE2eeSubmit(`barrier-${i}`, E2EE_KIND_UPDATE_SIGNED, rnd(4)));
        await c.next("ack", (g) => g.fileId === `barrier-${i}`, 50_000);
        expect(relay.partialBytes).toBeLessThanOrEqual(budget);
      }),
    );
    const refused = socks.filter((c, i) => c.got.some((g) => g.t === "nack" && g.fileId === `big-${i}` && g.reason === E2EE_NACK_TRANSFER_LOST));
    expect(relay.partialBytes).toBeLessThanOrEqual(budget);
    expect(refused.length).toBeGreaterThanOrEqual(120 - budget / E2EE_CHUNK_PAYLOAD_BYTES);
    // A whole frame sent as one message still goes through.
    socks[0].send(encodeE2eeSubmit("whole", E2EE_KIND_UPDATE_SIGNED, rnd(1000)));
    expect((await socks[0].next("ack", (g) => g.fileId === "whole")).seq).toBe(1);
    // Closed sockets give their share back.
    for (const c of socks) c.close();
    await Promise.all(socks.map((c) => c.closed));
    await expect.poll(() => relay.partialBytes).toBe(0);
  }, 60_000);
});

/** Writes raw bytes on a client's socket: a frame the socket library would never send cut short. */
function rawWrite(c: Client, bytes: Uint8Array): void {
  (c.ws as unknown as { _socket: Socket })._socket.write(bytes);
}

/** The header of a masked binary frame that declares `length` bytes. */
function frameHeader(length: number): Uint8Array {
  const h = new Uint8Array(14);
  h[0] = 0x82;
  h[1] = 0x80 | 127;
  new DataView(h.buffer).setBigUint64(2, BigInt(length));
  return h;
}

const unfinished: { name: string; start: (c: Client, bytes: number) => void }[] = [
  { name: "fragments without the last", start: (c, n) => c.ws.send(rnd(n), { fin: false }) },
  { name: "one frame cut short", start: (c, n) => rawWrite(c, new Uint8Array([...frameHeader(n * 2), ...rnd(n)])) },
];

describe("unfinished single messages", () => {
  it.each(unfinished)("closes a socket whose message has not completed within the deadline ($name), and no other", async ({ start }) => {
    const h = await harness({ messageDeadlineMs: 400 });
    const w = await world(h);
    const relay = syncOf.get(h.running.app)!.relay;
    const stalled = await sock(h, w.ws, w.owner.token);
    const busy = await sock(h, w.ws, w.member.token);
    start(stalled, 64 * 1024);
    await expect.poll(() => relay.unfinishedBytes).toBeGreaterThan(64 * 1024);
    // A socket that keeps finishing its messages stays, however long it has been open.
    const sent = Date.now();
    let n = 0;
    while (Date.now() - sent < 1200) {
      busy.send(encodeE2eeSubmit("steady", E2EE_KIND_UPDATE_SIGNED, rnd(100)));
      expect((await busy.next("ack")).seq).toBe(++n);
      await new Promise((r) => setTimeout(r, 100));
    }
    expect(await stalled.closed).toMatchObject({ code: 1008 });
    expect(relay.unfinishedBytes).toBe(0);
    busy.send("ping");
    expect(await busy.next("text")).toEqual({ t: "text", text: "pong" });
  }, 60_000);

  it.each(unfinished)("counts messages under way ($name) in the service-wide budget", async ({ start }) => {
    const MiB = 1024 * 1024;
    const h = await harness({ transferBudgetBytes: 4.5 * MiB, socketsPerAccount: 10 });
    const w = await world(h);
    const relay = syncOf.get(h.running.app)!.relay;
    const holders = await Promise.all(Array.from({ length: 4 }, () => sock(h, w.ws, w.owner.token)));
    // Four messages of 2 MiB under way: the budget holds two of them, the
    // sockets of the others are closed.
    for (const c of holders) start(c, 2 * MiB);
    await expect.poll(() => holders.filter((c) => c.ws.readyState === c.ws.CLOSED).length, { timeout: 20_000 }).toBe(2);
    for (const c of holders) if (c.ws.readyState === c.ws.CLOSED) expect(await c.closed).toMatchObject({ code: 1013 });
    expect(relay.unfinishedBytes).toBeGreaterThan(4 * MiB);
    expect(relay.unfinishedBytes).toBeLessThanOrEqual(4.5 * MiB);
    // What they hold is not there for a chunk run: it is refused, and the
    // sender may send the frame again as one message.
    const other = await sock(h, w.ws, w.member.token);
    const run = encodeE2eeChunks("run", 3, E2EE_KIND_UPDATE_SIGNED, 0, rnd(E2EE_CHUNK_PAYLOAD_BYTES * 2));
    other.send(run[0]);
    expect(await other.next("nack")).toEqual({ t: "nack", fileId: "run", reason: E2EE_NACK_TRANSFER_LOST });
    // Small messages keep going.
    other.send(encodeE2eeSubmit("small", E2EE_KIND_UPDATE_SIGNED, rnd(100)));
    expect(await other.next("ack")).toMatchObject({ fileId: "small", seq: 1 });
    // Closed sockets give their share back.
    for (const c of holders) c.ws.terminate();
    await expect.poll(() => relay.unfinishedBytes).toBe(0);
  }, 60_000);
});

describe("sockets per account", () => {
  it("refuses an account's socket past the bound (429) while others connect, and takes one again when one closes", async () => {
    const h = await harness({ socketsPerAccount: 3 });
    const w = await world(h);
    const mine = [await sock(h, w.ws, w.owner.token), await sock(h, w.ws, w.owner.token), await sock(h, w.ws, w.owner.token)];
    await expect(connect(wsUrl(h, w.ws, w.owner.token))).rejects.toMatchObject({ status: 429 });
    await sock(h, w.ws, w.member.token);
    mine[0].close();
    await mine[0].closed;
    await expect.poll(async () => {
      try {
        await sock(h, w.ws, w.owner.token);
        return "connected";
      } catch (e) {
        return (e as { status?: number }).status;
      }
    }).toBe("connected");
  });
});

describe("the storage limit per workspace", () => {
  it("refuses a submit and an upload past the limit with a clear answer while reads keep working", async () => {
    const h = await harness({}, { storageLimitBytes: 64 * 1024 });
    const w = await world(h);
    const c = await sock(h, w.ws, w.owner.token);
    c.send(encodeE2eeSubmit("doc", E2EE_KIND_UPDATE_SIGNED, rnd(40 * 1024)));
    expect((await c.next("ack")).seq).toBe(1);
    c.send(encodeE2eeSubmit("doc", E2EE_KIND_UPDATE_SIGNED, rnd(40 * 1024)));
    expect(await c.next("nack")).toEqual({ t: "nack", fileId: "doc", reason: E2EE_NACK_STORAGE_FULL });

    const up = await h.call(w.owner.token, "POST", `/api/workspaces/${w.ws}/upload-url?path=blob-1&contentType=application%2Foctet-stream`);
    const body = rnd(40 * 1024);
    const local = (u: string) => h.url + new URL(u).pathname + new URL(u).search;
    const put = await fetch(local(up.json.uploadUrl), {
      method: "PUT",
      headers: { "x-tq-sha256": createHash("sha256").update(body).digest("hex") },
      body,
    });
    expect(put.status).toBe(507);
    expect(await put.json()).toMatchObject({ error: "storage limit reached", message: expect.stringContaining("64 KiB") });

    // Reads: catch-up on another socket and the history call.
    const reader = await sock(h, w.ws, w.member.token);
    expect((await reader.sub("doc")).frames.map((f) => f.seq)).toEqual([1]);
    const hist = await h.call(w.member.token, "GET", `/api/workspaces/${w.ws}/history/doc`);
    expect(hist.status).toBe(200);
    expect(hist.json.frames).toHaveLength(1);

    // Deleting a file frees its share at once.
    expect((await h.call(w.owner.token, "DELETE", `/api/workspaces/${w.ws}/files/doc`)).status).toBe(200);
    c.send(encodeE2eeSubmit("doc2", E2EE_KIND_UPDATE_SIGNED, rnd(40 * 1024)));
    expect((await c.next("ack")).fileId).toBe("doc2");
  });

  it.each([
    ["10G", 10 * 1024 ** 3],
    ["500M", 500 * 1024 ** 2],
    ["64KiB", 64 * 1024],
    ["1048576", 1048576],
    ["0", 0],
    ["ten", null],
    ["-1G", null],
  ])("reads the size %s", (text, want) => expect(parseSize(text)).toBe(want));
});
