// The web client's one door to the service's REST API. Every request leaves
// through a replaceable fetch function, so the desktop build can route it
// through the shell's HTTP plugin, and the tools can reuse the same
// operations with a transport and token of their own (`createServiceClient`).

import { encodePath, formatBytes, plural } from '../../shared/format.ts';
import type { MyWorkspaceKey, Roster } from '../../shared/e2ee-client.ts';
import type { InstallManifest } from '../../shared/fork-assets.ts';
import type { ScopeRecord } from '../apps/app-scopes.ts';
import type { GalleryDetail, GalleryListing } from '../gallery/types.ts';
import type { StoredHistoryFrame } from '../history/replay.ts';
import type { Person } from '../people/people.ts';
import type { SeatRecord } from '../seats/seat-actions.ts';
import type { IdentityRecord, IdentitySetup } from './passphrase.ts';

export { formatBytes, plural };

/**
 * The answer shape the client relies on; the webview's Response fits it.
 * `T` is the body of a successful answer; a refused one carries the
 * service's `{ error }` instead, so read `ok` first.
 */
export interface FetchResponse<T = unknown> {
  ok: boolean;
  status: number;
  text(): Promise<string>;
  json(): Promise<T>;
  blob(): Promise<Blob>;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export interface RequestOptions {
  method?: string;
  headers?: Record<string, string> | Headers | [string, string][];
  body?: BodyInit | null;
  signal?: AbortSignal;
  [extra: string]: unknown;
}

export type FetchFn = (url: string, options?: RequestOptions) => Promise<FetchResponse>;

/** A REST failure: the message is "<status>: <body>", `status` the number. */
export class RestError extends Error {
  readonly status: number;
  constructor(status: number, body: string) {
    super(`${status}: ${body}`);
    this.name = 'RestError';
    this.status = status;
  }
}

/** Transport and credentials of one client: server base, bearer token, fetch. */
export interface ServiceTransport {
  httpFetch(url: string, options?: RequestOptions): Promise<FetchResponse>;
  getServerUrl(): string;
  getAuthToken(): string | null;
}

function headersToRecord(headers: RequestOptions['headers']): Record<string, string> {
  const out: Record<string, string> = {};
  if (!headers) return out;
  if (typeof Headers !== 'undefined' && headers instanceof Headers) {
    headers.forEach((v, k) => (out[k] = v));
  } else if (Array.isArray(headers)) {
    for (const [k, v] of headers) out[k] = v;
  } else {
    Object.assign(out, headers);
  }
  return out;
}

function authOptions(token: string | null, options?: RequestOptions): RequestOptions | undefined {
  if (!token) return options;
  return {
    ...(options ?? {}),
    headers: { ...headersToRecord(options?.headers), Authorization: `Bearer ${token}` },
  };
}

async function readBodyText(res: FetchResponse): Promise<string> {
  try {
    return await res.text();
  } catch {
    return '';
  }
}

/** The core request functions over one transport. */
export function makeCore(t: ServiceTransport) {
  // `T` names what the service's route builds; like `apiJson`, the body is taken as that record.
  const apiFetch = <T = unknown>(path: string, options?: RequestOptions): Promise<FetchResponse<T>> =>
    t.httpFetch(t.getServerUrl() + path, authOptions(t.getAuthToken(), options)) as Promise<FetchResponse<T>>;
  const apiJson = async <T = unknown>(path: string, options?: RequestOptions): Promise<T> => {
    const res = await apiFetch(path, options);
    if (res.status < 200 || res.status > 299) throw new RestError(res.status, await readBodyText(res));
    return (await res.json()) as T;
  };
  return { apiFetch, apiJson, withAuth: (o?: RequestOptions) => authOptions(t.getAuthToken(), o) };
}

// ---- the client's process-wide transport -------------------------------------------------

let currentFetch: FetchFn = (url, options) => globalThis.fetch(url, options);
let serverBase = '';
let authToken: string | null = null;

export function setFetch(fn: FetchFn): void {
  currentFetch = fn;
}
export function httpFetch(url: string, options?: RequestOptions): Promise<FetchResponse> {
  return currentFetch(url, options);
}
export function setServerUrl(url: string): void {
  serverBase = url.endsWith('/') ? url.slice(0, -1) : url;
}
export function getServerUrl(): string {
  return serverBase;
}
export function setAuthToken(token: string | null): void {
  authToken = token;
}
export function getAuthToken(): string | null {
  return authToken;
}

const globalTransport: ServiceTransport = { httpFetch, getServerUrl, getAuthToken };
const globalCore = makeCore(globalTransport);

export function withAuth(options?: RequestOptions): RequestOptions | undefined {
  return globalCore.withAuth(options);
}
export function apiJson<T = unknown>(path: string, options?: RequestOptions): Promise<T> {
  return globalCore.apiJson<T>(path, options);
}
export function apiFetch(path: string, options?: RequestOptions): Promise<FetchResponse> {
  return globalCore.apiFetch(path, options);
}

// ---- error text --------------------------------------------------------------------------

const REST_FORM = /^\d+:\s*([\s\S]*)$/;

/** The text to show a person for a caught failure. */
export function errorText(err: unknown, fallback = 'Something went wrong'): string {
  if (!(err instanceof Error)) return fallback;
  const message = String(err.message ?? '');
  const m = REST_FORM.exec(message);
  const text = m ? m[1] : message;
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed === 'object' && typeof parsed.error === 'string' && parsed.error) {
      return parsed.error;
    }
  } catch {
    /* not JSON: show the text itself */
  }
  return text.trim() || fallback;
}

// ---- answers -----------------------------------------------------------------------------
// The records the service's answers carry, as it builds them. Records that
// several screens share are declared beside the code that reads them.

/** One workspace of the person's list. */
export interface WorkspaceEntry {
  id: string;
  name: string;
  slug: string | null;
  logo: string | null;
  memberCount: number;
  role: string;
}

/** One workspace's own record. */
export interface WorkspaceDetail extends WorkspaceEntry {
  type: string;
  ownerId: string;
  storageBytes: number;
  syncDisabled: boolean;
  createdAt: string;
}

/** One file's storage and sync writes on the service. */
export interface FileUsageEntry {
  fileId: string;
  sizeBytes: number;
  framesWritten: number;
  lastWriteAt: number | null;
}

/** The signed-in account. */
export interface AccountRecord {
  id: string;
  email: string;
  name: string;
  image: string | null;
  emailVerified: boolean;
  superAdmin: boolean;
  preferences: Record<string, unknown>;
  createdAt: string;
  updatedAt: string;
}

/** One signed-in session of the account; `token` is its handle, never a bearer token. */
export interface SessionEntry {
  id: string;
  token: string;
  userAgent: string;
  ipAddress?: string;
  createdAt: string;
  expiresAt: string;
}

// ---- operations --------------------------------------------------------------------------

const json = (method: string, body?: unknown): RequestOptions =>
  body === undefined
    ? { method }
    : { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };

const c = encodeURIComponent;

export interface GalleryBrowseOptions {
  q?: string;
  sort?: string;
  tag?: string;
  limit?: number;
  offset?: number;
  includeMine?: boolean;
}

export interface HistoryOptions {
  fromSeq?: number;
  limit?: number;
}

export interface KeyGrantInput {
  userId: string;
  wrappedKey: string;
}

/** Every REST operation of the client over one transport. */
export function createServiceClient(t: ServiceTransport) {
  const { apiJson: j, apiFetch: raw } = makeCore(t);
  // Ids come from the service, but each is still one path segment: encode it so no value can
  // reach another route.
  const ws = (id: string) => `/api/workspaces/${c(id)}`;
  const gal = (id: string) => `/api/gallery/apps/${c(id)}`;
  const versionQuery = (version?: string | null, encode = false) =>
    version ? `?v=${encode ? c(version) : version}` : '';

  return {
    // Workspaces
    listWorkspaces: () => j<WorkspaceEntry[]>('/api/workspaces'),
    getWorkspace: (id: string) => j<WorkspaceDetail>(ws(id)),
    workspaceUsage: (id: string) => j<FileUsageEntry[]>(`${ws(id)}/usage`),
    createWorkspace: (body: { name: string }) => raw<WorkspaceEntry>('/api/workspaces', json('POST', body)),
    renameWorkspace: (id: string, name: string) => raw(ws(id), json('PATCH', { name })),
    deleteWorkspace: (id: string) => raw(ws(id), { method: 'DELETE' }),
    setWorkspaceLogo: (id: string, image: string | null) => j(`${ws(id)}/logo`, json('POST', { image })),
    changeWorkspaceSlug: (id: string, slug: string) => j(`${ws(id)}/slug`, json('POST', { slug })),

    // Encryption keys
    getMyIdentity: () => j<{ identity: IdentityRecord | null }>('/api/keys/identity/mine'),
    setupIdentity: (body: IdentitySetup) => j('/api/keys/identity', json('POST', body)),
    setWorkspaceEncryptionPolicy: (id: string, autoGrant: boolean) =>
      j(`${ws(id)}/encryption-policy`, json('POST', { autoGrant })),
    getInviteeKey: (id: string, email: string) =>
      j<{ found: boolean; userId?: string; boxPublicKey?: string; signPublicKey?: string }>(
        `${ws(id)}/invitee-key?email=${c(email)}`,
      ),
    revokeWorkspaceKeyGrant: (id: string, userId: string) =>
      j(`${ws(id)}/keygrants/revoke`, json('POST', { userId })),
    getLegacyOrgGrant: (id: string) => j<{ grant: string | null }>(`${ws(id)}/legacy-org-grant`),
    getMyWorkspaceKey: (id: string) =>
      j<MyWorkspaceKey>(`${ws(id)}/key/mine`),
    listWorkspaceKeys: (id: string) => j<Roster>(`${ws(id)}/keys`),
    formerBoundary: (id: string, userId: string, wireId: string) =>
      j<{ seq: number }>(`${ws(id)}/keys/former/${encodeURIComponent(userId)}?wireId=${encodeURIComponent(wireId)}`),
    putWorkspaceKeyGrants: (id: string, grants: KeyGrantInput[], extra: Record<string, unknown> = {}) =>
      j<{ stored: number }>(`${ws(id)}/keygrants`, json('POST', { grants, ...extra })),

    // People and agent seats
    getPeople: (id: string) => j<{ people: Person[] }>(`${ws(id)}/people`),
    putPerson: (id: string, email: string, body: { role: string }) =>
      raw(`${ws(id)}/people/${c(email)}`, json('PUT', body)),
    removePerson: (id: string, email: string) => raw(`${ws(id)}/people/${c(email)}`, { method: 'DELETE' }),
    inviteToWorkspace: (id: string, email: string, role = 'member') =>
      raw('/api/auth/organization/invite-member', json('POST', { email, role, organizationId: id })),
    listAgentSeats: (id: string) => j<{ seats: SeatRecord[] }>(`${ws(id)}/agent-seats`),
    createAgentSeat: (id: string, body: { name: string; boxPublicKey: string; signPublicKey: string }) =>
      j<{ seat: SeatRecord; token: string }>(`${ws(id)}/agent-seats`, json('POST', body)),
    revokeAgentSeat: (id: string, seatId: string) => j(`${ws(id)}/agent-seats/${c(seatId)}`, { method: 'DELETE' }),

    // Files, blobs, history and app scopes
    deleteFile: (id: string, fileId: string) => raw(`${ws(id)}/files/${encodePath(fileId)}`, { method: 'DELETE' }),
    getFileUploadUrl: (id: string, fileId: string, contentType = 'application/octet-stream') =>
      j<{ uploadUrl: string }>(
        `${ws(id)}/upload-url?path=${c(fileId)}&contentType=${c(contentType)}`,
        { method: 'POST' },
      ),
    recordBlob: (id: string, body: { path: string; hash: string; sizeBytes: number }) =>
      j(`${ws(id)}/blobs/record`, json('POST', body)),
    getFileDownloadUrl: (id: string, fileId: string) =>
      j<{ downloadUrl: string }>(`${ws(id)}/download-url?path=${c(fileId)}`, { method: 'POST' }),
    getFileHistory: (id: string, fileId: string, opts: HistoryOptions = {}) => {
      const q = new URLSearchParams();
      if (opts.fromSeq) q.set('fromSeq', String(opts.fromSeq));
      if (opts.limit) q.set('limit', String(opts.limit));
      const qs = q.toString();
      return j<{ frames: StoredHistoryFrame[] }>(`${ws(id)}/history/${c(fileId)}${qs ? '?' + qs : ''}`);
    },
    getScopes: (id: string) => j<{ scopes: ScopeRecord[] }>(`${ws(id)}/scopes`),
    setScope: (id: string, scopeId: string, body: { locked: boolean; members?: string[] }) =>
      j(`${ws(id)}/scopes/${c(scopeId)}`, json('PUT', body.locked ? body : { locked: body.locked })),
    relabelFiles: (id: string, fileIds: string[], scopeId: string) =>
      j(`${ws(id)}/files/scope`, json('POST', { fileIds, scopeId })),

    // The account
    getMe: () => j<AccountRecord>('/api/user/me'),
    // Both call forms are in use: positional, and one record of the fields.
    updateProfile: (name: string | { name: string }) =>
      raw('/api/user/profile', json('PATCH', { name: typeof name === 'string' ? name : name.name })),
    updatePreferences: (partial: Record<string, unknown>) => j('/api/user/preferences', json('PATCH', partial)),
    changePassword: (current: string | { currentPassword: string; newPassword: string }, next?: string) =>
      raw(
        '/api/user/password',
        json('POST', typeof current === 'string' ? { currentPassword: current, newPassword: next } : current),
      ),
    uploadAvatar: async (file: Blob) => {
      const type = file.type;
      const step = await j<{ uploadUrl: string; avatarKey: string; finalUrl: string }>(
        `/api/user/avatar-upload-url?contentType=${c(type)}`,
        { method: 'POST' },
      );
      // The upload address is pre-signed: the bearer token must not travel to it.
      const put = await t.httpFetch(step.uploadUrl, { method: 'PUT', headers: { 'Content-Type': type }, body: file });
      if (!put.ok) throw new Error(`Upload failed: ${put.status}`);
      return j<{ image: string }>(
        '/api/user/avatar/confirm',
        json('POST', { avatarKey: step.avatarKey, finalUrl: step.finalUrl }),
      );
    },
    removeAvatar: () => raw('/api/user/avatar', { method: 'DELETE' }),
    listSessions: () => j<SessionEntry[]>('/api/auth/list-sessions'),
    revokeSession: (token: string) => j('/api/auth/revoke-session', json('POST', { token })),

    // The gallery
    galleryBrowse: (opts: GalleryBrowseOptions = {}) => {
      const q = new URLSearchParams();
      if (opts.q) q.set('q', opts.q);
      if (opts.sort) q.set('sort', opts.sort);
      if (opts.tag) q.set('tag', opts.tag);
      if (opts.limit != null) q.set('limit', String(opts.limit));
      if (opts.offset != null) q.set('offset', String(opts.offset));
      if (opts.includeMine) q.set('include', 'mine');
      const qs = q.toString();
      return j<{ apps: GalleryListing[] }>(`/api/gallery${qs ? '?' + qs : ''}`);
    },
    galleryTags: () => j<{ tags: { tag: string; count: number }[] }>('/api/gallery/tags'),
    galleryVersions: async (ids: string[]) => {
      if (ids.length === 0) return { versions: {} as Record<string, string> };
      return j<{ versions: Record<string, string> }>(`/api/gallery/versions?ids=${c(ids.join(','))}`);
    },
    galleryDetail: (id: string) => j<GalleryDetail>(gal(id)),
    // Handle and slug come from links people paste, so each is encoded as one
    // segment: a "/" or ".." inside them cannot reach another route.
    galleryDetailByPath: (handle: string, slug: string) => j<GalleryDetail>(`/api/gallery/by-path/${c(handle)}/${c(slug)}`),
    galleryLaunch: (id: string, version?: string | null) =>
      j<{ frameSrc: string }>(`${gal(id)}/launch${versionQuery(version)}`, { method: 'POST' }),
    gallerySource: (id: string, version?: string | null) =>
      j<{ files: Record<string, string> }>(`${gal(id)}/source${versionQuery(version)}`),
    galleryInstallManifest: (id: string, version?: string | null) =>
      j<InstallManifest>(`${gal(id)}/install-manifest${versionQuery(version, true)}`),
    galleryPublish: (body: { manifest: unknown; assets: Record<string, string>; workspaceId: string; expectId?: string }) => {
      const { expectId, ...rest } = body;
      return j<{ id: string; version: string }>(
        '/api/gallery/publish',
        json('POST', expectId ? { ...rest, expectId } : rest),
      );
    },
    galleryRevise: (id: string, overrides: unknown) =>
      j<{ version: string }>(`${gal(id)}/revise`, json('POST', { overrides })),
    galleryStar: (id: string, on: boolean) => j(`${gal(id)}/star`, { method: on ? 'POST' : 'DELETE' }),
    galleryRecordFork: (id: string, workspaceId: string) =>
      j(`${gal(id)}/forks`, json('POST', { workspaceId })),
    galleryRecordForkRemoved: (id: string, workspaceId: string) =>
      j(`${gal(id)}/forks/remove`, json('POST', { workspaceId })),
    galleryUnlistVersion: (id: string, version: string) =>
      j(`${gal(id)}/versions/${c(version)}`, { method: 'DELETE' }),
    galleryDeleteApp: (id: string) => j(gal(id), { method: 'DELETE' }),
    galleryTransferApp: (id: string, body: { workspaceId: string }) =>
      j(`${gal(id)}/transfer`, json('POST', body)),
    galleryMine: () => j<{ apps: GalleryListing[] }>('/api/gallery/mine'),
    galleryUpdateApp: (id: string, body: { visibility: 'pending' | 'private' }) =>
      j(gal(id), json('PATCH', body)),
  };
}

export type ServiceClient = ReturnType<typeof createServiceClient>;

/** A client with its own server base, token and fetch (tools, tests, second identities). */
export function serviceClientFor(opts: { serverUrl: string; token?: string | null; fetch?: FetchFn }): ServiceClient {
  const base = opts.serverUrl.endsWith('/') ? opts.serverUrl.slice(0, -1) : opts.serverUrl;
  const f: FetchFn = opts.fetch ?? ((url, o) => globalThis.fetch(url, o));
  return createServiceClient({ httpFetch: f, getServerUrl: () => base, getAuthToken: () => opts.token ?? null });
}

/** The web client's one object of service operations, over the process-wide transport. */
export const apiClient: ServiceClient = createServiceClient(globalTransport);
