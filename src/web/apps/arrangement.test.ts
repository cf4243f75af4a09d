import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installMemoryStorage } from '../lib/test-storage';
import {
  addAppGroup,
  appGroupsPref,
  appOrderPref,
  appPrefsSignature,
  groupApps,
  hiddenAppsPref,
  moveAppToGroup,
  normaliseGroupName,
  normaliseGroups,
  onAppOrderChange,
  removeAppGroup,
  renameAppGroup,
  setAppGroupCollapsed,
  setAppGroups,
  setAppHidden,
  setAppOrder,
  setGroupApps,
  sortAppsByOrder,
  sortGroupsByOrder,
  type AppGroup,
} from './arrangement';

let store: Map<string, string>;
let events = 0;
let stopListening = () => {};
afterEach(() => stopListening());
beforeEach(() => {
  store = installMemoryStorage();
  events = 0;
  // The module announces on `window`; give the node environment one.
  (globalThis as any).window ??= new EventTarget();
  stopListening = onAppOrderChange(() => events++);
});

const apps = (...names: string[]) => names.map((name) => ({ name }));
const names = (list: { name: string }[]) => list.map((a) => a.name);

describe('sortAppsByOrder', () => {
  it.each<[string, { name: string; displayName?: string }[], string[], string[]]>([
    ['listed first, the rest by name', apps('a', 'b', 'c'), ['b', 'a'], ['b', 'a', 'c']],
    ['empty order sorts by display name ignoring case', [{ name: 'x', displayName: 'beta' }, { name: 'y', displayName: 'Alpha' }, { name: 'z' }], [], ['y', 'x', 'z']],
    ['unknown names in the order are skipped', apps('c', 'a'), ['gone', 'a'], ['a', 'c']],
    ['accents ignored at base strength', [{ name: 'e1', displayName: 'Éclair' }, { name: 'd', displayName: 'dune' }, { name: 'f', displayName: 'fig' }], [], ['d', 'e1', 'f']],
  ])('%s', (_n, list, order, expected) => {
    expect(names(sortAppsByOrder(list, order))).toEqual(expected);
  });
});

describe('group names and normalising', () => {
  it.each([
    ['x'.repeat(50), 'x'.repeat(40)],
    ['    ', 'New group'],
    ['  Daily   tools\there ', 'Daily tools here'],
    ['', 'New group'],
  ])('normaliseGroupName(%j)', (raw, expected) => {
    expect(normaliseGroupName(raw)).toBe(expected);
  });

  it('drops malformed and repeated groups, de-duplicates apps', () => {
    const out = normaliseGroups([
      { id: 'g1', name: ' One ', apps: ['a', 'b', 'a', 3], collapsed: 1 },
      { id: 'g1', name: 'Again', apps: [] },
      { id: '', name: 'No id' },
      { id: 'g2', name: 7 },
      'junk',
      { id: 'g3', name: 'Three', apps: 'a' },
    ]);
    expect(out).toEqual([
      { id: 'g1', name: 'One', apps: ['a', 'b'], collapsed: true },
      { id: 'g3', name: 'Three', apps: [] },
    ]);
    expect(normaliseGroups({})).toEqual([]);
  });
});

describe('group operations', () => {
  const base: AppGroup[] = [
    { id: 'g1', name: 'One', apps: ['a', 'b'] },
    { id: 'g2', name: 'Two', apps: ['c'], collapsed: true },
  ];

  it('addAppGroup gives a fresh "g" id and a normalised name', () => {
    const next = addAppGroup(base, '  New  one ', ['x', 'x', 'y']);
    expect(next).toHaveLength(3);
    expect(next[2].id).toMatch(/^g[0-9a-z]{8}$/);
    expect(next[2].id === 'g1' || next[2].id === 'g2').toBe(false);
    expect(next[2]).toMatchObject({ name: 'New one', apps: ['x', 'y'] });
    expect(base).toHaveLength(2);
  });

  it('a new group id has eight characters also when the random source gives small numbers', () => {
    const real = Math.random;
    // The rule used to take a random number's base-36 digits: 0.5 gave "g0.i".
    Math.random = () => 0.5;
    try {
      for (let i = 0; i < 20; i++) expect(addAppGroup([], 'x')[0].id).toMatch(/^g[0-9a-z]{8}$/);
    } finally {
      Math.random = real;
    }
  });

  it('setAppGroups stores the groups normalised', () => {
    const raw = [
      { id: 'g1', name: '  Spaced   out  ', apps: ['a', 'a', 7] },
      { id: 'g1', name: 'Twin', apps: [] },
      { id: '', name: 'No id', apps: [] },
    ] as unknown as AppGroup[];
    const map = setAppGroups('w1', raw);
    expect(map.w1).toEqual([{ id: 'g1', name: 'Spaced out', apps: ['a'] }]);
    expect(JSON.parse(store.get('tq-app-groups')!).w1).toEqual([{ id: 'g1', name: 'Spaced out', apps: ['a'] }]);
  });

  it.each<[string, (g: AppGroup[]) => AppGroup[], AppGroup[]]>([
    ['move into a group at 99 puts it last', (g) => moveAppToGroup(g, 'a', 'g2', 99), [{ id: 'g1', name: 'One', apps: ['b'] }, { id: 'g2', name: 'Two', apps: ['c', 'a'], collapsed: true }]],
    ['move at index 0', (g) => moveAppToGroup(g, 'c', 'g1', 0), [{ id: 'g1', name: 'One', apps: ['c', 'a', 'b'] }, { id: 'g2', name: 'Two', apps: [], collapsed: true }]],
    ['move at a negative index clamps to 0', (g) => moveAppToGroup(g, 'c', 'g1', -5), [{ id: 'g1', name: 'One', apps: ['c', 'a', 'b'] }, { id: 'g2', name: 'Two', apps: [], collapsed: true }]],
    ['move to null only removes', (g) => moveAppToGroup(g, 'a', null), [{ id: 'g1', name: 'One', apps: ['b'] }, { id: 'g2', name: 'Two', apps: ['c'], collapsed: true }]],
    ['setGroupApps takes apps away from other groups', (g) => setGroupApps(g, 'g2', ['b', 'c', 'b']), [{ id: 'g1', name: 'One', apps: ['a'] }, { id: 'g2', name: 'Two', apps: ['b', 'c'], collapsed: true }]],
    ['rename normalises', (g) => renameAppGroup(g, 'g1', '   '), [{ id: 'g1', name: 'New group', apps: ['a', 'b'] }, base[1]]],
    ['remove', (g) => removeAppGroup(g, 'g1'), [base[1]]],
    ['expand drops the flag', (g) => setAppGroupCollapsed(g, 'g2', false), [base[0], { id: 'g2', name: 'Two', apps: ['c'] }]],
    ['collapse sets it', (g) => setAppGroupCollapsed(g, 'g1', true), [{ id: 'g1', name: 'One', apps: ['a', 'b'], collapsed: true }, base[1]]],
    ['sort by ids', (g) => sortGroupsByOrder(g, ['g2']), [base[1], base[0]]],
  ])('%s', (_n, op, expected) => {
    const before = JSON.stringify(base);
    expect(op(base)).toEqual(expected);
    expect(JSON.stringify(base)).toBe(before);
  });
});

describe('groupApps', () => {
  it('places each app in its first group and sorts the rest', () => {
    const groups: AppGroup[] = [
      { id: 'g1', name: 'One', apps: ['c', 'gone', 'a'] },
      { id: 'g2', name: 'Two', apps: ['a', 'd'] },
      { id: 'g3', name: 'Empty', apps: [] },
    ];
    const { sections, loose } = groupApps(apps('a', 'b', 'c', 'd', 'e'), groups, (l) => sortAppsByOrder(l, ['e']));
    expect(sections.map((s) => [s.group.id, names(s.apps)])).toEqual([
      ['g1', ['c', 'a']],
      ['g2', ['d']],
      ['g3', []],
    ]);
    expect(names(loose)).toEqual(['e', 'b']);
  });
});

describe('merging the account copy with the local keys', () => {
  it('an account order replaces the local map whole', () => {
    setAppOrder('w1', ['x']);
    expect(appOrderPref({ appOrder: { w2: ['b', 'a'] } }, 'w2')).toEqual(['b', 'a']);
    expect(JSON.parse(store.get('tq-app-order')!)).toEqual({ w2: ['b', 'a'] });
    expect(appOrderPref(null, 'w1')).toEqual([]);
  });

  it('a malformed account order is ignored whole', () => {
    setAppOrder('w1', ['x', 'y']);
    expect(appOrderPref({ appOrder: { w1: ['z'], w2: [1] } }, 'w1')).toEqual(['x', 'y']);
    expect(appOrderPref({ appOrder: [['z']] }, 'w1')).toEqual(['x', 'y']);
  });

  it('a local key that is not an object reads as empty', () => {
    store.set('tq-app-hidden', '["a"]');
    expect(hiddenAppsPref(undefined, 'w1')).toEqual([]);
    store.set('tq-app-hidden', '{bad');
    expect(hiddenAppsPref(undefined, 'w1')).toEqual([]);
  });

  it('groups: adopts an account object, normalising its entry', () => {
    const account = { w1: [{ id: 'g1', name: '  A  ', apps: ['x', 'x'] }] };
    expect(appGroupsPref({ appGroups: account }, 'w1')).toEqual([{ id: 'g1', name: 'A', apps: ['x'] }]);
    expect(JSON.parse(store.get('tq-app-groups')!)).toEqual(account);
    expect(appGroupsPref({ appGroups: ['no'] }, 'w1')).toEqual([{ id: 'g1', name: 'A', apps: ['x'] }]);
  });

  it('setAppHidden twice keeps one entry; showing a shown app still stores and announces', () => {
    setAppHidden('w1', 'a', true);
    setAppHidden('w1', 'a', true);
    expect(hiddenAppsPref(null, 'w1')).toEqual(['a']);
    const sig = appPrefsSignature();
    events = 0;
    setAppHidden('w1', 'b', false);
    expect(events).toBe(1);
    expect(appPrefsSignature()).toBe(sig);
    setAppHidden('w1', 'a', false);
    expect(hiddenAppsPref(null, 'w1')).toEqual([]);
  });
});
