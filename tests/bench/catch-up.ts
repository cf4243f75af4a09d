// A fresh device's catch-up of a large workspace document over the real
// relay on loopback, against the same history on a relay that never asks for
// a snapshot (every frame ever made replayed), in the same run.
//
// A writer makes N changes to the workspace document (a file entry each, as
// creating N files does), one signed frame per change, and answers the
// relay's snapshot requests as the sync client does. Then a device that holds
// nothing subscribes from seq 0: it opens, verifies and applies every frame it
// is sent, and its document must equal the writer's.
// Run with: node tests/bench/catch-up.mjs [--frames 20000] [--rounds 3]

import { parseArgs } from "node:util";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { randomUUID } from "node:crypto";
import WebSocket from "ws";
import * as Y from "yjs";
import { generateIdentity, initCrypto, newSymmetricKey, toBase64, type Identity } from "../../src/shared/crypto";
import { applyE2eeDeliver, e2eeSnapshotMessages, e2eeUpdateMessages, type FrameTrust } from "../../src/shared/e2ee-protocol";
import {
  ChunkAssembler,
  MSG_E2EE_ACK,
  MSG_E2EE_CHUNK,
  MSG_E2EE_DELIVER,
  MSG_E2EE_NACK,
  MSG_E2EE_SNAPSHOT_REQ,
  MSG_E2EE_SYNCED,
  encodeE2eeSub,
  messageKind,
  readE2eeChunk,
  readE2eeDeliver,
  readE2eeSynced,
  workspaceWireId,
  type E2eeDeliver,
} from "../../src/shared/sync-protocol";
import type { RelayLimits } from "../../service/src/sync/relay";
import type { Running } from "../../service/src/server";
import type { Harness } from "../../service/test/harness";

// The service runs from its own sources under Node's type stripping, as it
// does in production (its password workers find their modules by path): only
// the client side of this benchmark is bundled.
const root = (globalThis as { benchRoot?: string }).benchRoot ?? process.cwd();
const load = (path: string) => import(pathToFileURL(join(root, path)).href);
const { allModules } = await load("service/src/modules.ts");
const { registerSync } = await load("service/src/sync/index.ts");
const { DEFAULT_LIMITS } = await load("service/src/sync/relay.ts");
const { startHarness } = await load("service/test/harness.ts");
const { world, wsUrl } = await load("service/test/sync-fixture.ts");

const { values } = parseArgs({ options: { frames: { type: "string", default: "20000" }, rounds: { type: "string", default: "3" } } });
const FRAMES = Number(values.frames);
const ROUNDS = Number(values.rounds);
const WINDOW = 64;

await initCrypto();
const key = newSymmetricKey();
const author: Identity = generateIdentity();
const trust: FrameTrust = { trustedSignKeys: new Set([toBase64(author.sign.publicKey)]) };

function open(url: string): Promise<WebSocket> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
    ws.binaryType = "nodebuffer";
    ws.once("open", () => resolve(ws));
    ws.once("error", reject);
  });
}

/** Makes FRAMES changes as one writer would, answering snapshot requests; gives the writer's document. */
async function fill(url: string, wireId: string): Promise<{ doc: Y.Doc; snapshots: number }> {
  const ws = await open(url);
  const doc = new Y.Doc();
  let xfer = 0;
  let unacked = 0;
  let snapshots = 0;
  let wake: (() => void) | null = null;
  let synced!: () => void;
  const ready = new Promise<void>((r) => (synced = r));
  ws.on("message", (data: Buffer) => {
    const m = new Uint8Array(data);
    switch (messageKind(m)) {
      case MSG_E2EE_SYNCED:
        return synced();
      case MSG_E2EE_ACK:
        unacked--;
        wake?.();
        return;
      case MSG_E2EE_NACK:
        throw new Error("the relay refused a frame");
      case MSG_E2EE_SNAPSHOT_REQ:
        snapshots++;
        unacked++;
        for (const msg of e2eeSnapshotMessages(key, wireId, Y.encodeStateAsUpdate(doc), author, ++xfer)) ws.send(msg);
        return;
    }
  });
  ws.send(encodeE2eeSub(wireId, 0));
  await ready;
  doc.on("update", (update: Uint8Array) => {
    unacked++;
    for (const msg of e2eeUpdateMessages(key, wireId, update, author, ++xfer)) ws.send(msg);
  });
  const files = doc.getMap("fileMeta");
  for (let i = 0; i < FRAMES; i++) {
    while (unacked >= WINDOW) await new Promise<void>((r) => (wake = r));
    files.set(`notes/note-${i}.md`, { size: 20 + (i % 50), fileId: randomUUID() });
  }
  while (unacked > 0) await new Promise<void>((r) => (wake = r));
  ws.close();
  return { doc, snapshots };
}

interface CatchUp {
  ms: number;
  frames: number;
  snapshots: number;
  bytes: number;
  doc: Y.Doc;
}

/** A device with nothing: subscribe from 0, open and verify every frame, until SYNCED. */
async function catchUp(url: string, wireId: string): Promise<CatchUp> {
  const ws = await open(url);
  const doc = new Y.Doc();
  const assembler = new ChunkAssembler();
  let frames = 0;
  let snapshots = 0;
  let bytes = 0;
  let chain = Promise.resolve();
  let failed = 0;
  const start = performance.now();
  const done = new Promise<number>((resolve) => {
    const apply = async (d: E2eeDeliver) => {
      const r = await applyE2eeDeliver(key, d, (id) => (id === wireId ? doc : null), trust);
      if (r.status !== "applied") failed++;
      frames++;
      bytes += d.ciphertext.length;
      if (d.kind === 3) snapshots++;
    };
    ws.on("message", (data: Buffer) => {
      const m = new Uint8Array(data);
      chain = chain.then(async () => {
        switch (messageKind(m)) {
          case MSG_E2EE_DELIVER:
            return apply(readE2eeDeliver(m));
          case MSG_E2EE_CHUNK: {
            const r = assembler.accept(readE2eeChunk(m));
            if (r.status === "complete") return apply({ fileId: r.fileId, kind: r.kind, seq: r.seq, ciphertext: r.ciphertext });
            if (r.status === "lost") throw new Error(`chunk run lost: ${r.reason}`);
            return;
          }
          case MSG_E2EE_SYNCED:
            if (readE2eeSynced(m).fileId === wireId) resolve(performance.now() - start);
            return;
        }
      });
    });
  });
  ws.send(encodeE2eeSub(wireId, 0));
  const ms = await done;
  ws.close();
  if (failed) throw new Error(`${failed} frames did not open`);
  return { ms, frames, snapshots, bytes, doc };
}

async function service(limits: Partial<RelayLimits>): Promise<Harness> {
  const modules = allModules().map((m: unknown) => (m === registerSync ? (app: Running["app"]) => registerSync(app, { ...DEFAULT_LIMITS, ...limits }) : m));
  return startHarness({}, modules);
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const setups = [
  { name: "snapshot past 1,000 frames", limits: {} },
  { name: "baseline: never asked", limits: { snapshotFrames: Infinity, snapshotBytes: Infinity } },
];
const runs = [];
for (const s of setups) {
  const h = await service(s.limits);
  const w = await world(h);
  const wireId = workspaceWireId(w.ws);
  const url = wsUrl(h, w.ws, w.owner.token);
  const t = performance.now();
  const written = await fill(url, wireId);
  const fillMs = performance.now() - t;
  runs.push({ ...s, h, url, wireId, written, fillMs, results: [] as CatchUp[] });
}
// Alternated round by round, so both see the same machine load.
for (let r = 0; r < ROUNDS; r++) {
  for (const run of runs) {
    const got = await catchUp(run.url, run.wireId);
    const want = run.written.doc.getMap("fileMeta");
    const have = got.doc.getMap("fileMeta");
    if (have.size !== want.size || !Y.equalSnapshots(Y.snapshot(got.doc), Y.snapshot(run.written.doc))) {
      throw new Error(`${run.name}: the fresh device's document differs from the writer's (${have.size} of ${want.size} entries)`);
    }
    run.results.push(got);
  }
}
console.log(`Fresh device's catch-up of a workspace document of ${FRAMES} changes (one frame each), median of ${ROUNDS}:`);
console.log(`${"".padEnd(28)} ${"frames sent".padStart(12)} ${"snapshots".padStart(10)} ${"MiB".padStart(7)} ${"catch-up ms".padStart(12)} ${"writer asked".padStart(13)}`);
for (const run of runs) {
  const last = run.results[run.results.length - 1];
  console.log(
    `${run.name.padEnd(28)} ${String(last.frames).padStart(12)} ${String(last.snapshots).padStart(10)} ${(last.bytes / 1048576).toFixed(1).padStart(7)} ${median(run.results.map((x) => x.ms)).toFixed(0).padStart(12)} ${String(run.written.snapshots).padStart(13)}`,
  );
}
const [ours, base] = runs;
console.log(`catch-up time, ours / baseline: ${(median(ours.results.map((x) => x.ms)) / median(base.results.map((x) => x.ms))).toFixed(2)}; frames verified, ours / baseline: ${(ours.results[0].frames / base.results[0].frames).toFixed(3)}`);
console.log(`(fill: ours ${(ours.fillMs / 1000).toFixed(1)} s, baseline ${(base.fillMs / 1000).toFixed(1)} s)`);
for (const run of runs) await run.h.close();
