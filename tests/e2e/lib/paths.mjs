// Where things are, relative to this repository (never absolute).
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
export const BUILD = process.env.TQ_BUILD_DIR ? resolve(process.env.TQ_BUILD_DIR) : join(REPO, "build");
export const TOVRIN = process.env.TQ_TOVRIN_BIN ? resolve(process.env.TQ_TOVRIN_BIN) : join(BUILD, "desktop", "tovrin");
export const BARE_WEBKIT = join(BUILD, "bench", "bare-webkit");
export const WEBDRIVER_BIN = process.env.TQ_WEBDRIVER ?? "WebKitWebDriver";
export const NODE = process.execPath;

export function haveTovrin() {
  return existsSync(TOVRIN);
}

/** Whether a command is on PATH. */
export function haveCommand(cmd) {
  return spawnSync("sh", ["-c", 'command -v "$1"', "sh", cmd], { stdio: "ignore" }).status === 0;
}

/**
 * The `skip` option of a suite that needs the program's build and these
 * files and commands: false when everything is there. A suite that cannot
 * run fails (its file does not load) instead of passing as skipped, unless a
 * person asked for the skip with TQ_E2E_ALLOW_SKIP=1.
 */
export function suiteNeeds({ files = [], commands = [] } = {}) {
  const missing = [];
  if (!haveTovrin()) missing.push(`${TOVRIN} (run scripts/build.sh)`);
  for (const f of files) if (!existsSync(f)) missing.push(`${f} (run scripts/build.sh)`);
  for (const c of commands) if (!haveCommand(c)) missing.push(`the command ${c} (run scripts/install.sh)`);
  if (missing.length === 0) return false;
  const reason = `missing: ${missing.join(", ")}`;
  if (process.env.TQ_E2E_ALLOW_SKIP === "1") return reason;
  throw new Error(`e2e: this suite cannot run, ${reason}; TQ_E2E_ALLOW_SKIP=1 skips it instead`);
}
