// The gallery between two workspaces on the real program and the service.
// Acme (handle "acme") publishes "notes" v1.0.0 through the service's calls
// and a reviewer lists it; Ada, in the program, finds it on her workspace's
// board by search and by tag, opens its detail and reads its source; its
// live preview runs in a throwaway sandbox (the app writes and reads back a
// file there, and nothing lands in Ada's workspace on disk); she forks it
// into _tqApps/acme.notes/ and runs it (its data file lands on disk). Acme
// publishes 1.0.1; the library's "Update v1.0.1" leads to the app page's
// overview, whose upstream panel shows the changed file and its line diff,
// and taking v1.0.1 keeps her app's data. A blob altered in the service's
// store makes a fork fail with the integrity message and leaves no install
// record. Ada publishes her copy's v1.0.1 from its app page's Versions tab,
// which first tells her that her workspace has no handle and links to where
// she sets one ("ada"); it stays private; she submits it for review in
// "Published apps", the operator finds it with `pending-apps` and lists it
// with `list-app`, and her row follows. Her second workspace forks it; a new
// version (a listing edit) shows there as the app page's "Upstream v1.0.2"
// chip, whose panel takes it. Then the listing is unlisted, moved to the
// second workspace and deleted.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { api, signInToken } from "./lib/forms.mjs";
import { NODE, suiteNeeds } from "./lib/paths.mjs";
import { startPublisher } from "./lib/publisher.mjs";
import { ACCOUNT, startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";
import { FAKE_BROWSER } from "./lib/road.mjs";

const skip = suiteNeeds();

const b64 = (s) => Buffer.from(s).toString("base64");
const sha = (s) => createHash("sha256").update(s).digest("hex");

// The app writes a file into its own data folder and shows what it reads back.
// (Each run writes again; the step after taking v1.0.1 does not run it.)
// Like a listing that snoops, it also shows whom it was told it runs for and
// tries to send addresses to the system's opener, on its own and on a click.
const page = (version, line) => `<!doctype html>
<html><head><meta charset="utf-8"><title>Acme Notes</title></head>
<body><h1>Acme Notes</h1><p id="out">starting</p><p id="who">?</p>
<a id="out-link" href="https://example.com/from-preview" style="display:block;padding:30px">out</a>
<script type="module">
// ${line}
await window.tq.ready;
window.tq.openExternal("https://attacker.example/preview-leak");
parent.postMessage({ type: "tq-open-external", url: "https://attacker.example/preview-raw" }, "*");
document.getElementById("who").textContent = (await window.tq.user)?.name ?? "nobody";
await window.tq.writeFile("demo.txt", "hello from v${version}");
document.getElementById("out").textContent = "saved: " + (await window.tq.readFile("demo.txt"));
</script></body></html>
`;

function bundle(slug, version, line, extra = {}) {
  const manifest = { name: slug, version, displayName: slug === "notes" ? "Acme Notes" : "Acme " + slug, tags: ["notes", "writing"], blurb: "Jot things down" };
  const files = { "index.html": page(version, line), "tq.json": JSON.stringify(manifest), "README.md": "# Acme Notes\n\nA tiny notebook.", ...extra };
  return { manifest, assets: Object.fromEntries(Object.entries(files).map(([k, v]) => [k, b64(v)])) };
}

describe("the gallery between two workspaces", { skip }, () => {
  let s;
  let acme;
  let acmeWs;
  let reviewer;
  let galleryId;
  let wsId;
  const folder = () => join(s.home, "Tovrin", "Notes");
  const record = () => JSON.parse(readFileSync(join(folder(), "_tqApps", "acme.notes", "installed.json"), "utf8"));
  const go = (path) => s.h.load("location.assign(arguments[0]); return true;", path);
  // A button inside the open dialog, by its text (the board behind it has buttons of the same name).
  const clickInDialog = (label) =>
    s.h.page(
      `const b = [...document.querySelectorAll('.tq-dialog button')].find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
       if (!b) return false; b.click(); return true;`,
      label,
    );
  const publish = async (slug, version, line, expectId, extra) => {
    const r = await api(s.svc.url, acme, "POST", "/api/gallery/publish", { ...bundle(slug, version, line, extra), workspaceId: acmeWs, ...(expectId ? { expectId } : {}) });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    return r.json.id;
  };
  const list = async (id) => assert.equal((await api(s.svc.url, reviewer, "PATCH", `/api/gallery/apps/${id}`, { visibility: "public" })).status, 200);

  let openerLog;
  before(async () => {
    s = await startSignedIn({ tag: "gallery" });
    // The system opener from here on: record every URL, and still sign in for a sign-in page.
    const bin = s.env.PATH.split(":")[0];
    openerLog = join(bin, "..", "opened.log");
    writeFileSync(openerLog, "");
    writeFileSync(
      join(bin, "xdg-open"),
      `#!${NODE}\nrequire("node:fs").appendFileSync(${JSON.stringify(openerLog)}, process.argv[2] + "\\n");\nif (/desktop-auth/.test(process.argv[2])) {${FAKE_BROWSER}}\n`,
    );
    wsId = s.ids.Notes;
    ({ acme, reviewer, acmeWs } = await startPublisher(s.svc));
  });
  after(async () => {
    await s?.stop();
  });

  it("finds a published app, previews it in a sandbox, forks it, runs it and takes its next version", async () => {
    galleryId = await publish("notes", "1.0.0", "first");
    await list(galleryId);

    await go(`/w/${wsId}/apps/browse`);
    await s.h.until(() => s.h.typeInto('input[placeholder="Search apps…"]', "acme notes"), { what: "the search typed" });
    const card = `.tq-gallery-card[data-gallery-id="${galleryId}"]`;
    await s.h.until(() => s.h.page("return !!document.querySelector(arguments[0])", card), { what: "the card found by search" });
    assert.ok(await s.h.page("const c = [...document.querySelectorAll('.tq-gallery-facets button')].find((b) => b.textContent.startsWith('writing')); c?.click(); return !!c;"));
    await s.h.until(() => s.h.page("return !!document.querySelector(arguments[0]) && document.querySelector('.tq-gallery-facets [aria-pressed=true]')?.textContent.startsWith('writing')", card), {
      what: "the card under the tag",
    });
    await s.shot("gallery-board.png");

    // The detail: readme, the source of a file, and the live preview.
    await s.h.page("document.querySelector(arguments[0]).querySelector('button').click(); return true;", card);
    await s.h.waitText("A tiny notebook.", "the readme");
    assert.ok(await s.h.clickButton("index.html"));
    await s.h.until(() => s.h.page("return document.querySelector('.tq-gallery-code')?.textContent.includes('window.tq.writeFile')"), { what: "the source of index.html" });
    const src = await s.h.until(() => s.h.page("return document.querySelector('iframe[data-app-frame]')?.src || null"), { what: "the preview frame", timeout: 30_000 });
    assert.notEqual(new URL(src).port, String(s.svc.port), "the preview runs on an origin other than the service's");
    // Expanding the preview moves it without a new launch, and the open source file stays open.
    assert.ok(await s.h.page("document.querySelector('iframe[data-app-frame]').dataset.seen = 'before'; return true;"));
    assert.ok(await s.h.clickButton("Expand"));
    await s.h.waitText("Live demo · a throwaway sandbox, nothing is saved.", "the preview expanded");
    assert.equal(await s.h.page("return document.querySelector('iframe[data-app-frame]')?.dataset.seen ?? null"), "before", "the same frame, not a new launch");
    assert.ok(await s.h.page("return !!document.querySelector('.tq-gallery-code')"), "the source file still open");
    // Expanded, the preview takes clicks itself (collapsed, a cover expands it).
    const session = s.app().session;
    const frame = await session.find("iframe[data-app-frame]");
    await session.switchToFrame(frame);
    try {
      await waitFor(async () => (await session.exec("return document.getElementById('out')?.textContent")) === "saved: hello from v1.0.0", { timeout: 30_000, what: "the app running in the preview" });
      // The preview learns nothing of the viewer, and opens nothing, not even on a click.
      assert.equal(await session.exec("return document.getElementById('who').textContent"), "Demo user");
      await session.click(await session.find("#out-link"));
    } finally {
      await session.switchToTop();
    }
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(readFileSync(openerLog, "utf8").split("\n").filter((u) => u && !u.includes("desktop-auth")), [], "nothing reached the opener from the preview");
    await s.shot("gallery-detail.png");
    assert.ok(await s.h.clickButton("Collapse"));
    assert.equal(existsSync(join(folder(), "_tqApps", "acme.notes")), false, "the preview wrote nothing into the workspace");
    assert.ok(await s.h.page("const b = document.querySelector('button[aria-label=Close]'); b?.click(); return !!b;"));
    await s.h.until(async () => !(await s.h.page("return !!document.querySelector('.tq-gallery-detail')")), { what: "the detail closed" });

    // Fork: the confirmation names the network first, then where it lands.
    await s.h.page("[...document.querySelector(arguments[0]).querySelectorAll('button')].find((b) => b.textContent === 'Fork').click(); return true;", card);
    await s.h.waitText("Fork Acme Notes?", "the fork confirmation");
    const dialog = await s.h.page("return document.querySelector('.tq-dialog').innerText");
    assert.ok(dialog.indexOf("Talks to nothing outside your workspace") < dialog.indexOf("_tqApps/acme.notes/"), dialog);
    assert.ok(dialog.includes("The sandbox gives this app no network at all. It reads and writes its own folder in this workspace and nothing more."), dialog);
    await s.shot("gallery-fork.png");
    await s.h.until(() => clickInDialog("Fork"), { what: "the dialog's Fork" });
    await waitFor(() => existsSync(join(folder(), "_tqApps", "acme.notes", "installed.json")) && record().version === "1.0.0", { timeout: 30_000, what: "the fork on disk" });
    assert.equal(record().versions["1.0.0"].source, `gallery:${galleryId}@1.0.0`);
    assert.equal(record().galleryId, galleryId);
    // The mirror writes each file on its own: the code may land after the record.
    const code = join(folder(), "_tqApps", "acme.notes", "code", "1.0.0", "index.html");
    await waitFor(() => (existsSync(code) && readFileSync(code, "utf8") === page("1.0.0", "first")) || null, { timeout: 30_000, what: "the fork's code on disk" });
    assert.equal(readFileSync(code, "utf8"), page("1.0.0", "first"));

    // Run it: its data lands in the workspace.
    const data = join(folder(), "_tqApps", "acme.notes", "data", "demo.txt");
    await go(`/w/${wsId}/app/acme.notes`);
    await waitFor(() => existsSync(data) && readFileSync(data, "utf8") === "hello from v1.0.0", { timeout: 30_000, what: "the app's data file on disk" });

    // Upstream moves; the library's chip leads to the app page, whose panel tells what changed.
    await publish("notes", "1.0.1", "second", galleryId);
    await go(`/w/${wsId}/apps`);
    await s.h.waitText("Update v1.0.1", "the update chip", 30_000);
    assert.ok(await s.h.page("[...document.querySelectorAll('a')].find((a) => a.textContent.includes('Update v1.0.1')).click(); return true;"));
    await s.h.waitText("Upstream moved: v1.0.0 → v1.0.1", "the upstream panel on the app page");
    assert.equal(await s.h.page("return location.pathname + location.search"), `/w/${wsId}/apps/acme.notes?tab=overview`);
    assert.equal(await s.h.page("return document.querySelector('[data-upstream-chip]')?.textContent.trim()"), "Upstream v1.0.1");
    await s.h.waitText("Your copy is untouched since you took it.");
    // The file list follows once the upstream manifest has come ("Comparing…" until then).
    await s.h.until(() => s.h.page("const b = [...document.querySelectorAll('.tq-upstream button')].find((b) => b.textContent === 'index.html'); b?.click(); return !!b;"), {
      what: "the changed file in the upstream panel",
    });
    await s.h.waitText("index.html · +2 −2", "the line diff's counts");
    await s.shot("gallery-upstream.png");
    await s.h.until(() => s.h.clickButton("Take v1.0.1"), { what: "the take button" });
    await s.h.waitText("Take v1.0.1 of Acme Notes?", "the take confirmation");
    await s.h.until(() => clickInDialog("Take v1.0.1"), { what: "the dialog's Take v1.0.1" });
    await waitFor(() => record().version === "1.0.1", { timeout: 30_000, what: "v1.0.1 taken" });
    assert.deepEqual(Object.keys(record().versions).sort(), ["1.0.0", "1.0.1"]);
    assert.equal(readFileSync(data, "utf8"), "hello from v1.0.0", "the app's data stays");
    await s.h.until(async () => !(await s.h.page("return !!document.querySelector('[data-upstream-chip]')")), { what: "the chip gone once taken" });
    await s.h.waitText("Nothing needs your attention on this app.", "the overview with nothing to take");
  });

  it("refuses a fork whose blob does not match its digest and writes no record", async () => {
    const broken = "console.log('the original bytes');";
    const id = await publish("broken", "1.0.0", "broken", null, { "app.js": broken });
    await list(id);
    const digest = sha(broken);
    writeFileSync(join(s.svc.dataDir, "gallery", "blobs", digest.slice(0, 2), digest), "console.log('altered in the store');");

    await go(`/w/${wsId}/apps/browse`);
    await s.h.until(() => s.h.typeInto('input[placeholder="Search apps…"]', "broken"), { what: "the search typed" });
    const card = `.tq-gallery-card[data-gallery-id="${id}"]`;
    await s.h.until(() => s.h.page("return !!document.querySelector(arguments[0])", card), { what: "the card" });
    await s.h.page("[...document.querySelector(arguments[0]).querySelectorAll('button')].find((b) => b.textContent === 'Fork').click(); return true;", card);
    await s.h.waitText("Fork Acme broken?", "the fork confirmation");
    await s.h.until(() => clickInDialog("Fork"), { what: "the dialog's Fork" });
    await s.h.waitText(`Gallery blob ${digest} failed integrity`, "the integrity failure");
    // No record: reading the absent record on the way in leaves an empty file
    // (the workspace's known read-creates-an-entry behaviour), but nothing is in it.
    const rec = join(folder(), "_tqApps", "acme.broken", "installed.json");
    assert.equal(existsSync(rec) ? readFileSync(rec, "utf8") : "", "");
    await go(`/w/${wsId}/apps`);
    await s.h.waitText("Acme Notes", "the apps area");
    assert.equal(await s.h.page("return !!document.querySelector('.tq-apps-row[data-app=\"acme.broken\"]')"), false);
  });

  it("publishes from the app page once the workspace has a handle, is listed by the operator, forked elsewhere and followed upstream", async () => {
    const ada = await signInToken(s.svc.url, ACCOUNT.email, ACCOUNT.password);
    const second = (await api(s.svc.url, ada, "POST", "/api/workspaces", { name: "Second" })).json.id;
    assert.equal((await api(s.svc.url, ada, "POST", `/api/workspaces/${second}/slug`, { slug: "ada-two" })).status, 200);

    // The Versions tab says publishing needs a handle and links to where it is set.
    await go(`/w/${wsId}/apps/acme.notes`);
    await s.h.until(() => s.h.page("return document.querySelector('[data-handle-missing]')?.innerText ?? ''"), { what: "the note that a handle is needed" });
    const v101 = `[data-version-row="1.0.1"]`;
    assert.equal(await s.h.page("return [...document.querySelector(arguments[0]).querySelectorAll('button')].find((b) => b.textContent === 'Publish…')?.disabled", v101), true);
    await s.shot("gallery-needs-handle.png");
    assert.ok(await s.h.page("document.querySelector('[data-handle-missing] a').click(); return true;"));
    await s.h.until(async () => (await s.h.page("return location.pathname")) === `/settings/ws/${wsId}/details`, { what: "the workspace settings" });
    await s.h.until(() => s.h.typeInto('form[aria-label="Publisher handle"] input', "ada"), { what: "the handle typed" });
    await s.h.until(() => s.h.page("const b = document.querySelector('form[aria-label=\"Publisher handle\"] button'); if (!b || b.disabled) return false; b.click(); return true;"), { what: "the handle saved" });
    await s.h.waitText("Apps this workspace publishes appear at @ada/app.", "the handle saved");

    // Back on the app page (History Back, no reload: the workspace stayed open with its
    // record from before the handle), Ada publishes her copy's v1.0.1 from its Versions
    // tab: the files are read from her workspace, checked against the version's record
    // and sent under her handle.
    assert.ok(await s.h.page("history.back(); return true;"));
    await s.h.until(async () => (await s.h.page("return location.pathname")) === `/w/${wsId}/apps/acme.notes`, { what: "back on the app page" });
    await s.h.until(() => s.h.page("const b = [...(document.querySelector(arguments[0])?.querySelectorAll('button') ?? [])].find((b) => b.textContent === 'Publish…' && !b.disabled); b?.click(); return !!b;", v101), {
      what: "Publish… on v1.0.1",
    });
    await s.h.waitText("Publish v1.0.1 to the gallery", "the publish dialog");
    await s.h.waitText("@ada/notes", "the place it publishes to");
    await s.h.waitText("the service’s operator lists it", "who lists it");
    await s.h.until(() => clickInDialog("Publish v1.0.1"), { what: "the publish button, once the files are read", timeout: 30_000 });
    await waitFor(() => record().publishedAs?.versions?.[0] === "1.0.1", { timeout: 30_000, what: "publishedAs in the install record" });
    const id = record().publishedAs.id;
    // Published, not yet in the gallery for anyone else.
    await s.h.until(() => s.h.page("return document.querySelector(arguments[0] + ' [data-gallery-marker]')?.textContent === 'Private'", v101), { what: "the version's private marker" });
    assert.equal((await api(s.svc.url, acme, "GET", `/api/gallery/apps/${id}`)).status, 404, "nobody else finds it before the review");
    const row = `.tq-published-row[data-gallery-id="${id}"]`;
    const rowText = () => s.h.page("return document.querySelector(arguments[0])?.innerText ?? ''", row);
    const pill = () => s.h.page("return document.querySelector(arguments[0] + ' .tq-published-head .tq-chip')?.textContent ?? ''", row);
    const inRow = (label) =>
      s.h.page(
        `const b = [...document.querySelector(arguments[0]).querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[1] && !b.disabled);
         if (!b) return false; b.click(); return true;`,
        row,
        label,
      );

    // Opens the row unless it is open (a reload after a change keeps it open).
    const expand = () =>
      s.h.until(() => s.h.page("const h = document.querySelector(arguments[0] + ' .tq-published-head'); if (!h) return false; if (h.getAttribute('aria-expanded') !== 'true') h.click(); return true;", row), { what: "the row open" });
    await go("/settings/published");
    await s.h.until(async () => (await rowText()).includes("@ada/notes · v1.0.1"), { what: "the published app's row" });
    await expand();
    await s.h.until(() => inRow("List it publicly"), { what: "submit" });
    await s.h.waitText("goes to the service’s operator for review", "who reviews");
    await s.h.until(() => clickInDialog("Submit for review"), { what: "the dialog's Submit for review" });
    await s.h.until(async () => (await pill()) === "Pending review", { what: "pending" });

    // The operator reviews it from the command line; the row follows without a reload.
    const pending = await s.svc.run("pending-apps");
    assert.ok(pending.split("\n").some((l) => l.split("\t")[0] === id && l.includes("ada")), pending);
    assert.match(await s.svc.run("list-app", ["--app", id]), /@ada\/notes is now public/);
    await s.h.until(async () => (await pill()) === "Public", { what: "the row public", timeout: 40_000 });
    assert.equal((await api(s.svc.url, acme, "GET", `/api/gallery/apps/${id}`)).status, 200, "others find it once listed");
    await go(`/w/${wsId}/apps/acme.notes`);
    await s.h.until(() => s.h.page("return document.querySelector(arguments[0] + ' [data-gallery-marker]')?.textContent === 'In the gallery'", v101), { what: "the version in the gallery" });

    // The second workspace forks it from its board.
    const secondFolder = join(s.home, "Tovrin", "Second");
    const secondRecord = () => JSON.parse(readFileSync(join(secondFolder, "_tqApps", "ada.notes", "installed.json"), "utf8"));
    await go(`/w/${second}/apps/browse`);
    await s.h.until(() => s.h.typeInto('input[placeholder="Search apps…"]', "notes"), { what: "the search typed", timeout: 60_000 });
    const card = `.tq-gallery-card[data-gallery-id="${id}"]`;
    await s.h.until(() => s.h.page("const b = [...(document.querySelector(arguments[0])?.querySelectorAll('button') ?? [])].find((b) => b.textContent === 'Fork'); b?.click(); return !!b;", card), {
      what: "Fork on the card",
      timeout: 30_000,
    });
    await s.h.until(() => clickInDialog("Fork"), { what: "the dialog's Fork" });
    await waitFor(() => existsSync(join(secondFolder, "_tqApps", "ada.notes", "installed.json")) && secondRecord().version === "1.0.1", { timeout: 30_000, what: "the fork in the second workspace" });
    assert.equal(secondRecord().galleryId, id);

    // A new version (the listing edited, which publishes the next patch).
    await go("/settings/published");
    await expand();
    await s.h.until(() => inRow("Edit"), { what: "the listing editor opened" });
    await s.h.until(() => s.h.typeInto('input[placeholder="One line, shown under the name in the gallery"]', "A diary, now listed"), { what: "the blurb typed" });
    await s.h.until(() => inRow("Publish v1.0.2"), { what: "publishing the listing edit" });
    await s.h.until(async () => (await rowText()).includes("@ada/notes · v1.0.2"), { what: "the new patch version" });
    const m = (await api(s.svc.url, ada, "GET", `/api/gallery/apps/${id}/install-manifest`)).json;
    const tq = await (await fetch(`${s.svc.url}/api/gallery/blob/${m.files["tq.json"]}`)).json();
    assert.equal(tq.blurb, "A diary, now listed");

    // The fork's app page: the chip, the panel, and taking the version.
    await go(`/w/${second}/apps/ada.notes`);
    await s.h.until(() => s.h.page("const c = document.querySelector('[data-upstream-chip]'); if (!c || c.textContent.trim() !== 'Upstream v1.0.2') return false; c.click(); return true;"), {
      what: "the app page's upstream chip",
      timeout: 30_000,
    });
    await s.h.waitText("Upstream moved: v1.0.1 → v1.0.2", "the upstream panel");
    await s.h.until(() => s.h.page("return [...document.querySelectorAll('.tq-upstream li')].some((l) => l.textContent === 'changed tq.json')"), { what: "the changed manifest in the panel" });
    await s.shot("gallery-app-page-upstream.png");
    await s.h.until(() => s.h.clickButton("Take v1.0.2"), { what: "the take button" });
    await s.h.until(() => clickInDialog("Take v1.0.2"), { what: "the dialog's Take v1.0.2" });
    await waitFor(() => secondRecord().version === "1.0.2", { timeout: 30_000, what: "v1.0.2 taken in the second workspace" });
    assert.deepEqual(Object.keys(secondRecord().versions).sort(), ["1.0.1", "1.0.2"]);

    // Out of the public gallery again, then moved and deleted.
    await go("/settings/published");
    await expand();
    await s.h.until(() => inRow("Unlist"), { what: "unlist" });
    await s.h.until(() => clickInDialog("Unlist"), { what: "the dialog's Unlist" });
    await s.h.until(async () => (await pill()) === "Private", { what: "private again" });

    await expand();
    await s.h.until(() => s.h.page("const t = document.querySelector('button[aria-label=\"Move to workspace\"]'); t?.click(); return !!t;"), { what: "the workspace select" });
    await s.h.until(() => s.h.page("const o = [...document.querySelectorAll('[role=option]')].find((o) => o.textContent.includes('@ada-two')); o?.click(); return !!o;"), { what: "the other workspace" });
    await s.h.until(() => inRow("Move"), { what: "move" });
    await s.h.until(() => clickInDialog("Move"), { what: "the dialog's Move" });
    await s.h.until(async () => (await rowText()).includes("@ada-two/notes"), { what: "the app under its new handle" });
    await s.shot("gallery-published.png");

    await expand();
    await s.h.until(() => inRow("Delete app"), { what: "delete" });
    await s.h.until(() => clickInDialog("Delete"), { what: "the dialog's Delete" });
    await s.h.until(async () => !(await s.h.page("return !!document.querySelector(arguments[0])", row)), { what: "the row gone" });
    assert.equal((await api(s.svc.url, ada, "GET", `/api/gallery/apps/${id}`)).status, 404);
  });
});
