import { beforeAll, describe, expect, it } from "vitest";
import { encryptBlob, initCrypto, newSymmetricKey, requireSodium } from "./crypto";
import { MAGIC, decryptBlobAuto, decryptBlobChunked, encryptBlobChunked, isChunkedBlob } from "./blob-crypto";

const MiB = 1_048_576;
const STEP = MiB + 17;

beforeAll(initCrypto);

function pattern(n: number): Uint8Array {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = (i * 31 + (i >> 8)) & 0xff;
  return out;
}

describe("chunked blob sizes", () => {
  it.each([
    ["an empty file", 0, 45, 1],
    ["one byte", 1, 46, 1],
    ["a chunk less one byte", MiB - 1, 28 + MiB - 1 + 17, 1],
    ["exactly one chunk", MiB, 28 + MiB + 17, 1],
    ["one chunk and a byte", MiB + 1, 28 + MiB + 1 + 34, 2],
    ["five chunks and a bit (past a yield)", 5 * MiB + 3, 28 + 5 * MiB + 3 + 6 * 17, 6],
  ])("%s (%i bytes) encrypts to %i bytes and back", async (_name, size, cipherSize, chunks) => {
    const key = newSymmetricKey();
    const plain = pattern(size);
    const blob = await encryptBlobChunked(key, plain, "f-1");
    expect(blob.length).toBe(cipherSize);
    expect(Math.ceil((blob.length - 28) / STEP)).toBe(chunks);
    expect(isChunkedBlob(blob)).toBe(true);
    const back = await decryptBlobChunked(key, blob, "f-1");
    expect(back.length).toBe(size);
    expect(Buffer.from(back).equals(Buffer.from(plain))).toBe(true);
  });

  it("reads as a plain secretstream after the magic: message tags, then one final tag, the file id as associated data", async () => {
    const s = requireSodium();
    const key = newSymmetricKey();
    const plain = pattern(2 * MiB + 10);
    const blob = await encryptBlobChunked(key, plain, "f-raw");
    expect(Array.from(blob.subarray(0, 4))).toEqual(Array.from(MAGIC));
    const state = s.crypto_secretstream_xchacha20poly1305_init_pull(blob.subarray(4, 28), key);
    const tags: number[] = [];
    const sizes: number[] = [];
    for (let off = 28; off < blob.length; off += STEP) {
      const res = s.crypto_secretstream_xchacha20poly1305_pull(state, blob.subarray(off, Math.min(off + STEP, blob.length)), "f-raw");
      if (!res) throw new Error("chunk did not open");
      tags.push(res.tag);
      sizes.push(res.message.length);
    }
    const { crypto_secretstream_xchacha20poly1305_TAG_MESSAGE: M, crypto_secretstream_xchacha20poly1305_TAG_FINAL: F } = s;
    expect(tags).toEqual([M, M, F]);
    expect(sizes).toEqual([MiB, MiB, 10]);
  });

  it("opens a stream written by the library's own push functions, chunk by chunk", async () => {
    const s = requireSodium();
    const key = newSymmetricKey();
    const plain = pattern(2 * MiB + 10);
    const { state, header } = s.crypto_secretstream_xchacha20poly1305_init_push(key);
    const parts: Uint8Array[] = [MAGIC, header];
    for (let off = 0; off < plain.length; off += MiB) {
      const last = off + MiB >= plain.length;
      const tag = last ? s.crypto_secretstream_xchacha20poly1305_TAG_FINAL : s.crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
      parts.push(s.crypto_secretstream_xchacha20poly1305_push(state, plain.subarray(off, off + MiB), "f-lib", tag));
    }
    const blob = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    parts.reduce((at, p) => (blob.set(p, at), at + p.length), 0);
    const back = await decryptBlobChunked(key, blob, "f-lib");
    expect(Buffer.from(back).equals(Buffer.from(plain))).toBe(true);
  });
});

describe("damaged blobs are refused", () => {
  const key = newSymmetricKeyLazy();
  let three: Uint8Array; // three chunks: two full, one of 5 bytes
  let whole: Uint8Array; // two full chunks, the second one final

  beforeAll(async () => {
    three = await encryptBlobChunked(key(), pattern(2 * MiB + 5), "f-2");
    whole = await encryptBlobChunked(key(), pattern(2 * MiB), "f-2");
  });

  const cases: Array<[string, () => Uint8Array, string, string?]> = [
    ["a flipped byte in the second chunk", () => flip(three, 28 + STEP + 100), "encrypted blob failed to decrypt"],
    ["a flipped byte in the header", () => flip(three, 10), "encrypted blob failed to decrypt"],
    ["a cut after a non-final chunk", () => three.subarray(0, 28 + 2 * STEP), "encrypted blob is truncated (no final chunk)"],
    ["a cut inside the last chunk's tag", () => three.subarray(0, 28 + 2 * STEP + 10), "encrypted blob chunk truncated"],
    ["a cut one byte short", () => three.subarray(0, three.length - 1), "encrypted blob failed to decrypt"],
    ["bytes after a full final chunk", () => concat(whole, new Uint8Array(40)), "encrypted blob has data after the final chunk"],
    ["bytes glued to a short final chunk", () => concat(three, new Uint8Array(40)), "encrypted blob failed to decrypt"],
    ["the first two chunks swapped", () => swapChunks(three, 0, 1), "encrypted blob failed to decrypt"],
    ["the magic and header alone", () => three.subarray(0, 28), "encrypted blob is truncated (no final chunk)"],
    ["another file id", () => three, "encrypted blob failed to decrypt", "f-other"],
    ["no magic", () => three.subarray(4), "not a chunked blob"],
  ];

  it.each(cases)("%s", async (_name, make, message, fileId = "f-2") => {
    await expect(decryptBlobChunked(key(), make(), fileId)).rejects.toThrow(message);
  });

  it("refuses a blob under another key", async () => {
    await expect(decryptBlobChunked(newSymmetricKey(), three, "f-2")).rejects.toThrow("encrypted blob failed to decrypt");
  });
});

describe("reading either form", () => {
  it("opens the legacy single-frame form and the chunked form", async () => {
    const key = newSymmetricKey();
    const plain = pattern(1000);
    const legacy = encryptBlob(key, plain, "f-3");
    expect(Array.from(await decryptBlobAuto(key, legacy, "f-3"))).toEqual(Array.from(plain));
    const chunked = await encryptBlobChunked(key, plain, "f-3");
    expect(Array.from(await decryptBlobAuto(key, chunked, "f-3"))).toEqual(Array.from(plain));
  });

  it("fails for a chunked blob under another file id, after the legacy try", async () => {
    const key = newSymmetricKey();
    const chunked = await encryptBlobChunked(key, pattern(10), "f-4");
    await expect(decryptBlobAuto(key, chunked, "f-5")).rejects.toThrow();
  });
});

function newSymmetricKeyLazy() {
  let k: Uint8Array | null = null;
  return () => (k ??= newSymmetricKey());
}

function flip(bytes: Uint8Array, at: number): Uint8Array {
  const copy = bytes.slice();
  copy[at] ^= 0x40;
  return copy;
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

function swapChunks(blob: Uint8Array, i: number, j: number): Uint8Array {
  const out = blob.slice();
  const a = blob.subarray(28 + i * STEP, 28 + (i + 1) * STEP);
  const b = blob.subarray(28 + j * STEP, 28 + (j + 1) * STEP);
  out.set(b, 28 + i * STEP);
  out.set(a, 28 + j * STEP);
  return out;
}
