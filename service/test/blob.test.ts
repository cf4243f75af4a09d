import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createHash } from "node:crypto";
import { request } from "node:http";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { Readable } from "node:stream";
import { startHarness, type Harness } from "./harness.ts";
import { connect, rnd, world, wsUrl, type World } from "./sync-fixture.ts";
import { syncOf } from "../src/sync/index.ts";
import { E2EE_KIND_UPDATE_SIGNED, encodeE2eeSubmit } from "../../src/shared/sync-protocol.ts";
import { MAX_BLOB_CIPHER_BYTES } from "../../src/shared/limits.ts";

let h: Harness;
let w: World;

const sha = (b: Uint8Array) => createHash("sha256").update(b).digest("hex");

beforeAll(async () => {
  h = await startHarness();
  w = await world(h);
});
afterAll(() => h.close());

async function uploadUrl(fileId: string, token = w.owner.token, ws = w.ws): Promise<string> {
  const r = await h.call(token, "POST", `/api/workspaces/${ws}/upload-url?path=${encodeURIComponent(fileId)}&contentType=application%2Foctet-stream`);
  expect(r.status).toBe(200);
  return r.json.uploadUrl;
}
async function downloadUrl(fileId: string, token = w.owner.token): Promise<string> {
  const r = await h.call(token, "POST", `/api/workspaces/${w.ws}/download-url?path=${encodeURIComponent(fileId)}`);
  expect(r.status).toBe(200);
  return r.json.downloadUrl;
}
/** The service's URLs carry its public origin; tests reach it on the loopback address it listens on. */
const local = (u: string) => h.url + new URL(u).pathname + new URL(u).search;

async function put(url: string, body: Uint8Array, hash = sha(body)) {
  const r = await fetch(local(url), {
    method: "PUT",
    headers: { "content-type": "application/octet-stream", "x-tq-sha256": hash },
    body: new Blob([body as Uint8Array<ArrayBuffer>]),
  });
  return { status: r.status, json: await r.json().catch(() => null) };
}
async function get(url: string): Promise<{ status: number; bytes: Uint8Array }> {
  const r = await fetch(local(url));
  return { status: r.status, bytes: new Uint8Array(await r.arrayBuffer()) };
}

describe("blob upload and download", () => {
  it("stores, records and hands back a blob; a wrong x-tq-sha256 keeps the previous one", async () => {
    const fileId = "11111111-1111-4111-8111-111111111111";
    const body = rnd(3000);
    expect((await put(await uploadUrl(fileId), body)).status).toBe(200);
    const rec = await h.call(w.owner.token, "POST", `/api/workspaces/${w.ws}/blobs/record`, { path: fileId, hash: sha(body), sizeBytes: body.length });
    expect(rec.status).toBe(200);
    const got = await get(await downloadUrl(fileId));
    expect(got.status).toBe(200);
    expect(sha(got.bytes)).toBe(sha(body));

    const other = rnd(100);
    const bad = await put(await uploadUrl(fileId), other, sha(rnd(5)));
    expect(bad).toEqual({ status: 400, json: { error: "x-tq-sha256 does not match the uploaded bytes" } });
    expect(sha((await get(await downloadUrl(fileId))).bytes)).toBe(sha(body));
  });

  it.each([
    { name: "no x-tq-sha256", headers: {} as Record<string, string>, status: 400 },
    { name: "an x-tq-sha256 that is not hex", headers: { "x-tq-sha256": "xyz" }, status: 400 },
  ])("refuses a PUT with $name", async ({ headers, status }) => {
    const r = await fetch(local(await uploadUrl("f-headers")), { method: "PUT", headers, body: new Blob([rnd(10) as Uint8Array<ArrayBuffer>]) });
    expect(r.status).toBe(status);
  });

  it("refuses a record that matches no upload", async () => {
    const body = rnd(50);
    await put(await uploadUrl("f-record"), body);
    const cases = [
      { body: { path: "f-record", hash: sha(rnd(3)), sizeBytes: 50 }, status: 409 },
      { body: { path: "f-record", hash: sha(body), sizeBytes: 51 }, status: 409 },
      { body: { path: "f-never", hash: sha(body), sizeBytes: 50 }, status: 409 },
      { body: { path: "f-record", hash: "nothex", sizeBytes: 50 }, status: 400 },
      { body: { path: "f-record", hash: sha(body), sizeBytes: -1 }, status: 400 },
      { body: { hash: sha(body), sizeBytes: 50 }, status: 400 },
    ];
    for (const c of cases) {
      const r = await h.call(w.owner.token, "POST", `/api/workspaces/${w.ws}/blobs/record`, c.body);
      expect([c.body, r.status]).toEqual([c.body, c.status]);
    }
  });

  it("binds each URL to its operation, workspace and file, signed and short-lived", async () => {
    const fileId = "f-bound";
    await put(await uploadUrl(fileId), rnd(10));
    const up = new URL(await uploadUrl(fileId));
    const down = new URL(await downloadUrl(fileId));
    const blobs = syncOf.get(h.running.app)!.blobs;
    const expired = new URL(down);
    const past = Date.now() - 1000;
    expired.searchParams.set("exp", String(past));
    expired.searchParams.set("sig", blobs.sign("get", w.ws, fileId, past));
    const otherFile = new URL(down);
    otherFile.pathname = otherFile.pathname.replace(fileId, "f-other");
    const tampered = new URL(down);
    tampered.searchParams.set("sig", tampered.searchParams.get("sig")!.replace(/^./, (c) => (c === "A" ? "B" : "A")));
    const cases = [
      { name: "an upload URL used to download", url: up.toString(), status: 403 },
      { name: "an expired URL", url: expired.toString(), status: 403 },
      { name: "a URL moved to another file", url: otherFile.toString(), status: 403 },
      { name: "a tampered signature", url: tampered.toString(), status: 403 },
      { name: "no signature", url: down.origin + down.pathname, status: 403 },
      { name: "the real download URL", url: down.toString(), status: 200 },
    ];
    for (const c of cases) expect([c.name, (await get(c.url)).status]).toEqual([c.name, c.status]);
    expect(up.searchParams.get("sig")).not.toBe(down.searchParams.get("sig"));
  });

  it("hands URLs only to members, and a locked scope's only to its members", async () => {
    const scope = "cd".repeat(16);
    const scoped = `s.${scope}.00000000-0000-4000-8000-000000000002`;
    await h.call(w.owner.token, "PUT", `/api/workspaces/${w.ws}/scopes/${scope}`, { locked: true, members: [w.owner.id] });
    const cases = [
      { token: w.outsider.token, path: "upload-url", fileId: "f1", status: 404 },
      { token: w.outsider.token, path: "download-url", fileId: "f1", status: 404 },
      { token: null, path: "upload-url", fileId: "f1", status: 401 },
      { token: w.member.token, path: "download-url", fileId: scoped, status: 404 },
      { token: w.owner.token, path: "download-url", fileId: scoped, status: 200 },
      { token: w.member.token, path: "upload-url", fileId: "", status: 400 },
    ];
    for (const c of cases) {
      const r = await h.call(c.token, "POST", `/api/workspaces/${w.ws}/${c.path}?path=${encodeURIComponent(c.fileId)}`);
      expect([c, r.status]).toEqual([c, c.status]);
    }
  });

  it("keeps nothing of an upload the client abandons", async () => {
    const url = new URL(local(await uploadUrl("f-abandoned")));
    await new Promise<void>((resolve) => {
      const req = request(url, { method: "PUT", headers: { "x-tq-sha256": "0".repeat(64), "content-length": String(1 << 20) } });
      req.on("error", () => resolve());
      req.write(rnd(64 * 1024), () => setTimeout(() => (req.destroy(), resolve()), 50));
    });
    const tmp = join(h.dataDir, "blobs", "tmp");
    for (let i = 0; i < 50 && readdirSync(tmp).length > 0; i++) await new Promise((r) => setTimeout(r, 20));
    expect(readdirSync(tmp)).toEqual([]);
    const row = h.running.app.db.prepare("SELECT * FROM sync_blobs WHERE file_id = ?").get("f-abandoned");
    expect(row).toBeUndefined();
    expect((await get(await downloadUrl("f-abandoned"))).status).toBe(404);
  });

  it("streams the largest file's ciphertext and refuses one byte more", async () => {
    const piece = rnd(1 << 20);
    const size = MAX_BLOB_CIPHER_BYTES;
    const make = function* (n: number) {
      for (let left = n; left > 0; left -= piece.length) yield piece.subarray(0, Math.min(piece.length, left));
    };
    const hash = createHash("sha256");
    for (const p of make(size)) hash.update(p);
    const digest = hash.digest("hex");
    const send = async (n: number, declare = true) => {
      const headers: Record<string, string> = { "x-tq-sha256": digest };
      if (declare) headers["content-length"] = String(n);
      const r = await fetch(local(await uploadUrl("f-largest")), {
        method: "PUT",
        headers,
        body: Readable.toWeb(Readable.from(make(n))) as ReadableStream,
        duplex: "half",
      } as RequestInit);
      return r.status;
    };
    expect(await send(size)).toBe(200);
    const r = await fetch(local(await downloadUrl("f-largest")));
    const check = createHash("sha256");
    let got = 0;
    for await (const c of r.body as unknown as AsyncIterable<Uint8Array>) {
      check.update(c);
      got += c.length;
    }
    expect([got, check.digest("hex")]).toEqual([size, digest]);
    expect(await send(size + 1)).toBe(413);
    // Without a declared length the count of streamed bytes decides.
    expect(await send(size + 1, false)).toBe(413);
    expect(readdirSync(join(h.dataDir, "blobs", "tmp"))).toEqual([]);
  });
});

describe("deleting a file", () => {
  it("drops its frames and blob; seq keeps growing for the id", async () => {
    const fileId = "22222222-2222-4222-8222-222222222222";
    const a = await connect(wsUrl(h, w.ws, w.owner.token));
    for (let i = 0; i < 3; i++) a.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, rnd(20)));
    for (let i = 0; i < 3; i++) await a.next("ack");
    const body = rnd(64);
    await put(await uploadUrl(fileId), body);

    expect((await h.call(w.outsider.token, "DELETE", `/api/workspaces/${w.ws}/files/${fileId}`)).status).toBe(404);
    const r = await h.call(w.member.token, "DELETE", `/api/workspaces/${w.ws}/files/${fileId}`);
    expect(r.status).toBe(200);
    expect((await h.call(w.owner.token, "GET", `/api/workspaces/${w.ws}/history/${fileId}`)).json).toEqual({ frames: [] });
    expect((await get(await downloadUrl(fileId))).status).toBe(404);
    expect(await a.sub(fileId)).toEqual({ frames: [], synced: 0 });
    a.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, rnd(20)));
    expect((await a.next("ack")).seq).toBe(4);
    a.ws.terminate();
  });
});

describe("deleting a workspace", () => {
  it("removes its blobs from the data folder", async () => {
    const x = await world(h);
    const r = await h.call(x.owner.token, "POST", `/api/workspaces/${x.ws}/upload-url?path=doomed`);
    const body = rnd(32);
    expect((await put(r.json.uploadUrl, body)).status).toBe(200);
    const { blobs } = syncOf.get(h.running.app)!;
    const dir = join(blobs.pathOf(x.ws, "doomed"), "..");
    expect(readdirSync(dir)).toHaveLength(1);
    expect((await h.call(x.owner.token, "DELETE", `/api/workspaces/${x.ws}`)).status).toBe(200);
    expect(() => readdirSync(dir)).toThrow(/ENOENT/);
    expect(h.running.app.db.prepare("SELECT COUNT(*) AS n FROM sync_blobs WHERE workspace_id = ?").get(x.ws)).toEqual({ n: 0 });
  });
});
