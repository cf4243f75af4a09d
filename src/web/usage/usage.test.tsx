// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { renderedPerTest } from '../test-utils/react-host.ts';
import { formatBytes } from '../lib/api.ts';
import { UsagePage } from './UsagePage.tsx';
import { META_PREFIX, groupUsage, usageGroupLabel } from './usage.ts';

describe('usageGroupLabel', () => {
  it.each<[string, string, string | null, string]>([
    ['the workspace document by id', META_PREFIX + 'ws1', null, 'Workspace metadata'],
    ['the workspace document by path', 'x', META_PREFIX + 'ws1', 'Workspace metadata'],
    ['an id the index does not know', 'abcdef123456', null, 'Other / unmapped'],
    ['a file of an app', 'f1', '_tqApps/notes/data/a.json', 'App · notes'],
    ['a file of another app', 'f2', '_tqApps/todo/code/1.0.0/index.html', 'App · todo'],
    ['a file lying directly in the apps folder', 'f3', '_tqApps/readme.md', 'Workspace files'],
    ['a workspace file', 'f4', 'Shared/plan.md', 'Workspace files'],
  ])('%s', (_n, id, path, label) => {
    expect(usageGroupLabel(id, path)).toBe(label);
  });
});

describe('groupUsage', () => {
  const index = [
    { path: '_tqApps/notes/data/a.json', fileId: 'n1' },
    { path: '_tqApps/notes/code/0.0.1/index.html', fileId: 'n2' },
    { path: '_tqApps/todo/data/t.json', fileId: 't1' },
    { path: 'plan.md', fileId: 'p1' },
  ];

  it('sums each group, sorts groups and files by writes, and names opaque and meta rows', () => {
    const r = groupUsage(
      [
        { fileId: 'p1', sizeBytes: 10, framesWritten: 1, lastWriteAt: '2026-01-02T00:00:00Z' },
        { fileId: 'n1', sizeBytes: 100, framesWritten: 5, lastWriteAt: '2026-01-01T00:00:00Z' },
        { fileId: 'n2', sizeBytes: 50, framesWritten: 9 },
        { fileId: 't1', sizeBytes: 7, framesWritten: 2 },
        { fileId: 'zzzzyyyyxxxx', sizeBytes: 3, framesWritten: 0 },
        { fileId: META_PREFIX + 'ws', sizeBytes: 4, framesWritten: 30 },
      ],
      index,
    );
    expect(r.groups.map((g) => [g.label, g.sizeBytes, g.framesWritten])).toEqual([
      ['Workspace metadata', 4, 30],
      ['App · notes', 150, 14],
      ['App · todo', 7, 2],
      ['Workspace files', 10, 1],
      ['Other / unmapped', 3, 0],
    ]);
    expect(r.groups[1].files.map((f) => f.displayName)).toEqual(['_tqApps/notes/code/0.0.1/index.html', '_tqApps/notes/data/a.json']);
    expect(r.groups[1].lastWriteAt).toBe(Date.parse('2026-01-01T00:00:00Z'));
    expect(r.groups[2].lastWriteAt).toBeNull();
    expect(r.groups[0].files[0].displayName).toBe('workspace index');
    expect(r.groups[4].files[0].displayName).toBe('zzzzyyyy… (opaque)');
    expect([r.sizeBytes, r.framesWritten]).toEqual([174, 47]);
  });

  it('keeps the received order for equal counts', () => {
    const r = groupUsage(
      [
        { fileId: 'b', sizeBytes: 1, framesWritten: 1 },
        { fileId: 'a', sizeBytes: 1, framesWritten: 1 },
      ],
      [
        { path: 'b.md', fileId: 'b' },
        { path: 'a.md', fileId: 'a' },
      ],
    );
    expect(r.groups[0].files.map((f) => f.path)).toEqual(['b.md', 'a.md']);
  });
});

describe('UsagePage', () => {
  const dom = renderedPerTest();
  const settle = () => act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
  const sync = { fileUsageIndex: () => [{ path: '_tqApps/notes/data/a.json', fileId: 'n1' }] };

  it('an answer without records shows the empty state with zero totals', async () => {
    dom.render(<UsagePage workspace={{ id: 'w', name: 'Home' }} sync={sync} loadUsage={async () => []} />);
    expect(dom.host!.textContent).toContain('Loading usage…');
    await settle();
    expect(dom.host!.textContent).toContain('No usage recorded yet.');
    expect(dom.host!.querySelector('[data-usage-figure=stored]')!.textContent).toBe('0 B');
    expect(dom.host!.querySelector('[data-usage-figure=writes]')!.textContent).toBe('0');
  });

  it('a failed refresh keeps the table and adds the error box; a group expands to its files', async () => {
    let fail = false;
    const load = async () => {
      if (fail) throw new Error('500: {"error":"usage is down"}');
      return [{ fileId: 'n1', sizeBytes: 2048, framesWritten: 1234 }];
    };
    dom.render(<UsagePage workspace={{ id: 'w', name: 'Home' }} sync={sync} loadUsage={load} />);
    await settle();
    const row = dom.host!.querySelector('[data-usage-group="App · notes"]') as HTMLElement;
    expect(row.textContent).toContain('App · notes');
    expect(row.textContent).toContain('(1)');
    expect(row.textContent).toContain(formatBytes(2048));
    expect(row.textContent).toContain((1234).toLocaleString());
    act(() => row.click());
    expect(dom.host!.querySelector('[data-usage-file]')!.textContent).toContain('_tqApps/notes/data/a.json');
    fail = true;
    const refresh = [...dom.host!.querySelectorAll('button')].find((b) => b.textContent!.includes('Refresh'))!;
    act(() => refresh.click());
    await settle();
    expect(dom.host!.querySelector('[role=alert]')!.textContent).toBe('usage is down');
    expect(dom.host!.querySelector('[data-usage-group="App · notes"]')).not.toBeNull();
  });
});
