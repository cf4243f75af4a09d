// A dropped folder for tests: the directory and file entries a webview hands
// a drop handler, built from a map of paths to contents. Readers give their
// entries in small batches, as real ones may, and a folder remembers whether
// anything read it.

export interface FakeTree {
  root: FileSystemDirectoryEntry;
  /** Folder paths ("" for the root) whose reader was opened. */
  opened: Set<string>;
}

type Node = { kind: 'file'; content: BlobPart } | { kind: 'dir'; children: Map<string, Node> };

export function fakeFolder(name: string, files: Record<string, BlobPart>, batchSize = 3): FakeTree {
  const top: Node = { kind: 'dir', children: new Map() };
  for (const [path, content] of Object.entries(files)) {
    const parts = path.split('/');
    let dir = top as Extract<Node, { kind: 'dir' }>;
    for (const seg of parts.slice(0, -1)) {
      let next = dir.children.get(seg);
      if (!next) dir.children.set(seg, (next = { kind: 'dir', children: new Map() }));
      dir = next as Extract<Node, { kind: 'dir' }>;
    }
    dir.children.set(parts[parts.length - 1], { kind: 'file', content });
  }
  const opened = new Set<string>();

  const make = (entryName: string, node: Node, path: string): FileSystemEntry => {
    if (node.kind === 'file') {
      return {
        name: entryName,
        isFile: true,
        isDirectory: false,
        file: (ok: (f: File) => void) => ok(new File([node.content], entryName)),
      } as unknown as FileSystemFileEntry;
    }
    return {
      name: entryName,
      isFile: false,
      isDirectory: true,
      createReader: () => {
        opened.add(path);
        const all = [...node.children].map(([n, child]) => make(n, child, path ? path + '/' + n : n));
        let at = 0;
        return {
          readEntries: (ok: (entries: FileSystemEntry[]) => void) => {
            const batch = all.slice(at, at + batchSize);
            at += batch.length;
            queueMicrotask(() => ok(batch));
          },
        };
      },
    } as unknown as FileSystemDirectoryEntry;
  };
  return { root: make(name, top, '') as FileSystemDirectoryEntry, opened };
}

/** A drop of the given entries (null for an item that is no entry) and files. */
export function fakeDataTransfer(entries: (FileSystemEntry | null)[], files: File[] = []): DataTransfer {
  const items = entries.map((entry) => ({ kind: 'file', webkitGetAsEntry: () => entry }));
  return { items, files, types: ['Files'] } as unknown as DataTransfer;
}
