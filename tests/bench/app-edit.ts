// What one keystroke of an app costs in its size check, in a small file and in
// one near the stored-document limit: the whole state encoded at every edit
// (the old check, measured here as the baseline) against the running bound.
import * as Y from "yjs";
import { wouldOutgrow } from "../../src/shared/doc-size.ts";
import { MAX_E2EE_STORED_BYTES } from "../../src/shared/limits.ts";

const KEYS = 200;

function docOf(bytes: number): Y.Doc {
  const doc = new Y.Doc();
  const text = doc.getText("content");
  const line = "The quick brown fox jumps over the lazy dog. ".repeat(20) + "\n";
  let left = bytes;
  while (left > 0) {
    const chunk = line.repeat(Math.max(1, Math.min(1000, Math.floor(left / line.length))));
    text.insert(text.length, chunk);
    left -= chunk.length;
  }
  return doc;
}

function perKey(doc: Y.Doc, check: (doc: Y.Doc) => boolean): number {
  const text = doc.getText("content");
  const started = performance.now();
  for (let i = 0; i < KEYS; i++) {
    if (check(doc)) throw new Error("refused below the limit");
    text.insert(Math.floor(text.length / 2), "k");
  }
  return (performance.now() - started) / KEYS;
}

const whole = (doc: Y.Doc) => Y.encodeStateAsUpdate(doc).length + 1 > MAX_E2EE_STORED_BYTES;
const bound = (doc: Y.Doc) => wouldOutgrow(doc, 1, MAX_E2EE_STORED_BYTES);

console.log(`size check per keystroke, ${KEYS} keys each (ms)`);
console.log("file size     whole state   running bound   ratio");
for (const size of [1024, 1024 * 1024, 12 * 1024 * 1024]) {
  const a = perKey(docOf(size), whole);
  const b = perKey(docOf(size), bound);
  const label = size >= 1024 * 1024 ? `${size / 1024 / 1024} MiB` : `${size / 1024} KiB`;
  console.log(`${label.padEnd(12)}  ${a.toFixed(3).padStart(11)}   ${b.toFixed(3).padStart(13)}   ${(a / b).toFixed(1)}×`);
}
