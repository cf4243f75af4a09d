// Whether a change would make a document's whole state too large for one
// stored change, without encoding the whole state at every keystroke: each
// document keeps an upper bound (its state when first asked, plus every update
// since, which is never less than what the updates add to the state), and the
// exact size is measured only when that bound says the limit may be near.
import * as Y from "yjs";

const bounds = new WeakMap<Y.Doc, { bytes: number }>();

function boundOf(doc: Y.Doc): { bytes: number } {
  let b = bounds.get(doc);
  if (!b) {
    const tracked = { bytes: Y.encodeStateAsUpdate(doc).length };
    doc.on("update", (update: Uint8Array) => {
      tracked.bytes += update.length;
    });
    bounds.set(doc, tracked);
    b = tracked;
  }
  return b;
}

/** True when the document's state plus `growth` bytes would pass `max`. */
export function wouldOutgrow(doc: Y.Doc, growth: number, max: number): boolean {
  const b = boundOf(doc);
  if (b.bytes + growth <= max) return false;
  // The bound ran up (deletions and merged updates shrink the real state):
  // measure once and go on from the exact figure.
  b.bytes = Y.encodeStateAsUpdate(doc).length;
  return b.bytes + growth > max;
}
