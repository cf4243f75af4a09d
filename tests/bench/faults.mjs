#!/usr/bin/env node
// Runs the fault table (faults.ts) under Node 22.
//   node tests/bench/faults.mjs [--tries 6] [--only NAME]

import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runBundled } from "./run-bundled.mjs";

const here = dirname(fileURLToPath(import.meta.url));
globalThis.benchRoot = join(here, "..", "..");
await runBundled(join(here, "faults.ts"), { tmpPrefix: "faults-bench-" });
