import { describe, expect, it } from 'vitest';
import { addRanges, coversRanges, normalise, unionRanges, type Ranges } from './known-state.ts';

/** The clocks a set of ranges holds, one by one: the plain model the ranges must agree with. */
function clocks(r: Ranges): Set<string> {
  const out = new Set<string>();
  for (const [c, list] of r) for (const [a, b] of list) for (let k = a; k < b; k++) out.add(`${c}:${k}`);
  return out;
}

/** Sorted, apart (not even touching) and non-empty: the form every list keeps. */
function wellFormed(r: Ranges): boolean {
  for (const list of r.values()) {
    for (let i = 0; i < list.length; i++) {
      if (list[i][1] <= list[i][0]) return false;
      if (i > 0 && list[i][0] <= list[i - 1][1]) return false;
    }
  }
  return true;
}

function rng(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

function randomRanges(next: () => number, count: number): Ranges {
  const out: Ranges = new Map();
  for (let i = 0; i < count; i++) {
    const c = Math.floor(next() * 3);
    const a = Math.floor(next() * 60);
    out.set(c, normalise([...(out.get(c) ?? []), [a, a + Math.floor(next() * 6)]]));
  }
  return out;
}

const copy = (r: Ranges): Ranges => new Map([...r].map(([c, list]) => [c, list.map(([a, b]) => [a, b] as [number, number])]));

describe('deleted clock ranges', () => {
  it.each([
    ['after the last', [[0, 2]], [5, 6], [[0, 2], [5, 6]]],
    ['before the first', [[5, 6]], [0, 2], [[0, 2], [5, 6]]],
    ['touching one, joined', [[0, 2]], [2, 4], [[0, 2 + 2]]],
    ['bridging two', [[0, 2], [4, 6]], [2, 4], [[0, 6]]],
    ['over several', [[1, 2], [3, 4], [5, 6]], [0, 10], [[0, 10]]],
    ['inside one: nothing changes', [[0, 10]], [3, 4], [[0, 10]]],
    ['empty: nothing changes', [[0, 2]], [7, 7], [[0, 2]]],
  ] as [string, [number, number][], [number, number], [number, number][]][])('a range added %s', (_name, have, range, want) => {
    const into: Ranges = new Map([[1, have.map(([a, b]) => [a, b] as [number, number])]]);
    const changed = addRanges(into, new Map([[1, [range]]]));
    expect(into.get(1)).toEqual(want);
    expect(changed).toBe(JSON.stringify(have) !== JSON.stringify(want));
  });

  it('adds, joins and covers as the clocks they hold do, over many random sets', () => {
    const next = rng(7);
    for (let round = 0; round < 300; round++) {
      const a = randomRanges(next, Math.floor(next() * 8));
      const b = randomRanges(next, Math.floor(next() * 8));
      const aBefore = copy(a);
      const bBefore = copy(b);
      const union = unionRanges(a, b);
      expect(clocks(union)).toEqual(new Set([...clocks(a), ...clocks(b)]));
      expect(wellFormed(union)).toBe(true);
      // A union leaves both sides as they were, though it shares their pairs.
      expect([a, b]).toEqual([aBefore, bBefore]);
      const covered = [...clocks(b)].every((k) => clocks(a).has(k));
      expect(coversRanges(a, b)).toBe(covered);
      const into = copy(a);
      expect(addRanges(into, b)).toBe(!covered);
      expect(into).toEqual(union);
      expect(coversRanges(into, b) && coversRanges(into, a)).toBe(true);
    }
  });
});
