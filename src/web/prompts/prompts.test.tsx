// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PRODUCTION_ORIGIN } from '../auth/desktop-session.ts';
import { appBuildHref } from '../routes/links.ts';
import { AppNotBuiltScreen } from './AppNotBuiltScreen.tsx';
import { appRequirements, buildAppPrompt, singleFileAppPrompt } from './prompts.ts';

(globalThis as Record<string, unknown>).IS_REACT_ACT_ENVIRONMENT = true;

const commandLines = (text: string) => text.split('\n').filter((l) => l.startsWith('  tq app') || l.includes('`tq app versions'));

describe('buildAppPrompt', () => {
  it('has 47 lines, no final line feed, and the 16 requirement lines in place', () => {
    const text = buildAppPrompt('Home', 'notes');
    expect(text.endsWith('\n')).toBe(false);
    const lines = text.split('\n');
    expect(lines).toHaveLength(47);
    expect(lines.slice(2, 18)).toEqual(appRequirements());
    expect(appRequirements()).toHaveLength(16);
    expect(lines[33]).toBe('  tq app create notes          # skip if the app already exists');
    expect(lines[34]).toBe('  tq app draft notes           # open its working version');
    expect(lines[44]).toBe('  tq app save notes            # freezes the draft as a version; that is what opens');
  });

  it.each([
    ['no name', undefined, '<app name>', '<app-name>'],
    ['an empty name', '   ', '<app name>', '<app-name>'],
    ['a display name', 'Reading Log', 'Reading Log', '<app-name>'],
    ['a command name', 'reading-log', 'reading-log', 'reading-log'],
    ['a name starting with a digit', '2.0-notes', '2.0-notes', '2.0-notes'],
    ['a name starting with a dash', '-notes', '-notes', '<app-name>'],
    ['a name starting with a dot', '.notes', '.notes', '<app-name>'],
  ])('%s', (_n, name, display, cmd) => {
    const text = buildAppPrompt('Home', name);
    expect(text.split('\n')[0]).toBe(`Build a Tovrin app called "${display}" in the workspace "Home".`);
    const cmds = commandLines(text);
    expect(cmds).toHaveLength(6);
    for (const line of cmds) expect(line).toContain(` ${cmd}`);
  });

  it('names the production service for the guide and the tool', () => {
    const text = buildAppPrompt('Home');
    expect(text).toContain(`- Read the app guide first: ${PRODUCTION_ORIGIN}/llms.txt`);
    expect(text).toContain(`  curl -fsSLo ~/.tovrin/tq.mjs --create-dirs ${PRODUCTION_ORIGIN}/tq.mjs`);
  });
});

describe('singleFileAppPrompt', () => {
  it('has 31 lines and keeps the escaped line breaks of the readme literal', () => {
    const lines = singleFileAppPrompt().split('\n');
    expect(lines).toHaveLength(31);
    expect(lines[26]).toBe('  # My App\\n\\nWhat it does, how to use it, and which plaintext files it writes');
    expect(lines[30]).toBe('The app should: <describe what you want it to do>.');
  });
});

describe('AppNotBuiltScreen', () => {
  let root: Root | null = null;
  let host: HTMLElement | null = null;
  afterEach(() => {
    act(() => root?.unmount());
    host?.remove();
    root = host = null;
    vi.useRealTimers();
  });

  it('copies the prompt for the display name and reads "Copied" for 1500 ms', async () => {
    vi.useFakeTimers();
    const write = vi.fn(async () => {});
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
    act(() =>
      root!.render(
        <MemoryRouter>
          <AppNotBuiltScreen workspaceId="w1" workspaceName="Home" appName="reading-log" entry={{ name: 'reading-log', displayName: 'Reading Log' } as any} writeClipboard={write} />
        </MemoryRouter>,
      ),
    );
    expect(host.querySelector('h2')!.textContent).toBe('Reading Log');
    expect(host.querySelector('a')!.getAttribute('href')).toBe(appBuildHref('w1', 'reading-log'));
    const button = host.querySelector('button')!;
    await act(async () => {
      button.click();
    });
    expect(write).toHaveBeenCalledWith(buildAppPrompt('Home', 'Reading Log'));
    expect(button.textContent).toContain('Copied');
    act(() => vi.advanceTimersByTime(1500));
    expect(button.textContent).toContain('Copy a prompt for an agent');
  });

  it('does nothing without a clipboard', () => {
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
    act(() =>
      root!.render(
        <MemoryRouter>
          <AppNotBuiltScreen workspaceId="w1" workspaceName="Home" appName="notes" writeClipboard={null} />
        </MemoryRouter>,
      ),
    );
    act(() => host!.querySelector('button')!.click());
    expect(host.querySelector('button')!.textContent).toContain('Copy a prompt for an agent');
  });
});
