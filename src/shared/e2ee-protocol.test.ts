import { beforeAll, describe, expect, it } from "vitest";
import * as Y from "yjs";
import * as awarenessProtocol from "y-protocols/awareness";
import { type Identity, generateIdentity, initCrypto, newSymmetricKey, toBase64, utf8 } from "./crypto";
import {
  E2EE_KIND_SNAPSHOT,
  E2EE_KIND_SNAPSHOT_SIGNED,
  E2EE_KIND_UPDATE,
  E2EE_KIND_UPDATE_SIGNED,
  type FrameTrust,
  applyE2eeAwareness,
  applyE2eeDeliver,
  e2eeAwarenessMessage,
  e2eeExternalMessage,
  e2eeSnapshotMessages,
  e2eeUpdateMessages,
  openEnvelope,
  openSealedFrame,
  openStoredFrame,
  sealEnvelope,
  sealFrame,
  sealSignedFrame,
} from "./e2ee-protocol";
import {
  ChunkAssembler,
  MSG_E2EE_CHUNK,
  MSG_E2EE_SUBMIT,
  encodeE2eeDeliver,
  messageKind,
  readE2eeChunk,
  readE2eeSubmit,
} from "./sync-protocol";

let key: Uint8Array;
let alice: Identity;
let mallory: Identity;

beforeAll(async () => {
  await initCrypto();
  key = newSymmetricKey();
  alice = generateIdentity();
  mallory = generateIdentity();
});

function textUpdate(text: string): Uint8Array {
  const doc = new Y.Doc();
  doc.getText("content").insert(0, text);
  return Y.encodeStateAsUpdate(doc);
}

const trustAlice = (): FrameTrust => ({ trustedSignKeys: new Set([toBase64(alice.sign.publicKey)]) });

describe("envelope", () => {
  it("opens an envelope of exactly 96 bytes with an empty payload, and not one of 95", () => {
    const env = sealEnvelope(alice, "w1", E2EE_KIND_UPDATE_SIGNED, new Uint8Array(0));
    expect(env.length).toBe(96);
    const opened = openEnvelope("w1", E2EE_KIND_UPDATE_SIGNED, env);
    expect(opened?.payload.length).toBe(0);
    expect(opened?.signerPub).toBe(toBase64(alice.sign.publicKey));
    expect(openEnvelope("w1", E2EE_KIND_UPDATE_SIGNED, env.subarray(0, 95))).toBeNull();
  });

  it.each([
    ["another wire id", "w2", E2EE_KIND_UPDATE_SIGNED, (e: Uint8Array) => e],
    ["another kind", "w1", E2EE_KIND_SNAPSHOT_SIGNED, (e: Uint8Array) => e],
    ["an altered payload", "w1", E2EE_KIND_UPDATE_SIGNED, (e: Uint8Array) => flip(e, 100)],
    ["a swapped-in signer key", "w1", E2EE_KIND_UPDATE_SIGNED, (e: Uint8Array) => withSigner(e, mallory.sign.publicKey)],
  ])("does not verify under %s", (_name, wireId, kind, damage) => {
    const env = sealEnvelope(alice, "w1", E2EE_KIND_UPDATE_SIGNED, utf8("payload"));
    expect(openEnvelope(wireId, kind, damage(env))).toBeNull();
  });
});

function flip(bytes: Uint8Array, at: number): Uint8Array {
  const copy = bytes.slice();
  copy[at] ^= 1;
  return copy;
}

function withSigner(env: Uint8Array, pub: Uint8Array): Uint8Array {
  const copy = env.slice();
  copy.set(pub, 64);
  return copy;
}

describe("live reader", () => {
  const wire = "file-1";
  const docs = () => {
    const doc = new Y.Doc();
    return { doc, getDoc: (id: string) => (id === wire ? doc : null) };
  };

  const deliver = (kind: number, sealed: Uint8Array, wireId = wire, seq = 7) => encodeE2eeDeliver(wireId, kind, seq, sealed);

  it("applies a signed update from a trusted signer with the origin remote", async () => {
    const { doc, getDoc } = docs();
    let origin: unknown;
    doc.on("update", (_u: Uint8Array, o: unknown) => (origin = o));
    const sealed = sealSignedFrame(key, wire, E2EE_KIND_UPDATE_SIGNED, textUpdate("hi"), alice);
    const res = await applyE2eeDeliver(key, deliver(E2EE_KIND_UPDATE_SIGNED, sealed), getDoc, trustAlice());
    expect(res).toMatchObject({ status: "applied", signed: true, fileId: wire, seq: 7 });
    expect(doc.getText("content").toString()).toBe("hi");
    expect(origin).toBe("remote");
  });

  const refusals: Array<[string, () => Uint8Array, string, (() => FrameTrust) | null]> = [
    ["a frame sealed for another wire id", () => deliver(2, sealSignedFrame(key, "file-2", 2, textUpdate("x"), alice)), "decrypt-failed", null],
    ["a frame under another key", () => deliver(2, sealSignedFrame(newSymmetricKey(), wire, 2, textUpdate("x"), alice)), "decrypt-failed", null],
    ["a kind-2 signature delivered as kind 3", () => deliver(3, sealSignedFrame(key, wire, 2, textUpdate("x"), alice)), "verify-failed", null],
    ["an unsigned update that decrypts", () => deliver(E2EE_KIND_UPDATE, sealFrame(key, wire, textUpdate("x"))), "verify-failed", null],
    ["an unsigned snapshot that decrypts", () => deliver(E2EE_KIND_SNAPSHOT, sealFrame(key, wire, textUpdate("x"))), "verify-failed", null],
    ["an unknown signer with no refresh", () => deliver(2, sealSignedFrame(key, wire, 2, textUpdate("x"), mallory)), "verify-failed", trustAlice],
    ["a signed payload that is not a document update", () => deliver(2, sealSignedFrame(key, wire, 2, utf8("not yjs at all"), alice)), "decrypt-failed", null],
  ];

  it.each(refusals)("refuses %s", async (_name, make, status, auth) => {
    const { doc, getDoc } = docs();
    const res = await applyE2eeDeliver(key, make(), getDoc, auth?.());
    expect(res.status).toBe(status);
    expect(doc.getText("content").toString()).toBe("");
  });

  it("reports a frame for a document that is not open", async () => {
    const sealed = sealSignedFrame(key, "other", 2, textUpdate("x"), alice);
    const res = await applyE2eeDeliver(key, deliver(2, sealed, "other"), () => null, trustAlice());
    expect(res).toEqual({ status: "no-doc", fileId: "other", seq: 7 });
  });

  it("gives an unknown signer one roster refresh: admitted when it is now listed, refused when not", async () => {
    const { doc, getDoc } = docs();
    let calls = 0;
    const auth: FrameTrust = {
      trustedSignKeys: new Set(),
      refreshTrustedKeys: async () => {
        calls++;
        return new Set([toBase64(alice.sign.publicKey)]);
      },
    };
    const byAlice = deliver(2, sealSignedFrame(key, wire, 2, textUpdate("a"), alice));
    expect((await applyE2eeDeliver(key, byAlice, getDoc, auth)).status).toBe("applied");
    const byMallory = deliver(2, sealSignedFrame(key, wire, 2, textUpdate("m"), mallory));
    expect((await applyE2eeDeliver(key, byMallory, getDoc, auth)).status).toBe("verify-failed");
    expect(calls).toBe(2);
    expect(doc.getText("content").toString()).toBe("a");
  });

  it("coalesces a flood of frames by a new signer into one refresh and applies every one", async () => {
    const { doc, getDoc } = docs();
    let calls = 0;
    let release!: (s: Set<string>) => void;
    const auth: FrameTrust = {
      trustedSignKeys: new Set(),
      refreshTrustedKeys: () => {
        calls++;
        return new Promise((r) => (release = r));
      },
    };
    const author = new Y.Doc();
    const updates: Uint8Array[] = [];
    author.on("update", (u: Uint8Array) => updates.push(u));
    for (let i = 0; i < 30; i++) author.getText("content").insert(i, "x");
    const pending = updates.map((u, i) =>
      applyE2eeDeliver(key, encodeE2eeDeliver(wire, 2, i + 1, sealSignedFrame(key, wire, 2, u, alice)), getDoc, auth),
    );
    await Promise.resolve();
    expect(calls).toBe(1);
    release(new Set([toBase64(alice.sign.publicKey)]));
    const results = await Promise.all(pending);
    expect(results.every((r) => r.status === "applied")).toBe(true);
    expect(calls).toBe(1);
    expect(doc.getText("content").toString()).toBe("x".repeat(30));
    // Later frames by the same signer need no further fetch.
    author.getText("content").insert(0, "y");
    const late = await applyE2eeDeliver(key, deliver(2, sealSignedFrame(key, wire, 2, updates.at(-1)!, alice)), getDoc, auth);
    expect(late.status).toBe("applied");
    expect(calls).toBe(1);
  });

  it("does not carry a signer admitted for one trusted set over to another set with the same refresh", async () => {
    const { getDoc } = docs();
    let roster = new Set([toBase64(alice.sign.publicKey)]);
    const refreshTrustedKeys = async () => roster;
    const frame = () => deliver(2, sealSignedFrame(key, wire, 2, textUpdate("a"), alice));
    expect((await applyE2eeDeliver(key, frame(), getDoc, { trustedSignKeys: new Set(), refreshTrustedKeys })).status).toBe("applied");
    roster = new Set();
    expect((await applyE2eeDeliver(key, frame(), getDoc, { trustedSignKeys: new Set(["other"]), refreshTrustedKeys })).status).toBe("verify-failed");
  });

  it("does not stay stuck after a failed refresh: the next unknown frame fetches again", async () => {
    const { getDoc } = docs();
    let calls = 0;
    const auth: FrameTrust = {
      trustedSignKeys: new Set(),
      refreshTrustedKeys: async () => {
        calls++;
        if (calls === 1) throw new Error("offline");
        return new Set([toBase64(alice.sign.publicKey)]);
      },
    };
    const frame = () => deliver(2, sealSignedFrame(key, wire, 2, textUpdate("a"), alice));
    expect((await applyE2eeDeliver(key, frame(), getDoc, auth)).status).toBe("verify-failed");
    expect((await applyE2eeDeliver(key, frame(), getDoc, auth)).status).toBe("applied");
    expect(calls).toBe(2);
  });
});

describe("submit messages", () => {
  it("sends a small update as one submit of kind 2 that a reader opens", async () => {
    const msgs = e2eeUpdateMessages(key, "w", textUpdate("small"), alice, 1);
    expect(msgs).toHaveLength(1);
    expect(messageKind(msgs[0])).toBe(MSG_E2EE_SUBMIT);
    const sub = readE2eeSubmit(msgs[0]);
    expect(sub.kind).toBe(E2EE_KIND_UPDATE_SIGNED);
    const doc = new Y.Doc();
    const res = await applyE2eeDeliver(key, encodeE2eeDeliver("w", sub.kind, 1, sub.ciphertext), () => doc, trustAlice());
    expect(res.status).toBe("applied");
    expect(doc.getText("content").toString()).toBe("small");
  });

  it("seals what the envelope and frame readers open, whatever sizes came before (the work area grows and is given back)", async () => {
    // 900 KiB and 2 MiB pass the size a submit holds; 5 MiB passes the work area that is kept.
    const sizes = [1024, 64 * 1024, 900 * 1024, 2 * 1024 * 1024, 10, 5 * 1024 * 1024, 3000];
    for (const size of sizes) {
      const update = textUpdate("u".repeat(size));
      const sealed = sealSignedFrame(key, "wire-é", E2EE_KIND_UPDATE_SIGNED, update, alice);
      expect(sealed.length, `${size}`).toBe(24 + 96 + update.length + 16);
      const opened = openEnvelope("wire-é", E2EE_KIND_UPDATE_SIGNED, openSealedFrame(key, "wire-é", sealed));
      expect(opened?.signerPub).toBe(toBase64(alice.sign.publicKey));
      expect(Buffer.from(opened!.payload).equals(Buffer.from(update)), `${size}`).toBe(true);
      const msgs = e2eeUpdateMessages(key, "wire-é", update, alice, 4);
      if (msgs.length === 1) {
        const doc = new Y.Doc();
        const sub = readE2eeSubmit(msgs[0]);
        expect((await applyE2eeDeliver(key, encodeE2eeDeliver("wire-é", sub.kind, 1, sub.ciphertext), () => doc, trustAlice())).status).toBe("applied");
        expect(doc.getText("content").length).toBe(size);
      } else {
        expect(size).toBeGreaterThan(900 * 1024 - 1000);
      }
    }
  });

  it("refuses a key or signer of the wrong size instead of sealing with garbage", () => {
    expect(() => sealSignedFrame(key.subarray(0, 31), "w", 2, textUpdate("x"), alice)).toThrow(/key length/);
    const half = { publicKey: alice.sign.publicKey, privateKey: alice.sign.privateKey.subarray(0, 32) };
    expect(() => sealSignedFrame(key, "w", 2, textUpdate("x"), half)).toThrow(/signing key length/);
  });

  it("splits a large snapshot into chunks that reassemble and apply", async () => {
    const big = "z".repeat(1_500_000);
    const msgs = e2eeSnapshotMessages(key, "w", textUpdate(big), alice, 9);
    expect(msgs.length).toBe(2);
    expect(msgs.every((m) => messageKind(m) === MSG_E2EE_CHUNK)).toBe(true);
    const asm = new ChunkAssembler(16 * 1024 * 1024);
    let done: { fileId: string; kind: number; seq: number; ciphertext: Uint8Array } | null = null;
    for (const m of msgs) {
      const r = asm.accept(readE2eeChunk(m));
      if (r.status === "complete") done = r;
    }
    expect(done?.kind).toBe(E2EE_KIND_SNAPSHOT_SIGNED);
    const doc = new Y.Doc();
    const res = await applyE2eeDeliver(key, encodeE2eeDeliver(done!.fileId, done!.kind, 3, done!.ciphertext), () => doc, trustAlice());
    expect(res.status).toBe("applied");
    expect(doc.getText("content").length).toBe(big.length);
  });
});

describe("file presence", () => {
  function presencePair() {
    const a = new awarenessProtocol.Awareness(new Y.Doc());
    const b = new awarenessProtocol.Awareness(new Y.Doc());
    a.setLocalState({ cursor: 5 });
    const update = awarenessProtocol.encodeAwarenessUpdate(a, [a.clientID]);
    return { a, b, update };
  }

  it("applies a sealed presence update to the file's presence", () => {
    const { a, b, update } = presencePair();
    const external: string[] = [];
    applyE2eeAwareness(key, e2eeAwarenessMessage(key, "f", update), (id) => (id === "f" ? b : null), (id) => external.push(id));
    expect(b.getStates().get(a.clientID)).toEqual({ cursor: 5 });
    expect(external).toEqual([]);
  });

  it("calls the changed-from-outside listener for the single byte 1", () => {
    const { b } = presencePair();
    const external: string[] = [];
    applyE2eeAwareness(key, e2eeExternalMessage(key, "f"), () => b, (id) => external.push(id));
    expect(external).toEqual(["f"]);
    expect(b.getStates().size).toBe(1);
  });

  it.each([
    ["under another key", () => e2eeAwarenessMessage(newSymmetricKey(), "f", presencePair().update)],
    ["with garbage bytes", () => new Uint8Array([10, 1, 0x66, 3, 1, 2, 3])],
  ])("drops presence sealed %s without a word", (_name, make) => {
    const { b } = presencePair();
    const external: string[] = [];
    expect(() => applyE2eeAwareness(key, make(), () => b, (id) => external.push(id))).not.toThrow();
    expect(b.getStates().size).toBe(1);
    expect(external).toEqual([]);
  });
});

describe("stored-frame reader", () => {
  it.each([
    ["signed update", E2EE_KIND_UPDATE_SIGNED, true],
    ["signed snapshot", E2EE_KIND_SNAPSHOT_SIGNED, true],
    ["unsigned update", E2EE_KIND_UPDATE, false],
    ["unsigned snapshot", E2EE_KIND_SNAPSHOT, false],
  ])("reads a %s", (_name, kind, signed) => {
    const payload = textUpdate("hist");
    const sealed = signed ? sealSignedFrame(key, "f", kind, payload, alice) : sealFrame(key, "f", payload);
    const out = openStoredFrame(key, "f", kind, sealed);
    expect(Array.from(out.payload)).toEqual(Array.from(payload));
    expect(out.signerPub).toBe(signed ? toBase64(alice.sign.publicKey) : null);
  });

  it("throws for a signed kind whose signature fails, and for another wire id", () => {
    const sealed = sealSignedFrame(key, "f", 2, textUpdate("x"), alice);
    expect(() => openStoredFrame(key, "f", 3, sealed)).toThrow("stored frame failed signature verification");
    expect(() => openStoredFrame(key, "g", 2, sealed)).toThrow();
  });
});
