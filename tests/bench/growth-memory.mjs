#!/usr/bin/env node
// How the program's memory grows with the workspace: the real program signed
// in with the service (as the end-to-end tests run it) on its workspace
// "Notes", which a second device fills with small text files, 1,000 and then
// 10,000 of them. At each size, once every file is on this device's disk, the
// proportional set size of the program and all its WebKit processes, beside
// a bare WebKitGTK window (tests/bench/startup/bare-webkit.c) measured in the
// same run; and the growth per file from the empty workspace. Beside each
// drain, the engine's own drain of as many files in the same run
// (disk-mirror.mjs --files N, the floor), and the goals: a drain within twice
// the engine's, at most 20 KiB per file, at most 512 descriptors in any one
// process.
//
//   node tests/bench/growth-memory.mjs [--sizes 1000,10000,50000] [--no-floor] [--program-log FILE]
//
// Needs the build (build/desktop/tovrin, or TQ_TOVRIN_BIN) and the end-to-end
// tools (Xvfb, WebKitWebDriver, the compiler for the bare window).
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { buildBare } from "../e2e/lib/bare.mjs";
import { launch } from "../e2e/lib/launch.mjs";
import { REPO } from "../e2e/lib/paths.mjs";
import { startSignedIn } from "../e2e/lib/person.mjs";
import { waitFor } from "../e2e/lib/proc.mjs";
import { countFiles, descendants, openFiles, pssByName, pssMiB, quiet } from "./lib/memory.mjs";

const at = process.argv.indexOf("--sizes");
const sizes = (at === -1 ? "1000,10000" : process.argv[at + 1]).split(",").map(Number);
if (sizes.some((n, i) => !Number.isInteger(n) || n < 1 || (i > 0 && n <= sizes[i - 1]))) throw new Error("--sizes takes growing whole numbers");
const withFloor = !process.argv.includes("--no-floor");

function textOf(file) {
  try {
    return readFileSync(file, "utf8");
  } catch {
    return null;
  }
}

// The second device writes tens of thousands of files in one Node process,
// holding each written document: a fresh machine's default heap is too small
// for 50,000. Raised here for the children, not in the program.
process.env.NODE_OPTIONS = [process.env.NODE_OPTIONS, "--max-old-space-size=8192"].filter(Boolean).join(" ");

/** The engine's drain of `n` files on its own (disk-mirror.mjs), in ms; null when it did not finish. */
function engineDrainMs(n) {
  const r = spawnSync(process.execPath, [join(REPO, "tests", "bench", "disk-mirror.mjs"), "--files", String(n)], {
    cwd: REPO,
    encoding: "utf8",
    maxBuffer: 64 * 1024 * 1024,
    timeout: Math.max(600_000, n * 200),
  });
  const m = /all files on disk\s+([\d.]+) ms/.exec(r.stdout ?? "");
  if (!m) {
    console.error(`engine drain of ${n} files did not finish:\n${(r.stdout ?? "").slice(-2000)}\n${(r.stderr ?? "").slice(-2000)}`);
    return null;
  }
  return Number(m[1]);
}

/**
 * The memory once it has settled: sampled every 500 ms until three samples
 * in a row lie within 2 % of each other (garbage collection and caches
 * settle after the work), or 30 s pass; the last of those samples.
 */
async function settledMiB(pids) {
  const samples = [];
  const deadline = Date.now() + 30_000;
  for (;;) {
    samples.push(pssMiB(pids()));
    const last = samples.slice(-3);
    if (last.length === 3 && Math.max(...last) - Math.min(...last) <= 0.02 * Math.max(...last)) return last[2];
    if (Date.now() > deadline) return samples[samples.length - 1];
    await new Promise((r) => setTimeout(r, 500));
  }
}

// The page's console on the program's output, shown when a size does not
// drain, and kept in a file while the run goes on with --program-log FILE.
process.env.TQ_SHELL_CONSOLE ??= "1";
const logAt = process.argv.indexOf("--program-log");
const programLog = logAt === -1 ? null : process.argv[logAt + 1];
const p = await startSignedIn({ tag: "growth-memory" });
let bare = null;
let stopped = false;
try {
  const folder = join(p.home, "Tovrin", "Notes", "bulk");
  const programPids = () => descendants(p.app().driver.child.proc.pid);
  if (programLog) setInterval(() => writeFileSync(programLog, p.app()?.output() ?? ""), 5000).unref();
  const page = pathToFileURL(join(REPO, "tests", "bench", "startup", "page.html")).href;
  bare = await launch({ binary: buildBare(), args: ["--automation", page], display: p.app().display });
  await waitFor(() => bare.session.exec(`return document.readyState === "complete" || null`), { timeout: 30_000, interval: 50, what: "the bare page" });
  const barePids = () => descendants(bare.driver.child.proc.pid);

  // Each open file document keeps a database of the page's storage open in
  // WebKit's network process, with its files: descriptors grow with the files.
  const split = () => {
    const pids = programPids();
    const fds = openFiles(pids);
    const byName = Object.entries(pssByName(pids))
      .filter(([, mib]) => mib >= 1)
      .map(([name, mib]) => `${name} ${mib.toFixed(0)}`)
      .join(", ");
    return { text: `${byName}; open file descriptors ${fds.open}, most in one process ${fds.most} (limit per process ${fds.limit})`, most: fds.most };
  };
  await quiet(programPids);
  const rows = [{ files: 0, program: await settledMiB(programPids), bare: await settledMiB(barePids), drainMs: 0, split: split() }];
  let have = 0;
  // A size the program does not drain ends the run, after the table of the sizes it did.
  let failure = null;
  for (const n of sizes) {
    const t = performance.now();
    const filling = p.secondDevice({ workspace: "Notes", writes: [], fill: { prefix: "bulk", from: have, to: n }, timeoutMs: 60_000 + n * 60 });
    // The drain starts at the last write, also when the click below outlasts the fill.
    let filledAt = null;
    void filling.then(() => (filledAt = performance.now()), () => undefined);
    // While the files arrive: open the first one of this size as a click on
    // it in the file tree would (a route change in the page), until its text
    // shows in the editor.
    let openMs = null;
    try {
      await waitFor(() => countFiles(folder) >= have + Math.min(50, n - have) || null, { timeout: 120_000, interval: 100, what: "the first files of this size" });
      const path = `bulk/p${Math.floor(have / 50)}/f${have}.md`;
      const t0 = performance.now();
      await p.h.page("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return true;", `/w/${p.ids.Notes}/f/${path}`);
      await waitFor(async () => (await p.h.page("return document.querySelector('.cm-content')?.textContent ?? ''")).startsWith(`note ${have}`) || null, {
        timeout: 30_000,
        interval: 20,
        what: `${path} open in the editor`,
      });
      openMs = performance.now() - t0;
    } catch (e) {
      console.error(`opening a file while the files arrive: ${e.message}`);
    }
    await filling;
    const written = filledAt - t;
    // Every file on this device's disk with its text: the program has read the whole list and drained each file.
    const unfilled = new Set(Array.from({ length: n - have }, (_, k) => have + k));
    const textsMissing = () => {
      for (const i of unfilled) if (textOf(join(folder, `p${Math.floor(i / 50)}`, `f${i}.md`)) === `note ${i}\n`) unfilled.delete(i);
      return unfilled.size;
    };
    try {
      // Counting first keeps the many reads of the texts to the end.
      await waitFor(() => (countFiles(folder) >= n && textsMissing() === 0) || null, { timeout: 60_000 + n * 150, interval: 250, what: `${n} files on disk with their text` });
    } catch (e) {
      const tail = (text) => text.split("\n").slice(-40).join("\n");
      failure = new Error(
        `${e.message} (${countFiles(folder)} there, ${unfilled.size} of them missing or without their text)\n--- the program's output (end) ---\n${tail(p.app().output())}\n--- the service's output (end) ---\n${tail(p.svc.child.output)}`,
      );
      break;
    }
    const drainMs = performance.now() - t - written;
    have = n;
    // Memory once the program has done what the files set off (its local
    // copies written, its collector run), and as it was at the last file.
    const atLastFile = await settledMiB(programPids);
    const quietMs = await quiet(programPids);
    rows.push({ files: n, program: await settledMiB(programPids), atLastFile, bare: await settledMiB(barePids), drainMs, split: split(), engineMs: null, openMs });
    const row = rows[rows.length - 1];
    console.log(
      `${n} files: drained in ${(drainMs / 1000).toFixed(1)} s, program ${row.atLastFile.toFixed(0)} MiB at the last file, ${row.program.toFixed(0)} MiB once quiet ${(quietMs / 1000).toFixed(0)} s later (${row.split.text})`,
    );
  }
  // The device holds every file now: started again, how long from the
  // workspace's route until its file tree lists the folder, and until a
  // click on the folder shows what it holds.
  let reopen = null;
  if (!failure && have > 0) {
    try {
      await p.restart();
      const t0 = performance.now();
      await p.h.page("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return true;", `/w/${p.ids.Notes}/shared`);
      const bulkRow = "[...document.querySelectorAll('.tq-shared-row.is-folder')].find((r) => r.querySelector('.tq-shared-name')?.textContent === 'bulk/')";
      await waitFor(() => p.h.page(`return !!${bulkRow}`), { timeout: 120_000, interval: 20, what: "the bulk folder in the file tree" });
      const listedMs = performance.now() - t0;
      await p.h.page(`${bulkRow}.click(); return true;`);
      await waitFor(() => p.h.page("return [...document.querySelectorAll('.tq-shared-name')].some((n) => n.textContent === 'p0/')"), { timeout: 60_000, interval: 20, what: "the bulk folder's rows" });
      reopen = { listedMs, openedMs: performance.now() - t0 };
      // What the files cost once the program holds them without having
      // just received them: the engine keeps the heap the drain's work left.
      await quiet(programPids);
      reopen.programMiB = await settledMiB(programPids);
    } catch (e) {
      console.error(`the file tree after a restart: ${e.message}`);
    }
  }
  // The floor, after the program's runs and with the program closed, so it
  // does not share the machine with them (started again, the program writes
  // every file once more).
  await bare?.stop();
  bare = null;
  await p.stop();
  stopped = true;
  if (withFloor) for (const r of rows.slice(1)) r.engineMs = engineDrainMs(r.files);

  const base = rows[0];
  console.log(`growth: memory (PSS of all processes) of the program with its workspace open, beside a bare WebKitGTK window`);
  console.log(`   files   program MiB   bare MiB   ratio   growth from empty, KiB per file   on disk after the writes   program MiB at the last file`);
  for (const r of rows) {
    const perFile = r.files ? (((r.program - base.program) * 1024) / r.files).toFixed(2) : "";
    const drain = r.files ? `${(r.drainMs / 1000).toFixed(1)} s` : "";
    console.log(
      `${String(r.files).padStart(8)} ${r.program.toFixed(0).padStart(13)} ${r.bare.toFixed(0).padStart(10)} ${(r.program / r.bare).toFixed(2).padStart(7)} ${perFile.padStart(33)} ${drain.padStart(26)} ${(r.atLastFile === undefined ? "" : r.atLastFile.toFixed(0)).padStart(30)}`,
    );
  }
  console.log("   program's processes, MiB:");
  for (const r of rows) console.log(`${String(r.files).padStart(8)}   ${r.split.text}`);
  console.log("   goals: drain within 2x the engine's own drain of as many files (the floor), growth at most 20 KiB per file, at most 512 descriptors in any process, a file opened within 1 s while the files arrive");
  console.log(`   files   drain s   engine-only drain s   ratio (goal <= 2)   KiB per file (goal <= 20)   most descriptors in one process (goal <= 512)   file opened in, ms (goal <= 1000)`);
  for (const r of rows.slice(1)) {
    const perFile = ((r.program - base.program) * 1024) / r.files;
    const engine = r.engineMs === null ? "n/a" : (r.engineMs / 1000).toFixed(1);
    const ratio = r.engineMs ? (r.drainMs / r.engineMs).toFixed(2) : "n/a";
    console.log(
      `${String(r.files).padStart(8)} ${(r.drainMs / 1000).toFixed(1).padStart(9)} ${engine.padStart(21)} ${ratio.padStart(19)} ${perFile.toFixed(2).padStart(27)} ${String(r.split.most).padStart(47)} ${(r.openMs === null ? "n/a" : r.openMs.toFixed(0)).padStart(35)}`,
    );
  }
  if (reopen) {
    console.log(
      `started again with ${have} files on this device: the file tree lists the folder ${reopen.listedMs.toFixed(0)} ms after the workspace's route, and shows its rows after a click at ${reopen.openedMs.toFixed(0)} ms (goal: interactive within 2000 ms)`,
    );
    if (reopen.programMiB !== undefined) {
      const perFile = ((reopen.programMiB - base.program) * 1024) / have;
      console.log(`   and once quiet the program takes ${reopen.programMiB.toFixed(0)} MiB, ${perFile.toFixed(2)} KiB per file beyond the empty workspace (${rows[rows.length - 1].program.toFixed(0)} MiB right after the drain)`);
    }
  }
  if (rows.length >= 3) {
    const a = rows[1];
    const b = rows[rows.length - 1];
    console.log(`ratio of the growth, ${b.files} / ${a.files} files: ${((b.program - base.program) / (a.program - base.program)).toFixed(1)} (${(b.files / a.files).toFixed(1)} is linear)`);
  }
  if (failure) throw failure;
} finally {
  await bare?.stop();
  if (!stopped) await p.stop();
}
