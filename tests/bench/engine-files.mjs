// Runs the engine-files benchmark: bundles the TypeScript sources with
// esbuild (the shared modules use syntax Node's type stripping does not take)
// and runs the bundle.   node tests/bench/engine-files.mjs
import { build } from 'esbuild';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const dir = mkdtempSync(join(tmpdir(), 'tq-bench-'));
const out = join(dir, 'engine-files.mjs');
try {
  await build({
    entryPoints: [join(import.meta.dirname, 'engine-files.ts')],
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node22',
    outfile: out,
    logLevel: 'error',
    // Some packages still use require(); give the bundle one.
    banner: { js: "import { createRequire } from 'node:module'; const require = createRequire(import.meta.url);" },
  });
  await import(pathToFileURL(out).href);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
