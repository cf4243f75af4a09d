// @vitest-environment jsdom
import { EditorView } from '@codemirror/view';
import { act, useState } from 'react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { describe, expect, it, vi } from 'vitest';
import { sha256Hex } from '../../shared/crypto.ts';
import { appRecordPath, type AppRecord } from '../../shared/app-install.ts';
import { diffDraft } from '../../shared/draft-assets.ts';
import { decodeUtf8, encodeUtf8 } from '../../shared/single-file.ts';
import { renderedPerTest } from '../test-utils/react-host.ts';
import { WorkspaceFilesContext } from '../workspace/context.tsx';
import { AppBuildPage } from './AppBuildPage.tsx';
import {
  checkVersionText,
  diffCountText,
  diffRows,
  draftSignature,
  newHostsHeadline,
  openCardShown,
  readOutcome,
  saveButtonLabel,
  withManifestLook,
} from './build-model.ts';
import { DraftDiffList, SaveVersionDialog } from './SaveVersionDialog.tsx';
import { testWorkspace, until, type TestWorkspace } from './test-workspace.ts';

const dom = renderedPerTest();
const text = () => dom.host!.textContent ?? '';
const settle = (ms = 0) =>
  act(async () => {
    for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, ms));
  });
const button = (label: string) => [...dom.host!.querySelectorAll('button')].find((b) => b.textContent!.trim() === label) as HTMLButtonElement | undefined;

function rec(versions: AppRecord['versions'], extra: Partial<AppRecord> = {}): AppRecord {
  return { name: 'notes', displayName: 'Notes', version: '0.0.1', source: '', installedAt: '2026-01-01T00:00:00Z', versions, ...extra } as AppRecord;
}

describe('draft read rules', () => {
  it.each<[boolean, number, string]>([
    [true, 0, 'install'],
    [true, 4, 'install'],
    [false, 0, 'retry'],
    [false, 3, 'retry'],
    [false, 4, 'give-up'],
  ])('all read %s at attempt %i: %s', (all, attempt, outcome) => {
    expect(readOutcome(all, attempt)).toBe(outcome);
  });

  it('the signature lists the draft sorted by path, and is empty without one', () => {
    expect(draftSignature(rec({ draft: { files: { 'b.js': 'h2', 'a.html': 'h1' }, installedAt: 'x', source: '' } }))).toBe('a.html:h1|b.js:h2');
    expect(draftSignature(rec({ '0.0.1': { files: { a: 'h' }, installedAt: 'x', source: '' } }))).toBe('');
  });

  it.each<[string, Parameters<typeof openCardShown>[0], boolean]>([
    ['no record', { hasRecord: false, hasDraft: false, dataFiles: 0, draftDataFiles: 0, skippedCopy: false }, false],
    ['no draft', { hasRecord: true, hasDraft: false, dataFiles: 0, draftDataFiles: 0, skippedCopy: false }, true],
    ['a draft, no data', { hasRecord: true, hasDraft: true, dataFiles: 0, draftDataFiles: 0, skippedCopy: false }, false],
    ['a draft, data not copied yet', { hasRecord: true, hasDraft: true, dataFiles: 3, draftDataFiles: 0, skippedCopy: false }, true],
    ['a draft with its copy', { hasRecord: true, hasDraft: true, dataFiles: 3, draftDataFiles: 3, skippedCopy: false }, false],
    ['a draft opened without a copy', { hasRecord: true, hasDraft: true, dataFiles: 3, draftDataFiles: 0, skippedCopy: true }, false],
  ])('open card: %s', (_n, o, shown) => {
    expect(openCardShown(o)).toBe(shown);
  });
});

describe('the save dialog rules', () => {
  const saved = rec({ '1.2.0': { files: { a: 'h' }, installedAt: 'x', source: '' }, draft: { files: { a: 'h' }, installedAt: 'x', source: '' } });
  it.each<[string, string, boolean, string]>([
    ['1.2.1', '', true, 'Save v1.2.1'],
    ['1.2', 'A version is a semver, like 1.2.0. “1.2” is not one.', false, 'Save v…'],
    ['', 'A version is a semver, like 1.2.0. “nothing” is not one.', false, 'Save v…'],
    ['1.2.0', "v1.2.0 is not newer than v1.2.0, and a saved version's bytes never change, so the number has to move forward.", false, 'Save v1.2.0'],
    ['1.1.9', "v1.1.9 is not newer than v1.2.0, and a saved version's bytes never change, so the number has to move forward.", false, 'Save v1.1.9'],
    ['1.2.0-beta', "v1.2.0-beta is not newer than v1.2.0, and a saved version's bytes never change, so the number has to move forward.", false, 'Save v1.2.0-beta'],
    ['2.0.0-rc.1', '', true, 'Save v2.0.0-rc.1'],
  ])('%j', (t, message, ok, label) => {
    const c = checkVersionText(t, saved);
    expect(c.message).toBe(message);
    expect(c.valid && !c.notNewer).toBe(ok);
    expect(saveButtonLabel(false, t, c.valid)).toBe(label);
  });

  it('any version is newer than none', () => {
    expect(checkVersionText('0.0.1', rec({ draft: { files: { a: 'h' }, installedAt: 'x', source: '' } })).message).toBe('');
  });

  it.each<[number, number, number, number, string]>([
    [1, 0, 0, 0, '1 file differs'],
    [2, 1, 0, 4, '3 files differ, 4 the same'],
    [0, 0, 0, 2, '2 the same'],
  ])('%i added %i changed %i removed %i same: %j', (a, c, r, u, out) => {
    const p = (n: number, k: string) => Array.from({ length: n }, (_, i) => k + i);
    expect(diffCountText({ added: p(a, 'a'), changed: p(c, 'c'), removed: p(r, 'r'), unchanged: u })).toBe(out);
  });

  it('the difference list shows removed, added, changed, at most 12 rows', () => {
    const p = (n: number, k: string) => Array.from({ length: n }, (_, i) => k + i);
    const { rows, more } = diffRows({ removed: p(2, 'r'), added: p(5, 'a'), changed: p(7, 'c') });
    expect(rows.map((r) => r.kind)).toEqual([...Array(2).fill('removed'), ...Array(5).fill('added'), ...Array(5).fill('changed')]);
    expect(more).toBe(2);
    dom.render(<DraftDiffList diff={{ against: '1.0.0', added: p(5, 'a'), changed: p(7, 'c'), removed: p(2, 'r'), unchanged: 0, newHosts: [], droppedHosts: [] }} />);
    expect(dom.host!.querySelectorAll('[data-diff]')).toHaveLength(12);
    expect(text()).toContain('…and 2 more');
  });

  it.each([
    [1, 'This version asks to reach 1 new host.'],
    [2, 'This version asks to reach 2 new hosts.'],
  ])('%i new hosts', (n, out) => {
    expect(newHostsHeadline(n)).toBe(out);
  });

  it('the dialog names the new host, validates typing, and saves the chosen text', () => {
    const r = rec({
      '1.2.0': { files: { a: 'h' }, installedAt: 'x', source: '' },
      draft: { files: { a: 'h2' }, installedAt: 'x', source: '', hosts: ['https://api.example.com'] },
    });
    const onSave = vi.fn();
    dom.render(<SaveVersionDialog record={r} label="Notes" busy={false} error="" onSave={onSave} onCancel={() => {}} />);
    const box = dom.host!.querySelector('[data-hosts-box]')!;
    expect(box.textContent).toContain('This version asks to reach 1 new host.');
    expect(box.querySelector('code')!.textContent).toBe('https://api.example.com');
    expect(text()).toContain('Freezes the draft on top of v1.2.0.');
    expect(text()).toContain('1 file differs');
    const input = dom.host!.querySelector('input')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, '1.2');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(button('Save v…')!.disabled).toBe(true);
    act(() => button('v1.3.0a feature')!.click());
    expect(button('v1.3.0a feature')!.getAttribute('aria-pressed')).toBe('true');
    act(() => button('Save v1.3.0')!.click());
    expect(onSave).toHaveBeenCalledWith('1.3.0');
  });
});

describe('a picked icon goes into the manifest', () => {
  it.each<[string, Record<string, string>, string, (out: Record<string, string>) => unknown]>([
    ['tq.json', { 'tq.json': '{"name":"notes","color":"red"}' }, 'tq.json', (o) => JSON.parse(o['tq.json'])],
    [
      'the inline manifest',
      { 'index.html': '<html><head><script type="application/tq+json">{"name":"notes","color":"red"}</script></head></html>' },
      'index.html',
      (o) => JSON.parse(/<script type="application\/tq\+json">([\s\S]*?)<\/script>/.exec(o['index.html'])![1]),
    ],
  ])('%s', (_n, files, _path, read) => {
    const copy = Object.fromEntries(Object.entries(files).map(([k, v]) => [k, encodeUtf8(v)]));
    const withIcon = withManifestLook(copy, { icon: { kind: 'lucide', value: 'star' } })!;
    const decoded = (w: Record<string, Uint8Array>) => Object.fromEntries(Object.entries(w).map(([k, v]) => [k, decodeUtf8(v)]));
    expect(read(decoded(withIcon))).toEqual({ name: 'notes', color: 'red', icon: { kind: 'lucide', value: 'star' } });
    expect(read(decoded(withManifestLook(withIcon, { color: null })!))).toEqual({ name: 'notes', icon: { kind: 'lucide', value: 'star' } });
  });

  it('a copy without a manifest cannot carry one', () => {
    expect(withManifestLook({ 'app.js': encodeUtf8('x') }, { icon: null })).toBeNull();
  });
});

// ---- the page ------------------------------------------------------------------------------

const INDEX = '<html><head><script type="application/tq+json">{"name":"notes","version":"0.0.1"}</script></head><body>hi</body></html>';

async function seed(ws: TestWorkspace, opts: { draft?: Record<string, string>; saved?: Record<string, string>; data?: Record<string, number> } = {}) {
  const versions: AppRecord['versions'] = {};
  for (const [key, files] of [['0.0.1', opts.saved], ['draft', opts.draft]] as const) {
    if (!files) continue;
    const hashes: Record<string, string> = {};
    for (const [p, body] of Object.entries(files)) {
      ws.putBlob(`_tqApps/notes/code/${key}/${p}`, body);
      hashes[p] = await sha256Hex(encodeUtf8(body));
    }
    versions[key] = { files: hashes, installedAt: '2026-01-01T00:00:00Z', source: '' };
  }
  for (const [p, size] of Object.entries(opts.data ?? {})) ws.putBlob('_tqApps/notes/data/' + p, new Uint8Array(size));
  ws.putText(appRecordPath('notes'), JSON.stringify(rec(versions, { version: opts.saved ? '0.0.1' : 'draft' }), null, 2));
}

let runs = 0;
function RunProbe({ appName }: { appName: string }) {
  const [n] = useState(() => ++runs);
  return <span data-run={appName}>{'run ' + n}</span>;
}

function Where() {
  return <span data-where>{useLocation().pathname}</span>;
}

function renderBuild(ws: TestWorkspace) {
  dom.render(
    <MemoryRouter initialEntries={['/w/w1/apps/notes/build']}>
      <WorkspaceFilesContext.Provider value={ws.files}>
        <Routes>
          <Route path="/w/w1/apps/notes/build" element={<AppBuildPage workspace={{ id: 'w1', name: 'Home' }} hub={ws.hub} appName="notes" writeClipboard={null} Runner={RunProbe} />} />
          <Route path="*" element={<Where />} />
        </Routes>
      </WorkspaceFilesContext.Provider>
    </MemoryRouter>,
  );
}

const record = (ws: TestWorkspace) => JSON.parse(ws.hub.subscribeFile(appRecordPath('notes')).toString()) as AppRecord;

describe('AppBuildPage', () => {
  it('an empty draft opens straight on the panes, with nothing to save', async () => {
    const ws = testWorkspace();
    await seed(ws, { draft: {} });
    renderBuild(ws);
    await settle();
    expect(text()).toContain('Nothing in the draft yet.');
    expect(text()).toContain('Save something into the draft and it runs here.');
    expect(button('Save version…')!.disabled).toBe(true);
    expect(button('Discard')).toBeUndefined();
  });

  it('saved versions without a draft: the start card, then the draft opens on index.html', async () => {
    const ws = testWorkspace();
    await seed(ws, { saved: { 'index.html': INDEX, 'app.js': 'x()' } });
    renderBuild(ws);
    await settle();
    expect(text()).toContain('Start a draft of Notes');
    expect(text()).toContain('A new one starts from v0.0.1');
    await act(async () => button('Start a draft')!.click());
    await until(() => !!dom.host!.querySelector('[data-code-path]'), 'the editor on the new draft');
    expect(Object.keys(record(ws).versions.draft.files).sort()).toEqual(['app.js', 'index.html']);
    expect(dom.host!.querySelector('[data-code-path]')!.getAttribute('data-code-path')).toBe('index.html');
  });

  it.each<[string, boolean, boolean, number]>([
    ['30 MiB of data', false, true, 30],
    ['20 MiB of data', true, false, 20],
  ])('%s: the copy box starts checked %s, warning %s', async (_n, checked, warning, mib) => {
    const ws = testWorkspace();
    await seed(ws, { saved: { 'index.html': INDEX }, data: { 'big.bin': mib * 1024 * 1024 } });
    renderBuild(ws);
    await settle();
    const box = dom.host!.querySelector('[data-open-card] input[type=checkbox]') as HTMLInputElement;
    expect(box.checked).toBe(checked);
    expect(!!dom.host!.querySelector('[data-copy-warning]')).toBe(warning);
    expect(text()).toContain(`Give the draft a copy of Notes’s data (1 file, `);
  });

  it('files that never arrive: five reads 400 ms apart, then the page says so and saving stays off', async () => {
    vi.useFakeTimers();
    try {
      const ws = testWorkspace();
      await seed(ws, { saved: { 'index.html': INDEX }, draft: { 'index.html': INDEX, 'app.js': 'x' } });
      ws.missing.add('_tqApps/notes/code/draft/app.js');
      const reads = vi.spyOn(ws.files, 'readBlob');
      renderBuild(ws);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(text()).toContain('Reading the draft’s files…');
      for (let i = 0; i < 4; i++) {
        await act(async () => {
          await vi.advanceTimersByTimeAsync(400);
        });
      }
      expect(reads.mock.calls.filter(([p]) => p.endsWith('/app.js'))).toHaveLength(5);
      expect(text()).toContain('The draft’s files haven’t reached this device yet.');
      expect(button('Save version…')!.disabled).toBe(true);
      expect(button('Save')!.disabled).toBe(true);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2000);
      });
      expect(reads.mock.calls.filter(([p]) => p.endsWith('/app.js'))).toHaveLength(5);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a file that arrives on the third read is read, and the editor opens', async () => {
    const ws = testWorkspace();
    await seed(ws, { saved: { 'index.html': INDEX }, draft: { 'index.html': INDEX, 'app.js': 'x' } });
    ws.missing.add('_tqApps/notes/code/draft/app.js');
    vi.useFakeTimers();
    try {
      renderBuild(ws);
      const tick = (ms: number) => act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
      });
      await tick(0);
      await tick(400);
      ws.missing.clear();
      await tick(400);
    } finally {
      vi.useRealTimers();
    }
    expect(dom.host!.querySelectorAll('[data-file]')).toHaveLength(2);
    expect(text()).not.toContain('haven’t reached');
  });

  it('edits, Ctrl+S pushes them; a remote push while editing shows the conflict; Take theirs shows the pushed files', async () => {
    const ws = testWorkspace();
    await seed(ws, { saved: { 'index.html': INDEX }, draft: { 'index.html': INDEX } });
    renderBuild(ws);
    await settle();
    const cm = () => EditorView.findFromDOM(dom.host!.querySelector('.cm-editor') as HTMLElement)!;
    const runBefore = dom.host!.querySelector('[data-run]')!.textContent;
    act(() => cm().dispatch({ changes: { from: 0, insert: '<!-- mine -->' } }));
    expect(text()).toContain('unsaved');
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true }));
    });
    await until(() => !text().includes('unsaved') && dom.host!.querySelector('[data-run]')!.textContent !== runBefore, 'the push and the restarted draft');
    expect(decodeUtf8(ws.blobs.get('_tqApps/notes/code/draft/index.html')!)).toMatch(/^<!-- mine -->/);
    // The running draft starts afresh after the write.
    expect(dom.host!.querySelector('[data-run]')!.textContent).not.toBe(runBefore);
    expect(text()).not.toContain('unsaved');

    act(() => cm().dispatch({ changes: { from: 0, insert: 'A' } }));
    // Another device pushes a new draft.
    const theirs = INDEX.replace('hi', 'theirs');
    ws.putBlob('_tqApps/notes/code/draft/index.html', theirs);
    const r = record(ws);
    r.versions.draft.files = { 'index.html': await sha256Hex(encodeUtf8(theirs)) };
    await act(async () => ws.putText(appRecordPath('notes'), JSON.stringify(r, null, 2)));
    await until(() => text().includes('Someone pushed'), 'the conflict notice');
    expect(text()).toContain('Someone pushed to this draft while you were editing.');
    expect(button('Keep mine')!.title).toBe('Saves YOUR files, replacing what was pushed');
    act(() => button('Take theirs')!.click());
    await until(() => !!dom.host!.querySelector('.cm-editor') && cm().state.doc.toString().includes('theirs'), 'the pushed files in the editor');
    expect(text()).not.toContain('Someone pushed');
    expect(cm().state.doc.toString()).toContain('theirs');
  });

  it('"Copy link" shows the link icon; while a draft push runs, the open save dialog cannot save a version', async () => {
    const ws = testWorkspace();
    await seed(ws, { saved: { 'index.html': INDEX }, draft: { 'index.html': INDEX } });
    renderBuild(ws);
    await settle();
    expect(button('Copy link')!.querySelector('svg')!.getAttribute('class')).toMatch(/\blucide-link\b(?!-)/);
    const cm = () => EditorView.findFromDOM(dom.host!.querySelector('.cm-editor') as HTMLElement)!;
    act(() => cm().dispatch({ changes: { from: 0, insert: '<!-- mine -->' } }));
    act(() => button('Save version…')!.click());
    expect(button('Save v0.0.2')!.disabled).toBe(false);
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    const write = ws.files.writeBlob.bind(ws.files);
    vi.spyOn(ws.files, 'writeBlob').mockImplementation(async (...a: Parameters<typeof write>) => {
      await held;
      return write(...a);
    });
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true }));
    });
    const dialogSave = () => [...dom.host!.querySelectorAll('[role=dialog] button')].at(-1) as HTMLButtonElement;
    expect([dialogSave().textContent, dialogSave().disabled]).toEqual(['Saving…', true]);
    await act(async () => release());
    await until(() => !text().includes('unsaved'), 'the push');
    expect(button('Save v0.0.2')!.disabled).toBe(false);
  });

  it('saving a version goes to the app page; a failed one keeps the dialog open with its message', async () => {
    const ws = testWorkspace();
    await seed(ws, { saved: { 'index.html': INDEX }, draft: { 'index.html': INDEX.replace('hi', 'v2') } });
    renderBuild(ws);
    await settle();
    act(() => button('Save version…')!.click());
    ws.missing.add('_tqApps/notes/code/draft/index.html');
    await act(async () => button('Save v0.0.2')!.click());
    await until(() => !!dom.host!.querySelector('[role=dialog] [role=alert]'), 'the dialog error');
    expect(dom.host!.querySelector('[role=dialog] [role=alert]')!.textContent).toBe("The draft's index.html is missing; nothing was saved.");
    ws.missing.clear();
    await act(async () => button('Save v0.0.2')!.click());
    await until(() => !!dom.host!.querySelector('[data-where]'), 'the app page');
    expect(dom.host!.querySelector('[data-where]')!.textContent).toBe('/w/w1/apps/notes');
    expect(Object.keys(record(ws).versions).sort()).toEqual(['0.0.1', '0.0.2']);
  });

  it('an unknown app shows loading, then the missing box once settled and 8 s have passed', async () => {
    vi.useFakeTimers();
    try {
      const ws = testWorkspace();
      renderBuild(ws);
      expect(text()).toContain('Loading…');
      await act(async () => ws.putText('other.md', 'x'));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(7000);
      });
      expect(text()).toContain('Loading…');
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1100);
      });
      expect(text()).toContain('No app called notes in Home.');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('diffDraft meets the dialog', () => {
  it('a draft with a new host and a changed file', async () => {
    const r = rec({
      '1.0.0': { files: { a: 'h1', b: 'h2' }, installedAt: 'x', source: '', hosts: ['https://old.example'] },
      draft: { files: { a: 'h1', b: 'hX' }, installedAt: 'x', source: '', hosts: ['https://new.example'] },
    });
    const d = diffDraft(r);
    expect([d.changed, d.unchanged, d.newHosts, d.droppedHosts]).toEqual([['b'], 1, ['https://new.example'], ['https://old.example']]);
    dom.render(<SaveVersionDialog record={r} label="Notes" busy={false} error="" onSave={() => {}} onCancel={() => {}} />);
    expect(text()).toContain('It no longer asks for https://old.example, so the sandbox narrows.');
  });
});
