// Benchmark: the passphrase unlock's Argon2id key derivation (the interactive
// limits: 2 passes over 64 MiB) inside the program's page, beside the same
// libsodium call in Node on the same passphrase, salt and limits, and beside
// the same chunk of the client's crypto library run in a bare WebKitGTK page
// (tests/bench/startup/bare-webkit.c), and beside the unlock's own way of
// running it (a new worker of the program's, its start to its answer), all
// measured in the same run and alternated round by round.
//
//   node tests/bench/unlock-kdf.mjs [--rounds 7]
//
// The page runs the crypto library the client itself loaded (the chunk its
// unlock uses). The bare page gets the very bytes of that chunk (read back
// through the program's page) from a loopback server of this benchmark, so
// it is WebKit's own floor for this WebAssembly: the program against it shows
// what the program adds, Node against it what the engine costs. Needs the
// build (build/desktop/tovrin, or TQ_TOVRIN_BIN) and the end-to-end tools
// (Xvfb, WebKitWebDriver, the compiler for the bare window).
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import sodium from "libsodium-wrappers-sumo";
import { buildBare } from "../e2e/lib/bare.mjs";
import { launch } from "../e2e/lib/launch.mjs";
import { REPO, TOVRIN } from "../e2e/lib/paths.mjs";
import { waitFor } from "../e2e/lib/proc.mjs";

const at = process.argv.indexOf("--rounds");
const rounds = at === -1 ? 7 : Number(process.argv[at + 1]);
const passphrase = "a long enough passphrase";
const salt = new Uint8Array(16).map((_, i) => i * 7 + 1);

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

await sodium.ready;
const node = () => {
  const t = performance.now();
  const key = sodium.crypto_pwhash(
    32,
    new TextEncoder().encode(passphrase),
    salt,
    sodium.crypto_pwhash_OPSLIMIT_INTERACTIVE,
    sodium.crypto_pwhash_MEMLIMIT_INTERACTIVE,
    sodium.crypto_pwhash_ALG_ARGON2ID13,
  );
  return { ms: performance.now() - t, hex: sodium.to_hex(key) };
};

/** The chunk and the chunks it imports, as the program's page fetches them: file name -> text. */
async function chunkFiles(session, url) {
  const files = new Map();
  const todo = [url];
  while (todo.length) {
    const next = todo.pop();
    const name = new URL(next).pathname.split("/").pop();
    if (files.has(name)) continue;
    const text = await session.evalPromise(`const r = await fetch(args[0]); return r.text();`, next);
    files.set(name, text);
    for (const m of text.matchAll(/from\s*"\.\/([\w.-]+\.js)"/g)) todo.push(new URL(m[1], next).href);
  }
  return files;
}

/** A loopback server of the bare page and of those files (nothing else). */
async function serveBare(files) {
  const page = readFileSync(join(REPO, "tests", "bench", "startup", "page.html"));
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    const name = path.startsWith("/assets/") ? path.slice(8) : null;
    if (path === "/") res.writeHead(200, { "content-type": "text/html" }).end(page);
    else if (name !== null && files.has(name)) res.writeHead(200, { "content-type": "text/javascript" }).end(files.get(name));
    else res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

/** One derivation in a page through the chunk at `url`: its time in the page's clock and the key. */
const derive = (session, url) =>
  session.evalPromise(
    `const [url, passphrase, salt] = args;
     const mod = await import(url);
     const s = Object.values(mod).find((v) => v && typeof v === "object" && "ready" in v && "crypto_pwhash" in v) || mod.default;
     await s.ready;
     const t = performance.now();
     const key = s.crypto_pwhash(32, new TextEncoder().encode(passphrase), new Uint8Array(salt),
       s.crypto_pwhash_OPSLIMIT_INTERACTIVE, s.crypto_pwhash_MEMLIMIT_INTERACTIVE, s.crypto_pwhash_ALG_ARGON2ID13);
     return { ms: performance.now() - t, hex: s.to_hex(key) };`,
    url,
    passphrase,
    Array.from(salt),
  );

/** Where the program's own derivation worker is: the chunks of its page, followed from the page's scripts. */
const findWorker = (session) =>
  session.evalPromise(
    `const seen = new Set();
     const todo = [...document.querySelectorAll("link[href], script[src]")].map((e) => e.href || e.src).filter((u) => u.endsWith(".js"));
     while (todo.length) {
       const url = todo.pop();
       if (seen.has(url)) continue;
       seen.add(url);
       const text = await (await fetch(url)).text();
       const worker = /kdf-worker-[\\w-]+\\.js/.exec(text);
       if (worker) return new URL(worker[0], url).href;
       for (const m of text.matchAll(/["']\\.\\/([\\w.-]+\\.js)["']/g)) todo.push(new URL(m[1], url).href);
     }
     return null;`,
  );

/** One derivation as the unlock runs it: a new worker of the program's, from its start to its answer. */
const deriveInWorker = (session, url) =>
  session.evalPromise(
    `const [url, passphrase, salt] = args;
     const t = performance.now();
     const w = new Worker(url, { type: "module" });
     const answer = await new Promise((resolve, reject) => {
       w.onmessage = (ev) => resolve(ev.data);
       w.onerror = () => reject(new Error("the worker failed"));
       w.postMessage({ passphrase, salt: new Uint8Array(salt), limits: "interactive" });
     });
     w.terminate();
     if (!answer.key) throw new Error(answer.error);
     return { ms: performance.now() - t, hex: Array.from(answer.key, (b) => b.toString(16).padStart(2, "0")).join("") };`,
    url,
    passphrase,
    Array.from(salt),
  );

const app = await launch({ binary: TOVRIN });
let bare = null;
let server = null;
try {
  await app.session.setTimeouts({ script: 120_000 });
  // The client loads its crypto library at start (its chunk is linked into
  // the page by the loader); take the same chunk.
  const url = await waitFor(
    () =>
      app.session.exec(
        `const el = [...document.querySelectorAll("link[href], script[src]")].find((e) => /\\/libsodium[^/]*\\.js$/.test(e.href || e.src));
         return el ? el.href || el.src : null;`,
      ),
    { timeout: 30_000, interval: 50, what: "the crypto library's chunk" },
  );
  const files = await chunkFiles(app.session, url);
  server = await serveBare(files);
  bare = await launch({ binary: buildBare(), args: ["--automation", server.base + "/"], display: app.display });
  await bare.session.setTimeouts({ script: 120_000 });
  const bareUrl = `${server.base}/assets/${new URL(url).pathname.split("/").pop()}`;
  // One of each to warm up (compilation, the 64 MiB of memory).
  const workerUrl = await findWorker(app.session);
  if (!workerUrl) throw new Error("the program's page has no derivation worker");
  const want = node().hex;
  if ((await deriveInWorker(app.session, workerUrl)).hex !== want) throw new Error("the program's worker derived another key than Node on the same input");
  if ((await derive(app.session, url)).hex !== want) throw new Error("the program's page derived another key than Node on the same input");
  if ((await derive(bare.session, bareUrl)).hex !== want) throw new Error("the bare page derived another key than Node on the same input");
  const ours = [];
  const base = [];
  const floor = [];
  const inWorker = [];
  for (let i = 0; i < rounds; i++) {
    ours.push((await derive(app.session, url)).ms);
    inWorker.push((await deriveInWorker(app.session, workerUrl)).ms);
    base.push(node().ms);
    floor.push((await derive(bare.session, bareUrl)).ms);
  }
  const o = median(ours);
  const b = median(base);
  const w = median(floor);
  const line = (label, v, xs) => `  ${label.padEnd(34)} ${v.toFixed(1).padStart(7)} ms   ${Math.min(...xs).toFixed(0)}..${Math.max(...xs).toFixed(0)}`;
  console.log(`unlock key derivation, Argon2id interactive limits, ${rounds} rounds each (medians)`);
  console.log(line("program page (WebKit)", o, ours));
  console.log(line("libsodium in Node", b, base));
  console.log(line("same chunk, bare WebKitGTK page", w, floor));
  console.log(line("program's worker, start to answer", median(inWorker), inWorker));
  console.log(`  ratio program / Node               ${(o / b).toFixed(2)}`);
  console.log(`  ratio program / bare WebKit page   ${(o / w).toFixed(2)}   (what the program adds to the engine)`);
  console.log(`  ratio bare WebKit page / Node      ${(w / b).toFixed(2)}   (the engine against Node)`);
  console.log(`  ratio worker / program page        ${(median(inWorker) / o).toFixed(2)}   (what the unlock's own worker, loading its library each time, adds)`);
} finally {
  await bare?.stop();
  server?.close();
  await app.stop();
}
