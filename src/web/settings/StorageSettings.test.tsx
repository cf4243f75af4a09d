// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAgentBridge } from '../agent/bridge.ts';
import type { FsEntry } from '../lib/desktop.ts';
import { SettingsPage } from './SettingsPage.tsx';
import type { SettingsServices } from './services.tsx';
import { TERMINAL_SNIPPET, USAGE_FOLLOW_MS } from './StorageSettings.tsx';
import { noteMirrorChanges } from '../mirror/mirror-status.ts';
import { buttonByText, cleanup, click, deferred, desktopAuth, fakeServices, flush, mount, text } from './test-utils.tsx';

afterEach(async () => {
  vi.useRealTimers();
  await cleanup();
});

const PREF = 'tq-agent-api-enabled';

/** The real bridge over a fake host: what the host was asked, and its answers. */
function hostBridge(answer: (cmd: string) => Promise<unknown>) {
  const calls: string[] = [];
  const bridge = createAgentBridge({
    invoke: (async (cmd: string) => {
      calls.push(cmd);
      return answer(cmd);
    }) as never,
    listen: () => () => {},
  });
  return { calls, agent: bridge };
}

async function openStorage(over: Partial<SettingsServices>) {
  const m = await mount(<SettingsPage tab="storage" />, { services: fakeServices(over) });
  await flush();
  return m;
}

const theSwitch = (root: HTMLElement) => root.querySelector('[role="switch"]') as HTMLButtonElement;
const panel = (root: HTMLElement) => root.querySelector('[data-testid="agent-panel"]');
const usage = (root: HTMLElement) => text(root.querySelector('[data-testid="disk-usage"]'));

describe('local agent access switch', () => {
  it('turns access on: the host first, the preference only after it answered', async () => {
    const pending = deferred<unknown>();
    const host = hostBridge((cmd) => (cmd === 'tq_agent_enable' ? pending.promise : Promise.resolve(null)));
    const m = await openStorage({ agent: host.agent });
    expect(theSwitch(m.container).getAttribute('aria-checked')).toBe('false');
    await click(theSwitch(m.container));
    expect(host.calls).toEqual(['tq_agent_enable']);
    expect(localStorage.getItem(PREF)).toBeNull();
    expect(theSwitch(m.container).disabled).toBe(true);
    await click(theSwitch(m.container));
    expect(host.calls).toEqual(['tq_agent_enable']);
    await act(async () => pending.resolve({ port: 4711, token: 'tok-secret-1' }));
    await flush();
    expect(localStorage.getItem(PREF)).toBe('true');
    expect(theSwitch(m.container).getAttribute('aria-checked')).toBe('true');
    expect(text(panel(m.container))).toContain('127.0.0.1:4711');
    expect(m.container.textContent).not.toContain('tok-secret-1');
  });

  const failures: [string, unknown, string][] = [
    ['a host error text', 'bind: address in use', 'bind: address in use'],
    ['an error object', new Error('mkdir: permission denied'), 'mkdir: permission denied'],
  ];
  it.each(failures)('a refused start shows %s and stays off', async (_n, failure, shown) => {
    const host = hostBridge(() => Promise.reject(failure));
    const m = await openStorage({ agent: host.agent });
    await click(theSwitch(m.container));
    await flush();
    expect(theSwitch(m.container).getAttribute('aria-checked')).toBe('false');
    expect(theSwitch(m.container).disabled).toBe(false);
    expect(localStorage.getItem(PREF)).toBeNull();
    expect(text(m.container.querySelector('[role="alert"]'))).toBe(shown);
    expect(panel(m.container)).toBeNull();
  });

  it('shows the running server of an earlier run without toggling, then turns it off', async () => {
    localStorage.setItem(PREF, 'true');
    const host = hostBridge((cmd) => Promise.resolve(cmd === 'tq_agent_enable' ? { port: 5000, token: 'tok-secret-2' } : null));
    const m = await openStorage({ agent: host.agent });
    expect(host.calls).toEqual(['tq_agent_enable']);
    expect(theSwitch(m.container).getAttribute('aria-checked')).toBe('true');
    expect(text(panel(m.container))).toContain('127.0.0.1:5000');
    expect(m.container.textContent).not.toContain('tok-secret-2');

    await click(theSwitch(m.container));
    await flush();
    expect(host.calls).toEqual(['tq_agent_enable', 'tq_agent_disable']);
    expect(localStorage.getItem(PREF)).toBe('false');
    expect(theSwitch(m.container).getAttribute('aria-checked')).toBe('false');
    expect(panel(m.container)).toBeNull();

    await click(theSwitch(m.container));
    await flush();
    expect(text(panel(m.container))).toContain('127.0.0.1:5000');
  });

  it('keeps quiet when the server of an earlier run cannot be asked for its port', async () => {
    localStorage.setItem(PREF, 'true');
    const host = hostBridge(() => Promise.reject('desktop host not available'));
    const m = await openStorage({ agent: host.agent });
    expect(theSwitch(m.container).getAttribute('aria-checked')).toBe('true');
    expect(panel(m.container)).toBeNull();
    expect(m.container.querySelector('[role="alert"]')).toBeNull();
  });

  it('a refused stop leaves access on with the panel', async () => {
    localStorage.setItem(PREF, 'true');
    const host = hostBridge((cmd) => (cmd === 'tq_agent_disable' ? Promise.reject('stop failed') : Promise.resolve({ port: 6000, token: 't' })));
    const m = await openStorage({ agent: host.agent });
    await click(theSwitch(m.container));
    await flush();
    expect(theSwitch(m.container).getAttribute('aria-checked')).toBe('true');
    expect(panel(m.container)).not.toBeNull();
    expect(text(m.container.querySelector('[role="alert"]'))).toBe('stop failed');
  });
});

describe('copy buttons', () => {
  async function openPanel(writeClipboard: (t: string) => Promise<void>) {
    localStorage.setItem(PREF, 'true');
    const host = hostBridge(() => Promise.resolve({ port: 7000, token: 't' }));
    return openStorage({ agent: host.agent, writeClipboard });
  }

  it('copies the snippet and reads "Copied" for 1500 ms, each button on its own', async () => {
    const copied: string[] = [];
    const m = await openPanel(async (t) => void copied.push(t));
    vi.useFakeTimers();
    const terminal = m.container.querySelector('[data-copy="terminal-snippet"]')!;
    const prompt = m.container.querySelector('[data-copy="agent-prompt"]')!;
    await click(terminal);
    await flush();
    expect(copied).toEqual([TERMINAL_SNIPPET]);
    expect([text(terminal), text(prompt)]).toEqual(['Copied', 'Copy']);
    await act(async () => void vi.advanceTimersByTime(1499));
    expect(text(terminal)).toBe('Copied');
    await act(async () => void vi.advanceTimersByTime(1));
    expect(text(terminal)).toBe('Copy');
  });

  it('leaves the label when the clipboard refuses', async () => {
    const m = await openPanel(async () => {
      throw new Error('denied');
    });
    const terminal = m.container.querySelector('[data-copy="terminal-snippet"]')!;
    await click(terminal);
    await flush();
    expect(text(terminal)).toBe('Copy');
  });
});

describe('storage location and disk usage', () => {
  const entries: FsEntry[] = [
    { path: 'a.md', size: 1024 },
    { path: 'b/c.md', size: 512 },
  ];

  it('measures the stored folder when the tab opens, once across tab changes', async () => {
    const listed: string[] = [];
    const services = fakeServices({
      getDesktopAuth: () => desktopAuth(true, '/home/pat/Tovrin'),
      fsList: async (base) => (listed.push(base), entries),
    });
    const m = await mount(<SettingsPage tab="storage" />, { services });
    await flush();
    expect(listed).toEqual(['/home/pat/Tovrin']);
    expect(usage(m.container)).toBe('1.5 KB');
    await m.rerender(<SettingsPage tab="appearance" />);
    await m.rerender(<SettingsPage tab="storage" />);
    await flush();
    expect(listed).toEqual(['/home/pat/Tovrin']);
    await click(buttonByText(m.container, 'Recalculate'));
    await flush();
    expect(listed).toEqual(['/home/pat/Tovrin', '/home/pat/Tovrin']);
  });

  const usageRows: [string, string | null, () => Promise<FsEntry[]>, string, boolean][] = [
    ['no stored folder', null, async () => entries, '—', false],
    ['a folder that cannot be listed', '/gone', async () => Promise.reject('no such folder'), '—', true],
    ['an empty folder', '/empty', async () => [], '0 B', true],
  ];
  it.each(usageRows)('%s', async (_n, root, list, shown, reveal) => {
    const m = await openStorage({ getDesktopAuth: () => desktopAuth(true, root), fsList: list });
    expect(usage(m.container)).toBe(shown);
    expect(!!buttonByText(m.container, 'Show in folder')).toBe(reveal);
    expect(text(m.container.querySelector('[data-testid="folder-value"]'))).toBe(root ?? '~/tovrin');
  });

  it('follows what the disk mirror writes, without "Calculating…" and at most every few seconds', async () => {
    vi.useFakeTimers();
    let files: FsEntry[] = [{ path: 'a.md', size: 1024 }];
    const listed: string[] = [];
    const m = await openStorage({
      getDesktopAuth: () => desktopAuth(true, '/home/pat/Tovrin'),
      fsList: async (base) => (listed.push(base), files),
    });
    expect(usage(m.container)).toBe('1.0 KB');
    files = [...files, { path: 'b.md', size: 1024 }];
    const shown: string[] = [];
    for (let i = 0; i < 10; i++) {
      act(() => noteMirrorChanges(1));
      await act(async () => void (await vi.advanceTimersByTimeAsync(USAGE_FOLLOW_MS / 5)));
      shown.push(usage(m.container));
    }
    expect(shown).not.toContain('Calculating…');
    expect(usage(m.container)).toBe('2.0 KB');
    // Ten writes over two pauses: measured twice more, not ten times.
    expect(listed).toHaveLength(3);
    await act(async () => void (await vi.advanceTimersByTimeAsync(USAGE_FOLLOW_MS * 3)));
    expect(listed).toHaveLength(3);
  });

  it('shows "Calculating…" while measuring', async () => {
    const pending = deferred<FsEntry[]>();
    const m = await openStorage({ fsList: () => pending.promise });
    expect(usage(m.container)).toBe('Calculating…');
    expect(buttonByText(m.container, 'Recalculate')!.disabled).toBe(true);
    await act(async () => pending.resolve(entries));
    expect(usage(m.container)).toBe('1.5 KB');
  });

  it('saves a new location expanded, forgets the usage, and measures and reveals the new one', async () => {
    const listed: string[] = [];
    const revealed: string[] = [];
    const chosen: string[] = [];
    const m = await openStorage({
      getDesktopAuth: () => desktopAuth(true, '/home/pat/Tovrin'),
      fsList: async (base) => (listed.push(base), entries),
      chooseFolder: async () => '~',
      chooseSyncFolder: async (f) => (chosen.push(f), { ok: true as const, syncFolder: f === '~' ? '/home/pat' : f }),
      revealInFolder: async (p) => void revealed.push(p),
    });
    expect(usage(m.container)).toBe('1.5 KB');
    await click(buttonByText(m.container, 'Change'));
    await flush();
    expect(text(m.container.querySelector('[data-testid="folder-chosen"]'))).toBe('~');
    await click(buttonByText(m.container, 'Save'));
    await flush();
    expect(chosen).toEqual(['~']);
    expect(text(m.container.querySelector('[data-testid="folder-value"]'))).toBe('/home/pat');
    expect(usage(m.container)).toBe('—');
    await click(buttonByText(m.container, 'Recalculate'));
    await flush();
    expect(listed).toEqual(['/home/pat/Tovrin', '/home/pat']);
    await click(buttonByText(m.container, 'Show in folder'));
    expect(revealed).toEqual(['/home/pat']);
  });
});
