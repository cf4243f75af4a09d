import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness.ts";

const MAIN = resolve(import.meta.dirname, "../src/main.ts");

function cli(args: string[]) {
  const r = spawnSync(process.execPath, ["--no-warnings", MAIN, ...args], { encoding: "utf8", timeout: 30_000 });
  return { code: r.status, out: r.stdout.trim(), err: r.stderr.trim() };
}

describe("operator command", () => {
  let dir: string;
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), "tq-service-cli-"));
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it("create-user stores a verified super admin with an interactive-cost Argon2id hash", async () => {
    const r = cli(["create-user", "--data", dir, "--email", "Op@X.io", "--password", "operator pw", "--name", "Op", "--email-verified", "--super-admin"]);
    expect(r.code, r.err).toBe(0);
    expect(r.out).toMatch(/^u_[0-9a-f]{32}$/);
    const { openDb } = await import("../src/db.ts");
    const db = openDb(dir);
    try {
      const u = db.prepare("SELECT * FROM users WHERE id = ?").get(r.out) as any;
      expect(u).toMatchObject({ email: "op@x.io", name: "Op", email_verified: 1, super_admin: 1 });
      expect(u.password_hash).toMatch(/^\$argon2id\$v=19\$m=65536,t=2,p=1\$/);
    } finally {
      db.close();
    }
  });

  it("verify-user verifies an account made without --email-verified, and says so when it was already", async () => {
    const made = cli(["create-user", "--data", dir, "--email", "bo@x.io", "--password", "bo's password"]);
    expect(made.code, made.err).toBe(0);
    const { openDb } = await import("../src/db.ts");
    const flag = () => {
      const db = openDb(dir);
      try {
        return (db.prepare("SELECT email_verified FROM users WHERE id = ?").get(made.out) as { email_verified: number }).email_verified;
      } finally {
        db.close();
      }
    };
    expect(flag()).toBe(0);
    const first = cli(["verify-user", "--data", dir, "--email", " Bo@X.io "]);
    expect(first, first.err).toMatchObject({ code: 0, out: expect.stringMatching(/is now verified$/) });
    expect(flag()).toBe(1);
    const again = cli(["verify-user", "--data", dir, "--email", "bo@x.io"]);
    expect(again).toMatchObject({ code: 0, out: "bo@x.io was verified already" });
  });

  it.each([
    ["verify-user without an address", ["verify-user"], /--email E is required/],
    ["verify-user of an unknown address", ["verify-user", "--email", "nobody@x.io"], /no account with the address nobody@x\.io/],
    ["duplicate address", ["create-user", "--email", "op@x.io", "--password", "operator pw"], /already exists/],
    ["short password", ["create-user", "--email", "x@x.io", "--password", "short"], /at least 8/],
    ["no address", ["create-user", "--password", "operator pw"], /e-mail/],
    ["unknown workspace", ["disable-sync", "--workspace", "w_missing"], /no workspace/],
    ["unknown command", ["frobnicate"], /unknown command/],
    ["unknown option", ["create-user", "--colour", "red"], /colour/],
    ["registration neither open nor closed", ["start", "--port", "0", "--registration", "invite"], /--registration must be open or closed/],
  ])("fails with status 1: %s", (_n, args, message) => {
    const r = cli([...args, "--data", dir]);
    expect(r.code).toBe(1);
    expect(r.err).toMatch(message);
  });

  // Beyond loopback registration is closed unless the operator opens it, and
  // the service says so when it chose that itself.
  it.each([
    ["registration open by default", [], 200, false],
    ["registration closed", ["--registration", "closed"], 403, false],
    ["a loopback host other than 127.0.0.1", ["--host", "127.0.0.2"], 200, false],
    ["every interface: registration closed by default", ["--host", "0.0.0.0"], 403, true],
    ["every interface, registration opened", ["--host", "0.0.0.0", "--registration", "open"], 200, false],
  ])("start listens on the given port and serves the sign-in page (%s)", async (_n, extra, registerStatus, saysClosed) => {
    const child = spawn(process.execPath, ["--no-warnings", MAIN, "--data", dir, "--port", "0", ...extra], { stdio: ["ignore", "pipe", "pipe"] });
    try {
      let out = "";
      const url = await new Promise<string>((ok, fail) => {
        child.stdout.on("data", (d) => {
          out += d;
          const m = /listening on (http:\/\/(127\.0\.0\.[12]|0\.0\.0\.0):(\d+))/.exec(out);
          // Every interface includes loopback.
          if (m) ok(m[2] === "0.0.0.0" ? `http://127.0.0.1:${m[3]}` : m[1]);
        });
        child.on("exit", (c) => fail(new Error(`exited ${c}`)));
      });
      const r = await fetch(`${url}/desktop-auth?port=40000&state=abc`);
      expect(r.status).toBe(200);
      expect((await fetch(`${url}/api/user/me`)).status).toBe(401);
      expect((await fetch(`${url}/register`)).status).toBe(registerStatus);
      expect(/registration is closed/.test(out)).toBe(saysClosed);
    } finally {
      child.kill("SIGTERM");
    }
  });
});

describe("disable-sync reaches a running server", () => {
  let h: Harness;
  beforeAll(async () => {
    h = await startHarness();
  });
  afterAll(async () => {
    await h?.close();
  });

  it("emits sync-disabled and then sync enabled again", async () => {
    const a = await h.user("sync-op@x.io");
    const ws = (await h.call(a.token, "POST", "/api/workspaces", { name: "S" })).json.id;
    const next = () => new Promise<unknown>((ok) => h.running.app.events.once("sync-disabled", ok));
    let wait = next();
    expect(cli(["disable-sync", "--data", h.dataDir, "--workspace", ws]).code).toBe(0);
    expect(await wait).toEqual({ workspaceId: ws, disabled: true });
    expect(h.running.app.isSyncDisabled(ws)).toBe(true);
    wait = next();
    expect(cli(["disable-sync", "--data", h.dataDir, "--workspace", ws, "--enable"]).code).toBe(0);
    expect(await wait).toEqual({ workspaceId: ws, disabled: false });
    expect(h.running.app.isSyncDisabled(ws)).toBe(false);
  });
});

/**
 * The command in a child process without blocking this one, which also runs
 * the service: a blocked event loop lets the service's keep-alive timers
 * close the test's idle connections just as the next call reuses them.
 */
function cliAsync(args: string[]): Promise<{ code: number | null; out: string; err: string }> {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ["--no-warnings", MAIN, ...args], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.setEncoding("utf8").on("data", (d) => (out += d));
    child.stderr.setEncoding("utf8").on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, out: out.trim(), err: err.trim() }));
  });
}

describe("operator review of gallery apps", () => {
  let h: Harness;
  beforeAll(async () => {
    h = await startHarness();
  });
  afterAll(async () => {
    await h?.close();
  });

  const b64 = (s: string) => Buffer.from(s).toString("base64");
  async function publish(token: string, ws: string, slug: string, displayName: string) {
    const manifest = { name: slug, version: "1.2.0", displayName };
    const assets = { "index.html": b64("<!doctype html><p>hi</p>"), "tq.json": b64(JSON.stringify(manifest)) };
    const r = await h.call(token, "POST", "/api/gallery/publish", { manifest, assets, workspaceId: ws });
    expect(r.status, r.text).toBe(200);
    return r.json.id as string;
  }

  it("pending-apps lists only submitted apps and list-app makes one public for everyone", async () => {
    const owner = await h.user("review-owner@x.io");
    const ws = (await h.call(owner.token, "POST", "/api/workspaces", { name: "Acme" })).json.id;
    expect((await h.call(owner.token, "POST", `/api/workspaces/${ws}/slug`, { slug: "acme" })).status).toBe(200);
    const submitted = await publish(owner.token, ws, "notes", "Notes\u009b31m\u202eevil\u2028line");
    const kept = await publish(owner.token, ws, "diary", "Diary");
    expect((await h.call(owner.token, "PATCH", `/api/gallery/apps/${submitted}`, { visibility: "pending" })).status).toBe(200);

    const listed = await cliAsync(["pending-apps", "--data", h.dataDir]);
    expect(listed.code, listed.err).toBe(0);
    // One line per app, its columns split by tabs: a publisher's name cannot add lines, escapes or reordering.
    expect(listed.out.split("\n").map((l) => l.split("\t"))).toEqual([[submitted, "notes", "Notes 31m evil line", "acme", "1.2.0"]]);

    const anonymousBrowse = async () => ((await h.call(null, "GET", "/api/gallery")).json.apps as { id: string }[]).map((a) => a.id);
    expect(await anonymousBrowse()).toEqual([]);
    const made = await cliAsync(["list-app", "--data", h.dataDir, "--app", submitted]);
    expect(made.code, made.err).toBe(0);
    expect(made.out).toBe("@acme/notes is now public (was pending)");
    expect(await anonymousBrowse()).toEqual([submitted]);
    expect((await h.call(owner.token, "GET", "/api/gallery/mine")).json.apps.map((a: { id: string; visibility: string }) => [a.id, a.visibility])).toEqual(
      expect.arrayContaining([
        [submitted, "public"],
        [kept, "private"],
      ]),
    );

    const after = await cliAsync(["pending-apps", "--data", h.dataDir]);
    expect([after.code, after.out, after.err]).toEqual([0, "", "no apps are waiting for review"]);
    expect((await cliAsync(["list-app", "--data", h.dataDir, "--app", submitted])).out).toBe("@acme/notes is already public");
  });

  it.each([
    ["no --app", [], /--app ID is required/],
    ["an unknown app", ["--app", "g_missing"], /no gallery app g_missing/],
  ])("list-app fails with status 1: %s", async (_n, args, message) => {
    const r = await cliAsync(["list-app", "--data", h.dataDir, ...args]);
    expect(r.code).toBe(1);
    expect(r.err).toMatch(message);
  });
});
