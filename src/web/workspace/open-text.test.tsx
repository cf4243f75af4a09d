// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import * as Y from 'yjs';
import { FILE_CONTENT_KEY, fileMetaMap } from '../../shared/workspace-meta.ts';
import { STORED_COPY_WAIT_MS, useOpenText } from './open-text.ts';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

/**
 * A sync client as the view sees it: each path's document opens empty, and
 * its copy on this device is replayed into it when `replay` is called, which
 * is when `whenFileLoaded` resolves (as the client's file documents do).
 */
function fakeSync(stored: Record<string, string>) {
  const workspace = new Y.Doc();
  const meta = fileMetaMap(workspace);
  for (const path of Object.keys(stored)) meta.set(path, new Y.Map());
  const open = new Map<string, { doc: Y.Doc; loaded: Promise<void>; ready: boolean; replay: () => void }>();
  const subscribeFile = (path: string) => {
    let f = open.get(path);
    if (!f) {
      const doc = new Y.Doc();
      let resolve!: () => void;
      const loaded = new Promise<void>((r) => (resolve = r));
      const entry = {
        doc,
        loaded,
        ready: false,
        replay: () => {
          if (stored[path]) doc.getText(FILE_CONTENT_KEY).insert(0, stored[path]);
          entry.ready = true;
          resolve();
        },
      };
      open.set(path, (f = entry));
    }
    return f.doc.getText(FILE_CONTENT_KEY);
  };
  return {
    sync: {
      doc: workspace,
      subscribeFile,
      unsubscribeFile: vi.fn(),
      whenFileLoaded: (path: string) => open.get(path)?.loaded ?? Promise.resolve(),
      isFileLoaded: (path: string) => open.get(path)?.ready ?? true,
    },
    replay: (path: string) => open.get(path)!.replay(),
    /** The client is rebuilt: every open document goes, and opens anew empty. */
    rebuild: () => {
      for (const f of open.values()) f.doc.destroy();
      open.clear();
    },
  };
}

let root: Root | null = null;
let host: HTMLElement | null = null;
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  host = null;
  vi.useRealTimers();
});

/** Renders the hook; `handed` gets what the editor would be given each time it changes (the text it holds then). */
function mount(sync: Parameters<typeof useOpenText>[0], path: string) {
  const handed: (string | null)[] = [];
  const docs: (Y.Doc | null)[] = [];
  function Probe() {
    const text = useOpenText(sync, path, true, 'w');
    if (docs[docs.length - 1] !== (text?.doc ?? null)) {
      docs.push(text?.doc ?? null);
      handed.push(text ? text.toString() : null);
    }
    return null;
  }
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(createElement(Probe)));
  return { handed, docs };
}

const flush = () => act(async () => void (await Promise.resolve()));

describe('the open file handed to the editor', () => {
  it.each([
    { name: 'a stored copy read late', stored: 'stored text', expected: 'stored text' },
    { name: 'a file with no copy here yet', stored: '', expected: '' },
  ])('waits for this device copy to be read: $name', async ({ stored, expected }) => {
    const f = fakeSync({ 'a.md': stored });
    const { handed } = mount(f.sync, 'a.md');
    await flush();
    // Not handed while the copy is being read: an editor would show an empty file.
    expect(handed).toEqual([null]);
    f.replay('a.md');
    await flush();
    expect(handed).toEqual([null, expected]);
  });

  it('shows the document as it is when the copy never answers', async () => {
    const f = fakeSync({ 'a.md': 'stored text' });
    const { handed } = mount(f.sync, 'a.md');
    await act(async () => void vi.advanceTimersByTime(STORED_COPY_WAIT_MS - 1));
    expect(handed).toEqual([null]);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(handed).toEqual([null, '']);
  });

  it('hands the reopened document once its copy is read, when the client is rebuilt during the read', async () => {
    const f = fakeSync({ 'a.md': 'stored text' });
    const { handed, docs } = mount(f.sync, 'a.md');
    act(() => f.rebuild());
    await act(async () => void vi.advanceTimersByTime(0));
    expect(handed).toEqual([null]);
    f.replay('a.md');
    await flush();
    expect(handed).toEqual([null, 'stored text']);
    expect(docs[1]?.isDestroyed).toBe(false);
  });

  it.each([
    { name: 'its copy was read already', ready: true },
    { name: 'the client cannot tell', ready: undefined },
  ])('hands the document at once where $name', ({ ready }) => {
    const f = fakeSync({ 'a.md': '' });
    const { isFileLoaded: _asked, ...rest } = f.sync;
    const sync = ready === undefined ? rest : { ...rest, isFileLoaded: () => ready };
    const { handed } = mount(sync, 'a.md');
    expect(handed).toEqual([null, '']);
  });
});
