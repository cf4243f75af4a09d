// Where a click on a link inside rendered docs goes. Pages of the docs site
// open in a window of their own; that window is another page of this origin,
// so it is opened without an opener: it must never reach the main window and
// the host bridge living there. Everything else leaves for the system browser.

import { openExternal } from '../shell/components/open-external';

export type DocLinkAction = { kind: 'docs-window'; url: string } | { kind: 'external'; url: string } | { kind: 'default' };

function isDocsSitePath(pathname: string): boolean {
  return pathname === '/docs' || pathname.startsWith('/docs/') || pathname === '/llms.txt';
}

/**
 * `base` is the page's own address. The program's origin is a custom scheme,
 * whose URLs have an opaque origin, so "same site" compares scheme and host.
 */
export function docLinkAction(href: string | null, base: string): DocLinkAction {
  if (!href || href.startsWith('#')) return { kind: 'default' };
  let url: URL;
  let page: URL;
  try {
    page = new URL(base);
    url = new URL(href, page);
  } catch {
    return { kind: 'default' };
  }
  if (url.protocol === page.protocol && url.host === page.host) {
    return isDocsSitePath(url.pathname) ? { kind: 'docs-window', url: url.pathname + url.hash } : { kind: 'default' };
  }
  return { kind: 'external', url: url.href };
}

export interface DocLinkDeps {
  openWindow(url: string): void;
  openExternal(url: string): Promise<unknown>;
}

const defaultDeps: DocLinkDeps = {
  openWindow: (url) => {
    window.open(url, '_blank', 'noopener,noreferrer');
  },
  openExternal: (url) => openExternal(url),
};

/** Opens a page of the docs site ("/docs/apps", "/llms.txt") in a window of its own. */
export function openDocsWindow(path: string, deps: Pick<DocLinkDeps, 'openWindow'> = defaultDeps): void {
  const action = docLinkAction(path, window.location.href);
  if (action.kind === 'docs-window') deps.openWindow(action.url);
}

/** Click handler for a container of rendered docs HTML. */
export function handleDocLinkClick(event: MouseEvent | { target: EventTarget | null; defaultPrevented: boolean; preventDefault(): void }, deps: DocLinkDeps = defaultDeps): void {
  if (event.defaultPrevented) return;
  const target = event.target as Element | null;
  const anchor = target && typeof target.closest === 'function' ? target.closest('a') : null;
  if (!anchor) return;
  const action = docLinkAction(anchor.getAttribute('href'), window.location.href);
  if (action.kind === 'default') return;
  event.preventDefault();
  if (action.kind === 'docs-window') deps.openWindow(action.url);
  else void deps.openExternal(action.url).catch(() => {});
}
