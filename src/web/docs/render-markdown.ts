// Markdown from outside (app READMEs, Markdown file previews) to HTML that is
// safe to insert into the client's own page. Everything untrusted goes through
// here, so the sanitiser's settings live in one place.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';

type Purifier = ReturnType<typeof DOMPurify>;

// Only what a document needs. A README is someone else's text drawn inside the
// program's own page: with form controls, the program's classes or styles it
// could draw a convincing dialog of the program ("Re-enter your passphrase"),
// so it gets none of them, nor ids, names or data attributes that the page's
// own code might look up.
const ALLOWED_TAGS = [
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'br', 'hr', 'blockquote', 'pre', 'code', 'kbd', 'samp',
  'em', 'strong', 'b', 'i', 'u', 'del', 's', 'ins', 'mark', 'small', 'sub', 'sup', 'abbr',
  'ul', 'ol', 'li', 'dl', 'dt', 'dd', 'a', 'img',
  'table', 'thead', 'tbody', 'tfoot', 'tr', 'th', 'td', 'caption',
  'details', 'summary', 'span', 'div',
];
const ALLOWED_ATTR = ['href', 'title', 'src', 'alt', 'width', 'height', 'align', 'start', 'colspan', 'rowspan'];
const SANITIZE = { ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false, ALLOW_ARIA_ATTR: false };

const untrustedMarked = new Marked();
let purifier: Purifier | null = null;

function getPurifier(): Purifier | null {
  if (purifier) return purifier;
  if (typeof window === 'undefined') return null;
  // An instance of our own, so the link hook below never reaches other users
  // of the library.
  const p = DOMPurify(window);
  if (!p.isSupported) return null;
  p.addHook('afterSanitizeAttributes', (node) => {
    // Links leave the page: a new browsing context, no opener, no referrer,
    // and no endorsement of where they point.
    if (node.nodeName === 'A' && (node as Element).hasAttribute('href')) {
      (node as Element).setAttribute('target', '_blank');
      (node as Element).setAttribute('rel', 'noopener noreferrer nofollow');
    }
  });
  purifier = p;
  return p;
}

function escapeText(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function renderMarkdown(markdown: string): string {
  const html = untrustedMarked.parse(markdown ?? '', { async: false }) as string;
  const p = getPurifier();
  // Without a working sanitiser nothing of the markup may pass: show the text.
  if (!p) return `<pre>${escapeText(markdown ?? '')}</pre>`;
  return p.sanitize(html, SANITIZE) as unknown as string;
}
