#!/usr/bin/env node
// What WebKit's network process keeps of a page's IndexedDB databases once the
// page has closed them: the real program signed in (as the end-to-end tests
// run it) opens N databases of its own origin, writes one value in each and
// closes every connection; the descriptors of the program's processes before,
// with the databases open, and at intervals after the close, beside the
// descriptors of the same processes before the databases were opened.
//
//   node tests/bench/storage-descriptors.mjs [--databases 200]
import { startSignedIn } from "../e2e/lib/person.mjs";
import { descendants, openFiles } from "./lib/memory.mjs";

const at = process.argv.indexOf("--databases");
const N = at === -1 ? 200 : Number(process.argv[at + 1]);
if (!Number.isInteger(N) || N < 1) throw new Error("--databases takes a positive whole number");

const p = await startSignedIn({ tag: "storage-descriptors" });
try {
  const fds = () => openFiles(descendants(p.app().driver.child.proc.pid));
  const base = fds();
  const run = (body, ...args) => p.app().session.evalPromise(body, ...args);
  await run(`window.__bench = []; return true;`);
  // In batches, so no one script runs into the driver's time limit.
  for (let from = 0; from < N; from += 25) {
    await run(
      `
      const open = (n) => new Promise((res, rej) => {
        const q = indexedDB.open(n);
        q.onupgradeneeded = () => q.result.createObjectStore('s');
        q.onsuccess = () => res(q.result);
        q.onerror = () => rej(q.error);
      });
      const [from, to] = arguments;
      const dbs = await Promise.all([...Array(to - from).keys()].map((i) => open('bench-descriptors:' + (from + i))));
      for (const d of dbs) {
        const t = d.transaction('s', 'readwrite');
        t.objectStore('s').put(1, 'k');
        await new Promise((r) => (t.oncomplete = r));
      }
      window.__bench.push(...dbs);
      return true;`,
      from,
      Math.min(N, from + 25),
    );
  }
  const open = fds();
  await run(`for (const d of window.__bench) d.close(); window.__bench = []; return true;`);
  const after = [];
  for (const s of [1, 5, 30]) {
    await new Promise((r) => setTimeout(r, (s - (after.at(-1)?.s ?? 0)) * 1000));
    after.push({ s, fds: fds() });
  }
  console.log(`storage: descriptors of the program's processes around ${N} IndexedDB databases of the page`);
  console.log(`  before opening        ${base.open} in all, ${base.most} in the process holding most`);
  console.log(`  all ${N} open          ${open.open} in all, ${open.most} in one   (${((open.most - base.most) / N).toFixed(2)} per database)`);
  for (const a of after) console.log(`  ${String(a.s).padStart(2)} s after closing    ${a.fds.open} in all, ${a.fds.most} in one   (${((a.fds.most - base.most) / N).toFixed(2)} per database still held)`);
} finally {
  await p.stop();
}
