// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { Awareness } from 'y-protocols/awareness';
import { FILE_CONTENT_KEY, patchFileMeta, removeFileMeta } from '../../shared/workspace-meta.ts';
import type { WorkspaceSyncClient } from '../lib/use-workspace-sync.ts';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';
import { ShellStatusContext, type ShellStatus } from '../shell/shell-status.tsx';
import { NO_FILES_MESSAGE, useWorkspaceFiles, useWorkspaceEncryption } from './context.tsx';
import { registerWorkspaceSession, unregisterWorkspaceSession, type WorkspaceSession } from '../sessions/registry.ts';
import { WorkspaceView, revealPathOf, type WorkspaceViewProps } from './WorkspaceView.tsx';
import { fakeDataTransfer, fakeFolder } from '../import/fixtures.ts';
import { jumpRecents } from '../jump/recents.ts';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

// The history view talks to the service; here it only offers one restore.
vi.mock('../history/FileHistoryView.tsx', () => ({
  FileHistoryView: ({ path, onRestore }: { path: string; onRestore(t: string): void }) => (
    <button type="button" data-history={path} onClick={() => onRestore('alpha BETA gamma')}>
      restore
    </button>
  ),
}));

// The people page needs the service; here it only records the hub it was given.
const peopleHubs = vi.hoisted(() => [] as unknown[]);
vi.mock('../people/PeoplePage.tsx', () => ({
  PeoplePage: ({ hub }: { hub: unknown }) => {
    peopleHubs.push(hub);
    return <p>people page</p>;
  },
}));

let root: Root | null = null;
let host: HTMLElement;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
});

function fakeSync(over: Partial<WorkspaceSyncClient> = {}): WorkspaceSyncClient {
  const doc = new Y.Doc();
  const files = new Map<string, Y.Doc>();
  return {
    doc,
    awareness: null,
    connected: true,
    workspaceLoaded: true,
    syncDisabled: false,
    decryptFailed: false,
    submitRejected: false,
    submitRejectedFile: null,
    submitRejectedReason: null,
    rollbackDetected: false,
    peers: [],
    clearSubmitRejected: vi.fn(),
    clearRollbackDetected: vi.fn(),
    activeFileMarker: (p) => p,
    resolveActiveFile: (m) => m,
    getFileText: () => undefined,
    getFilePaths: () => [],
    fileUsageIndex: () => [],
    subscribeFile: (path) => {
      let d = files.get(path);
      if (!d) files.set(path, (d = new Y.Doc()));
      return d.getText(FILE_CONTENT_KEY);
    },
    whenFileLoaded: async () => {},
    whenFileSynced: async () => {},
    fileAwareness: () => null,
    subscribeFileAwareness: (path) => new Awareness(files.get(path) ?? new Y.Doc()),
    unsubscribeFile: vi.fn(),
    purgeFileLocal: async () => {},
    onFileExternal: () => () => {},
    ...over,
  } as WorkspaceSyncClient;
}

let path = '';
function Where() {
  path = useLocation().pathname;
  return null;
}

function render(props: Partial<WorkspaceViewProps> & { sync: WorkspaceSyncClient }, at = '/w/w1', shell?: Partial<ShellStatus>) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  return rerender(props, at, shell);
}

/** Renders into the current root again, as a parent's new props would. */
function rerender(props: Partial<WorkspaceViewProps> & { sync: WorkspaceSyncClient }, at = '/w/w1', shell?: Partial<ShellStatus>) {
  const status: ShellStatus = { active: true, publish: () => {}, workspaceSyncStatus: {}, searchTick: 0, openSearch: () => {}, ...shell };
  const view = (
    <WorkspaceView
      workspace={{ id: 'w1', name: 'Notes', slug: null, logo: null }}
      currentUser={null}
      routePrefix="/w/w1"
      {...props}
    />
  );
  act(() =>
    root!.render(
      <MemoryRouter initialEntries={[at]}>
        <ShellStatusContext.Provider value={status}>
          <Routes>
            <Route path="*" element={<>{view}<Where /></>} />
          </Routes>
        </ShellStatusContext.Provider>
      </MemoryRouter>,
    ),
  );
  return host;
}

describe('workspace view', () => {
  it('shows an empty pane, not the home page, before the workspace document loaded', () => {
    const el = render({ sync: fakeSync({ workspaceLoaded: false }) });
    expect(el.textContent).not.toContain('Notes');
    const el2 = (act(() => root!.unmount()), render({ sync: fakeSync() }));
    expect(el2.textContent).toContain('Notes');
  });

  it('shows the override in place of its pane and keeps the banners', () => {
    Object.defineProperty(navigator, 'onLine', { value: false, configurable: true });
    try {
      const el = render({ sync: fakeSync(), contentOverride: <p>Locked here</p> });
      expect(el.textContent).toContain('Locked here');
      expect(el.textContent).toContain("You're offline.");
    } finally {
      Object.defineProperty(navigator, 'onLine', { value: true, configurable: true });
    }
  });

  it('publishes its layout to the chrome, with the sidebar as content when nothing is selected', () => {
    const publish = vi.fn();
    render({ sync: fakeSync() }, '/w/w1', { publish });
    const last = publish.mock.calls.filter((c) => c[0]).at(-1)![0];
    expect(last.mobileSidebarAsContent).toBe(true);
    expect(typeof last.onToggleLeft).toBe('function');
    act(() => root!.unmount());
    root = null;
    expect(publish).toHaveBeenLastCalledWith(null);
  });

  it('opens the selected text file and releases it when the view goes', () => {
    const sync = fakeSync();
    patchFileMeta(sync.doc, 'docs/a.md', { fileId: 'f1', sizeBytes: 3 });
    const el = render({ sync, selectedPath: 'docs/a.md', files: [{ path: 'docs/a.md', sizeBytes: 3 }] }, '/w/w1/f/docs/a.md');
    expect(el.textContent).toContain('a.md');
    expect(el.textContent).toContain('Saved');
    act(() => root!.unmount());
    root = null;
    expect(sync.unsubscribeFile).toHaveBeenCalledWith('docs/a.md');
  });

  it('install records open read-only: no save status and no "Delete file"', () => {
    const sync = fakeSync();
    const el = render({ sync, selectedPath: '_tqApps/notes/installed.json', files: [{ path: '_tqApps/notes/installed.json', sizeBytes: 2 }] });
    expect(el.textContent).not.toContain('Saved');
    act(() => (el.querySelector('button[aria-label="File actions"]') as HTMLButtonElement).click());
    const items = [...el.querySelectorAll('[role=menuitem]')].map((b) => b.textContent);
    expect(items).toEqual(['Rename', 'Copy path']);
  });

  async function renameTo(el: HTMLElement, name: string) {
    act(() => (el.querySelector('button[title="Rename file"]') as HTMLButtonElement).click());
    const input = el.querySelector('input') as HTMLInputElement;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    act(() => {
      setter.call(input, name);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => {
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
  }

  it('renames in the same folder and goes to the new file', async () => {
    const renameFile = vi.fn(async () => {});
    const onRefreshFiles = vi.fn();
    const files = [{ path: 'docs/a.md', sizeBytes: 1 }];
    const el = render({ sync: fakeSync(), selectedPath: 'docs/a.md', files, fileOps: { renameFile } as unknown as WorkspaceFiles, onRefreshFiles }, '/w/w1/f/docs/a.md');
    await renameTo(el, ' b.md ');
    expect(renameFile).toHaveBeenCalledWith('docs/a.md', 'docs/b.md');
    expect(path).toBe('/w/w1/f/docs/b.md');
    expect(onRefreshFiles).toHaveBeenCalled();
  });

  it.each([
    ['renamed or deleted away: it is not opened again, which would make an empty entry at the old path', false, 1],
    ['made again under a new id: what the path holds now is opened', true, 2],
  ])('a shown file whose document is closed because it was %s', async (_n, stillThere, opens) => {
    const opened: string[] = [];
    const docs = new Map<string, Y.Doc>();
    const sync = fakeSync({
      subscribeFile: (p) => {
        opened.push(p);
        const d = new Y.Doc();
        docs.set(p, d);
        return d.getText(FILE_CONTENT_KEY);
      },
    });
    patchFileMeta(sync.doc, 'docs/a.md', { fileId: 'f1', sizeBytes: 3 });
    render({ sync, selectedPath: 'docs/a.md', files: [{ path: 'docs/a.md', sizeBytes: 3 }] }, '/w/w1/f/docs/a.md');
    expect(opened).toEqual(['docs/a.md']);
    if (stillThere) patchFileMeta(sync.doc, 'docs/a.md', { fileId: 'f2' });
    else removeFileMeta(sync.doc, 'docs/a.md');
    await act(async () => {
      docs.get('docs/a.md')!.destroy();
      await new Promise((r) => setTimeout(r, 5));
    });
    expect(opened).toHaveLength(opens);
  });

  it.each([
    ['Enter', 1],
    ['Escape', 0],
  ])('the name field losing the focus as it goes after %s sends no second rename', async (key, calls) => {
    const renameFile = vi.fn(() => new Promise<void>(() => {}));
    const files = [{ path: 'docs/a.md', sizeBytes: 3 }];
    const el = render({ sync: fakeSync(), selectedPath: 'docs/a.md', files, fileOps: { renameFile } as unknown as WorkspaceFiles }, '/w/w1/f/docs/a.md');
    act(() => (el.querySelector('button[title="Rename file"]') as HTMLButtonElement).click());
    const input = el.querySelector('input') as HTMLInputElement;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    act(() => {
      setter.call(input, 'b.md');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    // WebKit tells a focused field that goes that it lost the focus.
    await act(async () => {
      input.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
      input.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
    });
    expect(renameFile).toHaveBeenCalledTimes(calls);
  });

  it('refuses a rename onto an existing file', async () => {
    const renameFile = vi.fn(async () => {});
    const files = [{ path: 'docs/a.md', sizeBytes: 1 }, { path: 'docs/b.md', sizeBytes: 1 }];
    const el = render({ sync: fakeSync(), selectedPath: 'docs/a.md', files, fileOps: { renameFile } as unknown as WorkspaceFiles }, '/w/w1/f/docs/a.md');
    await renameTo(el, 'b.md');
    expect(renameFile).not.toHaveBeenCalled();
    // The file actions' transient message sits on the page body, over every pane.
    expect(document.body.textContent).toContain('"b.md" already exists.');
    expect(path).toBe('/w/w1/f/docs/a.md');
  });

  it('reports a failed rename and stays', async () => {
    const renameFile = vi.fn(async () => { throw new Error('disk'); });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const el = render({ sync: fakeSync(), selectedPath: 'a.md', files: [{ path: 'a.md', sizeBytes: 1 }], fileOps: { renameFile } as unknown as WorkspaceFiles }, '/w/w1/f/a.md');
    await renameTo(el, 'c.md');
    expect(document.body.textContent).toContain("Couldn't rename a.md.");
    expect(warn).toHaveBeenCalledWith('[rename] failed', expect.any(Error));
    warn.mockRestore();
  });

  it('gives the file access of the view to what is below it, and throws outside one', () => {
    const seen: unknown[] = [];
    function Probe() {
      seen.push(useWorkspaceFiles());
      return null;
    }
    render({ sync: fakeSync(), contentOverride: <Probe /> });
    expect(seen.length).toBeGreaterThan(0);
    expect(typeof (seen[0] as WorkspaceFiles).readFile).toBe('function');
    act(() => root!.unmount());
    root = null;
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    host = document.createElement('div');
    root = createRoot(host);
    expect(() => act(() => root!.render(<Probe />))).toThrow(NO_FILES_MESSAGE);
    err.mockRestore();
  });

  it('the refused-change banner dismisses through the sync client', () => {
    const sync = fakeSync({ submitRejected: true, submitRejectedReason: 0, submitRejectedFile: 'big.csv' });
    const el = render({ sync });
    expect(el.textContent).toContain('“big.csv” is too large to sync in one change (over the 16 MB per-change limit)');
    act(() => (el.querySelector('button[aria-label="Dismiss"]') as HTMLButtonElement).click());
    expect(sync.clearSubmitRejected).toHaveBeenCalled();
  });

  it('gives the panes the key of its own workspace session, not on a borrowed settings frame', () => {
    const orgKey = new Uint8Array(32).fill(3);
    const session = { wsId: 'w1', encReady: true, encValue: { orgKey, fileId: () => 'id-1' } } as unknown as WorkspaceSession;
    registerWorkspaceSession(session);
    try {
      const seen: (Uint8Array | null)[] = [];
      function Probe() {
        seen.push(useWorkspaceEncryption()?.orgKey ?? null);
        return null;
      }
      render({ sync: fakeSync(), contentOverride: <Probe /> });
      expect(seen.at(-1)).toBe(orgKey);
      act(() => root!.unmount());
      root = null;
      render({ sync: fakeSync(), contentOverride: <Probe />, isSettings: true });
      expect(seen.at(-1)).toBeNull();
    } finally {
      unregisterWorkspaceSession('w1');
    }
  });

  it('gives the people page the hub, which stays one object while the sync client changes and forwards to the newest', () => {
    peopleHubs.length = 0;
    const first = fakeSync();
    const asked: string[] = [];
    const second = fakeSync({
      doc: first.doc,
      peers: [{ user: { name: 'Bo' }, clientId: 2 }] as WorkspaceSyncClient['peers'],
      subscribeFile: (p) => (asked.push(p), first.subscribeFile(p)),
    });
    render({ sync: first, isPeople: true });
    const el = rerender({ sync: second, isPeople: true });
    expect(el.textContent).toContain('people page');
    const hubs = peopleHubs.filter(Boolean);
    expect(hubs.length).toBeGreaterThan(1);
    expect(new Set(hubs).size).toBe(1);
    const hub = hubs[0] as { doc: unknown; subscribeFile(p: string): unknown };
    expect(hub).not.toBe(first);
    expect(hub.doc).toBe(first.doc);
    hub.subscribeFile('_tqApps/notes/installed.json');
    expect(asked).toEqual(['_tqApps/notes/installed.json']);
  });

  const flush = async () => {
    for (let i = 0; i < 4; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
  };

  it.each([
    ['Shared Files', { isShared: true }, (el: HTMLElement) => el.querySelector('h1')?.textContent === 'Shared Files'],
    ['the home page', {}, (el: HTMLElement) => el.querySelector('h1')?.textContent === 'Notes'],
    ['the settings pages', { isSettings: true, settingsSelection: { kind: 'account', tab: 'appearance' } }, (el: HTMLElement) => el.textContent!.includes('Appearance')],
  ] as const)('mounts %s in place of a notice', (_name, props, found) => {
    const el = render({ sync: fakeSync(), files: [{ path: 'a.md', sizeBytes: 1 }], ...(props as Partial<WorkspaceViewProps>) });
    expect(found(el)).toBe(true);
    expect(el.textContent).not.toContain('not here yet');
  });

  it('opens the jump search with Ctrl+K and closes it again', () => {
    render({ sync: fakeSync(), files: [{ path: 'a.md', sizeBytes: 1 }] });
    const field = () => document.body.querySelector('input[aria-label="Jump to"]');
    expect(field()).toBeNull();
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true })));
    expect(field()).not.toBeNull();
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true })));
    expect(field()).toBeNull();
  });

  it('"Delete file" in the header asks first, then deletes and leaves the file', async () => {
    const deleteFile = vi.fn(async () => {});
    const el = render(
      { sync: fakeSync(), selectedPath: 'docs/a.md', files: [{ path: 'docs/a.md', sizeBytes: 1 }], fileOps: { deleteFile } as unknown as WorkspaceFiles },
      '/w/w1/f/docs/a.md',
    );
    act(() => (el.querySelector('button[aria-label="File actions"]') as HTMLButtonElement).click());
    const item = [...el.querySelectorAll<HTMLButtonElement>('[role=menuitem]')].find((b) => b.textContent === 'Delete file')!;
    expect(item.disabled).toBe(false);
    await act(async () => item.click());
    expect(deleteFile).not.toHaveBeenCalled();
    const confirmBtn = [...document.body.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === 'Delete')!;
    await act(async () => confirmBtn.click());
    await flush();
    expect(deleteFile).toHaveBeenCalledWith('docs/a.md');
    expect(path).toBe('/w/w1');
  });

  it('a dropped folder opens the import preview; on a settings page a drop only stays on the page', async () => {
    const publish = vi.fn();
    const drop = (dt: DataTransfer) => {
      const layout = publish.mock.calls.filter((c) => c[0]).at(-1)![0];
      const e = { preventDefault: vi.fn(), dataTransfer: dt };
      act(() => layout.onDrop(e));
      return e;
    };
    const fileOps = { writeFile: vi.fn(async () => {}), writeBlob: vi.fn(async () => {}) } as unknown as WorkspaceFiles;
    render({ sync: fakeSync(), fileOps }, '/w/w1', { publish });
    const e = drop(fakeDataTransfer([fakeFolder('trip', { 'a.md': 'hello' }).root]));
    await flush();
    expect(e.preventDefault).toHaveBeenCalled();
    expect(document.body.textContent).toContain('1 file');
    act(() => root!.unmount());
    root = null;
    publish.mockClear();
    render({ sync: fakeSync(), fileOps, isSettings: true }, '/settings', { publish });
    const e2 = drop(fakeDataTransfer([fakeFolder('trip2', { 'b.md': 'x' }).root]));
    await flush();
    expect(e2.preventDefault).toHaveBeenCalled();
    expect(document.body.textContent).not.toContain('trip2');
  });

  it('a file opened from the home page counts as recent under its jump key', async () => {
    localStorage.clear();
    const el = render({ sync: fakeSync(), files: [{ path: 'notes/a.md', sizeBytes: 1 }] });
    const row = [...el.querySelectorAll<HTMLElement>('button, a, [role=button]')].find((b) => b.textContent?.includes('a.md'))!;
    act(() => row.click());
    expect(path).toBe('/w/w1/f/notes/a.md');
    expect(jumpRecents('w1')).toEqual(['file:notes/a.md']);
  });
});

describe('revealPathOf', () => {
  it.each([
    ['/data/Notes', 'docs/a.md', '/data/Notes/docs/a.md'],
    ['/data/Notes/', 'a.png', '/data/Notes/a.png'],
    [null, 'a.png', undefined],
    ['', 'a.png', undefined],
  ])('%s + %s', (local, p, want) => {
    expect(revealPathOf(local, p)).toBe(want);
  });
});

describe('file history in the view', () => {
  it('History opens the history of the open file; a restore edits the text in place and goes back to the editor', () => {
    const session = { wsId: 'w1', encReady: true, encValue: { orgKey: new Uint8Array(32), fileId: () => 'id-1' } } as unknown as WorkspaceSession;
    registerWorkspaceSession(session);
    try {
      const sync = fakeSync();
      const text = sync.subscribeFile('a.md');
      text.insert(0, 'alpha beta gamma');
      const deltas: unknown[] = [];
      text.observe((e) => deltas.push(e.changes.delta));
      const el = render({ sync, selectedPath: 'a.md', files: [{ path: 'a.md', sizeBytes: 16 }] }, '/w/w1/f/a.md');
      const mode = (label: string) => [...el.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label)!;
      act(() => mode('History').click());
      const restore = el.querySelector<HTMLButtonElement>('[data-history="a.md"]')!;
      expect(restore).not.toBeNull();
      act(() => restore.click());
      expect(text.toString()).toBe('alpha BETA gamma');
      // Only the changed middle was replaced: the rest of the text (and the
      // cursors anchored in it) stays.
      expect(deltas).toEqual([[{ retain: 6 }, { delete: 4 }, { insert: 'BETA' }]]);
      expect(el.querySelector('[data-history]')).toBeNull();
      expect(mode('Edit').getAttribute('aria-pressed')).toBe('true');
    } finally {
      unregisterWorkspaceSession('w1');
    }
  });

  it('on a small touch screen the header has a way back and the switch on its own row, without History', () => {
    const session = { wsId: 'w1', encReady: true, encValue: { orgKey: new Uint8Array(32), fileId: () => 'id-1' } } as unknown as WorkspaceSession;
    registerWorkspaceSession(session);
    const had = Object.getOwnPropertyDescriptor(window, 'matchMedia');
    Object.defineProperty(window, 'matchMedia', { configurable: true, value: () => ({ matches: true, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} }) });
    try {
      const el = render({ sync: fakeSync(), selectedPath: 'a.md', files: [{ path: 'a.md', sizeBytes: 1 }] }, '/w/w1/f/a.md');
      expect(el.querySelector('a[aria-label="Back to files"]')?.getAttribute('href')).toBe('/w/w1');
      const labels = [...el.querySelectorAll('button[aria-pressed]')].map((b) => b.textContent);
      expect(labels).toEqual(['Edit', 'Preview']);
    } finally {
      if (had) Object.defineProperty(window, 'matchMedia', had);
      else delete (window as { matchMedia?: unknown }).matchMedia;
      unregisterWorkspaceSession('w1');
    }
  });
});
