// Links of the program's "tq:" scheme, turned into in-app paths. The host
// hands them over as the event "tq://deep-link" and keeps the latest as the
// pending link, which the client takes once its intake listens, so a link
// that arrived during start-up is not lost.

import { useEffect, useRef } from 'react';
import { useNavigate } from 'react-router';
import { invoke, listen } from '../lib/host';
import { usePlatform } from './platform';
import { parseWorkspaceRoute } from './links';
import { workspacePathProblem } from '../../shared/workspace-path.ts';
import { isValidAppName } from '../../shared/app-install.ts';

export const DEEP_LINK_EVENT = 'tq://deep-link';

export const DEEP_LINK_PREFIXES: readonly string[] = [
  '/home',
  '/builder',
  '/help',
  '/library',
  '/new',
  '/login',
  '/register',
  '/forgot-password',
  '/reset-password',
  '/email-verified',
  '/desktop-auth',
  '/invite',
  '/accept-invitation',
  '/gallery',
  '/demo',
  '/superadmin',
  '/settings',
  '/dev',
  '/w',
];

export function isDeepLinkRoute(path: string): boolean {
  return DEEP_LINK_PREFIXES.some((p) => path === p || path.startsWith(p + '/'));
}

/** The in-app path of a link, or null when the link opens nothing. */
export function parseDeepLink(text: unknown): string | null {
  if (typeof text !== 'string') return null;
  const link = text.trim();
  if (!/^tq:/i.test(link) || /[\r\n]/.test(link)) return null;
  const rest = link.slice(3).replace(/^\/+/, '');
  if (rest === '') return null;
  const path = '/' + rest;
  if (path.includes('\\')) return null;
  const route = path.split(/[?#]/, 1)[0];
  return isDeepLinkRoute(route) ? path : null;
}

/** What a link opens: the in-app path, or why it opens nothing, as a sentence to show. */
export type DeepLinkTarget = { path: string } | { refused: string };

/** A link shortened for a message; JSON quoting shows any control character as an escape. */
function shownLink(text: string): string {
  return JSON.stringify(text.length > 80 ? `${text.slice(0, 77)}...` : text);
}

/**
 * Why a workspace address names nothing that can be opened, or null. Any web
 * page can hand the program a link, so what it names is checked before the
 * page moves: a broken escape or a path such as "../../.bashrc" would
 * otherwise reach the render and take the whole window down.
 */
export function workspaceRouteProblem(route: string): string | null {
  let info;
  try {
    info = parseWorkspaceRoute(route);
  } catch {
    return 'Its address holds a broken "%" escape.';
  }
  if (info.selectedPath !== null) {
    const problem = workspacePathProblem(info.selectedPath);
    if (problem) return problem;
  }
  for (const name of [info.appName, info.appsDetailName]) {
    if (name !== null && !isValidAppName(name)) return `${shownLink(name)} is not the name of an app.`;
  }
  return null;
}

/** Where a link leads, or why it leads nowhere. */
export function deepLinkTarget(value: unknown): DeepLinkTarget {
  const path = parseDeepLink(value);
  if (path === null) {
    const text = typeof value === 'string' ? value.trim() : '';
    return { refused: `${shownLink(text)} is not a link to a place in Tovrin.` };
  }
  const route = path.split(/[?#]/, 1)[0];
  const problem = route.startsWith('/w/') ? workspaceRouteProblem(route) : null;
  return problem ? { refused: problem } : { path };
}

export interface DeepLinkHost {
  listen(event: string, cb: (payload: unknown) => void): () => void;
  take(): Promise<unknown>;
}

const defaultHost: DeepLinkHost = {
  listen: (event, cb) => listen(event, cb),
  take: () => invoke('tq_take_pending_deep_link'),
};

/**
 * Starts the intake: listen first, then take the pending link, so a link that
 * arrives meanwhile is seen by one or both. A link that leads nowhere goes to
 * `refuse` with the reason and moves nothing. Returns the clean-up.
 */
export function startDeepLinkIntake(
  navigate: (path: string) => void,
  host: DeepLinkHost = defaultHost,
  refuse: (reason: string) => void = () => {},
): () => void {
  let cancelled = false;
  let stop: (() => void) | null = null;
  const handle = (value: unknown) => {
    if (cancelled || typeof value !== 'string') return;
    const target = deepLinkTarget(value);
    if ('path' in target) navigate(target.path);
    else refuse(target.refused);
  };
  const onEvent = (value: unknown) => {
    handle(value);
    // The host also keeps every link it announces as the pending one. Taken
    // here it is dropped: left there, the next load of the client (after a
    // sign-out, or after "Back to home") would open it once more. What the
    // take answers has been, or will be, announced too, so it opens nothing
    // itself and the link makes one history entry.
    if (!cancelled) host.take().catch(() => {});
  };
  try {
    const off = host.listen(DEEP_LINK_EVENT, onEvent);
    if (cancelled) off();
    else stop = off;
  } catch {
    /* no event channel: the take below still opens a pending link */
  }
  // A run cleaned up while it listened still takes, and drops what it gets.
  host.take().then(handle, () => {});
  return () => {
    cancelled = true;
    stop?.();
    stop = null;
  };
}

export function useDeepLinks(host?: DeepLinkHost, refuse?: (reason: string) => void): void {
  const platform = usePlatform();
  const navigate = useNavigate();
  // The router hands out a new navigate on every move. One intake must live
  // as long as the routes: the host gives the pending link out only once, and
  // a restarted intake would drop the answer of the take it cancelled.
  const latest = useRef(navigate);
  latest.current = navigate;
  const latestRefuse = useRef(refuse);
  latestRefuse.current = refuse;
  useEffect(() => {
    if (platform !== 'desktop') return;
    return startDeepLinkIntake(
      (path) => latest.current(path),
      host,
      (reason) => latestRefuse.current?.(reason),
    );
  }, [platform, host]);
}
