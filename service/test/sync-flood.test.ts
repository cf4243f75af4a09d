// One socket's flood must not starve the others, and a client that stops
// reading must not make the service buffer without bound. The relay runs
// here with small buffer limits so the test moves megabytes, not gigabytes.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Socket } from "node:net";
import { startServer, type Running } from "../src/server.ts";
import { allModules } from "../src/modules.ts";
import { registerSync } from "../src/sync/index.ts";
import { DEFAULT_LIMITS } from "../src/sync/relay.ts";
import { createSession, createUser } from "../src/users.ts";
import { FAST_ARGON2, type Harness } from "./harness.ts";
import { connect, rnd, world, wsUrl, type Client, type World } from "./sync-fixture.ts";
import { E2EE_KIND_UPDATE_SIGNED, encodeE2eeSubmit } from "../../src/shared/sync-protocol.ts";

let h: Harness;
let w: World;
const clients: Client[] = [];

beforeAll(async () => {
  const dataDir = mkdtempSync(join(tmpdir(), "tq-relay-flood-"));
  const limits = { ...DEFAULT_LIMITS, sendBufferBytes: 8 << 20, softBufferBytes: 1 << 20, catchUpLowWater: 256 << 10 };
  const modules = allModules().map((m) => (m === registerSync ? (app: Running["app"]) => registerSync(app, limits) : m));
  const running = await startServer({ dataDir, port: 0, host: "127.0.0.1", argon2: FAST_ARGON2 }, modules);
  h = {
    running,
    url: running.url,
    dataDir,
    async user(email) {
      const u = await createUser(running.app.db, { email, password: "correct horse", emailVerified: true }, FAST_ARGON2);
      return { id: u.id, token: createSession(running.app.db, u.id).token };
    },
    async call(token, method, path, body) {
      const headers: Record<string, string> = { "content-type": "application/json" };
      if (token) headers.authorization = `Bearer ${token}`;
      const r = await fetch(running.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await r.text();
      return { status: r.status, json: text ? JSON.parse(text) : null, text };
    },
    async close() {
      await running.close();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
  w = await world(h);
});

afterAll(async () => {
  for (const c of clients) c.ws.terminate();
  await h.close();
});

describe("flooding", () => {
  it("drops a socket that stops reading, keeps serving the others, and loses nothing for the dropped one", async () => {
    const fileId = "flooded";
    const open = async (token: string) => {
      const c = await connect(wsUrl(h, w.ws, token));
      clients.push(c);
      await c.sub(fileId);
      return c;
    };
    const flooder = await open(w.owner.token);
    const reader = await open(w.member.token);
    const stalled = await open(w.member.token);
    (stalled.ws as unknown as { _socket: Socket })._socket.pause();

    // The flood comes in waves of 4 MiB, each sent at once and taken by the
    // reader before the next: however slowly a busy machine lets the reader
    // run, it never has more than a wave outstanding, under the 8 MiB limit,
    // while the socket that stopped reading gathers all 32 MiB and passes it.
    const frames = Array.from({ length: 64 }, () => rnd(500 * 1024));
    const WAVE = 8;
    const acks: number[] = [];
    const got: number[] = [];
    for (let i = 0; i < frames.length; i += WAVE) {
      const wave = frames.slice(i, i + WAVE);
      for (const f of wave) flooder.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, f));
      for (const _ of wave) acks.push((await flooder.next("ack", undefined, 30_000)).seq);
      for (const _ of wave) got.push((await reader.next("deliver", undefined, 30_000)).seq);
    }
    expect(acks).toEqual(frames.map((_, i) => i + 1));
    expect(got).toEqual(acks);

    (stalled.ws as unknown as { _socket: Socket })._socket.resume();
    const closed = await stalled.closed;
    expect(closed.code).toBe(1006);

    // Back again, it catches up on everything at the pace it reads.
    const again = await connect(wsUrl(h, w.ws, w.member.token));
    clients.push(again);
    const { frames: caught, synced } = await again.sub(fileId);
    expect(synced).toBe(frames.length);
    expect(caught.map((f) => f.seq)).toEqual(acks);
    caught.forEach((f, i) => expect(Buffer.compare(f.data, frames[i])).toBe(0));
  });
});
