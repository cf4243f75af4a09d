// What the tests that walk the program as a person share: the stand-in
// "system browser" that fills the service's sign-in form, the second device
// (a client on the engine, bundled from fixtures/second-device.ts), page
// helpers over a launched program, and the walk from sign-in to a first
// workspace.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { build } from "esbuild";
import { NODE, REPO } from "./paths.mjs";
import { Child, waitFor } from "./proc.mjs";

// The system browser: open the sign-in page, post the form with the page's
// CSRF cookie, and follow the redirect to the program's loopback callback.
// With TQ_E2E_BROWSER=register it follows the page's "Create an account" link
// instead and registers TQ_E2E_EMAIL / TQ_E2E_PASSWORD (name TQ_E2E_NAME).
export const FAKE_BROWSER = `
const url = process.argv[2];
const env = process.env;
(async () => {
  let cookie = "";
  const open = async (href) => {
    const page = await fetch(href, { headers: { cookie } });
    if (!page.ok) throw new Error(href + " answered " + page.status);
    cookie = (page.headers.get("set-cookie") || cookie).split(";")[0];
    return page.text();
  };
  const hidden = (html) => Object.fromEntries([...html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)].map((m) => [m[1], m[2].replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&")]));
  const submit = async (action, fields) => {
    const res = await fetch(new URL(action, url), { method: "POST", headers: { cookie, "content-type": "application/x-www-form-urlencoded" }, body: new URLSearchParams(fields), redirect: "manual" });
    const to = res.headers.get("location");
    if (res.status !== 303 || !to) throw new Error(action + " answered " + res.status + ": " + (await res.text()).slice(0, 400));
    await fetch(to);
  };
  const signIn = await open(url);
  if (env.TQ_E2E_BROWSER === "register") {
    const link = /<a href="([^"]+)">Create an account<\\/a>/.exec(signIn);
    if (!link) throw new Error("no Create an account link on the sign-in page");
    const form = await open(new URL(link[1].replace(/&amp;/g, "&"), url));
    await submit("/register", { ...hidden(form), email: env.TQ_E2E_EMAIL, name: env.TQ_E2E_NAME || "", password: env.TQ_E2E_PASSWORD, confirm: env.TQ_E2E_PASSWORD });
  } else {
    await submit("/desktop-auth", { ...hidden(signIn), email: env.TQ_E2E_EMAIL, password: env.TQ_E2E_PASSWORD, action: "sign-in" });
  }
})().catch((e) => { console.error("fake browser:", e); process.exit(1); });
`;

/** Writes the fake `xdg-open` into `binDir`; put that folder first on the program's PATH. */
export function installFakeBrowser(binDir) {
  mkdirSync(binDir, { recursive: true });
  writeFileSync(join(binDir, "xdg-open"), `#!${NODE}\n${FAKE_BROWSER}`);
  chmodSync(join(binDir, "xdg-open"), 0o755);
}

/** The same pseudo-random bytes as the second device's `seededBytes`. */
export function seededBytes(seed, size) {
  const out = new Uint8Array(size);
  let x = seed >>> 0;
  for (let i = 0; i < size; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

/** Bundles the second device into `outfile` (a Node ES module). */
export async function bundleSecondDevice(outfile) {
  await build({
    absWorkingDir: REPO,
    entryPoints: ["tests/e2e/fixtures/second-device.ts"],
    outfile,
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node22",
    banner: { js: "import { createRequire as __cr } from 'node:module'; const require = __cr(import.meta.url);" },
    logLevel: "warning",
  });
  return outfile;
}

/** Starts the bundled second device on one job; `done` settles with its last JSON line. */
export function startSecondDevice(device, account, job) {
  const c = new Child("second device", NODE, [device, JSON.stringify({ ...account, ...job })], { cwd: REPO });
  const lines = () => c.stdout.trim().split("\n").filter(Boolean).map((l) => { try { return JSON.parse(l); } catch { return {}; } });
  const done = c.done.then(({ code }) => {
    const answer = lines().pop() ?? {};
    assert.equal(code, 0, `second device failed: ${c.output}`);
    return answer;
  });
  return { child: c, lines, done };
}

/** Page helpers over a launched program (`get()` returns the current one, so a restart is seen). */
export function pageHelpers(get) {
  const page = (body, ...args) => get().session.exec(body, ...args);
  const pageText = () => page("return document.body.innerText");
  // waitFor, whose timeout error carries the end of what the page shows.
  const until = async (fn, opts) => {
    try {
      return await waitFor(fn, opts);
    } catch (e) {
      const shown = await pageText().catch(() => "");
      throw new Error(`${e.message}\n--- the page shows (end) ---\n${shown.slice(-1500)}`);
    }
  };
  return {
    page,
    pageText,
    until,
    waitText: (text, what = text, timeout = 20_000) => until(async () => (await pageText()).includes(text), { timeout, what }),
    clickButton: (label) =>
      page(
        `const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
         if (!b) return false; b.click(); return true;`,
        label,
      ),
    // Sets the field's value and tells the page, as typing does. A render of
    // the field that lands between the two (the page re-rendering for some
    // other change) puts the old value back before the page's input handler
    // sees the new one, and the text is gone as if never typed. So this is
    // true only when the field still shows the text after the input event;
    // under waitFor it types again, as a person who sees an empty box would.
    typeInto: (selector, value) =>
      page(
        `const el = document.querySelector(arguments[0]);
         if (!el) return false;
         const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
         set.call(el, arguments[1]); el.dispatchEvent(new Event('input', { bubbles: true }));
         return el.value === arguments[1];`,
        selector,
        value,
      ),
    clientReady: () =>
      waitFor(() => page("return document.readyState === 'complete' && !!document.querySelector('#root')?.childElementCount"), { timeout: 20_000, what: "the client" }),
    // Runs `body`, which loads a page (location.reload(), location.assign(...)), and waits for the
    // client on the new page. The old page stays complete and rendered until the new one replaces
    // it, so it is marked first: clientReady alone could answer for the old page.
    load: async (body, ...args) => {
      await page(`window.__tqOldPage = true; ${body}`, ...args);
      await waitFor(
        () => page("return !window.__tqOldPage && document.readyState === 'complete' && !!document.querySelector('#root')?.childElementCount"),
        { timeout: 20_000, what: "the client on the new page" },
      );
    },
    // The web view paints a change a frame or two after the page makes it.
    shot: async (file) => {
      try {
        await get().session.execAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));");
        await get().screenshot(file);
      } catch {}
    },
  };
}

/**
 * The first walk of a new person: sign in through the browser, set the
 * passphrase, save the recovery key, create a workspace named `name`.
 * Returns the workspace id. `shot(name)` is called at each screen when given.
 */
export async function signUpAndCreateWorkspace(h, { home, passphrase, name, shot = async () => {} }) {
  await h.waitText("Sign in", "the sign-in screen");
  await shot("sign-in");
  assert.ok(await h.clickButton("Sign in in your browser"), "the sign-in button");
  await h.waitText("Set your encryption passphrase", "the passphrase screen", 30_000);
  await waitFor(async () => (await h.page("return location.pathname")) === "/new/workspace", { what: "/new/workspace" });
  await shot("passphrase");
  await h.until(() => h.typeInto('input[placeholder="encryption passphrase"]', passphrase), { what: "the passphrase typed" });
  await h.until(() => h.typeInto('input[placeholder="confirm passphrase"]', passphrase), { what: "the passphrase confirmed" });
  assert.ok(await h.clickButton("Create & continue"));
  await h.waitText("Save your recovery key", "the recovery key", 30_000);
  await shot("recovery-key");
  const key = await h.page("return document.querySelector('[data-testid=recovery-key]').textContent");
  assert.ok(key.length > 20);
  assert.ok(await h.clickButton("Download"));
  const saved = join(home, "Downloads", "tovrin-recovery-key.txt");
  // The file shows up before its bytes are all written.
  await waitFor(() => existsSync(saved) && readFileSync(saved, "utf8").includes(key), { what: "the downloaded recovery key holding the key" });
  assert.equal(statSync(saved).mode & 0o777, 0o600, "the recovery key file is for its owner only");
  await h.page("document.querySelector('input[type=checkbox]').click(); return true;");
  assert.ok(await h.clickButton("Continue"));
  await waitFor(() => h.page("return !!document.querySelector('input.tq-input')"), { what: "the new-workspace form" });
  await h.until(() => h.typeInto("input.tq-input", name), { what: "the workspace name typed" });
  await h.page("document.querySelector('form').requestSubmit(); return true;");
  await waitFor(async () => /^\/w\/[^/]+$/.test(await h.page("return location.pathname")), { timeout: 20_000, what: "/w/<id>" });
  const wsId = (await h.page("return location.pathname")).split("/")[2];
  await waitFor(() => h.page("return !!document.querySelector('.tq-pane') && !document.body.innerText.includes('Encrypted workspace')"), { timeout: 30_000, what: "the workspace unlocked" });
  return wsId;
}
