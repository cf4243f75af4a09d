// The window messages an app frame and the shell page exchange. Both sides import
// these names and guards so a message is spelled, and checked, one way only.
//
// Every message is a plain object whose `type` begins "tq-". Bytes travel as
// Uint8Array or ArrayBuffer, copied by the channel (never transferred). A guard
// returning false means "ignore without an answer": unknown types and known types
// with missing or ill-typed fields get no reply, no log line and no error.

import type { AppScope } from './app-scope.ts';
import {
  MSG_FILE_AWARENESS,
  MSG_FILE_EXTERNAL,
  MSG_FILE_SUB,
  MSG_FILE_SYNC,
  MSG_FILE_UNSUB,
  MSG_SYNC,
} from './sync-protocol.ts';

// ---- types (frame → shell) -------------------------------------------------

export const APP_SYNC_READY = 'tq-sync-ready';
export const APP_SYNC_FRAME = 'tq-sync-frame';
export const APP_RPC = 'tq-rpc';
export const APP_OPEN_EXTERNAL = 'tq-open-external';
export const APP_READY = 'tq-app-ready';
export const APP_LOCATION = 'tq-location';
export const APP_SHELL_OPEN = 'tq-shell-open';
export const APP_SHELL_NUDGE = 'tq-shell-nudge';
export const APP_LOG = 'tq-app-log';

// ---- types (shell → frame) -------------------------------------------------

export const SHELL_SYNC_CONFIG = 'tq-sync-config';
export const SHELL_SYNC_FRAME = 'tq-sync-frame';
export const SHELL_RPC_RESULT = 'tq-rpc-result';
export const SHELL_THEME = 'tq-theme';
export const SHELL_CHROME = 'tq-shell-chrome';
export const SHELL_LOCATION = 'tq-location';
/**
 * A file the shell refused to open or change for the app: `path` and
 * `error` (the reason, for the app's developer). The app's own copy may hold
 * a change the workspace never got, so the runtime fails the pending writes
 * and drops its copy of that file. With `presence` true only the app's
 * presence in the file was refused; the file itself stays open.
 */
export const SHELL_SYNC_ERROR = 'tq-sync-error';

/** The event the shell raises when an app asks for the workspace sheet. */
export const SHELL_OPEN_EVENT = 'tq:shell-open';

// ---- timings and limits both sides keep ------------------------------------

/** The runtime repeats "tq-sync-ready" this often until a usable config arrives. */
export const SYNC_READY_INTERVAL_MS = 300;
/** …and gives up after this long. */
export const SYNC_READY_TIMEOUT_MS = 10_000;
export const SYNC_TIMEOUT_MESSAGE = 'tq-sync: timed out waiting for host config';
/** Location replaces within this window are coalesced into one message. */
export const LOCATION_COALESCE_MS = 150;
/** At most this many "tq-app-log" messages per document; the last carries `muted`. */
export const APP_LOG_LIMIT = 501;
export const APP_LOG_TEXT_MAX = 2000;
/** Rejection text of a failed request that came back without one. */
export const RPC_FAILED_MESSAGE = 'broker rpc failed';
/** The frame's window name carries the theme mode before any message. */
export const THEME_MODE_NAME_PREFIX = 'tq-theme-mode=';

/** Sync message kinds that travel inside "tq-sync-frame" (the same bytes as on the wire). */
export const APP_SYNC_KINDS = Object.freeze({
  SYNC: MSG_SYNC,
  FILE_SYNC: MSG_FILE_SYNC,
  FILE_SUB: MSG_FILE_SUB,
  FILE_UNSUB: MSG_FILE_UNSUB,
  FILE_AWARENESS: MSG_FILE_AWARENESS,
  FILE_EXTERNAL: MSG_FILE_EXTERNAL,
});

/** Kinds a frame may send; kind 1 (workspace awareness) never crosses in either direction. */
export const FRAME_SYNC_KINDS: readonly number[] = [
  MSG_SYNC,
  MSG_FILE_SYNC,
  MSG_FILE_SUB,
  MSG_FILE_UNSUB,
  MSG_FILE_AWARENESS,
  MSG_FILE_EXTERNAL,
];

// ---- payload shapes --------------------------------------------------------

export type AppThemeMode = 'light' | 'dark';

export interface AppTheme {
  mode: AppThemeMode;
  vars: Record<string, string>;
}

export interface AppUser {
  id: string;
  name: string;
  image: string | null;
}

export interface ChromeInset {
  right: number;
  bottom: number;
}

/** The shell's floating control as the app sees it: none, or its size and inset. */
export type AppChrome = { fleuron: null } | { fleuron: { size: number; inset: ChromeInset } };

export type AppRpcMethod = 'deleteFile' | 'readBlob' | 'writeBlob' | 'flush';
/**
 * "flush" asks for nothing but its answer: the shell handles a frame's
 * messages in the order they were posted, so by the time it answers, every
 * change sent before has been applied or refused with a "tq-sync-error".
 */
export const APP_RPC_METHODS: readonly AppRpcMethod[] = ['deleteFile', 'readBlob', 'writeBlob', 'flush'];

/** Texts a failed request may carry (besides the message of a failed file operation). */
export const RPC_ERRORS = Object.freeze({
  outOfScope: 'out of scope',
  blobsUnavailable: 'blobs unavailable',
  notFound: 'not found',
  deleteFailed: 'delete failed',
  readFailed: 'read failed',
  writeFailed: 'write failed',
  unknownRpc: 'unknown rpc',
});

export type LogLevel = 'log' | 'info' | 'warn' | 'error' | 'debug';
export const LOG_LEVELS: readonly LogLevel[] = ['log', 'info', 'warn', 'error', 'debug'];

// frame → shell
export interface SyncReadyMessage { type: typeof APP_SYNC_READY }
export interface SyncFrameMessage { type: typeof APP_SYNC_FRAME; data: Uint8Array | ArrayBuffer }
export interface RpcMessage {
  type: typeof APP_RPC;
  id: number;
  method: AppRpcMethod | string;
  path: string;
  data?: Uint8Array | ArrayBuffer;
}
export interface OpenExternalMessage { type: typeof APP_OPEN_EXTERNAL; url: string }
export interface AppReadyMessage { type: typeof APP_READY }
export interface AppLocationMessage { type: typeof APP_LOCATION; path: string; push: boolean }
export interface ShellOpenMessage { type: typeof APP_SHELL_OPEN }
export interface ShellNudgeMessage {
  type: typeof APP_SHELL_NUDGE;
  inset: { right?: number; bottom?: number } | null;
}
export interface AppLogMessage {
  type: typeof APP_LOG;
  level: LogLevel;
  text: string;
  at: number;
  muted?: boolean;
}

export type FrameMessage =
  | SyncReadyMessage
  | SyncFrameMessage
  | RpcMessage
  | OpenExternalMessage
  | AppReadyMessage
  | AppLocationMessage
  | ShellOpenMessage
  | ShellNudgeMessage
  | AppLogMessage;

// shell → frame
export interface SyncConfigMessage {
  type: typeof SHELL_SYNC_CONFIG;
  workspaceId: string;
  transport: 'broker';
  dataPrefix: string;
  grants: AppScope[];
  mode: 'live' | 'demo';
  theme: AppTheme;
  user?: AppUser;
}
export interface ShellSyncFrameMessage { type: typeof SHELL_SYNC_FRAME; data: Uint8Array | ArrayBuffer }
export interface RpcResultMessage {
  type: typeof SHELL_RPC_RESULT;
  id: number;
  ok: boolean;
  result?: ArrayBuffer | Uint8Array;
  error?: string;
}
export interface ThemeMessage { type: typeof SHELL_THEME; theme: AppTheme }
export interface ChromeMessage { type: typeof SHELL_CHROME; chrome: AppChrome }
export interface ShellLocationMessage { type: typeof SHELL_LOCATION; path: string }
export interface SyncErrorMessage { type: typeof SHELL_SYNC_ERROR; path: string; error: string; presence?: true }

export type ShellMessage =
  | SyncConfigMessage
  | ShellSyncFrameMessage
  | RpcResultMessage
  | ThemeMessage
  | ChromeMessage
  | ShellLocationMessage
  | SyncErrorMessage;

// ---- small guards ----------------------------------------------------------

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

export function isBytes(value: unknown): value is Uint8Array | ArrayBuffer {
  return value instanceof Uint8Array || value instanceof ArrayBuffer;
}

/** A copy of `value` as a Uint8Array (the channel already copied; this only normalises the view). */
export function toBytes(value: Uint8Array | ArrayBuffer): Uint8Array {
  return value instanceof Uint8Array ? value : new Uint8Array(value);
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** The `type` of a message object whose type begins "tq-", or null. */
export function messageType(data: unknown): string | null {
  if (!isObject(data)) return null;
  const type = data.type;
  return typeof type === 'string' && type.startsWith('tq-') ? type : null;
}

export function isAppThemeMode(value: unknown): value is AppThemeMode {
  return value === 'light' || value === 'dark';
}

export function isAppTheme(value: unknown): value is AppTheme {
  if (!isObject(value) || !isAppThemeMode(value.mode)) return false;
  if (!isObject(value.vars)) return false;
  return Object.values(value.vars).every((v) => typeof v === 'string');
}

/** A chrome the runtime applies: `fleuron` null, or finite `size`, `inset.right`, `inset.bottom`. */
export function isAppChrome(value: unknown): value is AppChrome {
  if (!isObject(value) || !('fleuron' in value)) return false;
  const f = value.fleuron;
  if (f === null) return true;
  if (!isObject(f) || !isFiniteNumber(f.size) || !isObject(f.inset)) return false;
  return isFiniteNumber(f.inset.right) && isFiniteNumber(f.inset.bottom);
}

/** A frame → shell message whose fields have the shapes the table names, else null. */
export function parseFrameMessage(data: unknown): FrameMessage | null {
  const type = messageType(data);
  if (type === null) return null;
  const m = data as Record<string, unknown>;
  switch (type) {
    case APP_SYNC_READY:
    case APP_READY:
    case APP_SHELL_OPEN:
      return { type } as FrameMessage;
    case APP_SYNC_FRAME:
      return isBytes(m.data) ? { type, data: m.data } : null;
    case APP_RPC: {
      if (!isFiniteNumber(m.id)) return null;
      if (typeof m.method !== 'string' || typeof m.path !== 'string') return null;
      const out: RpcMessage = { type, id: m.id, method: m.method, path: m.path };
      if (isBytes(m.data)) out.data = m.data;
      return out;
    }
    case APP_OPEN_EXTERNAL:
      return typeof m.url === 'string' ? { type, url: m.url } : null;
    case APP_LOCATION:
      return typeof m.path === 'string' ? { type, path: m.path, push: m.push === true } : null;
    case APP_SHELL_NUDGE: {
      if (m.inset === null) return { type, inset: null };
      if (!isObject(m.inset)) return null;
      const inset: { right?: number; bottom?: number } = {};
      if (isFiniteNumber(m.inset.right)) inset.right = m.inset.right;
      if (isFiniteNumber(m.inset.bottom)) inset.bottom = m.inset.bottom;
      return { type, inset };
    }
    case APP_LOG: {
      if (!LOG_LEVELS.includes(m.level as LogLevel) || typeof m.text !== 'string' || !isFiniteNumber(m.at)) {
        return null;
      }
      return { type, level: m.level as LogLevel, text: m.text, at: m.at, muted: m.muted === true };
    }
    default:
      return null;
  }
}

/**
 * The usable part of a "tq-sync-config" as the handshake takes it, or null when the
 * runtime must keep waiting (no `workspaceId`, or a transport other than "broker").
 * `isValidScope` is passed in so this module stays free of the scope rules.
 */
export function parseSyncConfig(
  data: unknown,
  isValidScope: (value: unknown) => value is AppScope,
): {
  workspaceId: string;
  dataPrefix: string | null;
  grants: AppScope[];
  user: AppUser | null;
  demo: boolean;
  theme: AppTheme | null;
} | null {
  if (messageType(data) !== SHELL_SYNC_CONFIG) return null;
  const m = data as Record<string, unknown>;
  if (typeof m.workspaceId !== 'string' || m.workspaceId === '' || m.transport !== 'broker') return null;
  let user: AppUser | null = null;
  if (isObject(m.user) && typeof m.user.id === 'string' && typeof m.user.name === 'string') {
    user = { id: m.user.id, name: m.user.name, image: typeof m.user.image === 'string' ? m.user.image : null };
  }
  return {
    workspaceId: m.workspaceId,
    dataPrefix: typeof m.dataPrefix === 'string' ? m.dataPrefix : null,
    grants: Array.isArray(m.grants) ? m.grants.filter(isValidScope) : [],
    user,
    demo: m.mode === 'demo',
    theme: isAppTheme(m.theme) ? m.theme : null,
  };
}

/** A "tq-rpc-result" with a numeric `id`, else null. */
export function parseRpcResult(data: unknown): RpcResultMessage | null {
  if (messageType(data) !== SHELL_RPC_RESULT) return null;
  const m = data as Record<string, unknown>;
  if (!isFiniteNumber(m.id) || typeof m.ok !== 'boolean') return null;
  const out: RpcResultMessage = { type: SHELL_RPC_RESULT, id: m.id, ok: m.ok };
  if (isBytes(m.result)) out.result = m.result;
  if (typeof m.error === 'string') out.error = m.error;
  return out;
}

/** A "tq-sync-error" with a text `path` and `error`, else null. */
export function parseSyncError(data: unknown): SyncErrorMessage | null {
  if (messageType(data) !== SHELL_SYNC_ERROR) return null;
  const m = data as Record<string, unknown>;
  if (typeof m.path !== 'string' || typeof m.error !== 'string') return null;
  return m.presence === true ? { type: SHELL_SYNC_ERROR, path: m.path, error: m.error, presence: true } : { type: SHELL_SYNC_ERROR, path: m.path, error: m.error };
}

/** The theme mode the shell put in the frame's window name, or null. */
export function themeModeFromWindowName(name: string): AppThemeMode | null {
  let from = 0;
  for (;;) {
    const at = name.indexOf(THEME_MODE_NAME_PREFIX, from);
    if (at < 0) return null;
    if (at === 0 || name[at - 1] === ';') {
      const rest = name.slice(at + THEME_MODE_NAME_PREFIX.length);
      if (rest.startsWith('dark')) return 'dark';
      if (rest.startsWith('light')) return 'light';
    }
    from = at + 1;
  }
}

/** The window name the shell gives an app frame. */
export function frameWindowName(mode: AppThemeMode): string {
  return `${THEME_MODE_NAME_PREFIX}${mode}`;
}
