// The collaborative editor of one text file. Typing goes straight into the
// file's shared text through the binding; saving, after a pause, only brings
// the file's metadata up to date. The file document belongs to the workspace
// view, which subscribes and releases it.

import { Compartment } from '@codemirror/state';
import type { EditorView } from '@codemirror/view';
import { useEffect, useRef, useState, type MouseEvent } from 'react';
import type * as Y from 'yjs';
import { byteLength } from '../../shared/format.ts';
import { textTooLargeProblem } from '../../shared/limits.ts';
import { renderMarkdown } from '../docs/render-markdown.ts';
import { useWorkspaceFiles } from '../workspace/context.tsx';
import { Autosave, type SaveStatus } from './autosave.ts';
import type { PresenceSource, PresenceUser } from './file-awareness.ts';
import { isMarkdownPath, markdownSupport } from './languages.ts';
import { createCollabEditor } from './setup.ts';
import { EDITOR_HIGHLIGHT } from './theme.ts';

export const SIZE_REPORT_DELAY_MS = 250;
/** How long the notice of a change refused for the text's size stays. */
export const REFUSED_NOTICE_MS = 8_000;

export interface TextEditorProps {
  path: string;
  ytext: Y.Text;
  /**
   * The file's own presence, sealed like its content: cursors and selections
   * go there, never into the workspace presence, which the service can read.
   */
  awareness: PresenceSource | null;
  /** Who this person is to the others in the file (the name and colours of their cursor). */
  presenceUser?: PresenceUser | null;
  onSaved?(): void;
  onSaveStatusChange?(status: SaveStatus): void;
  onSizeChange?(bytes: number): void;
  preview?: boolean;
  readOnly?: boolean;
  /**
   * Whether the path still names a file of the workspace. A save writes by
   * path, so one that comes due after the file was deleted or renamed away
   * (the emptying of a delete reaches the editor as a change) would make it
   * anew, empty.
   */
  exists?(): boolean;
}

export function TextEditor({ path, ytext, awareness, presenceUser, onSaved, onSaveStatusChange, onSizeChange, preview = false, readOnly = false, exists }: TextEditorProps) {
  const files = useWorkspaceFiles();
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);

  // Callers pass fresh closures each render; the editor keeps the latest.
  const latest = useRef({ files, onSaved, onSaveStatusChange, onSizeChange, exists });
  latest.current = { files, onSaved, onSaveStatusChange, onSizeChange, exists };

  // One save schedule for the component's life, so the status carries on
  // when the editor is rebuilt.
  const autosave = useRef<Autosave | null>(null);
  autosave.current ??= new Autosave({
    onStatus: (s) => latest.current.onSaveStatusChange?.(s),
    onSaved: () => latest.current.onSaved?.(),
  });

  const markdown = isMarkdownPath(path);

  // A change refused for the size of the text says so for a while, then goes.
  const [refused, setRefused] = useState<string | null>(null);
  useEffect(() => {
    if (!refused) return;
    const t = setTimeout(() => setRefused(null), REFUSED_NOTICE_MS);
    return () => clearTimeout(t);
  }, [refused]);

  useEffect(() => {
    const parent = host.current;
    if (!parent) return;
    // A document the sync client closed under the editor (its file moved
    // away from this path) is no longer what the path holds: writing its text
    // by path would overwrite the other file that now stands there.
    const save = () =>
      ytext.doc?.isDestroyed || latest.current.exists?.() === false ? Promise.resolve() : latest.current.files.writeFile(path, ytext.toString());
    const a = autosave.current!;
    const language = new Compartment();
    const made = createCollabEditor(parent, {
      ytext,
      awareness,
      readOnly,
      language,
      onChange: () => a.change(save),
      onSave: () => void a.saveNow(save),
      onTooLarge: (bytes) => setRefused(textTooLargeProblem(path, bytes)),
    });
    view.current = made.view;

    let live = true;
    if (markdown) {
      markdownSupport().then(
        (support) => {
          if (live) made.view.dispatch({ effects: language.reconfigure([support, EDITOR_HIGHLIGHT]) });
        },
        (err) => console.warn('[files] Markdown highlighting did not load', err),
      );
    }
    return () => {
      live = false;
      // Leaving with a save pending saves this file now, not later under
      // whatever the editor shows next.
      void a.flush();
      made.view.destroy();
      made.undoManager?.destroy();
      if (view.current === made.view) view.current = null;
      // Leaving the file leaves its presence: the others stop drawing this cursor.
      awareness?.setLocalState(null);
    };
  }, [ytext, markdown, awareness, path, readOnly]);

  // The name and colours follow the account without rebuilding the editor.
  const userKey = presenceUser ? JSON.stringify(presenceUser) : null;
  useEffect(() => {
    // A presence this client left before (set to null) takes no single field: it is set whole again.
    if (awareness && userKey) awareness.setLocalState({ ...(awareness.getLocalState() ?? {}), user: JSON.parse(userKey) });
  }, [awareness, userKey, ytext, path, readOnly, markdown]);

  // The size follows every change of the text, whoever made it.
  useEffect(() => {
    latest.current.onSizeChange?.(byteLength(ytext.toString()));
    let timer: ReturnType<typeof setTimeout> | null = null;
    const observer = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        latest.current.onSizeChange?.(byteLength(ytext.toString()));
      }, SIZE_REPORT_DELAY_MS);
    };
    ytext.observe(observer);
    return () => {
      ytext.unobserve(observer);
      // A change still waiting to be reported is reported now: the file
      // header keeps showing the last size while the history view replaces
      // the editor.
      if (timer) {
        clearTimeout(timer);
        latest.current.onSizeChange?.(byteLength(ytext.toString()));
      }
    };
  }, [ytext]);

  const showPreview = preview && markdown;
  useEffect(() => {
    // Hidden while the preview showed, the editor measured nothing.
    if (!showPreview) view.current?.requestMeasure();
  }, [showPreview]);

  const onMouseDown = (e: MouseEvent) => {
    const v = view.current;
    if (!v || v.contentDOM.contains(e.target as Node)) return;
    e.preventDefault();
    v.focus();
    v.dispatch({ selection: { anchor: v.state.doc.length } });
  };

  return (
    <div style={{ height: '100%', minHeight: 0, display: 'flex', flexDirection: 'column' }}>
      {refused ? (
        <p className="tq-shared-error" role="alert" style={{ margin: '4px 12px' }}>
          {refused}
        </p>
      ) : null}
      {showPreview && <PreviewOf ytext={ytext} />}
      <div
        ref={host}
        data-testid="text-editor"
        onMouseDown={onMouseDown}
        style={{ flex: 1, minHeight: 0, overflow: 'auto', cursor: 'text', display: showPreview ? 'none' : 'block' }}
      />
    </div>
  );
}

function PreviewOf({ ytext }: { ytext: Y.Text }) {
  const [content, setContent] = useState(() => ytext.toString());
  useEffect(() => {
    setContent(ytext.toString());
    const observer = () => setContent(ytext.toString());
    ytext.observe(observer);
    return () => ytext.unobserve(observer);
  }, [ytext]);
  return <MarkdownPreview content={content} />;
}

export function MarkdownPreview({ content }: { content: string }) {
  return (
    <div
      className="tq-prose"
      data-testid="markdown-preview"
      style={{ flex: 1, minHeight: 0, overflow: 'auto', padding: '16px 24px', font: 'var(--tq-fz-ui) var(--tq-sans)', color: 'var(--tq-fg)' }}
      // renderMarkdown sanitises: the text is anyone's in the workspace.
      dangerouslySetInnerHTML={{ __html: renderMarkdown(content) }}
    />
  );
}
