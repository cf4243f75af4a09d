// Throughput of the engine's cryptography, each figure beside a baseline
// measured in the same run on the same bytes:
//   - chunked blob encryption and decryption against a bare libsodium
//     secretstream loop over the same 1 MiB chunks;
//   - sealed frames (sign, seal, encode; and decode, open, verify, apply) for
//     1 KiB and 64 KiB document updates, against the floor of what a frame
//     must do with the bare library calls: the Ed25519 signature and the AEAD
//     for sealing; the AEAD, the signature check and the Yjs application of
//     the update to a fresh document for opening.
// Run with: node tests/bench/engine-crypto.mjs

import * as Y from "yjs";
import { generateIdentity, initCrypto, newSymmetricKey, requireSodium, toBase64 } from "../../src/shared/crypto";
import { decryptBlobChunked, encryptBlobChunked } from "../../src/shared/blob-crypto";
import { applyE2eeDeliver, e2eeUpdateMessages } from "../../src/shared/e2ee-protocol";
import { encodeE2eeDeliver, readE2eeSubmit } from "../../src/shared/sync-protocol";

const MiB = 1_048_576;

/**
 * Runs ours and the baseline alternately (so both see the same machine load,
 * which other processes share) and gives each one's median time per operation.
 */
async function compare(
  ours: () => unknown | Promise<unknown>,
  base: () => unknown | Promise<unknown>,
  minMs = 1500,
): Promise<{ ours: number; base: number }> {
  await ours();
  await base();
  const a: number[] = [];
  const b: number[] = [];
  const start = performance.now();
  while (performance.now() - start < minMs || a.length < 9) {
    let t = performance.now();
    await ours();
    a.push(performance.now() - t);
    t = performance.now();
    await base();
    b.push(performance.now() - t);
  }
  return { ours: median(a), base: median(b) };
}

/**
 * A blob's output is one fresh array of its size, which the operating system
 * maps in page by page on the first write to each. On some machines (virtual
 * ones with costly page faults) that is a large part of the whole, and the
 * baseline's 1 MiB pieces come from memory the allocator kept in some runs
 * and fresh in others: this is that cost alone, measured right after the pair
 * (not between them, where its own allocations would move theirs).
 */
function firstTouchMs(bytes: number): number {
  const times: number[] = [];
  for (let r = 0; r < 5; r++) {
    const t = performance.now();
    const out = new Uint8Array(bytes);
    for (let i = 0; i < bytes; i += 4096) out[i] = 1;
    times.push(performance.now() - t);
  }
  return median(times);
}

function touchRow(what: string, bytes: number, ours: number, base: number) {
  const touch = firstTouchMs(bytes);
  console.log(`${"".padEnd(34)} (${what}, per blob: ours ${ours.toFixed(0)} ms, baseline ${base.toFixed(0)} ms; first write to a fresh array of the output's size ${touch.toFixed(0)} ms)`);
}

function median(xs: number[]): number {
  const sorted = [...xs].sort((x, y) => x - y);
  return sorted[Math.floor(sorted.length / 2)];
}

const fmt = (n: number, digits = 1) => n.toFixed(digits).padStart(9);

function row(label: string, ours: number, base: number, unit: string, scale: number) {
  const a = scale / ours;
  const b = scale / base;
  console.log(`${label.padEnd(34)} ${fmt(a)} ${unit.padEnd(8)} ${fmt(b)} ${unit.padEnd(8)} ${fmt(a / b, 2)}`);
}

async function main() {
  await initCrypto();
  const s = requireSodium();
  const key = newSymmetricKey();
  const fileId = "bench-file";

  console.log(`node ${process.version}, libsodium ${s.sodium_version_string()}`);
  console.log(`${"".padEnd(34)} ${"ours".padStart(9)} ${"".padEnd(8)} ${"baseline".padStart(9)} ${"".padEnd(8)} ${"ratio".padStart(9)}`);
  console.log("(blob baseline: bare secretstream; frame baseline: bare signature + AEAD, and for opening + verify + Yjs apply)");

  // ---- blobs ----
  const size = 32 * MiB;
  // Web Crypto fills at most 64 KiB per call; libsodium's generator is far slower for bulk test data.
  const plain = new Uint8Array(size);
  for (let off = 0; off < size; off += 65536) crypto.getRandomValues(plain.subarray(off, off + 65536));
  const rawPush = () => {
    const { state, header } = s.crypto_secretstream_xchacha20poly1305_init_push(key);
    const out: Uint8Array[] = [header];
    for (let off = 0; off < size; off += MiB) {
      const last = off + MiB >= size;
      const tag = last ? s.crypto_secretstream_xchacha20poly1305_TAG_FINAL : s.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
      out.push(s.crypto_secretstream_xchacha20poly1305_push(state, plain.subarray(off, off + MiB), fileId, tag));
    }
    return out;
  };
  const enc = await compare(() => encryptBlobChunked(key, plain, fileId), rawPush, 4000);
  row("blob encrypt, 32 MiB", enc.ours, enc.base, "MiB/s", (size / MiB) * 1000);
  touchRow("encrypt", size + 28 + 17 * 32, enc.ours, enc.base);

  const blob = await encryptBlobChunked(key, plain, fileId);
  const rawParts = rawPush();
  const rawPull = () => {
    const state = s.crypto_secretstream_xchacha20poly1305_init_pull(rawParts[0], key);
    const out: Uint8Array[] = [];
    for (let i = 1; i < rawParts.length; i++) {
      const r = s.crypto_secretstream_xchacha20poly1305_pull(state, rawParts[i], fileId);
      if (!r) throw new Error("baseline chunk did not open");
      out.push(r.message);
    }
    return out;
  };
  const dec = await compare(() => decryptBlobChunked(key, blob, fileId), rawPull, 4000);
  row("blob decrypt, 32 MiB", dec.ours, dec.base, "MiB/s", (size / MiB) * 1000);
  touchRow("decrypt", size, dec.ours, dec.base);

  // ---- sealed frames ----
  const author = generateIdentity();
  const trust = { trustedSignKeys: new Set([toBase64(author.sign.publicKey)]) };
  for (const kib of [1, 64]) {
    const doc = new Y.Doc();
    doc.getText("content").insert(0, "x".repeat(kib * 1024));
    const update = Y.encodeStateAsUpdate(doc);
    const wire = "bench-wire";
    let xfer = 1;
    const nonce = s.randombytes_buf(24);
    const seal = await compare(
      () => e2eeUpdateMessages(key, wire, update, author, xfer++),
      () => {
        const signature = s.crypto_sign_detached(update, author.sign.privateKey);
        return [signature, s.crypto_aead_xchacha20poly1305_ietf_encrypt(update, wire, null, nonce, key)];
      },
      600,
    );
    row(`frame seal, ${kib} KiB update`, seal.ours, seal.base, "frames/s", 1000);

    const sub = readE2eeSubmit(e2eeUpdateMessages(key, wire, update, author, 1)[0]);
    const deliver = encodeE2eeDeliver(wire, sub.kind, 1, sub.ciphertext);
    const sealedPlain = s.crypto_aead_xchacha20poly1305_ietf_encrypt(update, wire, null, nonce, key);
    const signature = s.crypto_sign_detached(update, author.sign.privateKey);
    // A fresh document per frame so every application does the real work.
    const open = await compare(
      async () => {
        const target = new Y.Doc();
        const res = await applyE2eeDeliver(key, deliver, () => target, trust);
        if (res.status !== "applied") throw new Error(res.status);
      },
      () => {
        const opened = s.crypto_aead_xchacha20poly1305_ietf_decrypt(null, sealedPlain, wire, nonce, key);
        if (!s.crypto_sign_verify_detached(signature, opened, author.sign.publicKey)) throw new Error("floor signature");
        Y.applyUpdate(new Y.Doc(), opened);
      },
      600,
    );
    row(`frame open+apply, ${kib} KiB update`, open.ours, open.base, "frames/s", 1000);
    console.log(`${"".padEnd(34)} (${kib} KiB: seal ${fmt((kib / 1024) * (1000 / seal.ours), 1).trim()} MiB/s, open+apply ${fmt((kib / 1024) * (1000 / open.ours), 1).trim()} MiB/s)`);
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
