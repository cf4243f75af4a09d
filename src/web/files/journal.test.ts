import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { newSymmetricKey, sodiumReady } from '../../shared/crypto.ts';
import { entryOf } from '../../shared/file-entries.ts';
import { ensureFileId, fileMetaMap, patchFileMeta, readFileMeta } from '../../shared/workspace-meta.ts';
import { installMemoryStorage } from '../lib/test-storage.ts';
import { makeWorkspaceFiles } from '../lib/workspace-files.ts';
import { WorkspaceSync } from '../lib/workspace-sync.ts';
import { JOURNAL_KEY_PREFIX, beginOperation, claimInterrupted, dropRecord, readJournal, recoverOperation, unclaim, type JournalOp } from './journal.ts';

let KEY: Uint8Array;
let store: Map<string, string>;
beforeAll(async () => {
  await sodiumReady();
  KEY = newSymmetricKey();
});
beforeEach(() => {
  store = installMemoryStorage();
});

function workspace() {
  const c = new WorkspaceSync({ workspaceId: 'w', wsUrl: null, encryption: { key: KEY, author: null }, persistence: null, pageEvents: null });
  c.start();
  const files = makeWorkspaceFiles(c, 'w', KEY, { deleteRemote: async () => undefined });
  const entries = () => [...fileMetaMap(c.doc).keys()].map((p) => entryOf(p, readFileMeta(c.doc, p)));
  const entryAt = (path: string) => {
    const meta = readFileMeta(c.doc, path);
    return meta ? entryOf(path, meta) : undefined;
  };
  const texts = async () => {
    const out: Record<string, string> = {};
    for (const e of entries()) out[e.path] = await files.readFile(e.path);
    return out;
  };
  /** What a crash between a file's entry and its text leaves: the entry alone. */
  const entryWithoutText = (path: string, size: number) => {
    ensureFileId(c.doc, path);
    patchFileMeta(c.doc, path, { sizeBytes: size });
  };
  return { c, files, entryAt, texts, entryWithoutText };
}

/** A journal record left by an earlier page load. */
function leftBehind(op: JournalOp, id = 'old-1') {
  store.set(JOURNAL_KEY_PREFIX + 'w', JSON.stringify([{ id, page: 'an earlier page', op }]));
}

describe('finishing what a crash cut short', () => {
  it('an import: the files whose text never got in are removed, the rest kept, and it says how far it got', async () => {
    const w = workspace();
    await w.files.writeFile('Trip/a.md', 'alpha');
    w.entryWithoutText('Trip/b.md', 4);
    await w.files.writeFile('Trip/empty.md', '');
    const op: JournalOp = {
      kind: 'import',
      folder: 'Trip',
      items: [
        { path: 'Trip/a.md', size: 5 },
        { path: 'Trip/b.md', size: 4 },
        { path: 'Trip/empty.md', size: 0 },
        { path: 'Trip/never.md', size: 9 },
      ],
    };
    expect(await recoverOperation(w.files, w.entryAt, op)).toBe('Import of Trip was interrupted: 2 of 4 files imported');
    expect(await w.texts()).toEqual({ 'Trip/a.md': 'alpha', 'Trip/empty.md': '' });
    w.c.stop();
  });

  it('a folder rename: the moves left are made, one cut mid-way is completed, and nothing is moved twice', async () => {
    const w = workspace();
    // 1 was moved, 2 was written at its new path but not yet deleted at the old, 3 and 4 wait.
    await w.files.writeFile('new/1.md', 'one');
    await w.files.writeFile('old/2.md', 'two');
    await w.files.writeFile('new/2.md', 'two');
    await w.files.writeFile('old/3.md', 'three');
    await w.files.writeFile('old/4.md', 'four');
    const moves: [string, string][] = [1, 2, 3, 4].map((n) => [`old/${n}.md`, `new/${n}.md`]);
    const told = await recoverOperation(w.files, w.entryAt, { kind: 'rename', from: 'old', to: 'new', moves });
    expect(told).toBe('Rename of old to new was interrupted and has been finished (2 more files moved)');
    expect(await w.texts()).toEqual({ 'new/1.md': 'one', 'new/2.md': 'two', 'new/3.md': 'three', 'new/4.md': 'four' });
    w.c.stop();
  });

  it('a rename cut where both paths hold different texts keeps both', async () => {
    const w = workspace();
    await w.files.writeFile('old/x.md', 'mine');
    await w.files.writeFile('new/x.md', 'someone else');
    await recoverOperation(w.files, w.entryAt, { kind: 'rename', from: 'old', to: 'new', moves: [['old/x.md', 'new/x.md']] });
    expect(await w.texts()).toEqual({ 'old/x.md': 'mine', 'new/x.md': 'someone else' });
    w.c.stop();
  });

  it('a folder delete: what is left is deleted', async () => {
    const w = workspace();
    await w.files.writeFile('gone/2.md', 'two');
    await w.files.writeFile('gone/3.md', 'three');
    await w.files.writeFile('kept.md', 'kept');
    const told = await recoverOperation(w.files, w.entryAt, { kind: 'delete', folder: 'gone', targets: ['gone/1.md', 'gone/2.md', 'gone/3.md'] });
    expect(told).toBe('Delete of gone was interrupted and has been finished (2 more files deleted)');
    expect(await w.texts()).toEqual({ 'kept.md': 'kept' });
    w.c.stop();
  });
});

describe('the journal', () => {
  const op: JournalOp = { kind: 'delete', folder: 'f', targets: ['f/a.md'] };

  it("a running operation is noted until it ends, and this page's own record is never taken as interrupted", () => {
    const end = beginOperation('w', op);
    expect(readJournal('w').map((r) => r.op)).toEqual([op]);
    expect(claimInterrupted('w')).toEqual([]);
    end();
    end();
    expect(readJournal('w')).toEqual([]);
    expect(store.has(JOURNAL_KEY_PREFIX + 'w')).toBe(false);
  });

  it('a record of an earlier page load is claimed once, stays until dropped, and can be given back', () => {
    leftBehind(op);
    expect(claimInterrupted('w').map((r) => r.id)).toEqual(['old-1']);
    // Claimed: not taken again by another view of this page, but still there for the next start.
    expect(claimInterrupted('w')).toEqual([]);
    expect(readJournal('w').map((r) => r.id)).toEqual(['old-1']);
    unclaim('w', ['old-1']);
    expect(claimInterrupted('w').map((r) => r.id)).toEqual(['old-1']);
    dropRecord('w', 'old-1');
    expect(readJournal('w')).toEqual([]);
  });

  it.each([
    ['not JSON', '{'],
    ['not a list', '{"id":"x"}'],
    ['records of no known kind', '[{"id":"x","page":"p","op":{"kind":"format"}}]'],
  ])('a journal that is %s reads as empty', (_n, raw) => {
    store.set(JOURNAL_KEY_PREFIX + 'w', raw);
    expect(readJournal('w')).toEqual([]);
    expect(claimInterrupted('w')).toEqual([]);
  });
});
