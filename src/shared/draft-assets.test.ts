import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appCodePath, appRecordPath, parseAppRecord, serializeAppRecord, type AppRecord } from './app-install.ts';
import { sha256Hex } from './crypto.ts';
import {
  applyDiscardDraft,
  applyDraftPush,
  applySaveVersion,
  bumpFrom,
  clearDraftData,
  createApp,
  diffDraft,
  discardDraft,
  draftDataPlan,
  nextVersionChoices,
  nextVersionFor,
  openDraft,
  pushDraft,
  saveDraftAsVersion,
} from './draft-assets.ts';
import { decodeUtf8, encodeUtf8 } from './single-file.ts';
import { memoryFiles, type MemoryFiles } from './testing/memory-files.ts';

const H = (c: string) => c.repeat(64);
const bytes = (s: string) => encodeUtf8(s);
const entry = (files: Record<string, string>, extra: object = {}) => ({ files, installedAt: 't', source: 's', ...extra });
const rec = (versions: AppRecord['versions'], extra: Partial<AppRecord> = {}): AppRecord => ({
  name: 'notes',
  version: 'draft',
  source: '',
  installedAt: 't0',
  ...extra,
  versions,
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-05-01T10:00:00.000Z'));
});
afterEach(() => vi.useRealTimers());

async function read(files: MemoryFiles, name = 'notes') {
  return parseAppRecord(await files.readFile(appRecordPath(name)));
}

describe('bumpFrom and the version choices', () => {
  it.each([
    [null, 'patch', '0.0.1'],
    [null, 'minor', '0.1.0'],
    [undefined, 'major', '1.0.0'],
    ['1.2.3', 'patch', '1.2.4'],
    ['1.2.3-beta.2', 'minor', '1.3.0'],
    ['1.2.3-rc', 'patch', '1.2.4'],
    ['1.9.9', 'major', '2.0.0'],
    ['0.9.0', 'minor', '0.10.0'],
  ] as const)('%s by %s gives %s', (from, kind, to) => {
    expect(bumpFrom(from, kind)).toBe(to);
  });

  it('proposes from the newest saved version, never the draft', () => {
    const r = rec({ draft: entry({}), '1.2.3': entry({ a: H('a') }), '1.10.0': entry({ a: H('a') }) });
    expect(nextVersionFor(r)).toBe('1.10.1');
    expect(nextVersionFor(rec({ draft: entry({}) }))).toBe('0.0.1');
    expect(nextVersionChoices(r)).toEqual([
      { kind: 'patch', version: '1.10.1', meaning: 'a fix' },
      { kind: 'minor', version: '1.11.0', meaning: 'a feature' },
      { kind: 'major', version: '2.0.0', meaning: 'a breaking change to its data' },
    ]);
  });
});

describe('draft transitions', () => {
  it('a push onto nothing makes an app that opens its draft', () => {
    const r = applyDraftPush(null, { name: 'notes', displayName: 'Notes', files: {}, installedAt: 'now', source: '' });
    expect(r).toEqual({ name: 'notes', displayName: 'Notes', version: 'draft', source: '', installedAt: 'now', versions: { draft: { files: {}, installedAt: 'now', source: '' } } });
  });

  it('a push keeps the saved version open and the record details the bundle does not give', () => {
    const old = rec({ '1.0.0': entry({ a: H('a') }) }, { version: '1.0.0', displayName: 'Notes', color: 'red', extensions: ['md'], source: 'orig', extra: 7 } as any);
    const r = applyDraftPush(old, { name: 'notes', files: { a: H('b') }, installedAt: 'now', source: 'new', hosts: ['https://x.io'] });
    expect(Object.keys(r)).toEqual(['name', 'displayName', 'version', 'source', 'installedAt', 'extensions', 'color', 'versions']);
    expect(r).toMatchObject({ version: '1.0.0', source: 'orig', installedAt: 't0', displayName: 'Notes', color: 'red' });
    expect(r.versions.draft).toEqual({ files: { a: H('b') }, installedAt: 'now', source: 'new', hosts: ['https://x.io'] });
  });

  const saveCases: { name: string; record: AppRecord; version: string; error?: string; opens?: string }[] = [
    { name: 'no draft', record: rec({ '1.0.0': entry({ a: H('a') }) }, { version: '1.0.0' }), version: '1.0.1', error: 'notes has no draft to save.' },
    { name: 'an empty draft', record: rec({ draft: entry({}) }), version: '0.0.1', error: "notes's draft is empty; there is nothing to save." },
    { name: 'the word draft', record: rec({ draft: entry({ a: H('a') }) }), version: 'draft', error: '"draft" is not a version number.' },
    { name: 'an existing version', record: rec({ draft: entry({ a: H('a') }), '1.0.0': entry({ a: H('a') }) }), version: '1.0.0', error: 'Version 1.0.0 of "notes" already exists.' },
    { name: 'a first save', record: rec({ draft: entry({ a: H('a') }, { source: 'dev' }) }), version: '0.0.1', opens: '0.0.1' },
    { name: 'an older number keeps the newest open', record: rec({ draft: entry({ a: H('a') }), '2.0.0': entry({ a: H('b') }) }, { version: '2.0.0' }), version: '1.5.0', opens: '2.0.0' },
  ];
  it.each(saveCases)('save: $name', ({ record, version, error, opens }) => {
    if (error) {
      expect(() => applySaveVersion(record, version, 'now')).toThrow(error);
      return;
    }
    const r = applySaveVersion(record, version, 'now');
    expect(r.version).toBe(opens);
    expect(r.versions.draft).toBeUndefined();
    expect(r.versions[version]).toEqual({ files: record.versions.draft.files, installedAt: 'now', source: record.versions.draft.source });
    expect(r.source).toBe(record.versions.draft.source);
  });

  it('discard needs a saved version to fall back on', () => {
    expect(() => applyDiscardDraft(rec({ draft: entry({ a: H('a') }) }))).toThrow('notes has no saved version, so its draft cannot be discarded.');
    const r = applyDiscardDraft(rec({ draft: entry({ a: H('a') }), '1.0.0': entry({ a: H('b') }) }, { version: '1.0.0' }));
    expect(Object.keys(r.versions)).toEqual(['1.0.0']);
    expect(r.version).toBe('1.0.0');
  });

  it('diffDraft compares with the newest saved version, hosts included', () => {
    const r = rec({
      draft: entry({ 'index.html': H('a'), 'b.js': H('c'), 'new.css': H('d') }, { hosts: ['https://a.io', 'https://new.io'] }),
      '1.0.0': entry({ 'index.html': H('0') }),
      '1.1.0': entry({ 'index.html': H('a'), 'b.js': H('b'), 'old.js': H('e') }, { hosts: ['https://a.io', 'https://gone.io'] }),
    });
    expect(diffDraft(r)).toEqual({
      against: '1.1.0',
      added: ['new.css'],
      changed: ['b.js'],
      removed: ['old.js'],
      unchanged: 1,
      newHosts: ['https://new.io'],
      droppedHosts: ['https://gone.io'],
    });
    expect(diffDraft(rec({ draft: entry({ z: H('a'), a: H('b') }) }))).toMatchObject({ against: null, added: ['a', 'z'], removed: [], unchanged: 0 });
  });

  it('draftDataPlan sums the data folder only and flags more than 25 MiB', () => {
    const files = [
      { path: '_tqApps/notes/data/a.json', sizeBytes: 25 * 1024 * 1024 },
      { path: '_tqApps/notes/data/b.json', sizeBytes: 1 },
      { path: '_tqApps/notes/draft-data/c.json', sizeBytes: 99 },
      { path: '_tqApps/notes2/data/d.json', sizeBytes: 99 },
    ];
    expect(draftDataPlan('notes', files)).toMatchObject({ bytes: 25 * 1024 * 1024 + 1, overLimit: true });
    expect(draftDataPlan('notes', files.slice(0, 1)).overLimit).toBe(false);
  });
});

describe('draft workflows', () => {
  it('create, push, save, then push again: a new app gets 0.0.1 and the draft is cleared', async () => {
    const files = memoryFiles();
    await createApp(files, { name: 'notes', displayName: 'Notes' });
    expect(await read(files)).toMatchObject({ version: 'draft', versions: { draft: { files: {}, source: '' } } });
    await expect(createApp(files, { name: 'notes' })).rejects.toThrow('There is already an app called "notes" here.');

    const bundle = { 'index.html': bytes('<p>1</p>'), 'app.js': bytes('js') };
    expect(await pushDraft(files, { name: 'notes', assets: bundle, manifest: { name: 'notes', displayName: 'Notebook', hosts: ['https://api.x.io'] } })).toEqual({ name: 'notes', files: 2 });
    files.log.length = 0;
    // The same bundle again uploads nothing but rewrites the record.
    await pushDraft(files, { name: 'notes', assets: bundle, manifest: { name: 'notes' } });
    expect(files.log).toEqual(['write _tqApps/notes/installed.json']);
    expect((await read(files))!.displayName).toBe('Notebook');

    await files.writeFile('_tqApps/notes/draft-data/scratch.json', '{}');
    expect(await saveDraftAsVersion(files, { name: 'notes', version: nextVersionFor((await read(files))!), files: files.entries('_tqApps/notes/') })).toEqual({ name: 'notes', version: '0.0.1' });
    const saved = (await read(files))!;
    expect(saved.version).toBe('0.0.1');
    expect(saved.versions.draft).toBeUndefined();
    expect(files.paths()).toEqual(['_tqApps/notes/code/0.0.1/app.js', '_tqApps/notes/code/0.0.1/index.html', '_tqApps/notes/installed.json']);
    expect(decodeUtf8((await files.readBlob(appCodePath('notes', '0.0.1', 'index.html')))!)).toBe('<p>1</p>');
  });

  it('a push without a file the draft had deletes it from the draft folder', async () => {
    const files = memoryFiles();
    await createApp(files, { name: 'notes' });
    await pushDraft(files, { name: 'notes', assets: { 'index.html': bytes('1'), 'old.js': bytes('o') } });
    files.log.length = 0;
    await pushDraft(files, { name: 'notes', assets: { 'index.html': bytes('2') } });
    expect(files.log).toEqual(['blob _tqApps/notes/code/draft/index.html', 'write _tqApps/notes/installed.json', 'delete _tqApps/notes/code/draft/old.js']);
  });

  it('save refuses a version not newer than the newest before copying anything', async () => {
    const files = memoryFiles();
    const digest = await sha256Hex(bytes('1'));
    await files.writeFile(appRecordPath('notes'), serializeAppRecord(rec({ draft: entry({ 'index.html': digest }), '1.2.3': entry({ 'index.html': digest }) }, { version: '1.2.3' })));
    await files.writeBlob(appCodePath('notes', 'draft', 'index.html'), bytes('1'));
    files.log.length = 0;
    for (const version of ['1.2.3', '1.0.0']) {
      await expect(saveDraftAsVersion(files, { name: 'notes', version })).rejects.toThrow(`Version ${version} is not newer than 1.2.3.`);
    }
    await expect(saveDraftAsVersion(files, { name: 'notes', version: '../../x' })).rejects.toThrow('not newer than 1.2.3');
    expect(files.log).toEqual([]);
  });

  it.each([
    ['missing', (f: MemoryFiles) => f.missing.add(appCodePath('notes', 'draft', 'index.html')), "The draft's index.html is missing; nothing was saved."],
    ['altered', (f: MemoryFiles) => f.blobs.set(appCodePath('notes', 'draft', 'index.html'), bytes('changed')), "The draft's index.html does not match its recorded hash; nothing was saved."],
  ])('save stops on a draft file that is %s and leaves the record untouched', async (_n, spoil, message) => {
    const files = memoryFiles();
    await createApp(files, { name: 'notes' });
    await pushDraft(files, { name: 'notes', assets: { 'index.html': bytes('1') } });
    const before = await files.readFile(appRecordPath('notes'));
    spoil(files);
    await expect(saveDraftAsVersion(files, { name: 'notes', version: '0.0.1' })).rejects.toThrow(message);
    expect(await files.readFile(appRecordPath('notes'))).toBe(before);
  });

  it('opening a draft seeds it from the newest version and copies the data; an open draft and its scratch data are kept', async () => {
    const files = memoryFiles();
    await createApp(files, { name: 'notes' });
    await pushDraft(files, { name: 'notes', assets: { 'index.html': bytes('v1') }, manifest: { name: 'notes', hosts: ['https://a.io'] } });
    await saveDraftAsVersion(files, { name: 'notes', version: '1.0.0' });
    await files.writeFile('_tqApps/notes/data/list.json', '[1]');
    await files.writeBlob('_tqApps/notes/data/pic.png', bytes('png'));

    const opened = await openDraft(files, { name: 'notes', files: files.entries('_tqApps/notes/'), copyData: true });
    expect(opened).toEqual({ name: 'notes', seededFrom: '1.0.0', copied: 2 });
    expect(await files.readFile('_tqApps/notes/draft-data/list.json')).toBe('[1]');
    expect(decodeUtf8((await files.readBlob('_tqApps/notes/draft-data/pic.png'))!)).toBe('png');
    const r = (await read(files))!;
    expect(r.version).toBe('1.0.0');
    expect(r.versions.draft).toMatchObject({ files: r.versions['1.0.0'].files, hosts: ['https://a.io'] });

    files.log.length = 0;
    expect(await openDraft(files, { name: 'notes', files: files.entries('_tqApps/notes/'), copyData: true })).toEqual({ name: 'notes', seededFrom: null, copied: 0 });
    expect(files.log).toEqual([]);
  });

  it('open, push, save and discard without a record fail with the same text', async () => {
    const files = memoryFiles();
    const message = 'No app called "notes" here.';
    await expect(openDraft(files, { name: 'notes' })).rejects.toThrow(message);
    await expect(pushDraft(files, { name: 'notes', assets: { 'index.html': bytes('1') } })).rejects.toThrow(message);
    await expect(saveDraftAsVersion(files, { name: 'notes', version: '1.0.0' })).rejects.toThrow(message);
    await expect(discardDraft(files, { name: 'notes' })).rejects.toThrow(message);
    expect(files.log).toEqual([]);
  });

  it('open stops on a version file or a data blob that is not on this device', async () => {
    const files = memoryFiles();
    await files.writeFile(appRecordPath('notes'), serializeAppRecord(rec({ '1.0.0': entry({ 'index.html': H('a') }) }, { version: '1.0.0' })));
    await expect(openDraft(files, { name: 'notes', copyData: false })).rejects.toThrow("v1.0.0's index.html is missing; the draft was not opened.");

    await files.writeBlob(appCodePath('notes', '1.0.0', 'index.html'), bytes('x'));
    const data = [{ path: '_tqApps/notes/data/pic.png', sizeBytes: 3, kind: 'blob' as const }];
    await expect(openDraft(files, { name: 'notes', files: data })).rejects.toThrow('_tqApps/notes/data/pic.png isn\u2019t on this device yet, so the draft has no copy of it.');
  });

  it('discard: nothing to do without a draft; otherwise the record, the draft code and the scratch data go', async () => {
    const files = memoryFiles();
    await createApp(files, { name: 'notes' });
    await pushDraft(files, { name: 'notes', assets: { 'index.html': bytes('1') } });
    await expect(discardDraft(files, { name: 'notes' })).rejects.toThrow('notes has no saved version, so its draft cannot be discarded.');
    await saveDraftAsVersion(files, { name: 'notes', version: '1.0.0' });
    files.log.length = 0;
    await discardDraft(files, { name: 'notes' });
    expect(files.log).toEqual([]);

    await openDraft(files, { name: 'notes', copyData: false });
    await files.writeFile('_tqApps/notes/draft-data/x.json', '{}');
    await discardDraft(files, { name: 'notes', files: files.entries('_tqApps/notes/') });
    expect(files.paths()).toEqual(['_tqApps/notes/code/1.0.0/index.html', '_tqApps/notes/installed.json']);
    expect(Object.keys((await read(files))!.versions)).toEqual(['1.0.0']);
  });
});

describe('draft paths are checked before the first write', () => {
  it.each([
    ['a push with ".."', async (f: MemoryFiles) => pushDraft(f, { name: 'notes', assets: { 'index.html': bytes('1'), '../1.0.0/index.html': bytes('x') } }), 'unsafe file path "../1.0.0/index.html"'],
    ['a push with a backslash', async (f: MemoryFiles) => pushDraft(f, { name: 'notes', assets: { 'a\\b.js': bytes('x') } }), 'unsafe file path'],
    ['an app name that climbs out', async (f: MemoryFiles) => pushDraft(f, { name: '../other', assets: { 'index.html': bytes('1') } }), 'is not a valid app name'],
    ['a create with a slash', async (f: MemoryFiles) => createApp(f, { name: 'a/b' }), '"a/b" is not a valid app name'],
    [
      'data whose path climbs out of the data folder',
      async (f: MemoryFiles) => openDraft(f, { name: 'notes', files: [{ path: '_tqApps/notes/data/../code/1.0.0/index.html', sizeBytes: 1 }] }),
      'unsafe file path "../code/1.0.0/index.html"',
    ],
    ['a save as "1.0"', async (f: MemoryFiles) => saveDraftAsVersion(f, { name: 'notes', version: '1.0' }), '"1.0" is not a version number'],
  ])('%s', async (_n, run, message) => {
    const files = memoryFiles();
    const digest = await sha256Hex(bytes('1'));
    await files.writeFile(appRecordPath('notes'), serializeAppRecord(rec({ draft: entry({ 'index.html': digest }) })));
    await files.writeBlob(appCodePath('notes', 'draft', 'index.html'), bytes('1'));
    files.log.length = 0;
    await expect(run(files)).rejects.toThrow(message);
    expect(files.log).toEqual([]);
  });

  it('clearing scratch data leaves a key that only looks as if it lay in the scratch folder', async () => {
    const files = memoryFiles();
    const entries = [
      { path: '_tqApps/notes/draft-data/a.json', sizeBytes: 1 },
      { path: '_tqApps/notes/draft-data/../../other/data/b.json', sizeBytes: 1 },
      { path: '_tqApps/notes/data/c.json', sizeBytes: 1 },
    ];
    expect(await clearDraftData(files, 'notes', entries)).toBe(1);
    expect(files.log).toEqual(['delete _tqApps/notes/draft-data/a.json']);
  });

  it('a record whose newest version key is a path is not used to seed a draft', async () => {
    const files = memoryFiles();
    // Another member's client could write any key; the parser does not check key forms.
    await files.writeFile(appRecordPath('notes'), JSON.stringify({ name: 'notes', version: '9.0.0/../../../x', source: '', installedAt: 't', versions: { '9.0.0/../../../x': entry({ 'index.html': H('a') }) } }));
    files.log.length = 0;
    await expect(openDraft(files, { name: 'notes' })).rejects.toThrow('is not a version number');
    expect(files.log).toEqual([]);
  });
});
