// Builds the three scripts every app frame may load from the tqapp scheme:
//   dist/tqapp/runtime.js                 the app runtime, one classic strict script
//   dist/tqapp/yjs.js                     a module re-exporting the runtime's Yjs
//   dist/tqapp/y-protocols-awareness.js   a module re-exporting its awareness code
// The facades' export lists are read from the very packages the runtime
// bundles, so an app importing them sees the same names the runtime carries.
import { build } from 'esbuild';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');

export const RUNTIME_ENTRY = 'src/app-runtime/main.ts';

/** The facades: the module each re-exports and where in `window.tq` its namespace lives. */
export const FACADES = [
  { file: 'yjs.js', module: 'yjs', global: 'Y', what: 'Yjs' },
  { file: 'y-protocols-awareness.js', module: 'y-protocols/awareness', global: 'awarenessProtocol', what: 'awareness protocol' },
];

/** The named exports of a package as Node resolves its module entry. */
export async function exportNames(specifier) {
  const ns = await import(specifier);
  return Object.keys(ns)
    .filter((name) => name !== 'default')
    .sort();
}

export function facadeText({ global, what }, names) {
  const lines = [
    `// The app runtime's own ${what} (window.tq.${global}), so an app imports it instead of bundling a second copy.`,
    `const ns = window.tq.${global};`,
    ...names.map((name) => `export const ${name} = ns.${name};`),
    'export default ns;',
    '',
  ];
  return lines.join('\n');
}

/** The runtime as one script text (not written). */
export async function buildRuntime({ minify = true } = {}) {
  const result = await build({
    absWorkingDir: root,
    entryPoints: [RUNTIME_ENTRY],
    bundle: true,
    write: false,
    format: 'iife',
    platform: 'browser',
    target: 'es2020',
    minify,
    legalComments: 'none',
    logLevel: 'warning',
  });
  return result.outputFiles[0].text;
}

export async function buildAppScripts(outdir = join(root, 'dist', 'tqapp')) {
  mkdirSync(outdir, { recursive: true });
  const written = [];
  const runtime = join(outdir, 'runtime.js');
  writeFileSync(runtime, await buildRuntime());
  written.push(runtime);
  for (const facade of FACADES) {
    const path = join(outdir, facade.file);
    writeFileSync(path, facadeText(facade, await exportNames(facade.module)));
    written.push(path);
  }
  return written;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  for (const path of await buildAppScripts()) console.log(`built ${path.slice(root.length + 1)}`);
}
