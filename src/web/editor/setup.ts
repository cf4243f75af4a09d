// The extensions of the collaborative editor. Kept apart from the component
// so the binding can be put together, and tested, without React.

import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { Compartment, EditorState, type Extension } from '@codemirror/state';
import { EditorView, keymap, lineNumbers } from '@codemirror/view';
import { yCollab, yUndoManagerKeymap } from 'y-codemirror.next';
import * as Y from 'yjs';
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
