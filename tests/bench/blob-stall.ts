// How long a large blob holds the page's thread at a time while it is
// decrypted and hashed, beside baselines measured in the same run:
//   - the same decryption as one unsliced loop over the bare secretstream
//     (what a reader would hold the thread for without any slicing);
//   - the same hash as one Web Crypto digest of the whole blob (which hashes
//     off the thread, but copies the whole input on it first);
//   - the longest gap of the same event-loop probe while nothing else runs
//     (the machine's own jitter, the floor of every figure here).
// A probe re-arms itself on every turn of the event loop and notes the
// longest wait between two of its turns: that wait is the longest time the
// page could not answer an input or paint.
// Run with: node tests/bench/blob-stall.mjs [--sizes 8,32,99]

import { initCrypto, newSymmetricKey, requireSodium, sha256Hex } from "../../src/shared/crypto";
import { decryptBlobChunked, encryptBlobChunked } from "../../src/shared/blob-crypto";
import { BLOB_CHUNK_BYTES, BLOB_CHUNK_OVERHEAD, BLOB_STREAM_PREFIX } from "../../src/shared/limits";

const MiB = 1_048_576;

/** Runs `work` with a probe on the event loop; gives the work's time and the longest gap between two turns. */
async function probed(work: () => unknown | Promise<unknown>): Promise<{ ms: number; stall: number }> {
  let running = true;
  let last = performance.now();
  let stall = 0;
  const tick = () => {
    const now = performance.now();
    stall = Math.max(stall, now - last);
    last = now;
    if (running) setImmediate(tick);
  };
  setImmediate(tick);
  const start = performance.now();
  await work();
  const ms = performance.now() - start;
  running = false;
  // The work's own end counts: the probe may not have had a turn since.
  stall = Math.max(stall, performance.now() - last);
  return { ms, stall };
}

function median(xs: number[]): number {
  const sorted = [...xs].sort((x, y) => x - y);
  return sorted[Math.floor(sorted.length / 2)];
}

const idle = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function main() {
  await initCrypto();
  const s = requireSodium();
  const key = newSymmetricKey();
  const fileId = "bench-file";
  const arg = process.argv.indexOf("--sizes");
  const sizes = (arg > 0 ? process.argv[arg + 1] : "8,32,99").split(",").map((n) => Number(n) * MiB);
  const rounds = 5;

  console.log(`node ${process.version}, libsodium ${s.sodium_version_string()}; median of ${rounds} rounds, run alternately`);
  console.log(
    ["blob", "decrypt: longest stall", "total", "unsliced: stall", "total", "sha256: longest stall", "total", "one digest: stall", "total", "idle gap"]
      .map((h, i) => (i === 0 ? h.padEnd(8) : h.padStart(i % 2 === 1 && i < 9 ? 22 : 10)))
      .join(" "),
  );
  for (const size of sizes) {
    const plain = new Uint8Array(size);
    for (let off = 0; off < size; off += 65536) crypto.getRandomValues(plain.subarray(off, Math.min(off + 65536, size)));
    const blob = await encryptBlobChunked(key, plain, fileId);
    const bare = () => {
      const state = s.crypto_secretstream_xchacha20poly1305_init_pull(blob.subarray(4, BLOB_STREAM_PREFIX), key);
      const step = BLOB_CHUNK_BYTES + BLOB_CHUNK_OVERHEAD;
      for (let off = BLOB_STREAM_PREFIX; off < blob.length; off += step) {
        if (!s.crypto_secretstream_xchacha20poly1305_pull(state, blob.subarray(off, Math.min(off + step, blob.length)), fileId)) {
          throw new Error("baseline chunk did not open");
        }
      }
    };
    const ours: { ms: number; stall: number }[] = [];
    const base: { ms: number; stall: number }[] = [];
    const quiet: { ms: number; stall: number }[] = [];
    const hash: { ms: number; stall: number }[] = [];
    const digest: { ms: number; stall: number }[] = [];
    for (let r = 0; r < rounds; r++) {
      const o = await probed(() => decryptBlobChunked(key, blob, fileId));
      ours.push(o);
      base.push(await probed(bare));
      quiet.push(await probed(() => idle(o.ms)));
      hash.push(await probed(() => sha256Hex(blob)));
      digest.push(await probed(() => crypto.subtle.digest("SHA-256", blob)));
    }
    const m = (xs: { ms: number; stall: number }[], k: "ms" | "stall") => median(xs.map((x) => x[k])).toFixed(1) + " ms";
    console.log(
      [
        `${size / MiB} MiB`.padEnd(8),
        m(ours, "stall").padStart(22),
        m(ours, "ms").padStart(10),
        m(base, "stall").padStart(22),
        m(base, "ms").padStart(10),
        m(hash, "stall").padStart(22),
        m(hash, "ms").padStart(10),
        m(digest, "stall").padStart(22),
        m(digest, "ms").padStart(10),
        m(quiet, "stall").padStart(10),
      ].join(" "),
    );
  }
}

await main();
