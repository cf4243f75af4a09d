#!/usr/bin/env node
// Runs the disk mirror benchmark (disk-mirror.ts) under Node 22:
// bundles it with esbuild into a temporary file and imports it.
//   node tests/bench/disk-mirror.mjs

import { build } from "esbuild";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const dir = mkdtempSync(join(tmpdir(), "disk-mirror-bench-"));
const outfile = join(dir, "bench.mjs");
try {
  await build({
    entryPoints: [join(here, "disk-mirror.ts")],
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node22",
    outfile,
    logLevel: "warning",
    // libsodium's loader uses require for Node built-ins.
    banner: { js: "import { createRequire } from 'node:module'; const require = createRequire(import.meta.url);" },
  });
  // The benchmark finds the service's entry relative to the repository.
  process.env.TQ_REPO ??= join(here, "..", "..");
  await import(pathToFileURL(outfile).href);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
