// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { appRecordPath } from '../../shared/app-install.ts';
import { renderedPerTest } from '../test-utils/react-host.ts';
import { testWorkspace } from '../studio/test-workspace.ts';
import { isAppMissing, useInstalledApps, type InstalledApps } from './installed-apps.ts';

const dom = renderedPerTest();
const H = 'b'.repeat(64);
const record = (name: string, extra: Record<string, unknown> = {}) =>
  JSON.stringify({ name, version: '1.0.0', source: '', installedAt: 'x', versions: { '1.0.0': { files: { 'index.html': H }, installedAt: 'x', source: '' } }, ...extra });

describe('useInstalledApps', () => {
  it('keeps its list and map while their content stays, and replaces both when a record changes', async () => {
    const ws = testWorkspace();
    ws.putText(appRecordPath('notes'), record('notes'));
    const seen: InstalledApps[] = [];
    function Probe() {
      seen.push(useInstalledApps(ws.hub));
      return null;
    }
    dom.render(<Probe />);
    const first = seen.at(-1)!;
    expect(first.apps.map((a) => a.name)).toEqual(['notes']);
    await act(async () => ws.putText('plan.md', 'unrelated'));
    const second = seen.at(-1)!;
    expect(second.apps).toBe(first.apps);
    expect(second.records).toBe(first.records);
    await act(async () => ws.putText('plan.md', 'still unrelated'));
    expect(seen.at(-1)!.apps).toBe(first.apps);
    await act(async () => ws.putText(appRecordPath('notes'), record('notes', { color: 'blue' })));
    const third = seen.at(-1)!;
    expect(third.apps).not.toBe(first.apps);
    expect(third.records.get('notes')!.color).toBe('blue');
  });
});

describe('settling', () => {
  it.each<[string, boolean, boolean]>([
    ['a document that already lists files is settled at once', true, true],
    ['an empty document settles with its first change', false, false],
  ])('%s', async (_n, seeded, atOnce) => {
    const ws = testWorkspace();
    if (seeded) ws.putText('plan.md', 'x');
    let last: InstalledApps | null = null;
    function Probe() {
      last = useInstalledApps(ws.hub);
      return null;
    }
    dom.render(<Probe />);
    expect(last!.settled).toBe(atOnce);
    await act(async () => ws.putText('other.md', 'y'));
    expect(last!.settled).toBe(true);
  });
});

describe('isAppMissing', () => {
  const base = { hasRecord: false, recordExists: false, settled: true, delayPassed: true };
  it.each<[string, Partial<typeof base>, boolean]>([
    ['everything says so', {}, true],
    ['a record parses', { hasRecord: true }, false],
    ['the record path exists but its text has not arrived', { recordExists: true }, false],
    ['not settled', { settled: false }, false],
    ['the delay has not passed', { delayPassed: false }, false],
  ])('%s', (_n, o, missing) => {
    expect(isAppMissing({ ...base, ...o })).toBe(missing);
  });
});
