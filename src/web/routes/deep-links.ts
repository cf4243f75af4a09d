// Links of the program's "tq:" scheme, turned into in-app paths. The host
// hands them over as the event "tq://deep-link" and keeps the latest as the
// pending link, which the client takes once its intake listens, so a link
// that arrived during start-up is not lost.

import { useEffect, useRef } from 'react';
import { useNavigate } from 'react-router';
import { invoke, listen } from '../lib/host';
import { usePlatform } from './platform';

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
 * arrives meanwhile is seen by one or both. Returns the clean-up.
 */
export function startDeepLinkIntake(navigate: (path: string) => void, host: DeepLinkHost = defaultHost): () => void {
  let cancelled = false;
  let stop: (() => void) | null = null;
  const handle = (value: unknown) => {
    if (cancelled || typeof value !== 'string') return;
    const path = parseDeepLink(value);
    if (path) navigate(path);
  };
  try {
    const off = host.listen(DEEP_LINK_EVENT, handle);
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

export function useDeepLinks(host?: DeepLinkHost): void {
  const platform = usePlatform();
  const navigate = useNavigate();
  // The router hands out a new navigate on every move. One intake must live
  // as long as the routes: the host gives the pending link out only once, and
  // a restarted intake would drop the answer of the take it cancelled.
  const latest = useRef(navigate);
  latest.current = navigate;
  useEffect(() => {
    if (platform !== 'desktop') return;
    return startDeepLinkIntake((path) => latest.current(path), host);
  }, [platform, host]);
}
