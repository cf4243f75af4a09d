// The very first run on a machine: a fresh service with no account and a
// fresh HOME, and no operator command. The person clicks "Sign in"; the
// browser (the fake `xdg-open` in register mode) follows "Create an account"
// on the sign-in page and registers; the program, signed in by that, asks for
// the encryption passphrase.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { DatabaseSync } from "node:sqlite";
import { launch } from "./lib/launch.mjs";
import { BUILD, TOVRIN } from "./lib/paths.mjs";
import { waitFor } from "./lib/proc.mjs";
import { installFakeBrowser, pageHelpers } from "./lib/road.mjs";
import { startService } from "./lib/service.mjs";

const OUT = join(BUILD, "e2e");
const EMAIL = "first@example.com";

describe("the first run", () => {
  let svc;
  let app;
  let work;
  const h = pageHelpers(() => app);

  before(async () => {
    mkdirSync(OUT, { recursive: true });
    work = mkdtempSync(join(tmpdir(), "tq-e2e-first-run-"));
    const bin = join(work, "bin");
    installFakeBrowser(bin);
    svc = await startService();
    const home = join(work, "home");
    mkdirSync(home);
    const env = {
      PATH: `${bin}:${process.env.PATH}`,
      TQ_E2E_BROWSER: "register",
      TQ_E2E_EMAIL: EMAIL,
      TQ_E2E_PASSWORD: "correct horse battery",
      TQ_E2E_NAME: "First Person",
    };
    app = await launch({ binary: TOVRIN, home, env });
    await h.clientReady();
    // Point the client at this run's service (the build's origin may be another port).
    await h.load("localStorage.setItem('tq-server-url', arguments[0]); location.reload();", svc.url);
  });

  after(async () => {
    if (app) {
      writeFileSync(join(OUT, "first-run-output.log"), app.output());
      await app.stop();
    }
    await svc?.stop();
    if (work && !process.env.TQ_E2E_KEEP) rmSync(work, { recursive: true, force: true });
  });

  it("creates the account from the sign-in page and goes on to the passphrase screen", async () => {
    await h.waitText("Sign in in your browser", "the sign-in screen");
    assert.ok(await h.clickButton("Sign in in your browser"), "the sign-in button");
    await h.waitText("Set your encryption passphrase", "the passphrase screen", 30_000);
    await waitFor(async () => (await h.page("return location.pathname")) === "/new/workspace", { what: "/new/workspace" });
    await h.shot(join(OUT, "first-run-passphrase.png"));
    const db = new DatabaseSync(join(svc.dataDir, "service.sqlite"));
    try {
      const users = db.prepare("SELECT email, name, email_verified FROM users").all().map((u) => ({ ...u }));
      assert.deepEqual(users, [{ email: EMAIL, name: "First Person", email_verified: 1 }]);
    } finally {
      db.close();
    }
  });
});
