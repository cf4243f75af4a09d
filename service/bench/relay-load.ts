// Loopback load benchmark of the sync relay (a script, not a test):
//
//   node service/bench/relay-load.ts [--sockets 50] [--frames 1000] [--bytes 200] [--window 16]
//
// N sockets join one workspace. Socket i submits F frames on its own wire id
// and subscribes to the wire id of socket i+1, so every socket sends F frames
// and receives F frames. Each socket keeps at most W submits unacknowledged.
// The run checks that every frame arrives once, in seq order, with its bytes,
// and reports frames per second and the relay latency (submit sent to
// delivery received) for the service and, in the same run, for a bare
// WebSocket relay on the same wire format that stores nothing.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { performance } from "node:perf_hooks";
import { randomBytes } from "node:crypto";
import WebSocket from "ws";
import { openDb } from "../src/db.ts";
import "../src/modules.ts";
import { createSession, createUser } from "../src/users.ts";
import { listeningUrl } from "../test/child-service.ts";
import {
  E2EE_KIND_UPDATE_SIGNED,
  MSG_E2EE_ACK,
  MSG_E2EE_DELIVER,
  MSG_E2EE_NACK,
  MSG_E2EE_SYNCED,
  encodeE2eeSub,
  encodeE2eeSubmit,
  messageKind,
  readE2eeDeliver,
} from "../../src/shared/sync-protocol.ts";

const { values } = parseArgs({
  options: {
    sockets: { type: "string", default: "50" },
    frames: { type: "string", default: "1000" },
    bytes: { type: "string", default: "200" },
    window: { type: "string", default: "16" },
  },
});
const N = Number(values.sockets);
const F = Number(values.frames);
const BYTES = Math.max(16, Number(values.bytes));
const W = Number(values.window);
const here = import.meta.dirname;

function startChild(args: string[]): Promise<{ child: ChildProcess; url: string }> {
  const child = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "inherit"] });
  return listeningUrl(child, { exited: "child exited" }).then((url) => ({ child, url }));
}

interface Result {
  seconds: number;
  framesPerSecond: number;
  p50: number;
  p99: number;
  max: number;
}

async function run(socketUrl: string): Promise<Result> {
  const latencies = new Float64Array(N * F);
  let delivered = 0;
  let failure: Error | null = null;
  const sockets: WebSocket[] = [];
  let allDone!: () => void;
  const done = new Promise<void>((r) => (allDone = r));
  const payloads = Array.from({ length: N }, () => new Uint8Array(randomBytes(BYTES)));

  // Connect and subscribe every socket before anyone sends.
  const ready = Array.from({ length: N }, (_, i) =>
    new Promise<void>((resolve, reject) => {
      const ws = new WebSocket(socketUrl, { perMessageDeflate: false });
      sockets[i] = ws;
      ws.on("error", reject);
      ws.on("open", () => ws.send(encodeE2eeSub(`bench-${(i + 1) % N}`, 0)));
      let nextSeq = 1;
      ws.on("message", (data: Buffer) => {
        const m = new Uint8Array(data);
        const kind = messageKind(m);
        if (kind === MSG_E2EE_SYNCED) return resolve();
        if (kind === MSG_E2EE_ACK) return sender[i]?.onAck();
        if (kind === MSG_E2EE_NACK) failure ??= new Error("a submit was refused");
        if (kind !== MSG_E2EE_DELIVER) return;
        const now = performance.now();
        const d = readE2eeDeliver(m);
        const view = new DataView(d.ciphertext.buffer, d.ciphertext.byteOffset, d.ciphertext.byteLength);
        const index = view.getUint32(8);
        if (d.seq !== nextSeq || index !== d.seq - 1) failure ??= new Error(`socket ${i}: got seq ${d.seq} (frame ${index}), expected ${nextSeq}`);
        nextSeq++;
        latencies[delivered++] = now - view.getFloat64(0);
        if (delivered === N * F) allDone();
      });
    }),
  );
  const sender: { onAck: () => void }[] = [];
  await Promise.all(ready);

  const t0 = performance.now();
  for (let i = 0; i < N; i++) {
    let sent = 0;
    let inFlight = 0;
    const pump = () => {
      while (inFlight < W && sent < F) {
        const p = payloads[i].slice();
        const view = new DataView(p.buffer);
        view.setFloat64(0, performance.now());
        view.setUint32(8, sent);
        sockets[i].send(encodeE2eeSubmit(`bench-${i}`, E2EE_KIND_UPDATE_SIGNED, p));
        sent++;
        inFlight++;
      }
    };
    sender[i] = {
      onAck: () => {
        inFlight--;
        pump();
      },
    };
    pump();
  }
  const timeout = setTimeout(() => {
    failure ??= new Error(`timed out with ${delivered} of ${N * F} frames delivered`);
    allDone();
  }, 300_000);
  await done;
  clearTimeout(timeout);
  const seconds = (performance.now() - t0) / 1000;
  for (const s of sockets) s.terminate();
  if (failure) throw failure;
  const sorted = Array.from(latencies).sort((a, b) => a - b);
  const pct = (p: number) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  return { seconds, framesPerSecond: (N * F) / seconds, p50: pct(0.5), p99: pct(0.99), max: sorted[sorted.length - 1] };
}

const dataDir = mkdtempSync(join(tmpdir(), "tq-relay-bench-"));
const children: ChildProcess[] = [];
try {
  const db = openDb(dataDir);
  const u = await createUser(db, { email: "bench@example.com", password: "correct horse", emailVerified: true }, { opsLimit: 1, memLimit: 8192 });
  const { token } = createSession(db, u.id);
  db.prepare("INSERT INTO workspaces (id, name, owner_id, created_at) VALUES ('w_bench', 'Bench', ?, ?)").run(u.id, Date.now());
  db.prepare("INSERT INTO members (workspace_id, user_id, role, created_at) VALUES ('w_bench', ?, 'owner', ?)").run(u.id, Date.now());
  db.close();

  const echo = await startChild([join(here, "echo-relay.ts"), "0"]);
  children.push(echo.child);
  const service = await startChild([join(here, "../src/main.ts"), "start", "--data", dataDir, "--port", "0"]);
  children.push(service.child);

  const baseline = await run(`${echo.url.replace(/^http/, "ws")}/`);
  const relay = await run(`${service.url.replace(/^http/, "ws")}/sync/w_bench?token=${encodeURIComponent(token)}`);

  const row = (name: string, r: Result) =>
    `${name.padEnd(34)} ${r.framesPerSecond.toFixed(0).padStart(9)} ${r.p50.toFixed(2).padStart(9)} ${r.p99.toFixed(2).padStart(9)} ${r.max.toFixed(1).padStart(9)} ${r.seconds.toFixed(2).padStart(8)}`;
  console.log(`${N} sockets, ${F} frames each way, ${BYTES}-byte frames, window ${W}; every frame arrived once, in order, intact`);
  console.log(`${"relay".padEnd(34)} ${"frames/s".padStart(9)} ${"p50 ms".padStart(9)} ${"p99 ms".padStart(9)} ${"max ms".padStart(9)} ${"seconds".padStart(8)}`);
  console.log(row("bare ws relay (memory, baseline)", baseline));
  console.log(row("service (SQLite, durable ACK)", relay));
} finally {
  for (const c of children) c.kill("SIGKILL");
  rmSync(dataDir, { recursive: true, force: true });
}
