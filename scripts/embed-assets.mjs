#!/usr/bin/env node
// Turns the web client's build output into the host's asset table: every file
// brotli-compressed into one blob, a sorted key table for lookup, and the
// content-security-policy hash sources of the script files and of each HTML
// page's inline scripts. Writes <out>/<name>.bin and <out>/<name>_table.cpp.
//
//   node scripts/embed-assets.mjs --in dist/web --out build/gen --name embedded \
//        [--builtins dist/tqapp] [--symbol embedded_table]
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join, relative, resolve, sep } from "node:path";
import { brotliCompressSync, constants as zc } from "node:zlib";

// The scripts every app frame may load from the tqapp scheme. Until the app
// runtime is built they are empty; a folder given with --builtins supplies them.
export const BUILTIN_SCRIPTS = ["runtime.js", "yjs.js", "y-protocols-awareness.js"];

function fail(msg) {
  process.stderr.write(`embed-assets: ${msg}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const opts = { in: null, out: null, name: "embedded", builtins: null, symbol: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = argv[i + 1];
    if (!["--in", "--out", "--name", "--builtins", "--symbol"].includes(a)) fail(`unknown argument ${a}`);
    if (v === undefined) fail(`${a} needs a value`);
    opts[a.slice(2)] = v;
    i++;
  }
  if (!opts.in || !opts.out) fail("usage: embed-assets.mjs --in DIR --out DIR [--name NAME] [--builtins DIR] [--symbol FN]");
  if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(opts.name)) fail(`--name must be a C identifier: ${opts.name}`);
  opts.symbol ??= `${opts.name}_table`;
  if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(opts.symbol)) fail(`--symbol must be a C identifier: ${opts.symbol}`);
  return opts;
}

function walk(dir) {
  const out = [];
  for (const ent of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, ent.name);
    if (ent.isDirectory()) out.push(...walk(p));
    else if (ent.isFile() || (ent.isSymbolicLink() && statSync(p).isFile())) out.push(p);
  }
  return out;
}

export function hashSource(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

// Inline scripts of a page: <script> elements without src whose type is one a
// browser executes. Their text is hashed byte for byte as it stands in the
// file, which is what the browser hashes (script content is raw text).
const EXECUTABLE_TYPES = new Set(["", "text/javascript", "application/javascript", "module", "text/ecmascript", "application/ecmascript"]);

export function inlineScripts(html) {
  const found = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (let m; (m = re.exec(html)); ) {
    const attrs = m[1];
    if (/(^|\s)src\s*=/i.test(attrs)) continue;
    const t = /(?:^|\s)type\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+))/i.exec(attrs);
    const type = t ? (t[2] ?? t[3] ?? t[4] ?? "").trim().toLowerCase() : "";
    if (!EXECUTABLE_TYPES.has(type)) continue;
    found.push(m[2]);
  }
  return found;
}

function cString(s) {
  // Keys are URL paths; escape anything outside printable ASCII and the
  // characters that would end or bend a C string literal.
  let r = '"';
  for (const b of Buffer.from(s, "utf8")) {
    if (b === 0x22 || b === 0x5c) r += "\\" + String.fromCharCode(b);
    else if (b >= 0x20 && b < 0x7f && b !== 0x3f) r += String.fromCharCode(b);
    else r += "\\" + b.toString(8).padStart(3, "0");
  }
  return r + '"';
}

function compress(bytes) {
  return brotliCompressSync(bytes, {
    params: {
      [zc.BROTLI_PARAM_QUALITY]: zc.BROTLI_MAX_QUALITY,
      [zc.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

export function buildTable({ inDir, builtinsDir }) {
  const root = resolve(inDir);
  if (!existsSync(join(root, "index.html"))) fail(`${root}${sep}index.html is missing: build the web client first`);
  const files = walk(root)
    .map((p) => ({ key: "/" + relative(root, p).split(sep).join("/"), path: p }))
    .sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));

  const blocks = []; // {offset, csize, size}
  const blockByDigest = new Map();
  const chunks = [];
  let offset = 0;
  const addBlock = (bytes) => {
    const digest = createHash("sha256").update(bytes).digest("hex");
    const known = blockByDigest.get(digest);
    if (known !== undefined) return known;
    const c = compress(bytes);
    const block = { offset, csize: c.length, size: bytes.length };
    chunks.push(c);
    offset += c.length;
    blocks.push(block);
    blockByDigest.set(digest, blocks.length - 1);
    return blocks.length - 1;
  };

  const scriptHashes = new Set();
  const inlineHashes = [];
  const records = [];
  for (const f of files) {
    const bytes = readFileSync(f.path);
    const block = addBlock(bytes);
    let inlineFirst = inlineHashes.length;
    let inlineCount = 0;
    if (/\.m?js$/.test(f.key)) scriptHashes.add(hashSource(bytes));
    if (/\.html$/.test(f.key)) {
      for (const s of inlineScripts(bytes.toString("utf8"))) {
        inlineHashes.push(hashSource(Buffer.from(s, "utf8")));
        inlineCount++;
      }
    }
    if (inlineCount === 0) inlineFirst = 0;
    records.push({ key: f.key, block, inlineFirst, inlineCount });
  }

  const builtins = BUILTIN_SCRIPTS.map((name) => {
    const p = builtinsDir ? join(resolve(builtinsDir), name) : null;
    const bytes = p && existsSync(p) ? readFileSync(p) : Buffer.alloc(0);
    return { key: "/__tq/" + name, block: addBlock(bytes) };
  });

  return {
    records,
    builtins,
    blocks,
    blob: Buffer.concat(chunks),
    scriptHashes: [...scriptHashes].sort(),
    inlineHashes,
  };
}

function asmString(s) {
  return JSON.stringify(s).slice(1, -1).replace(/\\/g, "\\\\").replace(/"/g, '\\"');
}

export function renderCpp(t, { blobPath, symbol, name }) {
  const blobSym = `tq_assets_blob_${name}`;
  const rec = (r) => {
    const b = t.blocks[r.block];
    return `    {${cString(r.key)}, ${b.offset}u, ${b.csize}u, ${b.size}u, ${r.inlineFirst ?? 0}u, ${r.inlineCount ?? 0}u},`;
  };
  const list = (xs) => (xs.length ? xs.map((x) => `    ${cString(x)},`).join("\n") : '    ""');
  // Empty arrays are not valid C++; a placeholder element keeps the syntax
  // and the count says how many are real.
  return `// Generated by scripts/embed-assets.mjs; do not edit.
#include <cstddef>
#include <string_view>

#include "tq/assets/assets.h"

// The compressed bytes are pulled in by the assembler: far faster to build
// than a C++ array literal of the same size.
__asm__(
    ".pushsection .rodata\\n"
    ".balign 16\\n"
    ".global ${blobSym}\\n"
    ".hidden ${blobSym}\\n"
    ".type ${blobSym}, @object\\n"
    "${blobSym}:\\n"
    ".incbin \\"${asmString(blobPath)}\\"\\n"
    ".byte 0\\n"
    ".size ${blobSym}, . - ${blobSym}\\n"
    ".popsection\\n");

extern "C" const unsigned char ${blobSym}[];

namespace {

using namespace std::string_view_literals;

constexpr tq::assets::Record kRecords[] = {
${t.records.map(rec).join("\n")}
};

constexpr tq::assets::Record kBuiltins[] = {
${t.builtins.map(rec).join("\n")}
};

constexpr std::string_view kScriptHashes[] = {
${list(t.scriptHashes)}
};

constexpr std::string_view kInlineHashes[] = {
${list(t.inlineHashes)}
};

}  // namespace

namespace tq::assets {

const Table& ${symbol}() {
  static const Table table{
      kRecords,      ${t.records.length}u,
      kBuiltins,     ${t.builtins.length}u,
      ${blobSym},    ${t.blob.length}u,
      kScriptHashes, ${t.scriptHashes.length}u,
      kInlineHashes, ${t.inlineHashes.length}u,
  };
  return table;
}

}  // namespace tq::assets
`;
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const t = buildTable({ inDir: opts.in, builtinsDir: opts.builtins });
  const out = resolve(opts.out);
  mkdirSync(out, { recursive: true });
  const blobPath = join(out, `${opts.name}.bin`);
  writeFileSync(blobPath, t.blob);
  writeFileSync(join(out, `${opts.name}_table.cpp`), renderCpp(t, { blobPath, symbol: opts.symbol, name: opts.name }));
  const raw = t.blocks.reduce((n, b) => n + b.size, 0);
  process.stdout.write(
    `embed-assets: ${t.records.length} assets, ${t.blocks.length} data blocks, ${raw} -> ${t.blob.length} bytes, ` +
      `${t.scriptHashes.length} script hashes, ${t.inlineHashes.length} inline\n`,
  );
}

if (import.meta.url === `file://${process.argv[1]}` || process.argv[1]?.endsWith("embed-assets.mjs")) main();
