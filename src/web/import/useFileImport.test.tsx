// @vitest-environment jsdom
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { memoryFiles, type MemoryFiles } from '../../shared/testing/memory-files.ts';
import { fakeDataTransfer, fakeFolder } from './fixtures.ts';
import { useFileImport, type FileImport, type UseFileImportOptions } from './useFileImport.tsx';
import { readJournal } from '../files/journal.ts';
import '../test-utils/jsdom-blob.ts';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

function render(node: ReactNode) {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(node));
}

let current: FileImport | null = null;
let seenState: unknown = undefined;
function View(props: UseFileImportOptions) {
  const imp = useFileImport(props);
  current = imp;
  seenState = useLocation().state;
  return <div>{imp.dialog}</div>;
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
};

const button = (label: string) => {
  const b = [...document.querySelectorAll('button')].find((x) => x.textContent === label);
  if (!b) throw new Error(`no button ${label}: ${document.body.textContent}`);
  return b;
};

const FOLDER = { 'a.md': 'alpha', 'sub/b.md': 'beta', 'node_modules/x.js': 'skip', 'pic.png': 'px' };

async function dropFolder(fs: MemoryFiles, extra: Partial<UseFileImportOptions> = {}) {
  let refreshed = 0;
  render(
    <MemoryRouter initialEntries={['/w/ws1']}>
      <Routes>
        <Route path="/w/:id" element={<View files={fs} workspaceName="Notes" onRefreshFiles={() => void refreshed++} {...extra} />} />
      </Routes>
    </MemoryRouter>,
  );
  await act(async () => {
    await current!.onDrop(fakeDataTransfer([fakeFolder('trip', FOLDER).root]));
  });
  return { refreshes: () => refreshed };
}

describe('the import of a dropped folder', () => {
  it('previews the kept files, then copies them under the folder name', async () => {
    const fs = memoryFiles();
    const { refreshes } = await dropFolder(fs);
    expect(document.querySelector('h2')?.textContent).toBe('Import "trip"');
    expect(document.body.textContent).toContain('3 files (11 B)');
    expect([...document.querySelectorAll('[data-testid=import-paths] div')].map((d) => d.textContent)).toEqual(['a.md', 'sub/b.md', 'pic.png']);
    expect(fs.log).toEqual([]);
    await act(async () => button('Copy into "Notes"').click());
    await settle();
    expect(fs.paths()).toEqual(['trip/a.md', 'trip/pic.png', 'trip/sub/b.md']);
    expect(current!.state.step).toBe('idle');
    expect(document.querySelector('[role=dialog]')).toBeNull();
    expect(refreshes()).toBe(1);
  });

  it('is noted on the device with every path and size while it runs, and the note goes when it ends', async () => {
    localStorage.clear();
    const fs = memoryFiles();
    const seen: unknown[] = [];
    const writeFile = fs.writeFile.bind(fs);
    fs.writeFile = async (path: string, text: string) => {
      seen.push(readJournal('ws1').map((r) => r.op));
      await writeFile(path, text);
    };
    await dropFolder(fs, { workspaceId: 'ws1' });
    await act(async () => button('Copy into "Notes"').click());
    await settle();
    const noted = {
      kind: 'import',
      folder: 'trip',
      items: [
        { path: 'trip/a.md', size: 5 },
        { path: 'trip/sub/b.md', size: 4 },
        { path: 'trip/pic.png', size: 2 },
      ],
    };
    expect(seen).toEqual([[noted], [noted]]);
    expect(readJournal('ws1')).toEqual([]);
  });

  it('shows what failed and why', async () => {
    const fs = memoryFiles();
    const files = { ...fs, writeFile: async (p: string) => { throw new Error(`no room for ${p}`); } };
    await dropFolder(fs, { files });
    await act(async () => button('Copy into "Notes"').click());
    await settle();
    expect(document.querySelector('h2')?.textContent).toBe('Import failed');
    expect(document.body.textContent).toContain('2 files failed to upload: trip/a.md, trip/sub/b.md');
    expect(document.body.textContent).toContain('trip/a.md: no room for trip/a.md');
    await act(async () => button('Close').click());
    expect(current!.state.step).toBe('idle');
  });

  it('cancel writes nothing', async () => {
    const fs = memoryFiles();
    await dropFolder(fs);
    await act(async () => button('Cancel').click());
    await settle();
    expect(fs.log).toEqual([]);
    expect(document.querySelector('[role=dialog]')).toBeNull();
  });

  it.each([
    { name: 'the service refuses', fail: new Error('Name taken'), message: 'Name taken' },
    { name: 'a refusal without words', fail: new Error(''), message: 'Import failed' },
  ])('a new workspace that cannot be made: $name', async ({ fail, message }) => {
    const fs = memoryFiles();
    await dropFolder(fs, { createWorkspace: async () => { throw fail; } });
    await act(async () => button('Create new workspace').click());
    await settle();
    expect(document.querySelector('h2')?.textContent).toBe('Import failed');
    expect(document.body.textContent).toContain(message);
    expect(fs.log).toEqual([]);
  });

  it('a new workspace receives the items once, at paths relative to the folder', async () => {
    const fs = memoryFiles();
    const made: string[] = [];
    await dropFolder(fs, { createWorkspace: async (name) => { made.push(name); return 'ws2'; } });
    await act(async () => button('Create new workspace').click());
    await settle();
    expect(made).toEqual(['trip']);
    expect(fs.paths()).toEqual(['a.md', 'pic.png', 'sub/b.md']);
    const writes = fs.log.length;
    // The carried items leave the route state, so nothing imports them again.
    expect((seenState as any)?.importFiles).toBeUndefined();
    await settle();
    expect(fs.log.length).toBe(writes);
  });
});

describe('a drop of loose files', () => {
  it('writes them at the top level at once, without a preview', async () => {
    const fs = memoryFiles();
    render(
      <MemoryRouter>
        <View files={fs} workspaceName="Notes" />
      </MemoryRouter>,
    );
    const dt = fakeDataTransfer([null, null], [new File(['one'], 'one.md'), new File(['two'], 'two.md')]);
    await act(async () => { await current!.onDrop(dt); });
    expect(fs.paths()).toEqual(['one.md', 'two.md']);
    expect(document.querySelector('[role=dialog]')).toBeNull();
  });

  it('does nothing without file access', async () => {
    render(
      <MemoryRouter>
        <View files={null} workspaceName="Notes" />
      </MemoryRouter>,
    );
    await act(async () => { await current!.onDrop(fakeDataTransfer([fakeFolder('trip', FOLDER).root])); });
    expect(current!.state.step).toBe('idle');
  });
});
