#!/usr/bin/env node
// Runs the disk mirror benchmark (disk-mirror.ts) under Node 22.
//   node tests/bench/disk-mirror.mjs

import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runBundled } from "./run-bundled.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// The benchmark finds the service's entry relative to the repository.
process.env.TQ_REPO ??= join(here, "..", "..");
await runBundled(join(here, "disk-mirror.ts"), { tmpPrefix: "disk-mirror-bench-" });
