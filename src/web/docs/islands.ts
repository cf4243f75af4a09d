// The site script of the static docs pages: the few parts of a page that
// need a script. It runs as a classic script in the page's head, so the
// theme is applied before the first paint; the rest waits for the document.
// Without it a page still reads whole: the navigation stays a list and code
// blocks have no copy button.
//
// The pages share the client's origin and its local storage, so they follow
// the mode and colours the person chose in the program.

const COPIED_FOR_MS = 1500;

function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** The stored mode ("tq-mode", or the older "tq-theme"), else the system's preference. */
export function applyTheme(doc: Document = document): void {
  const root = doc.documentElement;
  let mode = readStored('tq-mode') ?? readStored('tq-theme');
  if (mode !== 'dark' && mode !== 'light') {
    const dark = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
    mode = dark ? 'dark' : 'light';
  }
  root.classList.toggle('dark', mode === 'dark');
  let vars: unknown = null;
  try {
    vars = JSON.parse(readStored('tq-theme-vars') ?? 'null');
  } catch {
    vars = null;
  }
  if (vars && typeof vars === 'object' && !Array.isArray(vars)) {
    for (const [name, value] of Object.entries(vars as Record<string, unknown>)) {
      // Only design tokens: a stored value can never set another property.
      if (name.startsWith('--tq-') && (typeof value === 'string' || typeof value === 'number')) {
        root.style.setProperty(name, String(value));
      }
    }
  }
}

/** A "Copy" button on every code block of the article; it reads "Copied" for a moment after a copy. */
export function addCopyButtons(doc: Document = document): void {
  for (const pre of Array.from(doc.querySelectorAll('.tq-site article pre'))) {
    const code = pre.querySelector('code') ?? pre;
    const text = code.textContent ?? '';
    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'tq-site-copy';
    button.textContent = 'Copy';
    let timer: ReturnType<typeof setTimeout> | undefined;
    button.addEventListener('click', () => {
      const done = () => {
        button.textContent = 'Copied';
        clearTimeout(timer);
        timer = setTimeout(() => (button.textContent = 'Copy'), COPIED_FOR_MS);
      };
      const clipboard = doc.defaultView?.navigator.clipboard;
      if (clipboard && typeof clipboard.writeText === 'function') {
        clipboard.writeText(text).then(done, () => undefined);
      }
    });
    pre.insertBefore(button, pre.firstChild);
  }
}

/**
 * The docs list as one select box ("Document"), grouped as the list is; the
 * style sheet shows it instead of the list on narrow screens. Choosing a
 * document opens its page.
 */
export function addDocumentSelect(doc: Document = document): void {
  const nav = doc.querySelector('.tq-site-nav');
  if (!nav || !nav.parentNode) return;
  const label = doc.createElement('label');
  label.className = 'tq-site-select';
  label.append('Document');
  const select = doc.createElement('select');
  let group: HTMLOptGroupElement | null = null;
  for (const el of Array.from(nav.children)) {
    if (el.tagName === 'H2') {
      group = doc.createElement('optgroup');
      group.label = el.textContent ?? '';
      select.append(group);
    } else if (el.tagName === 'A') {
      const option = doc.createElement('option');
      option.value = el.getAttribute('href') ?? '';
      option.textContent = el.textContent;
      if (el.getAttribute('aria-current') === 'page') option.selected = true;
      (group ?? select).append(option);
    }
  }
  select.addEventListener('change', () => {
    const href = select.value;
    // Only the site's own docs paths, whatever the list was made to hold.
    if (href.startsWith('/docs/')) doc.defaultView?.location.assign(href);
  });
  label.append(select);
  nav.parentNode.insertBefore(label, nav);
  doc.documentElement.classList.add('tq-site-js');
}

export function startSite(doc: Document = document): void {
  applyTheme(doc);
  const win = doc.defaultView;
  if (win && typeof win.matchMedia === 'function') {
    // Follow the system while the person has chosen no mode.
    win.matchMedia('(prefers-color-scheme: dark)').addEventListener?.('change', () => applyTheme(doc));
  }
  const rest = () => {
    addCopyButtons(doc);
    addDocumentSelect(doc);
  };
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', rest, { once: true });
  else rest();
}
