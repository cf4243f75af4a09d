// Which settings screen to show. Reading and writing "/settings/…" paths and
// the navigation entries live with the routes (the sidebar needs them too);
// this adds what the settings pane decides on top: the wide-window default
// and the fallback when a selection is not on offer.

import {
  ACCOUNT_SETTINGS_TABS,
  LEGACY_WORKSPACE_PAGES,
  WORKSPACE_SETTINGS_PAGES,
  parseSettingsPath,
  settingsNavItems,
  settingsRoute,
  type AccountTab,
  type SettingsNavGroup,
  type SettingsNavItem,
  type SettingsSelection,
  type WorkspacePage,
} from '../routes/settings-nav.ts';

export { ACCOUNT_SETTINGS_TABS, LEGACY_WORKSPACE_PAGES, WORKSPACE_SETTINGS_PAGES, parseSettingsPath, settingsNavItems, settingsRoute };
export type { SettingsNavGroup, SettingsNavItem, SettingsSelection };
export type AccountSettingsTab = AccountTab;
export type WorkspaceSettingsPage = WorkspacePage;

const PROFILE: SettingsSelection = { kind: 'account', tab: 'profile' };

/** A wide window has no list screen of its own: it opens the profile instead. */
export function normalizeSettingsSelection(sel: SettingsSelection, isMobile: boolean): SettingsSelection {
  return sel.kind === 'list' && !isMobile ? PROFILE : sel;
}

/** Same entry of the navigation; workspace ids are not compared. */
export function sameSettingsSelection(a: SettingsSelection, b: SettingsSelection): boolean {
  if (a.kind === 'account' && b.kind === 'account') return a.tab === b.tab;
  if (a.kind === 'workspace' && b.kind === 'workspace') return a.page === b.page;
  return a.kind === 'list' && b.kind === 'list';
}

export function resolveSettingsSelection(sel: SettingsSelection, groups: readonly SettingsNavGroup[]): SettingsSelection {
  if (sel.kind === 'list') return sel;
  const items = groups.flatMap((g) => g.items);
  if (items.some((it) => sameSettingsSelection(it.sel, sel))) return sel;
  if (sel.kind === 'workspace') {
    const first = items.find((it) => it.sel.kind === 'workspace');
    if (first && first.sel.kind === 'workspace') return { kind: 'workspace', workspaceId: sel.workspaceId, page: first.sel.page };
  }
  return PROFILE;
}
