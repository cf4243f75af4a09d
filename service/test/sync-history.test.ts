import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createHash } from "node:crypto";
import { startHarness, type Harness } from "./harness.ts";
import { connect, rnd, world, wsUrl, type World } from "./sync-fixture.ts";
import { syncOf } from "../src/sync/index.ts";
import { E2EE_KIND_SNAPSHOT_SIGNED, E2EE_KIND_UPDATE_SIGNED, encodeE2eeSubmit, workspaceWireId } from "../../src/shared/sync-protocol.ts";
import { SYNC_HISTORY_RETENTION_MS } from "../../src/shared/limits.ts";

let h: Harness;
let w: World;

beforeAll(async () => {
  h = await startHarness();
  w = await world(h);
});
afterAll(() => h.close());

describe("history", () => {
  it("lists stored frames in ascending seq with their kind, time and bytes", async () => {
    const fileId = "33333333-3333-4333-8333-333333333333";
    const a = await connect(wsUrl(h, w.ws, w.owner.token));
    const sent = [rnd(10), rnd(11), rnd(12), rnd(13)];
    sent.forEach((d, i) => a.send(encodeE2eeSubmit(fileId, i === 1 ? E2EE_KIND_SNAPSHOT_SIGNED : E2EE_KIND_UPDATE_SIGNED, d)));
    for (const _ of sent) await a.next("ack");
    a.ws.terminate();

    const all = await h.call(w.member.token, "GET", `/api/workspaces/${w.ws}/history/${fileId}`);
    expect(all.status).toBe(200);
    expect(all.json.frames.map((f: { seq: number; kind: number }) => [f.seq, f.kind])).toEqual([
      [1, 2],
      [2, 3],
      [3, 2],
      [4, 2],
    ]);
    all.json.frames.forEach((f: { blob: string; at: string }, i: number) => {
      expect(Buffer.from(f.blob, "base64")).toEqual(Buffer.from(sent[i]));
      expect(Number.isNaN(Date.parse(f.at))).toBe(false);
    });

    const page = async (q: string) =>
      (await h.call(w.owner.token, "GET", `/api/workspaces/${w.ws}/history/${fileId}${q}`)).json.frames.map((f: { seq: number }) => f.seq);
    expect(await page("?fromSeq=2&limit=2")).toEqual([2, 3]);
    expect(await page("?fromSeq=0&limit=0")).toEqual([1, 2, 3, 4]);
    expect(await page("?fromSeq=9")).toEqual([]);
  });

  it.each([
    { name: "a negative fromSeq", q: "?fromSeq=-1", status: 400 },
    { name: "a fractional limit", q: "?limit=1.5", status: 400 },
    { name: "a text limit", q: "?limit=all", status: 400 },
  ])("refuses $name", async ({ q, status }) => {
    expect((await h.call(w.owner.token, "GET", `/api/workspaces/${w.ws}/history/x${q}`)).status).toBe(status);
  });

  it("shows nothing to someone outside the workspace", async () => {
    const r = await h.call(w.outsider.token, "GET", `/api/workspaces/${w.ws}/history/33333333-3333-4333-8333-333333333333`);
    expect(r.status).toBe(404);
  });
});

describe("usage", () => {
  it("names every stored stream, the workspace document's wire id with its NUL included", () => {
    const { store } = syncOf.get(h.running.app)!;
    const meta = workspaceWireId(w.ws);
    store.appendAll([{ workspaceId: w.ws, wireId: meta, kind: E2EE_KIND_UPDATE_SIGNED, data: rnd(7) }]);
    store.appendAll([{ workspaceId: w.ws, wireId: "usage-file", kind: E2EE_KIND_UPDATE_SIGNED, data: rnd(3) }]);
    const byId = new Map(store.usage(w.ws).map((r) => [r.fileId, r]));
    expect(byId.get(meta)?.framesWritten).toBeGreaterThan(0);
    expect(byId.get("usage-file")?.sizeBytes).toBeGreaterThan(0);
    expect(byId.has("")).toBe(false);
  });
});

describe("pruning", () => {
  it("drops frames past the retention window only where a newer snapshot covers them", async () => {
    const { store } = syncOf.get(h.running.app)!;
    const now = Date.now();
    const old = now - SYNC_HISTORY_RETENTION_MS - 60_000;
    const young = now - 60_000;
    const put = (wireId: string, kind: number, at: number) =>
      store.appendAll([{ workspaceId: w.ws, wireId, kind, data: rnd(5) }], at)[0].seq;
    const U = E2EE_KIND_UPDATE_SIGNED;
    const S = E2EE_KIND_SNAPSHOT_SIGNED;
    const streams: { name: string; wireId?: string; frames: [number, number][]; kept: number[] }[] = [
      { name: "no snapshot", frames: [[U, old], [U, old], [U, young]], kept: [1, 2, 3] },
      // A workspace document's wire id begins with a NUL character.
      { name: "a workspace document", wireId: workspaceWireId("pruned"), frames: [[U, old], [U, old], [S, old], [U, young]], kept: [3, 4] },
      { name: "an old snapshot after old updates", frames: [[U, old], [U, old], [S, old], [U, young]], kept: [3, 4] },
      { name: "a young snapshot", frames: [[U, old], [S, old], [U, young], [S, young], [U, young]], kept: [3, 4, 5] },
      { name: "old updates after the newest snapshot", frames: [[S, old], [U, old], [U, old]], kept: [1, 2, 3] },
      { name: "young frames before the snapshot", frames: [[U, old], [U, young], [S, young]], kept: [2, 3] },
    ];
    for (const s of streams) for (const [kind, at] of s.frames) put(s.wireId ?? `prune-${s.name}`, kind, at);
    store.prune(now);
    for (const s of streams) {
      const seqs = store.history(w.ws, s.wireId ?? `prune-${s.name}`, 0, -1).map((f) => f.seq);
      expect([s.name, seqs]).toEqual([s.name, s.kept]);
    }
    // Numbers handed out before pruning are never handed out again.
    expect(put("prune-an old snapshot after old updates", U, now)).toBe(5);
  });
});

describe("usage", () => {
  it("counts each stored file's frames and bytes, blobs included", async () => {
    const other = await world(h);
    const a = await connect(wsUrl(h, other.ws, other.owner.token));
    for (const n of [10, 20, 30]) a.send(encodeE2eeSubmit("usage-doc", E2EE_KIND_UPDATE_SIGNED, rnd(n)));
    for (let i = 0; i < 3; i++) await a.next("ack");
    a.ws.terminate();
    const { blobs } = syncOf.get(h.running.app)!;
    const body = rnd(77);
    const url = new URL(blobs.url("put", other.ws, "usage-blob"));
    const put = await fetch(h.url + url.pathname + url.search, {
      method: "PUT",
      headers: { "x-tq-sha256": createHash("sha256").update(body).digest("hex") },
      body: new Blob([body as Uint8Array<ArrayBuffer>]),
    });
    expect(put.status).toBe(200);
    const r = await h.call(other.owner.token, "GET", `/api/workspaces/${other.ws}/usage`);
    expect(r.json.map((u: { fileId: string; sizeBytes: number; framesWritten: number }) => [u.fileId, u.sizeBytes, u.framesWritten])).toEqual([
      ["usage-blob", 77, 0],
      ["usage-doc", 60, 3],
    ]);
    expect(r.json.every((u: { lastWriteAt: unknown }) => typeof u.lastWriteAt === "number")).toBe(true);
    expect((await h.call(other.owner.token, "GET", `/api/workspaces/${other.ws}`)).json.storageBytes).toBe(137);
  });
});
