// A workspace held in memory for the studio's page tests: the workspace
// document (file entries and the texts of text files) and file operations
// that keep it in step, the way a sync client does, so a page that writes
// through its file operations sees its own writes in the records it follows.

import { act } from 'react';
import * as Y from 'yjs';
import { Awareness } from 'y-protocols/awareness';
import { fileMetaMap, patchFileMeta } from '../../shared/workspace-meta.ts';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';

export interface TestWorkspace {
  hub: {
    doc: Y.Doc;
    subscribeFile(path: string): Y.Text;
    holdFile(path: string): { text: Y.Text; release(): void };
    fileAwareness(path: string): any;
    subscribeFileAwareness(path: string): any;
    onFileExternal(l: (path: string) => void): () => void;
  };
  files: WorkspaceFiles;
  blobs: Map<string, Uint8Array>;
  /** Blob paths whose bytes are "not on this device yet". */
  missing: Set<string>;
  log: string[];
  /** Writes a text file as another device would: straight into the document. */
  putText(path: string, text: string): void;
  putBlob(path: string, bytes: Uint8Array | string): void;
}

export function testWorkspace(): TestWorkspace {
  const doc = new Y.Doc();
  const texts = new Map<string, Y.Text>();
  const blobs = new Map<string, Uint8Array>();
  const missing = new Set<string>();
  const log: string[] = [];
  const subscribeFile = (path: string) => {
    let t = texts.get(path);
    if (!t) texts.set(path, (t = new Y.Doc().getText('content')));
    return t;
  };
  const putText = (path: string, text: string) => {
    const t = subscribeFile(path);
    blobs.delete(path);
    if (t.toString() !== text) {
      t.delete(0, t.length);
      t.insert(0, text);
    }
    patchFileMeta(doc, path, { sizeBytes: new TextEncoder().encode(text).length });
  };
  const putBlob = (path: string, bytes: Uint8Array | string) => {
    const b = typeof bytes === 'string' ? new TextEncoder().encode(bytes) : new Uint8Array(bytes);
    blobs.set(path, b);
    patchFileMeta(doc, path, { sizeBytes: b.length, kind: 'blob' });
  };
  const files: WorkspaceFiles = {
    async readFile(path) {
      return texts.get(path)?.toString() ?? '';
    },
    async writeFile(path, text) {
      log.push('write ' + path);
      putText(path, text);
    },
    async deleteFile(path) {
      log.push('delete ' + path);
      blobs.delete(path);
      texts.get(path)?.delete(0, texts.get(path)!.length);
      fileMetaMap(doc).delete(path);
    },
    async renameFile() {
      throw new Error('not used here');
    },
    async readBlob(path) {
      if (missing.has(path)) return null;
      const b = blobs.get(path);
      return b ? new Uint8Array(b) : null;
    },
    async writeBlob(path, bytes) {
      log.push('blob ' + path);
      putBlob(path, ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength) : new Uint8Array(await (bytes as Blob).arrayBuffer()));
    },
  };
  return {
    hub: {
      doc,
      subscribeFile,
      holdFile: (path) => ({ text: subscribeFile(path), release: () => {} }),
      fileAwareness: () => null,
      subscribeFileAwareness: (path) => new Awareness(subscribeFile(path).doc!),
      onFileExternal: () => () => {},
    },
    files,
    blobs,
    missing,
    log,
    putText,
    putBlob,
  };
}

/** Lets the page work until `cond` holds (async chains of hashing and writes take a variable number of turns). */
export async function until(cond: () => boolean, what: string) {
  for (let i = 0; i < 200; i++) {
    if (cond()) return;
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
  }
  throw new Error('never: ' + what);
}
