// A workspace's file operations held in memory, for the app workflow tests:
// text files and blobs by path, and a log of every write and delete so a
// test can tell that a refused operation wrote nothing.
import type { FileEntry } from '../file-entries.ts';
import type { AppFileAccess } from '../install-assets.ts';

export interface MemoryFiles extends AppFileAccess {
  texts: Map<string, string>;
  blobs: Map<string, Uint8Array>;
  /** "write <path>", "blob <path>" or "delete <path>", in order. */
  log: string[];
  /** Paths whose blob reads answer null, as for bytes not on this device yet. */
  missing: Set<string>;
  entries(prefix?: string): FileEntry[];
  paths(): string[];
}

export function memoryFiles(): MemoryFiles {
  const texts = new Map<string, string>();
  const blobs = new Map<string, Uint8Array>();
  const log: string[] = [];
  const missing = new Set<string>();
  return {
    texts,
    blobs,
    log,
    missing,
    async readFile(path) {
      return texts.get(path) ?? '';
    },
    async writeFile(path, text) {
      log.push('write ' + path);
      blobs.delete(path);
      texts.set(path, text);
    },
    async deleteFile(path) {
      log.push('delete ' + path);
      texts.delete(path);
      blobs.delete(path);
    },
    async readBlob(path) {
      if (missing.has(path)) return null;
      const b = blobs.get(path);
      return b ? new Uint8Array(b) : null;
    },
    async writeBlob(path, bytes) {
      log.push('blob ' + path);
      texts.delete(path);
      blobs.set(path, new Uint8Array(bytes));
    },
    entries(prefix = '') {
      const out: FileEntry[] = [];
      for (const [path, t] of texts) if (path.startsWith(prefix)) out.push({ path, sizeBytes: new TextEncoder().encode(t).length });
      for (const [path, b] of blobs) if (path.startsWith(prefix)) out.push({ path, sizeBytes: b.length, kind: 'blob' });
      return out.sort((a, b) => (a.path < b.path ? -1 : 1));
    },
    paths() {
      return [...texts.keys(), ...blobs.keys()].sort();
    },
  };
}
