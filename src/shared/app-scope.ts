// What an app may touch: the workspace paths its grants cover and the network
// origins its version declares. The sync bridge, the runtime, the install
// record parser and the app frame's content security policy all read these
// rules, so they live in one pure module.

/** The workspace folder that holds every app: "_tqApps/<name>/". */
export const APPS_FOLDER = '_tqApps';

export type ScopeMode = 'read' | 'readwrite';

export type AppScope =
  | { kind: 'prefix'; prefix: string; mode: ScopeMode }
  | { kind: 'ext'; ext: string; mode: ScopeMode }
  | { kind: 'shared'; mode: 'read' };

export const SHARED_READ_SCOPE: AppScope = Object.freeze({ kind: 'shared', mode: 'read' }) as AppScope;
export const MAX_APP_HOSTS = 16;
export const LOOPBACK: readonly string[] = ['localhost', '127.0.0.1', '[::1]'];

export const APP_COLORS: Readonly<Record<string, number>> = Object.freeze({
  red: 8,
  orange: 28,
  amber: 45,
  yellow: 70,
  lime: 100,
  green: 145,
  teal: 175,
  cyan: 195,
  blue: 235,
  indigo: 265,
  violet: 288,
  magenta: 318,
  rose: 345,
});
export const APP_COLOR_NAMES: readonly string[] = Object.keys(APP_COLORS);

// ---- grants --------------------------------------------------------------------------------

export function appDataPrefix(app: string, options: { draft?: boolean } = {}): string {
  return '_tqApps/' + app + (options.draft ? '/draft-data/' : '/data/');
}

export function appDefaultGrants(app: string, options: { draft?: boolean } = {}): AppScope[] {
  return [{ kind: 'prefix', prefix: appDataPrefix(app, options), mode: 'readwrite' }, SHARED_READ_SCOPE];
}

/** The scopes a frame runs with. The record's own `grants` deliberately do not widen them. */
export function defaultAppScopes(_record: unknown, app: string, options: { draft?: boolean } = {}): AppScope[] {
  return appDefaultGrants(app, options);
}

export function isValidScope(value: unknown): value is AppScope {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  if (v.mode !== 'read' && v.mode !== 'readwrite') return false;
  switch (v.kind) {
    case 'prefix': {
      const p = v.prefix;
      return (
        typeof p === 'string' &&
        p !== '' &&
        p.endsWith('/') &&
        !p.startsWith('/') &&
        !p.startsWith('_tq') &&
        !p.includes('..') &&
        !p.includes('\\')
      );
    }
    case 'ext':
      return typeof v.ext === 'string' && /^[A-Za-z0-9]+$/.test(v.ext);
    case 'shared':
      return v.mode === 'read';
    default:
      return false;
  }
}

export function isSharedPath(path: string): boolean {
  return !path.startsWith('_tqApps/') && !path.startsWith('_tq/') && path !== '_tq' && path !== '_tqApps';
}

const INSTALL_RECORD = /^_tqApps\/[^/]+\/installed\.json$/;
const CODE_PATH = /^_tqApps\/[^/]+\/code\//;

export function isProtectedAppPath(path: string): boolean {
  return INSTALL_RECORD.test(path) || CODE_PATH.test(path) || path.startsWith('_tq/');
}

function isRefusedPath(path: string): boolean {
  if (path === '' || path.startsWith('/') || path.includes('\\')) return true;
  return path.split('/').some((seg) => seg === '.' || seg === '..');
}

export function scopesAllow(scopes: readonly AppScope[] | null | undefined, path: string, write: boolean): boolean {
  if (typeof path !== 'string' || isRefusedPath(path)) return false;
  if (write && isProtectedAppPath(path)) return false;
  for (const s of scopes ?? []) {
    if (!s || (write && s.mode !== 'readwrite')) continue;
    if (s.kind === 'prefix' && typeof s.prefix === 'string' && path.startsWith(s.prefix)) return true;
    if (s.kind === 'shared' && isSharedPath(path)) return true;
    if (
      s.kind === 'ext' &&
      typeof s.ext === 'string' &&
      isSharedPath(path) &&
      path.toLowerCase().endsWith('.' + s.ext.toLowerCase())
    ) {
      return true;
    }
  }
  return false;
}

// ---- hosts ---------------------------------------------------------------------------------

export interface HostOptions {
  allowLocal?: boolean;
}

const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

export function canonicalAppHost(raw: unknown, options: HostOptions = {}): string | null {
  if (typeof raw !== 'string') return null;
  let text = raw.trim();
  if (text === '' || text.length > 261) return null;
  // An origin ends up inside a content security policy: a separator, a quote or
  // white space there would end the directive early or add a source of its own.
  if (/[;,'"`\s]/.test(text)) return null;
  if (!HAS_SCHEME.test(text)) text = 'https://' + text;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.username || url.password || url.search || url.hash) return null;
  // The parser drops an empty query or fragment marker; the raw text must not carry one either.
  if (/[?#]/.test(text)) return null;
  if (url.pathname !== '/' && url.pathname !== '') return null;
  if (url.hostname === '' || url.hostname.includes('*') || text.includes('*')) return null;
  const scheme = url.protocol;
  if (scheme === 'https:' || scheme === 'wss:') return originOf(url);
  if ((scheme === 'http:' || scheme === 'ws:') && options.allowLocal && LOOPBACK.includes(url.hostname)) {
    return originOf(url);
  }
  return null;
}

// URL.origin is "null" for ws and wss in some engines, so the origin is assembled by hand.
function originOf(url: URL): string {
  return url.protocol + '//' + url.host;
}

export function isValidAppHost(origin: unknown, options: HostOptions = {}): boolean {
  return typeof origin === 'string' && canonicalAppHost(origin, options) === origin;
}

export type ParsedHosts = { ok: true; hosts: string[] } | { ok: false; error: string };

export function parseAppHosts(raw: unknown, options: HostOptions = {}): ParsedHosts {
  if (raw === null || raw === undefined) return { ok: true, hosts: [] };
  if (!Array.isArray(raw)) return { ok: false, error: '`hosts` must be a list of origins.' };
  if (raw.length > MAX_APP_HOSTS) return { ok: false, error: '`hosts` lists more than 16 origins.' };
  const hosts: string[] = [];
  for (const entry of raw) {
    const origin = canonicalAppHost(entry, options);
    if (origin === null) {
      const shown = typeof entry === 'string' ? entry.trim() : JSON.stringify(entry);
      return {
        ok: false,
        error: '`hosts` entry "' + shown + '" is not an https:// or wss:// origin (scheme + host, no path).',
      };
    }
    if (!hosts.includes(origin)) hosts.push(origin);
  }
  return { ok: true, hosts };
}

export function sanitizeAppHosts(raw: unknown, options: HostOptions = {}): string[] {
  if (!Array.isArray(raw)) return [];
  const kept: string[] = [];
  for (const entry of raw) {
    if (isValidAppHost(entry, options) && !kept.includes(entry as string)) kept.push(entry as string);
  }
  return kept.slice(0, MAX_APP_HOSTS);
}

interface RecordLike {
  version?: unknown;
  versions?: Record<string, { hosts?: unknown } | undefined>;
}

export function appActiveHosts(record: RecordLike | null | undefined, version?: string | null): string[] {
  if (!record || !record.versions) return [];
  const key = version ?? (typeof record.version === 'string' ? record.version : null);
  if (!key) return [];
  const entry = record.versions[key];
  if (!entry || !Array.isArray(entry.hosts)) return [];
  return entry.hosts.filter((h): h is string => typeof h === 'string');
}

export function hostLabel(origin: string): string {
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    return origin;
  }
  const host = url.hostname + (url.port ? ':' + url.port : '');
  if (url.protocol === 'ws:' || url.protocol === 'wss:') return url.protocol + '//' + host;
  return host;
}

// ---- colours -------------------------------------------------------------------------------

export function isAppColor(value: unknown): value is string {
  return typeof value === 'string' && Object.prototype.hasOwnProperty.call(APP_COLORS, value);
}

export function hashHue(seed: string): number {
  let h = 0;
  for (let i = 0; i < seed.length; i++) h = (Math.imul(h, 31) + seed.charCodeAt(i)) >>> 0;
  return h % 360;
}

export function appHue(color: unknown, seed: string): number {
  return isAppColor(color) ? APP_COLORS[color] : hashHue(seed);
}
