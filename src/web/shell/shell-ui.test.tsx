// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { FileEntryList } from '../../shared/file-entries.ts';
import { patchFileMeta, removeFileMeta } from '../../shared/workspace-meta.ts';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { reactHostPerTest } from '../test-utils/react-host.ts';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { ConfirmDialog } from './components/ConfirmDialog';
import { ShellServicesProvider, defaultShellServices, type ShellServices } from './services';
import { DesktopSignInScreen, SIGN_IN_FAILED } from '../signin/DesktopSignInScreen';
import { NewWorkspaceForm } from '../workspaces/NewWorkspacePage';
import { pickCurrentId, workspaceShortcutIndex } from './AppChrome';
import { mirrorStatusText, type MirrorState } from '../mirror/mirror-status';
import { sharedFileCount, syncLineText, WorkspaceSwitcherMenu } from './Sidebar';
import { workspaceSettingsTarget } from '../routes/AppRoutes';
import { relockMinutes } from '../lib/passphrase.ts';

const dom = reactHostPerTest();
const render = (el: React.ReactElement) => {
  dom.root = createRoot(dom.host);
  act(() => dom.root!.render(el));
};
const button = (text: string) =>
  [...dom.host.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(text)) as HTMLButtonElement | undefined;
const flush = async () => {
  for (let i = 0; i < 4; i++) await act(async () => await Promise.resolve());
};

function withSession(session: Partial<ShellServices['session']>): ShellServices {
  return {
    ...defaultShellServices,
    session: {
      ...defaultShellServices.session,
      getDesktopAuth: () => ({ signedIn: false, serverUrl: null, syncFolder: '/home/ada/Tovrin', token: null, userName: null, userEmail: null, userId: null }),
      resolveServerUrl: () => 'http://localhost:8787',
      ...session,
    },
  };
}

describe('sign-in screen', () => {
  it.each<[string, unknown, string]>([
    ['a host failure text', 'timeout', SIGN_IN_FAILED],
    ['the client Error about the browser', new Error("Couldn't open the browser to sign in: no xdg-open"), "Couldn't open the browser to sign in: no xdg-open"],
    ['the client Error about the token', new Error('No session token returned'), 'No session token returned'],
  ])('shows %s and enables the button again', async (_n, failure, message) => {
    let reject: (e: unknown) => void = () => {};
    const seen: string[] = [];
    render(
      <ShellServicesProvider
        services={withSession({
          desktopSignIn: (folder) => {
            seen.push(folder);
            return new Promise((_r, rj) => (reject = rj));
          },
        })}
      >
        <DesktopSignInScreen />
      </ShellServicesProvider>,
    );
    act(() => button('Sign in in your browser')!.click());
    expect(button('Waiting for your browser…')!.disabled).toBe(true);
    expect(button('Nothing opened? Try again')).toBeDefined();
    await act(async () => reject(failure));
    await flush();
    expect(dom.host.querySelector('[role=alert]')!.textContent).toBe(message);
    expect(button('Sign in in your browser')!.disabled).toBe(false);
    expect(button('Nothing opened?')).toBeUndefined();
    expect(seen).toEqual(['/home/ada/Tovrin']);
  });

  it('retrying keeps the button disabled, clears the old error, and an abandoned flow cannot re-enable it', async () => {
    const rejects: ((e: unknown) => void)[] = [];
    render(
      <ShellServicesProvider services={withSession({ desktopSignIn: () => new Promise((_r, rj) => rejects.push(rj)) })}>
        <DesktopSignInScreen />
      </ShellServicesProvider>,
    );
    act(() => button('Sign in in your browser')!.click());
    await act(async () => rejects[0]('cancelled'));
    await flush();
    expect(dom.host.querySelector('[role=alert]')).not.toBeNull();
    act(() => button('Sign in in your browser')!.click());
    act(() => button('Nothing opened? Try again')!.click());
    expect(dom.host.querySelector('[role=alert]')).toBeNull();
    await act(async () => rejects[1]('timeout'));
    await flush();
    expect(button('Waiting for your browser…')!.disabled).toBe(true);
    expect(dom.host.querySelector('[role=alert]')).toBeNull();
    await act(async () => rejects[2]('timeout'));
    await flush();
    expect(button('Sign in in your browser')!.disabled).toBe(false);
  });
});

describe('new-workspace form', () => {
  function Where() {
    return <span data-testid="where">{useLocation().pathname}</span>;
  }
  const mount = (create: (name: string) => Promise<string>) =>
    render(
      <MemoryRouter initialEntries={['/new/workspace']}>
        <Routes>
          <Route path="/new/workspace" element={<NewWorkspaceForm create={create} />} />
          <Route path="*" element={<Where />} />
        </Routes>
      </MemoryRouter>,
    );
  const type = (text: string) => {
    const input = dom.host.querySelector('#ws-name') as HTMLInputElement;
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    act(() => {
      set.call(input, text);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };

  it('is disabled for a blank name, creates with the trimmed name and opens the workspace', async () => {
    const names: string[] = [];
    let resolve: (id: string) => void = () => {};
    mount((n) => {
      names.push(n);
      return new Promise((r) => (resolve = r));
    });
    expect(document.activeElement?.id).toBe('ws-name');
    type('   ');
    expect(button('Create workspace')!.disabled).toBe(true);
    type('  Notes ');
    act(() => button('Create workspace')!.click());
    expect(button('Creating…')!.disabled).toBe(true);
    await act(async () => resolve('w_9'));
    await flush();
    expect(names).toEqual(['Notes']);
    expect(dom.host.querySelector('[data-testid=where]')!.textContent).toBe('/w/w_9');
  });

  it('a failed creation leaves the form editable again', async () => {
    mount(async () => {
      throw new Error('Could not create the workspace.');
    });
    type('Notes');
    act(() => button('Create workspace')!.click());
    await flush();
    expect(button('Create workspace')!.disabled).toBe(false);
    expect((dom.host.querySelector('#ws-name') as HTMLInputElement).value).toBe('Notes');
  });
});

describe('confirm dialog', () => {
  const close: [string, () => void][] = [
    ['Escape', () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['a click on the backdrop', () => void dom.host.querySelector('.tq-dialog-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
  ];
  it.each(close)('%s cancels when idle and waits while busy; busy disables both buttons', (_n, leave) => {
    let cancels = 0;
    const dialog = (busy: boolean) => (
      <ConfirmDialog title="Delete?" busy={busy} onConfirm={() => {}} onCancel={() => cancels++}>
        Gone for good.
      </ConfirmDialog>
    );
    render(dialog(true));
    expect(button('Working…')!.disabled).toBe(true);
    expect(button('Cancel')!.disabled).toBe(true);
    act(leave);
    expect(cancels).toBe(0);
    act(() => dom.root!.render(dialog(false)));
    act(leave);
    expect(cancels).toBe(1);
  });
});

describe('workspace switcher', () => {
  it('shows shortcut hints on the first nine of ten rows only', () => {
    const rows = Array.from({ length: 10 }, (_, i) => ({ id: 'w' + i, name: 'W' + i, imageUrl: null }));
    render(<WorkspaceSwitcherMenu workspaces={rows} currentId="w3" onPick={() => {}} onNewWorkspace={() => {}} onClose={() => {}} />);
    const hints = [...dom.host.querySelectorAll('kbd')].map((k) => k.textContent);
    expect(hints).toEqual(['⌘1', '⌘2', '⌘3', '⌘4', '⌘5', '⌘6', '⌘7', '⌘8', '⌘9']);
    expect(dom.host.querySelector('[aria-current=true]')!.textContent).toContain('W3');
  });
});

describe('chrome helpers', () => {
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  it.each<[string, ReturnType<typeof key>, number | null]>([
    ['Ctrl+2', key('2', { ctrlKey: true }), 1],
    ['Meta+9', key('9', { metaKey: true }), 8],
    ['Ctrl+Shift+2', key('2', { ctrlKey: true, shiftKey: true }), null],
    ['Ctrl+Alt+2', key('2', { ctrlKey: true, altKey: true }), null],
    ['Ctrl+0', key('0', { ctrlKey: true }), null],
    ['plain 2', key('2'), null],
  ])('%s', (_n, e, expected) => {
    expect(workspaceShortcutIndex(e)).toBe(expected);
  });

  const rows = [{ id: 'a' }, { id: 'b' }];
  it.each<[string, string | null, string | null, string | null, string | null]>([
    ['the route wins', 'h', 'b', 'a', 'h'],
    ['then the settings id', null, 'b', 'a', 'b'],
    ['then the last one while still listed', null, null, 'b', 'b'],
    ['a last one no longer listed falls to the first row', null, null, 'gone', 'a'],
  ])('%s', (_n, route, settings, last, expected) => {
    expect(pickCurrentId(route, settings, last, rows)).toBe(expected);
  });

  it('sync line and Shared Files count', () => {
    expect(syncLineText('connected', '~/Tovrin/Notes')).toBe('Synced · ~/Tovrin/Notes');
    expect(syncLineText('connecting', null)).toBe('Connecting…');
    expect(syncLineText('incomplete', '~/Tovrin/Notes')).toBe('Changes missing · ~/Tovrin/Notes');
    expect(syncLineText(undefined, null)).toBe('Offline');
    const folder = '~/Tovrin/Notes';
    const rows: [MirrorState | null, string][] = [
      [null, 'Synced · ~/Tovrin/Notes'],
      [{ folder: '/h/Tovrin/Notes', writing: 0, failure: null }, 'Synced · ~/Tovrin/Notes'],
      [{ folder: '/h/Tovrin/Notes', writing: 1, failure: null }, 'Synced · Writing 1 file to ~/Tovrin/Notes…'],
      [{ folder: '/h/Tovrin/Notes', writing: 9215, failure: null }, 'Synced · Writing 9,215 files to ~/Tovrin/Notes…'],
      [{ folder: '/h/Tovrin/Notes', writing: 3, failure: 'No space left on device' }, "Synced · Can't write to ~/Tovrin/Notes: No space left on device"],
    ];
    for (const [state, line] of rows) expect(syncLineText('connected', folder, mirrorStatusText(state, folder))).toBe(line);
    expect(sharedFileCount([{ path: 'a.md' }, { path: '_tq/x' }, { path: '_tqApps/a/installed.json' }, { path: 'dir/.gitkeep' }, { path: '.gitkeep' }])).toBe(2);
  });

  it('the Shared Files count follows the list a session keeps: counted again when paths come or go, not when a size changes', () => {
    const doc = new Y.Doc();
    for (const p of ['a.md', 'b.md', '_tq/x']) patchFileMeta(doc, p, { sizeBytes: 1 });
    const list = new FileEntryList(doc);
    const counts = [sharedFileCount(list.entries)];
    const steps = [
      () => patchFileMeta(doc, 'a.md', { sizeBytes: 50 }),
      () => patchFileMeta(doc, 'c.md', { sizeBytes: 2 }),
      () => patchFileMeta(doc, 'c.md', { sizeBytes: 3 }),
      () => removeFileMeta(doc, 'a.md'),
      () => patchFileMeta(doc, '_tq/x', { sizeBytes: 9 }),
    ];
    for (const step of steps) {
      step();
      list.update(['a.md', 'c.md', '_tq/x']);
      counts.push(sharedFileCount(list.entries));
    }
    expect(counts).toEqual([2, 2, 3, 3, 2, 2]);
  });
});

describe('route helpers', () => {
  it.each<[string | null, string, string, string]>([
    ['x', 'sharing', '', '/w/x/people'],
    ['x', 'apps', '?new=1', '/w/x/apps?new=1'],
    ['x', 'build', '', '/w/x/apps'],
    ['x', '', '', '/settings/ws/x/details'],
    ['x', 'sync', '', '/settings/ws/x/details'],
    [null, 'details', '', '/settings'],
    [null, 'sharing', '', '/settings'],
    ['x', 'security', '', '/settings/security'],
  ])('/w/%s/settings/%s', (id, sub, search, expected) => {
    expect(workspaceSettingsTarget(id, sub, search)).toBe(expected);
  });

  it.each<[unknown, number]>([
    [15, 15],
    [0, 0],
    [-3, 0],
    [Infinity, 0],
    // Read as a number: a stored "15" is fifteen minutes, a blank or a word never.
    ['10', 10],
    [' 15 ', 15],
    ['', 0],
    ['soon', 0],
    ['-5', 0],
    [null, 0],
    [undefined, 0],
  ])('relock minutes of %j', (v, expected) => {
    expect(relockMinutes(v)).toBe(expected);
  });
});
