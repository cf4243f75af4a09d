import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SHELL_CHROME, SHELL_LOCATION, SHELL_SYNC_CONFIG, SHELL_THEME } from '../shared/app-messages.ts';
import { MODAL_TEXT, createRuntime } from './runtime.ts';
import { FakeShell, makePage, until as untilWith, type TestPage } from './test-frame.ts';

const until = <T>(p: Promise<T>) => untilWith(p, (ms) => vi.advanceTimersByTimeAsync(ms));

function recordingConsole() {
  const lines: [string, ...unknown[]][] = [];
  const con = Object.fromEntries(
    (['log', 'info', 'warn', 'error', 'debug'] as const).map((level) => [level, (...a: unknown[]) => lines.push([level, ...a])]),
  ) as unknown as Console;
  return { con, lines };
}

function start(page: TestPage = makePage()) {
  const { con, lines } = recordingConsole();
  const runtime = createRuntime({ win: page.win, parent: page.parent, console: con });
  return { page, tq: runtime.tq, started: runtime.started, con, lines };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('announces readiness two frames after the content loaded, and sends the version as the first relayed line', async () => {
    const { page, started } = start();
    started();
    const logs = page.parent.ofType('tq-app-log');
    expect(logs[0]).toMatchObject({ level: 'info', text: '[tq] runtime v1.3.0' });
    expect(page.parent.ofType('tq-app-ready')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(40);
    expect(page.parent.ofType('tq-app-ready')).toHaveLength(1);
  });
});

describe('modal dialogs', () => {
  it.each([
    ['alert', 'notice'],
    ['confirm', 'dialog'],
    ['prompt', 'dialog'],
  ])('%s throws inside a frame, naming an in-app %s', (name, kind) => {
    const { page } = start();
    const fn = (page.win as unknown as Record<string, (text: string) => void>)[name];
    expect(() => fn('hi')).toThrow(MODAL_TEXT(name, kind));
    expect(MODAL_TEXT(name, kind)).toBe(
      `[tq] window.${name}() is unavailable inside the app sandbox (no allow-modals, so it would silently no-op). Build an in-app ${kind} instead.`,
    );
  });

  it('are left alone outside a frame', () => {
    const page = makePage({ embedded: false });
    const before = page.win.alert;
    start(page);
    expect(page.win.alert).toBe(before);
  });
});

describe('theme', () => {
  const root = (page: TestPage) => page.win.document.documentElement;

  it('takes the mode from the window name before any message', () => {
    for (const [name, mode] of [
      ['tq-theme-mode=dark', 'dark'],
      ['x;tq-theme-mode=dark', 'dark'],
      ['xtq-theme-mode=dark', 'light'],
      ['', 'light'],
    ]) {
      const { tq, page } = start(makePage({ name }));
      expect(tq.theme.mode).toBe(mode);
      expect(root(page).classList.contains('dark')).toBe(mode === 'dark');
    }
  });

  it('applies a theme from the config and from theme messages, keeping variables a later theme lacks', () => {
    const { tq, page } = start();
    const seen: string[] = [];
    tq.on('theme-changed', (t: { mode: string }) => seen.push(t.mode));
    page.send({ type: SHELL_SYNC_CONFIG, theme: { mode: 'light', vars: { '--tq-bg': '#fff', '--tq-fg': '#111' } } });
    page.send({ type: SHELL_THEME, theme: { mode: 'dark', vars: { '--tq-bg': '#000' } } });
    expect(root(page).style.colorScheme).toBe('dark');
    expect(root(page).classList.contains('dark')).toBe(true);
    expect(root(page).style.getPropertyValue('--tq-bg')).toBe('#000');
    expect(root(page).style.getPropertyValue('--tq-fg')).toBe('#111');
    page.send({ type: SHELL_THEME, theme: { mode: 'light' } });
    expect(tq.theme).toEqual({ mode: 'light', vars: { '--tq-bg': '#000' } });
    page.send({ type: SHELL_THEME, theme: { mode: 'dark' } });
    expect(tq.theme).toEqual({ mode: 'dark', vars: { '--tq-bg': '#000' } });
    expect(seen).toEqual(['light', 'dark', 'light', 'dark']);
  });

  it('hands every listener the same state, which none can change', () => {
    const { tq, page } = start();
    const seen: unknown[] = [];
    tq.on('theme-changed', (t: { vars: Record<string, string> }) => {
      t.vars['--tq-bg'] = 'hacked';
    });
    tq.on('theme-changed', (t: { vars: Record<string, string> }) => seen.push(t.vars['--tq-bg']));
    page.send({ type: SHELL_THEME, theme: { mode: 'dark', vars: { '--tq-bg': '#000' } } });
    expect(seen).toEqual(['#000']);
    expect(tq.theme.vars['--tq-bg']).toBe('#000');
  });

  it.each([
    ['a mode neither light nor dark', { type: SHELL_THEME, theme: { mode: 'sepia', vars: { '--tq-bg': 'red' } } }, makePage().parent],
    ['no theme', { type: SHELL_THEME }, null],
    ['a theme from another window', { type: SHELL_THEME, theme: { mode: 'dark', vars: {} } }, { postMessage() {} }],
  ])('ignores %s', (_name, message, source) => {
    const { tq, page } = start();
    page.send(message, source ?? page.parent);
    expect(tq.theme).toEqual({ mode: 'light', vars: {} });
    expect(root(page).classList.contains('dark')).toBe(false);
  });
});

describe('chrome', () => {
  it('starts with no fleuron, applies a fleuron and null, and ignores malformed chrome', () => {
    const { tq, page } = start();
    const style = page.win.document.documentElement.style;
    const seen: unknown[] = [];
    tq.shell.onChrome((c) => seen.push(c));
    expect(seen).toEqual([{ fleuron: null }]);
    expect(style.getPropertyValue('--tq-fleuron-size')).toBe('0px');
    page.send({ type: SHELL_CHROME, chrome: { fleuron: { size: 40, inset: { right: 12, bottom: 8 } } } });
    expect([
      style.getPropertyValue('--tq-fleuron-size'),
      style.getPropertyValue('--tq-fleuron-right'),
      style.getPropertyValue('--tq-fleuron-bottom'),
    ]).toEqual(['40px', '12px', '8px']);
    for (const bad of [{}, { fleuron: { size: 1 } }, { fleuron: { size: NaN, inset: { right: 1, bottom: 1 } } }, 'x']) {
      page.send({ type: SHELL_CHROME, chrome: bad });
    }
    expect(tq.shell.chrome).toEqual({ fleuron: { size: 40, inset: { right: 12, bottom: 8 } } });
    page.send({ type: SHELL_CHROME, chrome: { fleuron: null } });
    expect(style.getPropertyValue('--tq-fleuron-right')).toBe('0px');
    expect(seen).toHaveLength(3);
  });

  it.each([
    ['finite values only', { right: 10, bottom: Infinity, extra: 1 }, { right: 10 }],
    ['both', { right: 1, bottom: 2 }, { right: 1, bottom: 2 }],
    ['not an object', 5, null],
    ['nothing', undefined, null],
  ])('nudges with %s', (_name, arg, inset) => {
    const { tq, page } = start();
    tq.shell.nudge(arg);
    expect(page.parent.ofType('tq-shell-nudge')).toEqual([{ type: 'tq-shell-nudge', inset }]);
  });

  it('asks the shell to open its sheet', () => {
    const { tq, page } = start();
    tq.shell.open();
    expect(page.parent.ofType('tq-shell-open')).toHaveLength(1);
  });
});

describe('links', () => {
  const html =
    '<!doctype html><html><head></head><body>' +
    '<a id="ext" href="https://example.org/x">out</a>' +
    '<a id="same" href="/page">in</a>' +
    '<a id="mail" href="mailto:a@b.c"><span id="inner">mail</span></a>' +
    '<a id="dl" href="https://example.org/f" download>dl</a>' +
    '<a id="nohref">none</a>' +
    '</body></html>';

  function click(page: TestPage, id: string, init: MouseEventInit = {}) {
    const event = new page.dom.window.MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    page.win.document.getElementById(id)!.dispatchEvent(event);
    return event;
  }

  it.each([
    ['an external link', 'ext', {}, 'https://example.org/x'],
    ['a mail link, clicked on an element inside it', 'inner', {}, 'mailto:a@b.c'],
    ['a same-origin link', 'same', {}, null],
    ['a link with download', 'dl', {}, null],
    ['an anchor without href', 'nohref', {}, null],
    ['an external link with control held', 'ext', { ctrlKey: true }, null],
    ['an external link with the middle button', 'ext', { button: 1 }, null],
  ])('%s', (_name, id, init, opened) => {
    const { page } = start(makePage({ html }));
    const event = click(page, id, init);
    const sent = page.parent.ofType('tq-open-external');
    if (opened === null) {
      expect(sent).toEqual([]);
      expect(event.defaultPrevented).toBe(false);
    } else {
      expect(sent).toEqual([{ type: 'tq-open-external', url: opened }]);
      expect(event.defaultPrevented).toBe(true);
    }
  });

  it('warns the developer of a link asked for without the person acting in the page, which the shell will not open', () => {
    const page = makePage({ html });
    const activation = { isActive: false };
    Object.defineProperty(page.win.navigator, 'userActivation', { value: activation, configurable: true });
    const { tq, lines } = start(page);
    tq.openExternal('https://example.org/on-load');
    expect(lines).toContainEqual(['warn', '[tq] https://example.org/on-load will not open: apps open links only when the person clicks, one link per click.']);
    activation.isActive = true; // a click
    const before = lines.length;
    click(page, 'ext');
    expect(lines.slice(before)).toEqual([]);
    expect(page.parent.ofType('tq-open-external').map((m) => m.url)).toEqual(['https://example.org/on-load', 'https://example.org/x']);
  });

  it('leaves a click someone already cancelled', () => {
    const { page } = start(makePage({ html }));
    page.win.document.getElementById('ext')!.addEventListener('click', (e) => e.preventDefault());
    click(page, 'ext');
    expect(page.parent.ofType('tq-open-external')).toEqual([]);
  });

  it('hands external window.open calls to the shell and passes the rest on', () => {
    const page = makePage();
    const inner = vi.fn(() => null);
    page.win.open = inner as never;
    start(page);
    expect(page.win.open('https://example.org/a', '_blank')).toBeNull();
    page.win.open('/local', '_self');
    page.win.open('');
    expect(page.parent.ofType('tq-open-external')).toEqual([{ type: 'tq-open-external', url: 'https://example.org/a' }]);
    expect(inner.mock.calls.map((c) => (c as unknown[])[0])).toEqual(['/local', '']);
  });

  it.each([
    ['javascript:', 'javascript:alert(1)'],
    ['file:', 'file:///etc/passwd'],
    ['a control character', 'https://example.org/\n'],
  ])('openExternal refuses a %s URL with the warning', (_name, url) => {
    const { tq, page, lines } = start();
    tq.openExternal(url);
    expect(page.parent.ofType('tq-open-external')).toEqual([]);
    expect(lines).toContainEqual(['warn', `[tq] refused to open ${url}: apps can open http, https and mailto links only.`]);
  });

  it('outside a frame opens a new tab without opener, or refuses', () => {
    const page = makePage({ embedded: false });
    const open = vi.fn(() => null);
    page.win.open = open as never;
    const { tq, lines } = start(page);
    tq.openExternal('https://example.org/');
    tq.openExternal('javascript:void 0');
    expect(open.mock.calls).toEqual([['https://example.org/', '_blank', 'noopener,noreferrer']]);
    expect(lines).toContainEqual(['warn', '[tq] refused to open javascript:void 0']);
  });
});

describe('location through tq', () => {
  it('relays the shell\'s location to listeners and coalesces the app\'s replaces', async () => {
    const { tq, page } = start();
    page.send({ type: SHELL_LOCATION, path: '/deep/link' });
    const seen: string[] = [];
    tq.onLocation((p) => seen.push(p));
    expect(seen).toEqual(['/deep/link']);
    tq.setLocation('/a');
    tq.setLocation('/b');
    tq.setLocation('/c');
    await vi.advanceTimersByTimeAsync(200);
    expect(page.parent.ofType('tq-location')).toEqual([{ type: 'tq-location', path: '/c', push: false }]);
  });
});

describe('files through tq', () => {
  async function connected(grants?: unknown[]) {
    const page = makePage();
    const shell = new FakeShell(page, grants ? { grants: grants as never } : {});
    const { tq } = start(page);
    await until(tq.ready);
    return { page, shell, tq };
  }

  it('lists the data folder with app paths, a picture as a blob before its kind is known', async () => {
    const { shell, tq } = await connected();
    shell.put('_tqApps/notes/data/a.txt', 'aaa');
    shell.put('_tqApps/notes/data/pic.png', '', { sizeBytes: 10 });
    shell.put('_tqApps/notes/data/bin', '', { kind: 'blob', sizeBytes: 4 });
    shell.put('docs/shared.md', 'shared');
    await vi.advanceTimersByTimeAsync(5);
    const list = await tq.listFiles();
    expect(list.sort((a, b) => a.path.localeCompare(b.path))).toEqual([
      { path: 'a.txt', sizeBytes: 3, kind: 'file' },
      { path: 'bin', sizeBytes: 4, kind: 'blob' },
      { path: 'pic.png', sizeBytes: 10, kind: 'blob' },
    ]);
    expect(tq.files().sort()).toEqual(['a.txt', 'bin', 'pic.png']);
    expect(tq.fileMeta('bin')).toEqual({ sizeBytes: 4, version: 1, kind: 'blob' });
  });

  it('watches the data folder\'s paths with the folder known at the call', async () => {
    const { shell, tq } = await connected();
    const lists: string[][] = [];
    tq.watchFiles((paths) => lists.push(paths));
    shell.put('_tqApps/notes/data/one.txt', '1');
    shell.put('elsewhere.txt', 'x');
    await vi.advanceTimersByTimeAsync(5);
    // Each change of the workspace's list calls back, with the data folder's paths only.
    expect(lists).toEqual([['one.txt'], ['one.txt']]);
  });

  it('watches a file\'s text, delivering at once and on every change of the text', async () => {
    const { shell, tq } = await connected();
    shell.put('_tqApps/notes/data/w.txt', 'v1');
    const seen: string[] = [];
    const stop = tq.watch('w.txt', (t) => seen.push(t));
    await vi.advanceTimersByTimeAsync(5);
    shell.file('_tqApps/notes/data/w.txt').getText('content').insert(2, '+');
    await vi.advanceTimersByTimeAsync(5);
    stop();
    shell.file('_tqApps/notes/data/w.txt').getText('content').insert(0, 'late ');
    await vi.advanceTimersByTimeAsync(5);
    expect(seen).toEqual(['', 'v1', 'v1+']);
  });

  it('lists the Shared Files the grants allow, for reading only', async () => {
    const { shell, tq } = await connected();
    shell.put('docs/a.md', 'a');
    shell.put('photo.jpg', '', { sizeBytes: 3 });
    shell.put('_tqApps/other/data/x.txt', 'x');
    shell.put('_tq/settings.json', '{}');
    await vi.advanceTimersByTimeAsync(5);
    expect(tq.grantedFiles().sort((a, b) => a.path.localeCompare(b.path))).toEqual([
      { path: 'docs/a.md', sizeBytes: 1, kind: 'file', mode: 'read' },
      { path: 'photo.jpg', sizeBytes: 3, kind: 'blob', mode: 'read' },
    ]);
  });

  it('lists nothing without grants', async () => {
    const { shell, tq } = await connected([]);
    shell.put('docs/a.md', 'a');
    await vi.advanceTimersByTimeAsync(5);
    expect(tq.grantedFiles()).toEqual([]);
  });

  it('reads a Shared File through tq.granted and refuses the rest with the grant text', async () => {
    const { shell, tq } = await connected();
    shell.put('docs/a.md', 'shared text');
    await vi.advanceTimersByTimeAsync(5);
    expect(await until(tq.granted.readFile('docs/a.md'))).toBe('shared text');
    const refused = (path: string) => `tq.granted: "${path}" is not granted to this app`;
    await expect(tq.granted.writeFile('docs/a.md', 'x')).rejects.toThrow(refused('docs/a.md'));
    await expect(tq.granted.deleteFile('docs/a.md')).rejects.toThrow(refused('docs/a.md'));
    await expect(tq.granted.writeBlob('p.png', new Uint8Array(1))).rejects.toThrow(refused('p.png'));
    await expect(tq.granted.readFile('_tqApps/notes/data/n.txt')).rejects.toThrow(refused('_tqApps/notes/data/n.txt'));
    expect(() => tq.granted.subscribeFile('_tqApps/other/data/x')).toThrow(refused('_tqApps/other/data/x'));
    expect(() => tq.granted.watch('_tq/settings.json', () => {})).toThrow(refused('_tq/settings.json'));
    expect(shell.text('docs/a.md')).toBe('shared text');
  });
});
