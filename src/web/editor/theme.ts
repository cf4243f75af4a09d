// How code and text look in CodeMirror, on the client's design tokens so both
// editors follow the theme, light or dark, without a rebuild.

import { HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { EditorView } from '@codemirror/view';
import { tags as t } from '@lezer/highlight';

/** The collaborative text editor of workspace files. */
export const TEXT_EDITOR_THEME = EditorView.theme({
  '&': { height: '100%', fontSize: 'var(--tq-fz-mono)', fontFamily: 'var(--tq-mono)', backgroundColor: 'transparent' },
  '.cm-scroller': { fontFamily: 'var(--tq-mono)' },
  '.cm-content': { padding: '16px', lineHeight: '1.65', caretColor: 'var(--tq-fg)' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--tq-fg)' },
  '.cm-gutters': {
    backgroundColor: 'transparent',
    borderRight: '1px solid var(--tq-divider)',
    color: 'var(--tq-fg-4)',
    fontFamily: 'var(--tq-mono)',
    fontSize: 'var(--tq-fz-mono)',
    minWidth: '3em',
  },
  '.cm-gutterElement': { padding: '0 8px' },
  '.cm-activeLine': { backgroundColor: 'transparent' },
  '.cm-activeLineGutter': { backgroundColor: 'transparent', color: 'var(--tq-fg-3)' },
  // As specific as the editor's own focused rule, or that one wins.
  '.cm-selectionBackground, &.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-content ::selection': { backgroundColor: 'var(--tq-bg-sel)' },
  '&.cm-focused': { outline: 'none' },
  '.cm-ySelectionInfo': {
    fontSize: 'var(--tq-fz-meta)',
    fontFamily: 'var(--tq-sans)',
    padding: '1px 4px',
    borderRadius: '3px',
    opacity: '0.9',
  },
});

/** The compact code editor of the app build page. */
export const EDITOR_THEME = EditorView.theme({
  '&': { height: '100%', fontSize: '12px', backgroundColor: 'var(--tq-bg-elev)', color: 'var(--tq-fg)' },
  '.cm-scroller': { fontFamily: 'var(--tq-mono), ui-monospace, SFMono-Regular, Menlo, monospace', lineHeight: '1.6' },
  '.cm-content': { padding: '10px 0' },
  '.cm-gutters': { backgroundColor: 'transparent', border: 'none', color: 'var(--tq-fg-4)', paddingRight: '6px' },
  '.cm-activeLine': { backgroundColor: 'var(--tq-bg-hover)' },
  '.cm-activeLineGutter': { backgroundColor: 'transparent', color: 'var(--tq-fg-3)' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--tq-fg)' },
  '&.cm-focused': { outline: 'none' },
  // As specific as the editor's own focused rule, or that one wins.
  '.cm-selectionBackground, &.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-content ::selection': { backgroundColor: 'var(--tq-accent-soft)' },
});

export const EDITOR_HIGHLIGHT_STYLE = HighlightStyle.define([
  { tag: [t.comment, t.lineComment, t.blockComment], color: 'var(--tq-fg-4)', fontStyle: 'italic' },
  { tag: [t.keyword, t.controlKeyword, t.moduleKeyword, t.definitionKeyword], color: 'var(--tq-accent)' },
  { tag: [t.string, t.special(t.string), t.regexp], color: 'var(--tq-ok)' },
  { tag: [t.number, t.bool, t.null, t.atom], color: 'var(--tq-warn)' },
  { tag: [t.tagName, t.angleBracket], color: 'var(--tq-accent)' },
  { tag: [t.attributeName, t.propertyName], color: 'var(--tq-fg-2)' },
  { tag: [t.function(t.variableName), t.function(t.propertyName)], color: 'var(--tq-fg)' },
  { tag: [t.typeName, t.className, t.namespace], color: 'var(--tq-fg-2)' },
  { tag: [t.operator, t.punctuation, t.separator, t.bracket], color: 'var(--tq-fg-3)' },
  { tag: [t.heading, t.strong], color: 'var(--tq-fg)', fontWeight: '600' },
  { tag: t.emphasis, fontStyle: 'italic' },
  { tag: [t.link, t.url], color: 'var(--tq-accent)', textDecoration: 'underline' },
  { tag: t.invalid, color: 'var(--tq-err)' },
]);

/** The syntax colours as an editor extension. */
export const EDITOR_HIGHLIGHT = syntaxHighlighting(EDITOR_HIGHLIGHT_STYLE);
