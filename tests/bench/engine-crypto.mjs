#!/usr/bin/env node
// Runs the engine cryptography benchmark (engine-crypto.ts) under Node 22:
// bundles it with esbuild into a temporary file and imports it.
//   node tests/bench/engine-crypto.mjs

import { build } from "esbuild";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const dir = mkdtempSync(join(tmpdir(), "engine-crypto-bench-"));
const outfile = join(dir, "bench.mjs");
try {
  await build({
    entryPoints: [join(here, "engine-crypto.ts")],
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node22",
    outfile,
    logLevel: "warning",
    // libsodium's loader uses require for Node built-ins.
    banner: { js: "import { createRequire } from 'node:module'; const require = createRequire(import.meta.url);" },
  });
  await import(pathToFileURL(outfile).href);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
