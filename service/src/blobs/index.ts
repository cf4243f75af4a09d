// Encrypted blobs: files of ciphertext the clients upload and download
// through short-lived signed URLs. The service never sees a key; it checks
// only that the bytes it got are the bytes the client hashed.
//
// Layout in the data folder: blobs/<sha256(workspace id)>/<sha256(file id)>
// holds the current ciphertext of a file; blobs/tmp/ holds uploads in
// progress. Names are digests so no client text ever becomes a path.
import { createHash, createHmac, randomBytes, timingSafeEqual } from "node:crypto";
import { createWriteStream, mkdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { open } from "node:fs/promises";
import { join } from "node:path";
import { Transform } from "node:stream";
import { pipeline } from "node:stream/promises";
import type { App } from "../server.ts";
import { storageFullMessage, type StorageQuota } from "../sync/quota.ts";
import { fail, readJson, sendFile, type Ctx } from "../http.ts";
import type { Principal } from "../auth.ts";
import { MAX_BLOB_CIPHER_BYTES } from "../../../src/shared/limits.ts";

/** How long an upload or download URL stays usable after it is handed out. */
export const BLOB_URL_TTL_MS = 15 * 60 * 1000;

const MAX_FILE_ID_LENGTH = 512;
const SHA256_HEX = /^[0-9a-f]{64}$/;

export interface BlobStoreOptions {
  ttlMs?: number;
  /** The workspace storage limit; uploads past it are refused (507). */
  quota?: StorageQuota;
}

function digest(s: string): string {
  return createHash("sha256").update(s, "utf8").digest("hex");
}

/** Reads the URL-signing secret, making it on first use (kept 0600 in the data folder). */
function loadSecret(dataDir: string): Buffer {
  const file = join(dataDir, "blob-url.key");
  try {
    const s = readFileSync(file);
    if (s.length >= 32) return s;
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code !== "ENOENT") throw e;
  }
  const fresh = randomBytes(32);
  try {
    writeFileSync(file, fresh, { mode: 0o600, flag: "wx" });
    return fresh;
  } catch (e) {
    // Another process of the same data folder made it first.
    if ((e as NodeJS.ErrnoException).code === "EEXIST") return readFileSync(file);
    throw e;
  }
}

export class BlobStore {
  readonly root: string;
  readonly tmp: string;
  private readonly secret: Buffer;
  private readonly app: App;
  readonly ttlMs: number;

  private readonly quota: StorageQuota | null;

  constructor(app: App, opts: BlobStoreOptions = {}) {
    this.app = app;
    this.quota = opts.quota ?? null;
    this.ttlMs = opts.ttlMs ?? BLOB_URL_TTL_MS;
    this.root = join(app.dataDir, "blobs");
    this.tmp = join(this.root, "tmp");
    // Uploads cut short by a kill are never finished; start clean.
    rmSync(this.tmp, { recursive: true, force: true });
    mkdirSync(this.tmp, { recursive: true, mode: 0o700 });
    this.secret = loadSecret(app.dataDir);
  }

  pathOf(workspaceId: string, fileId: string): string {
    return join(this.root, digest(workspaceId), digest(fileId));
  }

  sign(op: "put" | "get", workspaceId: string, fileId: string, exp: number): string {
    return createHmac("sha256", this.secret).update(`${op}\n${workspaceId}\n${fileId}\n${exp}`).digest("base64url");
  }

  url(op: "put" | "get", workspaceId: string, fileId: string, now = Date.now()): string {
    const exp = now + this.ttlMs;
    const sig = this.sign(op, workspaceId, fileId, exp);
    return `${this.app.publicUrl}/blobs/${encodeURIComponent(workspaceId)}/${encodeURIComponent(fileId)}?exp=${exp}&sig=${sig}`;
  }

  /** Checks a signed URL's expiry and signature (in constant time). */
  verify(op: "put" | "get", workspaceId: string, fileId: string, query: URLSearchParams): boolean {
    const expText = query.get("exp") ?? "";
    const sig = query.get("sig") ?? "";
    if (!/^\d{1,16}$/.test(expText)) return false;
    const exp = Number(expText);
    if (exp < Date.now()) return false;
    const want = Buffer.from(this.sign(op, workspaceId, fileId, exp));
    const got = Buffer.from(sig);
    return got.length === want.length && timingSafeEqual(got, want);
  }

  /** Drops a file's blob and its record. */
  remove(workspaceId: string, fileId: string): void {
    this.app.db.prepare("DELETE FROM sync_blobs WHERE workspace_id = ? AND file_id = ?").run(workspaceId, fileId);
    rmSync(this.pathOf(workspaceId, fileId), { force: true });
  }

  removeWorkspace(workspaceId: string): void {
    rmSync(join(this.root, digest(workspaceId)), { recursive: true, force: true });
  }

  /**
   * Streams an upload to a temporary file while hashing it; only a complete
   * upload whose digest matches `x-tq-sha256` replaces the file's blob.
   */
  async put(ctx: Ctx, workspaceId: string, fileId: string): Promise<void> {
    const claimed = String(ctx.req.headers["x-tq-sha256"] ?? "").trim().toLowerCase();
    if (!SHA256_HEX.test(claimed)) fail(400, "x-tq-sha256 must be the SHA-256 of the body in hex");
    const declared = ctx.req.headers["content-length"];
    if (declared !== undefined && Number(declared) > MAX_BLOB_CIPHER_BYTES) {
      ctx.req.resume();
      fail(413, "blob too large", `at most ${MAX_BLOB_CIPHER_BYTES} bytes`);
    }
    // What this upload replaces is freed by it.
    const replaced = (this.app.db.prepare("SELECT size_bytes FROM sync_blobs WHERE workspace_id = ? AND file_id = ?").get(workspaceId, fileId) as
      | { size_bytes: number }
      | undefined)?.size_bytes ?? 0;
    const full = (bytes: number) => this.quota !== null && this.quota.wouldExceed(workspaceId, bytes, replaced);
    const storageFull = () => fail(507, "storage limit reached", storageFullMessage(this.quota!.limitBytes));
    if (declared !== undefined && full(Number(declared) || 0)) {
      ctx.req.resume();
      storageFull();
    }
    const tmpFile = join(this.tmp, randomBytes(16).toString("hex"));
    const hash = createHash("sha256");
    let size = 0;
    const meter = new Transform({
      transform(chunk: Buffer, _enc, cb) {
        size += chunk.length;
        if (size > MAX_BLOB_CIPHER_BYTES) return cb(new TooLarge());
        hash.update(chunk);
        cb(null, chunk);
      },
    });
    try {
      await pipeline(ctx.req, meter, createWriteStream(tmpFile, { mode: 0o600 }));
      // The bytes must be on disk before the blob counts as stored.
      const fh = await open(tmpFile, "r");
      try {
        await fh.sync();
      } finally {
        await fh.close();
      }
    } catch (e) {
      rmSync(tmpFile, { force: true });
      if (e instanceof TooLarge) fail(413, "blob too large", `at most ${MAX_BLOB_CIPHER_BYTES} bytes`);
      // The client went away mid-upload: nothing is kept and nothing recorded.
      ctx.res.destroy();
      return;
    }
    const actual = hash.digest("hex");
    if (actual !== claimed) {
      rmSync(tmpFile, { force: true });
      fail(400, "x-tq-sha256 does not match the uploaded bytes");
    }
    if (full(size)) {
      rmSync(tmpFile, { force: true });
      storageFull();
    }
    const target = this.pathOf(workspaceId, fileId);
    mkdirSync(join(target, ".."), { recursive: true, mode: 0o700 });
    // Rename and record in one turn of the event loop, so two uploads of one
    // file cannot leave the record describing the other's bytes.
    renameSync(tmpFile, target);
    this.app.db
      .prepare(
        `INSERT INTO sync_blobs (workspace_id, file_id, hash, size_bytes, uploaded_at) VALUES (?, ?, ?, ?, ?)
         ON CONFLICT (workspace_id, file_id) DO UPDATE SET hash = excluded.hash, size_bytes = excluded.size_bytes,
           uploaded_at = excluded.uploaded_at, recorded_at = NULL`,
      )
      .run(workspaceId, fileId, actual, size, Date.now());
    this.quota?.add(workspaceId, size - replaced);
  }

  get(ctx: Ctx, workspaceId: string, fileId: string): void {
    const file = this.pathOf(workspaceId, fileId);
    let size: number;
    try {
      size = statSync(file).size;
    } catch {
      fail(404, "no blob for this file");
    }
    sendFile(ctx, file, {
      "content-type": "application/octet-stream",
      "content-length": size,
      "cache-control": "no-store",
    });
  }

  record(workspaceId: string, fileId: string, hash: string, sizeBytes: number): void {
    const row = this.app.db
      .prepare("SELECT hash, size_bytes FROM sync_blobs WHERE workspace_id = ? AND file_id = ?")
      .get(workspaceId, fileId) as { hash: string; size_bytes: number } | undefined;
    if (!row || row.hash !== hash || row.size_bytes !== sizeBytes) fail(409, "no uploaded blob matches this record");
    this.app.db.prepare("UPDATE sync_blobs SET recorded_at = ? WHERE workspace_id = ? AND file_id = ?").run(Date.now(), workspaceId, fileId);
  }
}

class TooLarge extends Error {}

/** The file id a blob call names (`?path=` or the body's `path`): an opaque, bounded text. */
export function fileIdParam(v: unknown): string {
  if (typeof v !== "string" || v.length === 0) fail(400, "path (the file id) is required");
  if (v.length > MAX_FILE_ID_LENGTH) fail(400, "path (the file id) is too long");
  return v;
}

export type AccessCheck = (ctx: Ctx, workspaceId: string, fileId: string) => Principal;

export function registerBlobRoutes(app: App, blobs: BlobStore, access: AccessCheck): void {
  const r = app.router;

  r.add("POST", "/api/workspaces/:ws/upload-url", (ctx) => {
    const fileId = fileIdParam(ctx.query.get("path"));
    access(ctx, ctx.params.ws, fileId);
    return { uploadUrl: blobs.url("put", ctx.params.ws, fileId) };
  });

  r.add("POST", "/api/workspaces/:ws/download-url", (ctx) => {
    const fileId = fileIdParam(ctx.query.get("path"));
    access(ctx, ctx.params.ws, fileId);
    return { downloadUrl: blobs.url("get", ctx.params.ws, fileId) };
  });

  r.add("POST", "/api/workspaces/:ws/blobs/record", async (ctx) => {
    // The file is named in the body; the caller is checked before it is read.
    app.principal(ctx);
    const body = await readJson(ctx.req);
    const fileId = fileIdParam(body.path);
    access(ctx, ctx.params.ws, fileId);
    const hash = typeof body.hash === "string" ? body.hash.toLowerCase() : "";
    if (!SHA256_HEX.test(hash)) fail(400, "hash must be a SHA-256 in hex");
    const size = body.sizeBytes;
    if (typeof size !== "number" || !Number.isSafeInteger(size) || size < 0) fail(400, "sizeBytes must be a non-negative integer");
    blobs.record(ctx.params.ws, fileId, hash, size);
    return { ok: true };
  });

  // The signed URLs themselves: no bearer token, the signature is the grant.
  const signed = (op: "put" | "get", ctx: Ctx): { ws: string; fileId: string } => {
    const ws = ctx.params.ws;
    const fileId = ctx.params.fileId;
    const refuse = (status: number, error: string): never => {
      // Drain an upload we will not take so the answer reaches the client.
      ctx.req.resume();
      return fail(status, error);
    };
    if (!blobs.verify(op, ws, fileId, ctx.query)) refuse(403, "this blob URL is invalid or has expired");
    const exists = app.db.prepare("SELECT 1 AS x FROM workspaces WHERE id = ?").get(ws);
    if (!exists) refuse(404, "workspace not found");
    return { ws, fileId };
  };

  r.add("PUT", "/blobs/:ws/:fileId", async (ctx) => {
    const { ws, fileId } = signed("put", ctx);
    await blobs.put(ctx, ws, fileId);
    return { ok: true };
  });

  r.add("GET", "/blobs/:ws/:fileId", (ctx) => {
    const { ws, fileId } = signed("get", ctx);
    blobs.get(ctx, ws, fileId);
  });
}

