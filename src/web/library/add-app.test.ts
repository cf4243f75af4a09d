import { describe, expect, it } from 'vitest';
import { appCodePath, appRecordPath, listInstalledApps, readAppRecord } from '../../shared/app-install.ts';
import { createApp, discardDraft, openDraft, pushDraft } from '../../shared/draft-assets.ts';
import { installAppFromAssets } from '../../shared/install-assets.ts';
import { decodeUtf8, encodeUtf8, parseSingleFileManifest } from '../../shared/single-file.ts';
import { testWorkspace } from '../studio/test-workspace.ts';
import {
  addAppDoorFromQuery,
  addPastedApp,
  appSlugFromName,
  checkPastedApp,
  copyApp,
  copyNameFill,
  fetchUrlApp,
  installFetchedApp,
  startApp,
} from './add-app.ts';
import { appsRouteState } from './apps-route.ts';

const page = (manifest: object | null) =>
  `<!doctype html><html><head>${manifest ? `<script type="application/tq+json">${JSON.stringify(manifest)}</script>` : ''}</head><body>hi</body></html>`;

const names = (ws: ReturnType<typeof testWorkspace>) => listInstalledApps(ws.hub).map((a) => a.name);

describe('appSlugFromName', () => {
  it.each([
    ['My Reading List!', 'my-reading-list'],
    ['  --Hello__World--  ', 'hello-world'],
    ['!!!', 'app'],
    ['', 'app'],
    ['Café au lait', 'caf-au-lait'],
    ['a'.repeat(60), 'a'.repeat(40)],
    ['x'.repeat(39) + ' y z', 'x'.repeat(39) + '-'],
  ])('%j gives %j', (typed, slug) => {
    expect(appSlugFromName(typed)).toBe(slug);
    expect(appSlugFromName(typed).length).toBeLessThanOrEqual(40);
  });
});

describe('the door of the query', () => {
  it.each([
    ['agent', 'agent'],
    ['copy', 'copy'],
    ['gallery', null],
    ['', null],
    [null, null],
    ['AGENT', null],
  ])('%j gives %j', (value, door) => expect(addAppDoorFromQuery(value)).toBe(door));
});

describe('appsRouteState', () => {
  it.each([
    ['library', '?tab=gallery&q=notes', { redirect: '/w/w1/apps/browse?q=notes', newOpen: false, door: null }],
    ['library', '?view=gallery', { redirect: '/w/w1/apps/browse', newOpen: false, door: null }],
    ['library', '?new=1&door=agent', { redirect: null, newOpen: true, door: 'agent' }],
    ['library', '?new=1&door=nope', { redirect: null, newOpen: true, door: null }],
    ['library', '?door=start', { redirect: null, newOpen: false, door: 'start' }],
    ['library', '', { redirect: null, newOpen: false, door: null }],
    ['gallery', '?new=1&door=agent&tab=gallery', { redirect: null, newOpen: false, door: null }],
    ['app', '?new=1', { redirect: null, newOpen: false, door: null }],
  ] as const)('view %s with %j', (view, search, want) => {
    expect(appsRouteState('w1', view, search)).toMatchObject({ view, ...want });
  });

  it('reads no view as the library', () => {
    expect(appsRouteState('w1', null, '?new=1').view).toBe('library');
  });
});

describe('start it yourself', () => {
  it('creates the app from the starter file under the name it makes', async () => {
    const ws = testWorkspace();
    expect(await startApp(ws.files, [], '  My Reading List! ')).toBe('my-reading-list');
    const record = readAppRecord(ws.hub, 'my-reading-list')!;
    expect(record.displayName).toBe('My Reading List!');
    expect(record.version).toBe('draft');
    const html = decodeUtf8(ws.blobs.get(appCodePath('my-reading-list', 'draft', 'index.html'))!);
    const m = parseSingleFileManifest(html);
    expect(m.ok && m.manifest).toMatchObject({ name: 'my-reading-list', version: '0.1.0', displayName: 'My Reading List!' });
  });

  it('refuses a name already there before writing', async () => {
    const ws = testWorkspace();
    expect(await startApp(ws.files, [], '?!')).toBe('app');
    const writes = ws.log.length;
    await expect(startApp(ws.files, names(ws), '...')).rejects.toThrow('There is already an app called "app" in this workspace.');
    expect(ws.log.length).toBe(writes);
  });
});

describe('paste a single file', () => {
  const hosts = (n: number) => Array.from({ length: n }, (_, i) => `https://h${i}.example.com`);
  it.each([
    ['no manifest', page(null), 'No <script type="application/tq+json"> manifest found'],
    ['no version', page({ name: 'notes' }), 'Manifest "version" must be valid semver'],
    ['a bad version', page({ name: 'notes', version: 'one' }), 'Manifest "version" must be valid semver'],
    ['a bad name', page({ name: 'Notes', version: '1.0.0' }), 'Manifest "name" must be lowercase'],
  ])('refuses %s with the parser text', async (_what, text, error) => {
    const check = checkPastedApp(text)!;
    expect(check.ok).toBe(false);
    expect(!check.ok && check.error).toContain(error);
    const ws = testWorkspace();
    await expect(addPastedApp(ws.files, text)).rejects.toThrow(error);
    expect(ws.log).toEqual([]);
  });

  it.each([
    ['17 hosts', hosts(17), '`hosts` lists more than 16 origins.'],
    ['a loopback host', ['http://127.0.0.1:5173'], '`hosts` entry "http://127.0.0.1:5173" is not an https:// or wss:// origin'],
    ['a localhost host', ['http://localhost:8080'], 'is not an https:// or wss:// origin'],
  ])('refuses %s before writing', async (_what, list, error) => {
    const text = page({ name: 'notes', version: '1.0.0', hosts: list });
    const check = checkPastedApp(text)!;
    expect(check.ok && !check.hosts.ok && check.hosts.error).toContain(error);
    const ws = testWorkspace();
    await expect(addPastedApp(ws.files, text)).rejects.toThrow(error);
    expect(ws.log).toEqual([]);
  });

  it('says nothing about blank text', () => {
    expect(checkPastedApp('  \n ')).toBeNull();
  });

  it('installs the named version with its hosts in canonical form', async () => {
    const ws = testWorkspace();
    const text = page({ name: 'notes', version: '1.2.0', displayName: 'Notes', hosts: ['https://API.example.com/'] });
    expect(await addPastedApp(ws.files, text)).toBe('notes');
    const record = readAppRecord(ws.hub, 'notes')!;
    expect(record.version).toBe('1.2.0');
    expect(record.versions['1.2.0'].hosts).toEqual(['https://api.example.com']);
    expect(decodeUtf8(ws.blobs.get(appCodePath('notes', '1.2.0', 'index.html'))!)).toBe(text);
  });
});

describe('fork from a URL', () => {
  const bundle = (hosts: unknown) => async (address: string) => ({
    manifest: { name: 'dev-app', version: '0.3.0', hosts },
    assets: { 'index.html': encodeUtf8('<p>dev</p>') },
    source: address.replace(/\/$/, ''),
  });

  it('accepts a loopback origin that a pasted file may not have, and installs with its source', async () => {
    const app = await fetchUrlApp('  http://127.0.0.1:4000/app/ ', bundle(['http://127.0.0.1:4000']));
    expect(app.target).toEqual({ displayName: 'dev-app', origin: 'http://127.0.0.1:4000/app', version: '0.3.0', hosts: ['http://127.0.0.1:4000'], folder: 'dev-app' });
    expect(app.warnings).toEqual(["http://127.0.0.1:4000 is on this machine: the app's record keeps it, but the installed app runs without it."]);
    const ws = testWorkspace();
    expect(await installFetchedApp(ws.files, app)).toBe('dev-app');
    const record = readAppRecord(ws.hub, 'dev-app')!;
    expect(record.versions['0.3.0'].source).toBe('http://127.0.0.1:4000/app');
    // Stored as fetched; reading a record for running never grants a loopback host.
    const stored = JSON.parse(await ws.files.readFile(appRecordPath('dev-app')));
    expect(stored.versions['0.3.0'].hosts).toEqual(['http://127.0.0.1:4000']);
    expect(record.versions['0.3.0'].hosts).toBeUndefined();
  });

  it('refuses invalid hosts with their text', async () => {
    await expect(fetchUrlApp('http://127.0.0.1:4000', bundle(['ftp://x.example.com']))).rejects.toThrow('is not an https:// or wss:// origin');
  });

  // Every later write of the record reads it first and writes it whole.
  const laterWrites: [string, (ws: ReturnType<typeof testWorkspace>) => Promise<unknown>][] = [
    ['opening a draft', (ws) => openDraft(ws.files, { name: 'dev-app', files: [] })],
    ['installing the next version', (ws) => installAppFromAssets(ws.files, { name: 'dev-app', version: '0.4.0' }, { 'index.html': encodeUtf8('<p>4</p>') })],
    ['opening a draft and discarding it', async (ws) => {
      await openDraft(ws.files, { name: 'dev-app', files: [] });
      await discardDraft(ws.files, { name: 'dev-app', files: [] });
    }],
  ];
  it.each(laterWrites)('keeps the loopback host it stored through %s', async (_n, write) => {
    const ws = testWorkspace();
    await installFetchedApp(ws.files, await fetchUrlApp('http://127.0.0.1:4000/app', bundle(['http://127.0.0.1:4000'])));
    await write(ws);
    const stored = JSON.parse(await ws.files.readFile(appRecordPath('dev-app')));
    expect(stored.versions['0.3.0'].hosts).toEqual(['http://127.0.0.1:4000']);
  });

  it('passes on what the loader says the copy lacks', async () => {
    const load = async (address: string) => ({ ...(await bundle(undefined)(address)), warnings: ['app.js is named by the page but not copied: only files under assets/ are taken.'] });
    expect((await fetchUrlApp('http://127.0.0.1:4000/app', load)).warnings).toEqual(['app.js is named by the page but not copied: only files under assets/ are taken.']);
    expect((await fetchUrlApp('http://127.0.0.1:4000/app', bundle(undefined))).warnings).toEqual([]);
  });
});

describe('copy one of yours', () => {
  it.each([
    ['', { name: 'notes', displayName: 'Notes' }, 'Notes copy'],
    ['  ', { name: 'notes' }, 'notes copy'],
    ['Mine', { name: 'notes', displayName: 'Notes' }, 'Mine'],
    ['', null, ''],
  ])('name field %j with %j reads %j', (current, app, want) => expect(copyNameFill(current, app)).toBe(want));

  it('copies a draft-only app into a new draft whose manifest says 0.0.1, without the data', async () => {
    const ws = testWorkspace();
    await createApp(ws.files, { name: 'notes', displayName: 'Notes' });
    const html = page({ name: 'notes', version: '0.4.0', displayName: 'Notes', icon: 'star', hosts: ['https://api.example.com'] });
    await pushDraft(ws.files, { name: 'notes', assets: { 'index.html': encodeUtf8(html), 'app.js': encodeUtf8('x()') }, manifest: { name: 'notes', hosts: ['https://api.example.com'] } });
    ws.putText('_tqApps/notes/data/draft/keep.txt', 'data');
    expect(await copyApp(ws.files, ws.hub, listInstalledApps(ws.hub), 'notes', 'Notes Two')).toBe('notes-two');
    const record = readAppRecord(ws.hub, 'notes-two')!;
    expect(record.version).toBe('draft');
    expect(record.displayName).toBe('Notes Two');
    expect(Object.keys(record.versions.draft.files).sort()).toEqual(['app.js', 'index.html']);
    const copied = parseSingleFileManifest(decodeUtf8(ws.blobs.get(appCodePath('notes-two', 'draft', 'index.html'))!));
    expect(copied.ok && copied.manifest).toEqual({ name: 'notes-two', version: '0.0.1', displayName: 'Notes Two', hosts: ['https://api.example.com'] });
    expect(decodeUtf8(ws.blobs.get(appCodePath('notes-two', 'draft', 'app.js'))!)).toBe('x()');
    expect([...ws.blobs.keys(), ...ws.log].some((p) => p.includes('notes-two/data'))).toBe(false);
  });

  it('copies a saved version as the same version under the new name', async () => {
    const ws = testWorkspace();
    await installAppFromAssets(ws.files, { name: 'notes', version: '1.1.0', displayName: 'Notes', color: '#f00' }, { 'index.html': encodeUtf8(page({ name: 'notes', version: '1.1.0' })) });
    expect(await copyApp(ws.files, ws.hub, listInstalledApps(ws.hub), 'notes', 'Notes B')).toBe('notes-b');
    const record = readAppRecord(ws.hub, 'notes-b')!;
    expect(record.version).toBe('1.1.0');
    expect(record.color).toBeUndefined();
    expect(record.source).toBe('');
  });

  it.each([
    ['a name in use', (ws: ReturnType<typeof testWorkspace>) => void ws, 'Notes', 'There is already an app called "notes" in this workspace.'],
    ['a file not on this device', (ws: ReturnType<typeof testWorkspace>) => ws.missing.add(appCodePath('notes', '1.1.0', 'index.html')), 'Other', 'Could not read index.html from notes.'],
  ])('refuses %s before writing the copy', async (_what, arrange, typed, error) => {
    const ws = testWorkspace();
    await installAppFromAssets(ws.files, { name: 'notes', version: '1.1.0' }, { 'index.html': encodeUtf8('<p>n</p>') });
    arrange(ws);
    await expect(copyApp(ws.files, ws.hub, listInstalledApps(ws.hub), 'notes', typed)).rejects.toThrow(error);
    expect(names(ws)).toEqual(['notes']);
  });

  it('refuses a source version with no files', async () => {
    const ws = testWorkspace();
    await createApp(ws.files, { name: 'empty' });
    await expect(copyApp(ws.files, ws.hub, listInstalledApps(ws.hub), 'empty', 'Full')).rejects.toThrow('No files recorded for empty draft.');
  });
});
