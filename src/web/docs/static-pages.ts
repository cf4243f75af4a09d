// The prerendered docs site that the program serves under "/docs/" and the
// guide at "/llms.txt". A page links the client's own style sheet (under a
// key of its own, the same bytes) and one site script for its interactive
// parts; it has no inline script, so the policy needs no page hash. The window
// that shows them has no host bridge.

import { buildLlmsTxt, groupDocs, PRODUCT_NAME, type DocEntry } from './docs-core.ts';

const SLUG_RE = /^[a-z0-9][a-z0-9-]*$/;

export function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

export function docHref(slug: string): string {
  return `/docs/${encodeURIComponent(slug)}/`;
}


/** What a page links besides the docs: the build's names for them. */
export interface SiteAssets {
  /** Style sheets, in order (the build links one: the client's). */
  styleSheets: string[];
  /** The site script of the interactive parts. */
  siteScript: string;
  /** The launch images with the media query each is for. */
  splash: { href: string; media: string }[];
}

function nav(docs: DocEntry[], current: DocEntry): string {
  let out = '<nav class="tq-site-nav" aria-label="Docs">';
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
  return `<div class="tq-site-pager">${link(prev, '\u2190', 'prev')}${link(next, '\u2192', 'next')}</div>`;
}

export function renderStaticDocPage(docs: DocEntry[], index: number, site: SiteAssets): string {
  const doc = docs[index];
  const title = `${doc.title} \u00b7 ${PRODUCT_NAME} Docs`;
  const sheets = site.styleSheets.map((href) => `<link rel="stylesheet" href="${escapeHtml(href)}">\n`).join('');
  const splash = site.splash
    .map((s) => `<link rel="apple-touch-startup-image" media="${escapeHtml(s.media)}" href="${escapeHtml(s.href)}">\n`)
    .join('');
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
<meta name="mobile-web-app-capable" content="yes">
<meta name="apple-mobile-web-app-capable" content="yes">
<meta name="theme-color" content="#3E5C4E">
${splash}${sheets}<script src="${escapeHtml(site.siteScript)}"></script>
</head>
<body class="tq-site">
<header class="tq-site-header"><a href="/docs/"><img src="/tq-logo.svg" alt=""> ${PRODUCT_NAME} Docs</a></header>
<div class="tq-site-layout">
${nav(docs, doc)}
<article class="tq-doc-prose">
<h1>${escapeHtml(doc.title)}</h1>
${doc.html}
${pager(docs, index)}
</article>
</div>
<footer class="tq-site-footer">${PRODUCT_NAME} \u00b7 plain files, synced live and encrypted on your devices. Machine-readable guide: <a href="/llms.txt">/llms.txt</a></footer>
</body>
</html>
`;
}

/**
 * Every file of the docs site, by its name in the build output. The docs
 * index is the first document's page (the introduction).
 */
export function staticDocFiles(docs: DocEntry[], site: SiteAssets): Map<string, string> {
  const files = new Map<string, string>();
  docs.forEach((doc, i) => {
    // Slugs become folder names of the build output.
    if (!SLUG_RE.test(doc.slug)) throw new Error(`docs: "${doc.title}" needs a slug of lower-case letters, digits and "-" (got "${doc.slug}")`);
    const page = renderStaticDocPage(docs, i, site);
    files.set(`docs/${doc.slug}/index.html`, page);
    if (i === 0) files.set('docs/index.html', page);
  });
  files.set('llms.txt', buildLlmsTxt(docs));
  return files;
}
