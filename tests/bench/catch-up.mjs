#!/usr/bin/env node
// Runs the catch-up benchmark (catch-up.ts) under Node 22.
//   node tests/bench/catch-up.mjs [--frames 20000] [--rounds 3]

import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runBundled } from "./run-bundled.mjs";

const here = dirname(fileURLToPath(import.meta.url));
globalThis.benchRoot = join(here, "..", "..");
await runBundled(join(here, "catch-up.ts"), { tmpPrefix: "catch-up-bench-" });
