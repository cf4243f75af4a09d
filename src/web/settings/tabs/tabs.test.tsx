// @vitest-environment jsdom
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UpdaterState, UpdateStatus } from '../../lib/updater.tsx';
import { resetThemeState, themeActions, useThemeState } from '../../theme/theme.ts';
import { CUSTOM_THEME_NAME, THEMES } from '../../theme/tokens.ts';
import { AboutTab, APP_VERSION, UpdateControls } from './AboutTab.tsx';
import { AppearanceTab } from './AppearanceTab.tsx';
import { shortcutPrefixes, toggleHidden, toTabRow, WorkspacesTab } from './WorkspacesTab.tsx';
import { SettingsServicesProvider } from '../services.tsx';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = host = null;
  document.body.innerHTML = '';
});
function render(node: ReactNode) {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  act(() => root!.render(node));
}
const flush = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;

function fakeUpdater(status: UpdateStatus, over: Partial<UpdaterState> = {}): UpdaterState {
  return {
    status,
    info: { version: '1.2.0', date: null, body: 'Faster sync.\nFewer bugs.' },
    progress: 0,
    error: 'The update server could not be reached.',
    checkForUpdate: vi.fn(async () => {}),
    downloadAndInstall: vi.fn(async () => {}),
    relaunch: vi.fn(async () => {}),
    ...over,
  };
}

describe('About tab', () => {
  it.each([
    ['checking', 'Checking for updates...', null, null],
    ['idle', 'You’re up to date', 'Check again', 'checkForUpdate'],
    ['available', 'Version 1.2.0 is available.', 'Download and install', 'downloadAndInstall'],
    ['downloading', 'Downloading update...', null, null],
    ['ready', 'Update installed. Restart to apply.', 'Restart now', 'relaunch'],
    ['error', 'The update server could not be reached.', 'Try again', 'checkForUpdate'],
  ] as const)('%s shows %j', (status, text, action, op) => {
    const updater = fakeUpdater(status);
    render(<UpdateControls updater={updater} />);
    expect(host!.textContent).toContain(text);
    if (action && op) {
      const b = button(action) ?? (document.querySelector(`button[aria-label="${action}"]`) as HTMLButtonElement);
      act(() => b.click());
      expect(updater[op]).toHaveBeenCalledTimes(1);
    } else {
      expect(host!.querySelectorAll('button').length).toBe(0);
    }
  });

  it('keeps the line breaks of the release notes', () => {
    render(<UpdateControls updater={fakeUpdater('available')} />);
    expect(host!.querySelector('.tq-release-notes')!.textContent).toBe('Faster sync.\nFewer bugs.');
  });

  it('checks again each time it opens, shows the version and opens the links', () => {
    const updater = fakeUpdater('idle');
    const open = vi.fn();
    render(<AboutTab updater={updater} open={open} />);
    expect(host!.textContent).toContain(APP_VERSION);
    act(() => root!.unmount());
    root = createRoot(host!);
    act(() => root!.render(<AboutTab updater={updater} open={open} />));
    expect(updater.checkForUpdate).toHaveBeenCalledTimes(2);
    act(() => button('Terms ↗')!.click());
    act(() => button('Privacy ↗')!.click());
    expect(open.mock.calls.map((c) => c[0])).toEqual([expect.stringMatching(/\/terms$/), expect.stringMatching(/\/privacy$/)]);
  });
});

describe('workspace rows', () => {
  const ids = (n: number) => Array.from({ length: n }, (_, i) => ({ id: 'w' + (i + 1) }));
  it('numbers the first nine visible workspaces in their order', () => {
    const p = shortcutPrefixes(ids(11), [], []);
    expect(p.get('w1')).toBe('⌘1 · ');
    expect(p.get('w9')).toBe('⌘9 · ');
    expect(p.has('w10')).toBe(false);
    expect(p.has('w11')).toBe(false);
  });
  it.each([
    ['a hidden workspace takes no position', ['w2'], [], { w1: '⌘1 · ', w3: '⌘2 · ' }],
    ['the preferred order decides the numbers', [], ['w3', 'w1'], { w3: '⌘1 · ', w1: '⌘2 · ', w2: '⌘3 · ' }],
  ])('%s', (_n, hidden, order, expected) => {
    expect(Object.fromEntries(shortcutPrefixes(ids(3), order, hidden))).toEqual(expected);
  });
  it.each([
    ['hiding adds once', ['a'], 'a', true, ['a']],
    ['hiding adds', ['a'], 'b', true, ['a', 'b']],
    ['showing removes', ['a', 'b'], 'a', false, ['b']],
  ])('%s', (_n, hidden, id, hide, expected) => {
    expect(toggleHidden(hidden, id, hide)).toEqual(expected);
  });
  it('prefers the record own folder to the folder rule', () => {
    expect(toTabRow({ id: 'w1', name: 'A', localPath: '/data/elsewhere' }).localPath).toBe('/data/elsewhere');
    expect(toTabRow({ id: 'w1', name: 'A' }).localPath).not.toBe('');
  });
});

describe('Workspaces tab', () => {
  beforeEach(() => localStorage.clear());
  function mount(list: any[], updatePreferences = vi.fn(async () => ({}))) {
    const deps = { listWorkspaces: vi.fn(async () => list), createWorkspace: vi.fn(), refreshWorkspaceLists: vi.fn() };
    render(
      <MemoryRouter>
        <SettingsServicesProvider value={{ getDesktopAuth: () => ({ signedIn: true }) as any, api: { updatePreferences } as any }}>
          <WorkspacesTab deps={deps} />
        </SettingsServicesProvider>
      </MemoryRouter>,
    );
    return { deps, updatePreferences };
  }
  it('says so when there are no workspaces', async () => {
    mount([]);
    await flush();
    expect(host!.textContent).toContain('No workspaces yet. Create one to get started.');
  });
  it('hiding the second of three moves ⌘2 to the third, keeps the row dimmed, and tells the account', async () => {
    const { updatePreferences } = mount([
      { id: 'a', name: 'A', localPath: '/p/a' },
      { id: 'b', name: 'B', localPath: '/p/b' },
      { id: 'c', name: 'C', localPath: '/p/c' },
    ]);
    await flush();
    const path = (id: string) => host!.querySelector(`[data-ws="${id}"] .tq-ws-path`)!.textContent;
    expect(path('c')).toBe('⌘3 · /p/c');
    act(() => (host!.querySelector('[data-ws="b"] button[aria-label="Hide from sidebar"]') as HTMLButtonElement).click());
    await flush();
    expect(path('b')).toBe('/p/b');
    expect(path('c')).toBe('⌘2 · /p/c');
    expect((host!.querySelector('[data-ws="b"]') as HTMLElement).style.opacity).toBe('0.55');
    expect(JSON.parse(localStorage.getItem('tq-hidden-workspaces')!)).toEqual(['b']);
    expect(updatePreferences).toHaveBeenCalledWith({ hiddenWorkspaces: ['b'] });
  });
});

describe('Appearance tab', () => {
  beforeEach(() => {
    localStorage.clear();
    resetThemeState();
  });
  function Probe({ out }: { out: { theme?: string } }) {
    out.theme = useThemeState().colorTheme;
    return null;
  }
  it.each([
    ['refusing keeps Custom and its colours', 'Cancel', CUSTOM_THEME_NAME, true],
    ['consenting switches and drops the custom colours', 'Discard & switch', 'named', false],
  ])('switching from Custom to a named theme: %s', async (_n, answer, expected, customKept) => {
    const named = Object.keys(THEMES)[0];
    themeActions.setCustomTheme(THEMES[named]);
    const out: { theme?: string } = {};
    render(
      <>
        <AppearanceTab />
        <Probe out={out} />
      </>,
    );
    act(() => (document.querySelector(`[data-theme-name="${named}"]`) as HTMLButtonElement).click());
    expect(document.querySelector('[role="dialog"]')!.textContent).toContain(`Switching to ${named} will discard your custom colors.`);
    act(() => button(answer)!.click());
    await flush();
    expect(out.theme).toBe(expected === 'named' ? named : expected);
    expect(!!document.querySelector(`[data-theme-name="${CUSTOM_THEME_NAME}"]`)).toBe(customKept);
  });
});
