// Settings addresses: reading "/settings/…" into a selection, writing a
// selection back, and the two navigation groups the sidebar shows. The
// sidebar and the settings pages both read them from here.

export const ACCOUNT_SETTINGS_TABS = ['profile', 'security', 'workspaces', 'published', 'appearance', 'storage', 'about'] as const;
export const WORKSPACE_SETTINGS_PAGES = ['details', 'people', 'encryption', 'folder'] as const;
export const LEGACY_WORKSPACE_PAGES: readonly [string, WorkspacePage][] = [
  ['details', 'details'],
  ['members', 'people'],
  ['encryption', 'encryption'],
  ['folder', 'folder'],
];

export type AccountTab = (typeof ACCOUNT_SETTINGS_TABS)[number];
export type WorkspacePage = (typeof WORKSPACE_SETTINGS_PAGES)[number];

export type SettingsSelection =
  | { kind: 'list' }
  | { kind: 'account'; tab: AccountTab }
  | { kind: 'workspace'; workspaceId: string | null; page: WorkspacePage };

export interface SettingsNavItem {
  key: string;
  label: string;
  sel: SettingsSelection;
}
export interface SettingsNavGroup {
  label: string;
  items: SettingsNavItem[];
}

const isPage = (v: string | undefined): v is WorkspacePage => !!v && (WORKSPACE_SETTINGS_PAGES as readonly string[]).includes(v);
const isTab = (v: string | undefined): v is AccountTab => !!v && (ACCOUNT_SETTINGS_TABS as readonly string[]).includes(v);

/**
 * Reads the rest of a "/settings/…" path. A piece with a malformed percent
 * escape (a hand-edited or cut-off link) opens the settings list instead of
 * throwing out of the render.
 */
export function parseSettingsPath(rest: string): SettingsSelection {
  let pieces: string[];
  try {
    pieces = rest.split('/').filter(Boolean).map((p) => decodeURIComponent(p));
  } catch {
    return { kind: 'list' };
  }
  const [first, second, third] = pieces;
  if (!first) return { kind: 'list' };
  if (first === 'ws' && second) return { kind: 'workspace', workspaceId: second, page: isPage(third) ? third : 'details' };
  if (first.startsWith('ws-') && isPage(first.slice(3))) return { kind: 'workspace', workspaceId: null, page: first.slice(3) as WorkspacePage };
  if (first === 'org' && second) {
    const legacy = LEGACY_WORKSPACE_PAGES.find(([k]) => k === third);
    return { kind: 'workspace', workspaceId: null, page: legacy ? legacy[1] : 'details' };
  }
  if (first === 'organizations') return { kind: 'workspace', workspaceId: null, page: 'details' };
  if (first.startsWith('org-')) {
    const legacy = LEGACY_WORKSPACE_PAGES.find(([k]) => first === 'org-' + k);
    if (legacy) return { kind: 'workspace', workspaceId: null, page: legacy[1] };
  }
  if (first === 'workspace' && second) return { kind: 'workspace', workspaceId: second, page: 'details' };
  if (isTab(first)) return { kind: 'account', tab: first };
  return { kind: 'list' };
}

export function settingsRoute(sel: SettingsSelection): string {
  if (sel.kind === 'list') return '/settings';
  if (sel.kind === 'account') return '/settings/' + sel.tab;
  return sel.workspaceId ? '/settings/ws/' + sel.workspaceId + '/' + sel.page : '/settings/ws-' + sel.page;
}

export function settingsNavItems(signedIn: boolean, contextWsId: string | null): SettingsNavGroup[] {
  const ws = (key: string, label: string, page: WorkspacePage): SettingsNavItem => ({
    key,
    label,
    sel: { kind: 'workspace', workspaceId: contextWsId, page },
  });
  const you = (tab: AccountTab, label: string): SettingsNavItem => ({ key: tab, label, sel: { kind: 'account', tab } });
  const workspace = [ws('ws-details', 'Workspace', 'details'), ws('ws-people', 'People', 'people')];
  if (signedIn) workspace.push(ws('ws-encryption', 'Encryption access', 'encryption'));
  workspace.push(ws('ws-folder', 'Folder', 'folder'));
  return [
    { label: 'Workspace', items: workspace },
    {
      label: 'You',
      items: [
        you('profile', 'Profile'),
        you('security', 'Security'),
        you('workspaces', 'Workspaces'),
        you('published', 'Published apps'),
        you('appearance', 'Appearance'),
        you('storage', 'Storage'),
        you('about', 'About'),
      ],
    },
  ];
}
