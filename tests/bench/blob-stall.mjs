#!/usr/bin/env node
// Runs the blob stall benchmark (blob-stall.ts) under Node 22.
//   node tests/bench/blob-stall.mjs [--sizes 8,32,99]

import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runBundled } from "./run-bundled.mjs";

const here = dirname(fileURLToPath(import.meta.url));
await runBundled(join(here, "blob-stall.ts"), { tmpPrefix: "blob-stall-bench-" });
