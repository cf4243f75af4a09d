// The text document of the file the view shows. It is handed to the editor
// once this device's copy of it has been read into it: an editor given the
// document before would show an empty file ("Saved · 0 B") until the copy
// arrives, and at tens of thousands of files that read can wait behind the
// start-up work of the page's storage.

import { useEffect, useState } from 'react';
import type * as Y from 'yjs';
import { fileMetaMap } from '../../shared/workspace-meta.ts';
import type { WorkspaceSyncClient } from '../lib/use-workspace-sync.ts';

/**
 * How long the editor waits for the copy before it shows the document as it
 * is: a store that never answers must not keep the file from being edited
 * (what the copy holds still merges in when it comes).
 */
export const STORED_COPY_WAIT_MS = 10_000;

type OpenTextSync = Pick<WorkspaceSyncClient, 'subscribeFile' | 'unsubscribeFile' | 'doc' | 'whenFileLoaded' | 'isFileLoaded'>;

export function useOpenText(sync: OpenTextSync, path: string | null | undefined, want: boolean, wsId: string): Y.Text | null {
  const [text, setText] = useState<Y.Text | null>(null);
  const { subscribeFile, unsubscribeFile, doc, whenFileLoaded, isFileLoaded } = sync;
  useEffect(() => {
    setText(null);
    if (!path || !want) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const open = () => {
      const t = subscribeFile(path);
      // The sync client closes a document whose file moved away from this
      // path (two devices made the path at once): show what it holds now.
      // A file deleted or renamed away is not opened again: opening a path
      // makes its entry, which would leave an empty file where it was.
      t.doc?.once('destroy', () => {
        setTimeout(() => {
          if (live && fileMetaMap(doc).has(path)) open();
        }, 0);
      });
      // A client that cannot tell hands the document at once.
      if (isFileLoaded?.(path) ?? true) {
        setText(t);
        return;
      }
      if (timer) clearTimeout(timer);
      let shown = false;
      const show = () => {
        if (shown || !live || t.doc?.isDestroyed) return;
        shown = true;
        if (timer) clearTimeout(timer);
        timer = null;
        setText(t);
      };
      timer = setTimeout(show, STORED_COPY_WAIT_MS);
      void whenFileLoaded(path).then(show, show);
    };
    open();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
      unsubscribeFile(path);
      setText(null);
    };
  }, [path, want, wsId, doc, subscribeFile, unsubscribeFile, whenFileLoaded, isFileLoaded]);
  return text;
}
