// The one place where in-app addresses are built and read. Every link into a
// workspace goes through these builders, and `parseWorkspaceRoute` is the
// only reader, so the two cannot drift apart.

import { encodePath } from '../../shared/format.ts';
import { workspacePrefix } from '../../shared/app-install.ts';

export { workspacePrefix };

export type AppsView = 'library' | 'gallery' | 'build' | 'app';

export interface WorkspaceRouteInfo {
  wsId: string | null;
  selectedPath: string | null;
  appName: string | null;
  isDiagnostics: boolean;
  isUsage: boolean;
  isE2eeTest: boolean;
  isE2eeVerify: boolean;
  isDocs: boolean;
  isSettings: boolean;
  isPeople: boolean;
  isShared: boolean;
  appsView: AppsView | null;
  appsDetailName: string | null;
  isApps: boolean;
}

const EMPTY: WorkspaceRouteInfo = {
  wsId: null,
  selectedPath: null,
  appName: null,
  isDiagnostics: false,
  isUsage: false,
  isE2eeTest: false,
  isE2eeVerify: false,
  isDocs: false,
  isSettings: false,
  isPeople: false,
  isShared: false,
  appsView: null,
  appsDetailName: null,
  isApps: false,
};

/**
 * Reads a "/w/<id>…" path. A malformed percent-encoding throws (URIError):
 * the page's error boundary shows it rather than opening a wrong file.
 */
export function parseWorkspaceRoute(path: string): WorkspaceRouteInfo {
  const m = /^\/w\/([^/?#]+)(\/[^?#]*)?/.exec(path);
  if (!m) return { ...EMPTY };
  const rest = m[2] ?? '';
  const info: WorkspaceRouteInfo = { ...EMPTY, wsId: m[1] };
  if (rest.startsWith('/f/')) info.selectedPath = decodeURIComponent(rest.slice(3));
  const app = /^\/app\/([^/]+)$/.exec(rest);
  if (app) info.appName = decodeURIComponent(app[1]);
  info.isDiagnostics = rest === '/diagnostics';
  info.isUsage = rest === '/usage';
  info.isE2eeTest = rest === '/e2ee-test';
  info.isE2eeVerify = rest === '/e2ee-verify';
  info.isDocs = rest === '/docs';
  info.isSettings = rest === '/settings';
  info.isPeople = rest === '/people';
  info.isShared = rest === '/shared';

  if (rest === '/apps' || rest === '/apps/studio') info.appsView = 'library';
  else if (rest === '/apps/browse') info.appsView = 'gallery';
  else {
    const build = /^\/apps\/([^/]+)\/build$/.exec(rest);
    const page = /^\/apps\/([^/]+)$/.exec(rest);
    const name = build?.[1] ?? page?.[1];
    if (name && name !== 'browse' && name !== 'studio') {
      info.appsView = build ? 'build' : 'app';
      info.appsDetailName = decodeURIComponent(name);
    }
  }
  info.isApps = info.appsView !== null;
  return info;
}

export type QueryValues = Record<string, string | number | null | undefined | false>;

/** The members with a non-empty value, in their order, as "?a=1&b=2"; "" when none remain. */
export function withQuery(query?: QueryValues | null): string {
  if (!query) return '';
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v === null || v === undefined || v === false || v === '') continue;
    q.append(k, String(v));
  }
  const text = q.toString();
  return text ? '?' + text : '';
}

type SearchLike = string | URLSearchParams | Record<string, string | null | undefined>;

function toParams(query: SearchLike): URLSearchParams {
  if (query instanceof URLSearchParams) return query;
  if (typeof query === 'string') return new URLSearchParams(query.startsWith('?') ? query.slice(1) : query);
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (typeof v === 'string') p.append(k, v);
  return p;
}

export function appsTabFromQuery(query: SearchLike): 'gallery' | null {
  const p = toParams(query);
  return p.get('tab') === 'gallery' || p.get('view') === 'gallery' ? 'gallery' : null;
}

export function withoutTabQuery(query: SearchLike): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of toParams(query)) if (k !== 'tab' && k !== 'view') out[k] = v;
  return out;
}

export const workspaceHref = (id: string) => workspacePrefix(id);
export const fileHref = (id: string, path: string) => workspacePrefix(id) + '/f/' + encodePath(path);
export const appRunHref = (id: string, name: string, version?: string | null) =>
  workspacePrefix(id) + '/app/' + encodeURIComponent(name) + (version ? '?v=' + encodeURIComponent(version) : '');
export const appsHref = (id: string, query?: QueryValues | null) => workspacePrefix(id) + '/apps' + withQuery(query);
export const appsBrowseHref = (id: string, query?: QueryValues | null) =>
  workspacePrefix(id) + '/apps/browse' + withQuery(query);
export const appHref = (id: string, name: string) => workspacePrefix(id) + '/apps/' + encodeURIComponent(name);
export const appBuildHref = (id: string, name: string) => appHref(id, name) + '/build';
export const sharedHref = (id: string) => workspacePrefix(id) + '/shared';
export const workspaceSettingsHref = (id: string) => '/settings/ws/' + id + '/details';

/** The program's link for an in-app address. */
export function deepLinkFor(inAppPath: string): string {
  return 'tq://' + inAppPath.replace(/^\/+/, '');
}
