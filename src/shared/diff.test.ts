import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { WRITE_CHUNK_CHARS, applyDiff, applyDiffChunked, diffRange } from './diff.ts';

function apply(oldText: string, newText: string): string {
  const r = diffRange(oldText, newText);
  return oldText.slice(0, r.start) + newText.slice(r.start, r.newEnd) + oldText.slice(r.oldEnd);
}

const hasLoneSurrogate = (s: string) => /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(s);

describe('diffRange', () => {
  it.each([
    ['insert in the middle', 'abcd', 'abXcd', { start: 2, oldEnd: 2, newEnd: 3 }],
    ['delete at the end', 'abcd', 'ab', { start: 2, oldEnd: 4, newEnd: 2 }],
    ['repeated letters', 'aa', 'a', { start: 1, oldEnd: 2, newEnd: 1 }],
    ['identical', 'same', 'same', { start: 4, oldEnd: 4, newEnd: 4 }],
    ['emoji sharing the high surrogate', '\u{1F600}', '\u{1F601}', { start: 0, oldEnd: 2, newEnd: 2 }],
    ['pair sharing the low surrogate', 'x\uD83D\uDE00y', 'x\uD83E\uDE00y', { start: 1, oldEnd: 3, newEnd: 3 }],
    ['into empty', '', 'hello', { start: 0, oldEnd: 0, newEnd: 5 }],
  ])('%s', (_name, a, b, range) => {
    expect(diffRange(a, b)).toEqual(range);
    expect(apply(a, b)).toBe(b);
  });

  it('never cuts a surrogate pair, across emoji-heavy edits', () => {
    const pool = ['\u{1F600}', '\u{1F601}', '\u{1F680}', '\u{10437}', '\u{1F600}a', 'a', 'b', ''];
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) % pool.length);
    for (let i = 0; i < 400; i++) {
      const a = Array.from({ length: 6 }, () => pool[rnd()]).join('');
      const b = Array.from({ length: 6 }, () => pool[rnd()]).join('');
      const r = diffRange(a, b);
      expect(hasLoneSurrogate(a.slice(r.start, r.oldEnd)), `${a} -> ${b}`).toBe(false);
      expect(hasLoneSurrogate(b.slice(r.start, r.newEnd)), `${a} -> ${b}`).toBe(false);
      expect(apply(a, b)).toBe(b);
    }
  });
});

describe('diffRange on long texts', () => {
  // Edits on and around the 1,024-unit scan blocks, with pairs straddling them.
  const base = ('ab\u{1F600}cd'.repeat(700) + 'tail').slice(0, 4100);
  it.each([0, 1, 1023, 1024, 1025, 2047, 2048, 3000, 4099])('edit at %d', (unit) => {
    // Replace the whole character at that unit, so the fixture itself stays well formed.
    const at = /[\uDC00-\uDFFF]/.test(base[unit]) ? unit - 1 : unit;
    const width = (base.codePointAt(at) ?? 0) > 0xffff ? 2 : 1;
    for (const insert of ['', 'Z', '\u{1F601}', 'x'.repeat(1500)]) {
      const b = base.slice(0, at) + insert + base.slice(at + width);
      expect(hasLoneSurrogate(b)).toBe(false);
      const r = diffRange(base, b);
      expect(apply(base, b)).toBe(b);
      expect(hasLoneSurrogate(base.slice(r.start, r.oldEnd))).toBe(false);
      expect(hasLoneSurrogate(b.slice(r.start, r.newEnd))).toBe(false);
      expect(r.oldEnd - r.start).toBeLessThanOrEqual(3);
    }
  });
});

describe('applying a diff to a Yjs text', () => {
  function tracked(initial: string) {
    const doc = new Y.Doc();
    const text = doc.getText('content');
    if (initial) text.insert(0, initial);
    const updates: Uint8Array[] = [];
    doc.on('update', (u: Uint8Array) => updates.push(u));
    return { doc, text, updates };
  }

  it('writes 300,000 units into an empty text in three insert transactions', () => {
    const { text, updates, doc } = tracked('');
    const inserts: number[] = [];
    text.observe((e) => {
      for (const d of e.changes.delta) if (d.insert) inserts.push((d.insert as string).length);
    });
    const big = 'x'.repeat(300_000);
    applyDiffChunked(text, '', big);
    expect(inserts).toEqual([WRITE_CHUNK_CHARS, WRITE_CHUNK_CHARS, 37_856]);
    expect(updates).toHaveLength(3);
    expect(doc.getText('content').toString()).toBe(big);
  });

  it('moves a slice end past a high surrogate so no update holds half a pair', () => {
    const { text } = tracked('');
    const big = 'a'.repeat(WRITE_CHUNK_CHARS - 1) + '\u{1F600}' + 'b';
    const inserts: string[] = [];
    text.observe((e) => {
      for (const d of e.changes.delta) if (d.insert) inserts.push(d.insert as string);
    });
    applyDiffChunked(text, '', big);
    expect(inserts.map((s) => s.length)).toEqual([WRITE_CHUNK_CHARS + 1, 1]);
    expect(text.toString()).toBe(big);
  });

  it('writing the same text again sends nothing', () => {
    const { text, updates } = tracked('hello');
    applyDiffChunked(text, 'hello', 'hello');
    applyDiff(text, 'hello', 'hello');
    expect(updates).toHaveLength(0);
  });

  it('replaces a range with one delete and the insert, carrying the origin', () => {
    const { text, doc } = tracked('hello world');
    const origins: unknown[] = [];
    doc.on('update', (_u: Uint8Array, origin: unknown) => origins.push(origin));
    applyDiffChunked(text, 'hello world', 'hello there', 'disk');
    expect(text.toString()).toBe('hello there');
    expect(origins).toEqual(['disk', 'disk']);
  });

  it('edits a detached text directly', () => {
    const doc = new Y.Doc();
    const text = new Y.Text('abc');
    applyDiffChunked(text, 'abc', 'abd');
    doc.getArray('a').insert(0, [text]);
    expect(text.toString()).toBe('abd');
  });
});
