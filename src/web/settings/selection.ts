// Which settings screen a path under "/settings" shows, and back. Older
// paths ("org", "organizations", "members", ...) still come in from links
// people saved, so they are mapped onto today's pages instead of failing.

export const ACCOUNT_SETTINGS_TABS = ['profile', 'security', 'workspaces', 'published', 'appearance', 'storage', 'about'] as const;
export type AccountSettingsTab = (typeof ACCOUNT_SETTINGS_TABS)[number];

export const WORKSPACE_SETTINGS_PAGES = ['details', 'people', 'encryption', 'folder'] as const;
export type WorkspaceSettingsPage = (typeof WORKSPACE_SETTINGS_PAGES)[number];

/** Page names of older settings paths, tried in this order. */
export const LEGACY_WORKSPACE_PAGES: ReadonlyArray<readonly [string, WorkspaceSettingsPage]> = [
  ['details', 'details'],
  ['members', 'people'],
  ['encryption', 'encryption'],
  ['folder', 'folder'],
];

export type SettingsSelection =
  | { kind: 'list' }
  | { kind: 'account'; tab: AccountSettingsTab }
  | { kind: 'workspace'; workspaceId: string | null; page: WorkspaceSettingsPage };

export interface SettingsNavItem {
  key: string;
  label: string;
  sel: SettingsSelection;
}

export interface SettingsNavGroup {
  label: string;
  items: SettingsNavItem[];
}

const LIST: SettingsSelection = { kind: 'list' };
const PROFILE: SettingsSelection = { kind: 'account', tab: 'profile' };

export function isAccountTab(v: unknown): v is AccountSettingsTab {
  return typeof v === 'string' && (ACCOUNT_SETTINGS_TABS as readonly string[]).includes(v);
}

export function isWorkspacePage(v: unknown): v is WorkspaceSettingsPage {
  return typeof v === 'string' && (WORKSPACE_SETTINGS_PAGES as readonly string[]).includes(v);
}

function legacyPage(name: string | undefined): WorkspaceSettingsPage | null {
  for (const [legacy, page] of LEGACY_WORKSPACE_PAGES) if (legacy === name) return page;
  return null;
}

function decodePiece(piece: string): string {
  try {
    return decodeURIComponent(piece);
  } catch {
    // A malformed escape is kept as typed: it then matches no page name and
    // the path falls through to the settings list like any unknown path.
    return piece;
  }
}

/** `rest` is the part of the path after "/settings/" (possibly empty). */
export function parseSettingsPath(rest: string): SettingsSelection {
  const pieces = rest.split('/').filter((p) => p !== '').map(decodePiece);
  const [first, second, third] = pieces;
  if (first === undefined) return LIST;
  if (first === 'ws' && second !== undefined) {
    return { kind: 'workspace', workspaceId: second, page: isWorkspacePage(third) ? third : 'details' };
  }
  if (first.startsWith('ws-') && isWorkspacePage(first.slice(3))) {
    return { kind: 'workspace', workspaceId: null, page: first.slice(3) as WorkspaceSettingsPage };
  }
  if (first === 'org' && second !== undefined) {
    return { kind: 'workspace', workspaceId: null, page: legacyPage(third) ?? 'details' };
  }
  if (first === 'organizations') return { kind: 'workspace', workspaceId: null, page: 'details' };
  if (first.startsWith('org-')) {
    const page = legacyPage(first.slice(4));
    if (page) return { kind: 'workspace', workspaceId: null, page };
  }
  if (first === 'workspace' && second !== undefined) {
    return { kind: 'workspace', workspaceId: second, page: 'details' };
  }
  if (isAccountTab(first)) return { kind: 'account', tab: first };
  return LIST;
}

export function settingsRoute(sel: SettingsSelection): string {
  switch (sel.kind) {
    case 'list':
      return '/settings';
    case 'account':
      return '/settings/' + sel.tab;
    case 'workspace':
      return sel.workspaceId ? '/settings/ws/' + sel.workspaceId + '/' + sel.page : '/settings/ws-' + sel.page;
  }
}

/** A wide window has no list screen of its own: it opens the profile instead. */
export function normalizeSettingsSelection(sel: SettingsSelection, isMobile: boolean): SettingsSelection {
  return sel.kind === 'list' && !isMobile ? PROFILE : sel;
}

/** Same entry of the navigation; workspace ids are not compared. */
export function sameSettingsSelection(a: SettingsSelection, b: SettingsSelection): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === 'account' && b.kind === 'account') return a.tab === b.tab;
  if (a.kind === 'workspace' && b.kind === 'workspace') return a.page === b.page;
  return true;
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

export function settingsNavItems(signedIn: boolean, contextWsId: string | null): SettingsNavGroup[] {
  const ws = (page: WorkspaceSettingsPage): SettingsSelection => ({ kind: 'workspace', workspaceId: contextWsId, page });
  const acct = (tab: AccountSettingsTab): SettingsSelection => ({ kind: 'account', tab });
  const workspaceItems: SettingsNavItem[] = [
    { key: 'ws-details', label: 'Workspace', sel: ws('details') },
    { key: 'ws-people', label: 'People', sel: ws('people') },
  ];
  if (signedIn) workspaceItems.push({ key: 'ws-encryption', label: 'Encryption access', sel: ws('encryption') });
  workspaceItems.push({ key: 'ws-folder', label: 'Folder', sel: ws('folder') });
  return [
    { label: 'Workspace', items: workspaceItems },
    {
      label: 'You',
      items: [
        { key: 'profile', label: 'Profile', sel: acct('profile') },
        { key: 'security', label: 'Security', sel: acct('security') },
        { key: 'workspaces', label: 'Workspaces', sel: acct('workspaces') },
        { key: 'published', label: 'Published apps', sel: acct('published') },
        { key: 'appearance', label: 'Appearance', sel: acct('appearance') },
        { key: 'storage', label: 'Storage', sel: acct('storage') },
        { key: 'about', label: 'About', sel: acct('about') },
      ],
    },
  ];
}
