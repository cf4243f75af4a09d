// Builds the service: opens the store, registers every module's routes on
// one router and serves them (plus the sync socket's upgrades) on node:http.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { EventEmitter } from "node:events";
import { openDb, type Db } from "./db.ts";
import { Router, fail, type Ctx } from "./http.ts";
import {
  authenticate,
  events,
  isSyncDisabled,
  membership,
  scopeMembersOf,
  tokenFromRequest,
  type Principal,
  type Role,
  type UserPrincipal,
} from "./auth.ts";
import { allModules } from "./modules.ts";
import { DEFAULT_HTTP_LIMITS, guardConnections, serverOptions, type HttpLimits } from "./connections.ts";

export interface Argon2Limits {
  opsLimit: number;
  memLimit: number;
}

export interface Config {
  dataDir: string;
  /** 0 picks a free port (tests). */
  port: number;
  /** Interface to listen on; loopback unless the operator says otherwise. */
  host: string;
  /** Origin that links handed to clients point at; defaults to http://localhost:<port>. */
  publicUrl?: string;
  /** Argon2id cost; the interactive limits unless lowered (tests). */
  argon2?: Argon2Limits;
  /** SMTP server for invitations (`smtp://host:port`); without it nothing is mailed. */
  smtp?: string;
  /** Sender address of mail; defaults to no-reply at the public host. */
  mailFrom?: string;
  /** Stored frames and blobs one workspace may hold; 0 for no limit. Default 10 GiB. */
  storageLimitBytes?: number;
  /** Request time and connection limits; the defaults unless changed (tests). */
  http?: Partial<HttpLimits>;
  /** Whether people may make their own accounts on `/register` ("open", the default) or only the operator may ("closed"). */
  registration?: "open" | "closed";
  /** Folder of the built-in app scripts that gallery previews load; the build's by default. */
  appScriptsDir?: string;
  /** Folder of the built agent tools served as /tq.mjs and /tq-mcp.mjs; the tools build's by default. */
  toolsDir?: string;
  /** Folder of the web build whose llms.txt is served as /llms.txt; the build's by default. */
  webDir?: string;
}

/** A file's usage as the usage page shows it; filled in by the frame store. */
export interface FileUsage {
  fileId: string;
  sizeBytes: number;
  framesWritten: number;
  lastWriteAt: number | null;
}

/**
 * Hooks through which the relay side answers questions the REST side is
 * asked. Unset hooks answer "nothing stored".
 */
export interface Hooks {
  fileUsage?: (workspaceId: string) => FileUsage[];
  storageBytes?: (workspaceId: string) => number;
}

export interface App {
  router: Router;
  db: Db;
  server: Server;
  dataDir: string;
  config: Config;
  events: EventEmitter;
  hooks: Hooks;
  /** The public origin, without a trailing "/". Known once listening. */
  publicUrl: string;
  authenticate: (token: string | null | undefined) => Principal | null;
  membership: (workspaceId: string, principal: Principal | null) => Role | null;
  scopeMembersOf: (workspaceId: string, scopeId: string) => Set<string> | null;
  isSyncDisabled: (workspaceId: string) => boolean;
  /** The caller of a REST request; 401 when its token is missing, unknown or revoked. */
  principal: (ctx: Ctx) => Principal;
  /** Like `principal`, but refuses seats (403): account calls are for people. */
  user: (ctx: Ctx) => UserPrincipal;
  /** Functions run at close, after the HTTP server stopped accepting. */
  onClose: (fn: () => void | Promise<void>) => void;
}

export type Module = (app: App) => void;

export interface Running {
  app: App;
  url: string;
  port: number;
  close: () => Promise<void>;
}

export async function startServer(config: Config, modules: Module[] = allModules()): Promise<Running> {
  const db = openDb(config.dataDir);
  const router = new Router();
  const httpLimits = { ...DEFAULT_HTTP_LIMITS, ...config.http };
  const server = createServer(serverOptions(httpLimits), (req, res) => {
    void router.handle(req, res);
  });
  guardConnections(server, httpLimits);
  const closers: (() => void | Promise<void>)[] = [];
  const app: App = {
    router,
    db,
    server,
    dataDir: config.dataDir,
    config,
    events,
    hooks: {},
    publicUrl: config.publicUrl ?? "",
    authenticate: (t) => authenticate(db, t),
    membership: (w, p) => membership(db, w, p),
    scopeMembersOf: (w, s) => scopeMembersOf(db, w, s),
    isSyncDisabled: (w) => isSyncDisabled(db, w),
    principal: (ctx) => {
      const p = authenticate(db, tokenFromRequest(ctx.req));
      if (!p) fail(401, "unauthorized");
      return p;
    },
    user: (ctx) => {
      const p = app.principal(ctx);
      if (p.kind !== "user") fail(403, "agent seats cannot use this call");
      return p;
    },
    onClose: (fn) => closers.push(fn),
  };
  for (const m of modules) m(app);
  watchSyncDisabled(app);

  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(config.port, config.host, () => {
      server.off("error", reject);
      resolve();
    });
  });
  const port = (server.address() as AddressInfo).port;
  if (!config.publicUrl) app.publicUrl = `http://localhost:${port}`;
  app.publicUrl = app.publicUrl.replace(/\/+$/, "");
  const url = `http://${config.host.includes(":") ? `[${config.host}]` : config.host}:${port}`;

  let closed: Promise<void> | null = null;
  const close = () => {
    closed ??= (async () => {
      await new Promise<void>((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
      for (const fn of closers.reverse()) await fn();
      db.close();
    })();
    return closed;
  };
  return { app, url, port, close };
}


/**
 * The operator turns sync off from another process (`disable-sync`), so the
 * running server notices by polling the store's change counter and tells the
 * relay through "sync-disabled".
 */
function watchSyncDisabled(app: App): void {
  const read = () =>
    new Map(
      (app.db.prepare("SELECT id, sync_disabled FROM workspaces").all() as { id: string; sync_disabled: number }[]).map(
        (r) => [r.id, r.sync_disabled === 1],
      ),
    );
  const version = () => (app.db.prepare("PRAGMA data_version").get() as { data_version: number }).data_version;
  let last = read();
  let v = version();
  const timer = setInterval(() => {
    const nv = version();
    if (nv === v) return;
    v = nv;
    const cur = read();
    for (const [id, disabled] of cur) {
      if ((last.get(id) ?? false) !== disabled) app.events.emit("sync-disabled", { workspaceId: id, disabled });
    }
    last = cur;
  }, 1000);
  timer.unref();
  app.onClose(() => clearInterval(timer));
}
