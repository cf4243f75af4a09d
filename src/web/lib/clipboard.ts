// The system clipboard where the webview offers one. Some webviews have no
// `navigator.clipboard` at all (or refuse it outside a click): a copy button
// then does nothing instead of throwing out of its handler.

export type ClipboardWriter = (text: string) => Promise<void>;

export function systemClipboard(): ClipboardWriter | null {
  const c = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
  return c && typeof c.writeText === 'function' ? (text) => c.writeText(text) : null;
}

/** True once the text is on the clipboard; false where there is none or it refused. */
export async function copyText(text: string, write: ClipboardWriter | null = systemClipboard()): Promise<boolean> {
  if (!write) return false;
  try {
    await write(text);
    return true;
  } catch {
    return false;
  }
}
