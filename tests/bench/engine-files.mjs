// Runs the engine-files benchmark (engine-files.ts) under Node 22.
//   node tests/bench/engine-files.mjs
import { join } from 'node:path';
import { runBundled } from './run-bundled.mjs';

await runBundled(join(import.meta.dirname, 'engine-files.ts'), { tmpPrefix: 'tq-bench-', logLevel: 'error' });
