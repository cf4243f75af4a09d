// Operator command of the service.
//
//   node service/src/main.ts [start] --data DIR [--port 8787] [--host 127.0.0.1] [--public-url URL] [--smtp smtp://HOST:PORT] [--mail-from ADDRESS] [--registration open|closed] [--storage-limit 10G]
//   node service/src/main.ts create-user --data DIR --email E --password P [--name N] [--email-verified] [--super-admin]
//   node service/src/main.ts verify-user --data DIR --email E
//   node service/src/main.ts disable-sync --data DIR --workspace ID [--enable]
//   node service/src/main.ts pending-apps --data DIR
//   node service/src/main.ts list-app --data DIR --app ID
import { parseArgs } from "node:util";
import { resolve } from "node:path";
import { startServer } from "./server.ts";
import { openDb } from "./db.ts";
import { events } from "./auth.ts";
import { createUser, UserInputError } from "./users.ts";
import { verifyAccountByEmail } from "./verification.ts";
import { allModules } from "./modules.ts";
import { DEFAULT_STORAGE_LIMIT_BYTES, parseSize } from "./sync/quota.ts";
import { GalleryStore } from "./gallery/store.ts";
import { missingDownloads } from "./downloads.ts";

export const DEFAULT_PORT = 8787;

/** An address only this machine reaches: the loopback range, its IPv6 address, or the name `localhost`. */
function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase().replace(/^\[|\]$/g, "");
  return h === "localhost" || h === "::1" || /^127(\.\d{1,3}){3}$/.test(h) || /^::ffff:127(\.\d{1,3}){3}$/.test(h);
}

function die(msg: string): never {
  process.stderr.write(`service: ${msg}\n`);
  process.exit(1);
}

/**
 * A publisher's text as one plain terminal line: tabs and line breaks would
 * split the columns, escape sequences would drive the operator's terminal and
 * bidirectional controls would reorder what the line shows.
 */
function oneLine(text: string): string {
  // eslint-disable-next-line no-control-regex -- control characters are what this replaces
  return text.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]+/g, " ");
}

async function main(argv: string[]): Promise<void> {
  // Everything the service writes is the operator's alone.
  process.umask(0o077);
  const command = argv[0] && !argv[0].startsWith("-") ? argv[0] : "start";
  const rest = command === argv[0] ? argv.slice(1) : argv;
  let values: Record<string, string | boolean | undefined>;
  try {
    values = parseArgs({
      args: rest,
      options: {
        data: { type: "string" },
        port: { type: "string" },
        host: { type: "string" },
        "public-url": { type: "string" },
        smtp: { type: "string" },
        "mail-from": { type: "string" },
        registration: { type: "string" },
        "storage-limit": { type: "string" },
        email: { type: "string" },
        password: { type: "string" },
        name: { type: "string" },
        "email-verified": { type: "boolean" },
        "super-admin": { type: "boolean" },
        workspace: { type: "string" },
        enable: { type: "boolean" },
        app: { type: "string" },
      },
      strict: true,
    }).values;
  } catch (e) {
    die((e as Error).message);
  }
  const data = values.data as string | undefined;
  if (!data) die("--data DIR is required");
  const dataDir = resolve(data);

  if (command === "start") {
    const port = values.port === undefined ? DEFAULT_PORT : Number(values.port);
    if (!Number.isInteger(port) || port < 0 || port > 65535) die("--port must be a port number");
    const host = (values.host as string | undefined) ?? "127.0.0.1";
    // Anyone who reaches an open service can make accounts; beyond this
    // machine that is for the operator to choose, not the default.
    const registrationGiven = values.registration as string | undefined;
    const registration = registrationGiven ?? (isLoopbackHost(host) ? "open" : "closed");
    if (registration !== "open" && registration !== "closed") die("--registration must be open or closed");
    const limitText = values["storage-limit"] as string | undefined;
    const storageLimitBytes = limitText === undefined ? DEFAULT_STORAGE_LIMIT_BYTES : parseSize(limitText);
    if (storageLimitBytes === null) die("--storage-limit must be a size such as 500M, 10G or 0 (no limit)");
    const running = await startServer(
      {
        dataDir,
        port,
        host,
        publicUrl: values["public-url"] as string | undefined,
        smtp: values.smtp as string | undefined,
        mailFrom: values["mail-from"] as string | undefined,
        registration,
        storageLimitBytes,
      },
      allModules(),
    );
    process.stdout.write(`service listening on ${running.url} (public ${running.app.publicUrl}), data ${dataDir}\n`);
    if (registrationGiven === undefined && registration === "closed") {
      process.stdout.write(
        `registration is closed: the service listens on ${host}, beyond this machine, so only create-user makes accounts (--registration open lets anyone who reaches it make one)\n`,
      );
    }
    for (const d of missingDownloads(running.app.config)) {
      process.stderr.write(`service: warning: ${d.file} is not built, so ${d.path} answers 503 until it is (${d.build})\n`);
    }
    const stop = () => {
      void running.close().then(() => process.exit(0));
    };
    process.on("SIGINT", stop);
    process.on("SIGTERM", stop);
    return;
  }

  if (command === "create-user") {
    const db = openDb(dataDir);
    try {
      const u = await createUser(db, {
        email: (values.email as string | undefined) ?? "",
        password: (values.password as string | undefined) ?? "",
        name: values.name as string | undefined,
        emailVerified: values["email-verified"] === true,
        superAdmin: values["super-admin"] === true,
      });
      process.stdout.write(`${u.id}\n`);
    } catch (e) {
      if (e instanceof UserInputError) die(e.message);
      throw e;
    } finally {
      db.close();
    }
    return;
  }

  // Where no mail reaches the person, the operator vouches for the address.
  if (command === "verify-user") {
    const email = values.email as string | undefined;
    if (!email) die("--email E is required");
    const db = openDb(dataDir);
    try {
      const r = verifyAccountByEmail(db, email);
      if (r === null) die(`no account with the address ${oneLine(email)}`);
      process.stdout.write(r === "already" ? `${email} was verified already\n` : `${email} is now verified\n`);
    } finally {
      db.close();
    }
    return;
  }

  if (command === "disable-sync") {
    const ws = values.workspace as string | undefined;
    if (!ws) die("--workspace ID is required");
    const db = openDb(dataDir);
    try {
      const disabled = values.enable === true ? 0 : 1;
      const r = db.prepare("UPDATE workspaces SET sync_disabled = ? WHERE id = ?").run(disabled, ws);
      if (r.changes === 0) die(`no workspace ${ws}`);
      events.emit("sync-disabled", { workspaceId: ws, disabled: disabled === 1 });
      process.stdout.write(`sync ${disabled ? "disabled" : "enabled"} for ${ws}\n`);
    } finally {
      db.close();
    }
    return;
  }

  // The operator is the gallery's reviewer: these two do what a super admin's
  // review does over the API, for a service where nobody signs in as one.
  if (command === "pending-apps") {
    const db = openDb(dataDir);
    try {
      const store = new GalleryStore(db, dataDir);
      const apps = store.pendingApps();
      if (apps.length === 0) process.stderr.write("no apps are waiting for review\n");
      for (const a of apps) {
        const version = store.currentVersion(a.id)?.version ?? "-";
        process.stdout.write([a.id, a.slug, oneLine(store.displayName(a)), a.handle, version].join("\t") + "\n");
      }
    } finally {
      db.close();
    }
    return;
  }

  if (command === "list-app") {
    const id = values.app as string | undefined;
    if (!id) die("--app ID is required (pending-apps lists them)");
    const db = openDb(dataDir);
    try {
      const store = new GalleryStore(db, dataDir);
      const a = store.app(id);
      if (!a) die(`no gallery app ${id}`);
      if (!store.currentVersion(a.id)) die(`${id} has no published version to list`);
      if (a.visibility === "public") {
        process.stdout.write(`@${a.handle}/${a.slug} is already public\n`);
        return;
      }
      store.setVisibility(a.id, "public", Date.now());
      process.stdout.write(`@${a.handle}/${a.slug} is now public (was ${a.visibility})\n`);
    } finally {
      db.close();
    }
    return;
  }

  die(`unknown command ${command} (start, create-user, verify-user, disable-sync, pending-apps, list-app)`);
}

// Migrations are registered by the modules as they load; load them all
// before any command opens the store.
await main(process.argv.slice(2));
