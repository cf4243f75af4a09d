// What the service is known to hold of a document: the clocks of every
// client it stored and the deletions it stored, kept as plain ranges (a Yjs
// delete set may be merged in place by Yjs later), with their stored forms.

import * as Y from 'yjs';

/** Deleted clock ranges per client: sorted, merged [start, end) pairs. */
export type Ranges = Map<number, [number, number][]>;

/**
 * A document state the service is known to hold: what it acknowledged of
 * this client's frames and what it delivered from others.
 */
export interface Known {
  sv: Map<number, number>;
  ds: Ranges;
}

export function normalise(list: [number, number][]): [number, number][] {
  const sorted = list.filter(([a, b]) => b > a).sort((x, y) => x[0] - y[0]);
  const out: [number, number][] = [];
  for (const [a, b] of sorted) {
    const last = out[out.length - 1];
    if (last && a <= last[1]) last[1] = Math.max(last[1], b);
    else out.push([a, b]);
  }
  return out;
}

/** A copy of a Yjs delete set (whose items Yjs itself may merge in place later). */
export function rangesOf(ds: { clients: Map<number, { clock: number; len: number }[]> }): Ranges {
  const out: Ranges = new Map();
  ds.clients.forEach((items, client) => {
    const list = normalise(items.map((i) => [i.clock, i.clock + i.len] as [number, number]));
    if (list.length) out.set(client, list);
  });
  return out;
}

export function unionRanges(a: Ranges, b: Ranges): Ranges {
  const out: Ranges = new Map();
  for (const [c, list] of a) out.set(c, list.slice());
  addRanges(out, b);
  return out;
}

/** The index of the first range of `list` that ends at or after `at`. */
function firstEndingFrom(list: [number, number][], at: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid][1] < at) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * Adds the ranges of `add` to `into` in place; true when `into` changed.
 * The workspace document gathers a deletion for nearly every file (its
 * size written over), and each change that arrives adds a few: found by
 * bisection and spliced in, where a copy of every range for each change
 * made the work and the garbage grow with the square of the files. The
 * pairs already in `into` are replaced, never changed, so a list copied
 * from it may share them.
 */
export function addRanges(into: Ranges, add: Ranges): boolean {
  let changed = false;
  for (const [c, list] of add) {
    let have = into.get(c);
    for (const [a, b] of list) {
      if (b <= a) continue;
      if (!have) {
        have = [];
        into.set(c, have);
      }
      const i = firstEndingFrom(have, a);
      let j = i;
      let lo = a;
      let hi = b;
      // Every range that overlaps or touches [a, b) becomes one.
      while (j < have.length && have[j][0] <= b) {
        lo = Math.min(lo, have[j][0]);
        hi = Math.max(hi, have[j][1]);
        j++;
      }
      if (j === i + 1 && have[i][0] === lo && have[i][1] === hi) continue;
      have.splice(i, j - i, [lo, hi]);
      changed = true;
    }
  }
  return changed;
}

/** Whether every range of `inner` lies inside `outer`. */
export function coversRanges(outer: Ranges, inner: Ranges): boolean {
  for (const [c, list] of inner) {
    const have = outer.get(c) ?? [];
    for (const [a, b] of list) {
      // The ranges are sorted and apart: only the first that ends at or after b can hold [a, b).
      const i = firstEndingFrom(have, b);
      if (i === have.length || have[i][0] > a) return false;
    }
  }
  return true;
}

export function encodeRanges(r: Ranges): number[] {
  const flat: number[] = [];
  for (const [c, list] of r) for (const [a, b] of list) flat.push(c, a, b - a);
  return flat;
}

export function decodeRanges(v: unknown): Ranges {
  const out: Ranges = new Map();
  if (!Array.isArray(v)) return out;
  for (let i = 0; i + 2 < v.length; i += 3) {
    const [c, a, len] = [v[i], v[i + 1], v[i + 2]];
    if (![c, a, len].every((n) => typeof n === 'number' && Number.isSafeInteger(n) && n >= 0)) return new Map();
    const list = out.get(c) ?? [];
    list.push([a, a + len]);
    out.set(c, list);
  }
  for (const [c, list] of out) out.set(c, normalise(list));
  return out;
}

export function maxSv(a: Map<number, number>, b: Map<number, number>): Map<number, number> {
  const out = new Map(a);
  for (const [c, clock] of b) if (clock > (out.get(c) ?? 0)) out.set(c, clock);
  return out;
}

export function decodeSv(v: unknown): Map<number, number> {
  const bytes = asBytes(v);
  if (!bytes) return new Map();
  try {
    return Y.decodeStateVector(bytes);
  } catch {
    return new Map();
  }
}

/** The whole current state of a document, as a Known. */
export function fullState(doc: Y.Doc): Known {
  return { sv: Y.decodeStateVector(Y.encodeStateVector(doc)), ds: rangesOf(Y.createDeleteSetFromStructStore(doc.store)) };
}

export function asBuffer(sv: Uint8Array): ArrayBuffer {
  return sv.slice().buffer as ArrayBuffer;
}

export function asBytes(v: unknown): Uint8Array | null {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  return null;
}
