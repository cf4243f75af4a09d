#!/usr/bin/env node
// Start-up benchmark: process start -> first contentful paint of the client,
// under Xvfb, for the real program and, as the baseline measured in the same
// run, for a bare WebKitGTK window loading one static page. Both are started
// the same way (by WebKitWebDriver, with a fresh HOME each run), so the
// driver's own cost is in both figures. Beside the paint it reports when the
// program's first screen (sign-in, or a workspace) is interactive: its
// button or sidebar is there and enabled and the page answers a script.
//
//   node tests/bench/startup/run.mjs [--runs N] [--against PROGRAM]
//
// --against runs a second build of the program (for example one made from
// another commit) in the same alternation, and prints both beside each other.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { buildBare } from "../../e2e/lib/bare.mjs";
import { isolatedEnv } from "../../e2e/lib/launch.mjs";
import { REPO, TOVRIN, haveTovrin } from "../../e2e/lib/paths.mjs";
import { waitFor } from "../../e2e/lib/proc.mjs";
import { Session, startDriver } from "../../e2e/lib/webdriver.mjs";
import { startXvfb } from "../../e2e/lib/xvfb.mjs";
import { descendants, pssMiB } from "../lib/memory.mjs";

const argv = process.argv.slice(2);
const runs = Number(argv[argv.indexOf("--runs") + 1] || 0) || 5;
const against = argv.includes("--against") ? argv[argv.indexOf("--against") + 1] : null;

// The first screen of the program: the sign-in button, enabled, or a workspace's sidebar.
const FIRST_SCREEN = ".tq-signin-button:not([disabled]), .tq-sidebar";

async function once(display, binary, args, { interactive = false, frames = false } = {}) {
  const home = mkdtempSync(join(tmpdir(), "tq-bench-home-"));
  const driver = await startDriver({ env: isolatedEnv(home, display) });
  let session;
  try {
    const t0 = Date.now();
    session = await Session.create(driver.base, { binary, args });
    // timeOrigin is wall-clock milliseconds, comparable with Date.now() here.
    const paint = await waitFor(
      () =>
        session.exec(`const p = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
                      return p ? performance.timeOrigin + p.startTime : null;`),
      { timeout: 30_000, interval: 50, what: "first contentful paint" },
    );
    if (!interactive) {
      const memory = pssMiB(descendants(driver.child.proc.pid));
      if (!frames) return { paint: paint - t0, memory };
      const times = await waitFor(() => session.exec(`const f = window.__benchFrames; return f && f.length >= 2 ? f : null;`), {
        timeout: 30_000,
        interval: 20,
        what: "the bare page's second frame",
      });
      return { paint: paint - t0, secondFrame: times[1] - t0, memory };
    }
    // Polled: the figure is late by up to one interval plus a driver round trip.
    const ready = await waitFor(
      () =>
        session.exec(`return document.querySelector(arguments[0]) ? performance.timeOrigin + performance.now() : null;`, FIRST_SCREEN),
      { timeout: 30_000, interval: 20, what: "the first screen" },
    );
    // The browser and its WebKit processes all run below the driver.
    const memory = pssMiB(descendants(driver.child.proc.pid));
    return { paint: paint - t0, interactive: ready - t0, memory };
  } finally {
    await session?.quit();
    await driver.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  const median = s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
  return { median, min: s[0], max: s[s.length - 1] };
}

async function main() {
  if (!haveTovrin()) {
    console.error(`startup bench: ${TOVRIN} is missing; build the program first`);
    process.exit(1);
  }
  const bare = buildBare();
  const page = pathToFileURL(join(REPO, "tests", "bench", "startup", "page.html")).href;
  const xvfb = await startXvfb();
  const results = { tovrin: [], bare: [], bareSecond: [], interactive: [], tovrinMemory: [], bareMemory: [], other: [], otherInteractive: [] };
  try {
    // One warm-up of each (page cache of the binaries and libraries), then
    // alternate so that drift on the machine hits both alike.
    await once(xvfb.display, TOVRIN, ["--automation"]);
    if (against) await once(xvfb.display, against, ["--automation"]);
    await once(xvfb.display, bare, ["--automation", page]);
    for (let i = 0; i < runs; i++) {
      const t = await once(xvfb.display, TOVRIN, ["--automation"], { interactive: true });
      results.tovrin.push(t.paint);
      results.interactive.push(t.interactive);
      results.tovrinMemory.push(t.memory);
      if (against) {
        const o = await once(xvfb.display, against, ["--automation"], { interactive: true });
        results.other.push(o.paint);
        results.otherInteractive.push(o.interactive);
      }
      const b = await once(xvfb.display, bare, ["--automation", page], { frames: true });
      results.bare.push(b.paint);
      results.bareSecond.push(b.secondFrame);
      results.bareMemory.push(b.memory);
    }
  } finally {
    await xvfb.stop();
  }
  const t = stats(results.tovrin);
  const b = stats(results.bare);
  const f = (v) => `${v.toFixed(0).padStart(5)} ms`;
  console.log(`startup: process start -> first contentful paint under Xvfb, ${runs} runs each (median, min..max)`);
  console.log(`  tovrin               ${f(t.median)}   ${t.min.toFixed(0)}..${t.max.toFixed(0)}`);
  console.log(`  bare WebKitGTK page  ${f(b.median)}   ${b.min.toFixed(0)}..${b.max.toFixed(0)}`);
  console.log(`  ratio tovrin / bare  ${(t.median / b.median).toFixed(2)}`);
  // WebKit stamps the bare page's paint in its first frame; the next frame
  // waits until that one is composited into the window, which the first time
  // (the compositor's set-up) takes a while. The program's first frame is its
  // boot page's background, not yet contentful, so its contentful paint comes
  // after that wait: this is where the bare page's content is on screen.
  const s2 = stats(results.bareSecond);
  console.log(`  bare page's second frame (its first one composited) ${f(s2.median)}   ${s2.min.toFixed(0)}..${s2.max.toFixed(0)}   ratio tovrin paint / it ${(t.median / s2.median).toFixed(2)}`);
  const r = stats(results.interactive);
  const tm = stats(results.tovrinMemory);
  const bm = stats(results.bareMemory);
  console.log(`  memory (PSS of all processes) tovrin ${tm.median.toFixed(0)} MiB at its first screen, bare ${bm.median.toFixed(0)} MiB after paint, ratio ${(tm.median / bm.median).toFixed(2)}`);
  console.log(`  tovrin first screen interactive ${f(r.median)}   ${r.min.toFixed(0)}..${r.max.toFixed(0)}   ratio to bare paint ${(r.median / b.median).toFixed(2)}`);
  if (against) {
    const o = stats(results.other);
    const oi = stats(results.otherInteractive);
    console.log(`  --against ${against}`);
    console.log(`    first contentful paint ${f(o.median)}   ${o.min.toFixed(0)}..${o.max.toFixed(0)}   ratio tovrin / it ${(t.median / o.median).toFixed(2)}`);
    console.log(`    first screen interactive ${f(oi.median)}   ${oi.min.toFixed(0)}..${oi.max.toFixed(0)}   ratio tovrin / it ${(r.median / oi.median).toFixed(2)}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
