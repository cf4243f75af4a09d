// One program under test: a private X display, a fresh HOME, WebKitWebDriver,
// and a WebDriver session whose browser is the program itself.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startXvfb } from "./xvfb.mjs";
import { startDriver, Session } from "./webdriver.mjs";
import { xdotool } from "./xdotool.mjs";

/** Environment of a program that sees only the given HOME: data, config, cache and runtime folders inside it. */
export function isolatedEnv(home, display, extra = {}) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith("XDG_") || k === "DBUS_SESSION_BUS_ADDRESS") delete env[k];
  const runtime = join(home, ".run");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  return {
    ...env,
    HOME: home,
    DISPLAY: display,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_RUNTIME_DIR: runtime,
    GDK_BACKEND: "x11",
    NO_AT_BRIDGE: "1",
    // Xvfb has no GPU, so WebKit's GPU painting threads run on Mesa's
    // software rasterizer, which has crashed a web process here (a general
    // protection fault in swrast_dri.so, taking the page and the session
    // with it). Painting on the CPU is the path such a machine should take.
    WEBKIT_SKIA_ENABLE_CPU_RENDERING: env.WEBKIT_SKIA_ENABLE_CPU_RENDERING ?? "1",
    ...extra,
  };
}

/**
 * @param {{binary: string, args?: string[], env?: object, home?: string, display?: string}} opts
 *   `args` defaults to ["--automation"]; pass `display` to share an X server.
 */
export async function launch(opts) {
  const cleanups = [];
  const stop = async () => {
    while (cleanups.length) {
      try {
        await cleanups.pop()();
      } catch {}
    }
  };
  try {
    let display = opts.display;
    if (!display) {
      const xvfb = await startXvfb();
      cleanups.push(xvfb.stop);
      display = xvfb.display;
    }
    const home = opts.home ?? mkdtempSync(join(tmpdir(), "tq-e2e-home-"));
    if (!opts.home && !process.env.TQ_E2E_KEEP) cleanups.push(() => rmSync(home, { recursive: true, force: true }));
    const env = isolatedEnv(home, display, opts.env);
    const driver = await startDriver({ env });
    cleanups.push(driver.stop);
    let session;
    try {
      session = await Session.create(driver.base, { binary: opts.binary, args: opts.args ?? ["--automation"] });
    } catch (e) {
      throw new Error(`could not start ${opts.binary}: ${e.message}\n--- driver and program output ---\n${driver.child.output}`);
    }
    cleanups.push(() => session.quit());
    await session.setTimeouts();
    return {
      session,
      x: xdotool(display),
      home,
      display,
      env,
      driver,
      /** Output of the driver and the program so far (for failure messages). */
      output: () => driver.child.output,
      /** Saves a PNG next to the test results and returns its path. */
      async screenshot(file) {
        const png = await session.screenshot();
        if (file) writeFileSync(file, png);
        return png;
      },
      stop,
    };
  } catch (e) {
    await stop();
    throw e;
  }
}
