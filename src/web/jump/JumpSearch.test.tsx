// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { JumpSearch, type JumpSearchProps } from './JumpSearch.tsx';
import { globalJumpRecents, jumpRecents } from './recents.ts';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.restoreAllMocks();
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = '';
});

function Where({ out }: { out: string[] }) {
  out.push(useLocation().pathname);
  return null;
}

function mount(over: Partial<JumpSearchProps> = {}) {
  const log: string[] = [];
  const paths: string[] = [];
  const host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  const props: JumpSearchProps = {
    wsId: 'w1',
    files: [{ path: 'notes/today.md' }, { path: 'notes/todo.txt' }, { path: 'plan.md' }],
    apps: [{ name: 'tasks', displayName: 'Tasks' }],
    routePrefix: '/w/w1',
    workspaces: [{ id: 'w1', name: 'Home' }],
    onClose: () => log.push('close'),
    onCreateFile: (p) => log.push('create ' + p),
    ...over,
  };
  act(() =>
    root!.render(
      <MemoryRouter initialEntries={['/w/w1']}>
        <JumpSearch {...props} />
        <Where out={paths} />
      </MemoryRouter>,
    ),
  );
  const input = host.querySelector('input') as HTMLInputElement;
  return { host, input, log, paths };
}

function typeInto(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function key(input: HTMLInputElement, k: string) {
  const ev = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
  act(() => void input.dispatchEvent(ev));
  return ev;
}

const labels = (host: Element) => [...host.querySelectorAll('[role="option"]')].map((o) => o.textContent);
const highlighted = (host: Element) => host.querySelector('[aria-selected="true"]')?.textContent;

describe('JumpSearch', () => {
  it('focuses the input and shows the placeholder', () => {
    const { input } = mount();
    expect([document.activeElement === input, input.placeholder]).toEqual([true, 'Search this workspace, or type to create...']);
  });

  it('arrows move the highlight without wrapping; Enter opens it and records it', () => {
    const { host, input, log, paths } = mount();
    typeInto(input, 'to');
    expect(labels(host)).toEqual(['today.mdnotes/today.md', 'todo.txtnotes/todo.txt', 'Create “to.md”']);
    expect(key(input, 'ArrowUp').defaultPrevented).toBe(true);
    expect(highlighted(host)).toBe('today.mdnotes/today.md');
    key(input, 'ArrowDown');
    key(input, 'ArrowDown');
    key(input, 'ArrowDown');
    expect(highlighted(host)).toBe('Create “to.md”');
    key(input, 'ArrowUp');
    key(input, 'Enter');
    expect([paths.at(-1), log, jumpRecents('w1'), globalJumpRecents()]).toEqual([
      '/w/w1/f/notes/todo.txt',
      ['close'],
      ['file:notes/todo.txt'],
      [{ wsId: 'w1', id: 'file:notes/todo.txt' }],
    ]);
  });

  it('typing moves the highlight back to the first entry', () => {
    const { host, input } = mount();
    typeInto(input, 'to');
    key(input, 'ArrowDown');
    typeInto(input, 'todo');
    expect(highlighted(host)).toBe('todo.txtnotes/todo.txt');
  });

  it('"ideas" then Enter creates ideas.md', () => {
    const { input, log, paths } = mount();
    typeInto(input, 'ideas');
    key(input, 'Enter');
    expect([log, paths]).toEqual([['create ideas.md', 'close'], ['/w/w1']]);
  });

  it('a click on an app opens it', () => {
    const { host, input, log, paths } = mount();
    typeInto(input, 'tasks');
    act(() => (host.querySelector('[role="option"] button') as HTMLButtonElement).click());
    expect([paths.at(-1), log]).toEqual(['/w/w1/app/tasks', ['close']]);
  });

  it('no match and no create action: a no-results line', () => {
    const { host, input } = mount({ onCreateFile: undefined });
    typeInto(input, 'zzz');
    expect([labels(host), host.textContent]).toEqual([[], 'No results for “zzz”']);
  });

  it('Escape and a click on the backdrop close it', () => {
    const { host, input, log } = mount();
    key(input, 'Escape');
    act(() => (host.querySelector('[data-testid="jump-backdrop"]') as HTMLElement).click());
    act(() => input.click());
    expect(log).toEqual(['close', 'close']);
  });

  it('refocuses when the focus signal changes', () => {
    const { host, input } = mount({ autoFocus: false });
    expect(document.activeElement).not.toBe(input);
    act(() =>
      root!.render(
        <MemoryRouter>
          <JumpSearch wsId="w1" files={[]} apps={[]} routePrefix="/w/w1" workspaces={[]} onClose={() => {}} autoFocus={false} focusSignal={1} />
        </MemoryRouter>,
      ),
    );
    expect(document.activeElement).toBe(host.querySelector('input'));
  });

  // More results than the rows drawn before the list is laid out.
  const many = [...Array.from({ length: 20 }, (_, i) => ({ path: `notes/x${i}.md` })), ...Array.from({ length: 20 }, (_, i) => ({ path: `notes/y${i}.md` }))];
  const rowsOf = (host: Element) => [...host.querySelectorAll('[role="option"]')];
  const ROW_PX = 30;
  // jsdom lays nothing out: each row is given ROW_PX, and the list the
  // height of what it holds up to `viewPx`, and a scroll position.
  function layOut(viewPx: number) {
    let top = 0;
    const role = (el: Element) => el.getAttribute('role');
    const height = (el: Element) => (role(el) === 'option' ? ROW_PX : parseFloat((el as HTMLElement).style.height) || 0);
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return role(this) === 'option' ? ROW_PX : 0;
    });
    vi.spyOn(Element.prototype, 'clientHeight', 'get').mockImplementation(function (this: Element) {
      return role(this) === 'listbox' ? Math.min(viewPx, [...this.children].reduce((n, c) => n + height(c), 0)) : 0;
    });
    vi.spyOn(Element.prototype, 'scrollTop', 'get').mockImplementation(() => top);
    return (host: Element, px: number) => {
      top = px;
      act(() => void host.querySelector('[role="listbox"]')!.dispatchEvent(new Event('scroll')));
    };
  }
  const spaceBelow = (host: Element) => (host.querySelector('[role="listbox"] > [role="presentation"]') as HTMLElement | null)?.style.height ?? null;

  it('draws the rows in view, then those that scrolling or the arrows reach, and runs a row not drawn yet', () => {
    const scrollTo = layOut(10 * ROW_PX);
    const { host, input, paths } = mount({ files: many, onCreateFile: undefined });
    typeInto(input, 'not');
    // The ten rows in view and one more.
    expect([rowsOf(host).length, spaceBelow(host)]).toEqual([11, `${29 * ROW_PX}px`]);
    scrollTo(host, 20 * ROW_PX);
    expect([rowsOf(host).length, spaceBelow(host)]).toEqual([31, `${9 * ROW_PX}px`]);
    scrollTo(host, 0);
    for (let k = 0; k < 35; k++) key(input, 'ArrowDown');
    expect([rowsOf(host).length, highlighted(host), spaceBelow(host)]).toEqual([36, 'y15.mdnotes/y15.md', `${4 * ROW_PX}px`]);
    key(input, 'Enter');
    expect(paths.at(-1)).toBe('/w/w1/f/notes/y15.md');
    // Every row drawn: no empty space stands for the rest.
    typeInto(input, 'x1');
    expect([rowsOf(host).length, spaceBelow(host)]).toEqual([11, null]);
  });

  it('fills the view when a key that found a few results is followed by one that finds many', () => {
    layOut(10 * ROW_PX);
    const { host, input } = mount({ files: many, onCreateFile: undefined });
    typeInto(input, 'x19');
    expect(rowsOf(host).length).toBe(1);
    typeInto(input, 'x1');
    expect(rowsOf(host).length).toBe(11);
    typeInto(input, 'x');
    expect([rowsOf(host).length, spaceBelow(host)]).toEqual([11, `${9 * ROW_PX}px`]);
  });

  it.each([
    // Every file matches both by its path: only the create row's text differs.
    { from: 'not', to: 'note', changed: ['Create “note.md”'] },
    // As many results, all of them others: each row takes the text of its new entry.
    { from: 'x', to: 'y', changed: [...Array.from({ length: 20 }, (_, i) => `y${i}.mdnotes/y${i}.md`), 'Create “y.md”'] },
  ])('a key from "$from" to "$to" keeps the rows and changes only those whose entry changed', ({ from, to, changed }) => {
    layOut(50 * ROW_PX);
    const { host, input } = mount({ files: many });
    typeInto(input, from);
    const before = rowsOf(host);
    // The row each change of the list's DOM falls in (or the element itself, outside every row).
    const touched = new Set<Element | null>();
    const note = (records: MutationRecord[]) => {
      for (const r of records) {
        const node = r.target.nodeType === Node.ELEMENT_NODE ? (r.target as Element) : r.target.parentElement;
        touched.add(node?.closest('[role="option"]') ?? node);
      }
    };
    const seen = new MutationObserver(note);
    seen.observe(host.querySelector('[role="listbox"]')!, { subtree: true, childList: true, characterData: true, attributes: true });
    typeInto(input, to);
    note(seen.takeRecords());
    seen.disconnect();
    const after = rowsOf(host);
    expect(after.length).toBe(before.length);
    expect(after.every((row, i) => row === before[i])).toBe(true);
    expect([...touched].map((row) => row?.textContent)).toEqual(changed);
  });
});
