// Frames sealed and signed by the clients' shared code cross the relay
// unchanged: the relay stores and forwards ciphertext it cannot read, and the
// receiving side opens and verifies what arrives, chunked or not.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomBytes } from "node:crypto";
import * as Y from "yjs";
import { startHarness, type Harness } from "./harness.ts";
import { connect, world, wsUrl, type World } from "./sync-fixture.ts";
import { generateIdentity, initCrypto, toBase64 } from "../../src/shared/crypto.ts";
import { applyE2eeDeliver, e2eeUpdateMessages, openStoredFrame } from "../../src/shared/e2ee-protocol.ts";
import { encodeE2eeDeliver } from "../../src/shared/sync-protocol.ts";

let h: Harness;
let w: World;

beforeAll(async () => {
  await initCrypto();
  h = await startHarness();
  w = await world(h);
});
afterAll(() => h.close());

describe("sealed frames through the relay", () => {
  it("delivers a small and a chunked sealed update that open and verify on the other side", async () => {
    const key = new Uint8Array(randomBytes(32));
    const author = generateIdentity();
    const trust = { trustedSignKeys: new Set([toBase64(author.sign.publicKey)]) };
    const wireId = "44444444-4444-4444-8444-444444444444";
    const a = await connect(wsUrl(h, w.ws, w.owner.token));
    const b = await connect(wsUrl(h, w.ws, w.member.token));
    await a.sub(wireId);
    await b.sub(wireId);

    const src = new Y.Doc();
    const updates: Uint8Array[] = [];
    src.on("update", (u: Uint8Array) => updates.push(u));
    src.getText("content").insert(0, "hello");
    // About 2 MiB of text: its sealed frame needs a run of chunks each way.
    src.getText("content").insert(5, " " + "x".repeat(2 * 1024 * 1024));
    updates.forEach((u, i) => a.sendAll(e2eeUpdateMessages(key, wireId, u, author, i + 1)));
    expect([(await a.next("ack")).seq, (await a.next("ack")).seq]).toEqual([1, 2]);

    const dst = new Y.Doc();
    for (const chunked of [false, true]) {
      const d = await b.next("deliver");
      expect(d.chunked).toBe(chunked);
      const r = await applyE2eeDeliver(key, encodeE2eeDeliver(d.fileId, d.kind, d.seq, d.data), (id) => (id === wireId ? dst : null), trust);
      expect(r).toMatchObject({ status: "applied", seq: d.seq, signed: true });
    }
    expect(dst.getText("content").toString()).toBe(src.getText("content").toString());

    // History hands the same sealed bytes back; they open with the signer.
    const hist = await h.call(w.member.token, "GET", `/api/workspaces/${w.ws}/history/${wireId}`);
    const opened = hist.json.frames.map((f: { kind: number; blob: string }) => openStoredFrame(key, wireId, f.kind, Buffer.from(f.blob, "base64")));
    expect(opened.map((o: { signerPub: string }) => o.signerPub)).toEqual([toBase64(author.sign.publicKey), toBase64(author.sign.publicKey)]);
    a.ws.terminate();
    b.ws.terminate();
  });
});
