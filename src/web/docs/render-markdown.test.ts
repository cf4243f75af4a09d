// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { renderMarkdown } from './render-markdown.ts';

function dom(html: string): HTMLElement {
  const el = document.createElement('div');
  el.innerHTML = html;
  return el;
}

describe('renderMarkdown', () => {
  it('renders ordinary Markdown', () => {
    const el = dom(renderMarkdown('# Title\n\n*em* and `code`\n\n- a\n- b'));
    expect(el.querySelector('h1')?.textContent).toBe('Title');
    expect(el.querySelector('em')?.textContent).toBe('em');
    expect(el.querySelectorAll('li')).toHaveLength(2);
  });

  it('links open in a new context without opener, referrer or endorsement', () => {
    const el = dom(renderMarkdown('[site](https://example.com) and <a href="/x" target="_self" rel="opener">raw</a> and <a name="n">anchor</a>'));
    const links = [...el.querySelectorAll('a')];
    for (const a of links.filter((x) => x.hasAttribute('href'))) {
      expect(a.getAttribute('target')).toBe('_blank');
      expect(a.getAttribute('rel')).toBe('noopener noreferrer nofollow');
    }
    expect(links.find((a) => !a.hasAttribute('href'))?.hasAttribute('target')).toBe(false);
  });

  const removed: Array<[string, string, string]> = [
    ['style element', 'x<style>body{display:none}</style>y', 'style'],
    ['form', '<form action="https://evil"><input name="p"></form>', 'form'],
    ['iframe', '<iframe src="https://evil"></iframe>', 'iframe'],
    ['object', '<object data="x.swf"></object>', 'object'],
    ['embed', '<embed src="x.swf">', 'embed'],
    ['link', '<link rel="stylesheet" href="https://evil/x.css">', 'link'],
    ['meta', '<meta http-equiv="refresh" content="0;url=https://evil">', 'meta'],
    ['script', '<script>alert(1)</script>', 'script'],
  ];
  it.each(removed)('removes a %s', (_n, md, tag) => {
    expect(dom(renderMarkdown(md)).querySelector(tag)).toBeNull();
  });

  it('removes style attributes, event handlers and script URLs', () => {
    const el = dom(
      renderMarkdown('<p style="color:red" onclick="alert(1)">p</p>\n\n[x](javascript:alert(1))\n\n<img src="a.png" onerror="alert(1)">'),
    );
    expect(el.querySelector('[style]')).toBeNull();
    expect(el.querySelector('[onclick],[onerror]')).toBeNull();
    expect(el.innerHTML).not.toMatch(/javascript:/i);
    expect(el.querySelector('img')?.getAttribute('src')).toBe('a.png');
  });
});
