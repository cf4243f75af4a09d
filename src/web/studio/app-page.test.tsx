// @vitest-environment jsdom
import { act } from 'react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appRecordPath, type AppRecord } from '../../shared/app-install.ts';
import { hiddenAppsPref } from '../apps/arrangement.ts';
import { apiClient } from '../lib/api.ts';
import { AuthContext } from '../auth/auth-context.tsx';
import { renderedPerTest } from '../test-utils/react-host.ts';
import { WorkspaceFilesContext } from '../workspace/context.tsx';
import { AppPage, dataListing, deleteVersionOutcome, queryForTab, tabFromQuery } from './AppPage.tsx';
import { hostsSentence } from '../gallery/hosts-line.tsx';
import { appSourceLabel, versionSourceLabel } from './parts.tsx';
import { draftSummary, galleryMarker, versionMeta, versionsHeading } from './VersionList.tsx';
import { testWorkspace, until, type TestWorkspace } from './test-workspace.ts';

// Taking an upstream version goes through the real fork flow down to the one
// call that fetches and writes the bytes, which the tests stand in for.
const forking = vi.hoisted(() => ({ fork: null as null | ((...args: unknown[]) => Promise<unknown>) }));
vi.mock('../../shared/fork-assets.ts', async (orig) => {
  const real = await orig<typeof import('../../shared/fork-assets.ts')>();
  return { ...real, forkFromGallery: (...args: unknown[]) => (forking.fork ? forking.fork(...args) : (real.forkFromGallery as (...a: unknown[]) => Promise<unknown>)(...args)) };
});

const dom = renderedPerTest();
const text = () => dom.host!.textContent ?? '';
const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
  });
const button = (label: string) => [...dom.host!.querySelectorAll('button')].find((b) => b.textContent!.trim() === label || b.getAttribute('aria-label') === label) as HTMLButtonElement | undefined;

// Install records keep SHA-256 digests; the pages never check them against bytes.
const H = 'a'.repeat(64);
const v = (files: Record<string, string>, extra: Record<string, unknown> = {}) => ({
  files: Object.fromEntries(Object.keys(files).map((p) => [p, H])),
  installedAt: '2026-03-04T10:00:00Z',
  source: '',
  ...extra,
});
function rec(versions: AppRecord['versions'], extra: Partial<AppRecord> = {}): AppRecord {
  return { name: 'notes', displayName: 'Notes', version: 'draft', source: '', installedAt: '2026-01-01T00:00:00Z', versions, ...extra } as AppRecord;
}

describe('hosts and sources', () => {
  it.each<[string[] | null, string]>([
    [null, 'Talks to nothing outside your workspace'],
    [[], 'Talks to nothing outside your workspace'],
    [['https://api.example.com'], 'Talks to api.example.com'],
    [['https://api.example.com:8443', 'wss://live.example.com'], 'Talks to api.example.com:8443, wss://live.example.com'],
  ])('hostsSentence(%j)', (hosts, out) => {
    expect(hostsSentence(hosts)).toBe(out);
  });

  it.each([
    ['gallery:abc@1.0.0', 'from the gallery'],
    ['https://apps.example.com/notes', 'from apps.example.com/notes'],
    ['http://localhost:5173', 'from localhost:5173'],
    ['', 'written here'],
    ['ftp://x', 'written here'],
  ])('versionSourceLabel(%j)', (source, out) => {
    expect(versionSourceLabel(source)).toBe(out);
  });

  it.each<[Record<string, string>, string]>([
    [{ galleryId: 'g1', sourceUrl: 'https://x.example' }, 'Forked from the gallery'],
    [{ sourceUrl: 'https://x.example/app' }, 'Forked from x.example/app'],
    [{ sourceUrl: '' }, 'Written here'],
  ])('appSourceLabel(%j)', (entry, out) => {
    expect(appSourceLabel(entry)).toBe(out);
  });
});

describe('version list texts', () => {
  it.each<[string, AppRecord['versions'], string]>([
    ['only a draft', { draft: v({}) }, 'Versions · none saved'],
    ['one saved', { '1.0.0': v({ a: 'h' }) }, 'Versions · 1'],
    ['two saved and a draft', { '1.0.0': v({ a: 'h' }), '1.1.0': v({ a: 'h' }), draft: v({}) }, 'Versions · 2'],
  ])('%s', (_n, versions, heading) => {
    expect(versionsHeading(rec(versions))).toBe(heading);
  });

  it.each<[string, AppRecord['versions'], number | undefined, string]>([
    ['an empty draft', { draft: v({}) }, undefined, 'empty, nothing written into it yet'],
    ['a draft with files and a size', { draft: v({ a: 'h', b: 'h' }) }, 2048, '2 files · 2.0 KB · the next version comes from here'],
    ['a draft of one file, size unknown', { draft: v({ a: 'h' }) }, 0, '1 file · the next version comes from here'],
    ['no draft', { '1.0.0': v({ a: 'h' }) }, undefined, 'no draft open, nothing in flight'],
  ])('draft row: %s', (_n, versions, size, out) => {
    expect(draftSummary(rec(versions), size)).toBe(out);
  });

  it('a version whose date does not parse shows no date but keeps the separators', () => {
    expect(versionMeta({ installedAt: 'not a date', source: 'gallery:x@1', files: { a: 'h' } }, undefined)).toBe(' · from the gallery · 1 file');
  });

  it.each<[string, AppRecord['versions'], string, string, string | null]>([
    ['deleting the current one of two', { '1.0.0': v({ a: 'h' }), '1.1.0': v({ a: 'h' }) }, '1.1.0', '1.1.0', '1.0.0'],
    ['deleting an older one', { '1.0.0': v({ a: 'h' }), '1.1.0': v({ a: 'h' }) }, '1.1.0', '1.0.0', null],
  ])('%s', (_n, versions, current, target, back) => {
    expect(deleteVersionOutcome(rec(versions, { version: current }), target)).toBe(back);
  });

  it.each([
    [12, 12, 0],
    [13, 12, 1],
    [3, 3, 0],
  ])('%i data files list %i and %i more', (n, shown, more) => {
    const r = dataListing(Array.from({ length: n }, (_, i) => `_tqApps/notes/data/f${i}.json`));
    expect([r.shown.length, r.more]).toEqual([shown, more]);
  });

  it.each([
    ['', 'versions'],
    ['?tab=data', 'data'],
    ['?tab=nonsense', 'versions'],
    ['?tab=access&x=1', 'access'],
  ])('tab of %j is %s', (q, tab) => {
    expect(tabFromQuery(q)).toBe(tab);
  });

  it('choosing Versions removes the parameter and keeps the others', () => {
    expect(queryForTab('?tab=data&x=1', 'versions')).toBe('?x=1');
    expect(queryForTab('?x=1', 'data')).toBe('?x=1&tab=data');
    expect(queryForTab('?tab=data', 'versions')).toBe('');
  });
});

function Where() {
  const l = useLocation();
  return <span data-where>{l.pathname + l.search}</span>;
}

function seed(ws: TestWorkspace, r: AppRecord, data = 0, draftData = 0) {
  for (const [key, entry] of Object.entries(r.versions)) for (const p of Object.keys(entry.files)) ws.putBlob(`_tqApps/notes/code/${key}/${p}`, 'x');
  for (let i = 0; i < data; i++) ws.putBlob(`_tqApps/notes/data/f${String(i).padStart(2, '0')}.json`, '{}');
  for (let i = 0; i < draftData; i++) ws.putBlob(`_tqApps/notes/draft-data/f${i}.json`, '{}');
  ws.putText(appRecordPath('notes'), JSON.stringify(r, null, 2));
}

function renderPage(ws: TestWorkspace, role: string, url = '/w/w1/apps/notes', user: any = null, slug: string | null = null) {
  dom.render(
    <AuthContext.Provider value={{ user, refresh: async () => {} } as any}>
      <MemoryRouter initialEntries={[url]}>
        <WorkspaceFilesContext.Provider value={ws.files}>
          <Routes>
            <Route path="/w/w1/apps/notes" element={<><AppPage workspace={{ id: 'w1', name: 'Home', role, slug }} hub={ws.hub} appName="notes" /><Where /></>} />
            <Route path="*" element={<Where />} />
          </Routes>
        </WorkspaceFilesContext.Provider>
      </MemoryRouter>
    </AuthContext.Provider>,
  );
}

describe('AppPage', () => {
  beforeEach(() => localStorage.clear());

  it('one saved version has no delete button; two offer one, and deleting the newest says where the app goes back', async () => {
    const ws = testWorkspace();
    seed(ws, rec({ '1.0.0': v({ a: 'h' }) }, { version: '1.0.0' }));
    renderPage(ws, 'owner');
    await settle();
    expect(button('Delete v1.0.0')).toBeUndefined();
    seed(ws, rec({ '1.0.0': v({ a: 'h' }), '1.1.0': v({ a: 'h', b: 'h' }) }, { version: '1.1.0' }));
    await settle();
    expect(dom.host!.querySelector('[role=tab]')!.textContent).toBe('Versions 2');
    expect(dom.host!.querySelector('.tq-current')!.getAttribute('data-version-row')).toBe('1.1.0');
    act(() => button('Delete v1.1.0')!.click());
    expect(text()).toContain('Deletes v1.1.0’s code from Home, on every device that syncs it. Notes’s other versions and its data are untouched, and it goes back to opening v1.0.0.');
    await act(async () => button('Delete version')!.click());
    await until(() => !dom.host!.querySelector('[data-version-row="1.1.0"]'), 'v1.1.0 gone');
    const after = JSON.parse(ws.hub.subscribeFile(appRecordPath('notes')).toString());
    expect([Object.keys(after.versions), after.version]).toEqual([['1.0.0'], '1.0.0']);
    expect(ws.log).toContain('delete _tqApps/notes/code/1.1.0/b');
    expect(dom.host!.querySelector('[data-current-version]')!.textContent).toBe('v1.0.0');
  });

  it('only a draft: "none saved", the draft row offers Build, and the list ends saying nothing is saved', async () => {
    const ws = testWorkspace();
    seed(ws, rec({ draft: v({}) }));
    renderPage(ws, 'owner');
    await settle();
    expect(text()).toContain('Versions · none saved');
    expect(dom.host!.querySelector('[data-version-row=draft]')!.textContent).toContain('Build');
    expect(text()).toContain('Nothing saved yet. Saving the draft freezes it as a version, and the newest saved version is what opens.');
  });

  it('13 data files list 12 and "…and 1 more"; the draft copy is mentioned', async () => {
    const ws = testWorkspace();
    seed(ws, rec({ '1.0.0': v({ a: 'h' }) }, { version: '1.0.0' }), 13, 2);
    renderPage(ws, 'owner', '/w/w1/apps/notes?tab=data');
    await settle();
    const links = dom.host!.querySelectorAll('[data-box=data] a');
    expect(links).toHaveLength(12);
    expect(links[0].textContent).toBe('f00.json');
    expect(links[0].getAttribute('title')).toBe('_tqApps/notes/data/f00.json');
    expect(text()).toContain('…and 1 more');
    expect(text()).toContain('in draft-data/ (2 files)');
  });

  it.each([
    ['member', false],
    ['admin', true],
    ['owner', true],
  ])('a %s sees the destructive box and delete buttons: %s', async (role, admin) => {
    const ws = testWorkspace();
    seed(ws, rec({ '1.0.0': v({ a: 'h' }), '1.1.0': v({ a: 'h' }) }, { version: '1.1.0' }), 1);
    renderPage(ws, role);
    await settle();
    expect(!!button('Delete v1.0.0')).toBe(admin);
    act(() => button('Data')!.click());
    expect(!!dom.host!.querySelector('[data-box=destructive]')).toBe(admin);
    expect(dom.host!.querySelector('[data-where]')!.textContent).toBe('/w/w1/apps/notes?tab=data');
    act(() => button('Versions 2')!.click());
    expect(dom.host!.querySelector('[data-where]')!.textContent).toBe('/w/w1/apps/notes');
  });

  it('resetting the data deletes every data file after a confirmation that says it is for everyone', async () => {
    const ws = testWorkspace();
    seed(ws, rec({ '1.0.0': v({ a: 'h' }) }, { version: '1.0.0' }), 3);
    renderPage(ws, 'owner', '/w/w1/apps/notes?tab=data');
    await settle();
    act(() => button('Reset Notes’s data…')!.click());
    expect(text()).toContain('for everyone in the workspace');
    await act(async () => button('Reset data')!.click());
    await until(() => text().includes('It hasn’t written anything yet.'), 'the data gone');
    expect(ws.log.filter((l) => l.startsWith('delete _tqApps/notes/data/'))).toHaveLength(3);
    expect(text()).toContain('It hasn’t written anything yet.');
  });

  it('deleting the app without its data keeps data/ and lands on the apps list', async () => {
    const ws = testWorkspace();
    seed(ws, rec({ '1.0.0': v({ a: 'h' }) }, { version: '1.0.0' }), 2);
    renderPage(ws, 'owner', '/w/w1/apps/notes?tab=data');
    await settle();
    act(() => button('Delete Notes…')!.click());
    expect((dom.host!.querySelector('[role=dialog] input[type=checkbox]') as HTMLInputElement).checked).toBe(false);
    await act(async () => button('Delete')!.click());
    await until(() => dom.host!.querySelector('[data-where]')?.textContent === '/w/w1/apps', 'the apps list');
    expect(dom.host!.querySelector('[data-where]')!.textContent).toBe('/w/w1/apps');
    expect(ws.log.some((l) => l.startsWith('delete _tqApps/notes/data/'))).toBe(false);
    expect(ws.log).toContain('delete _tqApps/notes/installed.json');
  });

  it.each<[string, Partial<AppRecord>, string[]]>([
    ['a fork of the gallery tells the gallery, and a refusal there changes nothing', { galleryId: 'g1' }, ['g1 w1']],
    ['an app written here tells nobody', {}, []],
  ])('deleting %s', async (_n, extra, told) => {
    const ws = testWorkspace();
    seed(ws, rec({ '1.0.0': v({ a: 'h' }) }, { version: '1.0.0', ...extra }), 1);
    const calls: string[] = [];
    const removed = vi.spyOn(apiClient, 'galleryRecordForkRemoved').mockImplementation(async (id, wsId) => {
      calls.push(id + ' ' + wsId);
      throw new Error('503: busy');
    });
    try {
      renderPage(ws, 'owner', '/w/w1/apps/notes?tab=data');
      await settle();
      act(() => button('Delete Notes…')!.click());
      await act(async () => button('Delete')!.click());
      await until(() => dom.host!.querySelector('[data-where]')?.textContent === '/w/w1/apps', 'the apps list');
      expect(ws.log).toContain('delete _tqApps/notes/installed.json');
      expect(calls).toEqual(told);
    } finally {
      removed.mockRestore();
    }
  });

  it('a non-admin with the key open is told only admins change access; hiding updates the preference even when the account refuses', async () => {
    const ws = testWorkspace();
    seed(ws, rec({ '1.0.0': v({ a: 'h' }) }, { version: '1.0.0' }));
    const update = vi.spyOn(apiClient, 'updatePreferences').mockRejectedValue(new Error('offline'));
    try {
      dom.render(<></>);
      const { WorkspaceKeyContext } = await import('../workspace/context.tsx');
      dom.render(
        <AuthContext.Provider value={{ user: { id: 'u1' }, refresh: async () => {} } as any}>
          <WorkspaceKeyContext.Provider value={{ orgKey: new Uint8Array(32), fileId: () => undefined }}>
            <MemoryRouter initialEntries={['/w/w1/apps/notes?tab=access']}>
              <WorkspaceFilesContext.Provider value={ws.files}>
                <AppPage workspace={{ id: 'w1', name: 'Home', role: 'member' }} hub={ws.hub} appName="notes" />
              </WorkspaceFilesContext.Provider>
            </MemoryRouter>
          </WorkspaceKeyContext.Provider>
        </AuthContext.Provider>,
      );
      await settle();
      expect(text()).toContain('Only workspace admins can change who can see an app.');
      await act(async () => button('Hide from my sidebar')!.click());
      await settle();
      expect(hiddenAppsPref(null, 'w1')).toEqual(['notes']);
      expect(update).toHaveBeenCalledWith({ appHidden: { w1: ['notes'] } });
      expect(button('Show in my sidebar')).toBeDefined();
    } finally {
      update.mockRestore();
    }
  });

  it('without the key open the access tab says so', async () => {
    const ws = testWorkspace();
    seed(ws, rec({ '1.0.0': v({ a: 'h' }) }, { version: '1.0.0' }));
    renderPage(ws, 'owner', '/w/w1/apps/notes?tab=access');
    await settle();
    expect(text()).toContain('Who can see an app is decided once the workspace’s key is open.');
  });
});

describe('galleryMarker', () => {
  const p = { id: 'g9', handle: 'home', slug: 'notes', versions: ['1.1.0', '1.0.0'] };
  it.each<[string, string, 'public' | 'pending' | 'private' | null, string | null, string | null]>([
    ['the first of a listed app', '1.1.0', 'public', 'In the gallery', '@home/notes · what a fork gets'],
    ['the first of an app in review', '1.1.0', 'pending', 'In review', null],
    ['the first of a private app', '1.1.0', 'private', 'Private', null],
    ['the first while the service has not said', '1.1.0', null, 'Published', '@home/notes · what a fork gets'],
    ['an older published one', '1.0.0', 'public', 'Published', '@home/notes · published, but a fork gets v1.1.0'],
    ['one not published', '0.9.0', 'public', null, null],
  ])('%s', (_n, version, visibility, label, title) => {
    const m = galleryMarker(p, version, visibility);
    expect(m?.label ?? null).toBe(label);
    if (title) expect(m!.title).toBe(title);
  });

  it('says nothing without a publishedAs', () => {
    expect(galleryMarker(undefined, '1.0.0', 'public')).toBeNull();
  });
});

describe('AppPage, gallery parts', () => {
  const spies: { mockRestore(): void }[] = [];
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    for (const s of spies.splice(0)) s.mockRestore();
    forking.fork = null;
  });
  const row = (v: string) => dom.host!.querySelector(`[data-version-row="${v}"]`)!;
  const rowButton = (v: string, label: string) => [...row(v).querySelectorAll('button')].find((b) => b.textContent!.trim() === label) as HTMLButtonElement | undefined;
  const dialogButton = (label: string) => [...dom.host!.querySelectorAll('.tq-dialog button')].find((b) => b.textContent!.trim() === label) as HTMLButtonElement | undefined;

  it.each<[string, string, string | null, string | null, boolean, string]>([
    ['an admin without a handle is told where to set one', 'owner', null, null, true, 'disabled'],
    ['an admin whose handle was set after the workspace opened publishes under it', 'owner', null, 'home', false, 'enabled'],
    ['an admin with a handle publishes', 'admin', 'home', null, false, 'enabled'],
    ['a member sees no control', 'member', 'home', null, false, 'absent'],
  ])('%s', async (_n, role, slug, serviceSlug, told, control) => {
    const ws = testWorkspace();
    seed(ws, rec({ '1.0.0': v({ a: 'h' }) }, { version: '1.0.0' }));
    const lookUp = vi.spyOn(apiClient, 'getWorkspace').mockResolvedValue({ id: 'w1', name: 'Home', slug: serviceSlug } as never);
    spies.push(lookUp);
    renderPage(ws, role, '/w/w1/apps/notes', null, slug);
    await settle();
    // Only a page without a handle asks the service for one.
    expect(lookUp.mock.calls.length > 0).toBe(role !== 'member' && !slug);
    const note = dom.host!.querySelector('[data-handle-missing]');
    expect(!!note).toBe(told);
    if (note) {
      expect(note.textContent).toContain('needs this workspace’s handle');
      expect(note.querySelector('a')!.getAttribute('href')).toBe('/settings/ws/w1/details');
    }
    const publish = rowButton('1.0.0', 'Publish…');
    expect(publish ? (publish.disabled ? 'disabled' : 'enabled') : 'absent').toBe(control);
    if (control === 'enabled') {
      act(() => publish!.click());
      expect(dom.host!.querySelector('[role=dialog]')!.getAttribute('aria-label')).toBe('Publish v1.0.0 to the gallery');
      expect(text()).toContain('It stays private, forkable only by your own workspaces, until you submit it for review');
      expect(text()).toContain('the service’s operator lists it');
      expect(text()).toContain('@home/notes');
    }
  });

  it('marks the versions as the service holds them, and unlists one: "Unlisting…" only once confirmed', async () => {
    const ws = testWorkspace();
    const publishedAs = { id: 'g9', handle: 'home', slug: 'notes', versions: ['1.1.0', '1.0.0'] };
    seed(ws, rec({ '1.0.0': v({ a: 'h' }), '1.1.0': v({ a: 'h' }), '1.2.0': v({ a: 'h' }) }, { version: '1.2.0', publishedAs }));
    const detail = vi.spyOn(apiClient, 'galleryDetail').mockResolvedValue({ id: 'g9', visibility: 'pending' } as never);
    let release!: () => void;
    const unlist = vi.spyOn(apiClient, 'galleryUnlistVersion').mockImplementation(() => new Promise((r) => (release = () => r({ ok: true } as never))));
    spies.push(detail, unlist);
    renderPage(ws, 'owner', '/w/w1/apps/notes', null, 'home');
    await settle();
    expect(detail).toHaveBeenCalledWith('g9');
    expect(row('1.1.0').querySelector('[data-gallery-marker]')!.textContent).toBe('In review');
    expect(row('1.0.0').querySelector('[data-gallery-marker]')!.textContent).toBe('Published');
    expect(rowButton('1.2.0', 'Publish…')).toBeDefined();

    act(() => rowButton('1.0.0', 'Unlist')!.click());
    expect(text()).toContain('Take v1.0.0 out of the gallery?');
    expect(rowButton('1.0.0', 'Unlist')!.disabled).toBe(false);
    expect(text()).not.toContain('Unlisting…');

    await act(async () => dialogButton('Unlist')!.click());
    expect(unlist).toHaveBeenCalledWith('g9', '1.0.0');
    expect(rowButton('1.0.0', 'Unlisting…')!.disabled).toBe(true);
    await act(async () => release());
    await until(() => !text().includes('Take v1.0.0 out of the gallery?'), 'the confirmation closed');
    await settle();
    const after = JSON.parse(ws.hub.subscribeFile(appRecordPath('notes')).toString());
    expect(after.publishedAs.versions).toEqual(['1.1.0']);
    expect(rowButton('1.0.0', 'Publish…')).toBeDefined();
    // The last version in the gallery leaves it only with the app.
    expect(rowButton('1.1.0', 'Unlist')).toBeUndefined();
  });

  it('a refused unlisting shows on the page and changes no record', async () => {
    const ws = testWorkspace();
    const publishedAs = { id: 'g9', handle: 'home', slug: 'notes', versions: ['1.1.0', '1.0.0'] };
    seed(ws, rec({ '1.0.0': v({ a: 'h' }), '1.1.0': v({ a: 'h' }) }, { version: '1.1.0', publishedAs }));
    spies.push(vi.spyOn(apiClient, 'galleryDetail').mockResolvedValue({ visibility: 'public' } as never));
    spies.push(vi.spyOn(apiClient, 'galleryUnlistVersion').mockRejectedValue(new Error('403: {"error":"only an admin can"}')));
    renderPage(ws, 'owner', '/w/w1/apps/notes', null, 'home');
    await settle();
    expect(row('1.1.0').querySelector('[data-gallery-marker]')!.textContent).toBe('In the gallery');
    act(() => rowButton('1.0.0', 'Unlist')!.click());
    await act(async () => dialogButton('Unlist')!.click());
    await settle();
    expect(dom.host!.querySelector('[role=alert]')!.textContent).toBe('only an admin can');
    expect(JSON.parse(ws.hub.subscribeFile(appRecordPath('notes')).toString()).publishedAs.versions).toEqual(['1.1.0', '1.0.0']);
  });

  it('a fork whose gallery moved: the chip opens the overview, whose panel takes the version into the same app', async () => {
    const ws = testWorkspace();
    const forked = (versions: string[]) =>
      rec(Object.fromEntries(versions.map((x) => [x, v({ 'index.html': 'x' }, { source: `gallery:g1@${x}` })])), { version: versions[versions.length - 1], galleryId: 'g1', source: 'gallery:g1@1.0.0' });
    seed(ws, forked(['1.0.0']));
    const manifest = { id: 'g1', handle: 'acme', slug: 'notes', version: '1.1.0', displayName: 'Notes', files: { 'index.html': 'b'.repeat(64) } };
    spies.push(vi.spyOn(apiClient, 'galleryVersions').mockResolvedValue({ versions: { g1: '1.1.0' } }));
    spies.push(vi.spyOn(apiClient, 'galleryInstallManifest').mockResolvedValue(manifest as never));
    const calls: unknown[][] = [];
    forking.fork = async (...args) => {
      calls.push(args.slice(3));
      seed(ws, forked(['1.0.0', '1.1.0']));
      return { name: 'notes', version: '1.1.0' };
    };
    renderPage(ws, 'owner');
    await settle();
    const chip = dom.host!.querySelector('[data-upstream-chip]') as HTMLButtonElement;
    expect(chip.textContent!.trim()).toBe('Upstream v1.1.0');
    act(() => chip.click());
    expect(dom.host!.querySelector('[data-where]')!.textContent).toBe('/w/w1/apps/notes?tab=overview');
    await settle();
    expect(text()).toContain('Upstream moved: v1.0.0 → v1.1.0');
    expect(text()).toContain('Your copy is untouched since you took it.');
    await act(async () => button('Take v1.1.0')!.click());
    await settle();
    expect(dom.host!.querySelector('.tq-dialog-title')!.textContent).toBe('Take v1.1.0 of Notes?');
    await act(async () => dialogButton('Take v1.1.0')!.click());
    await settle();
    // Into the app's own folder, at the upstream version, for this workspace.
    expect(calls).toEqual([['g1', '1.1.0', 'w1', 'notes']]);
    expect(dom.host!.querySelector('[data-upstream-chip]')).toBeNull();
    expect(dom.host!.querySelector('[data-current-version]')!.textContent).toBe('v1.1.0');
    expect(text()).toContain('Nothing needs your attention on this app.');
  });

  it('a copy with its own version on top is shown the change but offered no take', async () => {
    const ws = testWorkspace();
    seed(ws, rec({ '1.0.0': v({ 'index.html': 'x' }, { source: 'gallery:g1@1.0.0' }), '1.0.5': v({ 'index.html': 'x' }) }, { version: '1.0.5', galleryId: 'g1' }));
    spies.push(vi.spyOn(apiClient, 'galleryVersions').mockResolvedValue({ versions: { g1: '1.1.0' } }));
    spies.push(vi.spyOn(apiClient, 'galleryInstallManifest').mockResolvedValue({ id: 'g1', handle: 'acme', slug: 'notes', version: '1.1.0', files: {} } as never));
    renderPage(ws, 'owner', '/w/w1/apps/notes?tab=overview');
    await settle();
    expect(text()).toContain('Your copy has its own versions; the change is shown, never applied.');
    expect(button('Take v1.1.0')).toBeUndefined();
  });
});
