// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { groupDocs } from './docs-core.ts';
import { DOCS } from './docs.ts';
import { addCopyButtons, addDocumentSelect, applyTheme } from './islands.ts';
import { renderStaticDocPage } from './static-pages.ts';

const site = { styleSheets: [], siteScript: '/assets/islands-x.js', splash: [] };

/** The document becomes a real static page: the runtime doc, which has code blocks. */
function loadPage(slug = 'runtime'): void {
  const html = renderStaticDocPage(DOCS, DOCS.findIndex((d) => d.slug === slug), site);
  document.documentElement.innerHTML = html.replace(/^<!doctype html>\s*<html[^>]*>/i, '').replace(/<\/html>\s*$/, '');
  document.documentElement.className = '';
  document.documentElement.removeAttribute('style');
}

function systemPrefersDark(dark: boolean): void {
  window.matchMedia = ((query: string) => ({ matches: dark && query.includes('dark'), addEventListener() {}, removeEventListener() {} })) as never;
}

afterEach(() => {
  localStorage.clear();
  vi.useRealTimers();
});

describe('site script: theme', () => {
  it.each([
    ['a stored dark mode', { 'tq-mode': 'dark' }, false, true],
    ['a stored light mode over a dark system', { 'tq-mode': 'light' }, true, false],
    ['the older key', { 'tq-theme': 'dark' }, false, true],
    ['no stored mode: the system decides', {}, true, true],
    ['a stored value that is no mode: the system decides', { 'tq-mode': 'purple' }, false, false],
  ])('%s', (_what, stored: Record<string, string>, systemDark, dark) => {
    loadPage();
    systemPrefersDark(systemDark);
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    applyTheme(document);
    expect(document.documentElement.classList.contains('dark')).toBe(dark);
  });

  it('applies the stored design tokens and nothing else', () => {
    loadPage();
    systemPrefersDark(false);
    localStorage.setItem('tq-theme-vars', JSON.stringify({ '--tq-bg': '#101010', color: 'red', '--other': '1px', '--tq-fg': { x: 1 } }));
    applyTheme(document);
    const style = document.documentElement.style;
    expect(style.getPropertyValue('--tq-bg')).toBe('#101010');
    expect(style.getPropertyValue('color')).toBe('');
    expect(style.getPropertyValue('--other')).toBe('');
    expect(style.getPropertyValue('--tq-fg')).toBe('');
  });

  it('unreadable stored tokens change nothing', () => {
    loadPage();
    systemPrefersDark(false);
    localStorage.setItem('tq-theme-vars', '{not json');
    expect(() => applyTheme(document)).not.toThrow();
    expect(document.documentElement.getAttribute('style')).toBeNull();
  });
});

describe('site script: code blocks and the document list', () => {
  it('every code block gets a Copy button that copies its text and reads "Copied" for 1500 ms', async () => {
    loadPage();
    const blocks = [...document.querySelectorAll('article pre')];
    expect(blocks.length).toBeGreaterThan(0);
    const texts = blocks.map((b) => b.textContent);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    addCopyButtons(document);
    const buttons = [...document.querySelectorAll<HTMLButtonElement>('article pre > button.tq-site-copy')];
    expect(buttons.length).toBe(blocks.length);
    vi.useFakeTimers();
    buttons[0].click();
    await Promise.resolve();
    await Promise.resolve();
    expect(writeText).toHaveBeenCalledWith(texts[0]);
    expect(buttons[0].textContent).toBe('Copied');
    vi.advanceTimersByTime(1499);
    expect(buttons[0].textContent).toBe('Copied');
    vi.advanceTimersByTime(1);
    expect(buttons[0].textContent).toBe('Copy');
  });

  it('the list becomes a "Document" select, grouped as the list, on the current page', () => {
    loadPage('collaboration');
    addDocumentSelect(document);
    const label = document.querySelector('label.tq-site-select')!;
    expect(label.firstChild!.textContent).toBe('Document');
    const select = label.querySelector('select')!;
    const groups = [...select.querySelectorAll('optgroup')].map((g) => [g.label, [...g.querySelectorAll('option')].map((o) => o.value)]);
    expect(groups).toEqual(groupDocs(DOCS).map((g) => [g.name, g.docs.map((d) => `/docs/${d.slug}/`)]));
    expect(select.value).toBe('/docs/collaboration/');
    expect(document.documentElement.classList.contains('tq-site-js')).toBe(true);
  });
});
