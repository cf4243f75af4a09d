// The relay side of the service: the sync socket, the frame store with its
// history and pruning, file deletion, blobs and the update
// endpoint. The server calls registerSync(app) once at start-up.
import type { App } from "../server.ts";
import { fail, type Ctx } from "../http.ts";
import { mayReceiveFile, type Principal } from "../auth.ts";
import { FrameStore } from "./store.ts";
import { Relay, DEFAULT_LIMITS, type RelayLimits } from "./relay.ts";
import { BlobStore, fileIdParam, registerBlobRoutes } from "../blobs/index.ts";
import { registerUpdates } from "../updates/index.ts";
import { DEFAULT_STORAGE_LIMIT_BYTES, StorageQuota } from "./quota.ts";

const PRUNE_INTERVAL_MS = 60 * 60 * 1000;

export interface SyncHandle {
  store: FrameStore;
  relay: Relay;
  blobs: BlobStore;
}

/** The relay of each running app, for tests and the benchmark. */
export const syncOf = new WeakMap<App, SyncHandle>();

export function registerSync(app: App, limits: RelayLimits = DEFAULT_LIMITS): void {
  const store = new FrameStore(app.db);
  const quota = new StorageQuota(store, app.config.storageLimitBytes ?? DEFAULT_STORAGE_LIMIT_BYTES);
  const relay = new Relay(app, store, limits, quota);
  const blobs = new BlobStore(app, { quota });
  syncOf.set(app, { store, relay, blobs });

  app.hooks.fileUsage = (ws) => store.usage(ws);
  app.hooks.storageBytes = (ws) => store.storageBytes(ws);

  /**
   * The caller of a file call: a member of the workspace, and a member of
   * the file's scope when that scope is locked. A locked file answers like
   * a missing workspace, so its existence is not revealed.
   */
  const access = (ctx: Ctx, workspaceId: string, fileId: string): Principal => {
    const p = app.principal(ctx);
    if (!app.membership(workspaceId, p)) fail(404, "workspace not found");
    if (!mayReceiveFile(app.db, workspaceId, fileId, p.userId)) fail(404, "file not found");
    return p;
  };

  registerBlobRoutes(app, blobs, access);

  app.router.add("GET", "/api/workspaces/:ws/history/:fileId", (ctx) => {
    const ws = ctx.params.ws;
    const fileId = fileIdParam(ctx.params.fileId);
    access(ctx, ws, fileId);
    const fromSeq = intParam(ctx.query.get("fromSeq"), "fromSeq");
    const limit = intParam(ctx.query.get("limit"), "limit");
    // SQLite reads a negative LIMIT as "no limit": no limit asks for all that is kept.
    const frames = store.history(ws, fileId, fromSeq, limit === 0 ? -1 : limit);
    return {
      frames: frames.map((f) => ({
        seq: f.seq,
        at: new Date(f.at).toISOString(),
        kind: f.kind,
        blob: Buffer.from(f.data).toString("base64"),
      })),
    };
  });

  app.router.add("DELETE", "/api/workspaces/:ws/files/*fileId", (ctx) => {
    const ws = ctx.params.ws;
    const fileId = fileIdParam(ctx.params.fileId);
    access(ctx, ws, fileId);
    store.dropFrames(ws, fileId);
    blobs.remove(ws, fileId);
    quota.forget(ws);
    return { ok: true };
  });

  registerUpdates(app);

  const dropBlobs = (e: { workspaceId: string }) => {
    blobs.removeWorkspace(e.workspaceId);
    quota.forget(e.workspaceId);
  };
  app.events.on("workspace-deleted", dropBlobs);

  const prune = () => {
    try {
      store.prune();
      quota.forget();
    } catch (e) {
      console.error("[sync] pruning history failed:", e);
    }
  };
  prune();
  const timer = setInterval(prune, PRUNE_INTERVAL_MS);
  timer.unref();

  // node's server.close() waits for every socket it accepted, upgraded ones
  // included, and the app runs its close hooks only after that: end the
  // sync sockets as soon as the server starts closing.
  const serverClose = app.server.close.bind(app.server);
  app.server.close = ((cb?: (err?: Error) => void) => {
    relay.close();
    return serverClose(cb);
  }) as typeof app.server.close;
  app.onClose(() => {
    clearInterval(timer);
    app.events.off("workspace-deleted", dropBlobs);
    relay.close();
  });
}

function intParam(v: string | null, name: string): number {
  if (v === null || v === "") return 0;
  if (!/^\d{1,15}$/.test(v)) fail(400, `${name} must be a non-negative integer`);
  return Number(v);
}
