// @vitest-environment jsdom
import 'fake-indexeddb/auto';
import { beforeEach, describe, expect, it } from 'vitest';
import {
  clearWorkspaceCaches,
  deleteDatabase,
  deleteDatabaseVerified,
  documentDatabaseName,
  forgetWorkspaceLocally,
  listDatabaseNames,
  readWorkspaceCache,
  readWorkspaceListCache,
  wipeAllLocalData,
  wipeLocalKeys,
  writeWorkspaceCache,
  writeWorkspaceListCache,
} from './local-stores.ts';

function openDb(name: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(name, 1);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function createDb(name: string): Promise<void> {
  (await openDb(name)).close();
}

beforeEach(async () => {
  localStorage.clear();
  for (const n of await listDatabaseNames()) await deleteDatabase(n);
});

describe('database names', () => {
  it.each([
    ['w1', undefined, undefined, 'tq:w1'],
    ['w1', 'notes/a.md', undefined, 'tq:w1:notes/a.md'],
    ['w1', 'a.md', 'tq-bg', 'tq-bg:w1:a.md'],
  ])('%s %s %s', (ws, path, prefix, name) => {
    expect(documentDatabaseName(ws, path, prefix)).toBe(name);
  });
});

describe('workspace caches', () => {
  it('caches list entries with null slug and without an absent member count', () => {
    const withExtra = { id: 'a', name: 'A', memberCount: 3, extra: 1 };
    writeWorkspaceListCache([withExtra, { id: 'b' }]);
    expect(readWorkspaceListCache()).toEqual([
      { id: 'a', name: 'A', slug: null, logo: null, role: null, memberCount: 3 },
      { id: 'b', name: 'Workspace', slug: null, logo: null, role: null },
    ]);
    expect('memberCount' in readWorkspaceListCache()[1]).toBe(false);
  });

  it('reads corrupt JSON as absent', () => {
    localStorage.setItem('tq:workspaces', '[{');
    localStorage.setItem('tq:workspace:x', 'nope');
    expect(readWorkspaceListCache()).toEqual([]);
    expect(readWorkspaceCache('x')).toBeNull();
  });

  it('clears the list and every single-workspace record only', () => {
    writeWorkspaceListCache([{ id: 'a' }]);
    writeWorkspaceCache({ id: 'a', name: 'A' });
    localStorage.setItem('tq:workspacesX', 'keep');
    clearWorkspaceCaches();
    expect(localStorage.getItem('tq:workspaces')).toBeNull();
    expect(readWorkspaceCache('a')).toBeNull();
    expect(localStorage.getItem('tq:workspacesX')).toBe('keep');
  });
});

describe('wipes', () => {
  it('forgetting workspace ab deletes tq:ab and its files but not tq:abc', async () => {
    for (const n of ['tq:ab', 'tq:ab:notes/x.md', 'tq:abc', 'tq-bg:ab', 'tq-bg:ab:y.md', 'tq-web-blob-cache']) await createDb(n);
    await forgetWorkspaceLocally('ab');
    expect((await listDatabaseNames()).sort()).toEqual(['tq-web-blob-cache', 'tq:abc']);
  });

  it('sign-out keeps preferences and documents; device reset removes everything of ours', async () => {
    localStorage.setItem('tq-mode', 'dark');
    localStorage.setItem('tq:last-user', '{}');
    localStorage.setItem('tq:e2ee:pin:w', 'k');
    localStorage.setItem('tq:trusted:w', '[]');
    localStorage.setItem('other', 'x');
    writeWorkspaceListCache([{ id: 'a' }]);
    for (const n of ['tq-e2ee', 'tq:w', 'unrelated']) await createDb(n);

    await wipeLocalKeys();
    expect(localStorage.getItem('tq-mode')).toBe('dark');
    expect(localStorage.getItem('tq:trusted:w')).toBe('[]');
    expect(localStorage.getItem('tq:last-user')).toBeNull();
    expect(localStorage.getItem('tq:e2ee:pin:w')).toBeNull();
    expect(localStorage.getItem('tq:workspaces')).toBeNull();
    expect((await listDatabaseNames()).sort()).toEqual(['tq:w', 'unrelated']);

    await wipeAllLocalData();
    expect(localStorage.getItem('tq-mode')).toBeNull();
    expect(localStorage.getItem('tq:trusted:w')).toBeNull();
    expect(localStorage.getItem('other')).toBe('x');
    expect(await listDatabaseNames()).toEqual(['unrelated']);
  });
});

// A connection that does not close on the version change (another tab's, or
// one opened before the handler existed) blocks the deletion; the wipe must
// not report the store gone while it is still there.
describe('a wipe that is blocked', () => {
  it('waits for the other connection to close and leaves the key store unlisted', async () => {
    const held = await openDb('tq-e2ee');
    setTimeout(() => held.close(), 30);
    await wipeLocalKeys();
    expect(await listDatabaseNames()).not.toContain('tq-e2ee');
  });

  it('gives up after a bounded number of tries when the connection never closes, and says so', async () => {
    const held = await openDb('tq-x');
    const started = Date.now();
    expect(await deleteDatabaseVerified('tq-x', { settleMs: 20 })).toBe(false);
    expect(Date.now() - started).toBeLessThan(2000);
    held.close();
    // The queued deletions go through once the connection is closed.
    expect(await deleteDatabaseVerified('tq-x', { settleMs: 20 })).toBe(true);
    expect(await listDatabaseNames()).not.toContain('tq-x');
  });
});
