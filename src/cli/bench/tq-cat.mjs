// Benchmark: the round trip of `tq cat <path>` (a whole process run: Node
// start-up, endpoint file, one loopback request, output) beside bare Node
// start-up on the same machine, measured in the same run.
//
//   node src/cli/bench/tq-cat.mjs [--tool dist/cli/tq.mjs] [--calls 100]
//        [--path notes/a.md] [-w <workspace>] [--fake]
//
// Without --fake it talks to the running desktop program through the
// endpoint file in the home folder (local agent access must be on and the
// file must exist in the workspace). With --fake it starts a small stand-in
// server in this process, which shows the tool's own share of the time.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at === -1 ? fallback : process.argv[at + 1];
}
const tool = resolve(option('--tool', 'dist/cli/tq.mjs'));
const calls = Number(option('--calls', '100'));
const path = option('--path', 'bench/small.md');
const workspace = option('-w', undefined);
const fake = process.argv.includes('--fake');

function run(args, env) {
  return new Promise((resolveRun, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(process.execPath, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stdout.resume();
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (code !== 0) reject(new Error(`exit ${code}: ${stderr.trim()}`));
      else resolveRun(ms);
    });
  });
}

const LEAST_REQUEST = `
const { readFileSync } = require('node:fs');
const { request } = require('node:http');
const [file, body] = process.argv.slice(1);
const { url, token } = JSON.parse(readFileSync(file, 'utf8'));
const req = request(url, { method: 'POST', agent: false, headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token, 'Content-Length': Buffer.byteLength(body) } }, (res) => {
  const chunks = [];
  res.on('data', (c) => chunks.push(c));
  res.on('end', () => {
    if (res.statusCode !== 200) process.exit(1);
    process.stdout.write(String(JSON.parse(Buffer.concat(chunks).toString('utf8')).data?.content ?? ''));
  });
});
req.end(body);
`;

// The crypto library's load as the tool does it (resolved from the current
// folder, so run the benchmark from the project's root).
const LOAD_CRYPTO = "const lib = (await import('libsodium-wrappers-sumo')).default; await lib.ready;";

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function measure(label, args, env) {
  await run(args, env); // warm the file cache
  const times = [];
  for (let i = 0; i < calls; i++) times.push(await run(args, env));
  times.sort((a, b) => a - b);
  const p50 = percentile(times, 50);
  const p99 = percentile(times, 99);
  console.log(`${label.padEnd(28)} p50 ${p50.toFixed(1).padStart(7)} ms   p99 ${p99.toFixed(1).padStart(7)} ms   (${calls} runs)`);
  return { p50, p99 };
}

let env = { ...process.env };
let server;
let home;
if (fake) {
  const content = '# small file\n\n' + 'a line of notes\n'.repeat(20);
  server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ data: { content, path }, ok: true }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  home = mkdtempSync(join(tmpdir(), 'tq-bench-'));
  mkdirSync(join(home, '.tovrin'));
  writeFileSync(
    join(home, '.tovrin', 'agent.prod.json'),
    JSON.stringify({ channel: 'prod', port, token: 'bench', url: `http://127.0.0.1:${port}` }, null, 2),
  );
  env = { ...env, HOME: home, TQ_SEATS_DIR: join(home, 'seats') };
  delete env.TQ_SEAT;
  delete env.TQ_AGENT_FILE;
}

try {
  console.log(`node ${process.version}, ${fake ? 'stand-in server' : 'running desktop program'}`);
  const base = await measure('bare node start-up', ['-e', ''], env);
  // What loading the crypto library adds to a run: the tool skips it when no
  // seat can be in play, so a call to the desktop program does not pay it.
  const crypto = await measure('node start-up + crypto lib', ['--input-type=module', '-e', LOAD_CRYPTO], env);
  // What any tool must do at the least: read the endpoint file and make the
  // same loopback request with node:http, from a script of a few lines.
  const endpoint = env.TQ_AGENT_FILE || join(env.HOME ?? '', '.tovrin', `agent.${env.TQ_CHANNEL || 'prod'}.json`);
  const request = JSON.stringify({ op: 'read', args: { ...(workspace ? { workspace } : {}), path } });
  const least = await measure('least loopback request', ['-e', LEAST_REQUEST, endpoint, request], env);
  const catArgs = [tool, ...(workspace ? ['-w', workspace] : []), 'cat', path];
  const cat = await measure(`tq cat ${path}`, catArgs, env);
  console.log(`ratio tq cat / bare node       p50 ${(cat.p50 / base.p50).toFixed(2)}x   p99 ${(cat.p99 / base.p99).toFixed(2)}x`);
  console.log(`ratio tq cat / least request   p50 ${(cat.p50 / least.p50).toFixed(2)}x   p99 ${(cat.p99 / least.p99).toFixed(2)}x`);
  console.log(`crypto lib load over bare node p50 +${(crypto.p50 - base.p50).toFixed(1)} ms   p99 +${(crypto.p99 - base.p99).toFixed(1)} ms`);
} finally {
  server?.close();
  if (home) rmSync(home, { recursive: true, force: true });
}
