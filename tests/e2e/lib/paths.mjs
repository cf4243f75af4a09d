// Where things are, relative to this repository (never absolute).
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
