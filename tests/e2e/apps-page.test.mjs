// The apps area as a person uses it: the new-app panel's doors (start a
// named app and land on its build page, its record reaching a second device
// and an agent seat; paste a single file; fork a built app from a loopback
// server's address, told first which named files stay behind; copy one of
// the workspace's apps),
// the library with the person's groups, which the account keeps and a restart
// brings back, a hidden app dimmed in the library and gone from the sidebar,
// and the gallery view with its board.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { REPO, TOVRIN, haveTovrin } from "./lib/paths.mjs";
import { ACCOUNT, startSignedIn } from "./lib/person.mjs";
import { api, signInToken } from "./lib/forms.mjs";
import { waitFor } from "./lib/proc.mjs";
import { mintSeat } from "./lib/seat.mjs";
import { runTool, toolEnvOf } from "./lib/tools.mjs";

const FIXTURE = join(REPO, "tests", "e2e", "fixtures", "url-app");
const TQ = join(REPO, "dist", "cli", "tq.mjs");
const ENTER = "\uE007";

const PASTED = `<!doctype html>
<html><head><meta charset="utf-8" />
<script type="application/tq+json">{"name": "pasted-clock", "version": "1.0.0", "displayName": "Pasted Clock"}</script>
</head><body><p>tick</p></body></html>`;

// Counts its starts in localStorage and tells the count to whoever asks.
const VISITS = `<!doctype html>
<html><head><meta charset="utf-8" />
<script type="application/tq+json">{"name": "visits", "version": "1.0.0", "displayName": "Visits"}</script>
</head><body><p>visits</p>
<script>
  const n = Number(localStorage.getItem("visits") || "0") + 1;
  localStorage.setItem("visits", String(n));
  addEventListener("message", (e) => {
    if (e.data && e.data.visitsProbe) parent.postMessage({ visitsAnswer: e.data.visitsProbe, visits: n }, "*");
  });
</script></body></html>`;

describe("the apps page", () => {
  let p;
  let h;
  let wsId;
  let server;
  let serverUrl;
  const folder = () => join(p.home, "Tovrin", "Notes");
  const record = (name) => {
    const file = join(folder(), "_tqApps", name, "installed.json");
    if (!existsSync(file)) return null;
    try {
      return JSON.parse(readFileSync(file, "utf8"));
    } catch {
      return null;
    }
  };
  const go = (path) => h.load("location.assign(arguments[0]); return true;", path);
  const path = () => h.page("return location.pathname + location.search");
  const atPath = (want, what) => h.until(async () => (await path()) === want, { what, timeout: 30_000 });
  const sidebarText = () => h.page("return document.querySelector('nav.tq-sidebar')?.innerText ?? ''");
  const openDoor = async (label, text) => {
    await h.until(() => h.clickButton(label), { what: `the door ${label}` });
    await h.waitText(text, `the ${label} door`);
  };
  /**
   * Pastes an app's file into the paste door until the page shows `shown`:
   * the door can draw its field again as the workspace settles, and a value
   * given to the field it replaced is gone.
   */
  const pasteApp = (html, shown) =>
    h.until(
      async () => {
        if ((await h.pageText()).includes(shown)) return true;
        await h.page(
          `const el = document.querySelector('textarea[aria-label="Single-file app"]');
           if (!el) return;
           Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, arguments[0]);
           el.dispatchEvent(new Event('input', { bubbles: true }));`,
          html,
        );
        return false;
      },
      { timeout: 30_000, what: `the pasted app (${shown})` },
    );

  before(async () => {
    if (!haveTovrin()) throw new Error(`the program is not built (${TOVRIN}); run scripts/build.sh`);
    // The built app's folder as a static host serves it: every file of the fixture, the page at the folder's address.
    const TYPES = { json: "application/json", html: "text/html", js: "text/javascript", css: "text/css" };
    server = createServer((req, res) => {
      const rel = req.url === "/far-clock/" ? "index.html" : req.url.startsWith("/far-clock/") ? req.url.slice("/far-clock/".length) : null;
      const file = rel && !rel.split("/").includes("..") ? join(FIXTURE, rel) : null;
      if (!file || !existsSync(file) || !statSync(file).isFile()) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "content-type": TYPES[file.split(".").pop()] ?? "application/octet-stream" }).end(readFileSync(file));
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    serverUrl = `http://127.0.0.1:${server.address().port}`;
    p = await startSignedIn({ tag: "apps-page" });
    h = p.h;
    wsId = p.ids.Notes;
  });
  after(async () => {
    await p?.stop();
    server?.close();
  });

  it("starts an app through the start door, lands on its build page, and saves v0.0.1", async () => {
    await go(`/w/${wsId}/apps`);
    await h.waitText("No apps in this workspace yet.", "the empty library");
    await h.until(() => h.clickButton("Start one yourself"), { what: "Start one yourself" });
    await h.waitText("A real, runnable app from a starter file", "the start door");
    await h.until(() => h.typeInto('input[placeholder="What is it called?"]', "My Reading List!"), { what: "the name typed" });
    await h.waitText("_tqApps/my-reading-list/", "the folder it will get");
    await p.shot("apps-page-door-start.png");
    assert.ok(await h.clickButton("Create and open"));
    await atPath(`/w/${wsId}/apps/my-reading-list/build`, "the build page");
    await h.until(async () => ((await h.page("return document.querySelector('.cm-content')?.textContent ?? ''")) || "").includes("<title>My Reading List!</title>"), {
      what: "the starter file in the editor",
      timeout: 30_000,
    });
    await waitFor(() => record("my-reading-list")?.displayName === "My Reading List!", { timeout: 30_000, what: "the record on disk" });

    // The record reaches every other copy of the workspace, not only this device's disk:
    // a second device reads it whole, and an agent seat lists the app and its draft.
    const onSecond = await p.secondDevice({ workspace: "Notes", writes: [], reads: ["_tqApps/my-reading-list/installed.json"] });
    const seen = JSON.parse(onSecond.texts["_tqApps/my-reading-list/installed.json"] || "null");
    assert.equal(seen?.name, "my-reading-list", `the second device's copy of the record: ${JSON.stringify(onSecond.texts)}`);
    assert.equal(seen.displayName, "My Reading List!");
    assert.deepEqual(Object.keys(seen.versions), ["draft"]);
    const credential = await mintSeat(h, p.home, wsId, "Apps agent");
    const seatEnv = { ...toolEnvOf({ env: process.env, home: join(p.home, "..", "agent") }), TQ_SEAT: credential };
    const ls = await runTool(TQ, ["app", "ls"], seatEnv);
    assert.equal(ls.code, 0, ls.err);
    assert.match(ls.out, /^my-reading-list\s+opens draft\b/m, ls.out);
    const versions = await runTool(TQ, ["app", "versions", "my-reading-list"], seatEnv);
    assert.equal(versions.code, 0, versions.err);
    assert.equal(JSON.parse(versions.out).draft.files, 1);
    await go(`/w/${wsId}/apps/my-reading-list/build`);

    await h.until(() => h.clickButton("Save version…"), { what: "Save version…" });
    await h.until(() => h.clickButton("Save v0.0.1"), { what: "Save v0.0.1" });
    await waitFor(() => record("my-reading-list")?.version === "0.0.1", { timeout: 30_000, what: "v0.0.1 on disk" });

    await go(`/w/${wsId}/apps`);
    await h.until(() => h.page(`return document.querySelector('.tq-apps-row[data-app="my-reading-list"]')?.innerText ?? ''`).then((t) => t.includes("My Reading List!") && t.includes("v0.0.1")), {
      what: "the library row with its version",
    });
    await h.until(async () => (await sidebarText()).includes("My Reading List!"), { what: "the sidebar row" });
  });

  it("shows the agent door's prompt and pastes a single-file app", async () => {
    await go(`/w/${wsId}/apps?new=1&door=nope`);
    await h.waitText("Hand this to an agent with a seat in this workspace.", "the agent door (the default)");
    await h.waitText("Seats: Settings → People → Agent seats");
    await p.shot("apps-page-door-agent.png");
    await openDoor("Paste a single file", "One self-contained index.html with an inline manifest.");
    await pasteApp(PASTED, "pasted-clock · v1.0.0");
    await p.shot("apps-page-door-paste.png");
    assert.ok(await h.clickButton("Add to workspace"));
    await atPath(`/w/${wsId}/apps/pasted-clock`, "the pasted app's page");
    await waitFor(() => record("pasted-clock")?.version === "1.0.0", { timeout: 30_000, what: "the pasted app on disk" });
  });

  it("forks a built app from a loopback server's address", async () => {
    await go(`/w/${wsId}/apps?new=1&door=url`);
    await h.waitText("Copy a built app (tq.json + index.html + assets)", "the url door");
    await h.until(() => h.typeInto('input[aria-label="Address of the app"]', `${serverUrl}/far-clock/`), { what: "the address typed" });
    assert.ok(await h.clickButton("Fetch"));
    await h.waitText("Fork Far Clock?", "the fork confirmation", 30_000);
    await h.waitText("_tqApps/far-clock/");
    // The page names two files beside index.html that the door does not take: the dialog says so before anything lands.
    const warned = await h.page("return [...document.querySelectorAll('[role=dialog] .tq-gallery-warnings li')].map((li) => li.textContent)");
    assert.deepEqual(warned, [
      "app.css is named by the page but not copied: only files under assets/ are taken.",
      "app.bundle.js is named by the page but not copied: only files under assets/ are taken.",
      "http://127.0.0.1:9 is on this machine: the app's record keeps it, but the installed app runs without it.",
    ]);
    await p.shot("apps-page-door-url.png");
    assert.ok(await h.page("const b = [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Fork'); b?.click(); return !!b;"));
    await atPath(`/w/${wsId}/apps/far-clock`, "the fetched app's page");
    await waitFor(() => record("far-clock")?.versions?.["2.0.0"]?.source === `${serverUrl}/far-clock`, { timeout: 30_000, what: "the fork with its source" });
    assert.deepEqual(Object.keys(record("far-clock").versions["2.0.0"].files).sort(), ["assets/clock.js", "index.html", "tq.json"]);
  });

  it("copies one of the workspace's apps under a new name", async () => {
    await go(`/w/${wsId}/apps?new=1&door=copy`);
    await h.waitText("A copy of an app already here", "the copy door");
    assert.ok(await h.page("const b = document.querySelector('button[aria-label=\"App to copy\"]'); b?.click(); return !!b;"));
    await h.until(() => h.page("const o = [...document.querySelectorAll('[role=option]')].find((o) => o.textContent.includes('My Reading List! · v0.0.1')); o?.click(); return !!o;"), {
      what: "the app chosen",
    });
    await h.until(() => h.page("return document.querySelector('input[placeholder=\"Call the copy…\"]')?.value === 'My Reading List! copy'"), { what: "the name filled in" });
    await p.shot("apps-page-door-copy.png");
    assert.ok(await h.clickButton("Copy"));
    await atPath(`/w/${wsId}/apps/my-reading-list-copy`, "the copy's page");
    await waitFor(() => record("my-reading-list-copy")?.version === "0.0.1", { timeout: 30_000, what: "the copy at v0.0.1 on disk" });
    assert.equal(record("my-reading-list-copy").displayName, "My Reading List! copy");
  });

  it("drags apps into a new group and into a new order, kept through a restart and by the account for a device without them; a hidden app is dimmed and leaves the sidebar", async () => {
    await go(`/w/${wsId}/apps/pasted-clock`);
    const sideRow = (name) => h.page(`return !!document.querySelector('a.tq-app-row[href$="/app/${name}"]')`);
    await h.until(() => sideRow("pasted-clock"), { what: "the pasted app in the sidebar" });
    await h.until(() => h.page("const t = [...document.querySelectorAll('[role=tab]')].find((b) => b.textContent === 'Access'); t?.click(); return !!t;"), { what: "the Access tab" });
    await h.until(() => h.clickButton("Hide from my sidebar"), { what: "Hide from my sidebar" });
    await h.waitText("Show in my sidebar", "the button turned to Show");

    await go(`/w/${wsId}/apps`);
    await h.until(() => h.page(`const r = document.querySelector('.tq-apps-row[data-app="pasted-clock"]'); return !!r && getComputedStyle(r).opacity === '0.6';`), { what: "the hidden app dimmed" });
    assert.equal(await sideRow("pasted-clock"), false, "the hidden app is not in the sidebar");
    // The sidebar lists each app once its install record has been read.
    await h.until(() => sideRow("far-clock"), { what: "the other app in the sidebar" });

    assert.ok(await h.clickButton("+ New group"));
    await h.until(() => h.page("return document.activeElement?.getAttribute('aria-label') === 'Group name'"), { what: "the rename field focused" });
    const field = await p.app().session.find('input[aria-label="Group name"]');
    await p.app().session.sendKeys(field, "Reading" + ENTER);
    await h.until(() => h.page("return !!document.querySelector('button[title=\"Rename this group\"]') && document.querySelector('button[title=\"Rename this group\"]').textContent === 'Reading'"), {
      what: "the group named Reading",
    });
    await h.waitText("Ungrouped", "the ungrouped heading");
    const groupId = await h.page("return document.querySelector('.tq-app-group-box')?.getAttribute('data-group-id')");
    assert.match(groupId, /^g[0-9a-z]{8}$/);

    // Real pointer drags: Far Clock by its handle into the new group, then
    // the copy above My Reading List! in the ungrouped list.
    const win = await p.app().x.waitWindow("Tovrin");
    const centre = (sel) =>
      h.page(
        `const el = document.querySelector(arguments[0]);
         if (!el) return null;
         const r = el.getBoundingClientRect();
         // The web view sits at the bottom of the window, under anything GTK draws above it.
         return { x: r.left + r.width / 2, y: r.top + r.height / 2 + (window.outerHeight - window.innerHeight) };`,
        sel,
      );
    const handle = (name) => `[data-tq-group=""] .tq-apps-row[data-app="${name}"] .tq-app-handle`;
    const loose = () => h.page(`return [...document.querySelectorAll('[data-tq-group=""] .tq-apps-row')].map((r) => r.dataset.app)`);
    const inGroup = () => h.page(`return [...document.querySelectorAll('[data-tq-group="${groupId}"] .tq-apps-row')].map((r) => r.dataset.app)`);
    await p.app().x.focus(win);
    await h.until(
      async () => {
        if ((await inGroup()).includes("far-clock")) return true;
        const from = await centre(handle("far-clock"));
        const to = await centre(`[data-tq-group="${groupId}"]`);
        if (from && to) await p.app().x.drag(win, from, to);
        return (await inGroup()).includes("far-clock");
      },
      { what: "Far Clock dragged into the group", timeout: 30_000 },
    );
    assert.deepEqual(await inGroup(), ["far-clock"]);
    await h.until(
      async () => {
        const now = await loose();
        if (now.indexOf("my-reading-list-copy") < now.indexOf("my-reading-list")) return true;
        const from = await centre(handle("my-reading-list-copy"));
        const to = await centre(`[data-tq-group=""] .tq-apps-row[data-app="my-reading-list"]`);
        // A drag of one row's height in 16 steps often ended before the list
        // had seen the pointer over the row above; 40 steps let it.
        if (from && to) await p.app().x.drag(win, from, { x: to.x, y: to.y - 6 }, 40);
        const after = await loose();
        return after.indexOf("my-reading-list-copy") < after.indexOf("my-reading-list");
      },
      { what: "the copy dragged above the original", timeout: 30_000 },
    );
    const looseOrder = await loose();
    await h.until(async () => (await sidebarText()).indexOf("My Reading List! copy") < (await sidebarText()).indexOf("My Reading List!\n"), {
      what: "the sidebar in the new order",
    });
    await p.shot("apps-page-library.png");

    const token = await signInToken(p.svc.url, ACCOUNT.email, ACCOUNT.password);
    await waitFor(
      async () => {
        const me = (await api(p.svc.url, token, "GET", "/api/user/me")).json;
        const groups = me?.preferences?.appGroups?.[wsId];
        return groups?.[0]?.name === "Reading" && groups[0].apps.join() === "far-clock" && Array.isArray(me.preferences.appOrder?.[wsId]);
      },
      { timeout: 20_000, what: "the group in the account preferences" },
    );

    await p.restart();
    await go(`/w/${wsId}/apps`);
    await h.until(() => h.page("return document.querySelector('button[title=\"Rename this group\"]')?.textContent === 'Reading'"), { what: "the group after a restart", timeout: 30_000 });
    await h.until(() => h.page(`const r = document.querySelector('.tq-apps-row[data-app="pasted-clock"]'); return !!r && getComputedStyle(r).opacity === '0.6';`), { what: "still dimmed after a restart" });
    // The rows come as the install records are read back from the local copy.
    await h.until(async () => (await inGroup()).length > 0, { what: "the group's app after a restart", timeout: 15_000 }).catch(() => {});
    assert.deepEqual(await inGroup(), ["far-clock"], "the group keeps its app after a restart");
    // Each record is read back on its own, so the last rows may come a moment after the first.
    await h.until(async () => (await loose()).length >= looseOrder.length, { what: "every app after a restart", timeout: 15_000 }).catch(() => {});
    assert.deepEqual(await loose(), looseOrder, "the order is the same after a restart");

    // As on a device that has never held this arrangement: without the local
    // copy the account's preferences bring the groups, the order and the hidden app back.
    await h.load("for (const k of ['tq-app-order', 'tq-app-groups', 'tq-app-hidden']) localStorage.removeItem(k); location.reload(); return true;");
    await h.until(async () => (await inGroup()).join() === "far-clock", { what: "the group from the account", timeout: 30_000 });
    // As after the restart, the rows come as each install record is read back.
    await h.until(async () => (await loose()).length >= looseOrder.length, { what: "every app after the reload", timeout: 15_000 }).catch(() => {});
    assert.deepEqual(await loose(), looseOrder, "the order from the account");
    await h.until(() => h.page(`const r = document.querySelector('.tq-apps-row[data-app="pasted-clock"]'); return !!r && getComputedStyle(r).opacity === '0.6';`), { what: "dimmed from the account" });
    assert.equal(await sideRow("pasted-clock"), false, "still out of the sidebar");
  });

  it("keeps an app's localStorage across a reload and a restart of the program, on this device only", async () => {
    await go(`/w/${wsId}/apps?new=1&door=paste`);
    await h.waitText("One self-contained index.html with an inline manifest.", "the paste door");
    await pasteApp(VISITS, "visits · v1.0.0");
    assert.ok(await h.clickButton("Add to workspace"));
    await atPath(`/w/${wsId}/apps/visits`, "the app's page");
    /** The count the running app read from its localStorage, once it answers. */
    const visits = () =>
      waitFor(
        () =>
          p.app().session.evalPromise(
            `const frame = document.querySelector('iframe[data-tq-app-frame]');
             if (!frame || !frame.contentWindow) return null;
             const id = Math.random();
             return await new Promise((resolve) => {
               const t = setTimeout(() => { removeEventListener('message', on); resolve(null); }, 2000);
               function on(e) {
                 if (e.source !== frame.contentWindow || !e.data || e.data.visitsAnswer !== id) return;
                 clearTimeout(t); removeEventListener('message', on); resolve(e.data.visits);
               }
               addEventListener('message', on);
               frame.contentWindow.postMessage({ visitsProbe: id }, '*');
             });`,
          ),
        { timeout: 30_000, what: "the app's count" },
      );
    await go(`/w/${wsId}/app/visits`);
    assert.equal(await visits(), 1);
    await h.load("location.reload(); return true;");
    assert.equal(await visits(), 2, "a reload keeps it");
    const kept = join(p.home, ".local", "share", "org.tovrin.app", "app-storage");
    await waitFor(() => existsSync(kept) && readdirSync(kept).some((f) => readFileSync(join(kept, f), "utf8").includes('"visits":"2"')), {
      timeout: 10_000,
      what: "the program's copy of the app's storage",
    });
    assert.equal(statSync(kept).mode & 0o777, 0o700);
    for (const f of readdirSync(kept)) assert.equal(statSync(join(kept, f)).mode & 0o777, 0o600, f);
    // Not a workspace file: nothing of it in the app's folder.
    assert.equal(existsSync(join(folder(), "_tqApps", "visits", "data")), false);

    await p.restart();
    await go(`/w/${wsId}/app/visits`);
    assert.equal(await visits(), 3, "a restart keeps it");
  });

  it("moves the older gallery query to the gallery view, which shows the board", async () => {
    await go(`/w/${wsId}/apps?tab=gallery&q=notes`);
    await atPath(`/w/${wsId}/apps/browse?q=notes`, "the gallery view");
    await h.waitText("Apps people chose to make public, to fork.", "the gallery view's text");
    await h.until(() => h.page("return !!document.querySelector('input[placeholder=\"Search apps…\"]')"), { what: "the board's search" });
    await p.shot("apps-page-gallery.png");
  });
});
