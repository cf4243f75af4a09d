// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AuthUser } from '../auth/auth-context.tsx';
import { RestError } from '../lib/api.ts';
import type { WorkspaceSettingsPage } from './selection.ts';
import type { SettingsServices } from './services.tsx';
import { buttonByText, cleanup, click, deferred, fakeServices, flush, jsonResponse, mount, submit, text, typeInto } from './test-utils.tsx';
import { cleanHandle, WorkspaceSettings, type WorkspaceItem } from './WorkspaceSettings.tsx';

afterEach(async () => {
  vi.useRealTimers();
  await cleanup();
});

const USER: AuthUser = { id: 'u1', name: 'Pat' };
const ITEMS: WorkspaceItem[] = [
  { id: 'w1', name: 'Alpha', slug: 'alpha', role: 'owner' },
  { id: 'w2', name: 'Beta', slug: null, role: 'member' },
  { id: 'w3', name: 'Gamma', slug: null, role: null },
];

interface Calls {
  get: string[];
  api: unknown[][];
  selected: string[];
  refreshed: number;
  forgotten: string[];
}

function setup(record: Record<string, unknown>, api: Record<string, (...a: any[]) => Promise<unknown>> = {}, over: Partial<SettingsServices> = {}) {
  const calls: Calls = { get: [], api: [], selected: [], refreshed: 0, forgotten: [] };
  const logged = (name: string, fn: (...a: any[]) => Promise<unknown>) => (...a: any[]) => {
    calls.api.push([name, ...a]);
    return fn(...a);
  };
  const wrapped: Record<string, unknown> = {
    getWorkspace: async (id: string) => {
      calls.get.push(id);
      return { id, ...record };
    },
    listWorkspaceKeys: async () => ({ participants: [], autoGrant: true }),
  };
  for (const [k, fn] of Object.entries(api)) wrapped[k] = k === 'getWorkspace' ? fn : logged(k, fn);
  const services = fakeServices({
    api: wrapped as never,
    refreshWorkspaceLists: () => void calls.refreshed++,
    forgetWorkspaceLocally: async (id) => void calls.forgotten.push(id),
    ...over,
  });
  return { calls, services };
}

async function page(
  p: WorkspaceSettingsPage,
  s: ReturnType<typeof setup>,
  opts: { id?: string | null; items?: WorkspaceItem[]; user?: AuthUser | null; defaultId?: string | null; pending?: boolean } = {},
) {
  const user = opts.user === undefined ? USER : opts.user;
  const el = (id: string | null) => (
    <WorkspaceSettings
      page={p}
      workspaceId={id}
      workspaceItems={opts.items ?? ITEMS}
      defaultWorkspaceId={opts.defaultId ?? null}
      defaultPending={opts.pending}
      currentUser={user}
      onSelectWorkspace={(wid) => void s.calls.selected.push(wid)}
    />
  );
  const m = await mount(el(opts.id === undefined ? 'w1' : opts.id), { services: s.services, user });
  await flush();
  return { ...m, show: (id: string | null) => m.rerender(el(id)) };
}

const errorLine = (root: HTMLElement) => text(root.querySelector('[role="alert"]'));

describe('rights by role', () => {
  const rows: { role: string; edits: boolean; danger: boolean }[] = [
    { role: 'owner', edits: true, danger: true },
    { role: 'admin', edits: true, danger: false },
    { role: 'member', edits: false, danger: false },
    { role: 'viewer', edits: false, danger: false },
  ];
  it.each(rows)('$role on the details page', async ({ role, edits, danger }) => {
    const m = await page('details', setup({ name: 'Alpha', slug: 'alpha', role }));
    const c = m.container;
    expect(!!c.querySelector('input[aria-label="Name"]')).toBe(edits);
    expect(!!c.querySelector('input[aria-label="Handle"]')).toBe(edits);
    expect(!!buttonByText(c, 'Upload')).toBe(edits);
    expect(text(c).includes('Only an admin can change this.')).toBe(!edits);
    expect(!!buttonByText(c, 'Delete workspace')).toBe(danger);
    if (!edits) {
      expect(text(c.querySelector('[data-testid="name-text"]'))).toBe('Alpha');
      expect(text(c.querySelector('[data-testid="handle-text"]'))).toBe('@alpha');
    }
    expect(text(c)).toContain('@alpha/app');
  });

  const enc: [string, string, AuthUser | null, boolean][] = [
    ['an admin with a user sees the panel', 'admin', USER, true],
    ['an owner with a user sees the panel', 'owner', USER, true],
    ['a member is told who manages it', 'member', USER, false],
    ['an admin without a signed-in user is told too', 'admin', null, false],
  ];
  it.each(enc)('%s', async (_n, role, user, panel) => {
    const m = await page('encryption', setup({ name: 'Alpha', role }), { user });
    expect(!!m.container.querySelector('.tq-encryption-access')).toBe(panel);
    expect(text(m.container).includes('Encryption access is managed by an admin of this workspace.')).toBe(!panel);
  });

  it('shows the people page, which waits for the workspace to open on this device', async () => {
    const m = await page('people', setup({ name: 'Alpha', role: 'owner' }));
    expect(text(m.container)).toContain('Opening this workspace…');
  });
});

describe('handle', () => {
  it.each([
    ['My Team_1!', 'myteam1'],
    ['a-b-c', 'a-b-c'],
    ['ÄÖ ok', 'ok'],
    ['  ', ''],
  ])('%j cleans to %j', (input, out) => {
    expect(cleanHandle(input)).toBe(out);
  });

  it('cleans while typing and saves the new handle', async () => {
    const s = setup({ name: 'Alpha', slug: 'alpha', role: 'admin' }, { changeWorkspaceSlug: async () => ({}) });
    const m = await page('details', s);
    const input = m.container.querySelector('input[aria-label="Handle"]') as HTMLInputElement;
    const form = m.container.querySelector('form[aria-label="Publisher handle"]')!;
    const save = form.querySelector('button[type="submit"]') as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    await typeInto(input, 'My Team_1!');
    expect(input.value).toBe('myteam1');
    expect(save.disabled).toBe(false);
    await submit(form);
    await flush();
    expect(s.calls.api).toEqual([['changeWorkspaceSlug', 'w1', 'myteam1']]);
    expect(s.calls.get).toEqual(['w1', 'w1']);
    expect(s.calls.refreshed).toBe(1);
    expect(savedMark(m.container, 'Publisher handle')).toBe(true);
  });

  const failures: [string, unknown, string][] = [
    ['the service error text', new RestError(409, JSON.stringify({ error: 'That handle is taken.' })), 'That handle is taken.'],
    ['the fallback for a bare failure', new Error(''), 'Could not change the handle.'],
  ];
  it.each(failures)('a refused handle shows %s', async (_n, err, shown) => {
    const s = setup({ name: 'Alpha', slug: 'alpha', role: 'owner' }, { changeWorkspaceSlug: async () => Promise.reject(err) });
    const m = await page('details', s);
    await typeInto(m.container.querySelector('input[aria-label="Handle"]'), 'other');
    await submit(m.container.querySelector('form[aria-label="Publisher handle"]'));
    await flush();
    expect(errorLine(m.container)).toBe(shown);
    expect(s.calls.get).toEqual(['w1']);
  });
});

describe('name', () => {
  const rows: [string, string, boolean][] = [
    ['unchanged', 'Alpha', true],
    ['only spaces', '   ', true],
    ['unchanged after trimming', ' Alpha ', true],
    ['a new name', 'Alpha Two', false],
  ];
  it.each(rows)('Save with %s is disabled: %s', async (_n, typed, disabled) => {
    const m = await page('details', setup({ name: 'Alpha', role: 'admin' }));
    await typeInto(m.container.querySelector('input[aria-label="Name"]'), typed);
    const form = m.container.querySelector('form[aria-label="Workspace name"]')!;
    expect((form.querySelector('button[type="submit"]') as HTMLButtonElement).disabled).toBe(disabled);
  });

  const outcomes: [string, () => Promise<unknown>, string, boolean][] = [
    ['a 2xx answer reloads and says Saved', async () => jsonResponse(200), '', true],
    ['a refusal shows the service\'s reason', async () => jsonResponse(400, { error: 'name must be at most 100 characters' }), 'name must be at most 100 characters', false],
    ['another answer without a reason is the fixed failure', async () => jsonResponse(500, {}), 'Could not rename the workspace.', false],
    ['a network failure shows its text', async () => Promise.reject(new Error('offline')), 'offline', false],
  ];
  it.each(outcomes)('%s', async (_n, rename, error, saved) => {
    const s = setup({ name: 'Alpha', role: 'owner' }, { renameWorkspace: rename });
    const m = await page('details', s);
    await typeInto(m.container.querySelector('input[aria-label="Name"]'), '  Alpha Two ');
    await submit(m.container.querySelector('form[aria-label="Workspace name"]'));
    await flush();
    expect(s.calls.api).toEqual([['renameWorkspace', 'w1', 'Alpha Two']]);
    expect(errorLine(m.container)).toBe(error);
    // Beside the Save button, not at the top of the page.
    if (error) expect(text(m.container.querySelector('form[aria-label="Workspace name"] [role="alert"]'))).toBe(error);
    expect(s.calls.get.length).toBe(saved ? 2 : 1);
    expect(s.calls.refreshed).toBe(saved ? 1 : 0);
    expect(savedMark(m.container, 'Workspace name')).toBe(saved);
  });
});

const savedMark = (root: HTMLElement, form: string) =>
  [...root.querySelectorAll(`form[aria-label="${form}"] span`)].some((el) => text(el) === 'Saved');

// A save reads the workspace again. While that read is on its way, and when
// it fails, the page keeps the record it has: the sections stay, with their
// "Saved", instead of "Loading…" or a load failure for a save that went through.
describe('the reload after a save', () => {
  type Save = { name: string; record: Record<string, unknown>; act: (root: HTMLElement) => Promise<void>; form: string | null; after: Record<string, unknown> };
  const saves: Save[] = [
    {
      name: 'a rename',
      record: { name: 'Alpha', slug: 'alpha', role: 'owner' },
      act: async (root) => {
        await typeInto(root.querySelector('input[aria-label="Name"]'), 'Alpha Two');
        await submit(root.querySelector('form[aria-label="Workspace name"]'));
      },
      form: 'Workspace name',
      after: { name: 'Alpha Two', slug: 'alpha', role: 'owner' },
    },
    {
      name: 'a new handle',
      record: { name: 'Alpha', slug: 'alpha', role: 'owner' },
      act: async (root) => {
        await typeInto(root.querySelector('input[aria-label="Handle"]'), 'team');
        await submit(root.querySelector('form[aria-label="Publisher handle"]'));
      },
      form: 'Publisher handle',
      after: { name: 'Alpha', slug: 'team', role: 'owner' },
    },
    {
      name: 'a removed picture',
      record: { name: 'Alpha', slug: 'alpha', role: 'owner', logo: 'data:image/webp;base64,AAAA' },
      act: async (root) => click(buttonByText(root, 'Remove')),
      form: null,
      after: { name: 'Alpha', slug: 'alpha', role: 'owner' },
    },
  ];
  const api = {
    renameWorkspace: async () => jsonResponse(200),
    changeWorkspaceSlug: async () => ({}),
    setWorkspaceLogo: async () => ({}),
  };

  it.each(saves)('$name keeps the page while the read is on its way, then shows the new record', async ({ record, act: save, form, after }) => {
    const reread = deferred<unknown>();
    let reads = 0;
    const s = setup(record, { ...api, getWorkspace: async (id: string) => (reads++ === 0 ? { id, ...record } : reread.promise) });
    const m = await page('details', s);
    await save(m.container);
    await flush();
    expect(reads).toBe(2);
    expect(text(m.container)).not.toContain('Loading…');
    expect(m.container.querySelector('input[aria-label="Name"]')).not.toBeNull();
    if (form) expect(savedMark(m.container, form)).toBe(true);
    await act(async () => reread.resolve({ id: 'w1', ...after }));
    await flush();
    expect((m.container.querySelector('input[aria-label="Name"]') as HTMLInputElement).value).toBe(after.name);
    expect((m.container.querySelector('input[aria-label="Handle"]') as HTMLInputElement).value).toBe(after.slug);
    if (form) expect(savedMark(m.container, form)).toBe(true);
  });

  it.each(saves)('$name whose read fails keeps the loaded record and says no load failed', async ({ record, act: save, form }) => {
    let reads = 0;
    const s = setup(record, { ...api, getWorkspace: async (id: string) => (reads++ === 0 ? { id, ...record } : Promise.reject(new Error('offline'))) });
    const m = await page('details', s);
    await save(m.container);
    await flush();
    expect(reads).toBe(2);
    expect(text(m.container)).not.toContain('Could not load that workspace.');
    expect(errorLine(m.container)).toBe('');
    expect(m.container.querySelector('input[aria-label="Name"]')).not.toBeNull();
    if (form) expect(savedMark(m.container, form)).toBe(true);
  });

  it('"Saved" goes when the person edits the handle again or opens another workspace', async () => {
    const s = setup({ name: 'Alpha', slug: 'alpha', role: 'owner' }, api);
    const m = await page('details', s);
    await typeInto(m.container.querySelector('input[aria-label="Handle"]'), 'team');
    await submit(m.container.querySelector('form[aria-label="Publisher handle"]'));
    await flush();
    expect(savedMark(m.container, 'Publisher handle')).toBe(true);
    await typeInto(m.container.querySelector('input[aria-label="Handle"]'), 'team2');
    expect(savedMark(m.container, 'Publisher handle')).toBe(false);
    await typeInto(m.container.querySelector('input[aria-label="Name"]'), 'Other');
    await submit(m.container.querySelector('form[aria-label="Workspace name"]'));
    await flush();
    expect(savedMark(m.container, 'Workspace name')).toBe(true);
    await m.show('w2');
    await flush();
    expect(savedMark(m.container, 'Workspace name')).toBe(false);
  });
});

it('a name over the service\'s limit shows the limit beside Save', async () => {
  const s = setup({ name: 'Alpha', role: 'owner' });
  const m = await page('details', s);
  await typeInto(m.container.querySelector('input[aria-label="Name"]'), 'x'.repeat(101));
  expect(text(m.container.querySelector('form[aria-label="Workspace name"] [role="alert"]'))).toBe(
    'A workspace name holds at most 100 characters; this one has 101.',
  );
});

describe('deleting', () => {
  async function ask(status: number | 'throw', answer: 'Delete' | 'Cancel') {
    const s = setup({ name: 'Alpha', role: 'owner' }, {
      deleteWorkspace: async () => (status === 'throw' ? Promise.reject(new Error('offline')) : jsonResponse(status)),
    });
    const m = await page('details', s);
    await click(buttonByText(m.container, 'Delete workspace'));
    const dialog = m.container.querySelector('[role="dialog"]')!;
    expect(text(dialog)).toContain('Delete “Alpha”? Every file in it is permanently deleted for everyone, its people lose access. This can’t be undone.');
    await click(buttonByText(dialog, answer));
    await flush();
    expect(m.container.querySelector('[role="dialog"]')).toBeNull();
    return { s, m };
  }

  const rows: { name: string; status: number | 'throw'; answer: 'Delete' | 'Cancel'; called: boolean; gone: boolean; error: string }[] = [
    { name: 'a refusal asks nothing of the service', status: 200, answer: 'Cancel', called: false, gone: false, error: '' },
    { name: 'a 2xx deletes locally and moves on', status: 204, answer: 'Delete', called: true, gone: true, error: '' },
    { name: 'a 404 counts as done', status: 404, answer: 'Delete', called: true, gone: true, error: '' },
    { name: 'a 500 keeps everything', status: 500, answer: 'Delete', called: true, gone: false, error: 'Could not delete the workspace.' },
    { name: 'no answer shows the failure', status: 'throw', answer: 'Delete', called: true, gone: false, error: 'offline' },
  ];
  it.each(rows)('$name', async ({ status, answer, called, gone, error }) => {
    const { s, m } = await ask(status, answer);
    expect(s.calls.api).toEqual(called ? [['deleteWorkspace', 'w1']] : []);
    expect(s.calls.forgotten).toEqual(gone ? ['w1'] : []);
    expect(s.calls.selected).toEqual(gone ? ['w2'] : []);
    expect(s.calls.refreshed).toBe(gone ? 1 : 0);
    expect(errorLine(m.container)).toBe(error);
  });
});

describe('loading and choosing the workspace', () => {
  it('shows the load failure', async () => {
    const s = setup({}, { getWorkspace: async () => Promise.reject(new Error('500: boom')) });
    const m = await page('details', s);
    expect(text(m.container)).toContain('Could not load that workspace.');
  });

  it('drops an answer that arrives after the workspace changed', async () => {
    const first = deferred<unknown>();
    const s = setup({}, {
      getWorkspace: async (id: string) => (id === 'w1' ? first.promise : { id, name: 'Beta', role: 'member' }),
    });
    const m = await page('details', s);
    expect(text(m.container)).toContain('Loading…');
    await m.show('w2');
    await flush();
    await act(async () => first.resolve({ id: 'w1', name: 'Alpha', role: 'owner' }));
    await flush();
    expect(text(m.container.querySelector('[data-testid="name-text"]'))).toBe('Beta');
  });

  const picks: [string, string | null, boolean, WorkspaceItem[], string[]][] = [
    ['the context workspace', 'w2', false, ITEMS, ['w2']],
    ['the first when the context one is unknown', 'zz', false, ITEMS, ['w1']],
    ['nothing while the list is pending', 'w2', true, ITEMS, []],
    ['nothing without workspaces', null, false, [], []],
  ];
  it.each(picks)('without an id it opens %s', async (_n, defaultId, pending, items, selected) => {
    const s = setup({ name: 'x' });
    const m = await page('folder', s, { id: null, defaultId, pending, items });
    expect(s.calls.selected).toEqual(selected);
    expect(s.calls.get).toEqual([]);
    expect(text(m.container)).toContain('Loading…');
  });

  it('switches only to the other workspaces, and not at all with one', async () => {
    const m = await page('details', setup({ name: 'Alpha', role: 'owner' }));
    await click(m.container.querySelector('[aria-haspopup="menu"]'));
    const entries = [...m.container.querySelectorAll('[role="menuitem"]')].map((e) => text(e));
    expect(entries).toEqual(['BBetaMember', 'GGammaMember']);
    await click(m.container.querySelector('[data-testid="popover-layer"]'));
    expect(m.container.querySelector('[role="menu"]')).toBeNull();

    const single = await page('details', setup({ name: 'Alpha', role: 'owner' }), { items: [ITEMS[0]] });
    expect(single.container.querySelector('[aria-haspopup="menu"]')).toBeNull();
  });
});

describe('picture', () => {
  const rows: { name: string; shrink: () => Promise<string>; logo: () => Promise<unknown>; calls: unknown[][]; error: string }[] = [
    { name: 'a shrunk picture is stored', shrink: async () => 'data:image/webp;base64,QQ', logo: async () => ({}), calls: [['setWorkspaceLogo', 'w1', 'data:image/webp;base64,QQ']], error: '' },
    { name: 'a picture that cannot be read', shrink: async () => Promise.reject(new Error('That file isn’t an image we can read.')), logo: async () => ({}), calls: [], error: 'That file isn’t an image we can read.' },
    { name: 'a shrink failure without text', shrink: async () => Promise.reject(new Error('')), logo: async () => ({}), calls: [], error: 'Could not use that image.' },
    { name: 'a refused store', shrink: async () => 'data:x', logo: async () => Promise.reject(new Error('')), calls: [['setWorkspaceLogo', 'w1', 'data:x']], error: 'Could not update the picture.' },
  ];
  it.each(rows)('$name', async ({ shrink, logo, calls, error }) => {
    const s = setup({ name: 'Alpha', role: 'admin', logo: null }, { setWorkspaceLogo: logo }, { shrinkImage: shrink });
    const m = await page('details', s);
    const input = m.container.querySelector('[data-testid="logo-input"]') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [new File(['x'], 'a.png', { type: 'image/png' })], configurable: true });
    await act(async () => input.dispatchEvent(new Event('change', { bubbles: true })));
    await flush();
    expect(s.calls.api).toEqual(calls);
    expect(errorLine(m.container)).toBe(error);
  });

  it('removes a picture', async () => {
    const s = setup({ name: 'Alpha', role: 'admin', logo: 'data:image/webp;base64,QQ' }, { setWorkspaceLogo: async () => ({}) });
    const m = await page('details', s);
    expect(buttonByText(m.container, 'Change')).toBeDefined();
    await click(buttonByText(m.container, 'Remove'));
    await flush();
    expect(s.calls.api).toEqual([['setWorkspaceLogo', 'w1', null]]);
    expect(s.calls.refreshed).toBe(1);
  });
});

describe('workspace id', () => {
  it.each([
    ['a copy reads "Copied" for 1200 ms', async () => {}, true],
    ['a refused clipboard leaves "Copy"', async () => Promise.reject(new Error('denied')), false],
  ])('%s', async (_n, writeClipboard, copied) => {
    const written: string[] = [];
    const s = setup({ name: 'Alpha', role: 'member' }, {}, {
      writeClipboard: async (t) => {
        written.push(t);
        await writeClipboard();
      },
    });
    const m = await page('details', s);
    vi.useFakeTimers();
    await click(buttonByText(m.container, 'Copy'));
    await flush();
    expect(written).toEqual(['w1']);
    expect(!!buttonByText(m.container, 'Copied')).toBe(copied);
    await act(async () => void vi.advanceTimersByTime(1200));
    expect(buttonByText(m.container, 'Copy')).toBeDefined();
    vi.useRealTimers();
  });
});

describe('folder page', () => {
  it('shows the folder rule and records a new folder only in the map', async () => {
    localStorage.setItem('tq-sync-folder', '/home/pat/Tovrin');
    const s = setup({ name: 'Team/Alpha' }, {}, { chooseFolder: async () => '/data/alpha' });
    const m = await page('folder', s);
    expect(text(m.container.querySelector('[data-testid="folder-value"]'))).toBe('/home/pat/Tovrin/Team-Alpha');
    await click(buttonByText(m.container, 'Change'));
    await flush();
    await click(buttonByText(m.container, 'Save'));
    await flush();
    expect(JSON.parse(localStorage.getItem('tq-workspace-folders')!)).toEqual({ w1: '/data/alpha' });
    expect(text(m.container.querySelector('[data-testid="folder-value"]'))).toBe('/data/alpha');
  });
});
