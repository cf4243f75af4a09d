// How the client's cost grows with the workspace: for 1,000 and 10,000 small
// files (the same layout scaled: a tenth in one flat folder, the rest spread
// over folders of 50), the time to read the file list out of the workspace
// document and to build the file tree from it, each printed per file and as
// the ratio of the two sizes (10.0 is linear growth).
//
//   node tests/bench/growth.mjs
//
// The drain of a workspace to disk on a fresh device is measured through the
// real service by the disk mirror benchmark (node tests/bench/disk-mirror.mjs
// --files N).

import * as Y from 'yjs';
import { performance } from 'node:perf_hooks';
import { fileEntriesFromMeta } from '../../src/shared/file-entries.ts';
import { patchFileMeta } from '../../src/shared/workspace-meta.ts';
import { buildFileTree, countTreeFiles } from '../../src/web/files/tree.ts';

const SIZES = [1000, 10_000];
const RUNS = 7;

function workspace(n: number): Y.Doc {
  const doc = new Y.Doc();
  doc.transact(() => {
    for (let i = 0; i < n; i++) {
      const path = i < n / 10 ? `inbox/note-${i}.md` : `projects/p${Math.floor(i / 50)}/file-${i}.md`;
      patchFileMeta(doc, path, { sizeBytes: 20 + (i % 100) });
    }
  });
  return doc;
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1];
}

// The code is compiled and optimised on a throw-away workspace first, so the
// smaller size is not the one that pays for it.
{
  const warm = workspace(5000);
  for (let r = 0; r < 5; r++) buildFileTree(fileEntriesFromMeta(warm));
}

const rows: { n: number; list: number; tree: number }[] = [];
for (const n of SIZES) {
  const doc = workspace(n);
  const list: number[] = [];
  const tree: number[] = [];
  for (let r = 0; r < RUNS + 1; r++) {
    let t = performance.now();
    const entries = fileEntriesFromMeta(doc);
    const listMs = performance.now() - t;
    t = performance.now();
    const roots = buildFileTree(entries);
    const treeMs = performance.now() - t;
    const files = roots.reduce((sum, node) => sum + countTreeFiles(node), 0);
    if (entries.length !== n || files !== n) throw new Error(`expected ${n} files, listed ${entries.length}, in the tree ${files}`);
    if (r === 0) continue; // warm-up
    list.push(listMs);
    tree.push(treeMs);
  }
  rows.push({ n, list: median(list), tree: median(tree) });
}

console.log(`growth: file list and file tree, ${RUNS} runs each (medians)`);
console.log('files      list ms   per file µs   tree ms   per file µs');
for (const r of rows) {
  console.log(
    `${String(r.n).padStart(6)} ${r.list.toFixed(2).padStart(11)} ${((r.list * 1000) / r.n).toFixed(2).padStart(13)} ${r.tree.toFixed(2).padStart(9)} ${((r.tree * 1000) / r.n).toFixed(2).padStart(13)}`,
  );
}
const [a, b] = rows;
console.log(`ratio ${b.n} / ${a.n} files: list ${(b.list / a.list).toFixed(1)}   tree ${(b.tree / a.tree).toFixed(1)}   (${(b.n / a.n).toFixed(1)} is linear)`);
