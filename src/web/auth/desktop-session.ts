// The desktop program's session with the service. There is no cookie jar in
// the webview that the service could rely on, so the bearer token the browser
// sign-in hands back through the loopback listener is kept in local storage
// and sent on every request; the person is confirmed with the service at start.

import { httpFetch, setAuthToken, setServerUrl } from '../lib/api.ts';
import { invoke } from '../lib/host.ts';
import { reopenKeyStore } from '../lib/key-store-gate.ts';
import { wipeAllLocalData, wipeLocalKeys } from '../lib/local-stores.ts';
import { PREF_KEYS, getSyncFolder, readPref, removePref, setSyncFolder, writeJsonPref } from '../lib/prefs.ts';

/** The development configuration serves the client page on this port. */
export const DEV_PAGE_PORT = '5789';
export const DEV_SERVER_URL = 'http://localhost:5173';

/**
 * The service's web origin, a setting of the build. The local build points it
 * at the service on this machine.
 */
export const PRODUCTION_ORIGIN: string =
  ((import.meta as unknown as { env?: Record<string, string | undefined> }).env?.VITE_TQ_SERVICE_ORIGIN ?? '').trim() ||
  'http://localhost:8787';

export interface DesktopSession {
  serverUrl: string;
  token: string;
  userName: string | null;
  userEmail: string | null;
  userId: string | null;
}

export interface DesktopAuth {
  signedIn: boolean;
  serverUrl: string | null;
  syncFolder: string | null;
  token: string | null;
  userName: string | null;
  userEmail: string | null;
  userId: string | null;
}

function pagePort(): string {
  try {
    return typeof location === 'undefined' ? '' : location.port;
  } catch {
    return '';
  }
}

export function resolveServerUrl(): string {
  const pref = readPref(PREF_KEYS.desktopServerUrl)?.trim();
  if (pref) return pref;
  if (pagePort() === DEV_PAGE_PORT) return DEV_SERVER_URL;
  return PRODUCTION_ORIGIN;
}

const textOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/** The stored session, when it parses and was issued by the server this client talks to now. */
export function readDesktopSession(): DesktopSession | null {
  const text = readPref(PREF_KEYS.desktopSession);
  if (text === null) return null;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.serverUrl !== 'string' || r.serverUrl !== resolveServerUrl()) return null;
  return {
    serverUrl: r.serverUrl,
    token: typeof r.token === 'string' ? r.token : '',
    userName: textOrNull(r.userName),
    userEmail: textOrNull(r.userEmail),
    userId: textOrNull(r.userId),
  };
}

export function writeDesktopSession(session: DesktopSession | null): void {
  if (session === null) removePref(PREF_KEYS.desktopSession);
  else writeJsonPref(PREF_KEYS.desktopSession, session);
}

/** Points the service client at the session's server and token before anything renders. */
export function restoreDesktopSession(): DesktopSession | null {
  const session = readDesktopSession();
  setServerUrl(session ? session.serverUrl : resolveServerUrl());
  if (session?.token) setAuthToken(session.token);
  return session;
}

export function getDesktopAuth(): DesktopAuth {
  const s = readDesktopSession();
  const syncFolder = getSyncFolder();
  if (!s) {
    return { signedIn: false, serverUrl: null, syncFolder, token: null, userName: null, userEmail: null, userId: null };
  }
  return {
    signedIn: s.token !== '',
    serverUrl: s.serverUrl,
    syncFolder,
    token: s.token,
    userName: s.userName,
    userEmail: s.userEmail,
    userId: s.userId,
  };
}

/** The service's record of the token's person, or null on any failure. */
export async function getSessionUser(serverUrl: string, token: string): Promise<Record<string, unknown> | null> {
  try {
    const res = await httpFetch(serverUrl + '/api/auth/get-session', {
      method: 'GET',
      headers: { Authorization: 'Bearer ' + token, Origin: serverUrl },
    });
    const body: unknown = JSON.parse(await res.text());
    const user = body && typeof body === 'object' ? (body as { user?: unknown }).user : null;
    return user && typeof user === 'object' ? (user as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

async function homeFolder(): Promise<string> {
  const home = await invoke<string>('plugin:path|home_dir');
  if (typeof home !== 'string' || home === '') throw new Error('no home folder');
  return home.replace(/\/+$/, '');
}

/** "~" and "~/rest" relative to the home folder; anything else unchanged. */
export async function expandHomePath(text: string): Promise<string> {
  if (text !== '~' && !text.startsWith('~/')) return text;
  let home: string;
  try {
    home = await homeFolder();
  } catch {
    return text;
  }
  return text === '~' ? home : home + '/' + text.slice(2);
}

export async function chooseSyncFolder(text: string): Promise<{ ok: true; syncFolder: string }> {
  const syncFolder = await expandHomePath(text.trim());
  setSyncFolder(syncFolder);
  return { ok: true, syncFolder };
}

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/**
 * Signs in through the system browser: the host listens on a loopback port,
 * the browser runs the service's sign-in page, and the service redirects the
 * browser to that port with the token. Failures of the host commands reach
 * the caller as the host's own text.
 */
export async function desktopSignIn(syncFolder: string): Promise<{ ok: true; serverUrl: string }> {
  const server = resolveServerUrl();
  const { port, state } = await invoke<{ port: number; state: string }>('tq_oauth_listen');
  const url =
    server + '/desktop-auth?port=' + encodeURIComponent(String(port)) + '&state=' + encodeURIComponent(String(state));
  try {
    await invoke('plugin:opener|open_url', { url });
  } catch (err) {
    await invoke('tq_oauth_cancel').catch(() => undefined);
    throw new Error("Couldn't open the browser to sign in: " + messageOf(err));
  }
  const answer = await invoke<{ token?: string }>('tq_oauth_await');
  const token = typeof answer?.token === 'string' ? answer.token : '';
  if (!token) throw new Error('No session token returned');
  setServerUrl(server);
  setAuthToken(token);
  const user = await getSessionUser(server, token);
  setSyncFolder(await expandHomePath(syncFolder.trim()));
  writeDesktopSession({
    serverUrl: server,
    token,
    userName: textOrNull(user?.name),
    userEmail: textOrNull(user?.email),
    userId: textOrNull(user?.id),
  });
  setServerUrl(server);
  setAuthToken(token);
  // A sign-out earlier in this page shut the key store; this person's keys may be stored again.
  reopenKeyStore();
  return { ok: true, serverUrl: server };
}

/** Ends the stored session here and, best effort, at the service. Never throws. */
export async function desktopSignOut(): Promise<void> {
  const session = readDesktopSession();
  if (session?.token) {
    try {
      await httpFetch(session.serverUrl + '/api/auth/sign-out', {
        method: 'POST',
        headers: { Authorization: 'Bearer ' + session.token },
      });
    } catch {
      /* offline: the local sign-out still happens */
    }
  }
  writeDesktopSession(null);
  setAuthToken(null);
}

export type Platform = 'desktop' | 'web';

const sessionEnders = new Set<() => void>();

/**
 * Registers what stops the signed-in session's users of the keys (the
 * rendered interface, with its sync clients, key resolutions and unlock
 * checks); a sign-out runs it before the wipe. Gives the unregister function.
 */
export function onSessionEnd(stop: () => void): () => void {
  sessionEnders.add(stop);
  return () => void sessionEnders.delete(stop);
}

function endSession(): void {
  for (const stop of [...sessionEnders]) {
    try {
      stop();
    } catch {
      /* the wipe still runs */
    }
  }
}

/**
 * Signs out and wipes this person's local keys and caches (everything with
 * `full`). Whatever still uses the keys is stopped before the wipe; what it
 * had begun is kept out of the store by the wipe itself.
 */
export async function signOut(platform: Platform, options: { full?: boolean } = {}): Promise<void> {
  if (platform === 'desktop') {
    try {
      await desktopSignOut();
    } catch {
      /* the wipe below still runs */
    }
  }
  endSession();
  if (options.full) await wipeAllLocalData();
  else await wipeLocalKeys();
}

/** A full page load of "/", so nothing of the old session survives in memory. */
export function leaveToRoot(): void {
  try {
    location.assign('/');
  } catch {
    /* no page to leave (tests) */
  }
}

export async function signOutAndLeave(platform: Platform): Promise<void> {
  await signOut(platform);
  leaveToRoot();
}
