// The smallest single-range edit between two texts, applied to a Yjs text in
// bounded transactions so that one large write never becomes one oversized
// update on the wire.

import type * as Y from 'yjs';

export const WRITE_CHUNK_CHARS = 131_072;

export interface EditRange {
  start: number;
  oldEnd: number;
  newEnd: number;
}

const SCAN_BLOCK = 1024;

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/** new = old with units [start, oldEnd) replaced by new's units [start, newEnd); pairs never split. */
export function diffRange(oldText: string, newText: string): EditRange {
  const max = Math.min(oldText.length, newText.length);
  let start = 0;
  // Skip equal blocks first: comparing slices is a native compare, far
  // faster on megabyte texts than a loop over single units.
  while (start + SCAN_BLOCK <= max && oldText.slice(start, start + SCAN_BLOCK) === newText.slice(start, start + SCAN_BLOCK)) {
    start += SCAN_BLOCK;
  }
  while (start < max && oldText.charCodeAt(start) === newText.charCodeAt(start)) start++;
  if (start > 0 && isHigh(oldText.charCodeAt(start - 1))) start--;
  let oldEnd = oldText.length;
  let newEnd = newText.length;
  while (
    oldEnd - SCAN_BLOCK >= start &&
    newEnd - SCAN_BLOCK >= start &&
    oldText.slice(oldEnd - SCAN_BLOCK, oldEnd) === newText.slice(newEnd - SCAN_BLOCK, newEnd)
  ) {
    oldEnd -= SCAN_BLOCK;
    newEnd -= SCAN_BLOCK;
  }
  while (oldEnd > start && newEnd > start && oldText.charCodeAt(oldEnd - 1) === newText.charCodeAt(newEnd - 1)) {
    oldEnd--;
    newEnd--;
  }
  if (oldEnd < oldText.length && isLow(oldText.charCodeAt(oldEnd))) {
    oldEnd++;
    newEnd++;
  }
  return { start, oldEnd, newEnd };
}

function inTransaction(ytext: Y.Text, origin: unknown, fn: () => void): void {
  const doc = ytext.doc;
  if (doc) doc.transact(fn, origin);
  else fn();
}

/** The edit as one delete and one insert, in one transaction. */
export function applyDiff(ytext: Y.Text, oldText: string, newText: string, origin?: unknown): void {
  if (oldText === newText) return;
  const { start, oldEnd, newEnd } = diffRange(oldText, newText);
  inTransaction(ytext, origin, () => {
    if (oldEnd > start) ytext.delete(start, oldEnd - start);
    if (newEnd > start) ytext.insert(start, newText.slice(start, newEnd));
  });
}

/** The edit as one delete and inserts of at most WRITE_CHUNK_CHARS units, each its own transaction. */
export function applyDiffChunked(ytext: Y.Text, oldText: string, newText: string, origin?: unknown): void {
  if (oldText === newText) return;
  const { start, oldEnd, newEnd } = diffRange(oldText, newText);
  if (oldEnd > start) inTransaction(ytext, origin, () => ytext.delete(start, oldEnd - start));
  let pos = start;
  while (pos < newEnd) {
    let end = Math.min(pos + WRITE_CHUNK_CHARS, newEnd);
    if (end < newEnd && isHigh(newText.charCodeAt(end - 1))) end++;
    const slice = newText.slice(pos, end);
    const at = pos;
    inTransaction(ytext, origin, () => ytext.insert(at, slice));
    pos = end;
  }
}
