// Builds the bare WebKitGTK program of tests/bench/startup when it is missing
// or older than its source.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { BARE_WEBKIT, REPO } from "./paths.mjs";

export const BARE_SOURCE = join(REPO, "tests", "bench", "startup", "bare-webkit.c");

export function buildBare() {
  if (existsSync(BARE_WEBKIT) && statSync(BARE_WEBKIT).mtimeMs >= statSync(BARE_SOURCE).mtimeMs) return BARE_WEBKIT;
  mkdirSync(dirname(BARE_WEBKIT), { recursive: true });
  const flags = execFileSync("pkg-config", ["--cflags", "--libs", "webkit2gtk-4.1"]).toString().trim().split(/\s+/);
  execFileSync("cc", ["-O2", "-Wall", "-o", BARE_WEBKIT, BARE_SOURCE, ...flags], { stdio: "inherit" });
  return BARE_WEBKIT;
}
