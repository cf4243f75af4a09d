// Runs a TypeScript benchmark under Node 22: bundles it with esbuild (the
// shared modules use syntax Node's type stripping does not take) into a
// temporary file, imports the bundle, and removes the file afterwards.
import { build } from "esbuild";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { pathToFileURL } from "node:url";

/**
 * @param {string} entry absolute path of the benchmark's .ts file
 * @param {{ tmpPrefix?: string, logLevel?: import("esbuild").LogLevel }} [options]
 */
export async function runBundled(entry, { tmpPrefix = "tq-bench-", logLevel = "warning" } = {}) {
  const dir = mkdtempSync(join(tmpdir(), tmpPrefix));
  const outfile = join(dir, basename(entry).replace(/\.ts$/, ".mjs"));
  try {
    await build({
      entryPoints: [entry],
      bundle: true,
      platform: "node",
      format: "esm",
      target: "node22",
      outfile,
      logLevel,
      // libsodium's loader and some other packages use require for Node built-ins; give the bundle one.
      banner: { js: "import { createRequire } from 'node:module'; const require = createRequire(import.meta.url);" },
    });
    await import(pathToFileURL(outfile).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
