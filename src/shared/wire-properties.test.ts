// Property tests of the readers of bytes from outside: the sync message
// decoders, the sealed-frame readers and the chunk assembler, fed generated
// input for a fixed number of runs (and a fixed seed, so that a failure
// repeats; FC_SEED=<n> tries another sequence).
import fc from "fast-check";
import { beforeAll, describe, expect, it } from "vitest";
import * as Y from "yjs";
import * as awarenessProtocol from "y-protocols/awareness";
import { generateIdentity, initCrypto, newSymmetricKey, type Identity } from "./crypto";
import { applyE2eeAwareness, applyE2eeDeliver, e2eeUpdateMessages, openEnvelope, openStoredFrame } from "./e2ee-protocol";
import {
  ChunkAssembler,
  type E2eeChunk,
  SyncDecodeError,
  decodeFileAwareness,
  decodeFileExternal,
  decodeFileSub,
  encodeAwarenessMessage,
  encodeE2eeAck,
  encodeE2eeAwareness,
  encodeE2eeChunk,
  encodeE2eeChunks,
  encodeE2eeDeliver,
  encodeE2eeNack,
  encodeE2eeSnapshotReq,
  encodeE2eeSub,
  encodeE2eeSubmit,
  encodeE2eeSynced,
  encodeFileAwareness,
  encodeFileExternal,
  encodeFileSub,
  encodeFileUnsub,
  messageKind,
  readAwarenessMessage,
  readE2eeAck,
  readE2eeAwareness,
  readE2eeChunk,
  readE2eeDeliver,
  readE2eeNack,
  readE2eeSnapshotReq,
  readE2eeSub,
  readE2eeSubmit,
  readE2eeSynced,
  readFileUnsub,
  readMessageHead,
} from "./sync-protocol";

const SEED = process.env.FC_SEED ? Number(process.env.FC_SEED) : 20261216;
const RUNS = 400;
const opts = (numRuns = RUNS) => ({ seed: SEED, numRuns });

// Text without lone surrogates: UTF-8 cannot carry those, so no codec could round-trip them.
const text = fc.string({ unit: "binary", maxLength: 40 });
const uint = fc.oneof(fc.nat(300), fc.maxSafeNat());
const bytes = fc.uint8Array({ maxLength: 96 });

type Codec = { name: string; value: fc.Arbitrary<unknown>; encode: (v: never) => Uint8Array; decode: (m: Uint8Array) => unknown };

const codecs: Codec[] = [
  { name: "AWARENESS", value: bytes, encode: (u: Uint8Array) => encodeAwarenessMessage(u), decode: readAwarenessMessage },
  { name: "FILE_UNSUB", value: text, encode: (s: string) => encodeFileUnsub(s), decode: readFileUnsub },
  {
    name: "MSG_E2EE_SUB",
    value: fc.record({ fileId: text, sinceSeq: uint }),
    encode: (v: { fileId: string; sinceSeq: number }) => encodeE2eeSub(v.fileId, v.sinceSeq),
    decode: readE2eeSub,
  },
  {
    name: "MSG_E2EE_SUBMIT",
    value: fc.record({ fileId: text, kind: uint, ciphertext: bytes }),
    encode: (v: { fileId: string; kind: number; ciphertext: Uint8Array }) => encodeE2eeSubmit(v.fileId, v.kind, v.ciphertext),
    decode: readE2eeSubmit,
  },
  {
    name: "MSG_E2EE_DELIVER",
    value: fc.record({ fileId: text, kind: uint, seq: uint, ciphertext: bytes }),
    encode: (v: { fileId: string; kind: number; seq: number; ciphertext: Uint8Array }) => encodeE2eeDeliver(v.fileId, v.kind, v.seq, v.ciphertext),
    decode: readE2eeDeliver,
  },
  {
    name: "MSG_E2EE_AWARENESS",
    value: fc.record({ fileId: text, ciphertext: bytes }),
    encode: (v: { fileId: string; ciphertext: Uint8Array }) => encodeE2eeAwareness(v.fileId, v.ciphertext),
    decode: readE2eeAwareness,
  },
  {
    name: "MSG_E2EE_SNAPSHOT_REQ",
    value: fc.record({ fileId: text }),
    encode: (v: { fileId: string }) => encodeE2eeSnapshotReq(v.fileId),
    decode: readE2eeSnapshotReq,
  },
  {
    name: "MSG_E2EE_NACK",
    value: fc.record({ fileId: text, reason: uint }),
    encode: (v: { fileId: string; reason: number }) => encodeE2eeNack(v.fileId, v.reason),
    decode: readE2eeNack,
  },
  {
    name: "MSG_E2EE_SYNCED",
    value: fc.record({ fileId: text, seq: uint }),
    encode: (v: { fileId: string; seq: number }) => encodeE2eeSynced(v.fileId, v.seq),
    decode: readE2eeSynced,
  },
  {
    name: "MSG_E2EE_ACK",
    value: fc.record({ fileId: text, seq: uint }),
    encode: (v: { fileId: string; seq: number }) => encodeE2eeAck(v.fileId, v.seq),
    decode: readE2eeAck,
  },
  {
    name: "MSG_E2EE_CHUNK",
    value: fc.record({ fileId: text, xferId: uint, kind: uint, seq: uint, index: uint, total: uint, payload: bytes }),
    encode: (v: E2eeChunk) => encodeE2eeChunk(v),
    decode: readE2eeChunk,
  },
  {
    name: "FILE_SUB",
    value: fc.record({ path: text, stateVector: bytes }),
    encode: (v: { path: string; stateVector: Uint8Array }) => encodeFileSub(v.path, v.stateVector),
    decode: decodeFileSub,
  },
  {
    name: "FILE_AWARENESS",
    value: fc.record({ path: text, update: bytes }),
    encode: (v: { path: string; update: Uint8Array }) => encodeFileAwareness(v.path, v.update),
    decode: decodeFileAwareness,
  },
  { name: "FILE_EXTERNAL", value: text, encode: (s: string) => encodeFileExternal(s), decode: decodeFileExternal },
];

/** Plain values for comparing: byte views become plain arrays. */
function plain(v: unknown): unknown {
  if (v instanceof Uint8Array) return Array.from(v);
  if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}

/** A reader either returns or throws its own decode error, whatever the bytes. */
function readsOrRefuses(read: () => unknown): unknown {
  try {
    return read();
  } catch (e) {
    if (!(e instanceof SyncDecodeError)) throw new Error(`threw ${(e as Error)?.name}: ${(e as Error)?.message}`);
    return undefined;
  }
}

/** Every integer a reader hands out is a non-negative safe integer, every byte field lies inside the message. */
function wellFormed(v: unknown, message: Uint8Array): boolean {
  if (typeof v === "number") return Number.isSafeInteger(v) && v >= 0;
  if (typeof v === "string") return true;
  if (v instanceof Uint8Array) return v.buffer === message.buffer && v.byteOffset + v.length <= message.byteOffset + message.length;
  if (v && typeof v === "object") return Object.values(v).every((x) => wellFormed(x, message));
  return v === undefined;
}

describe("sync message codecs", () => {
  it.each(codecs.map((c) => [c.name, c] as const))("%s reads back what was written", (_name, c) => {
    fc.assert(
      fc.property(c.value, (v) => {
        expect(plain(c.decode(c.encode(v as never)))).toEqual(plain(v));
      }),
      opts(),
    );
  });

  it.each(codecs.map((c) => [c.name, c] as const))("%s refuses every cut-short message with its decode error", (_name, c) => {
    fc.assert(
      fc.property(c.value, fc.nat(), (v, at) => {
        const whole = c.encode(v as never);
        const cut = whole.subarray(0, at % whole.length);
        expect(() => c.decode(cut)).toThrow(SyncDecodeError);
      }),
      opts(),
    );
  });

  // Any bytes: mostly a known kind followed by anything, so the field readers are reached.
  const anyMessage = fc.oneof(
    bytes,
    fc.tuple(fc.integer({ min: 0, max: 16 }), bytes).map(([k, rest]) => Uint8Array.of(k, ...rest)),
    // var-uints at and past the 53-bit edge
    fc.tuple(fc.integer({ min: 0, max: 16 }), fc.array(fc.integer({ min: 128, max: 255 }), { maxLength: 10 }), bytes).map(([k, high, rest]) =>
      Uint8Array.of(k, ...high, ...rest),
    ),
  );

  it("every reader, on any bytes, returns well-formed fields or throws its decode error", () => {
    const readers = [...codecs.map((c) => c.decode), readMessageHead];
    fc.assert(
      fc.property(anyMessage, (message) => {
        for (const read of readers) {
          const out = readsOrRefuses(() => read(message));
          expect(wellFormed(out, message)).toBe(true);
        }
        const kind = messageKind(message);
        expect(kind === -1 || Number.isSafeInteger(kind)).toBe(true);
      }),
      opts(2000),
    );
  });
});

describe("sealed-frame readers on any bytes", () => {
  let key: Uint8Array;
  let alice: Identity;
  beforeAll(async () => {
    await initCrypto();
    key = newSymmetricKey();
    alice = generateIdentity();
  });

  it("a delivered frame is refused or applied, never thrown out of the reader", async () => {
    await fc.assert(
      fc.asyncProperty(text, fc.integer({ min: 0, max: 5 }), uint, bytes, async (fileId, kind, seq, ciphertext) => {
        const doc = new Y.Doc();
        const r = await applyE2eeDeliver(key, encodeE2eeDeliver(fileId, kind, seq, ciphertext), () => doc);
        expect(["decrypt-failed", "verify-failed"]).toContain(r.status);
        expect(doc.getText("content").toString()).toBe("");
      }),
      opts(200),
    );
  });

  it("a signed frame under another wire id or kind is refused; under its own it applies", async () => {
    await fc.assert(
      fc.asyncProperty(text, text, fc.string({ maxLength: 30 }), async (wireId, other, typed) => {
        fc.pre(wireId !== other);
        const src = new Y.Doc();
        src.getText("content").insert(0, typed);
        const update = Y.encodeStateAsUpdate(src);
        const sub = readE2eeSubmit(e2eeUpdateMessages(key, wireId, update, alice, 1)[0]);
        const deliver = (id: string, kind: number) => encodeE2eeDeliver(id, kind, 1, sub.ciphertext);
        const doc = new Y.Doc();
        expect((await applyE2eeDeliver(key, deliver(other, sub.kind), () => doc)).status).toBe("decrypt-failed");
        expect((await applyE2eeDeliver(key, deliver(wireId, 3), () => doc)).status).toBe("verify-failed");
        expect((await applyE2eeDeliver(key, deliver(wireId, sub.kind), () => doc)).status).toBe("applied");
        expect(doc.getText("content").toString()).toBe(typed);
      }),
      opts(60),
    );
  });

  it("presence messages and envelopes of any bytes are dropped without an exception", () => {
    fc.assert(
      fc.property(bytes, text, fc.integer({ min: 0, max: 5 }), (message, wireId, kind) => {
        const awareness = new awarenessProtocol.Awareness(new Y.Doc());
        let external = 0;
        applyE2eeAwareness(key, message, () => awareness, () => external++);
        applyE2eeAwareness(key, encodeE2eeAwareness(wireId, message), () => awareness, () => external++);
        expect(external).toBe(0);
        expect(openEnvelope(wireId, kind, message)).toBeNull();
        expect(() => openStoredFrame(key, wireId, kind, message)).toThrow();
      }),
      opts(),
    );
  });
});

describe("chunk assembler", () => {
  const frame = fc.record({
    fileId: text,
    kind: fc.integer({ min: 0, max: 3 }),
    seq: uint,
    sealed: fc.uint8Array({ maxLength: 200 }),
    chunkBytes: fc.integer({ min: 1, max: 64 }),
  });

  /** A frame's run of chunks, `size` bytes each (the wire's size is far larger; the assembler does not care). */
  function chunksOf(f: { fileId: string; kind: number; seq: number; sealed: Uint8Array; chunkBytes: number }, xferId: number): E2eeChunk[] {
    const total = Math.max(1, Math.ceil(f.sealed.length / f.chunkBytes));
    return Array.from({ length: total }, (_, index) => ({
      fileId: f.fileId,
      xferId,
      kind: f.kind,
      seq: f.seq,
      index,
      total,
      payload: f.sealed.subarray(index * f.chunkBytes, (index + 1) * f.chunkBytes),
    }));
  }

  /** The assembler's books balance: buffered bytes are the pending slots' bytes, within the budget and the ceiling. */
  function balanced(a: ChunkAssembler, justAppended: string | null): void {
    let sum = 0;
    for (const e of a.pending.values()) {
      const slots = [...e.slices.values()].reduce((n, s) => n + s.length, 0);
      expect(e.bytes).toBe(slots);
      expect(e.have).toBe(e.slices.size);
      expect(e.bytes).toBeLessThanOrEqual(a.maxFrameBytes);
      for (const i of e.slices.keys()) expect(i >= 0 && i < e.total).toBe(true);
      sum += e.bytes;
    }
    expect(a.bufferedBytes).toBe(sum);
    // Only the transfer just appended to may hold the budget's excess, and then alone.
    if (a.bufferedBytes > a.maxBufferBytes) expect([...a.pending.keys()]).toEqual([justAppended]);
  }

  it("chunk 0 first, then the rest in any order with repeats: one whole frame, in index order", () => {
    fc.assert(
      fc.property(frame, uint, fc.array(fc.nat(), { maxLength: 40 }), (f, xferId, order) => {
        const chunks = chunksOf(f, xferId);
        const rest = chunks.slice(1);
        // A shuffle of the rest, then repeats of any chunk (chunk 0 included) mixed in.
        const shuffled = rest.map((c, i) => ({ c, k: order[i] ?? i })).sort((x, y) => x.k - y.k).map((x) => x.c);
        const repeats = order.slice(rest.length).map((n) => chunks[n % chunks.length]);
        const run = [chunks[0], ...shuffled];
        for (let i = 0; i < repeats.length; i++) run.splice(1 + ((order[i] ?? 0) % run.length), 0, repeats[i]);
        const a = new ChunkAssembler(1024, 4096);
        // Up to the chunk that makes it whole (a repeat that comes later has no transfer left to join).
        let done = null;
        for (const c of run) {
          const r = a.accept(c);
          expect(r.status).not.toBe("lost");
          balanced(a, ChunkAssembler.keyOf("", xferId));
          if (r.status === "complete") {
            done = r;
            break;
          }
        }
        expect(plain(done)).toEqual(plain({ status: "complete", fileId: f.fileId, kind: f.kind, seq: f.seq, ciphertext: f.sealed }));
        expect(a.inFlight).toBe(0);
        expect(a.bufferedBytes).toBe(0);
      }),
      opts(),
    );
  });

  it("interleaved transfers on several scopes each come out whole", () => {
    fc.assert(
      fc.property(
        fc.array(fc.record({ f: frame, scope: fc.constantFrom("", "a", "a b", "b") }), { minLength: 1, maxLength: 6 }),
        fc.array(fc.nat(), { maxLength: 80 }),
        (transfers, picks) => {
          const a = new ChunkAssembler(1 << 20, 1 << 22);
          const queues = transfers.map((t, i) => chunksOf(t.f, i + 1).map((c) => ({ c, scope: t.scope })));
          const out = new Map<number, Uint8Array>();
          let p = 0;
          while (queues.some((q) => q.length)) {
            const live = queues.map((q, i) => [q, i] as const).filter(([q]) => q.length);
            const [q, i] = live[(picks[p++] ?? 0) % live.length];
            const { c, scope } = q.shift()!;
            const r = a.accept(c, scope);
            expect(r.status).not.toBe("lost");
            if (r.status === "complete") out.set(i, r.ciphertext);
          }
          expect(a.inFlight).toBe(0);
          expect(a.bufferedBytes).toBe(0);
          transfers.forEach((t, i) => expect(Array.from(out.get(i) ?? [])).toEqual(Array.from(t.f.sealed)));
        },
      ),
      opts(),
    );
  });

  it("any chunks at all: never an exception, and the books balance after each", () => {
    const chunk = fc.record({
      fileId: fc.constantFrom("f", "g"),
      xferId: fc.integer({ min: 0, max: 4 }),
      kind: fc.integer({ min: 2, max: 3 }),
      seq: fc.nat(3),
      index: fc.integer({ min: 0, max: 5 }),
      total: fc.integer({ min: 0, max: 5 }),
      payload: fc.uint8Array({ maxLength: 40 }),
    });
    fc.assert(
      fc.property(fc.array(fc.record({ c: chunk, scope: fc.constantFrom("", "x", "x y") }), { maxLength: 60 }), (run) => {
        const a = new ChunkAssembler(64, 100);
        for (const { c, scope } of run) {
          const r = a.accept(c, scope);
          if (r.status === "complete") expect(r.ciphertext.length).toBeLessThanOrEqual(Math.max(64, c.payload.length));
          balanced(a, ChunkAssembler.keyOf(scope, c.xferId));
        }
      }),
      opts(1000),
    );
  });

  it("dropping one scope's transfers leaves every other scope's, whatever the scopes' names", () => {
    fc.assert(
      fc.property(fc.uniqueArray(fc.string({ maxLength: 6 }), { minLength: 2, maxLength: 5 }), fc.nat(), (scopes, pick) => {
        const a = new ChunkAssembler();
        scopes.forEach((scope, i) => a.accept({ fileId: "f", xferId: i + 1, kind: 2, seq: 0, index: 0, total: 2, payload: Uint8Array.of(i) }, scope));
        const dropped = scopes[pick % scopes.length];
        a.dropScope(dropped);
        scopes.forEach((scope, i) => expect(a.has(ChunkAssembler.keyOf(scope, i + 1))).toBe(scope !== dropped));
        expect(a.bufferedBytes).toBe(scopes.length - 1);
      }),
      opts(),
    );
  });

  it.each([
    ["the empty scope and a blank one", "", " "],
    ["a scope and a longer one that begins with it and a space", "a", "a b"],
  ])("dropScope: %s", (_what, dropped, kept) => {
    const a = new ChunkAssembler();
    const first = { fileId: "f", kind: 2, seq: 0, index: 0, total: 2, payload: Uint8Array.of(1) };
    a.accept({ ...first, xferId: 1 }, dropped);
    a.accept({ ...first, xferId: 7 }, kept);
    a.dropScope(dropped);
    expect([...a.pending.keys()]).toEqual([ChunkAssembler.keyOf(kept, 7)]);
    expect(a.bufferedBytes).toBe(1);
  });

  it("a frame split for the wire reassembles whole", () => {
    fc.assert(
      fc.property(text, uint, fc.integer({ min: 0, max: 3 }), uint, fc.uint8Array({ maxLength: 64 }), (fileId, xferId, kind, seq, sealed) => {
        const a = new ChunkAssembler();
        const msgs = encodeE2eeChunks(fileId, xferId, kind, seq, sealed);
        const results = msgs.map((m) => a.accept(readE2eeChunk(m)));
        expect(plain(results.at(-1))).toEqual(plain({ status: "complete", fileId, kind, seq, ciphertext: sealed }));
      }),
      opts(100),
    );
  });
});
