// @vitest-environment jsdom
import { act } from 'react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appRecordPath } from '../../shared/app-install.ts';
import { appGroupsPref, setAppGroups, setAppHidden } from '../apps/arrangement.ts';
import { AuthContext } from '../auth/auth-context.tsx';
import { apiClient } from '../lib/api.ts';
import { renderedPerTest } from '../test-utils/react-host.ts';
import { WorkspaceFilesContext } from '../workspace/context.tsx';
import { testWorkspace, type TestWorkspace } from '../studio/test-workspace.ts';
import { AddAppDialog, CopyButton } from './AddAppDialog.tsx';
import { AppsPage } from './AppsPage.tsx';

const dom = renderedPerTest();
const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
  });
const q = (sel: string) => dom.host!.querySelector(sel);
const qa = (sel: string) => [...dom.host!.querySelectorAll(sel)];
const button = (label: string) => qa('button').find((b) => b.textContent!.trim() === label || b.getAttribute('aria-label') === label) as HTMLButtonElement | undefined;

function install(ws: TestWorkspace, name: string, displayName: string) {
  const files = { 'index.html': 'a'.repeat(64) };
  ws.putText(
    appRecordPath(name),
    JSON.stringify({ name, displayName, version: '1.0.0', source: '', installedAt: '2026-01-01T00:00:00Z', versions: { '1.0.0': { files, installedAt: '2026-01-01T00:00:00Z', source: '' } } }),
  );
}

function Where() {
  const l = useLocation();
  return <output data-where>{l.pathname + l.search}</output>;
}

async function mount(ws: TestWorkspace, url = '/w/w1/apps') {
  dom.render(
    <AuthContext.Provider value={{ user: null, refresh: async () => {} } as any}>
      <MemoryRouter initialEntries={[url]}>
        <WorkspaceFilesContext.Provider value={ws.files as any}>
          <Routes>
            <Route
              path="/w/w1/*"
              element={
                <>
                  <AppsPage workspace={{ id: 'w1', name: 'Home', role: 'owner' } as any} hub={ws.hub as any} />
                  <Where />
                </>
              }
            />
          </Routes>
        </WorkspaceFilesContext.Provider>
      </MemoryRouter>
    </AuthContext.Provider>,
  );
  await settle();
}

const typeIn = async (el: Element, value: string) =>
  act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });

describe('AppsPage', () => {
  let browse: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    localStorage.clear();
    browse = vi.spyOn(apiClient, 'galleryBrowse').mockResolvedValue({ apps: [] });
  });
  afterEach(() => browse.mockRestore());

  it('searches the gallery once the typing pauses, under the own matches', async () => {
    const ws = testWorkspace();
    install(ws, 'notes', 'Notes');
    await mount(ws);
    const field = q('input[aria-label="Search your apps and the gallery"]')!;
    await typeIn(field, ' Re');
    await typeIn(field, ' Recipes ');
    expect(dom.host!.textContent).toContain('Searching…');
    // The pause is the page's own timer: waited for, not guessed.
    await act(async () => {
      await vi.waitFor(() => expect(browse).toHaveBeenCalled(), { timeout: 5000, interval: 20 });
    });
    await settle();
    expect(browse.mock.calls).toEqual([[{ q: 'recipes', sort: 'forks', limit: 6, includeMine: true }]]);
    expect(dom.host!.textContent).toContain('No gallery apps match “Recipes”.');
    expect(qa('a').find((a) => a.textContent === 'See all →')?.getAttribute('href')).toBe('/w/w1/apps/browse?q=Recipes');
  });

  it.each([
    ['/w/w1/apps?new=1&door=paste', 'paste'],
    ['/w/w1/apps?new=1&door=nope', 'agent'],
    ['/w/w1/apps?new=1', 'agent'],
  ])('%s opens the panel at the %s door', async (url, door) => {
    const ws = testWorkspace();
    install(ws, 'notes', 'Notes');
    await mount(ws, url);
    expect(q('section.tq-add-app')?.getAttribute('data-door')).toBe(door);
  });

  it('offers the copy door only when the workspace has apps', async () => {
    const ws = testWorkspace();
    await mount(ws, '/w/w1/apps?new=1');
    expect(button('Copy one of yours')).toBeUndefined();
    expect(button('Fork from a URL')).toBeDefined();
  });

  it('draws no drag handle for a single app', async () => {
    const ws = testWorkspace();
    install(ws, 'notes', 'Notes');
    await mount(ws);
    expect(q('.tq-apps-row[data-app="notes"]')).not.toBeNull();
    expect(qa('.tq-app-handle')).toHaveLength(0);
  });

  it('with a search text draws no handle and no groups, and names the apps that share a label', async () => {
    const ws = testWorkspace();
    install(ws, 'notes', 'Notes');
    install(ws, 'notes-2', 'Notes');
    install(ws, 'tasks', 'Tasks');
    setAppGroups('w1', [{ id: 'gaaaaaaaa', name: 'Work', apps: ['tasks'] }]);
    await mount(ws);
    expect(qa('.tq-app-handle')).toHaveLength(3);
    expect(button('Work')).toBeDefined();
    expect(q('.tq-apps-row[data-app="notes-2"] .tq-apps-row-name')?.textContent).toBe('notes-2');
    expect(q('.tq-apps-row[data-app="tasks"] .tq-apps-row-name')).toBeNull();
    await typeIn(q('input[aria-label="Search your apps and the gallery"]')!, ' NOTES ');
    expect(qa('.tq-app-handle')).toHaveLength(0);
    expect(button('Work')).toBeUndefined();
    expect(qa('.tq-apps-row[data-app]').map((r) => r.getAttribute('data-app'))).toEqual(['notes', 'notes-2']);
    await typeIn(q('input[aria-label="Search your apps and the gallery"]')!, 'zebra');
    expect(dom.host!.textContent).toContain('None of your apps match “zebra”.');
  });

  it('keeps a hidden app in the library, dimmed', async () => {
    const ws = testWorkspace();
    install(ws, 'notes', 'Notes');
    install(ws, 'tasks', 'Tasks');
    setAppHidden('w1', 'tasks', true);
    await mount(ws);
    expect(q('.tq-apps-row[data-app="tasks"]')?.classList.contains('tq-apps-row-hidden')).toBe(true);
    expect(q('.tq-apps-row[data-app="notes"]')?.classList.contains('tq-apps-row-hidden')).toBe(false);
  });

  it('a new group starts renaming with an empty field, keeps "New group" on an empty commit, and its removal leaves the apps', async () => {
    const ws = testWorkspace();
    install(ws, 'notes', 'Notes');
    install(ws, 'tasks', 'Tasks');
    await mount(ws);
    await act(async () => button('+ New group')!.click());
    const field = q('input[aria-label="Group name"]') as HTMLInputElement;
    expect(field.value).toBe('');
    expect(document.activeElement).toBe(field);
    await act(async () => field.dispatchEvent(new FocusEvent('focusout', { bubbles: true })));
    expect(q('input[aria-label="Group name"]')).toBeNull();
    expect(appGroupsPref(null, 'w1').map((g) => g.name)).toEqual(['New group']);
    expect(button('New group')).toBeDefined();
    const id = appGroupsPref(null, 'w1')[0].id;
    setAppGroups('w1', [{ id, name: 'New group', apps: ['tasks'] }]);
    await settle();
    expect(q(`[data-tq-group="${id}"] .tq-apps-row[data-app="tasks"]`)).not.toBeNull();
    await act(async () => button('Remove the New group group')!.click());
    expect(appGroupsPref(null, 'w1')).toEqual([]);
    expect(qa('[data-tq-group=""] .tq-apps-row').map((r) => r.getAttribute('data-app'))).toEqual(['notes', 'tasks']);
  });

  it.each([
    ['/w/w1/apps?tab=gallery&q=notes', '/w/w1/apps/browse?q=notes'],
    ['/w/w1/apps/studio?view=gallery', '/w/w1/apps/browse'],
  ])('%s moves to %s', async (url, want) => {
    const ws = testWorkspace();
    await mount(ws, url);
    expect(q('[data-where]')?.textContent).toBe(want);
  });
});

describe('AppsPage, forks and their upstream', () => {
  const fork = (ws: TestWorkspace, versions: string[]) =>
    ws.putText(
      appRecordPath('acme.notes'),
      JSON.stringify({
        name: 'acme.notes',
        displayName: 'Acme Notes',
        version: versions[versions.length - 1],
        source: 'gallery:g1@' + versions[0],
        installedAt: '2026-01-01T00:00:00Z',
        galleryId: 'g1',
        versions: Object.fromEntries(versions.map((v) => [v, { files: { 'index.html': 'a'.repeat(64) }, installedAt: '2026-01-01T00:00:00Z', source: 'gallery:g1@' + v }])),
      }),
    );
  let spies: { mockRestore(): void }[] = [];
  afterEach(() => {
    for (const s of spies) s.mockRestore();
    spies = [];
  });

  it('asks the gallery once for every fork, not again for a write elsewhere, and again when a fork takes a version', async () => {
    const versions = vi.spyOn(apiClient, 'galleryVersions').mockResolvedValue({ versions: { g1: '1.0.1' } });
    spies.push(versions);
    const ws = testWorkspace();
    install(ws, 'mine', 'Mine');
    fork(ws, ['1.0.0']);
    await mount(ws);
    expect(versions.mock.calls).toEqual([[['g1']]]);
    expect(dom.host!.textContent).toContain('Update v1.0.1');
    await act(async () => ws.putText('notes/today.md', 'a line'));
    await act(async () => ws.putText(appRecordPath('mine'), ws.hub.subscribeFile(appRecordPath('mine')).toString().replace('"Mine"', '"Mine again"')));
    await settle();
    expect(versions).toHaveBeenCalledTimes(1);
    await act(async () => fork(ws, ['1.0.0', '1.0.1']));
    await settle();
    expect(versions).toHaveBeenCalledTimes(2);
    expect(dom.host!.textContent).not.toContain('Update v1.0.1');
  });

  it('the update chip leads to the app page, which shows the upstream panel there', async () => {
    spies.push(vi.spyOn(apiClient, 'galleryVersions').mockResolvedValue({ versions: { g1: '1.0.1' } }));
    spies.push(vi.spyOn(apiClient, 'galleryInstallManifest').mockResolvedValue({ id: 'g1', handle: 'acme', slug: 'notes', version: '1.0.1', displayName: 'Acme Notes', files: { 'index.html': 'b'.repeat(64) } }));
    const ws = testWorkspace();
    fork(ws, ['1.0.0']);
    await mount(ws);
    const chip = qa('a').find((a) => a.textContent?.includes('Update v1.0.1')) as HTMLAnchorElement;
    expect(chip.getAttribute('title')).toBe('The app you forked moved to v1.0.1');
    act(() => chip.click());
    await settle();
    expect(q('[data-where]')!.textContent).toBe('/w/w1/apps/acme.notes?tab=overview');
    expect(dom.host!.textContent).toContain('Upstream moved: v1.0.0 → v1.0.1');
    expect(dom.host!.textContent).toContain('changed index.html');
    expect(dom.host!.textContent).not.toContain('Versions and the gallery');
  });
});

describe('CopyButton', () => {
  afterEach(() => vi.useRealTimers());
  it('copies its text and reads "Copied" for 1500 ms', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    dom.render(<CopyButton text="the prompt" />);
    await act(async () => button('Copy')!.click());
    expect(writeText).toHaveBeenCalledWith('the prompt');
    expect(button('Copied')).toBeDefined();
    await act(async () => vi.advanceTimersByTime(1499));
    expect(button('Copied')).toBeDefined();
    await act(async () => vi.advanceTimersByTime(1));
    expect(button('Copy')).toBeDefined();
  });
});

describe('AddAppDialog, paste door', () => {
  const html = (manifest: object) => `<html><head><script type="application/tq+json">${JSON.stringify(manifest)}</script></head></html>`;
  const hosts = Array.from({ length: 17 }, (_, i) => `https://h${i}.example.com`);
  it.each([
    ['no version', html({ name: 'notes' }), 'Manifest "version" must be valid semver', 'absent'],
    ['17 hosts', html({ name: 'notes', version: '1.0.0', hosts }), '`hosts` lists more than 16 origins.', 'disabled'],
    ['a loopback host', html({ name: 'notes', version: '1.0.0', hosts: ['http://127.0.0.1:8080'] }), 'is not an https:// or wss:// origin', 'disabled'],
    ['a valid file', html({ name: 'notes', version: '1.0.0', displayName: 'Notes' }), 'notes · v1.0.0', 'enabled'],
  ])('%s', async (_what, text, shown, add) => {
    const ws = testWorkspace();
    dom.render(<AddAppDialog workspace={{ id: 'w1', name: 'Home' }} fileOps={ws.files} hub={ws.hub as any} initialDoor="paste" onCreated={() => {}} onClose={() => {}} />);
    const area = q('textarea')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, text);
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(dom.host!.textContent).toContain(shown);
    const b = button('Add to workspace');
    expect(b ? (b.disabled ? 'disabled' : 'enabled') : 'absent').toBe(add);
  });
});
