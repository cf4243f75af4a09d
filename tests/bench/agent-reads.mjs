#!/usr/bin/env node
// What an agent's reads of a whole workspace leave open: the real program
// signed in with the service (as the end-to-end tests run it) on its
// workspace "Notes", which a second device fills with small text files. Once
// every file is on this device's disk, an agent reads each of them once
// through the program's loopback server, one request after another, as `tq
// cat` does. Prints the open file descriptors of the program and all its
// WebKit processes (each open file document keeps a database of the page's
// storage open in WebKit's network process) and the proportional set size of
// each of those processes before the reads, the baseline of the same run, and
// once the reads have settled, with the time the reads took. The network
// process keeps the files of a database the page has opened once until the
// session ends (tests/bench/README.md), and the disk mirror has opened every
// file's before the reads: the descriptors show what stays open beyond that,
// the web process's memory what the page keeps of the documents it opened.
//
//   node tests/bench/agent-reads.mjs [--files 2000]
//
// Needs the build (build/desktop/tovrin, or TQ_TOVRIN_BIN) and the end-to-end
// tools (Xvfb, WebKitWebDriver).
import { readFileSync } from "node:fs";
import { request } from "node:http";
import { join } from "node:path";
import { startSignedIn } from "../e2e/lib/person.mjs";
import { waitFor } from "../e2e/lib/proc.mjs";
import { countFiles, descendants, openFiles, pssByName } from "./lib/memory.mjs";

const at = process.argv.indexOf("--files");
const n = at === -1 ? 2000 : Number(process.argv[at + 1]);
if (!Number.isInteger(n) || n < 1) throw new Error("--files takes a whole number");

/** One agent request on the loopback server, as the tools send it; resolves the answer's data. */
function call(endpoint, op, args) {
  const body = JSON.stringify({ op, args });
  return new Promise((resolve, reject) => {
    const req = request(endpoint.url, {
      method: "POST",
      agent: false,
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${endpoint.token}`, "Content-Length": Buffer.byteLength(body) },
    });
    req.on("response", (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const answer = JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}");
        if (res.statusCode !== 200) reject(new Error(`${op} ${JSON.stringify(args)}: ${res.statusCode} ${answer.error ?? ""}`));
        else resolve(answer.data);
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

/**
 * The descriptors and the memory once they have settled: three samples 500 ms
 * apart whose descriptors agree within 1 % and whose memory within 2 %, or the
 * last after 30 s.
 */
async function settled(pids) {
  const samples = [];
  const deadline = Date.now() + 30_000;
  const within = (xs, share) => Math.max(...xs) - Math.min(...xs) <= share * Math.max(...xs);
  for (;;) {
    const now = pids();
    const mib = pssByName(now);
    samples.push({ ...openFiles(now), mib, total: Object.values(mib).reduce((a, b) => a + b, 0) });
    const last = samples.slice(-3);
    if (last.length === 3 && within(last.map((s) => s.open), 0.01) && within(last.map((s) => s.total), 0.02)) return last[2];
    if (Date.now() > deadline) return samples[samples.length - 1];
    await new Promise((r) => setTimeout(r, 500));
  }
}

const pathOf = (i) => `bulk/p${Math.floor(i / 50)}/f${i}.md`;

const p = await startSignedIn({ tag: "agent-reads" });
try {
  const folder = join(p.home, "Tovrin", "Notes", "bulk");
  const programPids = () => descendants(p.app().driver.child.proc.pid);
  await p.secondDevice({ workspace: "Notes", writes: [], fill: { prefix: "bulk", from: 0, to: n }, timeoutMs: 60_000 + n * 60 });
  await waitFor(() => countFiles(folder) >= n || null, { timeout: 60_000 + n * 150, interval: 250, what: `${n} files on disk` });
  await p.app().session.evalPromise(`await window.__TQ_HOST__.invoke("tq_agent_enable"); return true;`);
  const endpoint = JSON.parse(readFileSync(join(p.home, ".tovrin", "agent.prod.json"), "utf8"));
  const before = await settled(programPids);

  const t = performance.now();
  for (let i = 0; i < n; i++) {
    const data = await call(endpoint, "read", { path: pathOf(i) });
    if (data?.content !== `note ${i}\n`) throw new Error(`${pathOf(i)} read as ${JSON.stringify(data?.content)}`);
  }
  const readMs = performance.now() - t;
  const after = await settled(programPids);

  console.log(`agent reads: ${n} files read once each through the loopback server, one after another`);
  console.log(`   reads took ${(readMs / 1000).toFixed(1)} s (${(readMs / n).toFixed(1)} ms per read)`);
  console.log("                                  open descriptors   most in one process   limit per process");
  const row = (label, d) => console.log(`${label.padEnd(34)}${String(d.open).padStart(16)}${String(d.most).padStart(22)}${String(d.limit).padStart(20)}`);
  row("before the reads (baseline)", before);
  row("after the reads, settled", after);
  console.log(`   growth: ${after.open - before.open} descriptors, ${((after.open - before.open) / n).toFixed(2)} per file read`);
  console.log("   memory (PSS, MiB) by process:");
  const names = [...new Set([...Object.keys(before.mib), ...Object.keys(after.mib)])].filter((k) => (before.mib[k] ?? 0) >= 1 || (after.mib[k] ?? 0) >= 1).sort();
  for (const k of names) {
    const a = before.mib[k] ?? 0;
    const b = after.mib[k] ?? 0;
    console.log(`${k.padEnd(34)}${a.toFixed(0).padStart(8)} before${b.toFixed(0).padStart(8)} after   growth ${(b - a).toFixed(1)} MiB, ${(((b - a) * 1024) / n).toFixed(2)} KiB per file read`);
  }
} finally {
  await p.stop();
}
