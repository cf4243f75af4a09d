// The throwaway workspace a gallery preview runs against: a workspace
// document with its file list and one text document per file, all in memory.
// Nothing here is persisted or sent anywhere; destroying it drops it all.

import * as Y from 'yjs';
import * as awarenessProtocol from 'y-protocols/awareness';
import { FILE_CONTENT_KEY } from '../../shared/sync-protocol.ts';
import { fileMetaMap, patchFileMeta } from '../../shared/workspace-meta.ts';
import type { AppSyncHub } from '../apps/app-sync-bridge.ts';

export interface DemoWorkspace extends AppSyncHub {
  deleteFile(path: string): Promise<void>;
  destroy(): void;
}

const utf8Length = (s: string) => new TextEncoder().encode(s).byteLength;

export function createDemoWorkspace(): DemoWorkspace {
  const doc = new Y.Doc();
  const files = new Map<string, { doc: Y.Doc; text: Y.Text; awareness?: awarenessProtocol.Awareness }>();
  const file = (path: string) => {
    let f = files.get(path);
    if (!f) {
      const fdoc = new Y.Doc();
      const text = fdoc.getText(FILE_CONTENT_KEY);
      text.observe(() => patchFileMeta(doc, path, { sizeBytes: utf8Length(text.toString()) }));
      f = { doc: fdoc, text };
      files.set(path, f);
    }
    return f;
  };
  return {
    doc,
    // Nothing is stored or sent, so a document stays for the preview's life.
    holdFile: (path) => ({ text: file(path).text, release: () => {} }),
    fileAwareness: (path) => {
      const f = file(path);
      f.awareness ??= new awarenessProtocol.Awareness(f.doc);
      return f.awareness;
    },
    // Nobody else writes here, so no change ever arrives from outside.
    onFileExternal: () => () => {},
    async deleteFile(path) {
      const f = files.get(path);
      if (f && f.text.length) f.text.delete(0, f.text.length);
      fileMetaMap(doc).delete(path);
    },
    destroy() {
      for (const f of files.values()) {
        f.awareness?.destroy();
        f.doc.destroy();
      }
      files.clear();
      doc.destroy();
    },
  };
}
