// The prerendered docs site that the program serves under "/docs/" and the
// guide at "/llms.txt". Pages carry no script at all: the window that shows
// them has no host bridge, and a page with nothing to run needs no policy
// hash. Styles are inline (the main-window policy allows inline styles).

import { buildLlmsTxt, groupDocs, PRODUCT_NAME, type DocEntry } from './docs-core.ts';

const SLUG_RE = /^[a-z0-9][a-z0-9-]*$/;

export function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

export function docHref(slug: string): string {
  return `/docs/${encodeURIComponent(slug)}/`;
}

const STYLE = `
:root{--paper:#fafaf9;--ink:#1c1b19;--muted:#6b6862;--rule:#e4e1db;--warm-accent:#b4532a;--code:#f1efea;color-scheme:light dark}
@media (prefers-color-scheme:dark){:root{--paper:#1a1a1e;--ink:#ecebe8;--muted:#a19d96;--rule:#34333a;--warm-accent:#e08a5c;--code:#25252b}}
*{box-sizing:border-box}
body{margin:0;background:var(--paper);color:var(--ink);font:15px/1.6 system-ui,-apple-system,"Segoe UI",sans-serif}
a{color:var(--warm-accent)}
.site-header,.site-footer{display:flex;align-items:center;gap:10px;padding:14px 24px;border-bottom:1px solid var(--rule)}
.site-footer{border-top:1px solid var(--rule);border-bottom:0;color:var(--muted);font-size:13px}
.site-header a{color:var(--ink);text-decoration:none;font-weight:600}
.site-header img{width:22px;height:22px}
.layout{display:flex;max-width:1040px;margin:0 auto;padding:24px;gap:40px}
nav.docs-nav{flex:0 0 12rem;font-size:14px}
nav.docs-nav h2{font-size:11px;letter-spacing:.08em;text-transform:uppercase;color:var(--muted);margin:18px 0 6px}
nav.docs-nav a{display:block;padding:3px 8px;border-left:2px solid transparent;color:var(--ink);text-decoration:none}
nav.docs-nav a[aria-current=page]{border-left-color:var(--warm-accent);font-weight:600}
article{flex:1;min-width:0;max-width:680px}
article pre{background:var(--code);padding:12px;border-radius:6px;overflow:auto}
article code{background:var(--code);padding:1px 4px;border-radius:4px;font-size:.92em}
article pre code{padding:0;background:none}
article table{border-collapse:collapse}
article th,article td{border:1px solid var(--rule);padding:4px 8px;text-align:left}
.pager{display:flex;justify-content:space-between;gap:16px;margin-top:40px;padding-top:16px;border-top:1px solid var(--rule)}
@media (max-width:767px){.layout{flex-direction:column;gap:8px}nav.docs-nav{flex:none}}
`;

function nav(docs: DocEntry[], current: DocEntry): string {
  let out = '<nav class="docs-nav" aria-label="Docs">';
  for (const group of groupDocs(docs)) {
    if (group.name) out += `<h2>${escapeHtml(group.name)}</h2>`;
    for (const doc of group.docs) {
      const cur = doc === current ? ' aria-current="page"' : '';
      out += `<a href="${docHref(doc.slug)}"${cur}>${escapeHtml(doc.title)}</a>`;
    }
  }
  return out + '</nav>';
}

function pager(docs: DocEntry[], index: number): string {
  const prev = docs[index - 1];
  const next = docs[index + 1];
  const link = (d: DocEntry | undefined, label: string, rel: string) =>
    d ? `<a rel="${rel}" href="${docHref(d.slug)}">${label} ${escapeHtml(d.title)}</a>` : '<span></span>';
  return `<div class="pager">${link(prev, '\u2190', 'prev')}${link(next, '\u2192', 'next')}</div>`;
}

export function renderStaticDocPage(docs: DocEntry[], index: number): string {
  const doc = docs[index];
  const title = `${doc.title} \u00b7 ${PRODUCT_NAME} Docs`;
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)}</title>
<meta name="description" content="${escapeHtml(doc.description)}">
<link rel="icon" type="image/svg+xml" href="/favicon.svg">
<link rel="icon" type="image/png" sizes="192x192" href="/icons/icon-192.png">
<link rel="icon" type="image/png" sizes="512x512" href="/icons/icon-dark-512.png" media="(prefers-color-scheme: dark)">
<link rel="apple-touch-icon" href="/icons/apple-touch-icon.png">
<link rel="manifest" href="/manifest.webmanifest">
<meta name="theme-color" content="#3E5C4E">
<style>${STYLE}</style>
</head>
<body>
<header class="site-header"><a href="/docs/"><img src="/tq-logo.svg" alt=""> ${PRODUCT_NAME} Docs</a></header>
<div class="layout">
${nav(docs, doc)}
<article>
<h1>${escapeHtml(doc.title)}</h1>
${doc.html}
${pager(docs, index)}
</article>
</div>
<footer class="site-footer">${PRODUCT_NAME} \u00b7 plain files, synced live and encrypted on your devices. Machine-readable guide: <a href="/llms.txt">/llms.txt</a></footer>
</body>
</html>
`;
}

/**
 * Every file of the docs site, by its name in the build output. The docs
 * index is the first document's page (the introduction).
 */
export function staticDocFiles(docs: DocEntry[]): Map<string, string> {
  const files = new Map<string, string>();
  docs.forEach((doc, i) => {
    // Slugs become folder names of the build output.
    if (!SLUG_RE.test(doc.slug)) throw new Error(`docs: "${doc.title}" needs a slug of lower-case letters, digits and "-" (got "${doc.slug}")`);
    const page = renderStaticDocPage(docs, i);
    files.set(`docs/${doc.slug}/index.html`, page);
    if (i === 0) files.set('docs/index.html', page);
  });
  files.set('llms.txt', buildLlmsTxt(docs));
  return files;
}
