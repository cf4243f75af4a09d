// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderedPerTest } from '../test-utils/react-host.ts';
import type { GalleryDetail, GalleryListing } from './types.ts';

const api = vi.hoisted(() => ({
  galleryTags: vi.fn(),
  galleryBrowse: vi.fn(),
  galleryStar: vi.fn(),
  gallerySource: vi.fn(),
  galleryLaunch: vi.fn(),
  galleryDeleteApp: vi.fn(),
  galleryUpdateApp: vi.fn(),
  galleryTransferApp: vi.fn(),
  galleryDetail: vi.fn(),
  galleryMine: vi.fn(),
  listWorkspaces: vi.fn(),
}));
vi.mock('../lib/api', async (orig) => ({ ...(await orig<typeof import('../lib/api')>()), apiClient: api }));
// The preview has its own module; here it stands in the layout and counts its
// mounts (each one would be a new launch in a new throwaway workspace).
const frames = vi.hoisted(() => ({ mounts: 0 }));
vi.mock('./DemoAppFrame', async () => {
  const { useEffect } = await import('react');
  return {
    DemoAppFrame: () => {
      useEffect(() => {
        frames.mounts++;
      }, []);
      return null;
    },
  };
});

const { GalleryBoard, GalleryTagFacets } = await import('./GalleryBoard');
const { GalleryAppDetail, flipDelta } = await import('./GalleryDetail');
const { ForkConfirmDialog } = await import('./fork');
const { MyPublishedApps, PUBLISHED_REFRESH_MS, PublishedAppRow } = await import('./PublishedApps');
const { PublishDialog } = await import('./PublishDialog');
const { sha256Hex } = await import('../../shared/crypto.ts');

const dom = renderedPerTest();
const text = () => dom.host!.textContent ?? '';
const buttons = () => [...document.querySelectorAll('button')] as HTMLButtonElement[];
const button = (label: string) => buttons().find((b) => b.textContent?.trim() === label);
const flush = () => act(async () => {});

const app = (id: string, extra: Partial<GalleryListing> = {}): GalleryListing => ({
  id,
  handle: 'acme',
  slug: id,
  displayName: 'App ' + id,
  currentVersion: '1.0.0',
  forkCount: 1,
  starCount: 5,
  visibility: 'public',
  ...extra,
});

beforeEach(() => {
  vi.useFakeTimers();
  for (const f of Object.values(api)) f.mockReset();
  api.galleryTags.mockResolvedValue({ tags: [] });
});
afterEach(() => {
  vi.useRealTimers();
});

function type(input: HTMLInputElement, value: string) {
  act(() => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('GalleryBoard', () => {
  it('queries once, 200 ms after the last keystroke, and never shows an older answer over a newer one', async () => {
    const answers: ((v: unknown) => void)[] = [];
    api.galleryBrowse.mockImplementation(() => new Promise((r) => answers.push(r)));
    dom.render(<GalleryBoard />);
    await act(async () => vi.advanceTimersByTime(200));
    expect(api.galleryBrowse).toHaveBeenCalledTimes(1);
    const input = dom.host!.querySelector('input[type=search]') as HTMLInputElement;
    for (const t of ['n', 'no', 'not']) {
      type(input, t);
      await act(async () => vi.advanceTimersByTime(50));
    }
    await act(async () => vi.advanceTimersByTime(200));
    expect(api.galleryBrowse).toHaveBeenCalledTimes(2);
    expect(api.galleryBrowse.mock.calls[1][0]).toEqual({ sort: 'forks', q: 'not' });
    await act(async () => answers[1]({ apps: [app('new')] }));
    await act(async () => answers[0]({ apps: [app('old')] }));
    expect(text()).toContain('App new');
    expect(text()).not.toContain('App old');
  });

  it('says so when every listed app is forked here and the filter is "Not forked"', async () => {
    api.galleryBrowse.mockResolvedValue({ apps: [app('a'), app('b')] });
    dom.render(<GalleryBoard installedIds={new Set(['a', 'b'])} showStateFilter onInstall={() => {}} />);
    await act(async () => vi.advanceTimersByTime(200));
    act(() => button('Not forked')!.click());
    expect(text()).toContain('You’ve forked everything here.');
    act(() => button('Forked here')!.click());
    expect(text()).toContain('App a');
    expect(text()).toContain('Forked here');
  });

  it('shows the install failure with the fallback text', async () => {
    api.galleryBrowse.mockResolvedValue({ apps: [app('a')] });
    dom.render(<GalleryBoard onInstall={() => Promise.reject('no message')} />);
    await act(async () => vi.advanceTimersByTime(200));
    await act(async () => button('Fork')!.click());
    expect(text()).toContain('Failed to install App a');
  });
});

describe('GalleryBoard initial values', () => {
  it('starts from the given search and takes a later change of it, keeping what was typed until then', async () => {
    api.galleryBrowse.mockResolvedValue({ apps: [] });
    dom.render(<GalleryBoard initialSearch="first" />);
    const input = () => dom.host!.querySelector('input[type=search]') as HTMLInputElement;
    expect(input().value).toBe('first');
    type(input(), 'typed');
    act(() => dom.root!.render(<GalleryBoard initialSearch="first" />));
    expect(input().value).toBe('typed');
    act(() => dom.root!.render(<GalleryBoard initialSearch="second" />));
    expect(input().value).toBe('second');
    await flush();
  });
});

describe('GalleryTagFacets', () => {
  const facets = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'].map((tag, i) => ({ tag, count: 10 - i }));
  it('keeps a selected tag beyond the first six visible, and "All" clears it', () => {
    const onSelect = vi.fn();
    dom.render(<GalleryTagFacets facets={facets} selected="h" onSelect={onSelect} />);
    const chips = [...dom.host!.querySelectorAll('button')].map((b) => b.textContent?.trim());
    expect(chips).toEqual(['All', 'a 10', 'b 9', 'c 8', 'd 7', 'e 6', 'f 5', 'h 3', 'Filter tags']);
    act(() => button('All')!.click());
    expect(onSelect).toHaveBeenLastCalledWith(null);
  });

  it('the highlight starts on the first entry when the list opens again and after every change of the search', () => {
    dom.render(<GalleryTagFacets facets={facets} selected={null} onSelect={() => {}} />);
    const highlighted = () => dom.host!.querySelector('[role=option][aria-selected=true]')?.textContent;
    const search = () => dom.host!.querySelector('.tq-tag-list input') as HTMLInputElement;
    const key = (k: string) => act(() => void search().dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })));
    act(() => button('Filter tags')!.click());
    key('ArrowDown');
    key('ArrowDown');
    expect(highlighted()).toBe('c 8');
    key('Escape');
    act(() => button('Filter tags')!.click());
    expect(highlighted()).toBe('a 10');
    type(search(), 'zz');
    key('ArrowDown');
    type(search(), '');
    expect(highlighted()).toBe('a 10');
  });
});

describe('GalleryAppDetail', () => {
  const detail: GalleryDetail = { ...app('x'), versions: [{ version: '1.0.0', sizeBytes: 1536 }], files: [{ path: 'index.html', sizeBytes: 10, binary: false }, { path: 'i.png', sizeBytes: 9, binary: true }], singleFile: false };

  it('puts a star back when the service does not take it', async () => {
    api.galleryStar.mockRejectedValue(new TypeError('unreachable'));
    dom.render(<GalleryAppDetail detail={detail} loggedIn />);
    expect(text()).toContain('Stars5');
    await act(async () => button('☆ Star')!.click());
    expect(button('☆ Star')).toBeTruthy();
    expect(text()).toContain('Stars5');
  });

  it('loads the source once, on the first opening, and shows binary files without a source', async () => {
    api.gallerySource.mockResolvedValue({ files: { 'index.html': '<p>hi</p>' } });
    dom.render(<GalleryAppDetail detail={detail} loggedIn={false} />);
    expect(button('☆ Star')).toBeUndefined();
    expect(text()).toContain('1.5 KB');
    expect(buttons().some((b) => b.textContent === 'i.png')).toBe(false);
    await act(async () => button('index.html')!.click());
    expect(dom.host!.querySelector('pre')?.textContent).toBe('<p>hi</p>');
    await act(async () => button('index.html')!.click());
    await act(async () => button('index.html')!.click());
    expect(api.gallerySource).toHaveBeenCalledTimes(1);
    expect(api.gallerySource).toHaveBeenCalledWith('x', '1.0.0');
  });

  it('expanding and collapsing the preview keeps the running frame and the open source file', async () => {
    frames.mounts = 0;
    api.gallerySource.mockResolvedValue({ files: { 'index.html': '<p>hi</p>' } });
    dom.render(<GalleryAppDetail detail={detail} loggedIn={false} />);
    await act(async () => button('index.html')!.click());
    expect(frames.mounts).toBe(1);
    act(() => button('Expand')!.click());
    expect(text()).toContain('Live demo · a throwaway sandbox, nothing is saved.');
    act(() => button('Collapse')!.click());
    expect(text()).toContain('Live preview');
    expect(frames.mounts).toBe(1);
    expect(dom.host!.querySelector('pre')?.textContent).toBe('<p>hi</p>');
    expect(api.gallerySource).toHaveBeenCalledTimes(1);
  });

  it('shows no preview for an app without a current version', () => {
    dom.render(<GalleryAppDetail detail={{ ...detail, currentVersion: null }} loggedIn />);
    expect(text()).not.toContain('Preview');
  });
});

describe('flipDelta', () => {
  const box = (left: number, top: number, width: number, height: number) => ({ left, top, width, height });
  it.each([
    ['moved less than a pixel and resized under 1 %', box(0.5, 0.5, 100.5, 100), box(0, 0, 100, 100), null],
    ['moved', box(10, 20, 100, 100), box(0, 0, 100, 100), { dx: 10, dy: 20, sx: 1, sy: 1 }],
    ['grew to twice its width', box(0, 0, 300, 200), box(0, 0, 600, 200), { dx: 0, dy: 0, sx: 0.5, sy: 1 }],
  ])('%s', (_n, from, to, expected) => {
    expect(flipDelta(from, to)).toEqual(expected);
  });
});

describe('ForkConfirmDialog', () => {
  const target = { id: 'g', displayName: 'Notes', origin: '@acme/notes', version: '1.0.1', hosts: [] as string[], folder: 'acme.notes', ontoExisting: false };
  it.each([
    [false, [], 'Fork Notes?', 'Fork', 'The sandbox gives this app no network at all. It reads and writes its own folder in this workspace and nothing more.'],
    [
      true,
      ['https://api.example.com'],
      'Take v1.0.1 of Notes?',
      'Take v1.0.1',
      'The sandbox lets this app reach exactly these origins and nothing else. Your files never leave the workspace unless the app sends them there.',
    ],
  ])('onto an existing copy: %s', (ontoExisting, hosts, title, confirm, sandbox) => {
    dom.render(<ForkConfirmDialog target={{ ...target, ontoExisting, hosts }} busy={false} onConfirm={() => {}} onCancel={() => {}} />);
    const body = document.querySelector('.tq-dialog')!.textContent!;
    expect(document.querySelector('.tq-dialog-title')!.textContent).toBe(title);
    expect(button(confirm)).toBeTruthy();
    expect(document.querySelector('.tq-gallery-hosts-box p')!.textContent).toBe(sandbox);
    expect(document.querySelector('.tq-gallery-warnings')).toBeNull();
    // The network comes first, before where the app lands.
    expect(body.indexOf('Talks to')).toBeLessThan(body.indexOf('_tqApps/acme.notes/'));
  });
});

describe('ForkConfirmDialog with what the copy lacks', () => {
  it('lists every warning before the confirm button', () => {
    const warnings = ['app.css is named by the page but not copied: only files under assets/ are taken.', 'assets/x.js is not copied: http://h/assets/x.js answered 404.'];
    const target = { id: '', displayName: 'Built', origin: 'http://h', version: '1.0.0', hosts: [] as string[], folder: 'built', ontoExisting: false };
    dom.render(<ForkConfirmDialog target={target} warnings={warnings} busy={false} onConfirm={() => {}} onCancel={() => {}} />);
    const box = document.querySelector('.tq-gallery-warnings')!;
    expect(box.querySelector('strong')!.textContent).toBe('2 things will not come along:');
    expect([...box.querySelectorAll('li')].map((li) => li.textContent)).toEqual(warnings);
  });
});

describe('PublishedAppRow', () => {
  it.each([
    ['another workspace with another handle', [{ id: 'w2', slug: 'other' }], true],
    ['only the app’s own handle or none', [{ id: 'w1', slug: 'acme' }, { id: 'w3', slug: null }], false],
  ])('shows the Move line with %s: %s', (_n, workspaces, shown) => {
    dom.render(<PublishedAppRow app={app('a', { visibility: 'private' })} workspaces={workspaces} expanded onToggle={() => {}} onChanged={() => {}} />);
    expect(text().includes('Hand this app to another workspace')).toBe(shown);
  });

  it('deletes after the confirmation and reloads; a refusal shows in the row', async () => {
    const onChanged = vi.fn();
    api.galleryDeleteApp.mockRejectedValueOnce(Object.assign(new Error('403: {"error":"only an admin can"}'), { status: 403 })).mockResolvedValueOnce({});
    dom.render(<PublishedAppRow app={app('a')} workspaces={[]} expanded onToggle={() => {}} onChanged={onChanged} />);
    act(() => button('Delete app')!.click());
    await act(async () => button('Delete')!.click());
    expect(text()).toContain('only an admin can');
    expect(onChanged).not.toHaveBeenCalled();
    act(() => button('Delete app')!.click());
    await act(async () => button('Delete')!.click());
    expect(api.galleryDeleteApp).toHaveBeenCalledWith('a');
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  it('submits a private app for review and withdraws a pending one', async () => {
    api.galleryUpdateApp.mockResolvedValue({});
    dom.render(<PublishedAppRow app={app('a', { visibility: 'private' })} workspaces={[]} expanded onToggle={() => {}} onChanged={() => {}} />);
    act(() => button('List it publicly')!.click());
    await act(async () => button('Submit for review')!.click());
    expect(api.galleryUpdateApp).toHaveBeenLastCalledWith('a', { visibility: 'pending' });
    dom.render(<PublishedAppRow app={app('b', { visibility: 'pending' })} workspaces={[]} expanded onToggle={() => {}} onChanged={() => {}} />);
    act(() => [...dom.host!.querySelectorAll('button')].find((b) => b.textContent === 'Unlist')!.click());
    await act(async () => [...document.querySelectorAll('.tq-dialog button')].find((b) => b.textContent === 'Unlist')!.dispatchEvent(new MouseEvent('click', { bubbles: true })));
    expect(api.galleryUpdateApp).toHaveBeenLastCalledWith('b', { visibility: 'private' });
    await flush();
  });
});

describe('MyPublishedApps', () => {
  it('follows a review done on the service: a pending app shows as public once listed, and a failed look keeps the rows', async () => {
    api.listWorkspaces.mockResolvedValue([]);
    api.galleryMine
      .mockResolvedValueOnce({ apps: [app('a', { visibility: 'pending' })] })
      .mockResolvedValueOnce({ apps: [app('a', { visibility: 'public' })] })
      .mockRejectedValueOnce(new TypeError('unreachable'));
    dom.render(<MyPublishedApps />);
    await flush();
    expect(dom.host!.querySelector('.tq-published-head')!.textContent).toContain('Pending review');
    await act(async () => vi.advanceTimersByTime(PUBLISHED_REFRESH_MS));
    expect(dom.host!.querySelector('.tq-published-head')!.textContent).toContain('Public');
    await act(async () => vi.advanceTimersByTime(PUBLISHED_REFRESH_MS));
    expect(api.galleryMine).toHaveBeenCalledTimes(3);
    expect(dom.host!.querySelector('.tq-published-head')!.textContent).toContain('Public');
    expect(text()).not.toContain('Could not load your published apps.');
  });
});

describe('MyPublishedApps workspaces', () => {
  // The Move choices are the person's workspaces with a handle, in the
  // person's order, and follow a list refreshed elsewhere in the client.
  const moveChoices = async () => {
    act(() => (dom.host!.querySelector('.tq-published-head') as HTMLButtonElement).click());
    act(() => (dom.host!.querySelector('[aria-label="Move to workspace"]') as HTMLElement).click());
    await flush();
    return [...document.querySelectorAll('[role="option"]')].map((o) => o.textContent?.trim());
  };
  it('offers them in the person order, and a handle set elsewhere once the lists refresh', async () => {
    const { AuthContext } = await import('../auth/auth-context.tsx');
    const { refreshWorkspaceLists } = await import('../sessions/workspace-list.ts');
    api.galleryMine.mockResolvedValue({ apps: [app('a', { visibility: 'private' })] });
    api.listWorkspaces
      .mockResolvedValueOnce([
        { id: 'w-a', name: 'A', slug: 'alpha' },
        { id: 'w-b', name: 'B', slug: 'beta' },
        { id: 'w-c', name: 'C', slug: null },
      ])
      .mockResolvedValue([
        { id: 'w-a', name: 'A', slug: 'alpha' },
        { id: 'w-b', name: 'B', slug: 'beta' },
        { id: 'w-c', name: 'C', slug: 'gamma' },
      ]);
    dom.render(
      <AuthContext.Provider value={{ user: { id: 'u1', preferences: { workspaceOrder: ['w-c', 'w-b', 'w-a'] } } as never, emailVerified: true, loading: false, refresh: async () => {} }}>
        <MyPublishedApps />
      </AuthContext.Provider>,
    );
    await flush();
    expect(await moveChoices()).toEqual(['Choose a workspace…', '@beta', '@alpha']);
    await act(async () => refreshWorkspaceLists());
    await flush();
    act(() => (dom.host!.querySelector('.tq-published-head') as HTMLButtonElement).click());
    expect(await moveChoices()).toEqual(['Choose a workspace…', '@gamma', '@beta', '@alpha']);
  });
});

describe('PublishDialog', () => {
  const enc = (t: string) => new TextEncoder().encode(t);
  async function fixture() {
    const files: Record<string, string> = { 'index.html': '<p>notes</p>', 'tq.json': JSON.stringify({ name: 'notes', version: '1.0.0', displayName: 'Notes' }) };
    const digests = Object.fromEntries(await Promise.all(Object.entries(files).map(async ([p, t]) => [p, await sha256Hex(enc(t))] as const)));
    const record = {
      name: 'notes',
      displayName: 'Notes',
      version: '1.0.0',
      source: '',
      installedAt: '2026-01-01T00:00:00Z',
      versions: { '1.0.0': { files: digests, installedAt: '2026-01-01T00:00:00Z', source: '' } },
    };
    const reads: string[] = [];
    const fileOps = {
      readFile: async () => '',
      writeFile: async () => {},
      readBlob: async (path: string) => {
        reads.push(path);
        const name = path.split('/').pop()!;
        return files[name] === undefined ? null : enc(files[name]);
      },
    };
    return { record, fileOps, reads };
  }
  const input = (label: string) => [...dom.host!.querySelectorAll('label')].find((l) => l.textContent!.startsWith(label))!.querySelector('input') as HTMLInputElement;

  it('keeps its files and what was typed when the record is parsed again with the same content; other files are read again', async () => {
    vi.useRealTimers();
    const { record, fileOps, reads } = await fixture();
    const ws = { id: 'w1', slug: 'home' };
    const show = (r: typeof record) => <PublishDialog workspace={ws} record={r as never} version="1.0.0" fileOps={fileOps as never} onPublished={() => {}} onClose={() => {}} />;
    dom.render(show(record));
    await vi.waitFor(() => expect(text()).toContain('2 files from v1.0.0'));
    type(input('Name (slug)'), 'my-notes');
    type(input('Display name'), 'My notes');
    act(() => dom.root!.render(show(structuredClone(record))));
    await flush();
    expect(text()).toContain('2 files from v1.0.0');
    expect(text()).not.toContain('Reading files…');
    expect(reads).toHaveLength(2);
    expect([input('Name (slug)').value, input('Display name').value]).toEqual(['my-notes', 'My notes']);
    expect(text()).toContain('@home/my-notes');

    const changed = structuredClone(record);
    changed.versions['1.0.0'].files['README.md'] = 'c'.repeat(64);
    act(() => dom.root!.render(show(changed)));
    await vi.waitFor(() => expect(text()).toContain('README.md isn’t on this device yet.'));
    expect(reads).toHaveLength(5);
  });
});
