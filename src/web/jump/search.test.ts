// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { GLOBAL_RECENTS_LIMIT, JUMP_RECENTS_GLOBAL_KEY, globalJumpRecents, jumpRecents, jumpRecentsKey, pushJumpRecent } from './recents.ts';
import { MAX_RESULTS, createTarget, jumpEntries, searchItems, type JumpInput } from './search.ts';

beforeEach(() => localStorage.clear());

function input(over: Partial<JumpInput> = {}): JumpInput {
  return {
    wsId: 'w1',
    files: [],
    apps: [],
    routePrefix: '/w/w1',
    workspaces: [{ id: 'w1', name: 'Home' }],
    canCreate: true,
    ...over,
  };
}

const brief = (entries: ReturnType<typeof jumpEntries>) => entries.map((e) => `${e.type} ${e.label}`);

describe('jump search scores', () => {
  it('"readme": the app first (100 + 15 + 5), then the two files (80 + 15) in path order', () => {
    const entries = jumpEntries(
      input({ files: [{ path: 'readme.md' }, { path: 'readme-old.md' }], apps: [{ name: 'readme' }] }),
      'readme',
    );
    // readme.md exists, so there is nothing to create.
    expect(brief(entries)).toEqual(['app readme', 'file readme.md', 'file readme-old.md']);
  });

  it('ranks equal, starts-with, contains and path matches, and workspaces by name', () => {
    const entries = jumpEntries(
      input({
        files: [{ path: 'a/xplan.md' }, { path: 'plans/zeta.txt' }, { path: 'plan' }, { path: 'planning.md' }, { path: '_tqApps/plan/x.md' }],
        apps: [{ name: 'p', displayName: 'Planner' }],
        workspaces: [
          { id: 'w1', name: 'Home' },
          { id: 'w2', name: 'Plan' },
          { id: 'w3', name: 'Big plans' },
        ],
      }),
      '  PLAN ',
    );
    expect(entries.map((e) => [e.type, e.label])).toEqual([
      ['file', 'plan'], // 100 + 15
      ['app', 'Planner'], // 80 + 15 + 5
      ['file', 'planning.md'], // 80 + 15, listed before the workspaces
      ['workspace', 'Plan'], // 95
      ['file', 'xplan.md'], // 60 + 15
      ['file', 'zeta.txt'], // path only: 40 + 15
      ['workspace', 'Big plans'], // 45
      // Names are compared as typed: "PLAN" is not the file "plan".
      ['create', 'Create “PLAN.md”'],
    ]);
  });

  it('keeps the first 40 matches and then the create entry', () => {
    const files = Array.from({ length: 50 }, (_, i) => ({ path: `note-${String(i).padStart(2, '0')}.txt` }));
    const entries = jumpEntries(input({ files }), 'note');
    expect([entries.length, entries[39].label, entries[40].type]).toEqual([41, 'note-39.txt', 'create']);
  });

  it.each([
    ['ideas', [], 'ideas.md'],
    ['week.12', [], 'week.12'],
    ['report.pdf', ['docs/report.pdf'], null],
    ['notes', ['notes.md'], null],
    ['docs/notes.md', ['docs/notes.md'], null],
    ['notes.md', ['other/notes.md'], null],
    ['  Draft Plan ', [], 'Draft Plan.md'],
    ['a.b/c', [], 'a.b/c.md'],
    ['trailing.', [], 'trailing..md'],
    ['secret', ['_tqApps/x/secret.md'], 'secret.md'],
  ])('typing %j with files %j creates %j', (typed, paths, expected) => {
    const entries = jumpEntries(input({ files: paths.map((path) => ({ path })) }), typed);
    const create = entries.find((e) => e.type === 'create');
    expect(create ? [create.target, create.label] : null).toEqual(expected ? [expected, `Create “${expected}”`] : null);
  });

  it('offers no create entry without a create action', () => {
    expect(jumpEntries(input({ canCreate: false }), 'ideas')).toEqual([]);
  });

  it('files and apps lead to their routes and record the opened item', () => {
    const [app, file] = jumpEntries(input({ files: [{ path: 'a b/c#.md' }], apps: [{ name: 'c#' }] }), 'c#');
    expect([file.target, file.recent, app.target, app.recent]).toEqual([
      '/w/w1/f/a%20b/c%23.md',
      { wsId: 'w1', id: 'file:a b/c#.md' },
      '/w/w1/app/c%23',
      { wsId: 'w1', id: 'app:c#' },
    ]);
  });

  it('createTarget', () => {
    expect(['x', 'x.md', 'x.tar.gz', '.env', 'x./y'].map(createTarget)).toEqual(['x.md', 'x.md', 'x.tar.gz', '.env', 'x./y.md']);
  });
});

describe('the index kept per file list', () => {
  // Typed one key after another, then corrected: each answer must be what a
  // fresh list with the same files gives, whatever was typed before.
  const files = Array.from({ length: 400 }, (_, i) => ({ path: `${i % 3 ? 'notes' : 'Plans'}/p${i % 7}/f${i}.md` }));
  const sequences = [
    ['f', 'f1', 'f12', 'f123', 'f12', 'f1', 'f'],
    ['p', 'pl', 'pla', 'plan', 'plans', 'plans/', 'plans/p3'],
    ['md', 'md ', 'md n', 'md notes', '.md notes/p1'],
    ['f9', 'xf9', 'f9', 'F9.MD', 'f99.md'],
  ];
  it.each(sequences)('typing %j gives at each key what a fresh list gives', (...queries: string[]) => {
    const kept = input({ files });
    for (const q of queries) expect(jumpEntries(kept, q), q).toEqual(jumpEntries(input({ files: files.map((f) => ({ ...f })) }), q));
  });

  it('a query with a space matches across the name and the path', () => {
    const entries = jumpEntries(input({ files: [{ path: 'notes/a.md' }, { path: 'b.md' }], canCreate: false }), 'a.md notes');
    expect(brief(entries)).toEqual(['file a.md']);
  });

  it('a new list is searched anew: a file added, a file removed', () => {
    const first = input({ files });
    expect(brief(jumpEntries(first, 'new')).filter((e) => e.startsWith('file'))).toEqual([]);
    const added = input({ files: [...files, { path: 'new.md' }] });
    expect(brief(jumpEntries(added, 'new'))).toEqual(['file new.md']);
    const removed = input({ files: files.filter((f) => f.path !== 'notes/p1/f1.md') });
    expect(jumpEntries(removed, 'f1.md').map((e) => e.detail ?? e.target)).not.toContain('notes/p1/f1.md');
    expect(jumpEntries(first, 'f1.md').map((e) => e.detail)).toContain('notes/p1/f1.md');
  });
});

describe('a search that stops at the rows it shows', () => {
  // Each kind of match more than MAX_RESULTS times, in folders whose names
  // hold the queries too, exact names late in the list, and apps and
  // workspaces that score between the files.
  const files = [
    ...Array.from({ length: 600 }, (_, i) => ({ path: `${['ab', 'notes', 'x'][i % 3]}/${['ab', 'Abc', 'xab', 'n'][i % 4]}${i}.md` })),
    ...Array.from({ length: 5 }, (_, i) => ({ path: `z${i}/ab` })),
    { path: '_tqApps/ab/ab' },
  ];
  const kept = input({
    files,
    apps: [{ name: 'ab' }, { name: 'tool', displayName: 'Abacus' }],
    workspaces: [
      { id: 'w1', name: 'Home' },
      { id: 'w2', name: 'Ab' },
      { id: 'w3', name: 'Tab' },
    ],
  });

  // Every item scored and sorted, the way the ranking reads.
  function everyItemScored(q: string) {
    const scored: { score: number; type: string; target: string }[] = [];
    for (const item of searchItems(kept)) {
      const label = item.label.toLowerCase();
      let score = label === q ? 100 : label.startsWith(q) ? 80 : label.includes(q) ? 60 : item.hay.includes(q) ? 40 : 0;
      if (!score) continue;
      score += 15 + (item.kind === 'app' ? 5 : 0);
      scored.push({ score, type: item.kind, target: item.kind === 'file' ? `/w/w1/f/${item.ref}` : `/w/w1/app/${item.ref}` });
    }
    for (const w of kept.workspaces) {
      const n = w.name.toLowerCase();
      const score = n === q ? 95 : n.startsWith(q) ? 70 : n.includes(q) ? 45 : 0;
      if (score) scored.push({ score, type: 'workspace', target: `/w/${w.id}` });
    }
    return scored
      .sort((a, b) => b.score - a.score)
      .slice(0, MAX_RESULTS)
      .map((e) => `${e.type} ${e.target}`);
  }

  it.each(['a', 'ab', 'abc', 'b', 'n', 'no', 'notes', 'notes/', 'x', 'xa', '.md', '1', 'ab1', '9.md', 'zz', 'ab notes', 'md x/'])('%j gives the first rows of every item scored', (q) => {
    const got = jumpEntries(kept, q).filter((e) => e.type !== 'create');
    expect(got.map((e) => `${e.type} ${e.target}`)).toEqual(everyItemScored(q));
  });

  it.each([
    ['ab', false],
    ['Abc4', true],
    ['Abc5', false],
    ['abc5', true],
    ['z3/ab', false],
    ['_tqApps/ab/ab', true],
  ])('%j: a create entry %s', (typed, offered) => {
    expect(jumpEntries(kept, typed).some((e) => e.type === 'create')).toBe(offered);
  });
});

describe('empty query', () => {
  const files = ['a.md', 'b.md', 'c.md', 'd.md', 'e.md', 'f.md', '_tq/x'].map((path) => ({ path }));

  it('lists the global recents that still exist, in their order', () => {
    const recents = [
      { wsId: 'w1', id: 'app:tasks' },
      { wsId: 'w1', id: 'file:gone.md' },
      { wsId: 'w2', id: 'file:a.md' },
      { wsId: 'w1', id: 'file:c.md' },
      { wsId: 'w1', id: 'bogus' },
    ];
    expect(brief(jumpEntries(input({ files, apps: [{ name: 'tasks' }] }), '', recents))).toEqual(['app tasks', 'file c.md']);
  });

  it('with no recent that exists: the first five files', () => {
    expect(brief(jumpEntries(input({ files }), '   ', [{ wsId: 'w1', id: 'file:gone.md' }]))).toEqual(['file a.md', 'file b.md', 'file c.md', 'file d.md', 'file e.md']);
  });
});

describe('recents', () => {
  it('puts the opened item first in both lists, without duplicates, within the limits', () => {
    for (let i = 0; i < 14; i++) pushJumpRecent('w1', 'file:' + i);
    pushJumpRecent('w2', 'file:3');
    pushJumpRecent('w1', 'file:3');
    expect(jumpRecents('w1')).toEqual(['file:3', 'file:13', 'file:12', 'file:11', 'file:10', 'file:9', 'file:8', 'file:7']);
    const global = globalJumpRecents();
    expect(global.length).toBe(GLOBAL_RECENTS_LIMIT);
    expect(global.slice(0, 3)).toEqual([
      { wsId: 'w1', id: 'file:3' },
      { wsId: 'w2', id: 'file:3' },
      { wsId: 'w1', id: 'file:13' },
    ]);
  });

  it.each([['not json'], ['{"a":1}'], ['[1,{"wsId":2}]']])('an unreadable list %j reads as empty', (raw) => {
    localStorage.setItem(jumpRecentsKey('w1'), raw);
    localStorage.setItem(JUMP_RECENTS_GLOBAL_KEY, raw);
    expect([jumpRecents('w1'), globalJumpRecents()]).toEqual([[], []]);
    pushJumpRecent('w1', 'app:x');
    expect(jumpRecents('w1')).toEqual(['app:x']);
  });
});
