// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { language } from '@codemirror/language';
import { EditorView } from '@codemirror/view';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';
import { EMPTY_WORKSPACE_FILES, WorkspaceFilesContext } from '../workspace/context.tsx';
import { AUTOSAVE_DELAY_MS, SAVE_STATUS_LABEL, type SaveStatus } from './autosave.ts';
import { SIZE_REPORT_DELAY_MS, TextEditor, type TextEditorProps } from './TextEditor.tsx';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

function fileText(initial = '') {
  const doc = new Y.Doc();
  const text = doc.getText('content');
  if (initial) text.insert(0, initial);
  return text;
}

function mount(props: Partial<TextEditorProps> & { ytext: Y.Text }) {
  const saves: [string, string][] = [];
  const statuses: string[] = [];
  const sizes: number[] = [];
  const files: WorkspaceFiles = {
    ...EMPTY_WORKSPACE_FILES,
    writeFile: async (path, text) => void saves.push([path, text]),
  };
  const host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  const render = (p: Partial<TextEditorProps> & { ytext: Y.Text }) =>
    act(() =>
      root!.render(
        <WorkspaceFilesContext.Provider value={files}>
          <TextEditor
            path="notes.md"
            awareness={null}
            onSaveStatusChange={(s: SaveStatus) => statuses.push(SAVE_STATUS_LABEL[s])}
            onSizeChange={(n) => sizes.push(n)}
            {...p}
          />
        </WorkspaceFilesContext.Provider>,
      ),
    );
  render(props);
  return { host, saves, statuses, sizes, rerender: render };
}

const content = (host: Element) => host.querySelector('.cm-content') as HTMLElement;

describe('TextEditor', () => {
  it("announces this person in the file's own presence while it is open, with their name and colours, and leaves it on close", () => {
    const ytext = fileText('hello');
    const presence = new awarenessProtocol.Awareness(ytext.doc!);
    presence.setLocalState(null);
    const ann = { name: 'Ann', color: '#a00', colorLight: '#a003' };
    const m = mount({ ytext, awareness: presence, presenceUser: ann });
    expect(presence.getLocalState()?.user).toEqual(ann);
    const renamed = { ...ann, name: 'Ann B.' };
    m.rerender({ ytext, awareness: presence, presenceUser: renamed });
    expect(presence.getLocalState()?.user).toEqual(renamed);
    act(() => root!.unmount());
    root = null;
    expect(presence.getLocalState()).toBeNull();
  });

  it('a remote edit marks the file unsaved and saves it two seconds later', async () => {
    const ytext = fileText('hello');
    const m = mount({ ytext });
    act(() => ytext.insert(5, ' there'));
    expect(m.statuses).toEqual(['Unsaved']);
    await act(() => vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS));
    expect(m.statuses).toEqual(['Unsaved', 'Saving…', 'Saved']);
    expect(m.saves).toEqual([['notes.md', 'hello there']]);
    expect(content(m.host).textContent).toBe('hello there');
  });

  it('Ctrl+S saves at once and no second save follows', async () => {
    const ytext = fileText();
    const m = mount({ ytext });
    act(() => ytext.insert(0, 'x'));
    await act(async () => {
      content(m.host).dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true }));
    });
    expect(m.saves).toEqual([['notes.md', 'x']]);
    await act(() => vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 2));
    expect(m.saves).toHaveLength(1);
  });

  it('switching to another file within the pause saves the first at once', async () => {
    const first = fileText();
    const second = fileText('other');
    const m = mount({ ytext: first });
    act(() => first.insert(0, 'typed'));
    await act(async () => m.rerender({ ytext: second, path: 'b.md' }));
    expect(m.saves).toEqual([['notes.md', 'typed']]);
    expect(content(m.host).textContent).toBe('other');
  });

  it('closing the editor with a save pending saves it', async () => {
    const ytext = fileText();
    const m = mount({ ytext });
    act(() => ytext.insert(0, 'last words'));
    await act(async () => root!.unmount());
    root = null;
    expect(m.saves).toEqual([['notes.md', 'last words']]);
  });

  it('a pending save of a document closed under the editor writes nothing at its path', async () => {
    const moved = fileText();
    const m = mount({ ytext: moved });
    act(() => moved.insert(0, 'typed here'));
    // The file moved to another path; the path now holds another file.
    act(() => moved.doc!.destroy());
    await act(() => vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS));
    await act(async () => m.rerender({ ytext: fileText('the other file') }));
    expect(m.saves).toEqual([]);
  });

  it.each([
    ['deleted or renamed away while the save waits: nothing is written, so the path is not made anew', false, []],
    ['still there: the save writes it', true, [['notes.md', '']]],
  ])('a file emptied under the editor and %s', async (_n, there, saves) => {
    const ytext = fileText('named by its title');
    const m = mount({ ytext, exists: () => there });
    // A delete empties the text before it removes the entry.
    act(() => ytext.delete(0, ytext.length));
    await act(() => vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS));
    expect(m.saves).toEqual(saves);
  });

  it('a read-only file shows remote edits without status changes or saves', async () => {
    const ytext = fileText('code');
    const m = mount({ ytext, readOnly: true, path: '_tqApps/a/code/1/index.js' });
    act(() => ytext.insert(4, '!'));
    await act(() => vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS * 2));
    expect([m.statuses, m.saves, content(m.host).textContent]).toEqual([[], [], 'code!']);
  });

  it('reports the UTF-8 size on mount and after changes settle', async () => {
    const ytext = fileText('é');
    const m = mount({ ytext });
    expect(m.sizes).toEqual([2]);
    act(() => ytext.insert(1, 'ab'));
    act(() => ytext.insert(3, 'c'));
    await act(() => vi.advanceTimersByTimeAsync(SIZE_REPORT_DELAY_MS));
    expect(m.sizes).toEqual([2, 5]);
  });

  it('reports a change still waiting when it goes away (the history view takes its place)', () => {
    const ytext = fileText('');
    const m = mount({ ytext });
    act(() => ytext.insert(0, 'alpha\n'));
    act(() => root!.unmount());
    root = null;
    expect(m.sizes).toEqual([0, 6]);
  });

  it.each([
    ['notes.md', true],
    ['notes.MD', false],
    ['notes.txt', false],
  ])('preview of %s: shown %s', (path, shown) => {
    const ytext = fileText('# Title\n\n<img src=x onerror=alert(1)>');
    const m = mount({ ytext, path, preview: true });
    const preview = m.host.querySelector('[data-testid="markdown-preview"]');
    const editorArea = m.host.querySelector('[data-testid="text-editor"]') as HTMLElement;
    expect([!!preview, editorArea.style.display === 'none']).toEqual([shown, shown]);
    if (preview) {
      expect(preview.querySelector('h1')?.textContent).toBe('Title');
      expect(preview.innerHTML).not.toContain('onerror');
    }
  });

  it('the preview follows the text, and turning it off shows the same editor again', () => {
    const ytext = fileText('one');
    const m = mount({ ytext, preview: true });
    act(() => ytext.insert(3, ' two'));
    expect(m.host.querySelector('[data-testid="markdown-preview"]')?.textContent?.trim()).toBe('one two');
    const editorDom = m.host.querySelector('.cm-editor');
    m.rerender({ ytext, preview: false });
    expect([m.host.querySelector('[data-testid="markdown-preview"]'), m.host.querySelector('.cm-editor')]).toEqual([null, editorDom]);
  });

  it('a press beside the text puts the cursor at the end', () => {
    const ytext = fileText('abc\ndef');
    const m = mount({ ytext });
    const area = m.host.querySelector('[data-testid="text-editor"]') as HTMLElement;
    const ev = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    act(() => void area.dispatchEvent(ev));
    expect(ev.defaultPrevented).toBe(true);
    const view = EditorView.findFromDOM(m.host.querySelector('.cm-editor') as HTMLElement)!;
    expect(view.state.selection.main.head).toBe(7);
  });

  it.each([
    ['notes.md', 'markdown'],
    ['notes.MD', undefined],
  ])('%s gets the Markdown language once it has loaded: %s', async (path, name) => {
    vi.useRealTimers();
    const m = mount({ ytext: fileText('# hi\n\n```js\nlet a = 1\n```'), path });
    const view = EditorView.findFromDOM(m.host.querySelector('.cm-editor') as HTMLElement)!;
    await act(() => import('@codemirror/lang-markdown').then(() => new Promise((r) => setTimeout(r, 50))));
    expect(view.state.facet(language)?.name).toBe(name);
  });
});
