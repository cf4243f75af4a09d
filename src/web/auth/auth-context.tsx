// Who is signed in, for every page. The last record the service returned is
// kept locally so the interface can show the person at once and keep working
// offline; a 401 from the service ends the stored desktop session.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { apiClient } from '../lib/api.ts';
import { PREF_KEYS, readJsonPref, removePref, writeJsonPref } from '../lib/prefs.ts';
import { desktopSignOut, getDesktopAuth } from './desktop-session.ts';

export type AuthUser = Record<string, unknown> & {
  id?: string;
  name?: string | null;
  email?: string | null;
  emailVerified?: boolean;
  image?: string | null;
  preferences?: Record<string, unknown> | null;
};

export interface AuthContextValue {
  user: AuthUser | null;
  emailVerified: boolean;
  loading: boolean;
  refresh: () => Promise<void>;
}

export const AuthContext = createContext<AuthContextValue>({
  user: null,
  emailVerified: false,
  loading: true,
  refresh: async () => {},
});

export function readLastUser(): AuthUser | null {
  const v = readJsonPref<unknown>(PREF_KEYS.lastUser, null);
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as AuthUser) : null;
}

export interface AuthState {
  user: AuthUser | null;
  emailVerified: boolean;
  loading: boolean;
}

export function initialAuthState(): AuthState {
  const user = readLastUser();
  return { user, emailVerified: user?.emailVerified === true, loading: user === null };
}

export interface AuthDeps {
  getMe: () => Promise<unknown>;
  signedIn: () => boolean;
  signOut: () => Promise<void>;
  warn: (message: string) => void;
}

const defaultDeps: AuthDeps = {
  getMe: () => apiClient.getMe(),
  signedIn: () => getDesktopAuth().signedIn,
  signOut: desktopSignOut,
  warn: (m) => console.warn(m),
};

export const REJECTED_SESSION_WARNING = '[auth] stored desktop session rejected by the server — clearing it';

function statusOf(err: unknown): number | null {
  const s = (err as { status?: unknown } | null)?.status;
  return typeof s === 'number' ? s : null;
}

/**
 * One refresh of the auth state: the next state from the current one. Kept
 * apart from the provider so the session rules can be checked without React.
 */
export async function refreshAuth(prev: AuthState, deps: AuthDeps = defaultDeps): Promise<AuthState> {
  if (!deps.signedIn()) {
    removePref(PREF_KEYS.lastUser);
    return { user: null, emailVerified: false, loading: false };
  }
  try {
    const answer = await deps.getMe();
    if (!answer || typeof answer !== 'object') throw new Error('no user record');
    const me = answer as AuthUser;
    writeJsonPref(PREF_KEYS.lastUser, me);
    return { user: me, emailVerified: me.emailVerified === true, loading: false };
  } catch (err) {
    const status = statusOf(err);
    if (status === 401 || status === 403) {
      removePref(PREF_KEYS.lastUser);
      if (status === 401 && deps.signedIn()) {
        deps.warn(REJECTED_SESSION_WARNING);
        void deps.signOut().catch(() => undefined);
      }
      return { user: null, emailVerified: false, loading: false };
    }
    // Offline or a server error: the last user keeps the interface usable.
    return { ...prev, loading: false };
  }
}

export function AuthProvider({ children, deps }: { children?: ReactNode; deps?: AuthDeps }) {
  const [state, setState] = useState<AuthState>(initialAuthState);
  const stateRef = useRef(state);
  stateRef.current = state;
  const depsRef = useRef(deps ?? defaultDeps);
  depsRef.current = deps ?? defaultDeps;
  const run = useRef(0);

  const refresh = useCallback(async () => {
    const mine = ++run.current;
    const next = await refreshAuth(stateRef.current, depsRef.current);
    // A refresh that an earlier call started and that finishes later must not
    // put back an older answer.
    if (mine !== run.current) return;
    stateRef.current = next;
    setState(next);
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const value = useMemo<AuthContextValue>(() => ({ ...state, refresh }), [state, refresh]);
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  return useContext(AuthContext);
}
