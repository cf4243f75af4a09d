// Benchmark: the passphrase unlock's Argon2id key derivation (the interactive
// limits: 2 passes over 64 MiB) inside the program's page, beside the same
// libsodium call in Node on the same passphrase, salt and limits, measured in
// the same run and alternated round by round.
//
//   node tests/bench/unlock-kdf.mjs [--rounds 7]
//
// The page runs the crypto library the client itself loaded (the chunk its
// unlock uses), so the figure is WebKit's WebAssembly against Node's on the
// one call that dominates an unlock. Needs the build (build/desktop/tovrin,
// or TQ_TOVRIN_BIN) and the end-to-end tools (Xvfb, WebKitWebDriver).
import sodium from "libsodium-wrappers-sumo";
import { launch } from "../e2e/lib/launch.mjs";
import { TOVRIN } from "../e2e/lib/paths.mjs";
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

const app = await launch({ binary: TOVRIN });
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
  const page = () =>
    app.session.evalPromise(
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
  // One of each to warm up (compilation, the 64 MiB of memory).
  const first = await page();
  const want = node().hex;
  if (first.hex !== want) throw new Error("the page derived another key than Node on the same input");
  const ours = [];
  const base = [];
  for (let i = 0; i < rounds; i++) {
    ours.push((await page()).ms);
    base.push(node().ms);
  }
  const o = median(ours);
  const b = median(base);
  console.log(`unlock key derivation, Argon2id interactive limits, ${rounds} rounds each (medians)`);
  console.log(`  program page (WebKit)   ${o.toFixed(1).padStart(7)} ms   ${Math.min(...ours).toFixed(0)}..${Math.max(...ours).toFixed(0)}`);
  console.log(`  libsodium in Node       ${b.toFixed(1).padStart(7)} ms   ${Math.min(...base).toFixed(0)}..${Math.max(...base).toFixed(0)}`);
  console.log(`  ratio page / Node       ${(o / b).toFixed(2)}`);
} finally {
  await app.stop();
}
