// Each person's own arrangement of a workspace's apps: an order, hidden apps
// and named groups. Local keys lead; the account's copy, when it arrives,
// replaces them whole so the arrangement follows the person to a new device.

import { PREF_KEYS, readJsonPref, readPref, writeJsonPref } from '../lib/prefs';

export interface AppGroup {
  id: string;
  name: string;
  apps: string[];
  collapsed?: true;
}

type ListMap = Record<string, string[]>;
type GroupMap = Record<string, unknown>;

export const APP_ORDER_CHANGE = 'tq:app-order-change';
export const GROUP_NAME_MAX = 40;
export const DEFAULT_GROUP_NAME = 'New group';

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');
const isListMap = (v: unknown): v is ListMap => isObject(v) && Object.values(v).every(isTextList);
const unique = (items: readonly string[]) => [...new Set(items)];

function localListMap(key: string): ListMap {
  const v = readJsonPref<unknown>(key, {});
  return isObject(v) ? (v as ListMap) : {};
}
function localGroupMap(): GroupMap {
  const v = readJsonPref<unknown>(PREF_KEYS.appGroups, {});
  return isObject(v) ? v : {};
}
const listFor = (map: ListMap, ws: string) => (isTextList(map[ws]) ? map[ws] : []);

export function emitAppOrderChange(): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(APP_ORDER_CHANGE));
}

export function onAppOrderChange(listener: () => void): () => void {
  if (typeof window === 'undefined') return () => {};
  window.addEventListener(APP_ORDER_CHANGE, listener);
  return () => window.removeEventListener(APP_ORDER_CHANGE, listener);
}

export function appPrefsSignature(): string {
  return [PREF_KEYS.appOrder, PREF_KEYS.appHidden, PREF_KEYS.appGroups].map((k) => readPref(k) ?? '').join('|');
}

// ---- reading -------------------------------------------------------------------------------

function listPref(key: string, accountValue: unknown, ws: string): string[] {
  if (isListMap(accountValue)) {
    if (JSON.stringify(accountValue) !== JSON.stringify(localListMap(key))) writeJsonPref(key, accountValue);
    return listFor(accountValue, ws);
  }
  return listFor(localListMap(key), ws);
}

interface ArrangementPrefs {
  appOrder?: unknown;
  appHidden?: unknown;
  appGroups?: unknown;
}

export function appOrderPref(prefs: ArrangementPrefs | null | undefined, ws: string): string[] {
  return listPref(PREF_KEYS.appOrder, prefs?.appOrder, ws);
}

export function hiddenAppsPref(prefs: ArrangementPrefs | null | undefined, ws: string): string[] {
  return listPref(PREF_KEYS.appHidden, prefs?.appHidden, ws);
}

function normalisedGroupMap(map: GroupMap): Record<string, AppGroup[]> {
  const out: Record<string, AppGroup[]> = {};
  for (const [k, v] of Object.entries(map)) out[k] = normaliseGroups(v);
  return out;
}

export function appGroupsPref(prefs: ArrangementPrefs | null | undefined, ws: string): AppGroup[] {
  const account = prefs?.appGroups;
  if (isObject(account)) {
    if (JSON.stringify(account) !== JSON.stringify(normalisedGroupMap(localGroupMap()))) {
      writeJsonPref(PREF_KEYS.appGroups, account);
    }
    return normaliseGroups(account[ws]);
  }
  return normaliseGroups(localGroupMap()[ws]);
}

// ---- storing -------------------------------------------------------------------------------

export function setAppOrder(ws: string, names: string[]): ListMap {
  const map = { ...localListMap(PREF_KEYS.appOrder), [ws]: [...names] };
  writeJsonPref(PREF_KEYS.appOrder, map);
  emitAppOrderChange();
  return map;
}

export function setAppHidden(ws: string, app: string, hidden: boolean): ListMap {
  const current = localListMap(PREF_KEYS.appHidden);
  const list = listFor(current, ws);
  const next = hidden ? (list.includes(app) ? list : [...list, app]) : list.filter((n) => n !== app);
  const map = { ...current, [ws]: next };
  writeJsonPref(PREF_KEYS.appHidden, map);
  emitAppOrderChange();
  return map;
}

export function setAppGroups(ws: string, groups: AppGroup[]): Record<string, unknown> {
  const map = { ...localGroupMap(), [ws]: normaliseGroups(groups) };
  writeJsonPref(PREF_KEYS.appGroups, map);
  emitAppOrderChange();
  return map;
}

// ---- groups --------------------------------------------------------------------------------

export function normaliseGroupName(name: unknown): string {
  const text = String(name ?? '')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, GROUP_NAME_MAX)
    .trim();
  return text === '' ? DEFAULT_GROUP_NAME : text;
}

export function normaliseGroups(value: unknown): AppGroup[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const out: AppGroup[] = [];
  for (const item of value) {
    if (!isObject(item)) continue;
    const { id, name } = item;
    if (typeof id !== 'string' || id === '' || seen.has(id) || typeof name !== 'string') continue;
    seen.add(id);
    const apps = Array.isArray(item.apps) ? unique(item.apps.filter((a): a is string => typeof a === 'string')) : [];
    const group: AppGroup = { id, name: normaliseGroupName(name), apps };
    if (item.collapsed) group.collapsed = true;
    out.push(group);
  }
  return out;
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

// Always "g" and eight characters: a random number's base-36 digits can be
// fewer than eight (0.5 is "0.i").
function newGroupId(taken: Set<string>): string {
  for (;;) {
    const bytes = crypto.getRandomValues(new Uint8Array(8));
    let id = 'g';
    for (const b of bytes) id += BASE36[b % 36];
    if (!taken.has(id)) return id;
  }
}

export function addAppGroup(groups: readonly AppGroup[], name: string, apps: readonly string[] = []): AppGroup[] {
  const id = newGroupId(new Set(groups.map((g) => g.id)));
  return [...groups, { id, name: normaliseGroupName(name), apps: unique(apps) }];
}

export function renameAppGroup(groups: readonly AppGroup[], id: string, name: string): AppGroup[] {
  return groups.map((g) => (g.id === id ? { ...g, name: normaliseGroupName(name) } : g));
}

export function removeAppGroup(groups: readonly AppGroup[], id: string): AppGroup[] {
  return groups.filter((g) => g.id !== id);
}

export function setAppGroupCollapsed(groups: readonly AppGroup[], id: string, collapsed: boolean): AppGroup[] {
  return groups.map((g) => {
    if (g.id !== id) return g;
    const { collapsed: _old, ...rest } = g;
    return collapsed ? { ...rest, collapsed: true } : rest;
  });
}

export function moveAppToGroup(groups: readonly AppGroup[], app: string, groupId: string | null, index?: number): AppGroup[] {
  return groups.map((g) => {
    const apps = g.apps.filter((a) => a !== app);
    if (g.id !== groupId) return apps.length === g.apps.length ? g : { ...g, apps };
    const at = index === undefined ? apps.length : Math.max(0, Math.min(apps.length, Math.trunc(index)));
    apps.splice(at, 0, app);
    return { ...g, apps };
  });
}

export function setGroupApps(groups: readonly AppGroup[], id: string, apps: readonly string[]): AppGroup[] {
  const list = unique(apps);
  return groups.map((g) => (g.id === id ? { ...g, apps: list } : { ...g, apps: g.apps.filter((a) => !list.includes(a)) }));
}

export function sortGroupsByOrder(groups: readonly AppGroup[], ids: readonly string[]): AppGroup[] {
  const rank = (g: AppGroup) => {
    const i = ids.indexOf(g.id);
    return i < 0 ? Number.MAX_SAFE_INTEGER : i;
  };
  return [...groups].sort((a, b) => rank(a) - rank(b));
}

// ---- sorting and sections ------------------------------------------------------------------

export interface NamedApp {
  name: string;
  displayName?: string;
}

const label = (a: NamedApp) => a.displayName || a.name;

export function sortAppsByOrder<T extends NamedApp>(apps: readonly T[], names: readonly string[]): T[] {
  const rank = new Map<string, number>();
  names.forEach((n, i) => {
    if (!rank.has(n)) rank.set(n, i);
  });
  return [...apps].sort((a, b) => {
    const ra = rank.get(a.name);
    const rb = rank.get(b.name);
    if (ra !== undefined && rb !== undefined) return ra - rb;
    if (ra !== undefined) return -1;
    if (rb !== undefined) return 1;
    return label(a).localeCompare(label(b), undefined, { sensitivity: 'base' });
  });
}

export function groupApps<T extends NamedApp>(
  apps: readonly T[],
  groups: readonly AppGroup[],
  sort: (apps: T[]) => T[],
): { sections: { group: AppGroup; apps: T[] }[]; loose: T[] } {
  const byName = new Map(apps.map((a) => [a.name, a] as const));
  const placed = new Set<string>();
  const sections = groups.map((group) => {
    const list: T[] = [];
    for (const name of group.apps) {
      const app = byName.get(name);
      if (!app || placed.has(name)) continue;
      placed.add(name);
      list.push(app);
    }
    return { group, apps: list };
  });
  return { sections, loose: sort(apps.filter((a) => !placed.has(a.name))) };
}
