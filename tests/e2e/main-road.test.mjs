// The main road as a new person walks it, on the real program and the
// service: sign in through the "system browser" (a script on PATH that fills
// the service's sign-in form as a browser would), set a passphrase, save the
// recovery key, create "Notes"; a second device of the same person writes a
// text file and a 3 MiB binary file, and both land byte for byte in the
// workspace's folder; its later edit reaches the file; after a restart the
// session is back without signing in; a workspace never opened is drained to
// its folder; a revoked session (401) ends in the sign-in screen; signed out
// and in again, the passphrase (a wrong one refused) unlocks it once more,
// the saved recovery key sets a new passphrase in place of a forgotten one,
// and the settings change it again.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { DatabaseSync } from "node:sqlite";
import { launch } from "./lib/launch.mjs";
import { BUILD, TOVRIN, suiteNeeds } from "./lib/paths.mjs";
import { waitFor } from "./lib/proc.mjs";
import { bundleSecondDevice, installFakeBrowser, pageHelpers, seededBytes, signUpAndCreateWorkspace, startSecondDevice } from "./lib/road.mjs";
import { startService } from "./lib/service.mjs";

const OUT = join(BUILD, "e2e");
const EMAIL = "ada@example.com";
const PASSWORD = "correct horse battery";
const PASSPHRASE = "a long enough passphrase";
const RECOVERED_PASSPHRASE = "another long enough passphrase";
const skip = suiteNeeds();

describe("the main road", { skip }, () => {
  let svc;
  let app;
  let home;
  let bin;
  let device;
  let wsId;

  const env = () => ({ PATH: `${bin}:${process.env.PATH}`, TQ_E2E_EMAIL: EMAIL, TQ_E2E_PASSWORD: PASSWORD });
  const h = pageHelpers(() => app);
  const { page, pageText, waitText, clickButton, clientReady } = h;
  const shot = (name) => h.shot(join(OUT, name));
  /** The second device unlocking with `passphrase`, on one job. */
  const deviceWith = (passphrase, job) => startSecondDevice(device, { server: svc.url, email: EMAIL, password: PASSWORD, passphrase }, job).done;
  const secondDevice = (job) => deviceWith(PASSPHRASE, job);
  /** The program's lines saying a passphrase's key was derived on the page's thread, not in its worker. */
  const keysDerivedInPage = () => app.output().split("\n").filter((l) => l.includes("the passphrase's key is derived on the page's thread"));
  const signOutHere = async () => {
    await page("document.querySelector('.tq-user-head-btn').click(); return true;");
    await waitFor(() => clickButton("Sign out"), { what: "the Sign out row" });
    await waitText("Sign in in your browser", "the sign-in screen after signing out", 30_000);
  };
  // Frames the service has stored for a workspace, read from its own store.
  const framesWritten = (workspaceId) => {
    const db = new DatabaseSync(join(svc.dataDir, "service.sqlite"));
    try {
      return Number(db.prepare("SELECT COALESCE(SUM(frames_written), 0) AS n FROM sync_streams WHERE workspace_id = ?").get(workspaceId).n);
    } finally {
      db.close();
    }
  };
  before(async () => {
    // The page's console on the program's output.
    process.env.TQ_SHELL_CONSOLE ??= "1";
    mkdirSync(OUT, { recursive: true });
    const work = mkdtempSync(join(tmpdir(), "tq-e2e-road-"));
    bin = join(work, "bin");
    installFakeBrowser(bin);
    device = await bundleSecondDevice(join(work, "second-device.mjs"));
    svc = await startService();
    await svc.run("create-user", ["--email", EMAIL, "--password", PASSWORD, "--name", "Ada", "--email-verified"]);
    home = mkdtempSync(join(tmpdir(), "tq-e2e-home-"));
    app = await launch({ binary: TOVRIN, home, env: env() });
    await clientReady();
    // Point the client at this run's service (the build's origin may be another port).
    await h.load("localStorage.setItem('tq-server-url', arguments[0]); location.reload();", svc.url);
  });

  after(async () => {
    if (app) {
      writeFileSync(join(OUT, "main-road-output.log"), app.output());
      await app.stop();
    }
    await svc?.stop();
    if (home && !process.env.TQ_E2E_KEEP) rmSync(home, { recursive: true, force: true });
  });

  it("signs in through the browser, sets up encryption and creates a workspace", async () => {
    const names = { "sign-in": "road-1-sign-in.png", passphrase: "road-2-passphrase.png", "recovery-key": "road-3-recovery-key.png" };
    wsId = await signUpAndCreateWorkspace(h, { home, passphrase: PASSPHRASE, name: "Notes", shot: (n) => shot(names[n]) });
    await shot("road-4-workspace.png");
    assert.deepEqual(keysDerivedInPage(), [], "the passphrase's key was derived in its worker");
  });

  it("mirrors the second device's files byte for byte, and its later edit", async () => {
    assert.ok(wsId, "the workspace of the first step");
    const big = seededBytes(7, 3 * 1024 * 1024);
    await secondDevice({ workspace: "Notes", writes: [{ path: "notes/todo.md", text: "- buy milk\n" }, { path: "media/archive.zip", seed: 7, size: big.length }] });
    const folder = join(home, "Tovrin", "Notes");
    await waitFor(() => existsSync(join(folder, "notes", "todo.md")) && readFileSync(join(folder, "notes", "todo.md"), "utf8") === "- buy milk\n", { timeout: 15_000, what: "notes/todo.md on disk" });
    await waitFor(() => existsSync(join(folder, "media", "archive.zip")) && Buffer.compare(readFileSync(join(folder, "media", "archive.zip")), Buffer.from(big)) === 0, { timeout: 15_000, what: "the binary on disk" });
    // The copy holds the plain text of encrypted files: the folders the program made are its owner's alone.
    for (const made of [join(home, "Tovrin"), folder, join(folder, "notes"), join(folder, "media")]) {
      assert.equal(statSync(made).mode & 0o777, 0o700, made);
    }
    await secondDevice({ workspace: "Notes", writes: [{ path: "notes/todo.md", text: "- buy milk\n- call Bo\n" }] });
    await waitFor(() => readFileSync(join(folder, "notes", "todo.md"), "utf8") === "- buy milk\n- call Bo\n", { timeout: 15_000, what: "the edit on disk" });
    await h.load("location.assign(arguments[0]);", `/w/${wsId}/f/notes/todo.md`);
    await waitText("todo.md", "the file header", 20_000);
    await waitText("call Bo", "the file's text after the reload", 20_000);
    await shot("road-6-file.png");
  });

  let framesBefore = 0;

  it("comes back signed in after a restart, and drains a workspace it never opened", async () => {
    assert.ok(wsId);
    await secondDevice({ workspace: "Archive", create: true, writes: [{ path: "old/letter.txt", text: "kept on disk\n" }] });
    await app.stop();
    framesBefore = framesWritten(wsId);
    assert.ok(framesBefore > 0);
    app = await launch({ binary: TOVRIN, home, env: env() });
    await clientReady();
    await waitFor(async () => (await page("return location.pathname")).startsWith("/w/"), { timeout: 20_000, what: "a workspace without signing in" });
    assert.ok(!(await pageText()).includes("Sign in in your browser"));
    const letter = join(home, "Tovrin", "Archive", "old", "letter.txt");
    await waitFor(() => existsSync(letter) && readFileSync(letter, "utf8") === "kept on disk\n", { timeout: 90_000, interval: 500, what: "the drained workspace on disk" });
  });

  // The restored client knows what the service holds (its own acknowledged
  // frames and everything it received), so its catch-up stores nothing new.
  it("sends nothing already acknowledged again after the restart", () => {
    assert.ok(framesBefore > 0, "the restart step ran");
    // By now the restored session has been connected for the better part of half a minute.
    assert.equal(framesWritten(wsId), framesBefore, "frames of Notes stored again after the restart");
  });

  it("a session the service no longer knows ends in the sign-in screen", async () => {
    await secondDevice({ workspace: "Notes", writes: [], revokeOthers: true });
    await h.load("location.reload();");
    await waitText("Sign in in your browser", "the sign-in screen after a 401", 30_000);
    // The stored session is dropped by a sign-out the client starts without
    // waiting for it, so the screen can be there a moment before the storage is empty.
    await waitFor(async () => (await page("return localStorage.getItem('tq-desktop-session')")) === null, { timeout: 10_000, what: "the stored session dropped" });
    assert.equal(await page("return localStorage.getItem('tq:last-user')"), null);
  });

  it("signing out returns to the sign-in screen and wipes this person's keys and caches", async () => {
    await waitText("Sign in in your browser", "the sign-in screen");
    assert.ok(await clickButton("Sign in in your browser"));
    // The identity is still on this device: no passphrase, straight to a workspace.
    await waitFor(async () => /^\/w\/[^/]+/.test(await page("return location.pathname")), { timeout: 30_000, what: "a workspace after signing in again" });
    await waitFor(() => page("return !!document.querySelector('.tq-user-head-btn')"), { timeout: 20_000, what: "the user menu" });
    await shot("road-5-workspace-chrome.png");
    await page("document.querySelector('button[title=\"Dark mode\"]')?.click(); return true;");
    await waitFor(() => page("return document.documentElement.classList.contains('dark')"), { what: "dark mode" });
    await shot("road-7-dark.png");
    assert.ok(await page("return !!localStorage.getItem('tq:last-user')"), "a last user before signing out");
    await signOutHere();
    const left = await app.session.evalPromise(`
      const names = (await indexedDB.databases()).map((d) => d.name);
      return { session: localStorage.getItem('tq-desktop-session'), lastUser: localStorage.getItem('tq:last-user'), list: localStorage.getItem('tq:workspaces'), keyStore: names.includes('tq-e2ee') };
    `);
    assert.deepEqual(left, { session: null, lastUser: null, list: null, keyStore: false });
  });

  it("signing in again asks for the passphrase: a wrong one is refused, the right one opens Notes and mirrors it again", async () => {
    assert.ok(await clickButton("Sign in in your browser"));
    await waitText("Unlock Tovrin", "the unlock screen", 30_000);
    const field = 'input[placeholder="encryption passphrase"]';
    await h.until(() => h.typeInto(field, "not the passphrase at all"), { what: "a wrong passphrase typed" });
    assert.ok(await clickButton("Unlock"));
    await waitText("Wrong passphrase.", "the wrong passphrase refused", 30_000);
    assert.ok((await pageText()).includes("Unlock Tovrin"), "still locked after a wrong passphrase");
    await h.until(() => h.typeInto(field, PASSPHRASE), { what: "the passphrase typed" });
    assert.ok(await clickButton("Unlock"));
    await waitFor(async () => /^\/w\/[^/]+/.test(await page("return location.pathname")), { timeout: 30_000, what: "a workspace after unlocking" });
    await waitFor(() => page("return !!document.querySelector('.tq-pane') && !document.body.innerText.includes('Encrypted workspace')"), { timeout: 30_000, what: "the workspace unlocked" });
    await secondDevice({ workspace: "Notes", writes: [{ path: "notes/back.md", text: "written on the other device\n" }] });
    const back = join(home, "Tovrin", "Notes", "notes", "back.md");
    await waitFor(() => existsSync(back) && readFileSync(back, "utf8") === "written on the other device\n", { timeout: 30_000, what: "notes/back.md on disk" });
    assert.deepEqual(keysDerivedInPage(), [], "the unlock derived its keys in their worker");
  });

  it("a forgotten passphrase: the saved recovery key sets a new one, which the other device then needs", async () => {
    await signOutHere();
    assert.ok(await clickButton("Sign in in your browser"));
    await waitText("Unlock Tovrin", "the unlock screen", 30_000);
    assert.ok(await clickButton("Use recovery key"));
    // The key as the person saved it at the start: the line of its own in the downloaded file.
    const saved = readFileSync(join(home, "Downloads", "tovrin-recovery-key.txt"), "utf8").split("\n")[2];
    const fresh = RECOVERED_PASSPHRASE;
    await h.until(() => h.typeInto('input[placeholder="recovery key"]', saved), { what: "the recovery key typed" });
    await h.until(() => h.typeInto('input[placeholder="new passphrase"]', fresh), { what: "the new passphrase typed" });
    assert.ok(await clickButton("Recover & set passphrase"));
    await waitFor(() => page("return !!document.querySelector('.tq-pane') && !document.body.innerText.includes('Encrypted workspace')"), { timeout: 30_000, what: "the workspace unlocked by the recovery key" });
    // The service holds the new wrap: the old passphrase opens nothing on the other device, the new one does.
    await assert.rejects(secondDevice({ workspace: "Notes", writes: [] }), /second device failed[^]*Wrong passphrase/);
    await deviceWith(fresh, { workspace: "Notes", writes: [{ path: "notes/after.md", text: "after the recovery\n" }] });
    const after = join(home, "Tovrin", "Notes", "notes", "after.md");
    await waitFor(() => existsSync(after) && readFileSync(after, "utf8") === "after the recovery\n", { timeout: 30_000, what: "notes/after.md on disk" });
  });

  it("changes the passphrase in the settings: a wrong current one is refused, and the other device then needs the new one", async () => {
    await h.load("location.assign('/settings/security');");
    await waitText("Change passphrase", "the passphrase form", 30_000);
    const form = 'form[aria-label="Change passphrase"]';
    const changeFrom = async (current, next) => {
      await h.until(() => h.typeInto(`${form} input[placeholder="Current passphrase"]`, current), { what: "the current passphrase typed" });
      await h.until(() => h.typeInto(`${form} input[placeholder="New passphrase"]`, next), { what: "the new passphrase typed" });
      await h.until(() => h.typeInto(`${form} input[placeholder="Confirm new passphrase"]`, next), { what: "the new passphrase confirmed" });
      await page(`document.querySelector(arguments[0]).requestSubmit(); return true;`, form);
    };
    const changed = "a third long enough passphrase";
    await changeFrom(PASSPHRASE, changed);
    await waitText("Current passphrase is incorrect.", "the old passphrase refused", 30_000);
    await changeFrom(RECOVERED_PASSPHRASE, changed);
    await waitText("Passphrase changed.", "the passphrase changed", 30_000);
    await assert.rejects(deviceWith(RECOVERED_PASSPHRASE, { workspace: "Notes", writes: [] }), /second device failed[^]*Wrong passphrase/);
    await deviceWith(changed, { workspace: "Notes", writes: [{ path: "notes/changed.md", text: "after the change\n" }] });
    const note = join(home, "Tovrin", "Notes", "notes", "changed.md");
    await waitFor(() => existsSync(note) && readFileSync(note, "utf8") === "after the change\n", { timeout: 30_000, what: "notes/changed.md on disk" });
  });
});
