// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { renderedPerTest } from '../test-utils/react-host.ts';
import { DocsPage } from './DocsPage';
import { docLinkAction, handleDocLinkClick } from './doc-links';
import { pickOption, selectTrigger } from '../test-utils/select.ts';

const dom = renderedPerTest();

function setWidth(narrow: boolean) {
  window.matchMedia = ((query: string) => ({
    matches: narrow && query.includes('max-width: 767px'),
    media: query,
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as any;
}

const render = (el: React.ReactElement) => dom.render(el);

const heading = (el: HTMLElement) => el.querySelector('article h1')?.textContent;

describe('DocsPage', () => {
  const initial: Array<[string | undefined, string]> = [
    ['runtime', 'The window.tq Runtime'],
    ['no-such-doc', 'Introduction'],
    [undefined, 'Introduction'],
  ];
  it.each(initial)('initial slug %s shows %s', (slug, title) => {
    setWidth(false);
    expect(heading(render(<DocsPage initialSlug={slug} />))).toBe(title);
  });

  it('wide: grouped list, the selection is marked and changes without touching the address', () => {
    setWidth(false);
    const before = window.location.href;
    const el = render(<DocsPage />);
    expect([...el.querySelectorAll('.tq-docs-group-name')].map((h) => h.textContent)).toEqual(['Overview', 'Using Tovrin', 'Developers']);
    const item = [...el.querySelectorAll('button')].find((b) => b.textContent === 'Encryption')!;
    act(() => item.click());
    expect(heading(el)).toBe('Encryption');
    expect(item.getAttribute('aria-current')).toBe('true');
    expect(el.querySelectorAll('[aria-current="true"]')).toHaveLength(1);
    expect(window.location.href).toBe(before);
  });

  it('narrow: a "Document" select with the groups as headings', async () => {
    setWidth(true);
    const el = render(<DocsPage initialSlug="apps" />);
    const trigger = selectTrigger(el, 'Document')!;
    expect(trigger.closest('.tq-docs-select')!.textContent).toContain('Document');
    act(() => trigger.click());
    const headings = [...document.querySelectorAll('[role=listbox] > :not([role=option])')].map((h) => h.textContent);
    expect(headings).toEqual(['Overview', 'Using Tovrin', 'Developers']);
    expect(document.querySelector('[role=option][aria-selected=true]')!.textContent).toContain(heading(el));
    act(() => trigger.click());
    await pickOption(el, 'Document', 'Security & the App Sandbox');
    expect(heading(el)).toBe('Security & the App Sandbox');
  });
});

describe('links inside docs', () => {
  const base = 'tqshell://localhost/w/abc/docs';
  const cases: Array<[string, ReturnType<typeof docLinkAction>]> = [
    ['/docs/apps', { kind: 'docs-window', url: '/docs/apps' }],
    ['/docs/', { kind: 'docs-window', url: '/docs/' }],
    ['/llms.txt', { kind: 'docs-window', url: '/llms.txt' }],
    ['/docs/runtime#example', { kind: 'docs-window', url: '/docs/runtime#example' }],
    ['https://example.com/x', { kind: 'external', url: 'https://example.com/x' }],
    ['mailto:a@example.com', { kind: 'external', url: 'mailto:a@example.com' }],
    ['tqapp://notes/', { kind: 'external', url: 'tqapp://notes/' }],
    ['#section', { kind: 'default' }],
    ['/w/abc', { kind: 'default' }],
    ['/docsx', { kind: 'default' }],
  ];
  it.each(cases)('%s', (href, action) => {
    expect(docLinkAction(href, base)).toEqual(action);
  });

  it('a click opens docs in their own window and other links through the external opener', () => {
    const openWindow = vi.fn();
    const openExternal = vi.fn(async () => true);
    const box = document.createElement('div');
    box.innerHTML = '<a href="/docs/apps"><code>x</code></a><a href="https://example.com">e</a>';
    const click = (target: Element) => {
      const ev = { target, defaultPrevented: false, preventDefault: vi.fn() };
      handleDocLinkClick(ev, { openWindow, openExternal });
      return ev.preventDefault;
    };
    expect(click(box.querySelector('code')!)).toHaveBeenCalled();
    expect(openWindow).toHaveBeenCalledWith('/docs/apps');
    expect(click(box.querySelectorAll('a')[1])).toHaveBeenCalled();
    expect(openExternal).toHaveBeenCalledWith('https://example.com/');
    expect(click(box)).not.toHaveBeenCalled();
  });
});
