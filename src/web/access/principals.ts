// Who an app lock can name: the workspace's people who have joined, then its
// agent seats. Seats are principals of their own (their own user ids), so a
// lock can keep an app away from an agent as well as from a person.

import { useCallback, useEffect, useRef, useState } from 'react';
import { apiClient } from '../lib/api.ts';
import type { Person } from '../people/people.ts';
import type { SeatRecord } from '../seats/seat-actions.ts';

export interface Principal {
  userId: string;
  label: string;
  kind: 'person' | 'seat';
  self: boolean;
  role: string;
  email?: string;
}

/** The fields of a listed person and of a seat that make a principal. */
export type PersonFields = Partial<Pick<Person, 'userId' | 'name' | 'email' | 'role' | 'pending' | 'self'>>;
export type SeatFields = Partial<Pick<SeatRecord, 'userId' | 'name'>>;

/** The principals in the service's order: joined people first, then seats. */
export function principalsFrom(
  people: readonly (PersonFields | null | undefined)[] | null | undefined,
  seats: readonly (SeatFields | null | undefined)[] | null | undefined,
): Principal[] {
  const out: Principal[] = [];
  for (const p of people ?? []) {
    if (!p || p.pending || typeof p.userId !== 'string' || !p.userId) continue;
    out.push({
      userId: p.userId,
      label: (typeof p.name === 'string' && p.name) || String(p.email ?? ''),
      kind: 'person',
      self: p.self === true,
      role: String(p.role ?? 'member'),
      email: typeof p.email === 'string' ? p.email : undefined,
    });
  }
  for (const s of seats ?? []) {
    if (!s || typeof s.userId !== 'string' || !s.userId) continue;
    out.push({ userId: s.userId, label: String(s.name ?? ''), kind: 'seat', self: false, role: 'seat' });
  }
  return out;
}

export function nameOfIn(principals: readonly Principal[], userId: string): string {
  return principals.find((p) => p.userId === userId)?.label ?? 'someone';
}

export interface PrincipalsApi {
  getPeople(workspaceId: string): Promise<{ people: PersonFields[] }>;
  listAgentSeats(workspaceId: string): Promise<{ seats: SeatFields[] }>;
}

export interface WorkspacePrincipals {
  principals: Principal[];
  loaded: boolean;
  refresh(): void;
  nameOf(userId: string): string;
}

export function useWorkspacePrincipals(
  workspaceId: string | null | undefined,
  enabled: boolean,
  api: PrincipalsApi = apiClient,
): WorkspacePrincipals {
  const [principals, setPrincipals] = useState<Principal[]>([]);
  const [loaded, setLoaded] = useState(false);
  const counter = useRef(0);
  const apiRef = useRef(api);
  apiRef.current = api;

  const load = useCallback(() => {
    const n = ++counter.current;
    if (!enabled || !workspaceId) {
      setPrincipals([]);
      setLoaded(true);
      return;
    }
    const a = apiRef.current;
    void Promise.all([
      a.getPeople(workspaceId).then((r) => r?.people ?? [], () => null),
      a.listAgentSeats(workspaceId).then((r) => r?.seats ?? [], () => []),
    ]).then(([people, seats]) => {
      // Only the latest load may answer: an older, slower one never overwrites it.
      if (n !== counter.current) return;
      setPrincipals(people === null ? [] : principalsFrom(people, seats));
      setLoaded(true);
    });
  }, [workspaceId, enabled]);

  useEffect(() => {
    setLoaded(false);
  }, [workspaceId]);
  useEffect(() => {
    load();
    return () => {
      // A counter of load runs, not a rendered node: raising it drops the answer of this run.
      // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
      counter.current++;
    };
  }, [load]);

  const nameOf = useCallback((userId: string) => nameOfIn(principals, userId), [principals]);
  return { principals, loaded, refresh: load, nameOf };
}
