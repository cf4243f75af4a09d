// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  PREF_KEYS,
  ensureSyncFolder,
  getSyncFolder,
  mergeWorkspaceListPref,
  readJsonPref,
  readLeftWidth,
  readPref,
  claimWorkspaceFolder,
  freeWorkspaceFolder,
  setWorkspaceFolder,
  workspaceFolder,
  workspaceFolderTaken,
  writeJsonPref,
  writePref,
  defaultWorkspaceFolder,
} from './prefs.ts';

beforeEach(() => localStorage.clear());

describe('storage accessors', () => {
  it('reads "null" as null, not the fallback, and bad JSON as the fallback', () => {
    writePref('tq-x', 'null');
    expect(readJsonPref('tq-x', [1])).toBeNull();
    writePref('tq-x', '{bad');
    expect(readJsonPref('tq-x', [1])).toEqual([1]);
    expect(readJsonPref('tq-absent', 'f')).toBe('f');
  });

  it('never throws when storage refuses', () => {
    const set = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    const get = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    expect(() => writeJsonPref('tq-a', { a: 1 })).not.toThrow();
    expect(readPref('tq-a')).toBeNull();
    expect(readJsonPref('tq-a', 'fb')).toBe('fb');
    set.mockRestore();
    get.mockRestore();
  });

  it.each([
    ['0', 264],
    ['abc', 264],
    [null, 264],
    ['300', 300],
  ])('left width %s gives %d', (stored, width) => {
    if (stored !== null) writePref(PREF_KEYS.leftWidth, stored);
    expect(readLeftWidth()).toBe(width);
  });
});

describe('sync folder', () => {
  it('stores <home>/Tovrin when the stored value is only white space', async () => {
    writePref(PREF_KEYS.syncFolder, '   ');
    expect(getSyncFolder()).toBeNull();
    expect(await ensureSyncFolder(async () => '/home/p//')).toBe('/home/p/Tovrin');
    expect(readPref(PREF_KEYS.syncFolder)).toBe('/home/p/Tovrin');
  });

  it('keeps a set folder and falls back to a bare name when the lookup fails', async () => {
    expect(await ensureSyncFolder(async () => Promise.reject(new Error('no home')))).toBe('Tovrin');
    writePref(PREF_KEYS.syncFolder, ' /data/T ');
    expect(await ensureSyncFolder(async () => '/home/p')).toBe('/data/T');
  });

  it.each([
    ['/x/Tovrin/', 'a/b', '/x/Tovrin/a-b'],
    ['/x/Tovrin', 'Notes: 2025', '/x/Tovrin/Notes: 2025'],
    ['C:\\Users\\p\\Tovrin', 'w', 'C:\\Users\\p\\Tovrin/w'],
    ['/x/Tovrin', '..', '/x/Tovrin/Workspace'],
    ['/x/Tovrin', '.', '/x/Tovrin/Workspace'],
    ['/x/Tovrin', '', '/x/Tovrin/Workspace'],
    ['/x/Tovrin', '   ', '/x/Tovrin/Workspace'],
    ['/x/Tovrin', '/', '/x/Tovrin/-'],
    ['/x/Tovrin', '../..', '/x/Tovrin/..-..'],
    ['/x/Tovrin', 'a\u0000b', '/x/Tovrin/a-b'],
    ['/x/Tovrin', '...', '/x/Tovrin/...'],
    ['/x/Tovrin', 'a\u001b]0;x\u0007b', '/x/Tovrin/a-]0;x-b'],
    ['/x/Tovrin', 'two\nlines\r', '/x/Tovrin/two-lines-'],
    ['/x/Tovrin', 'c1\u009bx', '/x/Tovrin/c1-x'],
    ['/x/Tovrin', 'n'.repeat(300), '/x/Tovrin/' + 'n'.repeat(240)],
    ['/x/Tovrin', 'é'.repeat(130), '/x/Tovrin/' + 'é'.repeat(120)],
  ])('root %s and name %s', (root, name, folder) => {
    expect(defaultWorkspaceFolder(root, name)).toBe(folder);
  });

  it('returns a map entry as stored (trimmed), even outside the root', () => {
    writePref(PREF_KEYS.syncFolder, '/x/Tovrin');
    setWorkspaceFolder('w1', '  /elsewhere/w ');
    expect(workspaceFolder('w1', 'Name')).toBe('/elsewhere/w');
    expect(workspaceFolder('w2', 'Name')).toBe('/x/Tovrin/Name');
    localStorage.removeItem(PREF_KEYS.syncFolder);
    expect(workspaceFolder('w2', 'Name')).toBe('Tovrin/Name');
  });
});

describe('one folder per workspace', () => {
  beforeEach(() => writePref(PREF_KEYS.syncFolder, '/x/Tovrin'));
  const folders = () => readJsonPref<Record<string, string>>(PREF_KEYS.workspaceFolders, {});

  it.each([
    ['free', '/r/Notes', [], '/r/Notes'],
    ['taken', '/r/Notes', ['/r/Notes'], '/r/Notes 2'],
    ['taken with a trailing slash', '/r/Notes', ['/r/Notes/'], '/r/Notes 2'],
    ['taken twice', '/r/Notes', ['/r/Notes', '/r/Notes 2'], '/r/Notes 3'],
    ['taken in another case', '/r/Notes', ['/r/NOTES'], '/r/Notes 2'],
    ['taken in another Unicode form', '/r/Caf\u00e9', ['/r/Cafe\u0301'], '/r/Caf\u00e9 2'],
    ['a gap is used', '/r/Notes', ['/r/Notes', '/r/Notes 3'], '/r/Notes 2'],
    ['a look-alike that is not the same', '/r/Notes', ['/r/Notes2', '/r/Note'], '/r/Notes'],
  ])('%s', (_name, derived, taken, folder) => {
    expect(freeWorkspaceFolder(derived, taken)).toBe(folder);
  });

  it('gives a second workspace of the same name a folder of its own, kept for good', () => {
    expect(claimWorkspaceFolder('mine', 'Notes')).toBe('/x/Tovrin/Notes');
    expect(workspaceFolder('theirs', 'Notes')).toBe('/x/Tovrin/Notes 2');
    expect(claimWorkspaceFolder('theirs', 'notes')).toBe('/x/Tovrin/notes 2');
    expect(folders()).toEqual({ mine: '/x/Tovrin/Notes', theirs: '/x/Tovrin/notes 2' });
    // Each keeps its folder: asked again, by any name.
    expect(claimWorkspaceFolder('mine', 'Notes')).toBe('/x/Tovrin/Notes');
    expect(workspaceFolder('theirs', 'Notes')).toBe('/x/Tovrin/notes 2');
  });

  it('a rename never moves a workspace onto the folder of another', () => {
    claimWorkspaceFolder('mine', 'Notes');
    claimWorkspaceFolder('other', 'Plans');
    // Renamed to the name of the first: it keeps its own folder.
    expect(claimWorkspaceFolder('other', 'Notes')).toBe('/x/Tovrin/Plans');
    // A workspace first seen under that name gets one beside it.
    expect(claimWorkspaceFolder('third', 'NOTES')).toBe('/x/Tovrin/NOTES 2');
  });

  it('keeps a folder chosen by hand, and treats it as taken', () => {
    setWorkspaceFolder('mine', '/data/Notes');
    expect(claimWorkspaceFolder('mine', 'Notes')).toBe('/data/Notes');
    writePref(PREF_KEYS.syncFolder, '/data');
    expect(claimWorkspaceFolder('theirs', 'Notes')).toBe('/data/Notes 2');
  });

  it.each([
    ['the same folder', '/x/Tovrin/Notes', true],
    ['in another case, with a trailing slash', '/x/tovrin/NOTES/', true],
    ['its own folder', '/x/Tovrin/Mine', false],
    ['a folder beside it', '/x/Tovrin/Notes 2', false],
  ])('a folder chosen by hand: %s is taken: %s', (_name, folder, taken) => {
    claimWorkspaceFolder('other', 'Notes');
    claimWorkspaceFolder('mine', 'Mine');
    expect(workspaceFolderTaken('mine', folder)).toBe(taken);
  });

  it('a workspace not yet seen here takes nothing until it is used', () => {
    expect(workspaceFolder('theirs', 'Notes')).toBe('/x/Tovrin/Notes');
    expect(folders()).toEqual({});
    expect(claimWorkspaceFolder('mine', 'Notes')).toBe('/x/Tovrin/Notes');
  });
});

describe('account values merged into local keys', () => {
  it.each([
    ['a text array replaces the local key', ['b', 'a'], ['b', 'a']],
    ['a malformed value keeps the local key', ['a', 3], ['x']],
    ['an absent value keeps the local key', undefined, ['x']],
  ])('%s', (_n, account, expected) => {
    writeJsonPref(PREF_KEYS.workspaceOrder, ['x']);
    expect(mergeWorkspaceListPref(PREF_KEYS.workspaceOrder, account)).toEqual(expected);
    expect(readJsonPref(PREF_KEYS.workspaceOrder, null)).toEqual(expected);
  });
});
