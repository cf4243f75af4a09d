// The app studio in the real program, on an app an agent seat made with the
// tools: the build page starts the draft of "jot"; an edit in the code pane
// saved with Ctrl+S reaches the draft running beside it; while the person has
// unsaved edits the agent pushes the draft and the conflict notice offers
// "Take theirs", which shows the pushed files; an icon picked in the picker
// shows in the sidebar once saved; the save dialog freezes v0.0.2, which the
// app page lists and the app opens by default; the older version is deleted
// and the app hidden from the sidebar on the app page; the usage page lists
// the app's files under "App · jot" with the sizes the service reports.
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { REPO, TOVRIN, haveTovrin } from "./lib/paths.mjs";
import { ACCOUNT, startSignedIn } from "./lib/person.mjs";
import { api, signInToken } from "./lib/forms.mjs";
import { waitFor } from "./lib/proc.mjs";
import { mintSeat } from "./lib/seat.mjs";
import { agentTool } from "./lib/tools.mjs";

const TQ = join(REPO, "dist", "cli", "tq.mjs");
const FIXTURE = join(REPO, "tests", "e2e", "fixtures", "jot-app");
const CONTROL = "\uE009";

describe("the app studio", () => {
  let p;
  let h;
  let wsId;
  let agentHome;
  const folder = () => join(p.home, "Tovrin", "Notes");

  const tq = agentTool(TQ, () => agentHome);
  /** The fixture with its marker set, ready for `tq app draft push`. */
  const bundle = (name, marker) => {
    const dir = join(agentHome, name);
    cpSync(FIXTURE, dir, { recursive: true });
    writeFileSync(join(dir, "marker.js"), `window.JOT_MARKER = ${JSON.stringify(marker)};\n`);
    return dir;
  };

  /** Asks the app in the page's frame for its marker and version; null until it answers. */
  const ping = () =>
    h.app().session.evalPromise(
      `const frame = document.querySelector('iframe[data-tq-app-frame]');
       if (!frame || !frame.contentWindow) return null;
       const id = Math.random();
       return await new Promise((resolve) => {
         const t = setTimeout(() => { removeEventListener('message', on); resolve(null); }, 3000);
         function on(e) {
           if (e.source !== frame.contentWindow || !e.data || e.data.tqProbeAnswer !== id) return;
           clearTimeout(t); removeEventListener('message', on);
           resolve(e.data.ok ? e.data.value : null);
         }
         addEventListener('message', on);
         frame.contentWindow.postMessage({ tqProbe: id, op: 'ping', args: [] }, '*');
       });`,
    );
  const markerIs = (marker, what) => waitFor(async () => (await ping().catch(() => null))?.marker === marker, { timeout: 30_000, what });
  const go = (path) => h.load("location.assign(arguments[0]); return true;", path);
  const editorText = () => h.page("return document.querySelector('.cm-content')?.textContent ?? null");
  const clickFile = (path) => h.page(`const b = document.querySelector('[data-file="${path}"]'); if (!b) return false; b.click(); return true;`);
  /** Replaces the open file's text by typing, as a person does. */
  const typeFile = async (text) => {
    await h.until(() => h.page("return !!document.querySelector('.cm-content[contenteditable=true]')"), { what: "the code pane" });
    const el = await h.app().session.find(".cm-content");
    await h.app().session.click(el);
    await h.app().session.chord([CONTROL, "a"]);
    await h.app().session.sendKeys(el, text);
  };

  before(async () => {
    // Without the program or the tools there is nothing to test: that is a failure, not a pass.
    assert.ok(haveTovrin(), `${TOVRIN} is not built (scripts/build.sh)`);
    assert.ok(existsSync(TQ), `${TQ} is not built (scripts/build.sh)`);
    p = await startSignedIn({ tag: "studio" });
    h = { ...p.h, app: p.app };
    wsId = p.ids.Notes;
    agentHome = join(p.home, "..", "agent");
    mkdirSync(agentHome, { recursive: true });
    const credential = await mintSeat(h, p.home, wsId, "Studio agent");
    await tq(["seat", "add", credential, "--name", "studio"]);
    await tq(["--seat", "studio", "app", "create", "jot", "--title", "Jot"]);
    await tq(["--seat", "studio", "app", "draft", "push", "jot", bundle("v1", "first")]);
    assert.match(await tq(["--seat", "studio", "app", "save", "jot"]), /^saved jot v0\.0\.1\n/);
    const code = join(folder(), "_tqApps", "jot", "code", "0.0.1", "marker.js");
    await waitFor(() => existsSync(code), { timeout: 30_000, what: "jot v0.0.1 on disk" });
  });

  after(async () => {
    await p?.stop();
  });

  let building = false;
  const NOT_BUILDING = 'no draft: the step "the build page starts the draft" failed';

  it("the build page starts the draft and runs it beside the editor", async () => {
    await go(`/w/${wsId}/apps/jot/build`);
    await h.waitText("Start a draft of Jot", "the open card", 30_000);
    assert.ok(await h.clickButton("Start a draft"));
    await h.until(() => h.page("return !!document.querySelector('[data-file=\"marker.js\"]')"), { timeout: 30_000, what: "the draft's files in the list" });
    await markerIs("first", "the draft running beside the editor");
    building = true;
  });

  it("an edit saved with Ctrl+S is pushed, and the running draft shows it", async () => {
    assert.ok(building, NOT_BUILDING);
    assert.ok(await clickFile("marker.js"));
    await h.until(async () => (await editorText())?.includes("first"), { what: "marker.js in the code pane" });
    await typeFile('window.JOT_MARKER = "edited";');
    await h.waitText("unsaved", "the unsaved mark");
    await h.app().session.chord([CONTROL, "s"]);
    const onDisk = join(folder(), "_tqApps", "jot", "code", "draft", "marker.js");
    await waitFor(() => existsSync(onDisk) && readFileSync(onDisk, "utf8").includes("edited"), { timeout: 30_000, what: "the pushed marker.js on disk" });
    await markerIs("edited", "the edit in the running draft");
    assert.match(await tq(["--seat", "studio", "app", "draft", "ls", "jot"]), /marker\.js/);
  });

  it("a push from another device while editing shows the conflict, and Take theirs shows the pushed files", async () => {
    assert.ok(building, NOT_BUILDING);
    assert.ok(await clickFile("marker.js"));
    await typeFile('window.JOT_MARKER = "mine";');
    await h.waitText("unsaved", "the unsaved mark");
    await tq(["--seat", "studio", "app", "draft", "push", "jot", bundle("theirs", "theirs")]);
    await h.waitText("Someone pushed to this draft while you were editing.", "the conflict notice", 30_000);
    assert.equal(await h.page("return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Keep mine')?.title ?? null"), "Saves YOUR files, replacing what was pushed");
    assert.ok(await h.clickButton("Take theirs"));
    await h.until(async () => (await editorText())?.includes("theirs"), { timeout: 30_000, what: "the pushed marker.js in the code pane" });
    await markerIs("theirs", "the pushed draft running");
    assert.equal(await h.page("return document.body.textContent.includes('Someone pushed')"), false);
  });

  it("an icon picked in the picker shows in the sidebar once the draft is saved", async () => {
    assert.ok(building, NOT_BUILDING);
    assert.ok(await h.page("const b = document.querySelector('button[title=\"Change icon\"]'); if (!b) return false; b.click(); return true;"));
    await h.until(() => h.typeInto('.tq-icon-picker-panel input[type=search]', "rocket"), { what: "the icon search" });
    await h.until(() => h.page("const b = document.querySelector('[data-icon-name=\"rocket\"]'); if (!b) return false; b.click(); return true;"), { what: "the rocket glyph" });
    await h.waitText("unsaved", "the unsaved mark");
    await h.app().session.chord([CONTROL, "s"]);
    await h.until(() => h.page("return !!document.querySelector('a.tq-app-row[href$=\"/app/jot\"] svg[data-glyph=\"rocket\"]')"), { timeout: 30_000, what: "the rocket in the sidebar" });
    await p.shot("studio-1-build-page.png");
  });

  it("the save dialog freezes v0.0.2, which the app page lists and the app opens by default", async () => {
    assert.ok(building, NOT_BUILDING);
    await h.until(() => h.clickButton("Save version…"), { what: "Save version…" });
    await h.waitText("Save Jot as a version", "the save dialog");
    await h.until(() => h.clickButton("Save v0.0.2"), { what: "Save v0.0.2" });
    await waitFor(async () => (await h.page("return location.pathname")) === `/w/${wsId}/apps/jot`, { timeout: 30_000, what: "the app page" });
    await h.until(() => h.page("return document.querySelector('.tq-current')?.getAttribute('data-version-row') === '0.0.2'"), { timeout: 30_000, what: "v0.0.2 as the current row" });
    assert.equal(await h.page("return document.querySelector('[data-current-version]').textContent"), "v0.0.2");
    await p.shot("studio-2-app-page.png");
    await go(`/w/${wsId}/app/jot`);
    // v0.0.1 says "first"; what opens without a version is v0.0.2's code.
    await markerIs("theirs", "jot opening v0.0.2 by default");
  });

  it("the app page deletes the older version and hides the app from the sidebar", async () => {
    assert.ok(building, NOT_BUILDING);
    await go(`/w/${wsId}/apps/jot`);
    await h.until(() => h.page("const b = document.querySelector('button[aria-label=\"Delete v0.0.1\"]'); if (!b) return false; b.click(); return true;"), { timeout: 30_000, what: "the delete button of v0.0.1" });
    await h.waitText("Delete v0.0.1?", "the delete confirmation");
    assert.ok(await h.clickButton("Delete version"));
    await h.until(() => h.page("return !document.querySelector('[data-version-row=\"0.0.1\"]')"), { timeout: 30_000, what: "v0.0.1 gone from the list" });
    // The agent's own copy of the workspace no longer lists it either.
    await waitFor(
      async () => {
        const listed = JSON.stringify(JSON.parse(await tq(["--seat", "studio", "app", "versions", "jot"])));
        return listed.includes("0.0.2") && !listed.includes("0.0.1");
      },
      { timeout: 30_000, what: "v0.0.1 gone from the versions the agent sees" },
    );

    assert.ok(await h.page("const t = [...document.querySelectorAll('[role=tab]')].find((b) => b.textContent === 'Access'); t.click(); return true;"));
    await h.until(() => h.page("return !!document.querySelector('a.tq-app-row[href$=\"/app/jot\"]')"), { what: "jot in the sidebar" });
    await h.until(() => h.clickButton("Hide from my sidebar"), { what: "Hide from my sidebar" });
    await h.until(() => h.page("return !document.querySelector('a.tq-app-row[href$=\"/app/jot\"]')"), { what: "jot gone from the sidebar" });
    await h.waitText("Show in my sidebar", "the button turned to Show");
  });

  it("the usage page lists the app's files under App · jot with the service's sizes", async () => {
    await go(`/w/${wsId}`);
    await h.until(() => h.page("const a = document.querySelector('a[data-usage-link]'); if (!a) return false; a.click(); return true;"), { what: "the Usage button" });
    await h.until(() => h.page("return !!document.querySelector('[data-usage-group=\"App · jot\"]')"), { timeout: 30_000, what: "the App · jot group" });
    const token = await signInToken(p.svc.url, ACCOUNT.email, ACCOUNT.password);
    const usage = await api(p.svc.url, token, "GET", `/api/workspaces/${wsId}/usage`);
    assert.equal(usage.status, 200);
    const stored = new Map(usage.json.map((r) => [r.fileId, r.sizeBytes]));
    await h.page("document.querySelector('[data-usage-group=\"App · jot\"]').click(); return true;");
    const group = await h.page(
      `const g = document.querySelector('[data-usage-group="App · jot"]');
       return { bytes: Number(g.dataset.bytes), files: [...document.querySelectorAll('[data-usage-file]')].map((r) => ({ path: r.dataset.usageFile, id: r.dataset.fileId, bytes: Number(r.dataset.bytes) })) };`,
    );
    assert.ok(group.files.length > 0, "the group lists its files");
    for (const f of group.files) {
      assert.ok(f.path.startsWith("_tqApps/jot/"), `${f.path} belongs to jot`);
      assert.equal(f.bytes, stored.get(f.id), `${f.path}: the size the service reports`);
    }
    assert.ok(group.files.some((f) => f.path === "_tqApps/jot/installed.json"), "the install record is among them");
    assert.equal(group.bytes, group.files.reduce((s, f) => s + f.bytes, 0), "the group's size is its files' sum");
    const labels = await h.page("return [...document.querySelectorAll('[data-usage-group]')].map((g) => g.dataset.usageGroup)");
    assert.ok(labels.includes("Workspace metadata"), `the workspace document's own group among ${labels.join(", ")}`);
    await p.shot("studio-3-usage.png");
  });
});
