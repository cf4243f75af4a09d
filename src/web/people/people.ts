// The rules of the People page that are not drawing: who sees which app, the
// save sequence of the add and edit forms, and the small text helpers.

import type { FetchResponse } from '../lib/api.ts';

export interface Person {
  key: string;
  userId?: string;
  name?: string;
  email: string;
  role: 'owner' | 'admin' | 'member' | string;
  pending?: boolean;
  self?: boolean;
}

export const ROLE_DESCRIPTIONS: Record<'admin' | 'member', string> = {
  admin: 'Can change the workspace, its people and its keys',
  member: 'Can open and edit everything in it',
};

export function joinWithAnd(items: readonly string[]): string {
  if (items.length === 0) return '';
  if (items.length === 1) return items[0];
  return `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}`;
}

/** Something, an at sign, something, a full stop, something: enough to catch a typo, not a validator. */
export function looksLikeEmail(text: string): boolean {
  return /^.+@.+\..+$/s.test(text.trim());
}

export interface AppLike {
  name: string;
  displayName?: string;
}

export const displayNameOf = (app: AppLike) => app.displayName || app.name;

export interface Sees<A extends AppLike = AppLike> {
  shared: A[];
  locked: A[];
  all: boolean;
}

/** The shared apps plus the locked apps whose member list holds this user id. */
export function whatPersonSees<A extends AppLike>(
  apps: readonly A[],
  isLocked: (name: string) => boolean,
  canSee: (name: string, userId: string | null | undefined) => boolean,
  userId: string | null | undefined,
): Sees<A> {
  const shared = apps.filter((a) => !isLocked(a.name));
  const locked = apps.filter((a) => isLocked(a.name) && canSee(a.name, userId));
  return { shared, locked, all: shared.length + locked.length === apps.length };
}

export interface PeopleApi {
  getPeople(workspaceId: string): Promise<{ people: Person[] }>;
  putPerson(workspaceId: string, email: string, body: { role: string }): Promise<FetchResponse>;
  inviteToWorkspace(workspaceId: string, email: string, role?: string): Promise<FetchResponse>;
  removePerson(workspaceId: string, email: string): Promise<FetchResponse>;
}

export interface SaveDeps {
  api: PeopleApi;
  /**
   * Records a new invitation in the workspace document (where the service
   * cannot write) and grants at once where the rules allow: only such a
   * record lets a device grant the invitee on its own later.
   */
  recordInvitation(workspaceId: string, userId: string, invitation: SentInvitation): Promise<unknown>;
}

async function bodyField(res: FetchResponse, ...fields: string[]): Promise<string | null> {
  try {
    const body = JSON.parse(await res.text());
    for (const f of fields) {
      if (body && typeof body[f] === 'string' && body[f]) return body[f];
    }
  } catch {
    /* not JSON */
  }
  return null;
}

/** An invitation the service made: whether it mailed the link, and the link when it did not. */
export interface SentInvitation {
  email: string;
  mailed: boolean;
  url: string | null;
  /** The service's id of the invitation, when it gave one. */
  id: string | null;
}

/**
 * ok (with the invitation when one was made), or the sentence to show; an
 * empty error means the request got no answer at all.
 */
export type SaveOutcome = { ok: true; invitation?: SentInvitation } | { ok: false; error: string };

async function invitationOf(res: FetchResponse, email: string): Promise<SentInvitation> {
  try {
    const body = JSON.parse(await res.text());
    return {
      email,
      mailed: body?.mailed === true,
      url: typeof body?.url === 'string' && body.url ? body.url : null,
      id: typeof body?.id === 'string' && body.id ? body.id : null,
    };
  } catch {
    return { email, mailed: false, url: null, id: null };
  }
}

/**
 * Sets a person's role, inviting the address first when the service knows no
 * such member or invitation. A refused invitation stops before the second
 * write, so no role is stored for an address that was never invited.
 */
export async function savePerson(
  deps: SaveDeps,
  input: { workspaceId: string; email: string; role: string; selfUserId: string | null },
): Promise<SaveOutcome> {
  const { workspaceId, email, role } = input;
  let invitation: SentInvitation | undefined;
  try {
    let res = await deps.api.putPerson(workspaceId, email, { role });
    if (res.status === 404) {
      const invite = await deps.api.inviteToWorkspace(workspaceId, email, role);
      if (!invite.ok) return { ok: false, error: (await bodyField(invite, 'message', 'error')) ?? 'Could not invite this person.' };
      invitation = await invitationOf(invite, email);
      res = await deps.api.putPerson(workspaceId, email, { role });
    }
    if (!res.ok) return { ok: false, error: (await bodyField(res, 'error')) ?? 'Could not save.' };
  } catch {
    return { ok: false, error: '' };
  }
  if (invitation && input.selfUserId) {
    try {
      await deps.recordInvitation(workspaceId, input.selfUserId, invitation);
    } catch {
      /* the grant can follow later; the save itself stands */
    }
  }
  return invitation ? { ok: true, invitation } : { ok: true };
}

export async function removeError(res: FetchResponse): Promise<string | null> {
  if (res.ok) return null;
  return (await bodyField(res, 'error')) ?? 'Could not remove this person.';
}
