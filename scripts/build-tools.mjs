// Bundles the agent tools into one self-contained ES module text each, the
// form in which the desktop program carries them and writes them out:
//   dist/cli/tq.mjs      the command-line tool
//   dist/cli/tq-mcp.mjs  the MCP server
// Both run on Node 22 with nothing installed beside them.
import { build } from 'esbuild';
import { chmodSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');

export const TOOL_ENTRIES = {
  tq: 'src/cli/main/tq.ts',
  'tq-mcp': 'src/cli/main/tq-mcp.ts',
};

/** Builds both tools into `outdir` and returns their paths by name. */
export async function buildTools(outdir = join(root, 'dist', 'cli')) {
  const paths = {};
  for (const [name, entry] of Object.entries(TOOL_ENTRIES)) {
    const outfile = join(outdir, `${name}.mjs`);
    await build({
      absWorkingDir: root,
      entryPoints: [entry],
      outfile,
      bundle: true,
      platform: 'node',
      format: 'esm',
      target: 'node22',
      // A real `require` inside the module, for bundled CommonJS code that
      // asks for a Node built-in (the crypto library's fallback random source).
      banner: {
        js: "#!/usr/bin/env node\nimport { createRequire as __tqCreateRequire } from 'node:module';\nconst require = __tqCreateRequire(import.meta.url);",
      },
      legalComments: 'none',
      logLevel: 'warning',
    });
    chmodSync(outfile, 0o755);
    paths[name] = outfile;
  }
  return paths;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const paths = await buildTools();
  for (const path of Object.values(paths)) console.log(`built ${path.slice(root.length + 1)}`);
}
