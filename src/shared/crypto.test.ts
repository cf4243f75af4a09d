import { createHash } from "node:crypto";
import { beforeAll, describe, expect, it, vi } from "vitest";
import {
  SLICED_HASH_BYTES,
  decryptBlob,
  deserializeIdentity,
  encryptBlob,
  generateIdentity,
  initCrypto,
  keyPin,
  keyedHashHex,
  makeLoader,
  newSymmetricKey,
  openSealedKey,
  publicIdentity,
  randomBytes,
  requireSodium,
  sealKey,
  sha256Hex,
  sha256Sliced,
  serializeIdentity,
  signDetached,
  toBase64,
  fromBase64,
  utf8,
  verificationCode,
  verifyDetached,
} from "./crypto";

beforeAll(initCrypto);

describe("random bytes", () => {
  it.each([0, 24, 65_536, 65_536 * 2 + 5])("gives %i bytes, filled to the end, different each time", (n) => {
    const a = randomBytes(n);
    const b = randomBytes(n);
    expect(a.length).toBe(n);
    if (n >= 24) {
      expect(Buffer.from(a).equals(Buffer.from(b))).toBe(false);
      // The last 16 bytes are filled too, not left as zeros past a call's limit.
      expect(a.subarray(n - 16).some((x) => x !== 0) || b.subarray(n - 16).some((x) => x !== 0)).toBe(true);
    }
  });
});

describe("loading the library", () => {
  it("refuses primitives before the load has finished", async () => {
    vi.resetModules();
    const fresh = await import("./crypto");
    expect(() => fresh.toBase64(new Uint8Array(1))).toThrow("crypto not initialized: await initCrypto() first");
    expect(fresh.sodium).toBeNull();
    await fresh.initCrypto();
    expect(fresh.toBase64(new Uint8Array([0xfb, 0xff]))).toBe("+/8=");
    expect(fresh.sodium).not.toBeNull();
  });

  it("shares one pending load and tries again after a failed one", async () => {
    let calls = 0;
    let fail = true;
    const loader = makeLoader(async () => {
      calls++;
      await new Promise((r) => setTimeout(r, 1));
      if (fail) throw new Error("network");
      return "lib";
    });
    const both = await Promise.allSettled([loader.init(), loader.init()]);
    expect(both.map((r) => r.status)).toEqual(["rejected", "rejected"]);
    expect(calls).toBe(1);
    expect(loader.get()).toBeNull();
    fail = false;
    const [a, b] = await Promise.all([loader.init(), loader.init()]);
    expect([a, b, calls]).toEqual(["lib", "lib", 2]);
    await loader.init();
    expect(calls).toBe(2);
  });
});

describe("base64", () => {
  it.each([
    [[], ""],
    [[0xfb, 0xff], "+/8="],
    [[0xff, 0xfe, 0xfd], "//79"],
    [[0], "AA=="],
  ])("%j is %s in the standard alphabet with padding", (bytes, text) => {
    expect(toBase64(new Uint8Array(bytes))).toBe(text);
    expect(Array.from(fromBase64(text))).toEqual(bytes);
  });

  it("refuses the URL-safe alphabet", () => {
    expect(() => fromBase64("-_8=")).toThrow();
  });
});

describe("symmetric encryption with associated data", () => {
  const key = () => newSymmetricKey();
  it("round-trips and lays out nonce then ciphertext with tag", () => {
    const k = key();
    const sealed = encryptBlob(k, utf8("hello"), "file-1");
    expect(sealed.length).toBe(24 + 5 + 16);
    expect(new TextDecoder().decode(decryptBlob(k, sealed, "file-1"))).toBe("hello");
  });

  it.each([
    ["another key", (k: Uint8Array, s: Uint8Array) => decryptBlob(newSymmetricKey(), s, "file-1")],
    ["other associated data", (k: Uint8Array, s: Uint8Array) => decryptBlob(k, s, "file-2")],
    ["no associated data", (k: Uint8Array, s: Uint8Array) => decryptBlob(k, s)],
    ["a flipped byte", (k: Uint8Array, s: Uint8Array) => decryptBlob(k, flip(s, 30), "file-1")],
    ["a cut-off tail", (k: Uint8Array, s: Uint8Array) => decryptBlob(k, s.subarray(0, s.length - 1), "file-1")],
    ["fewer bytes than nonce and tag", (k: Uint8Array, s: Uint8Array) => decryptBlob(k, s.subarray(0, 39), "file-1")],
  ])("fails to open with %s", (_name, open) => {
    const k = key();
    const sealed = encryptBlob(k, utf8("hello"), "file-1");
    expect(() => open(k, sealed)).toThrow();
  });
});

function flip(bytes: Uint8Array, at: number): Uint8Array {
  const copy = bytes.slice();
  copy[at] ^= 1;
  return copy;
}

describe("sealed boxes and signatures", () => {
  it("seals a key to one recipient only", () => {
    const alice = generateIdentity();
    const bob = generateIdentity();
    const k = newSymmetricKey();
    const sealed = sealKey(alice.box.publicKey, k);
    expect(sealed.length).toBe(80);
    expect(openSealedKey(alice.box, sealed)).toEqual(k);
    expect(() => openSealedKey(bob.box, sealed)).toThrow();
  });

  it.each([
    ["the signed message", true, (m: Uint8Array, s: Uint8Array, pub: Uint8Array) => [pub, s, m] as const],
    ["an altered message", false, (m: Uint8Array, s: Uint8Array, pub: Uint8Array) => [pub, s, flip(m, 0)] as const],
    ["another key", false, (m: Uint8Array, s: Uint8Array) => [generateIdentity().sign.publicKey, s, m] as const],
    ["a short signature", false, (m: Uint8Array, s: Uint8Array, pub: Uint8Array) => [pub, s.subarray(0, 63), m] as const],
    ["a short key", false, (m: Uint8Array, s: Uint8Array, pub: Uint8Array) => [pub.subarray(0, 31), s, m] as const],
  ])("verifying %s gives %s", (_name, expected, args) => {
    const id = generateIdentity();
    const msg = utf8("message");
    const sig = signDetached(id.sign.privateKey, msg);
    expect(sig.length).toBe(64);
    const [pub, s, m] = args(msg, sig, id.sign.publicKey);
    expect(verifyDetached(pub, s, m)).toBe(expected);
  });
});

describe("identity records", () => {
  it("serializes with exactly four keys in a fixed order and parses back", () => {
    const id = generateIdentity();
    const text = serializeIdentity(id);
    expect(Object.keys(JSON.parse(text))).toEqual(["boxPublicKey", "boxPrivateKey", "signPublicKey", "signPrivateKey"]);
    const back = deserializeIdentity(text);
    expect(back).toEqual(id);
    const pub = publicIdentity(id);
    expect(pub.boxPublicKey).toHaveLength(44);
    expect(pub.signPublicKey).toHaveLength(44);
  });

  it.each<[string, (t: string) => string, RegExp | string]>([
    // The readers' own errors say what was wrong with the text.
    ["not JSON", () => "{", /JSON/],
    ["a key that is not base64", (t) => JSON.stringify({ ...JSON.parse(t), boxPublicKey: "***" }), "incomplete input"],
    ["a JSON null", () => "null", "Malformed identity."],
    ["a missing key", (t) => JSON.stringify({ ...JSON.parse(t), signPrivateKey: undefined }), "Malformed identity."],
    ["a key of the wrong size", (t) => JSON.stringify({ ...JSON.parse(t), boxPrivateKey: toBase64(new Uint8Array(31)) }), "Malformed identity."],
  ])("refuses %s", (_name, damage, error) => {
    expect(() => deserializeIdentity(damage(serializeIdentity(generateIdentity())))).toThrow(error);
  });
});

describe("digests people compare", () => {
  const pubOf = (fill: number) => ({
    boxPublicKey: toBase64(new Uint8Array(32).fill(fill)),
    signPublicKey: toBase64(new Uint8Array(32).fill(fill + 1)),
  });

  it.each([1, 7, 200])("the verification code of keys filled with %i is the grouped SHA-256 prefix", async (fill) => {
    const pub = pubOf(fill);
    const digest = createHash("sha256")
      .update(Buffer.concat([Buffer.alloc(32, fill), Buffer.alloc(32, fill + 1)]))
      .digest("hex")
      .slice(0, 32)
      .toUpperCase();
    const code = await verificationCode(pub);
    expect(code).toMatch(/^([0-9A-F]{4} ){7}[0-9A-F]{4}$/);
    expect(code.replaceAll(" ", "")).toBe(digest);
  });

  it("pins a key by the base64 of half its SHA-256", async () => {
    const key = newSymmetricKey();
    const expected = createHash("sha256").update(key).digest().subarray(0, 16).toString("base64");
    expect(await keyPin(key)).toBe(expected);
    expect(expected).toHaveLength(24);
  });

  it("keys the BLAKE2b text hash", () => {
    const a = newSymmetricKey();
    const b = newSymmetricKey();
    expect(keyedHashHex(a, "app")).toMatch(/^[0-9a-f]{32}$/);
    expect(keyedHashHex(a, "app")).toBe(keyedHashHex(a, "app"));
    expect(keyedHashHex(a, "app")).not.toBe(keyedHashHex(b, "app"));
    expect(keyedHashHex(a, "app", 32)).toHaveLength(64);
  });
});

describe("SHA-256 of large inputs", () => {
  const MiB = 1_048_576;
  const filled = (n: number) => {
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i++) out[i] = (i * 131 + (i >>> 11)) & 0xff;
    return out;
  };
  it.each([
    ["empty", 0],
    ["one byte", 1],
    ["just under the sliced size", SLICED_HASH_BYTES - 1],
    ["the sliced size", SLICED_HASH_BYTES],
    ["a piece and a bit past it", SLICED_HASH_BYTES + MiB + 5],
  ])("%s gives the standard digest", async (_name, n) => {
    const bytes = filled(n);
    expect(await sha256Hex(bytes)).toBe(createHash("sha256").update(bytes).digest("hex"));
  });

  it("a subarray is hashed as its own bytes", async () => {
    const big = filled(SLICED_HASH_BYTES + 3 * MiB);
    const part = big.subarray(MiB + 7, MiB + 7 + SLICED_HASH_BYTES + 11);
    expect(await sha256Hex(part)).toBe(createHash("sha256").update(part).digest("hex"));
  });

  it("lets the event loop run while it hashes a large input", async () => {
    const bytes = filled(24 * MiB);
    let turns = 0;
    let running = true;
    const tick = () => {
      turns++;
      if (running) setImmediate(tick);
    };
    setImmediate(tick);
    const lib = requireSodium();
    // Each piece counts as a slice of its own, so the hash must yield between pieces.
    const hex = await sha256Sliced(lib, bytes, 0);
    running = false;
    expect(Buffer.from(hex).toString("hex")).toBe(createHash("sha256").update(bytes).digest("hex"));
    expect(turns).toBeGreaterThanOrEqual(20);
  });
});
