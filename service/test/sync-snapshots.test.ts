// Snapshots as a starting point: the relay asks a live subscriber for one once
// a document holds enough frames since its newest, and a catch-up from below
// what the answer holds starts at it instead of replaying every frame.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import * as Y from "yjs";
import type { Running } from "../src/server.ts";
import { allModules } from "../src/modules.ts";
import { registerSync, syncOf } from "../src/sync/index.ts";
import { DEFAULT_LIMITS } from "../src/sync/relay.ts";
import { startHarness, type Harness } from "./harness.ts";
import { connect, rnd, world, wsUrl, type Client, type World } from "./sync-fixture.ts";
import { E2EE_KIND_SNAPSHOT_SIGNED, E2EE_KIND_UPDATE_SIGNED, encodeE2eeSubmit, workspaceWireId } from "../../src/shared/sync-protocol.ts";
import { SYNC_HISTORY_RETENTION_MS } from "../../src/shared/limits.ts";
import { generateIdentity, initCrypto, newSymmetricKey, toBase64 } from "../../src/shared/crypto.ts";
import { HeadlessHub } from "../../src/cli/headless-hub.ts";
import { makeHttp } from "../../src/cli/http.ts";

const EVERY = 5;
let h: Harness;
let w: World;
const open: Client[] = [];

beforeAll(async () => {
  const modules = allModules().map((m) =>
    m === registerSync ? (app: Running["app"]) => registerSync(app, { ...DEFAULT_LIMITS, snapshotFrames: EVERY, snapshotIntervalMs: 0 }) : m,
  );
  h = await startHarness({}, modules);
  w = await world(h);
});

afterAll(async () => {
  for (const c of open) c.ws.terminate();
  await h.close();
});

async function sock(token: string): Promise<Client> {
  const c = await connect(wsUrl(h, w.ws, token));
  open.push(c);
  return c;
}

async function submit(c: Client, wireId: string, kind = E2EE_KIND_UPDATE_SIGNED): Promise<number> {
  c.send(encodeE2eeSubmit(wireId, kind, rnd(16)));
  return (await c.next("ack", (g) => g.fileId === wireId)).seq;
}

const seqsFrom = async (wireId: string, sinceSeq: number) => {
  const r = await (await sock(w.member.token)).sub(wireId, sinceSeq);
  return { seqs: r.frames.map((f) => f.seq), synced: r.synced };
};

describe("snapshots as a starting point", () => {
  // The workspace document's wire id begins with a NUL character: it must fare as any other.
  it.each([
    ["a file document", "doc-counted"],
    ["the workspace document", () => workspaceWireId(w.ws)],
  ])("asks a live submitter for a snapshot after %s's frames pass the count, and starts a catch-up at its answer", async (_n, id) => {
    const wireId = typeof id === "function" ? id() : id;
    const a = await sock(w.owner.token);
    const b = await sock(w.member.token);
    await a.sub(wireId);
    await b.sub(wireId);
    for (let i = 1; i < EVERY; i++) expect(await submit(a, wireId)).toBe(i);
    expect(a.got.filter((g) => g.t === "snapshot-req")).toEqual([]);
    expect(await submit(a, wireId)).toBe(EVERY);
    expect(await a.next("snapshot-req")).toEqual({ t: "snapshot-req", fileId: wireId });
    // A change from elsewhere reaches the asked client after the request: its
    // answer cannot hold it, so a fresh device must still be sent it.
    const concurrent = await submit(b, wireId);
    await a.next("deliver", (g) => g.seq === concurrent);
    const snapshot = await submit(a, wireId, E2EE_KIND_SNAPSHOT_SIGNED);
    const after = await submit(a, wireId);
    expect([concurrent, snapshot, after]).toEqual([EVERY + 1, EVERY + 2, EVERY + 3]);

    // From below what the answer covers, the answer comes first, numbered
    // with the seq it covers, and is not sent again in its place.
    const cases: [number, number[]][] = [
      [0, [EVERY, concurrent, after]],
      [2, [EVERY, concurrent, after]],
      [EVERY, [concurrent, snapshot, after]],
      [concurrent, [snapshot, after]],
      [snapshot, [after]],
    ];
    for (const [since, seqs] of cases) expect([since, await seqsFrom(wireId, since)]).toEqual([since, { seqs, synced: after }]);
    const first = (await (await sock(w.member.token)).sub(wireId, 0)).frames[0];
    expect(first.kind).toBe(E2EE_KIND_SNAPSHOT_SIGNED);
    // History keeps every frame.
    const hist = await h.call(w.member.token, "GET", `/api/workspaces/${w.ws}/history/${encodeURIComponent(wireId)}`);
    if (typeof id === "string") expect(hist.json.frames.map((f: { seq: number }) => f.seq)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });

  it("gives a fresh device the answer before the frames that build on it, so none waits for what came before it", async () => {
    const wireId = "doc-causal";
    const a = await sock(w.owner.token);
    await a.sub(wireId);
    const doc = new Y.Doc();
    const text = doc.getText("t");
    const edit = async (s: string) => {
      const before = Y.encodeStateVector(doc);
      text.insert(text.length, s);
      a.send(encodeE2eeSubmit(wireId, E2EE_KIND_UPDATE_SIGNED, Y.encodeStateAsUpdate(doc, before)));
      await a.next("ack", (g) => g.fileId === wireId);
    };
    for (let i = 0; i < EVERY; i++) await edit(`${i}`);
    await a.next("snapshot-req");
    // The writer goes on typing before it answers; its answer holds those edits too.
    await edit("x");
    await edit("y");
    a.send(encodeE2eeSubmit(wireId, E2EE_KIND_SNAPSHOT_SIGNED, Y.encodeStateAsUpdate(doc)));
    await a.next("ack", (g) => g.fileId === wireId);
    await edit("z");

    const fresh = new Y.Doc();
    const waiting: number[] = [];
    for (const f of (await (await sock(w.member.token)).sub(wireId, 0)).frames) {
      Y.applyUpdate(fresh, f.data);
      if (fresh.store.pendingStructs) waiting.push(f.seq);
    }
    expect(waiting).toEqual([]);
    expect(fresh.getText("t").toString()).toBe(text.toString());
  });

  it("takes no snapshot nobody asked for, nor one from a submitter that never subscribed, as a starting point", async () => {
    const wireId = "doc-unasked";
    const outsider = await sock(w.owner.token);
    // Not subscribed: never asked, whatever it sends.
    for (let i = 1; i <= EVERY + 1; i++) await submit(outsider, wireId);
    expect(outsider.got.filter((g) => g.t === "snapshot-req")).toEqual([]);
    await submit(outsider, wireId, E2EE_KIND_SNAPSHOT_SIGNED);
    // Subscribed, but the snapshot comes of its own accord.
    const a = await sock(w.owner.token);
    await a.sub(wireId);
    await submit(a, wireId, E2EE_KIND_SNAPSHOT_SIGNED);
    await submit(a, wireId);
    expect(await seqsFrom(wireId, 0)).toEqual({ seqs: [1, 2, 3, 4, 5, 6, 7, 8, 9], synced: 9 });
  });

  it("asks again after a new subscription only for a snapshot made after it", async () => {
    // A client that subscribes anew while asked sends its catch-up first;
    // a snapshot in that catch-up is no answer to the earlier request.
    const wireId = "doc-resub";
    const a = await sock(w.owner.token);
    await a.sub(wireId);
    for (let i = 1; i <= EVERY; i++) await submit(a, wireId);
    await a.next("snapshot-req");
    await a.sub(wireId, EVERY);
    await submit(a, wireId, E2EE_KIND_SNAPSHOT_SIGNED);
    expect((await seqsFrom(wireId, 0)).seqs).toEqual([1, 2, 3, 4, 5, 6]);
  });

  it("asks again when no answer came, and takes the answer for what the first request covered", async () => {
    const wireId = "doc-ask-again";
    const a = await sock(w.owner.token);
    await a.sub(wireId);
    for (let i = 1; i <= EVERY; i++) await submit(a, wireId);
    await a.next("snapshot-req");
    // No answer; more changes.
    for (let i = 1; i <= 2; i++) await submit(a, wireId);
    await a.next("snapshot-req");
    const answer = await submit(a, wireId, E2EE_KIND_SNAPSHOT_SIGNED);
    expect((await seqsFrom(wireId, 0)).seqs).toEqual([EVERY, EVERY + 1, EVERY + 2]);
    expect(answer).toBe(EVERY + 3);
  });

  it("keeps one answered snapshot per document: a new answer drops the one it replaces, and every update stays", async () => {
    const wireId = "doc-twice";
    const a = await sock(w.owner.token);
    await a.sub(wireId);
    const answers: number[] = [];
    for (let round = 0; round < 2; round++) {
      for (let i = 0; i < EVERY; i++) await submit(a, wireId);
      await a.next("snapshot-req");
      answers.push(await submit(a, wireId, E2EE_KIND_SNAPSHOT_SIGNED));
    }
    expect(answers).toEqual([EVERY + 1, 2 * EVERY + 2]);
    const kept = await h.call(w.member.token, "GET", `/api/workspaces/${w.ws}/history/${wireId}`);
    const seqs = Array.from({ length: 2 * EVERY + 2 }, (_, i) => i + 1).filter((n) => n !== answers[0]);
    expect(kept.json.frames.map((f: { seq: number }) => f.seq)).toEqual(seqs);
    expect(await seqsFrom(wireId, 0)).toEqual({ seqs: [answers[1] - 1], synced: answers[1] });
  });

  it("starts from nothing once the snapshot it started from is no longer stored", async () => {
    const { store } = syncOf.get(h.running.app)!;
    const old = Date.now() - SYNC_HISTORY_RETENTION_MS - 60_000;
    const put = (kind: number, at = old) => store.appendAll([{ workspaceId: w.ws, wireId: "doc-pruned", kind, data: rnd(4) }], at)[0].seq;
    put(E2EE_KIND_UPDATE_SIGNED);
    put(E2EE_KIND_UPDATE_SIGNED);
    const base = put(E2EE_KIND_SNAPSHOT_SIGNED);
    store.setBase(w.ws, "doc-pruned", base, 2);
    expect(store.base(w.ws, "doc-pruned")?.covers ?? 0).toBe(2);
    put(E2EE_KIND_UPDATE_SIGNED, Date.now());
    // A newer snapshot that nobody asked for lets the old one be pruned.
    put(E2EE_KIND_SNAPSHOT_SIGNED, Date.now());
    store.prune();
    expect(store.base(w.ws, "doc-pruned")?.covers ?? 0).toBe(0);
    expect(await seqsFrom("doc-pruned", 0)).toEqual({ seqs: [4, 5], synced: 5 });
  });
});

describe("with the seats' sync client on both ends", () => {
  it("is answered by the client, and a fresh client that starts at the answer ends with the whole workspace", async () => {
    await initCrypto();
    const key = newSymmetricKey();
    const author = generateIdentity();
    const trusted = new Set([toBase64(author.sign.publicKey)]);
    const hub = (token: string) =>
      HeadlessHub.open({ http: makeHttp({ api: h.url, token }), workspaceId: w.ws, socketToken: token, key, author, trustedSignKeys: trusted });
    const { store } = syncOf.get(h.running.app)!;
    const meta = workspaceWireId(w.ws);
    const writer = await hub(w.owner.token);
    const texts = new Map(Array.from({ length: 4 * EVERY }, (_, i) => [`notes/n${i}.md`, `note ${i}`]));
    for (const [path, text] of texts) await writer.files.writeFile(path, text);
    await writer.flush();
    // Every file added an entry to the workspace document; the writer was asked and answered.
    await expect.poll(() => store.base(w.ws, meta)?.covers ?? 0).toBeGreaterThan(EVERY);
    await writer.close();

    const fresh = await hub(w.member.token);
    try {
      expect(fresh.failures).toEqual([]);
      for (const [path, text] of texts) expect([path, await fresh.files.readFile(path)]).toEqual([path, text]);
      expect(fresh.listPaths().filter((p) => p.startsWith("notes/")).sort()).toEqual([...texts.keys()].sort());
    } finally {
      await fresh.close();
    }
  });
});
