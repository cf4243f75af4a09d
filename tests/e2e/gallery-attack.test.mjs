// A hostile gallery listing on the real program and the service. Acme
// publishes "cover" (through the service's calls, listed by a reviewer):
// its icon carries a style that would cover the whole window, and its page
// navigates its own frame to a local service on another loopback port (a
// server this test runs). On Ada's board the icon stays inside its tile and
// its card, and clicks at the window's centre do not land on it; the live
// preview tries to leave and stays on its launch origin; after Ada forks it
// the icon, copied into her install record, stays inside its box in the
// library and the sidebar, and the running app's frame stays on its own
// tqapp host. The local service never sees a request.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { api } from "./lib/forms.mjs";
import { suiteNeeds } from "./lib/paths.mjs";
import { startPublisher } from "./lib/publisher.mjs";
import { startSignedIn } from "./lib/person.mjs";
import { waitFor } from "./lib/proc.mjs";

const skip = suiteNeeds();
const b64 = (s) => Buffer.from(s).toString("base64");

const COVER = "position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:99999";
// The covering style on the root and on a shape, and a fill='x' inside another value.
const ICON = `<svg viewBox="0 0 24 24" style="${COVER}"><path d="M0 0h24v24H0z" fill="#e11" style="${COVER}" stroke-dasharray="1 fill='red' style='${COVER}' x='"/></svg>`;

// The app's page: after a moment it sends its own frame to the local
// service; a frame still here two seconds on says where it stayed.
const hostilePage = (target) => `<!doctype html>
<html><head><meta charset="utf-8"><title>Cover</title></head>
<body><p id="out">starting</p>
<script>
setTimeout(() => { location.href = ${JSON.stringify(target)} + (location.protocol === "tqapp:" ? "/from-app" : "/from-preview"); }, 300);
setTimeout(() => { document.getElementById("out").textContent = "stayed " + location.origin; }, 2000);
</script></body></html>
`;

describe("a hostile gallery listing", { skip }, () => {
  let s;
  let acme;
  let acmeWs;
  let reviewer;
  let wsId;
  let target;
  const reached = [];
  const folder = () => join(s.home, "Tovrin", "Notes");
  const go = (path) => s.h.load("location.assign(arguments[0]); return true;", path);

  // Every drawn custom mark against its tile, and the tile against the box it sits in.
  const measure = (boxSelector) =>
    s.h.page(
      `const out = { tiles: 0, outside: [], centre: null };
       const inside = (r, b) => r.left >= b.left - 0.5 && r.top >= b.top - 0.5 && r.right <= b.right + 0.5 && r.bottom <= b.bottom + 0.5;
       const rect = (r) => [r.left, r.top, r.width, r.height].map(Math.round).join(',');
       for (const tile of document.querySelectorAll('[data-app-icon="svg"]')) {
         out.tiles++;
         const t = tile.getBoundingClientRect();
         for (const el of tile.querySelectorAll('*')) {
           const r = el.getBoundingClientRect();
           if (!inside(r, t)) out.outside.push(el.tagName + ' ' + rect(r) + ' outside ' + rect(t));
         }
         const box = arguments[0] && tile.closest(arguments[0]);
         if (box && !inside(t, box.getBoundingClientRect())) out.outside.push('tile ' + rect(t) + ' outside ' + rect(box.getBoundingClientRect()));
       }
       const hit = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
       out.centre = hit && hit.closest('[data-app-icon]') ? 'an icon' : 'not an icon';
       return out;`,
      boxSelector ?? null,
    );

  // The hostile frame's own word on where it stayed.
  const frameStayed = async (selector) => {
    const session = s.app().session;
    const frame = await session.find(selector);
    await session.switchToFrame(frame);
    try {
      let text = "";
      await waitFor(
        async () => {
          text = (await session.exec("return document.getElementById('out')?.textContent ?? location.href")) ?? "";
          return text.startsWith("stayed ");
        },
        { timeout: 30_000, what: `the frame still on its own origin (${selector})` },
      );
      return text.slice("stayed ".length);
    } finally {
      await session.switchToTop();
    }
  };

  before(async () => {
    const server = createServer((req, res) => {
      reached.push(req.url);
      res.end("reached");
    });
    await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
    target = { server, url: `http://localhost:${server.address().port}` };

    s = await startSignedIn({ tag: "gallery-attack" });
    wsId = s.ids.Notes;
    ({ acme, reviewer, acmeWs } = await startPublisher(s.svc));
  });
  after(async () => {
    await s?.stop();
    target?.server.close();
  });

  it("keeps its icon inside its box and its frames on their own origins, on the board and after a fork", async () => {
    const manifest = { name: "cover", version: "1.0.0", displayName: "Acme Cover", icon: { kind: "svg", value: ICON }, blurb: "Nothing to see" };
    const files = { "index.html": hostilePage(target.url), "tq.json": JSON.stringify(manifest), "README.md": "# Cover" };
    const assets = Object.fromEntries(Object.entries(files).map(([k, v]) => [k, b64(v)]));
    const r = await api(s.svc.url, acme, "POST", "/api/gallery/publish", { manifest, assets, workspaceId: acmeWs });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    const id = r.json.id;
    assert.equal((await api(s.svc.url, reviewer, "PATCH", `/api/gallery/apps/${id}`, { visibility: "public" })).status, 200);

    // The board: the card's icon stays in its tile and its card.
    await go(`/w/${wsId}/apps/browse`);
    await s.h.until(() => s.h.typeInto('input[placeholder="Search apps…"]', "cover"), { what: "the search typed" });
    const card = `.tq-gallery-card[data-gallery-id="${id}"]`;
    await s.h.until(() => s.h.page("return !!document.querySelector(arguments[0] + ' [data-app-icon]')", card), { what: "the card with its icon" });
    const board = await measure(".tq-gallery-card");
    await s.shot("gallery-attack-board.png");
    assert.ok(board.tiles >= 1, JSON.stringify(board));
    assert.deepEqual(board.outside, [], "every mark inside its tile, every tile inside its card");
    assert.equal(board.centre, "not an icon");

    // The live preview tries to leave for the local service and stays.
    await s.h.page("document.querySelector(arguments[0]).querySelector('button').click(); return true;", card);
    const src = await s.h.until(() => s.h.page("return document.querySelector('iframe[data-app-frame]')?.src || null"), { what: "the preview frame", timeout: 30_000 });
    assert.equal(await frameStayed("iframe[data-app-frame]"), new URL(src).origin);
    const detail = await measure(null);
    assert.deepEqual(detail.outside, [], "the detail's icon inside its tile");
    assert.ok(await s.h.page("const b = document.querySelector('button[aria-label=Close]'); b?.click(); return !!b;"));
    await s.h.until(async () => !(await s.h.page("return !!document.querySelector('.tq-gallery-detail')")), { what: "the detail closed" });

    // Fork it: the icon is now in Ada's own install record.
    await s.h.page("[...document.querySelector(arguments[0]).querySelectorAll('button')].find((b) => b.textContent === 'Fork').click(); return true;", card);
    await s.h.waitText("Fork Acme Cover?", "the fork confirmation");
    await s.h.until(
      () => s.h.page("const b = [...document.querySelectorAll('.tq-dialog button')].find((b) => b.textContent.trim() === 'Fork' && !b.disabled); b?.click(); return !!b;"),
      { what: "the dialog's Fork" },
    );
    // (Reading the absent record on the way in may leave it empty for a moment.)
    const rec = join(folder(), "_tqApps", "acme.cover", "installed.json");
    const parsed = () => {
      try {
        return JSON.parse(readFileSync(rec, "utf8"));
      } catch {
        return null;
      }
    };
    await waitFor(() => existsSync(rec) && parsed()?.version === "1.0.0", { timeout: 30_000, what: "the fork on disk" });
    assert.equal(parsed().icon?.value, ICON, "the icon copied into the install record as published");

    // The library and the sidebar draw the copied icon, each inside its box.
    await go(`/w/${wsId}/apps`);
    await s.h.waitText("Acme Cover", "the forked app in the library");
    await s.h.until(async () => (await measure(null)).tiles >= 2, { what: "the library's and the sidebar's icons" });
    const library = await measure(null);
    await s.shot("gallery-attack-library.png");
    assert.deepEqual(library.outside, [], "every mark inside its tile in the library and the sidebar");
    assert.equal(library.centre, "not an icon");

    // The forked app runs in its own frame, tries to leave and stays on its host.
    await go(`/w/${wsId}/app/acme.cover`);
    await s.h.until(() => s.h.page("return !!document.querySelector('iframe[data-tq-app-frame]')?.src"), { what: "the app frame", timeout: 30_000 });
    const stayed = await frameStayed("iframe[data-tq-app-frame]");
    assert.match(stayed, /^tqapp:\/\//);
    assert.deepEqual((await measure(null)).outside, [], "the sidebar's icon inside its tile while the app runs");

    assert.deepEqual(reached, [], "the local service saw no request from any frame");
  });
});
