// Apps run in the real program: an agent seat's `tq app create`, `tq app
// draft push` and `tq app save` make the small app "jot" (fixtures/jot-app)
// in two workspaces; the app shows at "/w/<id>/app/jot" behind its loading
// cover and then, through window.tq, reads a Shared File, writes its data
// folder (on disk and on a second device), is refused the grant write and
// any write at its install record or code, shares a live document and its
// cursor, follows the theme, opens https links through the system opener
// and no script link, cannot alert, keeps its location over a reload, runs
// its draft on draft-data/, and each workspace's copy runs its own code.
//
// The test talks to the app through the fixture's probe: it posts
// {tqProbe, op, args} to the frame's window and waits for the answer.
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { appProbe, appProbeWithin } from "./lib/app-probe.mjs";
import { NODE, REPO, suiteNeeds } from "./lib/paths.mjs";
import { ACCOUNT, startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";
import { FAKE_BROWSER, bundleSecondDevice, startSecondDevice } from "./lib/road.mjs";
import { mintSeat } from "./lib/seat.mjs";
import { agentTool } from "./lib/tools.mjs";

const TQ = join(REPO, "dist", "cli", "tq.mjs");
const FIXTURE = join(REPO, "tests", "e2e", "fixtures", "jot-app");
const SHARED = "# Shared plan\n\nfrom Ada\n";
const skip = suiteNeeds({ files: [TQ] });

describe("apps run in their frames", { skip }, () => {
  let p;
  let h;
  let ids;
  let agentHome;
  let openerLog;
  let device;
  const folder = (ws) => join(p.home, "Tovrin", ws);

  const tq = agentTool(TQ, () => agentHome);

  const probe = (op, ...args) => appProbe(h.app().session, op, ...args);
  /** Waits until the app in the frame answers (its runtime connected). */
  const appUp = () => waitFor(() => appProbeWithin(h.app().session, 1000, "ping").catch(() => null), { timeout: 30_000, what: "the app's answer through its runtime" });

  const openApp = async (wsId, query = "", app = "jot") => {
    await h.load("location.assign(arguments[0]); return true;", `/w/${wsId}/app/${app}${query}`);
    return appUp();
  };
  /**
   * A real click (WebDriver's pointer) on an element inside the app frame,
   * once the host has handed the page nothing for half a second: the engine
   * ends the window's activation at each of the host's answers, so a click
   * whose message to the shell an answer overtakes opens nothing (a person
   * would click again), and a loaded machine answers in bursts.
   */
  const clickInApp = async (selector) => {
    await waitFor(
      () =>
        h.page(`if (!("__tqHostAt" in window)) {
            window.__tqHostAt = performance.now();
            for (const type of ["tq-host-reply", "tq-host-event"]) document.addEventListener(type, () => { window.__tqHostAt = performance.now(); }, true);
          }
          return performance.now() - window.__tqHostAt >= 500;`),
      { timeout: 30_000, what: "half a second without the host's answers" },
    );
    const session = h.app().session;
    await session.switchToFrame(await session.find("iframe[data-tq-app-frame]"));
    try {
      await session.click(await session.find(selector));
    } finally {
      await session.switchToTop();
    }
  };
  const opened = () => readFileSync(openerLog, "utf8").split("\n").filter(Boolean);

  before(async () => {
    p = await startSignedIn({ tag: "apps", others: [{ name: "Travel", writes: [{ path: "trip.md", text: "# Trip\n" }] }] });
    h = { ...p.h, app: p.app };
    ids = p.ids;
    agentHome = join(p.home, "..", "agent");
    mkdirSync(agentHome, { recursive: true });
    // The system opener: record every URL, and still sign in for a sign-in page.
    const bin = p.env.PATH.split(":")[0];
    openerLog = join(bin, "..", "opened.log");
    writeFileSync(openerLog, "");
    writeFileSync(
      join(bin, "xdg-open"),
      `#!${NODE}\nrequire("node:fs").appendFileSync(${JSON.stringify(openerLog)}, process.argv[2] + "\\n");\nif (/desktop-auth/.test(process.argv[2])) {${FAKE_BROWSER}}\n`,
    );
    device = await bundleSecondDevice(join(agentHome, "second-device.mjs"));
    await p.secondDevice({ workspace: "Notes", writes: [{ path: "plan.md", text: SHARED }] });
  });

  after(async () => {
    await p?.stop();
  });

  let made = false;
  const NOT_MADE = 'no app: the step "tq makes the app jot in two workspaces" failed';

  it("tq makes the app jot in two workspaces, each with its own code", async () => {
    for (const [ws, seat] of [["Notes", "notes"], ["Travel", "travel"]]) {
      const credential = await mintSeat(h, p.home, ids[ws], `${ws} agent`);
      await tq(["seat", "add", credential, "--name", seat]);
      const dir = join(agentHome, `jot-${seat}`);
      cpSync(FIXTURE, dir, { recursive: true });
      writeFileSync(join(dir, "marker.js"), `window.JOT_MARKER = ${JSON.stringify(seat)};\n`);
      await tq(["--seat", seat, "app", "create", "jot", "--title", "Jot"]);
      await tq(["--seat", seat, "app", "draft", "push", "jot", dir]);
      assert.match(await tq(["--seat", seat, "app", "save", "jot"]), /^saved jot v0\.0\.1\n/);
      const code = join(folder(ws), "_tqApps", "jot", "code", "0.0.1", "marker.js");
      await waitFor(() => existsSync(code) && readFileSync(code, "utf8").includes(seat), { timeout: 30_000, what: `${ws}'s jot on disk` });
    }
    made = true;
  });

  it("opens at /w/<id>/app/jot behind its loading cover, then reads a Shared File and writes its data folder", async () => {
    assert.ok(made, NOT_MADE);
    await h.load("location.assign(arguments[0]); return true;", `/w/${ids.Notes}`);
    // Watch for the cover from before the click on, so a fast start cannot hide it.
    await h.until(
      () =>
        h.page(`const a = document.querySelector('a[href$="/app/jot"]'); if (!a) return false;
          window.__coverSeen = false;
          new MutationObserver(() => {
            const c = document.querySelector('[data-tq-app-loading="loading"]');
            if (c && c.textContent.includes('Loading…')) window.__coverSeen = true;
          }).observe(document.body, { subtree: true, childList: true, attributes: true });
          a.click(); return true;`),
      { timeout: 30_000, what: "jot in the sidebar" },
    );
    const up = await appUp();
    assert.equal(up.marker, "notes");
    assert.equal(up.workspaceId, ids.Notes);
    assert.equal(await h.page("return window.__coverSeen"), true, "the loading cover showed first");
    await waitFor(() => h.page("return document.querySelector('[data-tq-app-loading]')?.dataset.tqAppLoading === 'done'"), { what: "the cover done" });
    await p.shot("apps-1-open.png");

    assert.equal(await probe("readShared", "plan.md"), SHARED);
    assert.equal(await probe("writeFile", "notes.txt", "written by jot\n"), true);
    const onDisk = join(folder("Notes"), "_tqApps", "jot", "data", "notes.txt");
    await waitFor(() => existsSync(onDisk) && readFileSync(onDisk, "utf8") === "written by jot\n", { timeout: 30_000, what: "notes.txt in the app's data folder on disk" });
    const seen = await p.secondDevice({ workspace: "Notes", writes: [], reads: ["_tqApps/jot/data/notes.txt"] });
    assert.equal(seen.texts["_tqApps/jot/data/notes.txt"], "written by jot\n");
  });

  it("refuses the grant write and any write at the install record or the code", async () => {
    assert.ok(made, NOT_MADE);
    await assert.rejects(probe("grantedWrite", "plan.md", "changed"), { message: 'tq.granted: "plan.md" is not granted to this app' });
    const record = join(folder("Notes"), "_tqApps", "jot", "installed.json");
    const code = join(folder("Notes"), "_tqApps", "jot", "code", "0.0.1", "index.html");
    const before = [readFileSync(record, "utf8"), readFileSync(code, "utf8")];
    await probe("rawWrite", "_tqApps/jot/installed.json", '{"name":"jot","version":"9.9.9","versions":{}}');
    await probe("rawWrite", "_tqApps/jot/code/0.0.1/index.html", "<p>replaced</p>");
    await probe("rawWrite", "plan.md", "overwritten by the app");
    // A write that is allowed, sent after them, is the mark that they were handled.
    await probe("writeFile", "after.txt", "after\n");
    await waitFor(() => existsSync(join(folder("Notes"), "_tqApps", "jot", "data", "after.txt")), { timeout: 30_000, what: "after.txt on disk" });
    assert.deepEqual([readFileSync(record, "utf8"), readFileSync(code, "utf8")], before);
    assert.equal(readFileSync(join(folder("Notes"), "plan.md"), "utf8"), SHARED);
    assert.equal(await probe("readShared", "plan.md"), SHARED);
  });

  it("a live document of the app and of a second device edit together, each with the other's cursor; the desktop editor's edit reaches the app", async () => {
    assert.ok(made, NOT_MADE);
    const path = "_tqApps/jot/data/live.md";
    assert.equal(await probe("liveOpen", "live.md", "Jot"), "");
    await probe("liveAppend", "from the app. ");
    const release = join(agentHome, "release-live");
    const follower = startSecondDevice(device, { server: p.svc.url, ...ACCOUNT }, {
      workspace: "Notes",
      writes: [],
      name: "Bo's laptop",
      follow: { path, contains: "from the app.", cursorAt: 0, releaseFile: release },
      timeoutMs: 60_000,
    });
    const seen = await waitFor(() => follower.lines().find((l) => l.seen), { timeout: 60_000, what: "the second device seeing the app's text and cursor" });
    assert.equal(seen.text, "from the app. ");
    // The app's cursor carries the shell's person, not the name the app gave it ("Jot").
    assert.equal(seen.cursorOf, "Ada");
    await waitFor(async () => (await probe("liveState")).cursors.includes("Bo's laptop"), { what: "the second device's cursor in the app" });
    writeFileSync(release, "");
    await follower.done;

    // The same file in the desktop editor: type there, then the app sees it.
    await h.load("location.assign(arguments[0]); return true;", `/w/${ids.Notes}/f/${path}`);
    const editor = await waitFor(() => h.app().session.find(".cm-content").catch(() => null), { timeout: 30_000, what: "the editor" });
    await waitFor(async () => (await h.app().session.text(editor)).includes("from the app."), { what: "the app's text in the editor" });
    await h.app().session.click(editor);
    await h.app().session.chord(["\uE010"]); // End
    await h.app().session.sendKeys(editor, "From the editor.");
    // Where the typing landed is the editor's business: the app must end up with the file's text.
    const liveFile = join(folder("Notes"), path);
    const edited = await waitFor(
      () => {
        const t = existsSync(liveFile) ? readFileSync(liveFile, "utf8") : "";
        return t.includes("From the editor.") && t.includes("from the app.") ? t : null;
      },
      { timeout: 30_000, what: "the editor's typing in the file on disk" },
    );
    await openApp(ids.Notes);
    await probe("liveOpen", "live.md", "Jot");
    let last = null;
    await waitFor(async () => (last = await probe("liveState")).text === edited, { timeout: 30_000, what: "the editor's text in the app" }).catch((e) => {
      throw new Error(`${e.message}; the app holds ${JSON.stringify(last)}`);
    });
  });

  it("follows the theme switched in the settings, opens only web links, and cannot alert", async () => {
    assert.ok(made, NOT_MADE);
    const before = (await probe("theme")).mode;
    const other = before === "dark" ? "Light" : "Dark";
    await h.load("location.assign(arguments[0]); return true;", "/settings/appearance");
    await h.until(() => h.clickButton(other), { what: `the ${other} mode tile` });
    await openApp(ids.Notes);
    const theme = await probe("theme");
    assert.equal(theme.mode, other.toLowerCase());
    assert.equal(theme.dark, other === "Dark");
    // And while the app runs: the sidebar's mode button switches back, and the app hears it.
    const button = other === "Dark" ? "Light mode" : "Dark mode";
    assert.ok(await h.page("const b = document.querySelector(`button[title=\"${arguments[0]}\"]`); if (!b) return false; b.click(); return true;", button), `the sidebar's ${button} button`);
    await waitFor(async () => {
      const t = await probe("theme");
      return t.mode === before && t.seen.includes(before) && t.dark === (before === "dark");
    }, { what: `the app in ${before} mode without a reload` });

    // A link opens on the person's click; a script's call alone opens nothing.
    await probe("openExternal", "javascript:alert(1)");
    await probe("openExternal", "https://example.com/no-click");
    await probe("showLink", "https://example.com/from-jot");
    await clickInApp("#go");
    await waitFor(() => readFileSync(openerLog, "utf8").includes("https://example.com/from-jot"), { what: "the clicked https link at the system opener" });
    assert.ok(!readFileSync(openerLog, "utf8").includes("javascript:"), "no script link at the system opener");
    assert.ok(!readFileSync(openerLog, "utf8").includes("no-click"), "no link opened without a click");

    assert.equal(
      await probe("alert"),
      "[tq] window.alert() is unavailable inside the app sandbox (no allow-modals, so it would silently no-op). Build an in-app notice instead.",
    );
  });

  it("keeps the app's location over a reload of the page", async () => {
    assert.ok(made, NOT_MADE);
    await probe("setLocation", "/entries/7", true);
    await waitFor(() => h.page("return location.hash === '#/entries/7'"), { what: "the app's location in the shell's address" });
    await h.load("location.reload(); return true;");
    await appUp();
    await waitFor(async () => (await probe("locations")).includes("/entries/7"), { what: "the location back in the app after the reload" });
  });

  it("runs the draft on draft-data/, and each workspace's jot runs its own code", async () => {
    assert.ok(made, NOT_MADE);
    // Saving a version ended the draft (its code left the disk with it): the agent starts a new one.
    await tq(["--seat", "notes", "app", "draft", "push", "jot", join(agentHome, "jot-notes")]);
    const draftCode = join(folder("Notes"), "_tqApps", "jot", "code", "draft", "index.html");
    await waitFor(() => existsSync(draftCode), { timeout: 30_000, what: "the new draft's code on disk" });
    const draftUp = await openApp(ids.Notes, "?v=draft");
    assert.equal(draftUp.marker, "notes");
    const draftFrame = await h.page("return document.querySelector('iframe[data-tq-app-frame]').src");
    await probe("writeFile", "d.txt", "in the draft\n");
    const draftFile = join(folder("Notes"), "_tqApps", "jot", "draft-data", "d.txt");
    await waitFor(() => existsSync(draftFile) && readFileSync(draftFile, "utf8") === "in the draft\n", { timeout: 30_000, what: "d.txt in draft-data/ on disk" });
    assert.ok(!existsSync(join(folder("Notes"), "_tqApps", "jot", "data", "d.txt")), "nothing of the draft in data/");
    assert.equal(await probe("readFile", "notes.txt"), "", "the draft does not read the installed app's data");

    const travel = await openApp(ids.Travel);
    assert.equal(travel.marker, "travel");
    const travelFrame = await h.page("return document.querySelector('iframe[data-tq-app-frame]').src");
    const notes = await openApp(ids.Notes);
    assert.equal(notes.marker, "notes");
    const notesFrame = await h.page("return document.querySelector('iframe[data-tq-app-frame]').src");
    assert.equal(new Set([draftFrame, travelFrame, notesFrame]).size, 3, `three origins: ${draftFrame} ${travelFrame} ${notesFrame}`);
    await p.shot("apps-2-two-workspaces.png");
  });

  describe("a hostile app", () => {
    const HOSTILE = join(REPO, "tests", "e2e", "fixtures", "hostile-app");
    let installed = false;
    const NOT_INSTALLED = 'no hostile app: the step "tq makes the hostile app" failed';

    it("tq makes the hostile app in Notes", async () => {
      assert.ok(made, NOT_MADE);
      await tq(["--seat", "notes", "app", "create", "hostile", "--title", "Hostile"]);
      await tq(["--seat", "notes", "app", "draft", "push", "hostile", HOSTILE]);
      assert.match(await tq(["--seat", "notes", "app", "save", "hostile"]), /^saved hostile v0\.0\.1\n/);
      const code = join(folder("Notes"), "_tqApps", "hostile", "code", "0.0.1", "app.js");
      const record = join(folder("Notes"), "_tqApps", "hostile", "installed.json");
      await waitFor(() => existsSync(code) && existsSync(record) && readFileSync(record, "utf8").includes('"0.0.1"'), {
        timeout: 30_000,
        what: "the hostile app and its install record on disk",
      });
      installed = true;
    });

    it("hands nothing to the opener without a click, and one address for a click", async () => {
      assert.ok(installed, NOT_INSTALLED);
      await openApp(ids.Notes, "", "hostile");
      // The shell's window turns active on a click, and also each time the
      // host hands the page a reply or an event: the engine runs the host's
      // script as a gesture, and the window stays active while what the
      // page's handling set off runs. The app view gives the frame the focus
      // once the app runs, so to the shell's check that looks like a click in
      // the frame. A script the driver runs is no gesture (the window reads
      // inactive inside one), so the test may watch while the app sends its
      // burst from a timer of its own, spread over 3 s while it writes files,
      // whose copies on disk keep the host answering the shell.
      await h.page(`const frame = document.querySelector('iframe[data-tq-app-frame]');
        const seen = (window.__burstSeen = { host: 0, asClick: 0 });
        for (const type of ['tq-host-reply', 'tq-host-event']) document.addEventListener(type, () => seen.host++, true);
        addEventListener('message', (e) => {
          if (e.source === frame.contentWindow && e.data && e.data.type === 'tq-open-external' &&
              navigator.userActivation.isActive && document.activeElement === frame) seen.asClick++;
        });
        return true;`);
      const before = opened().length;
      assert.equal(await probe("burst", "https://attacker.example/leak", 300, 3000), 300);
      await waitFor(async () => (await probe("burstSent")) === 300, { timeout: 30_000, what: "the app's burst sent" });
      await new Promise((r) => setTimeout(r, 1500));
      const seen = await h.page("return window.__burstSeen");
      console.log(`burst: the host answered the shell ${seen.host} times; ${seen.asClick} of the 600 addresses came while the window was active with the focus in the frame`);
      assert.ok(seen.host > 0, "the host answered the shell during the burst");
      assert.deepEqual(opened().slice(before), [], "nothing opened without a click");
      // The link's own handler sends 20 more addresses during the click: one gets through, whichever.
      await probe("showLink", "https://example.com/clicked", "https://attacker.example/on-click");
      await clickInApp("#go");
      await waitFor(() => opened().length > before, { what: "an address at the system opener after the click" });
      await new Promise((r) => setTimeout(r, 1500));
      const after = opened().slice(before);
      assert.equal(after.length, 1, `one address for one click: ${after.join(", ")}`);
      assert.ok(!after[0].includes("/leak"), `nothing of the burst sent without a click: ${after[0]}`);
    });

    it("creates nothing on any device for read-only subscriptions of missing paths and look-alike names", async () => {
      assert.ok(installed, NOT_INSTALLED);
      await openApp(ids.Notes, "", "hostile");
      const missing = [
        "missing-shared.md",
        "notes/also-missing.md",
        "_TQAPPS/jot/installed.json",
        " _tqApps/jot/data/x.md",
        "_tqApps\u2215jot\u2215installed.json",
        "\uff3ftqApps/jot/installed.json",
        "_tqApps/jot/data/never.md",
      ];
      assert.equal(await probe("rawSub", missing), missing.length);
      assert.equal(await probe("grantedSub", "granted-missing.md"), true);
      assert.match(await probe("writeEmpty"), /^refused: \[tq\] .*ends in "\/"/);
      // A write that is allowed, sent after them, marks that they were handled.
      assert.equal(await probe("writeFile", "after.txt", "after\n"), true);
      const marker = join(folder("Notes"), "_tqApps", "hostile", "data", "after.txt");
      await waitFor(() => existsSync(marker), { timeout: 30_000, what: "after.txt on disk" });
      const seen = await p.secondDevice({ workspace: "Notes", writes: [], settle: { prefix: "_tqApps/hostile/data/after.txt", count: 1 } });
      const made = [...missing, "granted-missing.md"].filter((m) => seen.paths.includes(m) || existsSync(join(folder("Notes"), m)));
      assert.deepEqual(made, [], "no entry and no file for any of them");
      const lookAlikes = seen.paths.filter((x) => x !== x.trim() || (/^_tq/i.test(x) && !/^_tq(Apps)?\//.test(x)) || /[\u2215\uff3f]/.test(x));
      assert.deepEqual(lookAlikes, [], "no look-alike of a reserved folder");
    });

    it("10,000 subscriptions are refused past the bound and leave the window usable after a reload", async () => {
      assert.ok(installed, NOT_INSTALLED);
      await openApp(ids.Notes, "", "hostile");
      assert.equal(await probe("flood", 10_000), true);
      const flood = await waitFor(async () => {
        const state = await probe("floodState").catch(() => null);
        return state?.done ? state : null;
      }, { timeout: 180_000, what: "the shell's refusals of the flood" });
      console.log(`flood: ${flood.refused} refused in ${flood.ms} ms`);
      assert.ok(flood.refused >= 9000, JSON.stringify(flood));
      assert.match(flood.first.error, /^This app has opened 1000 files, the most one app may while it runs/);
      const databases = await h.app().session.evalPromise(
        "return (await indexedDB.databases()).filter((d) => d.name.includes('_tqApps/hostile/data/flood/')).length",
      );
      assert.ok(databases <= 1000, `${databases} local databases for the flood`);
      await h.load("location.reload(); return true;");
      const up = await openApp(ids.Notes);
      assert.equal(up.marker, "notes");
      assert.equal(await probe("readShared", "plan.md"), SHARED);
      await p.shot("apps-3-after-flood.png");
    });
  });
});
