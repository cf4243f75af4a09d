// One file of a draft in the code editor: a plain CodeMirror view over a
// string (the draft is not a shared document; it is written back whole).

import { defaultKeymap, history, historyKeymap, indentLess, indentMore } from '@codemirror/commands';
import { Compartment, EditorState } from '@codemirror/state';
import { EditorView, keymap, lineNumbers, placeholder as placeholderExt } from '@codemirror/view';
import { useEffect, useRef } from 'react';
import { languageForPath } from '../editor/languages.ts';
import { EDITOR_HIGHLIGHT, TEXT_EDITOR_THEME } from '../editor/theme.ts';

export interface CodeEditorPaneProps {
  path: string;
  value: string;
  onChange(text: string): void;
  placeholder?: string;
  readOnly?: boolean;
}

export function CodeEditorPane({ path, value, onChange, placeholder, readOnly = false }: CodeEditorPaneProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const change = useRef(onChange);
  change.current = onChange;
  const initial = useRef(value);
  initial.current = value;

  useEffect(() => {
    if (!host.current) return;
    const language = new Compartment();
    const v = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: initial.current,
        extensions: [
          TEXT_EDITOR_THEME,
          EDITOR_HIGHLIGHT,
          lineNumbers(),
          history(),
          keymap.of([{ key: 'Tab', run: indentMore, shift: indentLess }, ...defaultKeymap, ...historyKeymap]),
          EditorView.lineWrapping,
          language.of([]),
          placeholder ? placeholderExt(placeholder) : [],
          EditorState.readOnly.of(readOnly),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) change.current(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    let live = true;
    languageForPath(path).then(
      (support) => {
        if (live && support) v.dispatch({ effects: language.reconfigure(support) });
      },
      () => {},
    );
    return () => {
      live = false;
      v.destroy();
      view.current = null;
    };
    // The view is built anew for another file; the other inputs are read live.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, readOnly]);

  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== value) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [value]);

  return <div ref={host} className="tq-code-pane" data-code-path={path} />;
}
