// The gallery between two workspaces on the real program and the service.
// Acme (handle "acme") publishes "notes" v1.0.0 through the service's calls
// and a reviewer lists it; Ada, in the program, finds it on her workspace's
// board by search and by tag, opens its detail and reads its source; its
// live preview runs in a throwaway sandbox (the app writes and reads back a
// file there, and nothing lands in Ada's workspace on disk); she forks it
// into _tqApps/acme.notes/ and runs it (its data file lands on disk). Acme
// publishes 1.0.1; Ada's app shows the update, the upstream panel the changed
// file and its line diff, and taking v1.0.1 keeps her app's data. A blob
// altered in the service's store makes a fork fail with the integrity
// message and leaves no install record. In Ada's "Published apps" settings
// she publishes her copy's v1.0.1 from the apps area (under her handle
// "ada"); then the listing is edited (a new patch version), submitted,
// withdrawn, moved to her second workspace and deleted.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { api, signInToken } from "./lib/forms.mjs";
import { NODE, suiteNeeds } from "./lib/paths.mjs";
import { ACCOUNT, startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";
import { FAKE_BROWSER } from "./lib/road.mjs";

const skip = suiteNeeds();
const ACME = { email: "acme@example.com", password: "acme's long password" };
const REVIEWER = { email: "review@example.com", password: "the reviewer's password" };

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
    await s.svc.run("create-user", ["--email", ACME.email, "--password", ACME.password, "--name", "Acme", "--email-verified"]);
    await s.svc.run("create-user", ["--email", REVIEWER.email, "--password", REVIEWER.password, "--name", "Reviewer", "--email-verified", "--super-admin"]);
    acme = await signInToken(s.svc.url, ACME.email, ACME.password);
    reviewer = await signInToken(s.svc.url, REVIEWER.email, REVIEWER.password);
    acmeWs = (await api(s.svc.url, acme, "POST", "/api/workspaces", { name: "Acme" })).json.id;
    assert.equal((await api(s.svc.url, acme, "POST", `/api/workspaces/${acmeWs}/slug`, { slug: "acme" })).status, 200);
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
    assert.equal(existsSync(join(folder(), "_tqApps", "acme.notes")), false, "the preview wrote nothing into the workspace");
    assert.ok(await s.h.page("const b = document.querySelector('button[aria-label=Close]'); b?.click(); return !!b;"));
    await s.h.until(async () => !(await s.h.page("return !!document.querySelector('.tq-gallery-detail')")), { what: "the detail closed" });

    // Fork: the confirmation names the network first, then where it lands.
    await s.h.page("[...document.querySelector(arguments[0]).querySelectorAll('button')].find((b) => b.textContent === 'Fork').click(); return true;", card);
    await s.h.waitText("Fork Acme Notes?", "the fork confirmation");
    const dialog = await s.h.page("return document.querySelector('.tq-dialog').innerText");
    assert.ok(dialog.indexOf("Talks to nothing outside your workspace") < dialog.indexOf("_tqApps/acme.notes/"), dialog);
    assert.ok(dialog.includes("It can still open a link in your browser when you click one."), dialog);
    await s.shot("gallery-fork.png");
    await s.h.until(() => clickInDialog("Fork"), { what: "the dialog's Fork" });
    await waitFor(() => existsSync(join(folder(), "_tqApps", "acme.notes", "installed.json")) && record().version === "1.0.0", { timeout: 30_000, what: "the fork on disk" });
    assert.equal(record().versions["1.0.0"].source, `gallery:${galleryId}@1.0.0`);
    assert.equal(record().galleryId, galleryId);
    assert.equal(readFileSync(join(folder(), "_tqApps", "acme.notes", "code", "1.0.0", "index.html"), "utf8"), page("1.0.0", "first"));

    // Run it: its data lands in the workspace.
    const data = join(folder(), "_tqApps", "acme.notes", "data", "demo.txt");
    await go(`/w/${wsId}/app/acme.notes`);
    await waitFor(() => existsSync(data) && readFileSync(data, "utf8") === "hello from v1.0.0", { timeout: 30_000, what: "the app's data file on disk" });

    // Upstream moves; the app shows it and the panel tells what changed.
    await publish("notes", "1.0.1", "second", galleryId);
    await go(`/w/${wsId}/apps`);
    await s.h.waitText("Update v1.0.1", "the update chip", 30_000);
    assert.ok(await s.h.page("[...document.querySelectorAll('button')].find((b) => b.textContent.includes('Update v1.0.1')).click(); return true;"));
    await s.h.waitText("Upstream moved: v1.0.0 → v1.0.1", "the upstream panel");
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
    assert.equal(await s.h.page("return !!document.querySelector('.tq-gallery-app-row[data-app=\"acme.broken\"]')"), false);
  });

  it("manages a published app from the Published apps settings", async () => {
    const ada = await signInToken(s.svc.url, ACCOUNT.email, ACCOUNT.password);
    assert.equal((await api(s.svc.url, ada, "POST", `/api/workspaces/${wsId}/slug`, { slug: "ada" })).status, 200);
    const second = (await api(s.svc.url, ada, "POST", "/api/workspaces", { name: "Second" })).json.id;
    assert.equal((await api(s.svc.url, ada, "POST", `/api/workspaces/${second}/slug`, { slug: "ada-two" })).status, 200);

    // Ada publishes her copy's v1.0.1 from the apps area: the files are read from her
    // workspace, checked against the version's record and sent under her handle.
    await go(`/w/${wsId}/apps`);
    const version = `.tq-gallery-app-row[data-app="acme.notes"] li[data-version="1.0.1"]`;
    await s.h.until(() => s.h.page("const b = [...(document.querySelector(arguments[0])?.querySelectorAll('button') ?? [])].find((b) => b.textContent === 'Publish…'); b?.click(); return !!b;", version), {
      what: "Publish… on v1.0.1",
    });
    await s.h.waitText("Publish v1.0.1 to the gallery", "the publish dialog");
    await s.h.waitText("@ada/notes", "the place it publishes to");
    await s.h.until(() => clickInDialog("Publish v1.0.1"), { what: "the publish button, once the files are read", timeout: 30_000 });
    await waitFor(() => record().publishedAs?.versions?.[0] === "1.0.1", { timeout: 30_000, what: "publishedAs in the install record" });
    const id = record().publishedAs.id;
    await s.h.until(() => s.h.page("return document.querySelector(arguments[0])?.innerText.includes('In the gallery')", version), { what: "the version's gallery marker" });
    const row = `.tq-published-row[data-gallery-id="${id}"]`;
    const rowText = () => s.h.page("return document.querySelector(arguments[0])?.innerText ?? ''", row);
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
    await s.h.until(() => inRow("Edit"), { what: "the listing editor opened" });
    await s.h.until(() => s.h.typeInto('input[placeholder="One line, shown under the name in the gallery"]', "A diary, now listed"), { what: "the blurb typed" });
    await s.h.until(() => inRow("Publish v1.0.2"), { what: "publishing the listing edit" });
    await s.h.until(async () => (await rowText()).includes("@ada/notes · v1.0.2"), { what: "the new patch version" });
    const m = (await api(s.svc.url, ada, "GET", `/api/gallery/apps/${id}/install-manifest`)).json;
    const tq = await (await fetch(`${s.svc.url}/api/gallery/blob/${m.files["tq.json"]}`)).json();
    assert.equal(tq.blurb, "A diary, now listed");

    await expand();
    await s.h.until(() => inRow("List it publicly"), { what: "submit" });
    await s.h.until(() => clickInDialog("Submit for review"), { what: "the dialog's Submit for review" });
    await s.h.until(async () => (await rowText()).includes("Pending review"), { what: "pending" });
    await expand();
    await s.h.until(() => inRow("Unlist"), { what: "withdraw" });
    await s.h.until(() => clickInDialog("Unlist"), { what: "the dialog's Unlist" });
    await s.h.until(async () => (await rowText()).includes("Private"), { what: "private again" });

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
