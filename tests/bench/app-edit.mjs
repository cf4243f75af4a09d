// Runs the app-edit benchmark (app-edit.ts) under Node 22.
//   node tests/bench/app-edit.mjs
import { join } from 'node:path';
import { runBundled } from './run-bundled.mjs';

await runBundled(join(import.meta.dirname, 'app-edit.ts'), { tmpPrefix: 'tq-bench-', logLevel: 'error' });
