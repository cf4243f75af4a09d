// The app runtime in a real frame of the program: an app registered under a
// per-workspace host name, served with the runtime added, talks to a small
// stand-in for the shell in the main page. What the runtime itself promises:
// the version and its checks, modal dialogs that throw in the sandbox, the
// module facades sharing the runtime's Yjs, the handshake, the theme from the
// frame's name and from the config, the first relayed console line, the
// readiness message, and only safe external links handed on.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch } from "./lib/launch.mjs";
import { BUILD, REPO, TOVRIN } from "./lib/paths.mjs";
import { waitFor } from "./lib/proc.mjs";

const OUT = join(BUILD, "e2e");
const HOST = "9e107d9d372bb6826bd81d3542a419d6";
const NOTICE =
  "[tq] window.alert() is unavailable inside the app sandbox (no allow-modals, so it would silently no-op). Build an in-app notice instead.";
const DIALOG =
  "[tq] window.confirm() is unavailable inside the app sandbox (no allow-modals, so it would silently no-op). Build an in-app dialog instead.";

describe("app runtime in a frame", () => {
  let app;

  before(async () => {
    mkdirSync(OUT, { recursive: true });
    app = await launch({ binary: TOVRIN });
    await waitFor(() => app.session.exec("return document.readyState === 'complete' && !!window.tqFs"), {
      timeout: 30_000,
      what: "the client to start",
    });
  });

  after(async () => {
    if (app) {
      writeFileSync(join(OUT, "app-runtime-output.log"), app.output());
      await app.stop();
    }
  });

  it("gives the app a working window.tq", async () => {
    const dir = join(app.home, "Tovrin", "ws-runtime");
    const fixture = (name) => readFileSync(join(REPO, "tests", "e2e", "fixtures", "runtime-app", name), "utf8");
    const r = await app.session.evalPromise(
      `
      const [dir, host, indexHtml, appJs] = args;
      const code = "_tqApps/rt/code/1.0.0/";
      await window.tqFs.fsWrite(dir, code + "index.html", indexHtml);
      await window.tqFs.fsWrite(dir, code + "app.js", appJs);
      await window.tqFs.registerApp(host, dir, "rt", "1.0.0", null);
      const frame = document.createElement("iframe");
      const seen = { logs: [], ready: 0, external: [], asked: 0, origins: new Set() };
      const result = new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error("the app did not report: " + JSON.stringify(seen))), 30000);
        addEventListener("message", (e) => {
          if (e.source !== frame.contentWindow || !e.data) return;
          seen.origins.add(e.origin);
          const m = e.data;
          if (m.type === "tq-sync-ready") {
            seen.asked++;
            frame.contentWindow.postMessage({
              type: "tq-sync-config", workspaceId: "ws-runtime", transport: "broker",
              dataPrefix: "_tqApps/rt/data/", grants: [{ kind: "shared", mode: "read" }], mode: "live",
              theme: { mode: "dark", vars: { "--tq-bg": "#101418" } },
            }, "tqapp://" + host);
          } else if (m.type === "tq-app-log") seen.logs.push(m);
          else if (m.type === "tq-app-ready") seen.ready++;
          else if (m.type === "tq-open-external") seen.external.push(m.url);
          else if (m.rtResult) { clearTimeout(t); resolve(m.rtResult); }
        });
      });
      frame.setAttribute("sandbox", "allow-scripts allow-same-origin allow-downloads");
      frame.name = "tq-theme-mode=dark";
      // On screen whatever the page shows: WebKit holds back animation frames of a
      // frame scrolled out of view, and readiness waits for two of them.
      frame.style.cssText = "position: fixed; top: 0; left: 0; z-index: 2147483647; width: 600px; height: 200px; border: 0";
      frame.src = "tqapp://" + host + "/";
      document.body.appendChild(frame);
      const out = await result;
      // Readiness goes two frames after the content loaded: wait for it rather than guess.
      const t0 = Date.now();
      while (seen.ready === 0 && Date.now() - t0 < 10000) await new Promise((r) => setTimeout(r, 50));
      return { out, seen: { ...seen, origins: [...seen.origins] } };`,
      dir,
      HOST,
      fixture("index.html"),
      fixture("app.js"),
    );
    writeFileSync(join(OUT, "app-runtime.json"), JSON.stringify(r, null, 2));
    const { out, seen } = r;

    assert.deepEqual(seen.origins, ["tqapp://" + HOST]);
    assert.equal(out.version, "1.3.0");
    assert.equal(out.atLeastOwnMinor, true);
    assert.equal(out.atLeastNextMinor, false);
    assert.deepEqual(out.requireNextMajor, {
      threw: "[tq] this app needs runtime ≥ 2.0.0, but the host provides 1.3.0. Update Tovrin.",
    });
    assert.deepEqual(out.alert, { threw: NOTICE });
    assert.deepEqual(out.confirm, { threw: DIALOG });

    assert.equal(out.darkAtStart, true, "the mode from the frame's window name applies before any message");
    assert.equal(out.facade.sameDoc, true);
    assert.equal(out.facade.defaultIsNamespace, true);
    assert.equal(out.facade.sameAwareness, true);
    assert.ok(out.facade.names > 100, `the Yjs facade exports ${out.facade.names} names`);
    assert.equal(out.facade.roundTrip, "shared instance");

    assert.equal(out.ready, "resolved");
    assert.equal(out.workspaceId, "ws-runtime");
    assert.equal(out.connected, true);
    assert.equal(out.theme, "dark");
    assert.equal(out.bg, "#101418");
    assert.ok(seen.asked >= 1);

    assert.deepEqual(seen.external, ["https://example.org/from-app"]);
    assert.equal(seen.logs[0].level, "info");
    assert.equal(seen.logs[0].text, "[tq] runtime v1.3.0");
    assert.ok(
      seen.logs.some((l) => l.level === "warn" && l.text.startsWith("[tq] refused to open javascript:alert(1)")),
      JSON.stringify(seen.logs),
    );
    assert.equal(seen.ready, 1);
  });
});
