// The harness itself, against the bare WebKitGTK program: it must start a
// display, drive a page, read pixels back and send real key presses, or the
// tests of the real program would fail for reasons of their own.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { pathToFileURL } from "node:url";
import { join } from "node:path";
import { buildBare } from "./lib/bare.mjs";
import { launch } from "./lib/launch.mjs";
import { decodePng, hex } from "./lib/png.mjs";
import { REPO } from "./lib/paths.mjs";
import { waitFor } from "./lib/proc.mjs";
import { startService } from "./lib/service.mjs";

describe("e2e harness on a bare WebKitGTK window", () => {
  let app;
  before(async () => {
    const page = pathToFileURL(join(REPO, "tests", "e2e", "fixtures", "harness.html")).href;
    app = await launch({ binary: buildBare(), args: ["--automation", page] });
  });
  after(() => app?.stop());

  it("runs scripts in the page, sync and async", async () => {
    assert.equal(await app.session.exec("return document.title"), "Harness Page");
    assert.equal(await app.session.exec("return arguments[0] + arguments[1]", 2, 3), 5);
    assert.equal(await app.session.evalPromise("await new Promise((r) => setTimeout(r, 20)); return args[0] * 2;", 21), 42);
    await assert.rejects(app.session.evalPromise("throw new Error('from the page')"), /from the page/);
  });

  it("finds and clicks elements", async () => {
    const out = await app.session.find("#out");
    assert.equal(await app.session.text(out), "waiting");
    await app.session.click(await app.session.find("#go"));
    assert.equal(await app.session.text(out), "clicked");
    await assert.rejects(app.session.find("#missing"), /no such element/);
  });

  it("reads the page's pixels from a screenshot", async () => {
    // A screenshot taken while a repaint is pending may still show the
    // previous frame; the page's colour must show up within a few tries.
    let last = null;
    await waitFor(async () => {
      const png = decodePng(await app.session.screenshot());
      assert.ok(png.width > 100 && png.height > 100, `${png.width}x${png.height}`);
      last = hex(png.pixel(png.width - 5, png.height - 5));
      return last === "#203040";
    }, { timeout: 5000, what: "the page colour in a screenshot" }).catch(() => {});
    assert.equal(last, "#203040");
  });

  it("presses keys on the visible window through the X server", async () => {
    const id = await app.x.waitWindow("^Bare WebKit$");
    await app.session.exec("window.keys.length = 0");
    await app.x.key(id, "ctrl+bracketleft");
    const keys = await waitFor(async () => {
      const k = await app.session.exec("return window.keys");
      return k.includes("ctrl+[") ? k : null;
    }, { timeout: 5000, what: "the key press to reach the page" });
    assert.ok(keys.includes("ctrl+["));
  });

  it("resizes the window and reads its geometry", async () => {
    const id = await app.x.waitWindow("^Bare WebKit$");
    assert.deepEqual(await app.x.geometry(id).then((g) => [g.width, g.height]), [1200, 800]);
    await app.x.resize(id, 640, 480);
    await waitFor(async () => (await app.x.geometry(id)).width === 640, { timeout: 5000, what: "the resize" });
    assert.deepEqual(await app.x.geometry(id).then((g) => [g.width, g.height]), [640, 480]);
  });
});

describe("service hook", () => {
  it("starts the service on a free port, runs an operator command against its data folder, and stops it", async () => {
    const svc = await startService();
    try {
      assert.match(svc.url, /^http:\/\/localhost:\d+$/);
      const page = await fetch(`${svc.url}/desktop-auth`);
      assert.match(page.headers.get("content-type") ?? "", /text\/html/);
      const id = await svc.run("create-user", ["--email", "ada@example.com", "--password", "long enough pw", "--name", "Ada"]);
      assert.match(id, /^\S+$/, "prints the new user's id alone");
      await assert.rejects(svc.run("no-such-command"), /failed/);
    } finally {
      await svc.stop();
    }
    assert.ok(svc.child.exited, "the service process has ended");
  });
});
