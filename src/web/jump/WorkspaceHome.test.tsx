// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FileEntry } from '../../shared/file-entries.ts';
import { pushJumpRecent } from './recents.ts';
import { extensionBadge, homeFiles, PROMPT_COPIED_MS, WorkspaceHome, type WorkspaceHomeProps } from './WorkspaceHome.tsx';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
beforeEach(() => localStorage.clear());
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

const f = (path: string, sizeBytes = 10, blob = false): FileEntry => (blob ? { path, sizeBytes, kind: 'blob' } : { path, sizeBytes });

describe('homeFiles', () => {
  it('recent files that still exist come first, under "Recent"', () => {
    pushJumpRecent('w1', 'file:b.md');
    pushJumpRecent('w1', 'app:tasks');
    pushJumpRecent('w1', 'file:gone.md');
    pushJumpRecent('w1', 'file:c.md');
    expect(homeFiles('w1', [f('a.md'), f('b.md'), f('c.md')])).toEqual({ heading: 'Recent', rows: [f('c.md'), f('b.md')] });
  });

  it('without recents: "Shared Files" with the first six files in order', () => {
    const files = 'abcdefgh'.split('').map((c) => f(c + '.md'));
    expect(homeFiles('w1', files)).toEqual({ heading: 'Shared Files', rows: files.slice(0, 6) });
  });

  it.each([
    ['photo.png', 'PNG'],
    ['dir/archive.tar.gz', 'GZ'],
    ['.hidden', 'BIN'],
    ['noext', 'BIN'],
    ['a.b/noext', 'BIN'],
  ])('badge of %s is %s', (path, badge) => expect(extensionBadge(path)).toBe(badge));
});

function Where({ out }: { out: string[] }) {
  const l = useLocation();
  out.push(l.pathname + l.search);
  return null;
}

function mount(over: Partial<WorkspaceHomeProps> = {}) {
  const log: string[] = [];
  const paths: string[] = [];
  const host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  const props: WorkspaceHomeProps = {
    wsId: 'w1',
    workspaceName: 'Trip',
    userFiles: [],
    apps: [],
    routePrefix: '/w/w1',
    onOpenFile: (p) => log.push('open ' + p),
    onNewFile: () => log.push('new'),
    onOpenJump: () => log.push('jump'),
    ...over,
  };
  act(() =>
    root!.render(
      <MemoryRouter initialEntries={['/w/w1']}>
        <WorkspaceHome {...props} />
        <Where out={paths} />
      </MemoryRouter>,
    ),
  );
  const click = (text: string) => {
    const b = [...host.querySelectorAll('button')].find((x) => x.textContent?.includes(text));
    if (!b) throw new Error('no button ' + text);
    act(() => b.click());
  };
  return { host, log, paths, click };
}

describe('WorkspaceHome, empty workspace', () => {
  it.each([
    ['Fork one from the gallery', '/w/w1/apps/browse'],
    ['Start one yourself', '/w/w1/apps?new=1&door=start'],
    ['Shared Files', '/w/w1/shared'],
  ])('%s opens %s', (label, to) => {
    const m = mount();
    m.click(label);
    expect(m.paths.at(-1)).toBe(to);
  });

  it('copies the agent prompt and says so for two seconds', async () => {
    vi.useFakeTimers();
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void written.push(t) } });
    const m = mount();
    await act(async () => m.click('Have an agent write one'));
    expect([written.map((t) => t.split('\n')[0]), m.host.textContent?.includes('Prompt copied · hand it to your agent')]).toEqual([
      ['Build a Tovrin app called "<app name>" in the workspace "Trip".'],
      true,
    ]);
    await act(() => vi.advanceTimersByTimeAsync(PROMPT_COPIED_MS));
    expect(m.host.textContent?.includes('Have an agent write one')).toBe(true);
  });

  it('a failed clipboard write leaves the row unchanged', async () => {
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async () => Promise.reject(new Error('denied')) } });
    const m = mount();
    await act(async () => m.click('Have an agent write one'));
    expect(m.host.textContent?.includes('Prompt copied')).toBe(false);
  });

  it('without the right to add apps: no ways in, only Shared Files', () => {
    const m = mount({ canAddApps: false });
    expect([m.host.textContent?.includes('Fork one'), m.host.textContent?.includes('Three ways to get your first')]).toEqual([false, true]);
  });
});

describe('WorkspaceHome, with content', () => {
  const files = [f('notes/today.md', 2048), f('photo.png', 500, true), f('readme', 0)];
  const apps = [{ name: 'tasks', displayName: 'Tasks' }, { name: 'log' }];

  it('counts, lists apps and files, and opens them', () => {
    const m = mount({ userFiles: files, apps });
    expect(m.host.textContent).toContain('3 files · 2 apps');
    const rows = [...m.host.querySelectorAll('section[aria-label="Shared Files"] button')].map((b) => b.textContent);
    expect(rows).toEqual(['today.mdnotes2.0 KB', 'photo.pngPNG500 B', 'readme0 B', 'Add to Shared Files']);
    m.click('today.md');
    m.click('Add to Shared Files');
    m.click('Jump to a file or app');
    expect(m.log).toEqual(['open notes/today.md', 'new', 'jump']);
    m.click('Tasks');
    expect(m.paths.at(-1)).toBe('/w/w1/app/tasks');
    m.click('Add app');
    expect(m.paths.at(-1)).toBe('/w/w1/apps/browse');
  });

  it('one file and one app are counted in the singular', () => {
    const m = mount({ userFiles: [f('a.md')], apps: [{ name: 'x' }] });
    expect(m.host.textContent).toContain('1 file · 1 app');
  });
});
