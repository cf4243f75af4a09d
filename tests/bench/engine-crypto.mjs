#!/usr/bin/env node
// Runs the engine cryptography benchmark (engine-crypto.ts) under Node 22.
//   node tests/bench/engine-crypto.mjs

import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runBundled } from "./run-bundled.mjs";

const here = dirname(fileURLToPath(import.meta.url));
await runBundled(join(here, "engine-crypto.ts"), { tmpPrefix: "engine-crypto-bench-" });
