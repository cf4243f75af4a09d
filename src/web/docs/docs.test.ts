import { describe, expect, it } from 'vitest';
import { Marked } from 'marked';
import { parseFrontMatter } from './front-matter.ts';
import { buildDocs, buildLlmsTxt, findDoc, groupDocs, stripTitleHeading } from './docs-core.ts';
import { staticDocFiles } from './static-pages.ts';
import { DOC_SOURCES, DOCS, docGroups } from './docs.ts';

const marked = new Marked();
const toHtml = (md: string) => marked.parse(md, { async: false }) as string;

describe('parseFrontMatter', () => {
  const cases: Array<[string, string, Record<string, unknown>, string]> = [
    ['no front matter', '# Hi\ntext', {}, '# Hi\ntext'],
    ['plain fields', '---\ntitle: A\nslug: a\n---\nbody', { title: 'A', slug: 'a' }, 'body'],
    ['quotes removed', `---\ntitle: "Files & Editing"\ngroup: 'Using'\n---\n`, { title: 'Files & Editing', group: 'Using' }, ''],
    ['negative integer is a number', '---\norder: -3\n---\nx', { order: -3 }, 'x'],
    ['decimal stays text', '---\norder: 1.5\n---\nx', { order: '1.5' }, 'x'],
    ['value keeps later colons', '---\ntitle: a: b\n---\n', { title: 'a: b' }, ''],
    ['lines without a colon are skipped', '---\njunk\ntitle: T\n---\nb', { title: 'T' }, 'b'],
    ['CRLF line breaks', '---\r\ntitle: T\r\n---\r\nb', { title: 'T' }, 'b'],
    ['unclosed block is body', '---\ntitle: T\nbody', {}, '---\ntitle: T\nbody'],
    ['llms flag stays text', '---\nllms: true\n---\n', { llms: 'true' }, ''],
  ];
  it.each(cases)('%s', (_name, text, data, body) => {
    const r = parseFrontMatter(text);
    expect(r.data).toEqual(data);
    expect(r.body).toBe(body);
  });
});

describe('buildDocs', () => {
  const src = (fields: string, body = 'Body') => `---\n${fields}\n---\n${body}`;
  const sources = {
    '../../../content/docs/b-second.md': src('title: Second\norder: 10\nslug: second\ngroup: G2'),
    '../../../content/docs/a-first.md': src('title: First\norder: 10\nslug: first\ngroup: G1', '## First\n\nText'),
    '../../../content/docs/c-top.md': src('title: Top\norder: 1\nslug: top\ngroup: G1\nllms: true', '## Top\nHello'),
    '../../../content/docs/z-bare.md': 'just text',
  };
  const docs = buildDocs(sources, toHtml);

  it('sorts by order, keeping file-name order for equal orders; a bare file is Untitled, order 0, first', () => {
    expect(docs.map((d) => [d.title, d.order, d.group])).toEqual([
      ['Untitled', 0, ''],
      ['Top', 1, 'G1'],
      ['First', 10, 'G1'],
      ['Second', 10, 'G2'],
    ]);
  });

  it('removes a leading level-two heading that repeats the title, and only that', () => {
    expect(docs.find((d) => d.slug === 'first')!.html).not.toContain('<h2');
    expect(stripTitleHeading('## Other\ntext', 'First')).toBe('## Other\ntext');
    expect(stripTitleHeading('### First\ntext', 'First')).toBe('### First\ntext');
    expect(stripTitleHeading('## First Steps\ntext', 'First')).toBe('## First Steps\ntext');
    expect(stripTitleHeading('## A.B\ntext', 'A*B')).toBe('## A.B\ntext');
    expect(stripTitleHeading('## Files & Editing\n\n\nText', 'Files & Editing')).toBe('Text');
  });

  it('groups in order of first appearance', () => {
    expect(groupDocs(docs).map((g) => [g.name, g.docs.map((d) => d.slug)])).toEqual([
      ['', ['']],
      ['G1', ['top', 'first']],
      ['G2', ['second']],
    ]);
  });

  it('the guide carries only the marked bodies, as written', () => {
    const txt = buildLlmsTxt(docs);
    expect(txt.startsWith('# Tovrin · for LLMs and agents\n')).toBe(true);
    expect(txt).toContain('\n---\n\n## Top\nHello');
    expect(txt).not.toContain('## First');
  });
});

describe('the built-in docs', () => {
  const expected: Array<[number, string, string, string, boolean]> = [
    [1, 'introduction', 'Introduction', 'Overview', false],
    [2, 'getting-started', 'Getting Started', 'Overview', false],
    [3, 'workspaces', 'Workspaces', 'Using Tovrin', false],
    [4, 'files', 'Files & Editing', 'Using Tovrin', false],
    [5, 'apps', 'Apps', 'Using Tovrin', false],
    [6, 'desktop', 'Desktop App', 'Using Tovrin', false],
    [7, 'mobile', 'Mobile App', 'Using Tovrin', false],
    [8, 'appearance', 'Appearance', 'Using Tovrin', false],
    [9, 'encryption', 'Encryption', 'Using Tovrin', false],
    [9, 'service-trust', 'What the service can see and do', 'Using Tovrin', false],
    [10, 'agents', 'Agent Access', 'Using Tovrin', true],
    [10, 'building-apps', 'Building Apps', 'Developers', true],
    [11, 'runtime', 'The window.tq Runtime', 'Developers', true],
    [12, 'collaboration', 'Real-time Collaboration', 'Developers', true],
    [13, 'publishing', 'Publishing to the Gallery', 'Developers', true],
    [14, 'security', 'Security & the App Sandbox', 'Developers', false],
  ];

  it('lists the documents in their order with their groups', () => {
    expect(DOCS.map((d) => [d.order, d.slug, d.title, d.group, d.llms])).toEqual(expected);
    expect(docGroups.map((g) => g.name)).toEqual(['Overview', 'Using Tovrin', 'Developers']);
    expect(Object.keys(DOC_SOURCES).every((p) => p.startsWith('../../../content/docs/') && p.endsWith('.md'))).toBe(true);
  });

  it('every document has a description and no heading repeating its title', () => {
    for (const d of DOCS) {
      expect(d.description, d.slug).not.toBe('');
      expect(d.html.startsWith(`<h2>${d.title}`), d.slug).toBe(false);
    }
  });

  it('links between documents name existing documents', () => {
    const slugs = new Set(DOCS.map((d) => d.slug));
    for (const d of DOCS) {
      for (const m of d.html.matchAll(/href="\/docs\/([^"/#]*)/g)) expect(slugs.has(m[1]), `${d.slug} → ${m[1]}`).toBe(true);
    }
  });

  it('findDoc falls back to the introduction for an unknown or missing slug', () => {
    expect(findDoc(DOCS, 'runtime')!.title).toBe('The window.tq Runtime');
    expect(findDoc(DOCS, 'nope')!.slug).toBe('introduction');
    expect(findDoc(DOCS, null)!.slug).toBe('introduction');
  });
});

describe('static docs site and guide', () => {
  const site = { styleSheets: ['/assets/docs-abc.css'], siteScript: '/assets/islands-abc.js', splash: [{ href: '/icons/splash/splash-1x2.png', media: '(x)' }] };
  const files = staticDocFiles(DOCS, site);

  it('has an index, one page per document and the guide', () => {
    const expectedNames = ['docs/index.html', ...DOCS.map((d) => `docs/${d.slug}/index.html`), 'llms.txt'];
    expect([...files.keys()].sort()).toEqual(expectedNames.sort());
    expect(files.get('docs/index.html')).toBe(files.get('docs/introduction/index.html'));
  });

  it('a page carries its title, description, navigation in list order, prev/next links, the style sheet, launch images and site script', () => {
    const page = files.get('docs/runtime/index.html')!;
    expect(page).toContain('<title>The window.tq Runtime · Tovrin Docs</title>');
    expect(page).toContain('<meta name="description" content="Reference of window.tq, the one interface between an app and the workspace.">');
    expect(page).toContain('<h1>The window.tq Runtime</h1>');
    const navOrder = [...page.matchAll(/<nav[\s\S]*?<\/nav>/g)][0][0].match(/href="\/docs\/[^"]+\/"/g)!;
    expect(navOrder).toEqual(DOCS.map((d) => `href="/docs/${d.slug}/"`));
    expect(page).toContain('<a rel="prev" href="/docs/building-apps/">');
    expect(page).toContain('<a rel="next" href="/docs/collaboration/">');
    expect(page).toContain('<a href="/docs/runtime/" aria-current="page">');
    // One script, the site script, and nothing inline that the policy would have to list.
    expect([...page.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/gi)].map((m) => [m[0].slice(0, m[0].indexOf('>') + 1), m[1]])).toEqual([
      ['<script src="/assets/islands-abc.js">', ''],
    ]);
    expect(page).toContain('<link rel="stylesheet" href="/assets/docs-abc.css">');
    expect(page).toContain('<link rel="apple-touch-startup-image" media="(x)" href="/icons/splash/splash-1x2.png">');
    expect(page).not.toMatch(/<style/i);
  });

  it('escapes titles in the page head', () => {
    const page = files.get('docs/files/index.html')!;
    expect(page).toContain('<title>Files &amp; Editing · Tovrin Docs</title>');
  });

  it('the guide holds the five marked documents in list order, separated by rules', () => {
    const txt = files.get('llms.txt')!;
    const heads = [...txt.matchAll(/^## (.+)$/gm)].map((m) => m[1]);
    const order = ['Agent Access', 'Building Apps', 'The window.tq Runtime', 'Real-time Collaboration', 'Publishing to the Gallery'];
    expect(order.map((t) => heads.indexOf(t))).toEqual([...order.map((t) => heads.indexOf(t))].sort((a, b) => a - b));
    expect(order.every((t) => heads.includes(t))).toBe(true);
    expect(heads).not.toContain('Security & the App Sandbox');
    expect(txt.split(/\n---\n/).length).toBe(6);
    expect(txt).toContain('window.tq');
  });

  it('refuses a slug that would leave its folder', () => {
    const bad = buildDocs({ 'x.md': '---\ntitle: X\nslug: ../../etc\n---\n' }, toHtml);
    expect(() => staticDocFiles(bad, site)).toThrow(/slug/);
  });
});
