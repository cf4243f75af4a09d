// The memory of recently opened files and apps that the jump search and the
// workspace home share: one short list per workspace and one across all of
// them. Local storage only; a list that does not read back is empty, and a
// write that fails is not worth interrupting anyone for.

export const JUMP_RECENTS_GLOBAL_KEY = 'tq-jump-recents-global';
export const WORKSPACE_RECENTS_LIMIT = 8;
export const GLOBAL_RECENTS_LIMIT = 12;

export interface GlobalRecent {
  wsId: string;
  id: string;
}

export const jumpRecentsKey = (wsId: string) => 'tq-jump-recents-' + wsId;
export const fileJumpKey = (path: string) => 'file:' + path;
export const appJumpKey = (name: string) => 'app:' + name;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readList(key: string): unknown[] {
  try {
    const raw = storage()?.getItem(key);
    if (!raw) return [];
    const v = JSON.parse(raw);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

function writeList(key: string, list: unknown[]) {
  try {
    storage()?.setItem(key, JSON.stringify(list));
  } catch {
    // Full or unavailable storage: the recents are a convenience.
  }
}

export function jumpRecents(wsId: string): string[] {
  return readList(jumpRecentsKey(wsId)).filter((x): x is string => typeof x === 'string');
}

export function globalJumpRecents(): GlobalRecent[] {
  return readList(JUMP_RECENTS_GLOBAL_KEY).filter(
    (x): x is GlobalRecent =>
      !!x && typeof x === 'object' && typeof (x as { wsId?: unknown }).wsId === 'string' && typeof (x as { id?: unknown }).id === 'string',
  );
}

/** Puts an opened item first in both lists. */
export function pushJumpRecent(wsId: string, id: string): void {
  writeList(jumpRecentsKey(wsId), [id, ...jumpRecents(wsId).filter((x) => x !== id)].slice(0, WORKSPACE_RECENTS_LIMIT));
  writeList(
    JUMP_RECENTS_GLOBAL_KEY,
    [{ wsId, id }, ...globalJumpRecents().filter((r) => !(r.wsId === wsId && r.id === id))].slice(0, GLOBAL_RECENTS_LIMIT),
  );
}
