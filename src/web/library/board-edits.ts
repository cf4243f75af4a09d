// What each gesture on the apps board does to the person's groups of one
// workspace; the library stores the result.

import {
  addAppGroup,
  DEFAULT_GROUP_NAME,
  moveAppToGroup,
  removeAppGroup,
  renameAppGroup,
  setGroupApps,
  sortGroupsByOrder,
  type AppGroup,
} from '../apps/arrangement.ts';

export type GroupEdit =
  | { kind: 'sort'; id: string; names: string[] }
  | { kind: 'move'; name: string; group: string | null; index: number }
  | { kind: 'reorder'; ids: string[] }
  | { kind: 'rename'; id: string; text: string }
  | { kind: 'remove'; id: string }
  | { kind: 'new' };

/** The groups after one edit; null when the edit changes nothing to store. */
export function editGroups(groups: readonly AppGroup[], edit: GroupEdit): AppGroup[] | null {
  switch (edit.kind) {
    case 'sort':
      return setGroupApps(groups, edit.id, edit.names);
    case 'move':
      return moveAppToGroup(groups, edit.name, edit.group, edit.index);
    case 'reorder':
      return sortGroupsByOrder(groups, edit.ids);
    case 'rename':
      // An empty rename leaves the name as it was.
      return edit.text.trim() === '' ? null : renameAppGroup(groups, edit.id, edit.text);
    case 'remove':
      return removeAppGroup(groups, edit.id);
    case 'new':
      return addAppGroup(groups, DEFAULT_GROUP_NAME);
  }
}

/** The group list's value for a drop target: its "data-tq-group" (empty for ungrouped), or undefined when it takes no apps. */
export function dropGroup(el: Element | null | undefined): string | null | undefined {
  const value = el?.getAttribute('data-tq-group');
  if (value === null || value === undefined) return undefined;
  return value === '' ? null : value;
}
