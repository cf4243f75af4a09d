import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import {
  appCodePath,
  appRecordPath,
  applyDeleteVersion,
  compareSemver,
  deleteAppVersion,
  findAppByGalleryId,
  isEmptyVersion,
  isSafeAssetPath,
  listInstalledApps,
  mergePublishedAs,
  newestVersion,
  parseAppRecord,
  savedVersions,
  uninstallApp,
  versionSizes,
  watchAppRecords,
  withoutPublishedVersion,
  type AppRecord,
} from './app-install';
import { patchFileMeta, removeFileMeta } from './workspace-meta';

const H = 'a'.repeat(64);
const H2 = 'b'.repeat(64);

function rec(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    name: 'notes',
    version: '1.0.0',
    source: '',
    installedAt: '2026-01-01T00:00:00.000Z',
    versions: { '1.0.0': { files: { 'index.html': H }, installedAt: 'x', source: '' } },
    ...overrides,
  };
}
const parse = (v: unknown, allowLocal = false) => parseAppRecord(JSON.stringify(v), { allowLocal });

describe('parseAppRecord', () => {
  it.each<[string, unknown]>([
    ['a bad name', rec({ name: 'Notes' })],
    ['a name starting with "-"', rec({ name: '-notes' })],
    ['an empty version', rec({ version: '' })],
    ['versions as a list', rec({ versions: [] })],
    ['a version entry that is not an object', rec({ versions: { '1.0.0': 'x' } })],
    ['a saved version with no files', rec({ versions: { '1.0.0': { files: {} } } })],
    ['an asset path with ".."', rec({ versions: { '1.0.0': { files: { '../x': H } } } })],
    ['an asset path with "."', rec({ versions: { '1.0.0': { files: { 'a/./x': H } } } })],
    ['a rooted asset path', rec({ versions: { '1.0.0': { files: { '/x': H } } } })],
    ['a backslash in an asset path', rec({ versions: { '1.0.0': { files: { 'a\\x': H } } } })],
    ['an empty segment', rec({ versions: { '1.0.0': { files: { 'a//x': H } } } })],
    ['an upper-case digest', rec({ versions: { '1.0.0': { files: { x: 'A'.repeat(64) } } } })],
    ['a short digest', rec({ versions: { '1.0.0': { files: { x: 'a'.repeat(63) } } } })],
    ['files as a list', rec({ versions: { '1.0.0': { files: [H] } } })],
    ['no saved version and no draft', rec({ version: '2.0.0', versions: {} })],
  ])('refuses %s', (_n, value) => {
    expect(parse(value)).toBeNull();
  });

  it.each([['empty text', ''], ['not JSON', '{'], ['a list', '[]'], ['null', 'null']])('refuses %s', (_n, text) => {
    expect(parseAppRecord(text)).toBeNull();
  });

  it('accepts a draft without files and repairs a missing current version', () => {
    const r = parse(rec({ version: '9.9.9', versions: { draft: { files: {} } } }))!;
    expect(r.version).toBe('draft');
    const r2 = parse(
      rec({
        version: '9.9.9',
        versions: { '1.2.0': { files: { x: H } }, '1.10.0': { files: { x: H } }, draft: { files: {} } },
      }),
    )!;
    expect(r2.version).toBe('1.10.0');
  });

  it('keeps canonical hosts, drops the rest, and removes an emptied list', () => {
    const value = rec({
      versions: {
        '1.0.0': { files: { x: H }, hosts: ['https://a.example', 'https://a.example/', 'http://localhost:5173'] },
        '0.9.0': { files: { x: H }, hosts: ['nope'] },
      },
    });
    const strict = parse(value)!;
    expect(strict.versions['1.0.0'].hosts).toEqual(['https://a.example']);
    expect('hosts' in strict.versions['0.9.0']).toBe(false);
    const local = parse(value, true)!;
    expect(local.versions['1.0.0'].hosts).toEqual(['https://a.example', 'http://localhost:5173']);
  });

  it.each<[string, unknown, unknown]>([
    ['a legacy single version', { id: 'g1', handle: 'ada', slug: 'notes', version: '1.0.0' }, { id: 'g1', handle: 'ada', slug: 'notes', versions: ['1.0.0'] }],
    [
      'versions sorted, de-duplicated, without draft and non-texts',
      { id: 'g1', handle: 'ada', slug: 'notes', versions: ['1.2.0', 'draft', '1.10.0', 3, '1.2.0'], extra: 1 },
      { id: 'g1', handle: 'ada', slug: 'notes', versions: ['1.10.0', '1.2.0'] },
    ],
    ['no versions at all', { id: 'g1', handle: 'ada', slug: 'notes' }, { id: 'g1', handle: 'ada', slug: 'notes', versions: [] }],
    ['a missing slug', { id: 'g1', handle: 'ada' }, undefined],
    ['not an object', 'g1', undefined],
  ])('publishedAs: %s', (_n, publishedAs, expected) => {
    expect(parse(rec({ publishedAs }))!.publishedAs).toEqual(expected);
  });

  it('filters grants and keeps unknown fields', () => {
    const r = parse(
      rec({
        grants: [{ kind: 'shared', mode: 'read' }, { kind: 'shared', mode: 'readwrite' }, 'x'],
        futureField: { a: 1 },
      }),
    )!;
    expect(r.grants).toEqual([{ kind: 'shared', mode: 'read' }]);
    expect(r.futureField).toEqual({ a: 1 });
    expect(parse(rec({ grants: 'all' }))!.grants).toEqual([]);
  });
});

describe('compareSemver', () => {
  it.each<[string, string, number]>([
    ['1.0.0', '1.0.0', 0],
    ['1.0.0-beta', '1.0.0', 0],
    ['1.10.0', '1.9.0', 1],
    ['2.0.0', '10.0.0', -1],
    ['1.0', '1.0.0', 0],
    ['1..1', '1.0.1', 0],
    ['1.0.1', '1.0.0', 1],
    ['1.0.0', '1.0.1', -1],
    ['1.x.0', '1.0.0', -1],
    ['1.0.0', '1.x.0', -1],
    ['1.2.3.4', '1.2.3.9', 0],
  ])('%s vs %s', (a, b, expected) => {
    expect(compareSemver(a, b)).toBe(expected);
  });
});

describe('version helpers', () => {
  const r = parse(
    rec({
      versions: {
        '1.2.0': { files: { x: H } },
        draft: { files: {} },
        '1.10.0': { files: { x: H } },
        '1.2.0-rc': { files: { x: H } },
      },
    }),
  )!;

  it('orders saved versions newest first, ties in record order', () => {
    expect(savedVersions(r)).toEqual(['1.10.0', '1.2.0', '1.2.0-rc']);
    expect(newestVersion(r)).toBe('1.10.0');
    expect(newestVersion({ versions: { draft: { files: {}, installedAt: '', source: '' } } })).toBe('draft');
    expect(newestVersion({ versions: {} })).toBeNull();
  });

  it('isEmptyVersion', () => {
    expect(isEmptyVersion(r, 'draft')).toBe(true);
    expect(isEmptyVersion(r)).toBe(false);
    expect(isEmptyVersion(r, 'nope')).toBe(false);
  });

  it.each([
    ['index.html', true],
    ['assets/app.js', true],
    ['', false],
    ['a/', false],
    ['./a', false],
  ])('isSafeAssetPath(%s)', (p, ok) => {
    expect(isSafeAssetPath(p)).toBe(ok);
  });

  it('versionSizes adds up each version, draft included', () => {
    expect(
      versionSizes('notes', [
        { path: appCodePath('notes', '1.0.0', 'a'), sizeBytes: 10 },
        { path: appCodePath('notes', '1.0.0', 'b/c'), sizeBytes: 5 },
        { path: appCodePath('notes', 'draft', 'a') },
        { path: appCodePath('other', '1.0.0', 'a'), sizeBytes: 99 },
        { path: '_tqApps/notes/data/x', sizeBytes: 7 },
      ]),
    ).toEqual({ '1.0.0': 15, draft: 0 });
  });
});

describe('applyDeleteVersion and publishedAs helpers', () => {
  const two = parse(rec({ versions: { '1.0.0': { files: { x: H } }, '2.0.0': { files: { y: H2 } } }, version: '2.0.0' }))!;
  it.each<[string, AppRecord, string, string]>([
    ['the draft', two, 'draft', 'The draft is discarded, not deleted.'],
    ['an unknown version', two, '3.0.0', "Version 3.0.0 is not in this app's history."],
    ['the only saved version', parse(rec())!, '1.0.0', 'v1.0.0 is the only saved version of "notes". Delete the app instead.'],
  ])('refuses %s', (_n, record, version, message) => {
    expect(() => applyDeleteVersion(record, version)).toThrow(message);
  });

  it('removes a version and moves the current one to the newest left', () => {
    const next = applyDeleteVersion(two, '2.0.0');
    expect(Object.keys(next.versions)).toEqual(['1.0.0']);
    expect(next.version).toBe('1.0.0');
    expect(Object.keys(two.versions)).toEqual(['1.0.0', '2.0.0']);
  });

  it('mergePublishedAs keeps versions of the same listing only', () => {
    const prev = { id: 'g1', handle: 'ada', slug: 'n', versions: ['1.0.0'] };
    expect(mergePublishedAs(prev, { id: 'g1', handle: 'ada', slug: 'n', version: '1.1.0' }).versions).toEqual(['1.1.0', '1.0.0']);
    expect(mergePublishedAs(prev, { id: 'g2', handle: 'ada', slug: 'n', version: '1.1.0' }).versions).toEqual(['1.1.0']);
    expect(mergePublishedAs(prev, { id: 'g1', handle: 'ada', slug: 'n', version: '1.0.0' }).versions).toEqual(['1.0.0']);
    expect(withoutPublishedVersion(prev, '1.0.0')).toEqual({ ...prev, versions: [] });
    expect(withoutPublishedVersion(undefined, '1.0.0')).toBeUndefined();
  });
});

// A workspace document with file texts kept beside it, as a sync client would.
function workspace() {
  const doc = new Y.Doc();
  const texts = new Map<string, Y.Text>();
  const sync = {
    doc,
    subscribeFile(path: string) {
      let t = texts.get(path);
      if (!t) {
        t = new Y.Doc().getText('content');
        texts.set(path, t);
      }
      return t;
    },
  };
  const write = (path: string, text: string) => {
    patchFileMeta(doc, path, { sizeBytes: text.length });
    const t = sync.subscribeFile(path);
    t.delete(0, t.length);
    t.insert(0, text);
  };
  // As the sync client does when the last reader lets a document go: the
  // next subscription gets a fresh document.
  const release = (path: string) => {
    const t = texts.get(path);
    texts.delete(path);
    t?.doc?.destroy();
  };
  const deleted: string[] = [];
  const fileOps = {
    readFile: async (p: string) => sync.subscribeFile(p).toString(),
    writeFile: async (p: string, text: string) => write(p, text),
    deleteFile: async (p: string) => {
      deleted.push(p);
      removeFileMeta(doc, p);
    },
  };
  return { doc, sync, write, release, fileOps, deleted };
}

describe('a workspace listing', () => {
  it('lists parsable records once per name, sorted by display name', () => {
    const w = workspace();
    w.write(appRecordPath('zeta'), JSON.stringify(rec({ name: 'zeta', displayName: 'alpha' })));
    w.write(appRecordPath('beta'), JSON.stringify(rec({ name: 'beta', color: 'blue', galleryId: 'g7' })));
    w.write(appRecordPath('copy'), JSON.stringify(rec({ name: 'beta' })));
    w.write(appRecordPath('broken'), '{');
    patchFileMeta(w.doc, appRecordPath('pending'), { sizeBytes: 10 }); // text not arrived yet
    w.write('_tqApps/a/b/installed.json', JSON.stringify(rec({ name: 'deep' })));
    const apps = listInstalledApps(w.sync);
    expect(apps.map((a) => a.name)).toEqual(['zeta', 'beta']);
    expect(apps[1]).toMatchObject({ name: 'beta', color: 'blue', galleryId: 'g7', extensions: [], sourceUrl: '' });
    expect(findAppByGalleryId(w.sync, 'g7')).toBe('beta');
    expect(findAppByGalleryId(w.sync, 'none')).toBeNull();
  });

  it('watchAppRecords calls back for a new record and for text arriving later', () => {
    const w = workspace();
    let calls = 0;
    const stop = watchAppRecords(w.sync, () => calls++);
    expect(calls).toBe(0);
    patchFileMeta(w.doc, appRecordPath('late'), { sizeBytes: 1 });
    const afterMeta = calls;
    expect(afterMeta).toBeGreaterThan(0);
    expect(listInstalledApps(w.sync)).toEqual([]);
    w.sync.subscribeFile(appRecordPath('late')).insert(0, JSON.stringify(rec({ name: 'late' })));
    expect(calls).toBeGreaterThan(afterMeta);
    expect(listInstalledApps(w.sync).map((a) => a.name)).toEqual(['late']);
    // Other files coming and going are not read again and again.
    const beforeOthers = calls;
    for (let i = 0; i < 20; i++) patchFileMeta(w.doc, `notes/n${i}.md`, { sizeBytes: i });
    removeFileMeta(w.doc, 'notes/n3.md');
    expect(calls).toBe(beforeOthers);
    removeFileMeta(w.doc, appRecordPath('late'));
    expect(calls).toBeGreaterThan(beforeOthers);
    expect(listInstalledApps(w.sync)).toEqual([]);
    stop();
    const stopped = calls;
    w.sync.subscribeFile(appRecordPath('late')).insert(0, ' ');
    patchFileMeta(w.doc, 'x.md', { sizeBytes: 1 });
    expect(calls).toBe(stopped);
  });

  it.each<[string, (w: ReturnType<typeof workspace>) => void]>([
    ['its document was let go by another reader', (w) => w.release(appRecordPath('notes'))],
    [
      'it was deleted and installed again',
      (w) => {
        removeFileMeta(w.doc, appRecordPath('notes'));
        w.release(appRecordPath('notes'));
        w.write(appRecordPath('notes'), JSON.stringify(rec()));
      },
    ],
  ])('watchAppRecords follows a record after %s', async (_name, replace) => {
    const w = workspace();
    w.write(appRecordPath('notes'), JSON.stringify(rec()));
    let calls = 0;
    const stop = watchAppRecords(w.sync, () => calls++);
    replace(w);
    await new Promise((r) => setTimeout(r, 0));
    const before = calls;
    // Only the text changes, as when the record's new text arrives.
    const t = w.sync.subscribeFile(appRecordPath('notes'));
    t.delete(0, t.length);
    t.insert(0, JSON.stringify(rec({ displayName: 'Renamed' })));
    expect(calls).toBeGreaterThan(before);
    expect(listInstalledApps(w.sync).map((a) => a.displayName)).toEqual(['Renamed']);
    stop();
  });

  it('deleteAppVersion writes the record first, then removes the files', async () => {
    const w = workspace();
    w.write(appRecordPath('notes'), JSON.stringify(rec({ versions: { '1.0.0': { files: { a: H } }, '2.0.0': { files: { b: H2, 'c/d': H } } }, version: '2.0.0' })));
    w.write(appCodePath('notes', '2.0.0', 'b'), 'x');
    await deleteAppVersion(w.fileOps, 'notes', '2.0.0');
    const after = parseAppRecord(await w.fileOps.readFile(appRecordPath('notes')))!;
    expect(Object.keys(after.versions)).toEqual(['1.0.0']);
    expect(after.version).toBe('1.0.0');
    expect(w.deleted).toEqual([appCodePath('notes', '2.0.0', 'b'), appCodePath('notes', '2.0.0', 'c/d')]);
    await expect(deleteAppVersion(w.fileOps, 'nothing', '1.0.0')).rejects.toThrow('App record not found.');
    await expect(deleteAppVersion(w.fileOps, 'notes', '1.0.0')).rejects.toThrow(/only saved version/);
  });

  it('uninstallApp keeps data unless asked, but removes draft data', async () => {
    const w = workspace();
    for (const p of [appRecordPath('n'), '_tqApps/n/code/1.0.0/a', '_tqApps/n/data/x', '_tqApps/n/draft-data/y', '_tqApps/nn/data/z', 'n/data/q']) {
      w.write(p, '1');
    }
    await uninstallApp(w.fileOps, w.sync, 'n');
    expect(w.deleted.sort()).toEqual([appRecordPath('n'), '_tqApps/n/code/1.0.0/a', '_tqApps/n/draft-data/y'].sort());
    await uninstallApp(w.fileOps, w.sync, 'n', true);
    expect(w.deleted).toContain('_tqApps/n/data/x');
    expect(w.deleted).not.toContain('_tqApps/nn/data/z');
  });
});
