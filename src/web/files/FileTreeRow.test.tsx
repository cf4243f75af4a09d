// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, useLocation } from 'react-router';
import { AppFileTree, FileTreeRow, defaultIndent } from './FileTreeRow';
import { buildFileTree, type FileEntry } from './tree.ts';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  document.body.innerHTML = '';
});

const f = (path: string): FileEntry => ({ path, sizeBytes: 1 });

function render(node: React.ReactNode) {
  const where = { path: '' };
  function Where() {
    where.path = useLocation().pathname;
    return null;
  }
  const el = document.createElement('div');
  document.body.appendChild(el);
  root = createRoot(el);
  act(() =>
    root!.render(
      <MemoryRouter initialEntries={['/w/ws']}>
        {node}
        <Where />
      </MemoryRouter>,
    ),
  );
  return { el, where };
}

const rows = (el: Element) => [...el.querySelectorAll<HTMLElement>('.tq-tree-row')];
const names = (el: Element) => rows(el).map((r) => r.textContent);

describe('FileTreeRow', () => {
  it.each([
    [0, 26],
    [1, 42],
    [2, 58],
    [5, 58],
  ])('depth %i indents %i px', (depth, px) => expect(defaultIndent(depth)).toBe(px));

  it('an open folder lists its children one level deeper; a click on a folder toggles it', () => {
    const toggleDir = vi.fn();
    const [node] = buildFileTree([f('a/b.md'), f('a/c/d.md')]);
    const { el } = render(<FileTreeRow node={node} depth={0} routePrefix="/w/ws" openDirs={new Set(['a'])} toggleDir={toggleDir} />);
    expect(names(el)).toEqual(['a', 'c', 'b.md']);
    expect(rows(el).map((r) => r.style.paddingLeft)).toEqual(['26px', '42px', '42px']);
    act(() => rows(el)[1].click());
    expect(toggleDir).toHaveBeenCalledWith('a/c');
  });

  it('marks a folder and a file the disk folder never holds, and no other row', () => {
    const [node] = buildFileTree([f('data/.git/HEAD'), f('data/a.md'), f('data/two\nlines.md')]);
    const { el } = render(<FileTreeRow node={node} depth={0} routePrefix="/w/ws" openDirs={new Set(['data', 'data/.git'])} toggleDir={() => {}} />);
    const marked = rows(el).map((r) => [r.querySelector('.tq-tree-name')!.textContent, r.querySelector('.tq-not-on-disk')?.getAttribute('title') ?? null]);
    expect(marked).toEqual([
      ['data', null],
      ['.git', expect.stringMatching(/"\.git" is on the ignore list/)],
      ['HEAD', expect.stringMatching(/"\.git" is on the ignore list/)],
      ['a.md', null],
      ['two\nlines.md', expect.stringMatching(/control character/)],
    ]);
  });

  it('a file opens its route with the name encoded, and the selected row is marked', () => {
    const [node] = buildFileTree([f('n/100% #1.md')]);
    const { el, where } = render(
      <FileTreeRow node={node} depth={0} routePrefix="/w/ws" openDirs={new Set(['n'])} toggleDir={() => {}} selectedPath="n/100% #1.md" indent={(d) => 10 + d * 5} />,
    );
    const file = rows(el)[1];
    expect(file.classList.contains('is-selected')).toBe(true);
    expect(file.style.paddingLeft).toBe('15px');
    act(() => file.click());
    expect(where.path).toBe('/w/ws/f/n/100%25%20%231.md');
  });

  it('a read-only row offers no menu', () => {
    const menu = vi.fn();
    const [node] = buildFileTree([f('x.md')]);
    const { el } = render(<FileTreeRow node={node} depth={0} routePrefix="/w/ws" openDirs={new Set()} toggleDir={() => {}} readOnly onContextMenu={menu} />);
    act(() => {
      rows(el)[0].dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    });
    expect(menu).not.toHaveBeenCalled();
  });
});

describe('AppFileTree', () => {
  const files = [f('_tqApps/notes/installed.json'), f('_tqApps/notes/data/a.md'), f('_tqApps/other/data/z.md'), f('shared.md')];

  it("shows only the app's own folder, at depth 1 without an indent function", () => {
    const { el } = render(<AppFileTree appName="notes" files={files} routePrefix="/w/ws" openDirs={new Set(['_tqApps/notes/data'])} toggleDir={() => {}} />);
    expect(names(el)).toEqual(['data', 'a.md', 'installed.json']);
    expect(rows(el)[0].style.paddingLeft).toBe('42px');
  });

  it.each([
    [undefined, '42px'],
    [(d: number) => 8 + d * 10, '8px'],
  ])('an app without files says so (indent %s)', (indent, px) => {
    const { el } = render(<AppFileTree appName="empty" files={files} routePrefix="/w/ws" openDirs={new Set()} toggleDir={() => {}} indent={indent} />);
    const line = el.querySelector<HTMLElement>('.tq-tree-empty')!;
    expect(line.textContent).toBe('No files yet');
    expect(line.style.paddingLeft).toBe(px);
  });
});
