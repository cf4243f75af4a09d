import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { conflictLabel, conflictPath, keepLostEntries, lostEntries, type LostEntry } from './create-conflicts.ts';
import { ensureFileId, fileMetaMap, patchFileMeta, readFileMeta, removeFileMeta } from './workspace-meta.ts';
import { MAX_NAME_BYTES, workspacePathProblem } from './workspace-path.ts';

describe('conflict names', () => {
  const rows: [string, string, string[], string][] = [
    ['notes.md', 'ab12cd34', [], 'notes (conflict ab12cd34).md'],
    ['dir/sub/notes.md', 'ab12cd34', [], 'dir/sub/notes (conflict ab12cd34).md'],
    ['archive.tar.gz', 'ab12cd34', [], 'archive.tar (conflict ab12cd34).gz'],
    ['README', 'ab12cd34', [], 'README (conflict ab12cd34)'],
    ['.env', 'ab12cd34', [], '.env (conflict ab12cd34)'],
    ['dir.v2/notes', 'ab12cd34', [], 'dir.v2/notes (conflict ab12cd34)'],
    ['notes.md', 'ab12cd34', ['notes (conflict ab12cd34).md'], 'notes (conflict ab12cd34 2).md'],
    ['notes.md', 'ab12cd34', ['notes (conflict ab12cd34).md', 'notes (conflict ab12cd34 2).md'], 'notes (conflict ab12cd34 3).md'],
  ];
  it.each(rows)('%s with label %s (taken %j) is %s', (path, label, taken, want) => {
    expect(conflictPath(path, label, (p) => taken.includes(p))).toBe(want);
  });

  it('a long name is shortened so the conflict name still fits on disk', () => {
    const name = conflictPath('d/' + 'é'.repeat(127) + '.md', 'ab12cd34');
    expect(workspacePathProblem(name)).toBeNull();
    expect(new TextEncoder().encode(name.slice(2)).length).toBeLessThanOrEqual(MAX_NAME_BYTES);
    expect(name.endsWith(' (conflict ab12cd34).md')).toBe(true);
  });

  it.each([
    ['0f3a9c1e-1111-4222-8333-444455556666', '0f3a9c1e'],
    ['s.00112233445566778899aabbccddeeff.9d8c7b6a-1111-4222-8333-444455556666', '9d8c7b6a'],
  ])('the label of %s is %s', (id, label) => expect(conflictLabel(id)).toBe(label));
});

/** Two devices' workspace documents, exchanging updates when told. */
function devices() {
  const a = new Y.Doc();
  const b = new Y.Doc();
  const lostOn = new Map<Y.Doc, LostEntry[]>([
    [a, []],
    [b, []],
  ]);
  for (const d of [a, b]) fileMetaMap(d).observe((e) => lostOn.get(d)!.push(...lostEntries(e as Y.YMapEvent<unknown>)));
  const sync = () => {
    const ua = Y.encodeStateAsUpdate(a, Y.encodeStateVector(b));
    const ub = Y.encodeStateAsUpdate(b, Y.encodeStateVector(a));
    Y.applyUpdate(b, ua, 'remote');
    Y.applyUpdate(a, ub, 'remote');
  };
  return { a, b, sync, lost: (d: Y.Doc) => lostOn.get(d)! };
}

describe('entries lost to a concurrent creation', () => {
  it('two devices creating one path: only the losing device sees its entry lost, with its fields', () => {
    const { a, b, sync, lost } = devices();
    patchFileMeta(a, 'notes.md', { fileId: 'aaaaaaaa-1111-4222-8333-444455556666', sizeBytes: 4 });
    patchFileMeta(b, 'notes.md', { fileId: 'bbbbbbbb-1111-4222-8333-444455556666', sizeBytes: 9 });
    sync();
    const winner = readFileMeta(a, 'notes.md')!.fileId!;
    expect(readFileMeta(b, 'notes.md')!.fileId).toBe(winner);
    const [loser, other] = winner.startsWith('a') ? [b, a] : [a, b];
    expect(lost(other)).toEqual([]);
    expect(lost(loser)).toHaveLength(1);
    expect(lost(loser)[0].path).toBe('notes.md');
    expect(lost(loser)[0].entry).toMatchObject({ fileId: winner.startsWith('a') ? expect.stringMatching(/^b/) : expect.stringMatching(/^a/), version: 1 });

    // Kept beside the path; on the other device it arrives identical.
    const kept = keepLostEntries(loser, lost(loser));
    sync();
    const lostId = lost(loser)[0].entry.fileId!;
    expect(kept).toEqual([{ from: 'notes.md', to: `notes (conflict ${lostId.slice(0, 8)}).md`, fileId: lostId }]);
    for (const d of [a, b]) {
      expect(readFileMeta(d, kept[0].to)).toMatchObject({ fileId: lostId, sizeBytes: lost(loser)[0].entry.sizeBytes });
      expect(readFileMeta(d, 'notes.md')!.fileId).toBe(winner);
    }
    // Keeping it again (another device seeing the same loss) adds nothing.
    expect(keepLostEntries(other, lost(loser))).toEqual([]);
  });

  const intended: [string, (d: ReturnType<typeof devices>) => void][] = [
    [
      'deleted and made again on the other device',
      ({ a, b, sync }) => {
        ensureFileId(a, 'notes.md');
        sync();
        removeFileMeta(b, 'notes.md');
        ensureFileId(b, 'notes.md');
      },
    ],
    [
      'a blob moved onto the path by the other device',
      ({ a, b, sync }) => {
        patchFileMeta(a, 'notes.md', { fileId: 'f1' });
        patchFileMeta(a, 'pic.png', { fileId: 'f2', kind: 'blob' });
        sync();
        const m = new Y.Map<unknown>();
        m.set('fileId', 'f2');
        fileMetaMap(b).set('notes.md', m as Y.Map<unknown>);
      },
    ],
    [
      'a field of the entry changed on the other device',
      ({ a, b, sync }) => {
        patchFileMeta(a, 'notes.md', { fileId: 'f1' });
        sync();
        patchFileMeta(b, 'notes.md', { sizeBytes: 12 });
      },
    ],
  ];
  it.each(intended)('an entry %s is not a loss', (_n, act) => {
    const d = devices();
    act(d);
    d.sync();
    expect(d.lost(d.a)).toEqual([]);
    expect(d.lost(d.b)).toEqual([]);
  });
});
