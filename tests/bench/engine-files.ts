// Benchmark: a 1 MiB text write through the file operations against plain
// Yjs applying the same edit, in the same run. Prints medians and ratios.
//
//   node tests/bench/engine-files.ts
//
// Two cases: writing 1 MiB into an empty file, and replacing 100 characters
// in the middle of a 1 MiB file (where the file operations must find the
// edit by diffing the whole text, and plain Yjs is told where it is).
// Plain Yjs is measured twice: bare, and with an "update" listener, which
// every synced document has (the updates are encoded either way then). For
// the write into an empty file it is measured a third time, with the listener
// and the text inserted in the same 128 Ki-unit transactions the file
// operations use, which is the floor of a chunked write.

import * as Y from 'yjs';
import { performance } from 'node:perf_hooks';
import { sodiumReady, newSymmetricKey } from '../../src/shared/crypto.ts';
import { WorkspaceSync } from '../../src/web/lib/workspace-sync.ts';
import { makeWorkspaceFiles } from '../../src/web/lib/workspace-files.ts';
import { applyDiffChunked } from '../../src/shared/diff.ts';

const MIB = 1024 * 1024;
const RUNS = Number(process.env.BENCH_RUNS ?? 15);

function text(n: number, seed: number): string {
  const words = ['alpha ', 'beta ', 'gamma ', 'delta\n', 'epsilon ', 'zeta ', 'eta ', 'theta\n'];
  let out = '';
  let x = seed;
  while (out.length < n) {
    x = (x * 1103515245 + 12345) >>> 0;
    out += words[x % words.length];
  }
  return out.slice(0, n);
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function time(fn: () => Promise<void> | void): Promise<number> {
  const t0 = performance.now();
  await fn();
  return performance.now() - t0;
}

await sodiumReady();
const key = newSymmetricKey();
const big = text(MIB, 1);
const mid = Math.floor(big.length / 2);
const replacement = 'X'.repeat(100);
const edited = big.slice(0, mid) + replacement + big.slice(mid + 100);

function client() {
  const c = new WorkspaceSync({ workspaceId: 'bench', wsUrl: null, encryption: { key, author: null }, persistence: null, pageEvents: null });
  c.start();
  return c;
}

const results: Record<string, { ops: number[]; yjs: number[]; yjsUpd: number[]; chunked: number[] }> = {
  'write 1 MiB into an empty file': { ops: [], yjs: [], yjsUpd: [], chunked: [] },
  'replace 100 chars mid 1 MiB file': { ops: [], yjs: [], yjsUpd: [], chunked: [] },
};

function plainDoc(listen: boolean): Y.Doc {
  const d = new Y.Doc();
  if (listen) d.on('update', (u: Uint8Array) => void u.length);
  return d;
}

for (let run = 0; run < RUNS + 2; run++) {
  const keep = run >= 2; // the first runs warm the JIT up
  {
    const c = client();
    const files = makeWorkspaceFiles(c, 'bench', key);
    const t = await time(() => files.writeFile('a.md', big));
    c.destroy();
    const d = plainDoc(false);
    const y = await time(() => d.getText('content').insert(0, big));
    const du = plainDoc(true);
    const yu = await time(() => du.getText('content').insert(0, big));
    const dc = plainDoc(true);
    const yc = await time(() => applyDiffChunked(dc.getText('content'), '', big));
    if (keep) {
      results['write 1 MiB into an empty file'].chunked.push(yc);
      results['write 1 MiB into an empty file'].ops.push(t);
      results['write 1 MiB into an empty file'].yjs.push(y);
      results['write 1 MiB into an empty file'].yjsUpd.push(yu);
    }
  }
  {
    const c = client();
    const files = makeWorkspaceFiles(c, 'bench', key);
    await files.writeFile('a.md', big);
    const t = await time(() => files.writeFile('a.md', edited));
    if (c.getFileText('a.md') !== edited) throw new Error('file operations produced the wrong text');
    c.destroy();
    const plain = (listen: boolean) => {
      const d = plainDoc(listen);
      const yt = d.getText('content');
      yt.insert(0, big);
      const t0 = performance.now();
      d.transact(() => {
        yt.delete(mid, 100);
        yt.insert(mid, replacement);
      });
      const ms = performance.now() - t0;
      if (yt.toString() !== edited) throw new Error('baseline produced the wrong text');
      return ms;
    };
    const y = plain(false);
    const yu = plain(true);
    if (keep) {
      results['replace 100 chars mid 1 MiB file'].ops.push(t);
      results['replace 100 chars mid 1 MiB file'].yjs.push(y);
      results['replace 100 chars mid 1 MiB file'].yjsUpd.push(yu);
    }
  }
}

console.log(`engine-files benchmark (Node ${process.versions.node}, ${RUNS} runs each, medians)`);
console.log('case                              file ops   plain Yjs  ratio   Yjs+updates  ratio   chunked+updates  ratio');
for (const [name, r] of Object.entries(results)) {
  const ops = median(r.ops);
  const yjs = median(r.yjs);
  const upd = median(r.yjsUpd);
  const chunked = r.chunked.length ? median(r.chunked) : null;
  console.log(
    `${name.padEnd(33)} ${ops.toFixed(2).padStart(7)} ms ${yjs.toFixed(3).padStart(7)} ms ${(ops / yjs).toFixed(0).padStart(5)}x ${upd.toFixed(2).padStart(9)} ms ${(ops / upd).toFixed(1).padStart(6)}x` +
      (chunked === null ? '' : ` ${chunked.toFixed(2).padStart(13)} ms ${(ops / chunked).toFixed(1).padStart(6)}x`),
  );
}
