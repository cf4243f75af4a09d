import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { concurrentLineBreaks } from './concurrent-lines.ts';

/** A base text known to both, then each client's edit made apart; `here` is the client whose edit the service lacks. */
function merged(base: string, edits: { client: number; edit: (t: Y.Text) => void }[], here: number) {
  const origin = new Y.Doc();
  origin.clientID = 1;
  origin.getText('content').insert(0, base);
  const baseState = Y.encodeStateAsUpdate(origin);
  const docs = edits.map(({ client, edit }) => {
    const d = new Y.Doc();
    d.clientID = client;
    Y.applyUpdate(d, baseState);
    edit(d.getText('content'));
    return d;
  });
  const doc = new Y.Doc();
  doc.clientID = 99;
  for (const d of docs) Y.applyUpdate(doc, Y.encodeStateAsUpdate(d));
  // The service holds the base and every edit but this device's own.
  const held = new Map<number, number>([[1, base.length]]);
  for (const d of docs) if (d.clientID !== here) held.set(d.clientID, Y.decodeStateVector(Y.encodeStateVector(d)).get(d.clientID) ?? 0);
  const text = doc.getText('content');
  return { text, held };
}

const end = (s: string) => (t: Y.Text) => t.insert(t.length, s);
const at = (i: number, s: string) => (t: Y.Text) => t.insert(i, s);

describe('line breaks between runs typed apart at the same place', () => {
  it.each([
    // [what, base, edit of client 2, edit of client 3, client here, text after the breaks]
    ['at the end, the other run first', 'one\n', end('xx'), end('yy'), 3, 'one\nxx\nyy'],
    ['at the end, this run first', 'one\n', end('xx'), end('yy'), 2, 'one\nxx\nyy'],
    ['at the start of the text', '\nrest', at(0, 'xx'), at(0, 'yy'), 3, 'xx\nyy\nrest'],
    ['on an empty line in the middle', 'a\n\nb', at(2, 'xx'), at(2, 'yy'), 2, 'a\nxx\nyy\nb'],
    ['the other run ends its line', 'one\n', end('xx\n'), end('yy'), 3, 'one\nxx\nyy'],
    ['this run ends its line', 'one\n', end('xx'), end('yy\n'), 3, 'one\nxx\nyy\n'],
    ['inside a line', 'line one', at(4, 'X'), at(4, 'Y'), 3, 'lineXY one'],
    ['at the end of a line without its break', 'one', end('xx'), end('yy'), 3, 'onexxyy'],
    ['nothing typed elsewhere', 'one\n', end(''), end('yy'), 3, 'one\nyy'],
  ] as const)('%s', (_n, base, e2, e3, here, want) => {
    const { text, held } = merged(base, [{ client: 2, edit: e2 }, { client: 3, edit: e3 }], here);
    for (const i of concurrentLineBreaks(text, held)) text.insert(i, '\n');
    expect(text.toString()).toBe(want);
  });

  it('adds nothing once the service holds this run, nor a second time', () => {
    const { text, held } = merged('one\n', [{ client: 2, edit: end('xx') }, { client: 3, edit: end('yy') }], 3);
    expect(concurrentLineBreaks(text, new Map([...held, [3, 2]]))).toEqual([]);
    for (const i of concurrentLineBreaks(text, held)) text.insert(i, '\n');
    expect(concurrentLineBreaks(text, held)).toEqual([]);
  });

  it('adds nothing when the place it was typed at is gone', () => {
    const { text, held } = merged('one\n', [{ client: 2, edit: end('xx') }, { client: 3, edit: end('yy') }], 3);
    text.doc!.clientID = 98;
    text.delete(3, 1);
    expect(concurrentLineBreaks(text, new Map([...held, [98, 1]]))).toEqual([]);
  });
});
