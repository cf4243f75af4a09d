// A small W3C WebDriver client over fetch, and the WebKitWebDriver process it
// talks to. The "browser" is the program under test, started by the driver
// with webkitgtk:browserOptions.
import { Child, freePort, sleep, waitFor } from "./proc.mjs";
import { WEBDRIVER_BIN } from "./paths.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.value = value;
  }
}

/** `args`: further driver options, e.g. `--target=127.0.0.1:PORT` to drive a program already running for automation. */
const PROGRAM_QUIT_MS = 10_000;

export async function startDriver({ env, args = [] }) {
  const port = await freePort();
  const child = new Child("WebKitWebDriver", WEBDRIVER_BIN, [`--port=${port}`, ...args], { env });
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (child.exited) throw new Error(`WebKitWebDriver exited:\n${child.output}`);
    const r = await fetch(`${base}/status`);
    return r.ok;
  }, { timeout: 10_000, what: "WebKitWebDriver to listen" });
  // After the session ended, the program quits on its own: it gets that long
  // before the group is stopped.
  return { base, child, stop: () => child.stop(3000, PROGRAM_QUIT_MS) };
}

// The driver answers every command within the session's script and page load
// limits (30 s); one it has lost the answer to would otherwise hold the test
// for fetch's own five minutes and end as a bare "fetch failed".
const ANSWER_LIMIT_MS = 90_000;

async function call(base, method, path, body) {
  let r;
  try {
    r = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(ANSWER_LIMIT_MS),
    });
  } catch (e) {
    if (e?.name === "TimeoutError") throw new WebDriverError(0, { error: "no answer", message: `${method} ${path} got no answer in ${ANSWER_LIMIT_MS / 1000} s` });
    throw e;
  }
  const text = await r.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new WebDriverError(r.status, { error: "bad reply", message: text.slice(0, 500) });
  }
  if (!r.ok) throw new WebDriverError(r.status, json.value);
  return json.value;
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  static async create(base, { binary, args = [] }) {
    const value = await call(base, "POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    return new Session(base, value.sessionId, value.capabilities);
  }

  cmd(method, path, body) {
    return call(this.base, method, `/session/${this.id}${path}`, body);
  }

  /** Runs a function body in the page's top frame; `arguments` holds `args`. */
  exec(script, ...args) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }

  /** Like exec, but the script ends by calling `arguments[arguments.length - 1](result)`. */
  execAsync(script, ...args) {
    return this.cmd("POST", "/execute/async", { script, args });
  }

  /** Awaits a promise-returning function body in the page; rejects with its error text. */
  async evalPromise(body, ...args) {
    const wrapped = `const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, -1);
      Promise.resolve().then(() => (async function () { ${body} }).apply(null, args))
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: e && e.message ? e.message : String(e) }));`;
    const r = await this.execAsync(wrapped, ...args);
    if (!r || !r.ok) throw new Error(r ? r.e : "no result");
    return r.v;
  }

  async setTimeouts({ script = 30_000, pageLoad = 30_000, implicit = 0 } = {}) {
    await this.cmd("POST", "/timeouts", { script, pageLoad, implicit });
  }

  url() {
    return this.cmd("GET", "/url");
  }

  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }

  back() {
    return this.cmd("POST", "/back", {});
  }

  title() {
    return this.cmd("GET", "/title");
  }

  windowRect() {
    return this.cmd("GET", "/window/rect");
  }

  async find(css) {
    const v = await this.cmd("POST", "/element", { using: "css selector", value: css });
    return v[ELEMENT];
  }

  async findAll(css) {
    const v = await this.cmd("POST", "/elements", { using: "css selector", value: css });
    return v.map((e) => e[ELEMENT]);
  }

  /** Moves the commands into an iframe element's document; `switchToTop` moves them back. */
  switchToFrame(el) {
    return this.cmd("POST", "/frame", { id: { [ELEMENT]: el } });
  }

  switchToTop() {
    return this.cmd("POST", "/frame", { id: null });
  }

  click(el) {
    return this.cmd("POST", `/element/${el}/click`, {});
  }

  text(el) {
    return this.cmd("GET", `/element/${el}/text`);
  }

  /** Types `text` into the element as key events (WebDriver's own keys: "\uE009" is Control). */
  sendKeys(el, text) {
    return this.cmd("POST", `/element/${el}/value`, { text });
  }

  /** One key chord through WebDriver actions, e.g. chord(["\uE009", "z"]) for Ctrl+Z. */
  async chord(keys) {
    const down = keys.map((value) => ({ type: "keyDown", value }));
    const up = [...keys].reverse().map((value) => ({ type: "keyUp", value }));
    await this.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
    await this.cmd("DELETE", "/actions");
  }

  /** PNG bytes of the web view. */
  async screenshot() {
    return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
  }

  async quit() {
    try {
      await call(this.base, "DELETE", `/session/${this.id}`);
    } catch {
      // The program may already have gone; the caller stops the processes anyway.
    }
  }
}

/** Waits until the page's script `body` returns a truthy value. */
export function pageWait(session, body, opts = {}) {
  return waitFor(async () => session.exec(body), { what: opts.what ?? body, ...opts });
}

export { sleep };
