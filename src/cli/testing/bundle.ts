// Builds the two tool bundles into a fresh folder, so the tests run the very
// text the desktop program would carry, made from the current sources.
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('../../../', import.meta.url));

export async function buildBundles(): Promise<{ tq: string; 'tq-mcp': string; dir: string }> {
  const dir = mkdtempSync(join(tmpdir(), 'tq-bundle-'));
  const script = new URL('../../../scripts/build-tools.mjs', import.meta.url).href;
  const { buildTools } = await import(/* @vite-ignore */ script);
  const paths = await buildTools(dir);
  return { ...paths, dir };
}

/** Node 22 of the project when present, else the Node that runs the tests. */
export const NODE = existsSync(join(repo, 'node_modules/.bin/node')) ? join(repo, 'node_modules/.bin/node') : process.execPath;

export interface RunResult {
  status: number | null;
  stdout: string;
  stderr: string;
}

/** Runs a tool bundle; `stdin` undefined leaves standard input a closed pipe with nothing in it. */
export function runTool(
  file: string,
  args: string[],
  opts: { env?: Record<string, string | undefined>; stdin?: string } = {},
): Promise<RunResult> {
  return new Promise((resolve, reject) => {
    const env: Record<string, string> = {};
    for (const [k, v] of Object.entries({ ...process.env, ...opts.env })) if (v !== undefined) env[k] = v;
    const child = spawn(NODE, [file, ...args], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
    child.stdin.end(opts.stdin ?? '');
  });
}
