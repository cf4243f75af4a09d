// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import * as Y from 'yjs';
import { patchFileMeta, removeFileMeta } from '../../shared/workspace-meta.ts';
import type { AppEntry } from '../../shared/app-install.ts';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';
import { EMPTY_WORKSPACE_FILES, WorkspaceFilesContext, WorkspaceKeyContext } from '../workspace/context.tsx';
import { FileBrowser, ROW_OVERSCAN, ROW_WINDOW_MIN, sharedTreeOf } from './FileBrowser';
import { FileEntryList } from '../../shared/file-entries.ts';
import { moveIntoApp, type MoveDeps } from './move-into-app.ts';
import { useFileActions } from './useFileActions';
import type { FileEntry } from './tree.ts';
import { optionLabels, pickOption, selectTrigger } from '../test-utils/select.ts';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

const H = 'a'.repeat(64);
const record = (name: string, displayName?: string) =>
  JSON.stringify({
    name,
    ...(displayName ? { displayName } : {}),
    version: '1.0.0',
    source: '',
    installedAt: '2026-01-01T00:00:00.000Z',
    versions: { '1.0.0': { files: { 'index.html': H }, installedAt: 'x', source: '' } },
  });

function hubWith(apps: Array<[string, string?]>) {
  const doc = new Y.Doc();
  const texts = new Map<string, Y.Text>();
  const subscribeFile = (path: string) => {
    let t = texts.get(path);
    if (!t) texts.set(path, (t = new Y.Doc().getText('content')));
    return t;
  };
  for (const [name, display] of apps) {
    const path = `_tqApps/${name}/installed.json`;
    patchFileMeta(doc, path, { sizeBytes: 10 });
    subscribeFile(path).insert(0, record(name, display));
  }
  return { doc, subscribeFile };
}

let root: Root | null = null;
let host: HTMLElement | null = null;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  document.body.innerHTML = '';
});

const f = (path: string, sizeBytes = 10, kind?: 'blob'): FileEntry => (kind ? { path, sizeBytes, kind } : { path, sizeBytes });

function render(files: FileEntry[], opts: { role?: string; apps?: Array<[string, string?]>; fileOps?: WorkspaceFiles; scroller?: boolean } = {}) {
  const hub = hubWith(opts.apps ?? []);
  const fileOps = opts.fileOps ?? EMPTY_WORKSPACE_FILES;
  function Page() {
    const actions = useFileActions({ wsId: 'ws', files, fileOps, routePrefix: '/w/ws' });
    return (
      <>
        <FileBrowser workspace={{ id: 'ws', name: 'Team', role: opts.role as any }} hub={hub} files={files} routePrefix="/w/ws" actions={actions} />
        {actions.dialogs}
      </>
    );
  }
  host = document.createElement('div');
  // As the workspace view's pane: the page scrolls inside it.
  if (opts.scroller) host.style.overflowY = 'auto';
  document.body.appendChild(host);
  root = createRoot(host);
  act(() =>
    root!.render(
      <MemoryRouter>
        <WorkspaceFilesContext.Provider value={fileOps}>
          <WorkspaceKeyContext.Provider value={null}>
            <Page />
          </WorkspaceKeyContext.Provider>
        </WorkspaceFilesContext.Provider>
      </MemoryRouter>,
    ),
  );
  return host;
}

const text = (sel: string) => document.querySelector(sel)?.textContent ?? null;
const buttonIn = (el: Element, label: string) => [...el.querySelectorAll('button')].find((b) => b.textContent === label)!;

describe('FileBrowser', () => {
  it('an empty workspace shows the empty text', () => {
    render([f('_tqApps/notes/installed.json')]);
    expect(text('.tq-shared-empty')).toContain('Nothing here yet. This is the one folder every app in Team can read');
    expect(text('.tq-shared-badge')).toBe('everyone in Team');
  });

  it('counts user files and their size, shows folders with their counts, and hides app folders', () => {
    render([f('a/.gitkeep', 0), f('a/x.md', 1024), f('a/y.md', 1024), f('b.md', 2048), f('_tqApps/n/data/z', 5)]);
    expect(text('.tq-shared-count')).toBe('3 files · 4.0 KB');
    const rows = [...document.querySelectorAll('.tq-shared-row')];
    expect(rows.map((r) => r.querySelector('.tq-shared-name')!.textContent)).toEqual(['a/', 'b.md']);
    expect(rows[0].querySelector('.tq-shared-meta')!.textContent).toBe('2 files');
    act(() => buttonIn(rows[0], 'Rename').click());
    expect(document.querySelectorAll('.tq-shared-row')).toHaveLength(2);
    expect(text('.tq-dialog-title')).toBe('Rename folder');
    act(() => (rows[0] as HTMLElement).click());
    expect([...document.querySelectorAll('.tq-shared-row .tq-shared-name')].map((n) => n.textContent)).toEqual(['a/', 'x.md', 'y.md', 'b.md']);
  });

  it('marks what the disk folder never holds as not on disk, with the reason on hover', () => {
    render([f('.git/config'), f('plan.md'), f('evil\u001b[2J.md'), f('x'.repeat(300) + '.md')]);
    act(() => (document.querySelector('.tq-shared-row.is-folder') as HTMLElement).click());
    const marks = [...document.querySelectorAll('.tq-shared-row')].map((r) => [
      r.querySelector('.tq-shared-name')!.textContent!.slice(0, 12),
      r.querySelector('.tq-not-on-disk')?.getAttribute('title') ?? null,
    ]);
    expect(marks).toEqual([
      ['.git/', expect.stringMatching(/"\.git" is on the ignore list/)],
      ['config', expect.stringMatching(/"\.git" is on the ignore list/)],
      ['evil\u001b[2J.md', expect.stringMatching(/control character/)],
      ['plan.md', null],
      ['x'.repeat(12), expect.stringMatching(/303 bytes long/)],
    ]);
  });

  it('a tree of many rows draws those near the view and the space of the others, and follows the scrolling', () => {
    const folders = 1000;
    expect(folders).toBeGreaterThan(ROW_WINDOW_MIN);
    const name = (i: number) => `d${String(i).padStart(4, '0')}/`;
    // jsdom lays nothing out: the pane is 700 px tall, the tree starts 100 px into it and moves up by `scrolled`.
    let scrolled = 0;
    const rect = (top: number, height: number) => ({ top, height, bottom: top + height, left: 0, right: 0, width: 0, x: 0, y: top, toJSON: () => ({}) });
    const original = HTMLElement.prototype.getBoundingClientRect;
    HTMLElement.prototype.getBoundingClientRect = function (this: HTMLElement) {
      if (this === host) return rect(0, 700);
      if (this.classList.contains('tq-shared-tree')) return rect(100 - scrolled, folders * 35);
      return rect(0, 0);
    };
    try {
      render(
        Array.from({ length: folders }, (_, i) => f(`${name(i)}x.md`)),
        { scroller: true },
      );
      const drawn = () => [...document.querySelectorAll('.tq-shared-row .tq-shared-name')].map((n) => n.textContent);
      const gaps = () => [...document.querySelectorAll('.tq-shared-gap')].map((g) => (g as HTMLElement).style.height);
      expect(text('.tq-shared-count')).toBe('1000 files · 9.8 KB');
      // 700 px of 35 px rows, and the overscan below them.
      const first = Math.ceil(700 / 35) + ROW_OVERSCAN;
      expect(drawn()).toEqual(Array.from({ length: first }, (_, i) => name(i)));
      expect(gaps()).toEqual([`${(folders - first) * 35}px`]);
      scrolled = 3500;
      act(() => host!.dispatchEvent(new Event('scroll')));
      const top = Math.floor(3400 / 35) - ROW_OVERSCAN;
      const end = Math.ceil((3400 + 700) / 35) + ROW_OVERSCAN;
      expect(drawn()).toEqual(Array.from({ length: end - top }, (_, i) => name(top + i)));
      expect(gaps()).toEqual([`${top * 35}px`, `${(folders - end) * 35}px`]);
      // A folder opened in view draws its files below it, within the same window.
      act(() => (document.querySelectorAll('.tq-shared-row.is-folder')[ROW_OVERSCAN + 3] as HTMLElement).click());
      expect(drawn()).toContain('x.md');
      expect(drawn()).toHaveLength(end - top);
    } finally {
      HTMLElement.prototype.getBoundingClientRect = original;
    }
  });

  it('a save (a size change) swaps the entry into the tree it has; a file that comes or goes builds it anew', () => {
    const doc = new Y.Doc();
    for (const [p, n] of [['a.md', 1], ['dir/b.md', 2], ['_tq/x', 5]] as const) patchFileMeta(doc, p, { sizeBytes: n });
    const list = new FileEntryList(doc);
    const sizeOf = (tree: ReturnType<typeof sharedTreeOf>['tree'], path: string) => {
      const [top, rest] = path.split('/');
      const node = tree.find((n) => n.name === top)!;
      return (rest ? node.children.find((c) => c.name === rest)! : node).file!.sizeBytes;
    };
    const first = list.entries;
    const t1 = sharedTreeOf(first);
    expect([t1.own, t1.totalBytes]).toEqual([2, 3]);
    patchFileMeta(doc, 'dir/b.md', { sizeBytes: 40 });
    list.update(['dir/b.md']);
    const t2 = sharedTreeOf(list.entries);
    expect(t2.tree).toBe(t1.tree);
    expect([sizeOf(t2.tree, 'dir/b.md'), t2.own, t2.totalBytes]).toEqual([40, 2, 41]);
    // A render that still holds the earlier list draws what it says.
    expect([sizeOf(sharedTreeOf(first).tree, 'dir/b.md'), sharedTreeOf(first).totalBytes]).toEqual([2, 3]);
    expect(sizeOf(sharedTreeOf(list.entries).tree, 'dir/b.md')).toBe(40);
    patchFileMeta(doc, 'c.md', { sizeBytes: 7 });
    list.update(['c.md']);
    const t3 = sharedTreeOf(list.entries);
    expect(t3.tree).not.toBe(t1.tree);
    expect([t3.tree.map((n) => n.name), sizeOf(t3.tree, 'dir/b.md'), t3.own, t3.totalBytes]).toEqual([['dir', 'a.md', 'c.md'], 40, 3, 48]);
    removeFileMeta(doc, 'a.md');
    list.update(['a.md']);
    expect(sharedTreeOf(list.entries).tree.map((n) => n.name)).toEqual(['dir', 'c.md']);
  });

  const moveSelect: Array<[string, string | undefined, Array<[string, string?]>, boolean]> = [
    ['admin with an app', 'admin', [['notes', 'Notes']], true],
    ['owner with an app', 'owner', [['notes']], true],
    ['admin without apps', 'admin', [], false],
    ['member with an app', 'member', [['notes']], false],
  ];
  it.each(moveSelect)('move select: %s', (_n, role, apps, shown) => {
    render([f('b.md')], { role, apps });
    expect(!!selectTrigger(document, 'Move into an app')).toBe(shown);
  });

  it('moving asks first, and is refused when the app already has that name', async () => {
    const renameFile = vi.fn(async () => {});
    render([f('b.md'), f('_tqApps/notes/data/b.md')], { role: 'admin', apps: [['notes', 'Notes']], fileOps: { ...EMPTY_WORKSPACE_FILES, renameFile } });
    expect(optionLabels(document, 'Move into an app')).toEqual(['Move into an app…', 'Notes']);
    await pickOption(document, 'Move into an app', 'Notes');
    expect(text('.tq-dialog-title')).toBe('Move into Notes?');
    expect(text('.tq-dialog-body')).toBe(
      'b.md leaves Shared Files and becomes one of Notes’s files. Only the people who can see that app will see it from now on; every other app stops reading it.',
    );
    await act(async () => buttonIn(document.body, 'Move').click());
    expect(renameFile).not.toHaveBeenCalled();
    expect(text('.tq-shared-error')).toBe('Notes already has a file named b.md. Rename one first.');
  });
});

describe('moveIntoApp', () => {
  const app: AppEntry = { name: 'notes', displayName: 'Notes', version: '1.0.0', sourceUrl: '', extensions: [], installedAt: '' };
  const key = new Uint8Array(32);
  function deps(over: Partial<MoveDeps> = {}, ids: Record<string, string> = {}) {
    const calls: string[] = [];
    const d: MoveDeps = {
      files: [],
      wsId: 'ws',
      fileOps: { renameFile: async (a, b) => void calls.push(`rename ${a} → ${b}`) },
      keyContext: { orgKey: key, fileId: (p) => ids[p] },
      relabelFiles: async (ws, fileIds, scope) => void calls.push(`relabel ${ws} ${fileIds.join(',')} ${scope}`),
      scopeFor: (_k, a) => `scope-of-${a}`,
      ...over,
    };
    return { d, calls };
  }

  const cases: Array<[string, FileEntry, Record<string, string>, Partial<MoveDeps>, string | null, string[]]> = [
    ['a text file moves by rename alone', f('docs/a.md'), {}, {}, null, ['rename docs/a.md → _tqApps/notes/data/a.md']],
    [
      'an unscoped blob is refiled under the app',
      f('p.png', 1, 'blob'),
      { '_tqApps/notes/data/p.png': 'fid1' },
      {},
      null,
      ['rename p.png → _tqApps/notes/data/p.png', 'relabel ws fid1 scope-of-notes'],
    ],
    ['a blob whose id already has a scope is left alone', f('p.png', 1, 'blob'), { '_tqApps/notes/data/p.png': 's.0123456789abcdef0123456789abcdef.01234567-89ab-cdef-0123-456789abcdef' }, {}, null, ['rename p.png → _tqApps/notes/data/p.png']],
    ['without a key context nothing is relabelled', f('p.png', 1, 'blob'), { '_tqApps/notes/data/p.png': 'fid1' }, { keyContext: null }, null, ['rename p.png → _tqApps/notes/data/p.png']],
    [
      'a failure reports its message',
      f('a.md'),
      {},
      { fileOps: { renameFile: async () => Promise.reject(new Error('offline')) } },
      'offline',
      [],
    ],
    ['a failure without a message', f('a.md'), {}, { fileOps: { renameFile: async () => Promise.reject('x') } }, 'Could not move the file.', []],
    ['an existing destination is refused', f('a.md'), {}, { files: [f('_tqApps/notes/data/a.md')] }, 'Notes already has a file named a.md. Rename one first.', []],
  ];
  it.each(cases)('%s', async (_n, entry, ids, over, result, expectedCalls) => {
    const { d, calls } = deps(over, ids);
    expect(await moveIntoApp(entry, app, d)).toBe(result);
    expect(calls).toEqual(expectedCalls);
  });
});
