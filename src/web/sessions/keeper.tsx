// Keeps the sessions of the most recently viewed workspaces mounted, so that
// switching back is instant and those workspaces keep syncing and mirroring.

import { useState } from 'react';
import { WorkspaceSessionHost } from './WorkspaceSessionHost.tsx';

export const KEPT_SESSIONS = 5;

/** The wanted ids, then the previously kept ones, without repeats, cut to max(5, wanted). */
export function nextKeptList(prev: readonly string[], wanted: readonly string[], keep = KEPT_SESSIONS): readonly string[] {
  const next = [...new Set([...wanted, ...prev])].slice(0, Math.max(keep, wanted.length));
  return next.length === prev.length && next.every((id, i) => id === prev[i]) ? prev : next;
}

/** The workspace a path shows: "/w/:id" (not "blank" or "home"), else "/settings/ws/:id". */
export function routedWorkspaceId(pathname: string): string | null {
  const w = /^\/w\/([^/]+)/.exec(pathname);
  if (w) return w[1] === 'blank' || w[1] === 'home' ? null : w[1];
  const s = /^\/settings\/ws\/([^/]+)/.exec(pathname);
  return s ? s[1] : null;
}

export function SessionKeeper({ routedId }: { routedId: string | null | undefined }) {
  const [kept, setKept] = useState<readonly string[]>([]);
  const next = nextKeptList(kept, routedId ? [routedId] : []);
  // Adjusting state while rendering: React re-renders at once with the new list.
  if (next !== kept) setKept(next);
  return (
    <>
      {next.map((id) => (
        <WorkspaceSessionHost key={id} wsId={id} />
      ))}
    </>
  );
}
