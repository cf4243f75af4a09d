import { describe, expect, it } from "vitest";
import * as Y from "yjs";
import {
  ChunkAssembler,
  CHUNK_LOST_DISAGREES,
  CHUNK_LOST_MALFORMED,
  CHUNK_LOST_NO_TRANSFER,
  CHUNK_LOST_TOO_LARGE,
  MSG_E2EE_CHUNK,
  MSG_E2EE_SUBMIT,
  SyncDecodeError,
  answerFileSync,
  chunkCountFor,
  decodeFileAwareness,
  decodeFileSub,
  e2eeDeliverMessages,
  e2eeSubmitMessages,
  encodeE2eeAck,
  encodeE2eeAwareness,
  encodeE2eeChunk,
  encodeE2eeChunks,
  encodeE2eeDeliver,
  encodeE2eeNack,
  encodeE2eeSnapshotReq,
  encodeE2eeSub,
  encodeE2eeSubmit,
  encodeE2eeSubmitSlot,
  encodeE2eeSynced,
  encodeFileAwareness,
  encodeFileSub,
  encodeFileUnsub,
  encodeFileUpdate,
  messageKind,
  readE2eeAck,
  readE2eeAwareness,
  readE2eeChunk,
  readE2eeDeliver,
  readE2eeNack,
  readE2eeSnapshotReq,
  readE2eeSub,
  readE2eeSubmit,
  readE2eeSynced,
  readMessageHead,
  sendFileSyncStart,
  workspaceWireId,
  type E2eeChunk,
} from "./sync-protocol.ts";
import { E2EE_CHUNK_PAYLOAD_BYTES, MAX_BLOB_CIPHER_BYTES, MAX_FILE_BYTES, blobCipherBytes } from "./limits.ts";

const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");
const bytes = (n: number, fill = 7) => new Uint8Array(n).fill(fill);

describe("message layout", () => {
  it("encodes SUB for abc since 300 as 07 03 61 62 63 AC 02", () => {
    expect(hex(encodeE2eeSub("abc", 300))).toBe("07036162" + "63ac02");
  });

  it("keeps the workspace wire id's leading NUL byte as part of the string", () => {
    const msg = encodeE2eeSub(workspaceWireId("w1"), 0);
    expect(hex(msg)).toBe("07" + "08" + "006d6574613a7731" + "00");
    expect(readE2eeSub(msg)).toEqual({ fileId: "\u0000meta:w1", sinceSeq: 0 });
  });

  const ct = Uint8Array.from([1, 2, 3]);
  const cases: { name: string; msg: Uint8Array; read: (m: Uint8Array) => unknown; want: unknown }[] = [
    { name: "SUB", msg: encodeE2eeSub("f", 2 ** 40), read: readE2eeSub, want: { fileId: "f", sinceSeq: 2 ** 40 } },
    { name: "SUBMIT", msg: encodeE2eeSubmit("f", 3, ct), read: readE2eeSubmit, want: { fileId: "f", kind: 3, ciphertext: ct } },
    { name: "DELIVER", msg: encodeE2eeDeliver("f", 2, 9, ct), read: readE2eeDeliver, want: { fileId: "f", kind: 2, seq: 9, ciphertext: ct } },
    { name: "AWARENESS", msg: encodeE2eeAwareness("é", ct), read: readE2eeAwareness, want: { fileId: "é", ciphertext: ct } },
    { name: "SNAPSHOT_REQ", msg: encodeE2eeSnapshotReq("f"), read: readE2eeSnapshotReq, want: { fileId: "f" } },
    { name: "NACK", msg: encodeE2eeNack("f", 3), read: readE2eeNack, want: { fileId: "f", reason: 3 } },
    { name: "SYNCED", msg: encodeE2eeSynced("f", 0), read: readE2eeSynced, want: { fileId: "f", seq: 0 } },
    { name: "ACK", msg: encodeE2eeAck("f", 128), read: readE2eeAck, want: { fileId: "f", seq: 128 } },
    {
      name: "CHUNK",
      msg: encodeE2eeChunk({ fileId: "f", xferId: 5, kind: 2, seq: 0, index: 1, total: 2, payload: ct }),
      read: readE2eeChunk,
      want: { fileId: "f", xferId: 5, kind: 2, seq: 0, index: 1, total: 2, payload: ct },
    },
    { name: "FILE_SUB", msg: encodeFileSub("a/b.md", ct), read: decodeFileSub, want: { path: "a/b.md", stateVector: ct } },
    { name: "FILE_AWARENESS", msg: encodeFileAwareness("a", ct), read: decodeFileAwareness, want: { path: "a", update: ct } },
  ];
  it.each(cases)("$name round-trips", ({ msg, read, want }) => {
    expect(read(msg)).toEqual(want);
    // Readers accept the ArrayBuffer a WebSocket hands over as well.
    expect(read(msg.slice().buffer as never)).toEqual(want);
  });

  it.each(cases)("$name refuses every truncation", ({ msg, read }) => {
    for (let cut = 0; cut < msg.length; cut++) {
      expect(() => read(msg.subarray(0, cut)), `cut at ${cut}`).toThrow(SyncDecodeError);
    }
  });

  it.each([
    ["a short id and an empty ciphertext", "f", 0],
    ["a long id with non-ASCII letters", "é".repeat(100), 127],
    ["a length that takes two bytes", "\u0000meta:w1", 128],
    ["a sealed frame of 300,000 bytes", "file-1", 300_000],
  ])("a submit filled in place is the encoded submit: %s", (_name, fileId, length) => {
    const ciphertext = Uint8Array.from({ length }, (_, i) => (i * 7) & 0xff);
    const { message, at } = encodeE2eeSubmitSlot(fileId, 3, length);
    message.set(ciphertext, at);
    expect(at + length).toBe(message.length);
    expect(hex(message)).toBe(hex(encodeE2eeSubmit(fileId, 3, ciphertext)));
  });

  it("refuses a message of another kind", () => {
    expect(() => readE2eeAck(encodeE2eeSynced("f", 1))).toThrow(/expected message kind 14, got 13/);
  });

  it("refuses a var-uint longer than a safe integer", () => {
    const msg = Uint8Array.from([7, 1, 0x61, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f]);
    expect(() => readE2eeSub(msg)).toThrow(SyncDecodeError);
  });

  it("refuses a negative or fractional number when encoding", () => {
    expect(() => encodeE2eeAck("f", -1)).toThrow(RangeError);
    expect(() => encodeE2eeAck("f", 1.5)).toThrow(RangeError);
  });

  it("reads the head of path-carrying kinds and not of others", () => {
    expect(readMessageHead(encodeFileUnsub("x"))).toEqual({ kind: 4, filePath: "x" });
    expect(readMessageHead(encodeE2eeChunk({ fileId: "y", xferId: 1, kind: 2, seq: 0, index: 0, total: 1, payload: ct }))).toEqual({
      kind: 15,
      filePath: "y",
    });
    expect(readMessageHead(encodeE2eeSynced("z", 4))).toEqual({ kind: 13 });
    expect(messageKind(new Uint8Array(0))).toBe(-1);
  });
});

describe("chunking", () => {
  it.each([
    { len: 0, count: 1 },
    { len: E2EE_CHUNK_PAYLOAD_BYTES, count: 1 },
    { len: E2EE_CHUNK_PAYLOAD_BYTES + 1, count: 2 },
    { len: 16 * 1024 * 1024, count: 19 },
  ])("chunkCountFor($len) = $count", ({ len, count }) => {
    expect(chunkCountFor(len)).toBe(count);
  });

  it("sends 921,088 sealed bytes as one SUBMIT and 921,089 as two chunks of 921,088 and 1", () => {
    const one = e2eeSubmitMessages("f", 2, bytes(E2EE_CHUNK_PAYLOAD_BYTES), 1);
    expect(one.map(messageKind)).toEqual([MSG_E2EE_SUBMIT]);
    const two = e2eeSubmitMessages("f", 2, bytes(E2EE_CHUNK_PAYLOAD_BYTES + 1), 1);
    expect(two.map(messageKind)).toEqual([MSG_E2EE_CHUNK, MSG_E2EE_CHUNK]);
    const parts = two.map(readE2eeChunk);
    expect(parts.map((p) => [p.index, p.total, p.seq, p.payload.length])).toEqual([
      [0, 2, 0, E2EE_CHUNK_PAYLOAD_BYTES],
      [1, 2, 0, 1],
    ]);
  });

  it("splits an empty frame into one empty chunk, and delivers with the stored seq", () => {
    const [only] = encodeE2eeChunks("f", 3, 2, 0, new Uint8Array(0)).map(readE2eeChunk);
    expect(only).toMatchObject({ index: 0, total: 1, payload: new Uint8Array(0) });
    const run = e2eeDeliverMessages("f", 3, 42, bytes(E2EE_CHUNK_PAYLOAD_BYTES * 2), 9).map(readE2eeChunk);
    expect(run.map((c) => [c.seq, c.xferId, c.kind])).toEqual([
      [42, 9, 3],
      [42, 9, 3],
    ]);
  });

  it("the largest blob's ciphertext is 104,859,328 bytes", () => {
    expect(MAX_BLOB_CIPHER_BYTES).toBe(104_859_328);
    expect(blobCipherBytes(0)).toBe(45);
    expect(blobCipherBytes(MAX_FILE_BYTES + 1) - MAX_BLOB_CIPHER_BYTES).toBe(18);
  });
});

describe("ChunkAssembler", () => {
  const chunk = (over: Partial<E2eeChunk>): E2eeChunk => ({
    fileId: "f",
    xferId: 1,
    kind: 2,
    seq: 0,
    index: 0,
    total: 3,
    payload: Uint8Array.from([over.index ?? 0]),
    ...over,
  });

  it("completes 0, 2, 1 on chunk 1 with the bytes in index order", () => {
    const a = new ChunkAssembler(100);
    expect(a.accept(chunk({ index: 0 })).status).toBe("incomplete");
    expect(a.accept(chunk({ index: 2 })).status).toBe("incomplete");
    const done = a.accept(chunk({ index: 1 }));
    expect(done).toEqual({ status: "complete", fileId: "f", kind: 2, seq: 0, ciphertext: Uint8Array.from([0, 1, 2]) });
    expect(a.inFlight).toBe(0);
    expect(a.bufferedBytes).toBe(0);
  });

  it("does not keep a view of the caller's message buffer", () => {
    const a = new ChunkAssembler(100);
    const p0 = Uint8Array.from([9]);
    a.accept(chunk({ index: 0, total: 2, payload: p0 }));
    p0[0] = 0;
    const done = a.accept(chunk({ index: 1, total: 2, payload: Uint8Array.from([8]) }));
    expect(done.status === "complete" && [...done.ciphertext]).toEqual([9, 8]);
  });

  it.each([
    { name: "total 0", c: { total: 0 }, reason: CHUNK_LOST_MALFORMED, fatal: true },
    { name: "index not below total", c: { index: 3 }, reason: CHUNK_LOST_MALFORMED, fatal: true },
    { name: "a later chunk without chunk 0", c: { index: 1 }, reason: CHUNK_LOST_NO_TRANSFER, fatal: false },
  ])("a lone chunk with $name is lost", ({ c, reason, fatal }) => {
    expect(new ChunkAssembler(100).accept(chunk(c))).toEqual({ status: "lost", fileId: "f", reason, fatal });
  });

  it.each([
    { name: "wire id", c: { fileId: "g" } },
    { name: "kind", c: { kind: 3 } },
    { name: "total", c: { total: 4 } },
  ])("a chunk whose $name disagrees drops its transfer", ({ c }) => {
    const a = new ChunkAssembler(100);
    a.accept(chunk({ index: 0 }));
    expect(a.accept(chunk({ index: 1, ...c }))).toMatchObject({ status: "lost", reason: CHUNK_LOST_DISAGREES, fatal: false });
    expect(a.inFlight).toBe(0);
    expect(a.bufferedBytes).toBe(0);
  });

  it("ignores a second chunk 0 as a duplicate, not a restart", () => {
    const a = new ChunkAssembler(100);
    a.accept(chunk({ index: 0, total: 2 }));
    expect(a.accept(chunk({ index: 0, total: 2, payload: Uint8Array.from([5, 5]) }))).toEqual({ status: "incomplete" });
    expect(a.bufferedBytes).toBe(1);
  });

  it("refuses the chunk that passes the frame ceiling and frees the earlier slots", () => {
    const a = new ChunkAssembler(10);
    a.accept(chunk({ index: 0, payload: bytes(6) }));
    expect(a.accept(chunk({ index: 1, payload: bytes(5) }))).toMatchObject({ status: "lost", reason: CHUNK_LOST_TOO_LARGE, fatal: true });
    expect(a.bufferedBytes).toBe(0);
    expect(a.inFlight).toBe(0);
  });

  it("evicts the older transfer when the budget is exceeded by the newer one", () => {
    const a = new ChunkAssembler(100, 10);
    a.accept(chunk({ xferId: 1, index: 0, payload: bytes(6) }));
    a.accept(chunk({ xferId: 2, index: 0, payload: bytes(3) }));
    expect(a.accept(chunk({ xferId: 2, index: 1, payload: bytes(3) })).status).toBe("incomplete");
    expect(a.bufferedBytes).toBe(6);
    expect(a.accept(chunk({ xferId: 1, index: 1 }))).toMatchObject({ status: "lost", reason: CHUNK_LOST_NO_TRANSFER });
  });

  it("takes a transfer that announces a huge total without allocating for it", () => {
    const a = new ChunkAssembler(100);
    expect(a.accept(chunk({ index: 0, total: 2 ** 40 })).status).toBe("incomplete");
    expect(a.accept(chunk({ index: 2 ** 40 - 1, total: 2 ** 40 })).status).toBe("incomplete");
    expect(a.bufferedBytes).toBe(1 + 1);
  });

  it("keeps scopes apart and drops one scope alone", () => {
    const a = new ChunkAssembler(100);
    a.accept(chunk({ index: 0 }), "c1");
    a.accept(chunk({ index: 0 }), "c2");
    expect(a.inFlight).toBe(2);
    a.dropScope("c1");
    expect(a.inFlight).toBe(1);
    expect(a.accept(chunk({ index: 1 }), "c1").status).toBe("lost");
    expect(a.accept(chunk({ index: 1 }), "c2").status).toBe("incomplete");
    a.clear();
    expect([a.inFlight, a.bufferedBytes]).toEqual([0, 0]);
  });
});

describe("file sync between a shell and an app frame", () => {
  it("brings two file documents to the same text", () => {
    const shell = new Y.Doc();
    shell.getText("content").insert(0, "from shell");
    const frame = new Y.Doc();
    frame.getText("content").insert(0, "from frame ");
    const toFrame: Uint8Array[] = [];
    const toShell: Uint8Array[] = [];
    sendFileSyncStart(shell, "a.md", (m) => toFrame.push(m));
    // Step 1 from the shell makes the frame answer with what the shell lacks.
    while (toFrame.length || toShell.length) {
      const m = toFrame.shift();
      if (m) answerFileSync(m, (p) => (p === "a.md" ? frame : null), (r) => toShell.push(r), "test");
      const n = toShell.shift();
      if (n) answerFileSync(n, () => shell, (r) => toFrame.push(r), "test");
    }
    expect(frame.getText("content").toString()).toBe(shell.getText("content").toString());
    expect(shell.getText("content").toString()).toContain("from frame");
  });

  it("sends no reply to an update", () => {
    const doc = new Y.Doc();
    const other = new Y.Doc();
    other.getText("content").insert(0, "x");
    const replies: Uint8Array[] = [];
    answerFileSync(encodeFileUpdate("p", Y.encodeStateAsUpdate(other)), () => doc, (r) => replies.push(r), null);
    expect(doc.getText("content").toString()).toBe("x");
    expect(replies).toEqual([]);
  });
});
