// The real program under Xvfb, driven as a person would: its window, the boot
// page's theme, the file bridge, an app frame that must not reach the host,
// and History Back and Forward through the keyboard.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";
import { launch } from "./lib/launch.mjs";
import { BUILD, REPO, TOVRIN, suiteNeeds } from "./lib/paths.mjs";
import { decodePng, hex } from "./lib/png.mjs";
import { sleep, waitFor } from "./lib/proc.mjs";

const DEFAULT_APP_CSP =
  "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; connect-src 'self'; webrtc 'block'; " +
  "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; media-src 'self' data: blob:; " +
  "object-src 'none'; form-action 'none'; base-uri 'none'";
const RUNTIME_TAG = '<script src="/__tq/runtime.js"></script>';
const OUT = join(BUILD, "e2e");

const skip = suiteNeeds();

describe("tovrin window", { skip }, () => {
  let app;
  let win;

  // Waits for the client to be up on the current page: the boot page ran and
  // the entry module published the bridge.
  const clientReady = () =>
    waitFor(() => app.session.exec("return document.readyState === 'complete' && !!window.tqFs"), {
      timeout: 20_000,
      what: "the client to start",
    });

  // The colour near the bottom-right corner of the web view. A screenshot
  // taken while a repaint is pending can show the frame before, so give the
  // expected colour a few tries and answer the last one seen.
  const cornerColour = async (expected) => {
    let last = null;
    await waitFor(async () => {
      const png = decodePng(await app.session.screenshot());
      last = hex(png.pixel(png.width - 10, png.height - 10));
      return last === expected;
    }, { timeout: 5000, what: "the painted colour" }).catch(() => {});
    return last;
  };

  before(async () => {
    mkdirSync(OUT, { recursive: true });
    app = await launch({ binary: TOVRIN });
    win = await app.x.waitWindow("^Tovrin$");
    await clientReady();
  });

  after(async () => {
    if (app) {
      writeFileSync(join(OUT, "program-output.log"), app.output());
      await app.stop();
    }
  });

  it('opens a window "Tovrin" at 1200x800 that will not shrink below 800x600', async () => {
    assert.equal(await app.x.name(win), "Tovrin");
    assert.equal(await app.session.title(), "Tovrin");
    const g = await app.x.geometry(win);
    assert.deepEqual([g.width, g.height], [1200, 800]);
    await app.x.resize(win, 400, 300);
    // The X server applies the request first and GTK then answers with its
    // minimum, so wait for a size that changed and then held still.
    const small = await waitFor(async () => {
      const a = await app.x.geometry(win);
      await sleep(300);
      const b = await app.x.geometry(win);
      const moved = b.width !== 1200 || b.height !== 800;
      return moved && a.width === b.width && a.height === b.height ? b : null;
    }, { timeout: 10_000, what: "the window to settle after the resize" });
    assert.deepEqual([small.width, small.height], [800, 600]);
    await app.x.resize(win, 1200, 800);
    await waitFor(async () => (await app.x.geometry(win)).width === 1200, { timeout: 5000, what: "the window to grow back" });
  });

  it("paints the boot page in the stored theme", async () => {
    const cases = [
      { name: "nothing stored", store: {}, bg: "#fafaf9", dark: false },
      { name: "dark mode", store: { "tq-mode": "dark" }, bg: "#1a1a1e", dark: true },
      { name: "legacy key only", store: { "tq-theme": "dark" }, bg: "#1a1a1e", dark: true },
      { name: "tq-mode wins over the legacy key", store: { "tq-mode": "light", "tq-theme": "dark" }, bg: "#fafaf9", dark: false },
      {
        name: "stored palette",
        store: { "tq-mode": "dark", "tq-theme-vars": JSON.stringify({ "--tq-bg": "#203040", "--tq-fg": "#eeeeee" }) },
        bg: "#203040",
        dark: true,
        vars: { "--tq-fg": "#eeeeee" },
      },
      { name: "unreadable palette", store: { "tq-mode": "dark", "tq-theme-vars": "{not json" }, bg: "#1a1a1e", dark: true },
    ];
    for (const c of cases) {
      await app.session.exec(
        "localStorage.clear(); for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v); " +
          "window.__tqStale = true; setTimeout(() => location.reload(), 0);",
        c.store,
      );
      await waitFor(() => app.session.exec("return !window.__tqStale && document.readyState === 'complete' && !!window.tqFs"), {
        timeout: 20_000,
        what: `the reload (${c.name})`,
      });
      const seen = await app.session.exec(`const r = document.documentElement;
        return { dark: r.classList.contains("dark"), desktop: r.classList.contains("tq-desktop"),
                 bg: getComputedStyle(r).backgroundColor, scheme: r.style.colorScheme,
                 fg: r.style.getPropertyValue("--tq-fg") };`);
      assert.equal(seen.dark, c.dark, c.name);
      assert.equal(seen.scheme, c.dark ? "dark" : "light", c.name);
      assert.equal(seen.desktop, true, c.name);
      for (const [k, v] of Object.entries(c.vars ?? {})) assert.equal(seen.fg, v, `${c.name}: ${k}`);
      assert.equal(await cornerColour(c.bg), c.bg, `${c.name}: painted colour`);
      if (c.name === "dark mode") writeFileSync(join(OUT, "boot-dark.png"), await app.session.screenshot());
    }
  });

  it("runs only the inline scripts whose digest the policy lists", async () => {
    const r = await app.session.evalPromise(`
      const violations = [];
      // The report is queued as a task after the refusal; wait for it rather than for a set time.
      const reported = new Promise((resolve) => {
        const t = setTimeout(resolve, 10000);
        document.addEventListener("securitypolicyviolation", (e) => {
          violations.push(e.effectiveDirective || e.violatedDirective);
          clearTimeout(t);
          resolve();
        });
      });
      const s = document.createElement("script");
      s.textContent = "window.__unlistedInlineRan = true;";
      document.head.appendChild(s);
      await reported;
      return { ran: window.__unlistedInlineRan === true, violations };`);
    assert.equal(r.ran, false);
    assert.ok(r.violations.some((d) => d.startsWith("script-src")), JSON.stringify(r.violations));
  });

  it("window.tqFs writes, lists, reads and deletes files in a folder under HOME", async () => {
    const base = join(app.home, "Tovrin", "e2e-files");
    const text = "# Hello\nline two ✓\n";
    const r = await app.session.evalPromise(`
      const [base, text] = args;
      const fs = window.tqFs;
      const shape = { frozen: Object.isFrozen(fs), proto: Object.getPrototypeOf(fs), tag: fs[Symbol.toStringTag], keys: Object.keys(fs).sort() };
      await fs.fsWrite(base, "notes/hello.md", text);
      const bytes = new Uint8Array(70000).map((_, i) => (i * 31 + 7) & 255);
      await fs.fsWriteBytes(base, "bin/data.bin", bytes);
      await fs.fsWriteBytes(base, "bin/empty.bin", new Uint8Array(0));
      const list = await fs.fsList(base);
      const read = await fs.fsRead(base, "notes/hello.md");
      const back = await fs.fsReadBytes(base, "bin/data.bin");
      let same = back.length === bytes.length;
      for (let i = 0; same && i < bytes.length; i++) same = back[i] === bytes[i];
      let missing = null;
      try { await fs.fsRead(base, "notes/absent.md"); } catch (e) { missing = typeof e === "string" ? e : "not a text: " + e; }
      let escape = null;
      try { await fs.fsWrite(base, "../escaped.txt", "x"); } catch (e) { escape = String(e); }
      await fs.fsWrite(base, "gone.txt", "soon deleted");
      await fs.fsDelete(base, "gone.txt");
      const after = (await fs.fsList(base)).map((e) => e.path).sort();
      return { shape, list, read, same, backLength: back.length, missing, escape, after };`, base, text);

    assert.deepEqual(r.shape, {
      frozen: true,
      proto: null,
      tag: "Module",
      keys: ["fsDelete", "fsList", "fsRead", "fsReadBytes", "fsWrite", "fsWriteBytes", "registerApp"],
    });
    assert.equal(r.read, text);
    const sorted = [...r.list].sort((a, b) => a.path.localeCompare(b.path));
    assert.deepEqual(sorted, [
      { path: "bin/data.bin", size: 70000 },
      { path: "bin/empty.bin", size: 0 },
      { path: "notes/hello.md", size: Buffer.byteLength(text) },
    ]);
    assert.equal(r.same, true);
    assert.equal(r.backLength, 70000);
    assert.ok(r.missing && r.missing.length > 0, "a failed read rejects with the host's text");
    assert.ok(r.escape, "a path leaving the folder is refused");
    assert.equal(existsSync(join(app.home, "Tovrin", "escaped.txt")), false);
    assert.deepEqual(r.after, ["bin/data.bin", "bin/empty.bin", "notes/hello.md"]);

    // And the files are really on disk, under the program's HOME.
    assert.equal(readFileSync(join(base, "notes", "hello.md"), "utf8"), text);
    assert.equal(readFileSync(join(base, "bin", "data.bin")).length, 70000);
    assert.equal(readFileSync(join(base, "bin", "empty.bin")).length, 0);
    assert.equal(existsSync(join(base, "gone.txt")), false);
  });

  it("loads a registered app in a sandboxed tqapp frame that cannot call a host command", async () => {
    const dir = join(app.home, "Tovrin", "ws-one");
    const probe = readFileSync(join(REPO, "tests", "e2e", "fixtures", "probe-app.js"), "utf8");
    const indexHtml = "<!doctype html><html><head><meta charset=\"utf-8\"><title>probe</title></HEAD><body><p>probe app</p><script src=\"probe.js\"></script></body></html>";
    const r = await app.session.evalPromise(`
      const [dir, indexHtml, probe] = args;
      const code = "_tqApps/probe/code/1.0.0/";
      await window.tqFs.fsWrite(dir, code + "index.html", indexHtml);
      await window.tqFs.fsWrite(dir, code + "probe.js", probe);
      await window.tqFs.registerApp("probe", dir, "probe", "1.0.0", null);
      const got = new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error("the app frame did not report")), 20000);
        addEventListener("message", (e) => {
          if (e.data && e.data.tqProbe) { clearTimeout(t); resolve({ from: e.origin, probe: e.data.tqProbe }); }
        });
      });
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-scripts allow-same-origin allow-downloads");
      frame.name = "probe";
      frame.style.cssText = "width: 600px; height: 200px; border: 2px solid #3E5C4E; background: #fff";
      frame.src = "tqapp://probe/#" + encodeURIComponent(JSON.stringify({ base: dir }));
      document.body.appendChild(frame);
      const result = await got;
      // The same command from the main window itself does reach the host:
      // the frame's attempts below fail for want of a bridge, not by chance.
      await window.__TQ_HOST__.invoke("tq_fs_write", { base: dir, path: "control.txt", content: "from the main window" });
      return result;`, dir, indexHtml, probe);

    writeFileSync(join(OUT, "app-frame.png"), await app.session.screenshot());
    writeFileSync(join(OUT, "app-probe.json"), JSON.stringify(r, null, 2));
    const p = r.probe;
    assert.equal(r.from, "tqapp://probe");
    assert.equal(p.origin, "tqapp://probe");
    assert.equal(p.runtimeTagInDom, true, "the runtime tag is in the app's head");
    assert.equal(p.fetched.status, 200);
    assert.equal(p.fetched.csp, DEFAULT_APP_CSP);
    assert.equal(p.fetched.type, "text/html; charset=utf-8");
    assert.ok(p.fetched.body.includes(RUNTIME_TAG + "</HEAD>"), "the tag stands right before the closing head tag");
    assert.equal(p.runtime.status, 200);
    assert.equal(p.runtime.type, "text/javascript; charset=utf-8");
    assert.deepEqual(p.violation, { directive: "img-src", policy: DEFAULT_APP_CSP });

    assert.equal(p.hostType, "undefined");
    assert.equal(p.tqFsType, "undefined");
    assert.equal(p.bridgeWorldType, "undefined");
    assert.notEqual(p.handlerType, "object");
    assert.match(p.attempts["message handler"], /^threw /);
    assert.match(p.attempts["parent host object"], /^threw /);
    assert.match(p.attempts["top tqFs"], /^threw /);
    assert.match(p.attempts["parent document event"], /^threw /);

    // Give any command that did slip through time to land, then look on disk.
    await sleep(1000);
    const files = readdirSync(dir);
    assert.ok(files.includes("control.txt"), files.join(", "));
    assert.deepEqual(files.filter((f) => f.startsWith("pwned")), []);
    assert.ok(!existsSync(join(dir, "pwned-own-event.txt")));
  });

  it("Ctrl+[ goes back after a navigation and Ctrl+] forward again", async () => {
    await app.session.exec("location.assign('/e2e/second-page?from=test')");
    await waitFor(() => app.session.exec("return location.pathname === '/e2e/second-page' && !!window.tqFs"), {
      timeout: 15_000,
      what: "the second page",
    });
    // The address the window shows, as the driver reads it. A script sent into the page while
    // Back or Forward swaps it for the cached one can lose its answer in the driver for good
    // (seen hanging the test for five minutes), so these waits run no script in the page.
    const shownPath = async () => new URL(await app.session.url()).pathname;
    await app.x.key(win, "ctrl+bracketleft");
    await waitFor(async () => (await shownPath()) === "/", { timeout: 10_000, what: "History Back" });
    await app.x.key(win, "ctrl+bracketright");
    await waitFor(async () => (await shownPath()) === "/e2e/second-page", { timeout: 10_000, what: "History Forward" });
    writeFileSync(join(OUT, "after-history.png"), await app.session.screenshot());
  });

  it("carries its icon: the window's sizes for the window manager, the web icons and manifest for its pages", async () => {
    const { stdout } = await promisify(execFile)("xprop", ["-id", win, "_NET_WM_ICON"], { env: { ...process.env, DISPLAY: app.display }, maxBuffer: 64 * 1024 * 1024 });
    const sizes = [...stdout.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
    for (const size of ["16x16", "32x32", "48x48", "128x128"]) assert.ok(sizes.includes(size), `window icon ${size} among ${sizes.join(", ")}`);
    const served = await app.session.evalPromise(`
      const manifest = await (await fetch('/manifest.webmanifest')).json();
      const out = { name: manifest.name, icons: [] };
      for (const icon of manifest.icons) {
        const r = await fetch(icon.src);
        const b = new Uint8Array(await r.arrayBuffer());
        const v = new DataView(b.buffer);
        out.icons.push({ src: icon.src, status: r.status, type: r.headers.get('content-type'), size: v.getUint32(16) + 'x' + v.getUint32(20), sizes: icon.sizes });
      }
      const logo = await fetch('/tq-logo.svg');
      out.logo = { status: logo.status, type: logo.headers.get('content-type') };
      return out;
    `);
    assert.equal(served.name, "Tovrin");
    assert.ok(served.icons.length >= 2, JSON.stringify(served));
    for (const i of served.icons) assert.deepEqual({ status: i.status, type: i.type, size: i.size }, { status: 200, type: "image/png", size: i.sizes }, i.src);
    assert.deepEqual(served.logo, { status: 200, type: "image/svg+xml" });
  });

  it("applies the touch rules inside the settings: 44 px buttons, 16 px text fields, 20 px boxes, no maximum widths", async () => {
    // The settings' controls in the client's own style sheet, the way the
    // settings draw them (inline styles included), inside and outside the
    // touch layout and inside and outside ".tq-settings".
    const seen = await app.session.exec(`
      const markup = '<div class="tq-settings">' +
        '<button style="height: 22px; padding: 0 6px">Save</button>' +
        '<button aria-label="Remove" style="padding: 0"><svg width="12" height="12"></svg></button>' +
        '<input type="text" style="font-size: 12px; max-width: 360px">' +
        '<select style="font-size: 12px"><option>a</option></select><textarea style="font-size: 12px"></textarea>' +
        '<input type="checkbox"><input type="radio">' +
        '<div class="narrow" style="max-width: 200px">w</div></div>' +
        '<button class="outside" style="height: 22px">Outside</button>';
      const measure = (touch) => {
        const host = document.createElement("div");
        host.className = touch ? "tq-touch" : "";
        host.innerHTML = markup;
        document.body.appendChild(host);
        const q = (sel) => host.querySelector(sel);
        const rect = (sel) => q(sel).getBoundingClientRect();
        const out = {
          buttonHeight: rect(".tq-settings button").height,
          iconWidth: rect('button[aria-label="Remove"]').width,
          iconHeight: rect('button[aria-label="Remove"]').height,
          fields: ["input[type=text]", "select", "textarea"].map((s) => getComputedStyle(q(s)).fontSize),
          boxes: ["input[type=checkbox]", "input[type=radio]"].map((s) => [rect(s).width, rect(s).height]),
          maxWidths: [getComputedStyle(q("input[type=text]")).maxWidth, getComputedStyle(q(".narrow")).maxWidth],
          outsideHeight: rect("button.outside").height,
        };
        host.remove();
        return out;
      };
      return { touch: measure(true), plain: measure(false) };`);
    assert.ok(seen.touch.buttonHeight >= 44, JSON.stringify(seen.touch));
    assert.ok(seen.touch.iconWidth >= 44 && seen.touch.iconHeight >= 44, JSON.stringify(seen.touch));
    assert.deepEqual(seen.touch.fields, ["16px", "16px", "16px"]);
    assert.deepEqual(seen.touch.boxes, [[20, 20], [20, 20]]);
    assert.deepEqual(seen.touch.maxWidths, ["none", "none"]);
    // Outside the settings, and without the touch layout, nothing changes.
    assert.equal(seen.touch.outsideHeight, 22);
    assert.equal(seen.plain.buttonHeight, 22);
    assert.ok(seen.plain.iconWidth < 44, JSON.stringify(seen.plain));
    assert.deepEqual(seen.plain.fields, ["12px", "12px", "12px"]);
    assert.deepEqual(seen.plain.maxWidths, ["360px", "200px"]);
  });

  it("serves the docs pages with the client's style sheet under their own key, the launch images and the site script", async () => {
    const served = await app.session.evalPromise(`
      const html = await (await fetch("/docs/runtime/")).text();
      const page = new DOMParser().parseFromString(html, "text/html");
      const sheet = page.querySelector('link[rel="stylesheet"]').getAttribute("href");
      const client = [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => new URL(l.href).pathname);
      const bytes = async (href) => new Uint8Array(await (await fetch(href)).arrayBuffer()).join(",");
      const splash = [];
      for (const l of page.querySelectorAll('link[rel="apple-touch-startup-image"]')) {
        const r = await fetch(l.getAttribute("href"));
        const v = new DataView(await r.arrayBuffer());
        splash.push({ href: l.getAttribute("href"), media: l.media, status: r.status, type: r.headers.get("content-type"), size: v.getUint32(16) + "x" + v.getUint32(20) });
      }
      const script = page.querySelector("script[src]").getAttribute("src");
      const s = await fetch(script);
      return { sheet, client, same: client.length === 1 && (await bytes(sheet)) === (await bytes(client[0])),
               splash, script, scriptStatus: s.status, scriptType: s.headers.get("content-type"),
               inline: [...page.querySelectorAll("script:not([src])")].length };`);
    assert.match(served.sheet, /^\/assets\/docs-[\w-]+\.css$/);
    assert.equal(served.client.length, 1, JSON.stringify(served.client));
    assert.notEqual(served.sheet, served.client[0]);
    assert.equal(served.same, true, "the docs key serves the client's style sheet byte for byte");
    assert.equal(served.splash.length, 24);
    for (const theme of ["light", "dark"]) assert.equal(served.splash.filter((i) => i.media.includes(`prefers-color-scheme: ${theme}`)).length, 12, theme);
    for (const i of served.splash) {
      assert.deepEqual({ status: i.status, type: i.type }, { status: 200, type: "image/png" }, i.href);
      const m = /device-width: (\d+)px\) and \(device-height: (\d+)px\) and \(-webkit-device-pixel-ratio: (\d+)/.exec(i.media);
      assert.equal(i.size, `${m[1] * m[3]}x${m[2] * m[3]}`, i.href);
    }
    assert.match(served.script, /^\/assets\/islands-[\w-]+\.js$/);
    assert.deepEqual([served.scriptStatus, served.inline], [200, 0]);

    // Opened, the page draws with the client's tokens, and its site script runs under the policy.
    const origin = await app.session.exec("return location.origin");
    const open = async (store) => {
      await app.session.exec("localStorage.clear(); for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);", store);
      await app.session.navigate(origin + "/docs/runtime/");
      await waitFor(() => app.session.exec("return location.pathname === '/docs/runtime/' && document.readyState === 'complete'"), { timeout: 15_000, what: "the docs page" });
      return app.session.exec(`const r = document.documentElement;
        return { dark: r.classList.contains("dark"), js: r.classList.contains("tq-site-js"),
                 bg: getComputedStyle(document.body).backgroundColor,
                 copy: document.querySelectorAll("article pre > button.tq-site-copy").length,
                 pre: document.querySelectorAll("article pre").length,
                 select: document.querySelector("label.tq-site-select select")?.value ?? null };`);
    };
    const light = await open({});
    writeFileSync(join(OUT, "docs-page.png"), await app.session.screenshot());
    assert.deepEqual(light, { dark: false, js: true, bg: "rgb(250, 250, 249)", copy: light.pre, pre: light.pre, select: "/docs/runtime/" });
    assert.ok(light.pre > 0);
    const dark = await open({ "tq-mode": "dark" });
    assert.equal(dark.dark, true);
    assert.equal(dark.bg, "rgb(26, 26, 30)");
    writeFileSync(join(OUT, "docs-page-dark.png"), await app.session.screenshot());
    await app.session.exec("localStorage.clear()");
    await app.session.navigate(origin + "/");
    await clientReady();
  });

  // Last: it closes the program's only window.
  it("Ctrl+W, as the Window menu lists it, closes the window", async () => {
    await app.x.key(win, "ctrl+w");
    await waitFor(async () => (await app.x.search("^Tovrin$")).length === 0, { timeout: 10_000, what: "the window closed" });
  });
});
