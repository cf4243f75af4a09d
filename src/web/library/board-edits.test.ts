// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { AppGroup } from '../apps/arrangement.ts';
import { dropGroup, editGroups, type GroupEdit } from './board-edits.ts';

const L: AppGroup[] = [
  { id: 'ga', name: 'Work', apps: ['notes', 'tasks'] },
  { id: 'gb', name: 'Home', apps: ['recipes'] },
];

describe('editGroups', () => {
  it.each<[string, GroupEdit, AppGroup[] | null]>([
    ['remove keeps the apps out of every group (they become ungrouped)', { kind: 'remove', id: 'ga' }, [L[1]]],
    ['an empty rename keeps the name', { kind: 'rename', id: 'ga', text: '   ' }, null],
    ['a rename trims and stores', { kind: 'rename', id: 'gb', text: '  Family  ' }, [L[0], { ...L[1], name: 'Family' }]],
    ['move into another group at the drop position', { kind: 'move', name: 'notes', group: 'gb', index: 0 }, [{ ...L[0], apps: ['tasks'] }, { ...L[1], apps: ['notes', 'recipes'] }]],
    ['move out to the ungrouped list', { kind: 'move', name: 'recipes', group: null, index: 3 }, [L[0], { ...L[1], apps: [] }]],
    ['sort a group takes those apps from the others', { kind: 'sort', id: 'ga', names: ['recipes', 'notes', 'tasks'] }, [{ ...L[0], apps: ['recipes', 'notes', 'tasks'] }, { ...L[1], apps: [] }]],
    ['reorder the groups', { kind: 'reorder', ids: ['gb', 'ga'] }, [L[1], L[0]]],
  ])('%s', (_what, edit, want) => {
    expect(editGroups(L, edit)).toEqual(want);
  });

  it('a new group is named "New group" and keeps it when its first rename is committed empty', () => {
    const added = editGroups(L, { kind: 'new' })!;
    expect(added).toHaveLength(3);
    const fresh = added[2];
    expect(fresh).toMatchObject({ name: 'New group', apps: [] });
    expect(fresh.id).toMatch(/^g[0-9a-z]{8}$/);
    expect(editGroups(added, { kind: 'rename', id: fresh.id, text: '' })).toBeNull();
  });
});

describe('dropGroup', () => {
  const el = (attr: string | null) => {
    const d = document.createElement('div');
    if (attr !== null) d.setAttribute('data-tq-group', attr);
    return d;
  };
  it.each([
    ['ga', 'ga'],
    ['', null],
    [null, undefined],
  ])('attribute %j reads %j', (attr, want) => expect(dropGroup(el(attr))).toBe(want));
});
