// Benchmark: checking Ed25519 frame signatures in the program's page with the
// crypto library the client loaded (libsodium, WebAssembly) beside WebKit's
// own Web Crypto Ed25519, on the same signatures, in the same run, alternated
// round by round. Before any figure it checks that both give the same answer
// on every signature: valid ones, altered ones, and the edge cases where
// Ed25519 implementations are known to part ways (small-order keys and
// points, a scalar that is not reduced).
//
//   node tests/bench/verify-webcrypto.mjs [--rounds 5] [--count 2000]
//
// Web Crypto's verify is asynchronous: it is timed both as the sync client
// would call it (one frame after another, each awaited) and with every check
// in flight at once. Needs the build (build/desktop/tovrin, or TQ_TOVRIN_BIN)
// and the end-to-end tools (Xvfb, WebKitWebDriver).
import sodium from "libsodium-wrappers-sumo";
import { launch } from "../e2e/lib/launch.mjs";
import { TOVRIN } from "../e2e/lib/paths.mjs";
import { waitFor } from "../e2e/lib/proc.mjs";

const arg = (name, dflt) => {
  const at = process.argv.indexOf(name);
  return at === -1 ? dflt : Number(process.argv[at + 1]);
};
const rounds = arg("--rounds", 5);
const count = arg("--count", 2000);
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

await sodium.ready;
const b64 = (u8) => Buffer.from(u8).toString("base64");
// A frame's signed message: a context, then a Yjs update (a few hundred bytes for a file entry).
const sizes = [300, 4 * 1024, 16 * 1024, 64 * 1024];
const signer = sodium.crypto_sign_keypair();
const other = sodium.crypto_sign_keypair();
const L = 2n ** 252n + 27742317777372353535851937790883648493n;

function cases() {
  const out = [];
  for (const size of sizes) {
    const msg = sodium.randombytes_buf(size);
    const sig = sodium.crypto_sign_detached(msg, signer.privateKey);
    const flipped = Uint8Array.from(msg);
    flipped[size >> 1] ^= 1;
    const badSig = Uint8Array.from(sig);
    badSig[10] ^= 4;
    // S + L: the same point equation, but not the reduced scalar the encoding demands.
    const s = sig.slice(32);
    let n = 0n;
    for (let i = 31; i >= 0; i--) n = (n << 8n) | BigInt(s[i]);
    n += L;
    const big = new Uint8Array(32);
    for (let i = 0; i < 32; i++) big[i] = Number((n >> BigInt(8 * i)) & 0xffn);
    const unreduced = new Uint8Array([...sig.slice(0, 32), ...big]);
    out.push(
      { name: `valid, ${size} B`, pub: signer.publicKey, sig, msg },
      { name: `message altered, ${size} B`, pub: signer.publicKey, sig, msg: flipped },
      { name: `signature altered, ${size} B`, pub: signer.publicKey, sig: badSig, msg },
      { name: `another key, ${size} B`, pub: other.publicKey, sig, msg },
      { name: `scalar not reduced, ${size} B`, pub: signer.publicKey, sig: unreduced, msg },
    );
  }
  // The neutral point as key and as R with S = 0 satisfies the equation for any message.
  const neutral = new Uint8Array(32);
  neutral[0] = 1;
  out.push({ name: "neutral key and point, S = 0", pub: neutral, sig: new Uint8Array([...neutral, ...new Uint8Array(32)]), msg: sodium.randombytes_buf(40) });
  // A point of order 8 (y = 0... encoded below) as the key.
  const order8 = Uint8Array.from(Buffer.from("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", "hex"));
  out.push({ name: "small-order key", pub: order8, sig: new Uint8Array([...order8, ...new Uint8Array(32)]), msg: sodium.randombytes_buf(40) });
  // The edge cases of the key first, then by message size.
  out.sort((a, b) => a.msg.length - b.msg.length);
  return out.map((c) => ({ name: c.name, pub: b64(c.pub), sig: b64(c.sig), msg: b64(c.msg), node: sodium.crypto_sign_verify_detached(c.sig, c.msg, c.pub) }));
}

// The workload: `count` frame signatures of one signer, as a catch-up checks them.
const workload = [];
for (let i = 0; i < count; i++) {
  const msg = sodium.randombytes_buf(300);
  workload.push({ sig: b64(sodium.crypto_sign_detached(msg, signer.privateKey)), msg: b64(msg) });
}

/** The program with both checks loaded in its page. */
async function page() {
  const app = await launch({ binary: TOVRIN });
  await app.session.setTimeouts({ script: 300_000 });
  const url = await waitFor(
    () =>
      app.session.exec(
        `const el = [...document.querySelectorAll("link[href], script[src]")].find((e) => /\\/libsodium[^/]*\\.js$/.test(e.href || e.src));
         return el ? el.href || el.src : null;`,
      ),
    { timeout: 30_000, interval: 50, what: "the crypto library's chunk" },
  );
  const setup = await app.session.evalPromise(
    `const [url, pub] = args;
     const mod = await import(url);
     const s = Object.values(mod).find((v) => v && typeof v === "object" && "ready" in v && "crypto_sign_verify_detached" in v) || mod.default;
     await s.ready;
     const bytes = (t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0));
     let webcrypto = null;
     try {
       await crypto.subtle.importKey("raw", bytes(pub), { name: "Ed25519" }, false, ["verify"]);
       webcrypto = "yes";
     } catch (e) {
       webcrypto = String(e && e.name) + ": " + String(e && e.message);
     }
     window.__bench = { s, bytes };
     return { webcrypto, agent: navigator.userAgent };`,
    url,
    b64(signer.publicKey),
  );
  return { app, setup };
}

let { app, setup } = await page();
try {
  console.log(`page: ${setup.agent}`);
  console.log(`Web Crypto Ed25519 in this WebKit: ${setup.webcrypto}`);
  if (setup.webcrypto !== "yes") process.exit(0);

  const all = cases();
  const ask = (c, side) =>
    app.session.evalPromise(
      `const [c, side] = args;
       const { s, bytes } = window.__bench;
       if (side === "lib") return s.crypto_sign_verify_detached(bytes(c.sig), bytes(c.msg), bytes(c.pub));
       try {
         const key = await crypto.subtle.importKey("raw", bytes(c.pub), { name: "Ed25519" }, false, ["verify"]);
         return await crypto.subtle.verify({ name: "Ed25519" }, key, bytes(c.sig), bytes(c.msg));
       } catch (e) {
         return "throws " + (e && e.name);
       }`,
      c,
      side,
    );
  // Each case and side on its own call; a call that takes the page down is
  // reported as such, and the next runs in a new program.
  const answers = [];
  for (const c of all) {
    const a = { name: c.name };
    for (const side of ["lib", "web"]) {
      try {
        a[side] = await ask(c, side);
      } catch (e) {
        a[side] = `page crashed (${String(e.message).split(":")[0]})`;
        await app.stop();
        ({ app, setup } = await page());
      }
    }
    answers.push(a);
  }
  console.log("\nanswers (libsodium in Node / libsodium in the page / Web Crypto in the page):");
  let differ = 0;
  for (const [i, a] of answers.entries()) {
    const same = a.lib === all[i].node && a.web === a.lib;
    if (!same) differ++;
    console.log(`  ${a.name.padEnd(30)} ${String(all[i].node).padEnd(6)} ${String(a.lib).padEnd(6)} ${String(a.web).padEnd(36)} ${same ? "" : "DIFFERS"}`);
  }
  const timeBoth = () =>
    app.session.evalPromise(
      `const [pub, work] = args;
       const { s, bytes } = window.__bench;
       const items = work.map((w) => ({ sig: bytes(w.sig), msg: bytes(w.msg) }));
       const pk = bytes(pub);
       let t = performance.now();
       let ok = 0;
       for (const w of items) if (s.crypto_sign_verify_detached(w.sig, w.msg, pk)) ok++;
       const lib = performance.now() - t;
       if (ok !== items.length) throw new Error("libsodium refused a valid signature");
       t = performance.now();
       const key = await crypto.subtle.importKey("raw", pk, { name: "Ed25519" }, false, ["verify"]);
       ok = 0;
       for (const w of items) if (await crypto.subtle.verify({ name: "Ed25519" }, key, w.sig, w.msg)) ok++;
       const webSeq = performance.now() - t;
       if (ok !== items.length) throw new Error("Web Crypto refused a valid signature");
       t = performance.now();
       const res = await Promise.all(items.map((w) => crypto.subtle.verify({ name: "Ed25519" }, key, w.sig, w.msg)));
       const webPar = performance.now() - t;
       if (res.some((r) => !r)) throw new Error("Web Crypto refused a valid signature");
       return JSON.stringify({ lib, webSeq, webPar });`,
      b64(signer.publicKey),
      workload,
    ).then((text) => JSON.parse(text));
  await timeBoth();
  const lib = [];
  const seq = [];
  const par = [];
  for (let r = 0; r < rounds; r++) {
    const t = await timeBoth();
    lib.push(t.lib);
    seq.push(t.webSeq);
    par.push(t.webPar);
  }
  const per = (xs) => ((median(xs) * 1000) / count).toFixed(1).padStart(7);
  console.log(`\n${count} signatures of 300 B messages, per signature (median of ${rounds} rounds):`);
  console.log(`  libsodium (the client's library)      ${per(lib)} µs`);
  console.log(`  Web Crypto, one after another         ${per(seq)} µs   ratio to libsodium ${(median(seq) / median(lib)).toFixed(2)}`);
  console.log(`  Web Crypto, all at once               ${per(par)} µs   ratio to libsodium ${(median(par) / median(lib)).toFixed(2)}`);
  if (differ) console.log(`\n${differ} case(s) answered differently: Web Crypto does not verify identically here.`);
} finally {
  await app.stop();
}
