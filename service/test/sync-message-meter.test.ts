// The relay's view of messages under way on a socket: it must agree with the
// framing of the bytes wherever the reads happen to split them.
import { describe, expect, it } from "vitest";
import { MessageMeter } from "../src/sync/message-meter.ts";

const BIN = 0x2;
const CONT = 0x0;
const PING = 0x9;
const CLOSE = 0x8;

/** One client frame (masked), with the length in the form its size calls for. */
function frame(opcode: number, fin: boolean, length: number): Uint8Array {
  const ext = length < 126 ? 0 : length < 65536 ? 2 : 8;
  const out = new Uint8Array(2 + ext + 4 + length);
  out[0] = (fin ? 0x80 : 0) | opcode;
  out[1] = 0x80 | (ext === 0 ? length : ext === 2 ? 126 : 127);
  if (ext === 2) new DataView(out.buffer).setUint16(2, length);
  if (ext === 8) new DataView(out.buffer).setBigUint64(2, BigInt(length));
  out.fill(0xa5, 2 + ext, 2 + ext + 4);
  // A payload full of bytes that look like headers must not confuse the count.
  out.fill(0x82, 2 + ext + 4);
  return out;
}

const join = (parts: Uint8Array[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

const cases: { name: string; frames: Uint8Array[]; cut?: number; pending: (f: Uint8Array[]) => number }[] = [
  { name: "one small message, whole", frames: [frame(BIN, true, 10)], pending: () => 0 },
  { name: "one small message, cut after its header", frames: [frame(BIN, true, 10)], cut: 6, pending: () => 6 },
  { name: "a 16-bit length, cut inside the payload", frames: [frame(BIN, true, 300)], cut: 100, pending: () => 100 },
  { name: "a 64-bit length, cut inside the payload", frames: [frame(BIN, true, 70_000)], cut: 50_000, pending: () => 50_000 },
  { name: "a 64-bit length cut inside the length itself", frames: [frame(BIN, true, 70_000)], cut: 5, pending: () => 5 },
  { name: "fragments without the last", frames: [frame(BIN, false, 200), frame(CONT, false, 200)], pending: (f) => f[0].length + f[1].length },
  {
    name: "fragments with a ping between them, then the last",
    frames: [frame(BIN, false, 200), frame(PING, true, 4), frame(CONT, true, 50)],
    pending: () => 0,
  },
  {
    name: "fragments with a ping between them, last one cut",
    frames: [frame(BIN, false, 200), frame(PING, true, 4), frame(CONT, true, 50)],
    cut: -10,
    pending: (f) => f[0].length + f[1].length + f[2].length - 10,
  },
  { name: "an empty last fragment ends the message", frames: [frame(BIN, false, 30), frame(CONT, true, 0)], pending: () => 0 },
  { name: "a ping on its own is no message", frames: [frame(PING, true, 5)], cut: -2, pending: () => 0 },
  { name: "a close frame between messages", frames: [frame(BIN, true, 3), frame(CLOSE, true, 2)], pending: () => 0 },
  {
    name: "a message done, the next one under way",
    frames: [frame(BIN, true, 40), frame(BIN, true, 40)],
    cut: -20,
    pending: (f) => f[1].length - 20,
  },
];

describe("message meter", () => {
  it.each(cases)("$name", ({ frames, cut, pending }) => {
    const all = join(frames);
    const bytes = cut === undefined ? all : all.subarray(0, cut < 0 ? all.length + cut : cut);
    const want = pending(frames);
    // However the reads split the bytes, the count is the same.
    for (const piece of [bytes.length || 1, 1, 2, 3, 7, 4096]) {
      const m = new MessageMeter();
      for (let i = 0; i < bytes.length; i += piece) m.feed(bytes.subarray(i, i + piece), 1000 + i);
      expect([piece, m.pending]).toEqual([piece, want]);
      // The clock starts with the first byte of the message under way, and stops with its end.
      if (want === 0) expect(m.startedAt).toBe(0);
      else expect(m.startedAt).toBe(1000 + Math.floor((bytes.length - want) / piece) * piece);
    }
  });
});
