// Per-device settings in local storage. Storage can be missing, full or
// refused (private modes, quota): every accessor here swallows that, so a
// broken store degrades to defaults instead of breaking the client.

export const PREF_KEYS = {
  mode: 'tq-mode',
  modeLegacy: 'tq-theme',
  colorTheme: 'tq-color-theme',
  customTheme: 'tq-custom-theme',
  themeVars: 'tq-theme-vars',
  workspaceOrder: 'tq-workspace-order',
  hiddenWorkspaces: 'tq-hidden-workspaces',
  appOrder: 'tq-app-order',
  appHidden: 'tq-app-hidden',
  appGroups: 'tq-app-groups',
  leftCollapsed: 'tq-left-collapsed',
  leftWidth: 'tq-left-width',
  displayName: 'tq-display-name',
  desktopServerUrl: 'tq-server-url',
  desktopSession: 'tq-desktop-session',
  syncFolder: 'tq-sync-folder',
  workspaceFolders: 'tq-workspace-folders',
  lastUser: 'tq:last-user',
  agentApiEnabled: 'tq-agent-api-enabled',
  appMetaCache: 'tq-app-meta',
} as const;

export type PrefKey = (typeof PREF_KEYS)[keyof typeof PREF_KEYS];

export const JUMP_RECENTS_GLOBAL_KEY = 'tq-jump-recents-global';
export const JUMP_RECENTS_LIMIT = 8;
export const JUMP_RECENTS_GLOBAL_LIMIT = 12;
export function jumpRecentsKey(workspaceId: string): string {
  return 'tq-jump-recents-' + workspaceId;
}

export const DEFAULT_LEFT_WIDTH = 264;
export const DEFAULT_SYNC_FOLDER_NAME = 'Tovrin';

/** The account preferences record the service keeps for the signed-in person. */
export interface AccountPreferences {
  mode?: 'light' | 'dark';
  colorTheme?: string;
  customTheme?: unknown | null;
  workspaceOrder?: string[];
  hiddenWorkspaces?: string[];
  appOrder?: Record<string, string[]>;
  appHidden?: Record<string, string[]>;
  appGroups?: Record<string, { id: string; name: string; apps: string[]; collapsed?: boolean }[]>;
  e2eeRelockMinutes?: number;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readPref(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writePref(key: string, text: string): void {
  try {
    storage()?.setItem(key, text);
  } catch {
    /* full or refused: the value is lost for this session only */
  }
}

export function removePref(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    /* ignored */
  }
}

/** The parsed value; the fallback when absent or not JSON ("null" gives null). */
export function readJsonPref<T>(key: string, fallback: T): T {
  const text = readPref(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function writeJsonPref(key: string, value: unknown): void {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  writePref(key, text);
}

/** Every local-storage key, for the wipes; empty when storage is unavailable. */
export function allPrefKeys(): string[] {
  const s = storage();
  if (!s) return [];
  const keys: string[] = [];
  try {
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k !== null) keys.push(k);
    }
  } catch {
    /* partial list */
  }
  return keys;
}

// ---- left pane -----------------------------------------------------------------------------

export function readLeftWidth(): number {
  const n = Number(readPref(PREF_KEYS.leftWidth));
  return Number.isFinite(n) && n > 0 ? n : DEFAULT_LEFT_WIDTH;
}

export function readLeftCollapsed(): boolean {
  const v = readPref(PREF_KEYS.leftCollapsed);
  if (v === 'true') return true;
  if (v === 'false') return false;
  try {
    return typeof matchMedia === 'function' && matchMedia('(max-width: 767px)').matches;
  } catch {
    return false;
  }
}

// ---- sync folder and workspace folders ------------------------------------------------------

type HomeDirLookup = () => Promise<string>;
let homeDirLookup: HomeDirLookup | null = null;

/** The shell's home-folder lookup; the desktop bootstrap installs it. */
export function setHomeDirLookup(fn: HomeDirLookup | null): void {
  homeDirLookup = fn;
}

export function getSyncFolder(): string | null {
  const v = readPref(PREF_KEYS.syncFolder)?.trim();
  return v ? v : null;
}

export function setSyncFolder(path: string): void {
  writePref(PREF_KEYS.syncFolder, path);
}

/** The sync folder, storing "<home>/Tovrin" first when none is set. */
export async function ensureSyncFolder(lookup: HomeDirLookup | null = homeDirLookup): Promise<string> {
  const existing = getSyncFolder();
  if (existing) return existing;
  let folder = DEFAULT_SYNC_FOLDER_NAME;
  if (lookup) {
    try {
      const home = (await lookup()).replace(/\/+$/, '');
      folder = home + '/' + DEFAULT_SYNC_FOLDER_NAME;
    } catch {
      /* the host resolves a bare name like any relative base */
    }
  }
  writePref(PREF_KEYS.syncFolder, folder);
  return folder;
}

export function workspaceFolderMap(): Record<string, string> {
  const v = readJsonPref<unknown>(PREF_KEYS.workspaceFolders, {});
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, string>) : {};
}

/** Used where a workspace's name would not make a folder of its own inside the root. */
export const FALLBACK_WORKSPACE_FOLDER = 'Workspace';

/** Bytes a derived folder name keeps, so that it and a " <n>" after it fit in one name on disk. */
export const MAX_FOLDER_NAME_BYTES = 240;

/** The longest start of `text` that is at most `max` UTF-8 bytes, never cutting a character. */
function cutToBytes(text: string, max: number): string {
  const encoder = new TextEncoder();
  if (encoder.encode(text).length <= max) return text;
  let out = '';
  let used = 0;
  for (const ch of text) {
    const n = encoder.encode(ch).length;
    if (used + n > max) break;
    out += ch;
    used += n;
  }
  return out;
}

export function defaultWorkspaceFolder(root: string, name: string): string {
  // A name is outside input: "/" and NUL would reach other folders or cut the path short, a
  // control character would act on the terminal that lists the root, a name past 255 bytes
  // makes no folder at all, and an empty name, "." or ".." would make the root itself (or its
  // parent) the mirror's target.
  // eslint-disable-next-line no-control-regex -- control characters are what this replaces
  let leaf = cutToBytes(name.replace(/[/\u0000-\u001f\u007f-\u009f]/g, '-'), MAX_FOLDER_NAME_BYTES);
  if (leaf.trim() === '' || leaf === '.' || leaf === '..') leaf = FALLBACK_WORKSPACE_FOLDER;
  return root.replace(/\/+$/, '') + '/' + leaf;
}

/** How a disk that ignores case and normalises names tells one folder from another. */
function folderKey(path: string): string {
  return path.trim().replace(/\/+$/, '').normalize('NFC').toLowerCase();
}

/**
 * The folder `derived` when no other workspace on this device uses it, else
 * the first of "<derived> 2", "<derived> 3", … that none uses. Two names that
 * differ only in case or in their Unicode form are one folder on many disks.
 */
export function freeWorkspaceFolder(derived: string, taken: Iterable<string>): string {
  const used = new Set([...taken].map(folderKey));
  if (!used.has(folderKey(derived))) return derived;
  for (let n = 2; ; n++) {
    const candidate = `${derived} ${n}`;
    if (!used.has(folderKey(candidate))) return candidate;
  }
}

function mapEntry(map: Record<string, string>, workspaceId: string): string | null {
  const chosen = map[workspaceId];
  return typeof chosen === 'string' && chosen ? chosen : null;
}

/**
 * The workspace's folder on this device: its entry in the folder map, else
 * the folder derived from its name, moved to a free name beside it when
 * another workspace's entry already holds that folder.
 */
export function workspaceFolder(workspaceId: string, name: string, root?: string | null): string {
  const map = workspaceFolderMap();
  const chosen = mapEntry(map, workspaceId);
  if (chosen) return chosen;
  const others = Object.entries(map).filter(([id, f]) => id !== workspaceId && typeof f === 'string' && f);
  return freeWorkspaceFolder(
    defaultWorkspaceFolder(root ?? getSyncFolder() ?? DEFAULT_SYNC_FOLDER_NAME, name),
    others.map(([, f]) => f),
  );
}

/**
 * The folder a workspace mirrors into, kept in the folder map from its first
 * use on. Another workspace of the same name (a member can name one after
 * yours), or one renamed later to that name, then finds the folder taken and
 * gets one of its own instead of writing over this one's files; and this
 * workspace keeps its folder when it is renamed or the root changes.
 */
export function claimWorkspaceFolder(workspaceId: string, name: string, root?: string | null): string {
  const map = workspaceFolderMap();
  const chosen = mapEntry(map, workspaceId);
  if (chosen) return chosen;
  const folder = workspaceFolder(workspaceId, name, root);
  writeJsonPref(PREF_KEYS.workspaceFolders, { ...map, [workspaceId]: folder });
  return folder;
}

/** Whether another workspace on this device already mirrors into `folder` (compared as a disk that ignores case would). */
export function workspaceFolderTaken(workspaceId: string, folder: string): boolean {
  const key = folderKey(folder);
  return Object.entries(workspaceFolderMap()).some(([id, f]) => id !== workspaceId && typeof f === 'string' && f && folderKey(f) === key);
}

const folderListeners = new Set<(workspaceId: string) => void>();

/** Told the id of a workspace whose folder on this device was changed; returns the remover. */
export function onWorkspaceFolderChange(listener: (workspaceId: string) => void): () => void {
  folderListeners.add(listener);
  return () => folderListeners.delete(listener);
}

export function setWorkspaceFolder(workspaceId: string, path: string): void {
  writeJsonPref(PREF_KEYS.workspaceFolders, { ...workspaceFolderMap(), [workspaceId]: path.trim() });
  // What mirrors the workspace moves to the new folder at once, not when its record is next loaded.
  for (const l of [...folderListeners]) l(workspaceId);
}

// ---- account preferences merged into local keys ----------------------------------------------

const isTextArray = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');

/**
 * Workspace order or hidden workspaces: a well-formed account value replaces
 * the local key; otherwise the local key stands.
 */
export function mergeWorkspaceListPref(
  key: typeof PREF_KEYS.workspaceOrder | typeof PREF_KEYS.hiddenWorkspaces,
  accountValue: unknown,
): string[] {
  if (isTextArray(accountValue)) {
    writeJsonPref(key, accountValue);
    return accountValue;
  }
  const local = readJsonPref<unknown>(key, []);
  return isTextArray(local) ? local : [];
}
