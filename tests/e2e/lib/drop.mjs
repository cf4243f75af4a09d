// A folder dropped on the page. WebDriver cannot drag files from disk into
// WebKitGTK, so the drop is made in the page: drag events whose dataTransfer
// hands out directory and file entries (webkitGetAsEntry, createReader with
// readEntries in batches until an empty one, file()) over File objects built
// from the given bodies, the shape the web view gives for a folder dragged in
// from a file manager.

const DROP = `
const [selector, name, list] = arguments;
const dirOf = (dirName) => ({ isDirectory: true, isFile: false, name: dirName, children: new Map() });
const root = dirOf(name);
for (const [p, body] of list) {
  const parts = p.split('/');
  let dir = root;
  for (const seg of parts.slice(0, -1)) {
    if (!dir.children.has(seg)) dir.children.set(seg, dirOf(seg));
    dir = dir.children.get(seg);
  }
  const bytes = body.base64 !== undefined ? Uint8Array.from(atob(body.base64), (c) => c.charCodeAt(0)) : new TextEncoder().encode(body.text);
  const file = new File([bytes], parts.at(-1));
  dir.children.set(parts.at(-1), { isDirectory: false, isFile: true, name: parts.at(-1), file: (ok) => setTimeout(() => ok(file)) });
}
const finish = (dir) => {
  const kids = [...dir.children.values()];
  for (const k of kids) if (k.isDirectory) finish(k);
  dir.createReader = () => { let calls = 0; return { readEntries: (ok) => setTimeout(() => ok(calls++ === 0 ? kids : [])) }; };
};
finish(root);
const dataTransfer = { types: ['Files'], files: [], items: [{ kind: 'file', type: '', webkitGetAsEntry: () => root, getAsFile: () => null }], dropEffect: 'copy', effectAllowed: 'all' };
const target = document.querySelector(selector);
if (!target) return false;
for (const type of ['dragenter', 'dragover', 'drop']) {
  const ev = new Event(type, { bubbles: true, cancelable: true });
  Object.defineProperty(ev, 'dataTransfer', { value: dataTransfer });
  target.dispatchEvent(ev);
}
return true;
`;

/**
 * Drops folder `name` on the element `selector`; `entries` is a list of
 * [path inside the folder, {text} or {base64}]. Returns false without the element.
 */
export function dropFolder(session, selector, name, entries) {
  return session.exec(DROP, selector, name, entries);
}
