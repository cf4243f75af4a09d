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

  it.each<[string, string, string]>([
    ['a text field', '<input type="password" placeholder="Passphrase">', 'input'],
    ['a button', '<button>Unlock</button>', 'button'],
    ['a select', '<select><option>a</option></select>', 'select, option'],
    ['a text area', '<textarea>x</textarea>', 'textarea'],
    ['a label', '<label>Passphrase</label>', 'label'],
    ['a task-list check box', '- [ ] write tests\n- [x] ship', 'input'],
    ['a dialog element', '<dialog open>x</dialog>', 'dialog'],
    ['an svg drawing', '<svg><rect width="9" height="9"/></svg>', 'svg, rect'],
    ['a program class', '<div class="tq-dialog tq-settings">Re-enter your encryption passphrase</div>', '[class]'],
    ['a highlighted code block class', '```js\nx()\n```', '[class]'],
    ['an id and a name', '<p id="root">a</p><a name="tq">b</a><img name="x" src="a.png">', '[id], [name]'],
    ['data and aria attributes', '<p data-app-icon="svg" aria-hidden="true" role="dialog">a</p>', '[data-app-icon], [aria-hidden], [role]'],
    ['a style attribute', '<div style="position:fixed;inset:0">x</div>', '[style]'],
  ])('removes %s, so a README cannot draw the program', (_n, md, selector) => {
    const el = dom(renderMarkdown(md));
    expect(el.querySelector(selector)).toBeNull();
  });

  it('keeps the text of what it removes and the markup a README needs', () => {
    const el = dom(renderMarkdown('<div class="tq-dialog"><button>Unlock</button></div>\n\n| a | b |\n|:-:|---|\n| 1 | 2 |\n\n<details><summary>More</summary>text</details>'));
    expect(el.textContent).toContain('Unlock');
    expect(el.querySelector('table th')?.getAttribute('align')).toBe('center');
    expect(el.querySelector('details summary')?.textContent).toBe('More');
  });
});
