#!/usr/bin/env node
// Runs the growth benchmark (growth.ts) under Node 22.
//   node tests/bench/growth.mjs

import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runBundled } from "./run-bundled.mjs";

const here = dirname(fileURLToPath(import.meta.url));
await runBundled(join(here, "growth.ts"), { tmpPrefix: "growth-bench-" });
