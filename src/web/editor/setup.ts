// The extensions of the collaborative editor. Kept apart from the component
// so the binding can be put together, and tested, without React.

import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { Compartment, EditorState, type Extension } from '@codemirror/state';
import { EditorView, keymap, lineNumbers } from '@codemirror/view';
import { yCollab, ySyncAnnotation, yUndoManagerKeymap } from 'y-codemirror.next';
import * as Y from 'yjs';
import { MAX_TEXT_FILE_BYTES } from '../../shared/limits.ts';
import type { PresenceSource } from './file-awareness.ts';
import { TEXT_EDITOR_THEME } from './theme.ts';

export interface CollabEditorOptions {
  ytext: Y.Text;
  /** The presence the binding reads and writes cursors through (already narrowed to this file). */
  awareness: PresenceSource | null;
  readOnly?: boolean;
  /** Every transaction that changes the document, typed here or arriving from others. */
  onChange?(): void;
  /** Mod-s. */
  onSave?(): void;
  /** Where a language is put once it has loaded. */
  language?: Compartment;
  /** A change typed or pasted here that would take the text past the largest text file was not made. */
  onTooLarge?(bytes: number): void;
  /** The largest text in UTF-8 bytes (the largest text file unless a test says otherwise). */
  maxBytes?: number;
}

const utf8 = new TextEncoder();

/** UTF-8 bytes of a CodeMirror document, counted only when its length says it could be near `max`. */
function overLimit(doc: { length: number; toString(): string }, max: number): number | null {
  // A UTF-16 unit is at most three UTF-8 bytes.
  if (doc.length * 3 <= max) return null;
  const bytes = utf8.encode(doc.toString()).length;
  return bytes > max ? bytes : null;
}

/**
 * Refuses a change made in this editor that would take the text past the
 * largest text file: the service would refuse to store the file, and every
 * other device would find it empty. Changes that arrive from others pass.
 */
function sizeGuard(max: number, onTooLarge?: (bytes: number) => void): Extension {
  return EditorState.transactionFilter.of((tr) => {
    if (!tr.docChanged || tr.annotation(ySyncAnnotation) !== undefined) return tr;
    // A change that makes the text shorter is never refused: it is how a text past the limit gets back under it.
    if (tr.newDoc.length < tr.startState.doc.length) return tr;
    const bytes = overLimit(tr.newDoc, max);
    if (bytes === null) return tr;
    onTooLarge?.(bytes);
    return [];
  });
}

export interface CollabEditorParts {
  extensions: Extension[];
  /** Tracks only this editor's own changes; destroy it with the editor. */
  undoManager: Y.UndoManager | null;
}

export function collabExtensions(o: CollabEditorOptions): CollabEditorParts {
  const language = o.language?.of([]) ?? [];
  if (o.readOnly) {
    return {
      undoManager: null,
      extensions: [
        TEXT_EDITOR_THEME,
        lineNumbers(),
        yCollab(o.ytext, o.awareness, { undoManager: false }),
        EditorView.lineWrapping,
        EditorState.readOnly.of(true),
        EditorView.editable.of(false),
        language,
      ],
    };
  }
  const undoManager = new Y.UndoManager(o.ytext);
  return {
    undoManager,
    extensions: [
      TEXT_EDITOR_THEME,
      lineNumbers(),
      sizeGuard(o.maxBytes ?? MAX_TEXT_FILE_BYTES, o.onTooLarge),
      yCollab(o.ytext, o.awareness, { undoManager }),
      EditorView.lineWrapping,
      history(),
      keymap.of([
        // Undo and redo keys go to the shared document's undo manager, which
        // knows which changes were typed here. The editor's own history also
        // records changes that arrive from others, and undoing those would
        // take back another person's work.
        ...yUndoManagerKeymap,
        ...defaultKeymap,
        ...historyKeymap,
        {
          key: 'Mod-s',
          preventDefault: true,
          run: () => {
            o.onSave?.();
            return true;
          },
        },
      ]),
      EditorView.updateListener.of((u) => {
        if (u.docChanged) o.onChange?.();
      }),
      language,
    ],
  };
}

/** An editor over the text as it is now. */
export function createCollabEditor(parent: HTMLElement, o: CollabEditorOptions): { view: EditorView; undoManager: Y.UndoManager | null } {
  const { extensions, undoManager } = collabExtensions(o);
  const view = new EditorView({ parent, state: EditorState.create({ doc: o.ytext.toString(), extensions }) });
  return { view, undoManager };
}
