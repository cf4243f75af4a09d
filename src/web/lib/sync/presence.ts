// Workspace presence: the colours a user is drawn in, and who else is there.

import type * as awarenessProtocol from 'y-protocols/awareness';

export interface Peer {
  user: unknown;
  clientId: number;
}

/** The presence colours of a user: a hue from a 31-hash of the user id. */
export function presenceColors(userId: string): { color: string; colorLight: string } {
  let hash = 0;
  for (let i = 0; i < userId.length; i++) hash = (Math.imul(hash, 31) + userId.charCodeAt(i)) | 0;
  const hue = Math.abs(hash) % 360;
  return { color: `oklch(0.62 0.14 ${hue})`, colorLight: `oklch(0.62 0.14 ${hue} / 0.3)` };
}

/**
 * This person as the workspace presence announces them ({id, name, color,
 * colorLight}), for the presence of a file they open; null without a user
 * (a background connection, or before the account is known).
 */
export function presenceUserIn(awareness: Pick<awarenessProtocol.Awareness, 'getLocalState'> | null | undefined): { name: string; color: string; colorLight: string } | null {
  const user = awareness?.getLocalState()?.user as { name?: unknown; color?: unknown; colorLight?: unknown } | undefined;
  if (!user || typeof user.color !== 'string' || typeof user.colorLight !== 'string') return null;
  return { ...(user as object), name: typeof user.name === 'string' ? user.name : '', color: user.color, colorLight: user.colorLight };
}

export function isEmptyState(state: Record<string, unknown> | null): boolean {
  return !state || Object.keys(state).length === 0;
}

/** The other clients of a presence that carry a user. */
export function peersOf(awareness: awarenessProtocol.Awareness): Peer[] {
  const peers: Peer[] = [];
  awareness.getStates().forEach((st, clientId) => {
    if (clientId !== awareness.clientID && st && st.user) peers.push({ user: st.user, clientId });
  });
  return peers;
}

export function samePeers(a: Peer[], b: Peer[]): boolean {
  return a.length === b.length && a.every((p, i) => p.clientId === b[i].clientId && p.user === b[i].user);
}
