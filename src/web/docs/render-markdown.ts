// Markdown from outside (app READMEs, Markdown file previews) to HTML that is
// safe to insert into the client's own page. Everything untrusted goes through
// here, so the sanitiser's settings live in one place.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';

type Purifier = ReturnType<typeof DOMPurify>;

const FORBID_TAGS = ['style', 'form', 'iframe', 'object', 'embed', 'link', 'meta'];
const FORBID_ATTR = ['style'];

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
  return p.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS, FORBID_ATTR }) as unknown as string;
}
