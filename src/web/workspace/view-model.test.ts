import { describe, expect, it } from 'vitest';
import { isBinaryFormatPath, isReadOnlyAppPath } from './file-kinds.ts';
import {
  DECRYPT_BANNER,
  OFFLINE_BANNER,
  ROLLBACK_BANNER,
  SYNC_OFF_BANNER,
  choosePane,
  perChangeLimit,
  presenceBadges,
  presenceByPath,
  rejectedText,
  renamedPath,
  wantsText,
  missingText,
  workspaceBanners,
  type BannerInput,
  type PaneInput,
} from './view-model.ts';

const base: PaneInput = { hasOverride: false, files: [], textOpen: false, historyOpen: false, hasKeyContext: true, workspaceLoaded: true };

describe('content pane', () => {
  const files = [
    { path: '_tqApps/notes/code/app.js', sizeBytes: 1, kind: 'blob' as const },
    { path: '_tqApps/notes/code/logo.png', sizeBytes: 1, kind: 'blob' as const },
    { path: 'photo.svg', sizeBytes: 1 },
    { path: 'big.bin', sizeBytes: 1, kind: 'blob' as const },
    { path: 'a.md', sizeBytes: 1 },
  ];
  const rows: { name: string; input: Partial<PaneInput>; want: string }[] = [
    { name: 'override wins over everything', input: { hasOverride: true, isDocs: true }, want: 'override' },
    { name: 'blank without docs or settings', input: { isBlank: true }, want: 'empty' },
    { name: 'blank settings page', input: { isBlank: true, isSettings: true }, want: 'settings' },
    { name: 'docs', input: { isDocs: true, appName: 'x' }, want: 'docs' },
    { name: 'apps', input: { isApps: true }, want: 'apps' },
    { name: 'people', input: { isPeople: true }, want: 'people' },
    { name: 'shared files', input: { isShared: true }, want: 'shared' },
    { name: 'diagnostics', input: { isDiagnostics: true }, want: 'diagnostics' },
    { name: 'usage', input: { isUsage: true }, want: 'usage' },
    { name: 'encryption test without super admin', input: { isE2eeTest: true }, want: 'not-available' },
    { name: 'encryption test as super admin', input: { isE2eeTest: true, superAdmin: true }, want: 'e2ee-test' },
    { name: 'encryption verify as super admin', input: { isE2eeVerify: true, superAdmin: true }, want: 'e2ee-verify' },
    { name: 'an app', input: { appName: 'notes' }, want: 'app' },
    { name: 'an app whose version lists no files', input: { appName: 'notes', appNotBuilt: true }, want: 'app-not-built' },
    { name: 'app code blob', input: { files, selectedPath: '_tqApps/notes/code/app.js' }, want: 'app-code' },
    { name: 'app picture blob', input: { files, selectedPath: '_tqApps/notes/code/logo.png' }, want: 'blob' },
    { name: 'a blob entry', input: { files, selectedPath: 'big.bin' }, want: 'blob' },
    { name: 'svg stored as text goes to the media viewer', input: { files, selectedPath: 'photo.svg', textOpen: true }, want: 'media' },
    { name: 'text not open yet', input: { files, selectedPath: 'a.md' }, want: 'syncing' },
    { name: 'text open', input: { files, selectedPath: 'a.md', textOpen: true }, want: 'editor' },
    { name: 'history open with a key', input: { files, selectedPath: 'a.md', textOpen: true, historyOpen: true }, want: 'history' },
    { name: 'history open without a key', input: { files, selectedPath: 'a.md', textOpen: true, historyOpen: true, hasKeyContext: false }, want: 'editor' },
    { name: 'workspace document not loaded', input: { workspaceLoaded: false }, want: 'empty' },
    { name: 'home', input: {}, want: 'home' },
  ];
  it.each(rows)('$name', ({ input, want }) => expect(choosePane({ ...base, ...input })).toBe(want));

  const text: [string, boolean][] = [
    ['a.md', true],
    ['photo.svg', false],
    ['big.bin', false],
    ['_tqApps/notes/installed.json', true],
    ['_tqApps/notes/code/app.js', false],
  ];
  it.each(text)('text document wanted for %s: %s', (path, want) => expect(wantsText(path, files)).toBe(want));
});

describe('path kinds', () => {
  const rows: [string, boolean, boolean][] = [
    ['_tqApps/notes/installed.json', false, true],
    ['_tqApps/notes/code/1.0.0/index.html', false, true],
    ['_tqApps/notes/data/a.json', false, false],
    ['notes/installed.json', false, false],
    ['Photo.SVG', true, false],
    ['report.docx', true, false],
    ['Makefile', false, false],
  ];
  it.each(rows)('%s: binary format %s, read-only %s', (path, binary, ro) => {
    expect(isBinaryFormatPath(path)).toBe(binary);
    expect(isReadOnlyAppPath(path)).toBe(ro);
  });
});

describe('banners', () => {
  const quiet: BannerInput = {
    desktop: true, updateAvailable: false, updateDismissed: false, online: true, connected: true, syncDisabled: false,
    decryptFailed: false, rollbackDetected: false, submitRejected: false, submitRejectedReason: null, submitRejectedFile: null,
  };
  const rows: { name: string; input: Partial<BannerInput>; want: string[] }[] = [
    { name: 'nothing to say', input: {}, want: [] },
    { name: 'update available', input: { updateAvailable: true }, want: ['Update available'] },
    { name: 'update dismissed', input: { updateAvailable: true, updateDismissed: true }, want: [] },
    { name: 'offline and sync off: only offline', input: { online: false, connected: false, syncDisabled: true }, want: [OFFLINE_BANNER] },
    { name: 'sync turned off', input: { connected: false, syncDisabled: true }, want: [SYNC_OFF_BANNER] },
    { name: 'all problems in order', input: { updateAvailable: true, decryptFailed: true, rollbackDetected: true, missingChanges: true, submitRejected: true, submitRejectedReason: 3 }, want: ['Update available', DECRYPT_BANNER, ROLLBACK_BANNER, missingText(null), rejectedText(3, null)] },
    { name: 'changes missing from a named file', input: { missingChanges: true, missingChangesFile: 'notes/plan.md' }, want: [missingText('notes/plan.md')] },
  ];
  it.each(rows)('$name', ({ input, want }) => expect(workspaceBanners({ ...quiet, ...input }).map((b) => b.text)).toEqual(want));

  const rejected: [number | null, string | null, string][] = [
    [0, 'big.csv', '“big.csv” is too large to sync in one change (over the 16 MB per-change limit) and was not shared. It\'s still in your local copy; split it into smaller files.'],
    [0, null, 'A recent change was too large to sync in one change (over the 16 MB per-change limit) and was not shared. It\'s still in your local copy; split it into smaller files.'],
    [2, 'a.md', '“a.md” couldn\'t be saved to the server and was not shared. It\'s still in your local copy.'],
    [4, 'a.md', '“a.md” was not shared: this workspace has used all the storage the server allows. It\'s still in your local copy; delete files or ask the server\'s operator to raise the limit.'],
    [null, null, 'A recent change couldn\'t be saved to the server and was not shared. It\'s still in your local copy.'],
  ];
  it.each(rejected)('refused change reason %s file %s', (reason, file, want) => expect(rejectedText(reason, file)).toBe(want));

  it.each([
    ['notes/plan.md', 'Sync integrity warning: changes to “notes/plan.md” did not arrive from the server'],
    [null, 'Sync integrity warning: some changes did not arrive from the server'],
  ])('missing changes of %s', (file, start) => expect(missingText(file).startsWith(start)).toBe(true));

  it('limit text', () => {
    expect(perChangeLimit(16 * 1_048_576)).toBe('16 MB');
    expect(perChangeLimit(1.5 * 1_048_576)).toBe('1.5 MB');
  });
});

describe('presence', () => {
  const states: [number, Record<string, any>][] = [
    [1, { user: { name: 'me' }, activeFile: 'm:a' }],
    [2, { user: { name: 'ada lovelace', color: '#f00' }, activeFile: 'm:a' }],
    [3, { user: { email: 'bo@x.test' }, activeFile: 'm:a' }],
    [4, { user: {}, activeFile: 'm:b' }],
    [5, { user: { name: 'idle' } }],
    [6, { user: { name: 'gone' }, activeFile: 'm:unknown' }],
  ];
  const resolve = (m: string) => ({ 'm:a': 'a.md', 'm:b': 'b.md' } as Record<string, string>)[m] ?? null;

  it('groups peers by resolved path, without this client', () => {
    const map = presenceByPath(states, 1, resolve);
    expect([...map.keys()].sort()).toEqual(['a.md', 'b.md']);
    expect(map.get('a.md')!.map((p) => [p.name, p.color])).toEqual([['ada lovelace', '#f00'], ['bo@x.test', null]]);
  });

  const badges: { n: number; labels: number; more: string | null }[] = [
    { n: 2, labels: 2, more: null },
    { n: 3, labels: 3, more: null },
    { n: 5, labels: 3, more: '+2' },
  ];
  it.each(badges)('$n peers', ({ n, labels, more }) => {
    const peers = Array.from({ length: n }, (_, i) => ({ name: i === 0 ? '' : 'peer ' + i, clientId: i, image: null, color: null }));
    const b = presenceBadges(peers);
    expect(b.shown).toHaveLength(labels);
    expect(b.shown[0].label).toBe('?');
    if (n > 1) expect(b.shown[1].label).toBe('PE');
    expect(b.more).toBe(more);
  });
});

describe('rename target', () => {
  const rows: [string, string, string][] = [
    ['docs/a.md', 'b.md', 'docs/b.md'],
    ['a.md', 'b.md', 'b.md'],
    ['x/y/z.txt', 'w.txt', 'x/y/w.txt'],
  ];
  it.each(rows)('%s to %s is %s', (from, name, want) => expect(renamedPath(from, name)).toBe(want));
});
