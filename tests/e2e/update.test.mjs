// Updates on the real program: a private build whose update key is a key
// pair made for this run, and whose service origin is this run's service;
// a "newer" build of it (the patch number one up, in the host's settings and
// in the web client) zipped and signed with the secret key and put into the
// service's updates folder. The About tab finds it; signed by a stranger, or
// signed by the right key for the running version, it is refused and nothing
// is replaced; with the right signature "Download and
// install" installs it with progress events, and "Restart now" restarts into
// it.
//
// The build folder is kept between runs (build/e2e-update, or
// TQ_E2E_UPDATE_BUILD): a run after the first recompiles only the settings
// and the embedded web files.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from "node:fs";
import { arch as osArch, availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./lib/launch.mjs";
import { Session, startDriver } from "./lib/webdriver.mjs";
import { BUILD, REPO, suiteNeeds } from "./lib/paths.mjs";
import { freePort, waitFor } from "./lib/proc.mjs";
import { installFakeBrowser, pageHelpers, signUpAndCreateWorkspace } from "./lib/road.mjs";
import { startService } from "./lib/service.mjs";

const OUT = join(BUILD, "e2e");
const UPDATE_BUILD = process.env.TQ_E2E_UPDATE_BUILD ?? join(BUILD, "e2e-update");
const EMAIL = "ada@example.com";
const PASSWORD = "correct horse battery";
const CURRENT = JSON.parse(readFileSync(join(REPO, "desktop", "config", "app.json"), "utf8")).version;
const NEWER = CURRENT.replace(/^(\d+)\.(\d+)\.(\d+).*$/, (_, a, b, c) => `${a}.${b}.${Number(c) + 1}`);
// The program's own build is what tells us the web client and tools are built.
const skip = suiteNeeds({ commands: ["minisign", "zip", "cmake"] });

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ["ignore", "pipe", "pipe"], maxBuffer: 64 << 20, ...opts }).toString();

/** Configures and builds the program into UPDATE_BUILD with these settings; returns a copy of the binary at `copyTo`. */
function buildProgram({ pubkey, origin, webDist, version, copyTo }) {
  run("cmake", [
    "-S",
    REPO,
    "-B",
    UPDATE_BUILD,
    "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
    "-DTOVRIN_TESTS=OFF",
    `-DTOVRIN_UPDATE_PUBKEY=${pubkey}`,
    `-DTOVRIN_SERVICE_ORIGIN=${origin}`,
    `-DTQ_WEB_DIST=${webDist}`,
  ]);
  // The host's version is compiled in from its settings, which configuring has just written.
  const settings = join(UPDATE_BUILD, "desktop", "generated", "config_data.cc");
  const text = readFileSync(settings, "utf8");
  const want = `"version": "${version}"`;
  if (!text.includes(want)) {
    const patched = text.replace(`"version": "${CURRENT}"`, want);
    assert.notEqual(patched, text, "the version in the generated settings");
    writeFileSync(settings, patched);
  }
  run("cmake", ["--build", UPDATE_BUILD, "--target", "tovrin", `-j${availableParallelism()}`]);
  copyFileSync(join(UPDATE_BUILD, "desktop", "tovrin"), copyTo);
  run("chmod", ["755", copyTo]);
  return copyTo;
}

/** The id of the process whose program file is `file` (or was, before it was replaced). */
function programPid(file) {
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const exe = readlinkSync(`/proc/${d}/exe`);
      if (exe === file || exe === `${file} (deleted)`) return Number(d);
    } catch {}
  }
  return null;
}

/** A WebDriver session through a driver started with `--target` (the program it drives is already running). */
async function attach(base) {
  const r = await fetch(`${base}/session`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ capabilities: { alwaysMatch: {} } }),
  });
  const json = await r.json();
  if (!r.ok) throw new Error(json?.value?.message ?? `status ${r.status}`);
  const session = new Session(base, json.value.sessionId, json.value.capabilities);
  await session.setTimeouts();
  return session;
}

describe("updates from the About tab", { skip }, () => {
  let svc;
  let app;
  let home;
  let work;
  let installDir;
  let newBinary;
  let restarted;
  let goodSignature;
  let signatureFile;
  let oldSignature;
  let secondDriver;
  const h = pageHelpers(() => app);

  before(async () => {
    mkdirSync(OUT, { recursive: true });
    work = mkdtempSync(join(tmpdir(), "tq-e2e-update-"));
    const port = await freePort();
    svc = await startService({ port });

    // A key pair of this run only; the secret key never leaves the temporary folder.
    const pub = join(work, "update.pub");
    const sec = join(work, "update.key");
    run("minisign", ["-G", "-W", "-p", pub, "-s", sec]);
    const pubkey = Buffer.from(readFileSync(pub)).toString("base64");

    // The newer web client says the newer version in its About tab.
    const webNew = join(work, "web-new");
    cpSync(join(REPO, "dist", "web"), webNew, { recursive: true });
    let bumped = 0;
    const bump = (dir) => {
      for (const name of readdirSync(dir)) {
        const p = join(dir, name);
        if (statSync(p).isDirectory()) bump(p);
        else if (name.endsWith(".js")) {
          const t = readFileSync(p, "utf8");
          const n = t.replaceAll(`version:\`${CURRENT}\``, `version:\`${NEWER}\``).replaceAll(`"version":"${CURRENT}"`, `"version":"${NEWER}"`);
          if (n !== t) {
            writeFileSync(p, n);
            bumped++;
          }
        }
      }
    };
    bump(webNew);
    assert.ok(bumped > 0, "the web client's version literal");

    newBinary = buildProgram({ pubkey, origin: svc.url, webDist: webNew, version: NEWER, copyTo: join(work, "tovrin-new") });
    goodSignature = join(work, "package.minisig");
    installDir = join(work, "install");
    mkdirSync(installDir);
    buildProgram({ pubkey, origin: svc.url, webDist: join(REPO, "dist", "web"), version: CURRENT, copyTo: join(installDir, "tovrin") });

    // The package: a zip of the program's folder, then its signature, last (the service offers a folder only once it is signed).
    const machine = run("uname", ["-m"]).trim() || osArch();
    const folder = join(svc.dataDir, "updates", "linux", machine, NEWER);
    mkdirSync(folder, { recursive: true });
    const stage = join(work, "stage");
    mkdirSync(stage);
    copyFileSync(newBinary, join(stage, "tovrin"));
    run("chmod", ["755", join(stage, "tovrin")]);
    const zipFile = join(folder, `tovrin-${NEWER}-linux-${machine}.zip`);
    run("zip", ["-q", "-X", zipFile, "tovrin"], { cwd: stage });
    writeFileSync(join(folder, "notes.md"), `Version ${NEWER} of the end-to-end test.\n`);
    run("minisign", ["-S", "-s", sec, "-m", zipFile, "-x", goodSignature, "-t", `tovrin ${NEWER}`]);
    // A genuine signature that vouches for the running version only, as an older release's
    // package carries it when it is put under a newer version's folder.
    oldSignature = join(work, "package-old.minisig");
    run("minisign", ["-S", "-s", sec, "-m", zipFile, "-x", oldSignature, "-t", `tovrin ${CURRENT}`]);
    rmSync(sec);
    // First the service offers the package signed by a key the program does not trust.
    const strangerPub = join(work, "stranger.pub");
    const strangerSec = join(work, "stranger.key");
    run("minisign", ["-G", "-W", "-p", strangerPub, "-s", strangerSec]);
    run("minisign", ["-S", "-s", strangerSec, "-m", zipFile, "-x", `${zipFile}.minisig`, "-t", `tovrin ${NEWER}`]);
    rmSync(strangerSec);
    signatureFile = `${zipFile}.minisig`;

    await svc.run("create-user", ["--email", EMAIL, "--password", PASSWORD, "--name", "Ada", "--email-verified"]);
    const bin = join(work, "bin");
    installFakeBrowser(bin);
    home = mkdtempSync(join(tmpdir(), "tq-e2e-home-"));
    app = await launch({ binary: join(installDir, "tovrin"), home, env: { PATH: `${bin}:${process.env.PATH}`, TQ_E2E_EMAIL: EMAIL, TQ_E2E_PASSWORD: PASSWORD } });
    await h.clientReady();
    await h.load("localStorage.setItem('tq-server-url', arguments[0]); location.reload(); return true;", svc.url);
    await signUpAndCreateWorkspace(h, { home, passphrase: "a long enough passphrase", name: "Notes" });
  });

  after(async () => {
    await restarted?.quit().catch(() => {});
    await secondDriver?.stop();
    if (app) {
      writeFileSync(join(OUT, "update-output.log"), app.output());
      await app.stop();
    }
    await svc?.stop();
    if (!process.env.TQ_E2E_KEEP) {
      if (home) rmSync(home, { recursive: true, force: true });
      if (work) rmSync(work, { recursive: true, force: true });
    }
  });

  it("finds the signed update, installs it with progress and restarts into it", async () => {
    await h.load("location.assign('/settings/about'); return true;");
    await h.waitText(`Version ${NEWER} is available.`, "the offered update", 30_000);
    assert.ok((await h.pageText()).includes(CURRENT), "the running version is shown");
    assert.ok((await h.pageText()).includes(`Version ${NEWER} of the end-to-end test.`), "the release notes");
    await h.shot(join(OUT, "update-1-available.png"));

    // Signed by a stranger: refused, and the program file stays as it was.
    const before = readFileSync(join(installDir, "tovrin"));
    assert.ok(await h.clickButton("Download and install"));
    await waitFor(() => h.page("return [...document.querySelectorAll('.tq-update button')].some((b) => b.textContent.trim() === 'Try again')"), {
      timeout: 60_000,
      what: "the refused package",
    });
    const refusal = await h.page("return document.querySelector('.tq-update p')?.textContent ?? ''");
    // The host rejects with bare text, which the About tab shows as the generic failure.
    assert.equal(refusal, "Update failed");
    await h.shot(join(OUT, "update-0-refused.png"));
    assert.equal(Buffer.compare(readFileSync(join(installDir, "tovrin")), before), 0, "nothing installed from a package that does not verify");
    assert.deepEqual(readdirSync(installDir), ["tovrin"]);

    // Signed by the right key, but for the running version: refused as well, nothing replaced.
    copyFileSync(oldSignature, signatureFile);
    assert.ok(await h.clickButton("Try again"));
    await h.waitText(`Version ${NEWER} is available.`, "the update offered with the old signature", 30_000);
    assert.ok(await h.clickButton("Download and install"));
    await waitFor(() => h.page("return [...document.querySelectorAll('.tq-update button')].some((b) => b.textContent.trim() === 'Try again')"), {
      timeout: 60_000,
      what: "the package signed for the running version refused",
    });
    assert.equal(await h.page("return document.querySelector('.tq-update p')?.textContent ?? ''"), "Update failed");
    assert.equal(Buffer.compare(readFileSync(join(installDir, "tovrin")), before), 0, "nothing installed from a package signed for an older version");
    assert.deepEqual(readdirSync(installDir), ["tovrin"]);

    // The operator puts the right signature in place; the next check offers the package again.
    copyFileSync(goodSignature, signatureFile);
    assert.ok(await h.clickButton("Try again"));
    await h.waitText(`Version ${NEWER} is available.`, "the update offered again", 30_000);
    await h.page(
      "window.__e2eProgress = []; window.__TQ_HOST__.listen('tq-shell://updater-progress', (p) => window.__e2eProgress.push(p)); return true;",
    );
    assert.ok(await h.clickButton("Download and install"));
    await h.waitText("Update installed. Restart to apply.", "the installed update", 60_000);
    await h.shot(join(OUT, "update-2-installed.png"));
    const events = await h.page("return window.__e2eProgress.map((p) => p.event)");
    assert.equal(events[0], "Started");
    assert.ok(events.includes("Progress"), `progress events: ${JSON.stringify(events)}`);
    assert.equal(events.at(-1), "Finished");
    // The new program has been put in place of the running one.
    assert.equal(Buffer.compare(readFileSync(join(installDir, "tovrin")), readFileSync(newBinary)), 0, "the installed program is the package's");

    const installed = join(installDir, "tovrin");
    const pid = programPid(installed);
    assert.ok(pid, "the running program's process");
    const inspector = /^WEBKIT_INSPECTOR_SERVER=([^:]+):(\d+)$/m.exec(readFileSync(`/proc/${pid}/environ`, "utf8").replaceAll("\0", "\n"));
    assert.ok(inspector, "the program was started for automation");
    // The click re-executes the program at once, which can cut off the driver's answer to the
    // script that clicked ("unknown error"); the restart itself is checked right below.
    const restartClicked = await h.clickButton("Restart now").catch((e) => {
      if (!/^unknown error/.test(e.message)) throw e;
      return "answer lost in the restart";
    });
    assert.ok(restartClicked, "the Restart now button");

    // The same process re-executes the installed file (before, its image was the replaced, deleted one).
    await waitFor(() => readlinkSync(`/proc/${pid}/exe`) === installed, { timeout: 20_000, what: "the process running the installed file" });
    // The restarted program listens for automation again at the same address: attach a new session to it.
    // A driver of its own, pointed at that address (the first one still counts the lost session).
    secondDriver = await startDriver({ env: app.env, args: [`--target=${inspector[1]}:${inspector[2]}`] });
    const session = await waitFor(() => attach(secondDriver.base), { timeout: 30_000, interval: 500, what: "a session on the restarted program" });
    restarted = session;
    // The program tells the driver its name and its host's version.
    assert.deepEqual([session.capabilities.browserName, session.capabilities.browserVersion], ["Tovrin", NEWER]);
    app.session = session;
    await h.clientReady();
    await h.load("location.assign('/settings/about'); return true;");
    await waitFor(async () => /VERSION\s+\S+/i.test(await h.pageText()), { timeout: 30_000, what: "the About tab after the restart" });
    const text = await h.pageText();
    assert.match(text, new RegExp(`VERSION\\s+${NEWER.replaceAll(".", "\\.")}\\b`, "i"), "the new version shows");
    await h.waitText("You’re up to date", "no further update offered", 30_000);
    // launch()'s screenshot() speaks to the first session; this one is taken through the new one.
    await session.execAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));");
    writeFileSync(join(OUT, "update-3-restarted.png"), await session.screenshot());
  });
});
