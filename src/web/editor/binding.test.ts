// @vitest-environment jsdom
import type { EditorView } from '@codemirror/view';
import { afterEach, describe, expect, it } from 'vitest';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';
import { createCollabEditor } from './setup.ts';

const REMOTE = 'remote';
const made: { view: EditorView; undoManager: Y.UndoManager | null }[] = [];
afterEach(() => {
  for (const m of made.splice(0)) {
    m.view.destroy();
    m.undoManager?.destroy();
  }
  document.body.innerHTML = '';
});

/** Two file documents that pass every update to each other, as the sync client would. */
function wiredDocs() {
  const a = new Y.Doc();
  const b = new Y.Doc();
  a.on('update', (u: Uint8Array, origin: unknown) => origin !== REMOTE && Y.applyUpdate(b, u, REMOTE));
  b.on('update', (u: Uint8Array, origin: unknown) => origin !== REMOTE && Y.applyUpdate(a, u, REMOTE));
  return [a, b] as const;
}

/** The presence of one file on two devices, relaying to each other. */
function wiredPresence() {
  const a = new awarenessProtocol.Awareness(new Y.Doc());
  const b = new awarenessProtocol.Awareness(new Y.Doc());
  const relay = (from: awarenessProtocol.Awareness, to: awarenessProtocol.Awareness) =>
    from.on('update', ({ added, updated, removed }: any, origin: unknown) => {
      if (origin === REMOTE) return;
      const changed = [...added, ...updated, ...removed];
      awarenessProtocol.applyAwarenessUpdate(to, awarenessProtocol.encodeAwarenessUpdate(from, changed), REMOTE);
    });
  relay(a, b);
  relay(b, a);
  return [a, b] as const;
}

function editor(ytext: Y.Text, awareness: awarenessProtocol.Awareness | null = null, readOnly = false) {
  const parent = document.createElement('div');
  document.body.appendChild(parent);
  const m = createCollabEditor(parent, { ytext, awareness, readOnly });
  made.push(m);
  return m.view;
}

function type(view: EditorView, at: number, text: string) {
  view.dispatch({ changes: { from: at, insert: text }, userEvent: 'input.type' });
}

function press(view: EditorView, key: string, opts: KeyboardEventInit = {}) {
  view.contentDOM.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey: true, bubbles: true, cancelable: true, ...opts }));
}

const text = (v: EditorView) => v.state.doc.toString();

describe('the largest text in the editor', () => {
  const MAX = 30;
  function guarded(ytext: Y.Text) {
    const parent = document.createElement('div');
    document.body.appendChild(parent);
    const refusals: number[] = [];
    const m = createCollabEditor(parent, { ytext, awareness: null, maxBytes: MAX, onTooLarge: (b) => refusals.push(b) });
    made.push(m);
    return { view: m.view, refusals };
  }

  // [name, the text first, what is typed, where, what the text is afterwards, the refused size]
  const rows: [string, string, string, number, string, number | null][] = [
    ['up to the limit', 'a'.repeat(20), 'b'.repeat(10), 20, 'a'.repeat(20) + 'b'.repeat(10), null],
    ['one byte past it', 'a'.repeat(20), 'b'.repeat(11), 20, 'a'.repeat(20), 31],
    ['past it in bytes, not in units', 'a'.repeat(20), '\u00e9'.repeat(6), 0, 'a'.repeat(20), 32],
  ];
  it.each(rows)('a paste %s', (_name, first, typed, at, after, refused) => {
    const doc = new Y.Doc();
    doc.getText('content').insert(0, first);
    const { view, refusals } = guarded(doc.getText('content'));
    type(view, at, typed);
    expect([text(view), doc.getText('content').toString(), refusals]).toEqual([after, after, refused === null ? [] : [refused]]);
  });

  it('a deletion of a text that arrived past the limit is still made, and changes from others still arrive', () => {
    const [da, db] = wiredDocs();
    const { view, refusals } = guarded(da.getText('content'));
    db.getText('content').insert(0, 'x'.repeat(40));
    expect(text(view)).toBe('x'.repeat(40));
    view.dispatch({ changes: { from: 0, to: 5 }, userEvent: 'delete' });
    expect([text(view), db.getText('content').length, refusals]).toEqual(['x'.repeat(35), 35, []]);
  });
});

describe('collaborative binding', () => {
  it('text typed in one editor appears in the other and in both documents', () => {
    const [da, db] = wiredDocs();
    const va = editor(da.getText('content'));
    const vb = editor(db.getText('content'));
    type(va, 0, 'Hello');
    type(vb, 5, ' world');
    expect([text(va), text(vb), da.getText('content').toString(), db.getText('content').toString()]).toEqual(Array(4).fill('Hello world'));
  });

  it('an editor opens on the text already in the document', () => {
    const [da] = wiredDocs();
    da.getText('content').insert(0, 'existing');
    expect(text(editor(da.getText('content')))).toBe('existing');
  });

  it('undo takes back only what was typed here, redo puts it back', () => {
    const [da, db] = wiredDocs();
    const va = editor(da.getText('content'));
    const vb = editor(db.getText('content'));
    type(va, 0, 'mine ');
    type(vb, 5, 'theirs');
    expect(text(va)).toBe('mine theirs');

    press(va, 'z');
    expect([text(va), text(vb)]).toEqual(['theirs', 'theirs']);
    press(va, 'y');
    expect(text(vb)).toBe('mine theirs');
    press(vb, 'z');
    expect([text(va), text(vb)]).toEqual(['mine ', 'mine ']);
    // Nothing of this editor's own is left to undo: the other person's text stays.
    press(va, 'z');
    press(va, 'z');
    expect(text(vb)).toBe('');
  });

  it('undo in an editor that typed nothing changes nothing', () => {
    const [da, db] = wiredDocs();
    const va = editor(da.getText('content'));
    const vb = editor(db.getText('content'));
    type(va, 0, 'only theirs');
    press(vb, 'z');
    expect([text(va), text(vb)]).toEqual(['only theirs', 'only theirs']);
  });

  it('a read-only editor shows remote edits and takes no typing', () => {
    const [da, db] = wiredDocs();
    const ro = editor(db.getText('content'), null, true);
    const va = editor(da.getText('content'));
    type(va, 0, 'from afar');
    expect(text(ro)).toBe('from afar');
    expect(ro.state.readOnly).toBe(true);
    expect(ro.contentDOM.getAttribute('contenteditable')).toBe('false');
  });
});

describe('cursors in the file presence', () => {
  it('two editors of one file each draw the other\'s cursor under the other\'s name, and only while they are there', () => {
    const [da, db] = wiredDocs();
    const [pa, pb] = wiredPresence();
    pa.setLocalStateField('user', { name: 'Ann', color: '#a00', colorLight: '#a003' });
    pb.setLocalStateField('user', { name: 'Bob', color: '#00a', colorLight: '#00a3' });
    const va = editor(da.getText('content'), pa);
    const vb = editor(db.getText('content'), pb);
    type(va, 0, 'shared text');
    // The binding publishes the cursor of a focused editor only.
    va.focus();
    va.dispatch({ selection: { anchor: 3 } });
    vb.focus();
    vb.dispatch({ selection: { anchor: 6 } });
    const names = (v: EditorView) => [...v.dom.querySelectorAll('.cm-ySelectionInfo')].map((e) => e.textContent);
    expect([names(va), names(vb)]).toEqual([['Bob'], ['Ann']]);
    expect(pa.getStates().get(pb.clientID)?.cursor).toBeTruthy();

    // Bob leaves the file: his presence in it goes, and Ann no longer draws his cursor.
    pb.setLocalState(null);
    va.dispatch({ selection: { anchor: 4 } });
    expect(names(va)).toEqual([]);
  });
});
