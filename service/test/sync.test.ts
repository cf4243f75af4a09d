import { afterAll, beforeAll, describe, expect, it } from "vitest";
import * as Y from "yjs";
import { startHarness, type Harness } from "./harness.ts";
import { connect, mintSeat, rnd, world, wsUrl, type Client, type World } from "./sync-fixture.ts";
import { syncOf } from "../src/sync/index.ts";
import {
  E2EE_KIND_SNAPSHOT_SIGNED,
  E2EE_KIND_UPDATE_SIGNED,
  E2EE_NACK_FORBIDDEN,
  E2EE_NACK_TOO_LARGE,
  E2EE_NACK_TRANSFER_LOST,
  E2EE_NACK_UNSIGNED,
  SYNC_DISABLED_CLOSE_CODE,
  e2eeSubmitMessages,
  encodeAwarenessMessage,
  encodeE2eeAwareness,
  encodeE2eeChunk,
  encodeE2eeChunks,
  encodeE2eeSubmit,
  encodeFileUnsub,
  messageKind,
  MSG_E2EE_CHUNK,
  readE2eeChunk,
  readE2eeSubmit,
  workspaceWireId,
} from "../../src/shared/sync-protocol.ts";
import { E2EE_CHUNK_PAYLOAD_BYTES, MAX_E2EE_STORED_BYTES } from "../../src/shared/limits.ts";

let h: Harness;
let w: World;
const open: Client[] = [];

async function sock(token: string, ws = w.ws): Promise<Client> {
  const c = await connect(wsUrl(h, ws, token));
  open.push(c);
  return c;
}

/** A submit whose ACK marks that every earlier answer of the same wire id has arrived. */
async function barrier(c: Client, fileId: string): Promise<number> {
  c.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, rnd(8)));
  return (await c.next("ack", (g) => g.fileId === fileId)).seq;
}

beforeAll(async () => {
  h = await startHarness();
  w = await world(h);
});

afterAll(async () => {
  for (const c of open) c.ws.terminate();
  await h.close();
});

describe("catch-up and relay", () => {
  it("answers SYNCED 0 for a wire id with nothing stored", async () => {
    const a = await sock(w.owner.token);
    expect(await a.sub(workspaceWireId(w.ws))).toEqual({ frames: [], synced: 0 });
    expect(await a.sub("never-written")).toEqual({ frames: [], synced: 0 });
  });

  it("converges two documents through the relay and acknowledges in order", async () => {
    const fileId = "doc-converge";
    const a = await sock(w.owner.token);
    const b = await sock(w.member.token);
    await a.sub(fileId);
    await b.sub(fileId);
    const docA = new Y.Doc();
    const docB = new Y.Doc();
    // The relay does not read frames; Yjs updates stand in for sealed bytes.
    docA.on("update", (u: Uint8Array, origin: unknown) => {
      if (origin !== "remote") a.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, u));
    });
    docB.on("update", (u: Uint8Array, origin: unknown) => {
      if (origin !== "remote") b.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, u));
    });
    for (const word of ["one ", "two ", "three "]) docA.getText("content").insert(docA.getText("content").length, word);
    docB.getText("content").insert(0, "B: ");

    const acksA = [await a.next("ack"), await a.next("ack"), await a.next("ack")].map((g) => g.seq);
    const ackB = (await b.next("ack")).seq;
    expect(acksA).toEqual([...acksA].sort((x, y) => x - y));
    expect(new Set([...acksA, ackB])).toEqual(new Set([1, 2, 3, 4]));

    const toB = [await b.next("deliver"), await b.next("deliver"), await b.next("deliver")];
    expect(toB.map((d) => d.seq)).toEqual(acksA);
    for (const d of toB) Y.applyUpdate(docB, d.data, "remote");
    Y.applyUpdate(docA, (await a.next("deliver")).data, "remote");
    expect(docA.getText("content").toString()).toBe(docB.getText("content").toString());
    expect(docB.getText("content").toString()).toContain("one two three");

    // A third device catching up from nothing, and one resuming after seq 2.
    const c = await sock(w.member.token);
    const all = await c.sub(fileId);
    expect(all.frames.map((f) => f.seq)).toEqual([1, 2, 3, 4]);
    expect(all.synced).toBe(4);
    const docC = new Y.Doc();
    for (const f of all.frames) Y.applyUpdate(docC, f.data);
    expect(docC.getText("content").toString()).toBe(docA.getText("content").toString());
    const resumed = await (await sock(w.owner.token)).sub(fileId, 2);
    expect(resumed.frames.map((f) => f.seq)).toEqual([3, 4]);
  });

  it("keeps the sender out of its own relay and stops relaying after FILE_UNSUB", async () => {
    const fileId = "doc-unsub";
    const a = await sock(w.owner.token);
    const b = await sock(w.member.token);
    await a.sub(fileId);
    await b.sub(fileId);
    b.send(encodeFileUnsub(fileId));
    await barrier(b, "other");
    const seq = await barrier(a, fileId);
    await barrier(a, fileId);
    await barrier(b, "other");
    expect(a.got.filter((g) => g.t === "deliver")).toEqual([]);
    expect(b.got.filter((g) => g.t === "deliver" && g.seq === seq)).toEqual([]);
  });

  it("relays a snapshot a client sends of its own accord and stores it for catch-up", async () => {
    // The first catch-up of a document the service holds nothing of goes as
    // a snapshot: its content is new to every other subscriber.
    const fileId = "doc-snapshot";
    const a = await sock(w.owner.token);
    const b = await sock(w.member.token);
    await a.sub(fileId);
    await b.sub(fileId);
    const snap = rnd(40);
    a.send(encodeE2eeSubmit(fileId, E2EE_KIND_SNAPSHOT_SIGNED, snap));
    expect((await a.next("ack")).seq).toBe(1);
    const upd = await barrier(a, fileId);
    const first = await b.next("deliver");
    expect([first.seq, first.kind, first.data]).toEqual([1, E2EE_KIND_SNAPSHOT_SIGNED, snap]);
    const relayed = await b.next("deliver");
    expect([relayed.seq, relayed.kind]).toEqual([upd, E2EE_KIND_UPDATE_SIGNED]);
    const late = await (await sock(w.member.token)).sub(fileId);
    expect(late.frames.map((f) => [f.seq, f.kind])).toEqual([
      [1, E2EE_KIND_SNAPSHOT_SIGNED],
      [2, E2EE_KIND_UPDATE_SIGNED],
    ]);
    expect(late.frames[0].data).toEqual(snap);
  });

  it("reassembles a chunked submit and delivers large frames as chunk runs, live and in catch-up", async () => {
    const fileId = "doc-large";
    const a = await sock(w.owner.token);
    const b = await sock(w.member.token);
    await a.sub(fileId);
    await b.sub(fileId);
    const big = rnd(E2EE_CHUNK_PAYLOAD_BYTES * 2 + 5);
    a.sendAll(e2eeSubmitMessages(fileId, E2EE_KIND_UPDATE_SIGNED, big, 7));
    expect((await a.next("ack")).seq).toBe(1);
    const live = await b.next("deliver");
    expect([live.chunked, live.seq, live.data.length]).toEqual([true, 1, big.length]);
    expect(Buffer.compare(live.data, big)).toBe(0);
    const caught = await (await sock(w.owner.token)).sub(fileId);
    expect(caught.frames.map((f) => [f.chunked, f.seq])).toEqual([[true, 1]]);
    expect(Buffer.compare(caught.frames[0].data, big)).toBe(0);
  });

  it("relays both kinds of presence to the other clients without storing them", async () => {
    const a = await sock(w.owner.token);
    const b = await sock(w.member.token);
    a.send(encodeAwarenessMessage(Uint8Array.from([1, 2, 3])));
    a.send(encodeE2eeAwareness("doc-presence", Uint8Array.from([9, 9])));
    expect((await b.next("awareness")).update).toEqual(Uint8Array.from([1, 2, 3]));
    expect(await b.next("file-awareness")).toMatchObject({ fileId: "doc-presence", data: Uint8Array.from([9, 9]) });
    await barrier(a, "doc-presence");
    expect(a.got.filter((g) => g.t === "awareness" || g.t === "file-awareness")).toEqual([]);
    expect(await (await sock(w.member.token)).sub("doc-presence")).toMatchObject({ synced: 1 });
  });

  it("asks the submitter for a snapshot once updates since the last one pass 8 MiB, and keeps the answer from the others", async () => {
    const fileId = "doc-grows";
    const a = await sock(w.owner.token);
    const b = await sock(w.member.token);
    await a.sub(fileId);
    await b.sub(fileId);
    const piece = rnd(E2EE_CHUNK_PAYLOAD_BYTES);
    for (let i = 0; i < 9; i++) a.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, piece));
    for (let i = 0; i < 9; i++) await a.next("ack");
    await barrier(a, fileId);
    expect(a.got.filter((g) => g.t === "snapshot-req")).toEqual([]);
    a.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, piece));
    await a.next("ack");
    expect(await a.next("snapshot-req")).toEqual({ t: "snapshot-req", fileId });
    // A snapshot resets the count.
    a.send(encodeE2eeSubmit(fileId, E2EE_KIND_SNAPSHOT_SIGNED, piece));
    const answered = (await a.next("ack")).seq;
    const after = await barrier(a, fileId);
    expect(a.got.filter((g) => g.t === "snapshot-req")).toEqual([]);
    // The answer restates what the subscribers hold: stored, not relayed.
    await b.next("deliver", (g) => g.seq === after);
    expect(b.got.filter((g) => g.t === "deliver" && (g.seq === answered || g.kind === E2EE_KIND_SNAPSHOT_SIGNED))).toEqual([]);
  });

  it("acknowledges nothing it failed to store and closes so the client resends", async () => {
    const { store } = syncOf.get(h.running.app)!;
    const a = await sock(w.owner.token);
    const original = store.appendAll;
    store.appendAll = () => {
      throw new Error("disk full");
    };
    try {
      a.send(encodeE2eeSubmit("doc-disk-full", E2EE_KIND_UPDATE_SIGNED, rnd(4)));
      expect((await a.closed).code).toBe(1011);
    } finally {
      store.appendAll = original;
    }
    expect(a.got.filter((g) => g.t === "ack")).toEqual([]);
    expect(await (await sock(w.owner.token)).sub("doc-disk-full")).toEqual({ frames: [], synced: 0 });
  });

  it("answers the text ping with pong and ignores unknown kinds", async () => {
    const a = await sock(w.owner.token);
    a.send(Uint8Array.from([99, 1, 2]));
    a.send("ping");
    expect(await a.next("text")).toEqual({ t: "text", text: "pong" });
  });
});

describe("submit refusals", () => {
  const big = (n: number) => new Uint8Array(n);
  const cases: { name: string; msgs: () => Uint8Array[]; reason: number }[] = [
    { name: "an unsigned update (kind 0)", msgs: () => [encodeE2eeSubmit("f", 0, rnd(4))], reason: E2EE_NACK_UNSIGNED },
    { name: "an unsigned snapshot (kind 1)", msgs: () => [encodeE2eeSubmit("f", 1, rnd(4))], reason: E2EE_NACK_UNSIGNED },
    { name: "an unknown frame kind", msgs: () => [encodeE2eeSubmit("f", 9, rnd(4))], reason: E2EE_NACK_UNSIGNED },
    { name: "a chunked unsigned frame", msgs: () => e2eeSubmitMessages("f", 0, big(E2EE_CHUNK_PAYLOAD_BYTES + 1), 1), reason: E2EE_NACK_UNSIGNED },
    { name: "one SUBMIT of 16 MiB + 1 byte", msgs: () => [encodeE2eeSubmit("f", 2, big(MAX_E2EE_STORED_BYTES + 1))], reason: E2EE_NACK_TOO_LARGE },
    { name: "a chunked submit of 16 MiB + 1 byte", msgs: () => e2eeSubmitMessages("f", 2, big(MAX_E2EE_STORED_BYTES + 1), 2), reason: E2EE_NACK_TOO_LARGE },
    {
      name: "a chunk run that passes 16 MiB before its last chunk",
      msgs: () => e2eeSubmitMessages("f", 2, big(MAX_E2EE_STORED_BYTES + E2EE_CHUNK_PAYLOAD_BYTES), 3),
      reason: E2EE_NACK_TOO_LARGE,
    },
    {
      name: "a chunk run without its chunk 0",
      msgs: () => encodeE2eeChunks("f", 4, 2, 0, big(E2EE_CHUNK_PAYLOAD_BYTES * 3)).slice(1),
      reason: E2EE_NACK_TRANSFER_LOST,
    },
    {
      name: "a chunk run whose chunks disagree",
      msgs: () => {
        const run = encodeE2eeChunks("f", 5, 2, 0, big(E2EE_CHUNK_PAYLOAD_BYTES * 3));
        run[1] = encodeE2eeChunk({ fileId: "f", xferId: 5, kind: 3, seq: 0, index: 1, total: 3, payload: big(10) });
        return run;
      },
      reason: E2EE_NACK_TRANSFER_LOST,
    },
    {
      name: "a chunk with malformed indices",
      msgs: () => [encodeE2eeChunk({ fileId: "f", xferId: 6, kind: 2, seq: 0, index: 2, total: 2, payload: big(3) })],
      reason: E2EE_NACK_TRANSFER_LOST,
    },
  ];

  it.each(cases)("refuses $name exactly once, in order, and stores nothing", async ({ msgs, reason }) => {
    const a = await sock(w.owner.token);
    const fileId = `refuse-${Math.random().toString(36).slice(2)}`;
    const first = await barrier(a, fileId);
    // The cases are written for wire id "f"; each run gets a stream of its own.
    const run = msgs().map((m) => retarget(m, fileId));
    a.sendAll(run);
    const last = await barrier(a, fileId);
    const answers = [...a.got];
    // The refusal sits between the two acknowledgements: one answer per submit, in order.
    expect(answers.filter((g) => g.t === "nack")).toEqual([{ t: "nack", fileId, reason }]);
    expect(last).toBe(first + 1);
    const stored = await (await sock(w.member.token)).sub(fileId);
    expect(stored.frames.map((f) => f.seq)).toEqual([first, last]);
  });

  it("evicts the older of two transfers that together pass the 24 MiB budget and refuses it once", async () => {
    const a = await sock(w.owner.token);
    const frame = () => new Uint8Array(E2EE_CHUNK_PAYLOAD_BYTES * 16);
    const older = encodeE2eeChunks("budget-old", 21, 2, 0, frame());
    const newer = encodeE2eeChunks("budget-new", 22, 2, 0, frame());
    a.sendAll(older.slice(0, 15));
    a.sendAll(newer.slice(0, 14));
    a.sendAll(older.slice(15));
    a.sendAll(newer.slice(14));
    expect(await a.next("nack")).toEqual({ t: "nack", fileId: "budget-old", reason: E2EE_NACK_TRANSFER_LOST });
    expect(await a.next("ack")).toEqual({ t: "ack", fileId: "budget-new", seq: 1 });
    await barrier(a, "budget-old");
    expect(a.got.filter((g) => g.t === "ack" || g.t === "nack")).toEqual([]);
  });

  it("takes a resent run after a lost transfer", async () => {
    const a = await sock(w.owner.token);
    const data = rnd(E2EE_CHUNK_PAYLOAD_BYTES + 10);
    const run = encodeE2eeChunks("resend", 11, 2, 0, data);
    a.send(run[1]);
    expect(await a.next("nack")).toMatchObject({ reason: E2EE_NACK_TRANSFER_LOST });
    a.sendAll(run);
    expect((await a.next("ack")).seq).toBe(1);
    expect(a.got).toEqual([]);
  });
});

/** Replaces the wire id of a test message with `fileId` (re-encoding by kind). */
function retarget(m: Uint8Array, fileId: string): Uint8Array {
  if (messageKind(m) === MSG_E2EE_CHUNK) return encodeE2eeChunk({ ...readE2eeChunk(m), fileId });
  const s = readE2eeSubmit(m);
  return encodeE2eeSubmit(fileId, s.kind, s.ciphertext);
}

describe("who may connect", () => {
  it.each([
    { name: "no token", token: () => "", status: 401 },
    { name: "an unknown token", token: () => "not-a-token", status: 401 },
    { name: "a person outside the workspace", token: () => w.outsider.token, status: 403 },
  ])("refuses $name with $status", async ({ token, status }) => {
    await expect(connect(wsUrl(h, w.ws, token()))).rejects.toMatchObject({ status });
  });

  it("refuses a workspace that does not exist like one the caller is not in", async () => {
    await expect(connect(wsUrl(h, "w_nope", w.owner.token))).rejects.toMatchObject({ status: 403 });
  });

  it("refuses a seat on another workspace and a revoked seat, and closes the revoked seat's live socket", async () => {
    const seat = await mintSeat(h, w);
    const live = await sock(seat.token);
    expect(await live.sub("seat-doc")).toEqual({ frames: [], synced: 0 });
    const elsewhere = await world(h);
    await expect(connect(wsUrl(h, elsewhere.ws, seat.token))).rejects.toMatchObject({ status: 403 });
    const r = await h.call(w.owner.token, "DELETE", `/api/workspaces/${w.ws}/agent-seats/${seat.id}`);
    expect(r.status).toBe(200);
    expect((await live.closed).code).toBe(1008);
    await expect(connect(wsUrl(h, w.ws, seat.token))).rejects.toMatchObject({ status: 401 });
  });

  it.each([
    {
      name: "its person is removed from the workspace",
      act: (x: World) => h.call(x.owner.token, "DELETE", `/api/workspaces/${x.ws}/people/${encodeURIComponent(`member-${x.tag}@example.com`)}`),
    },
    {
      name: "its session is revoked",
      act: async (x: World) => {
        const [session] = (await h.call(x.member.token, "GET", "/api/auth/list-sessions")).json;
        return h.call(x.member.token, "POST", "/api/auth/revoke-session", { token: session.token });
      },
    },
    { name: "the workspace is deleted", act: (x: World) => h.call(x.owner.token, "DELETE", `/api/workspaces/${x.ws}`) },
  ])("closes a live socket when $name", async ({ act }) => {
    const x = await world(h);
    const live = await sock(x.member.token, x.ws);
    await live.sub("doc");
    expect((await act(x)).status).toBe(200);
    expect((await live.closed).code).toBe(1008);
    await expect(connect(wsUrl(h, x.ws, x.member.token))).rejects.toHaveProperty("status");
  });

  it("closes with 4405 while sync is disabled, at connect and for live sockets", async () => {
    const other = await world(h);
    const live = await sock(other.owner.token, other.ws);
    const db = h.running.app.db;
    db.prepare("UPDATE workspaces SET sync_disabled = 1 WHERE id = ?").run(other.ws);
    h.running.app.events.emit("sync-disabled", { workspaceId: other.ws, disabled: true });
    expect((await live.closed).code).toBe(SYNC_DISABLED_CLOSE_CODE);
    const again = await sock(other.owner.token, other.ws);
    expect(await again.closed).toEqual({ code: SYNC_DISABLED_CLOSE_CODE, reason: "sync was disabled for this workspace" });
  });

  it("keeps a workspace's frames away from members of another", async () => {
    const other = await world(h);
    const a = await sock(w.owner.token);
    await barrier(a, "shared-name");
    const b = await sock(other.owner.token, other.ws);
    expect(await b.sub("shared-name")).toEqual({ frames: [], synced: 0 });
  });
});

describe("locked scopes", () => {
  it("delivers a locked scope's frames only to its members and refuses others' submits", async () => {
    const scope = "ab".repeat(16);
    const fileId = `s.${scope}.00000000-0000-4000-8000-000000000001`;
    const r = await h.call(w.owner.token, "PUT", `/api/workspaces/${w.ws}/scopes/${scope}`, { locked: true, members: [w.owner.id] });
    expect(r.status).toBe(200);
    const a = await sock(w.owner.token);
    const b = await sock(w.member.token);
    await a.sub(fileId);
    expect(await b.sub(fileId)).toEqual({ frames: [], synced: 0 });
    const seq = await barrier(a, fileId);
    b.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, rnd(4)));
    expect(await b.next("nack")).toEqual({ t: "nack", fileId, reason: E2EE_NACK_FORBIDDEN });
    b.send(encodeE2eeAwareness(fileId, rnd(4)));
    await barrier(b, "unscoped");
    expect(b.got.filter((g) => g.t === "deliver")).toEqual([]);
    expect(a.got.filter((g) => g.t === "file-awareness")).toEqual([]);

    // Unlocking opens the stream to everyone from then on.
    await h.call(w.owner.token, "PUT", `/api/workspaces/${w.ws}/scopes/${scope}`, { locked: false });
    expect((await (await sock(w.member.token)).sub(fileId)).frames.map((f) => f.seq)).toEqual([seq]);
  });
});

describe("stopping the service", () => {
  it("closes its sockets with 1001 instead of waiting for them", async () => {
    const own = await startHarness();
    const x = await world(own);
    const live = await connect(wsUrl(own, x.ws, x.owner.token));
    await live.sub("doc");
    await own.close();
    expect(await live.closed).toEqual({ code: 1001, reason: "service stopping" });
  });
});
