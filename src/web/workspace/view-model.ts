// The decisions of the workspace view that do not need React: which pane the
// route shows, which banners stand above it, and who is on which file.

import { isBinaryPath, isBlobEntry } from '../../shared/ignore.ts';
import { entryIn, type FileEntry } from '../../shared/file-entries.ts';
import { MAX_E2EE_STORED_BYTES, MB } from '../../shared/limits.ts';
import { isBinaryFormatPath } from './file-kinds.ts';
import { E2EE_NACK_STORAGE_FULL } from '../../shared/sync-protocol.ts';
import { presenceColors } from '../lib/sync/presence.ts';

// ---- the content pane ------------------------------------------------------------------------

/** Which of the workspace's own pages the route names, if any. */
export interface PaneRouteFlags {
  isBlank?: boolean;
  isDocs?: boolean;
  isApps?: boolean;
  isPeople?: boolean;
  isShared?: boolean;
  isDiagnostics?: boolean;
  isUsage?: boolean;
  isE2eeTest?: boolean;
  isE2eeVerify?: boolean;
  isSettings?: boolean;
}

export interface PaneInput extends PaneRouteFlags {
  hasOverride: boolean;
  superAdmin?: boolean;
  appName?: string | null;
  /** The app's chosen version lists no files. */
  appNotBuilt?: boolean;
  selectedPath?: string | null;
  files: readonly FileEntry[];
  textOpen: boolean;
  historyOpen: boolean;
  hasKeyContext: boolean;
  workspaceLoaded: boolean;
}

export type Pane =
  | 'override'
  | 'empty'
  | 'docs'
  | 'apps'
  | 'people'
  | 'shared'
  | 'diagnostics'
  | 'usage'
  | 'e2ee-test'
  | 'e2ee-verify'
  | 'not-available'
  | 'app-not-built'
  | 'app'
  | 'settings'
  | 'app-code'
  | 'blob'
  | 'media'
  | 'history'
  | 'editor'
  | 'syncing'
  | 'home';

const APP_CODE = /^_tqApps\/[^/]+\/code\//;

export function entryKind(files: readonly FileEntry[], path: string): 'blob' | undefined {
  return entryIn(files, path)?.kind;
}

/** The first matching case wins. */
export function choosePane(p: PaneInput): Pane {
  if (p.hasOverride) return 'override';
  if (p.isBlank && !p.isDocs && !p.isSettings) return 'empty';
  if (p.isDocs) return 'docs';
  if (p.isApps) return 'apps';
  if (p.isPeople) return 'people';
  if (p.isShared) return 'shared';
  if (p.isDiagnostics) return 'diagnostics';
  if (p.isUsage) return 'usage';
  if (p.isE2eeTest || p.isE2eeVerify) return p.superAdmin ? (p.isE2eeTest ? 'e2ee-test' : 'e2ee-verify') : 'not-available';
  if (p.appName) return p.appNotBuilt ? 'app-not-built' : 'app';
  if (p.isSettings) return 'settings';
  const path = p.selectedPath;
  if (path) {
    const blob = isBlobEntry(path, entryKind(p.files, path));
    // App code is shown as code; pictures and fonts under code/ go to the blob viewer.
    if (blob && APP_CODE.test(path) && !isBinaryPath(path)) return 'app-code';
    if (blob) return 'blob';
    if (isBinaryFormatPath(path)) return 'media';
    if (p.textOpen) return p.historyOpen && p.hasKeyContext ? 'history' : 'editor';
    return 'syncing';
  }
  if (!p.isBlank && !p.workspaceLoaded) return 'empty';
  return 'home';
}

/** Whether the open file's text document is wanted for this path. */
export function wantsText(path: string | null | undefined, files: readonly FileEntry[]): boolean {
  if (!path) return false;
  return !isBlobEntry(path, entryKind(files, path)) && !isBinaryFormatPath(path);
}

// ---- banners ---------------------------------------------------------------------------------

export interface BannerInput {
  desktop: boolean;
  updateAvailable: boolean;
  updateDismissed: boolean;
  online: boolean;
  connected: boolean;
  syncDisabled: boolean;
  decryptFailed: boolean;
  rollbackDetected: boolean;
  missingChanges?: boolean;
  missingChangesFile?: string | null;
  submitRejected: boolean;
  submitRejectedReason: number | null;
  submitRejectedFile: string | null;
}

export type BannerId = 'update' | 'offline' | 'sync-off' | 'decrypt' | 'rollback' | 'missing' | 'rejected';

export interface Banner {
  id: BannerId;
  text: string;
}

/** The per-change limit as people read it: whole mebibytes when even, else one decimal, then " MB". */
export function perChangeLimit(bytes = MAX_E2EE_STORED_BYTES): string {
  const mib = bytes / MB;
  return (Number.isInteger(mib) ? String(mib) : mib.toFixed(1)) + ' MB';
}

export const OFFLINE_BANNER = "You're offline. Your edits are saved on this device and will sync when you reconnect.";
export const SYNC_OFF_BANNER = 'Sync has been turned off for this workspace. Your files are safe; changes now stay on this device.';
export const DECRYPT_BANNER =
  "Encryption problem: incoming changes can't be decrypted with your current key, so this copy may be out of date and new edits may conflict. Reload to refresh your key; if this persists, ask an admin to re-grant your access.";
export const ROLLBACK_BANNER =
  "Sync integrity warning: the server returned older data than this device has already seen for some files. Your local copy is intact, but the sync history may have been rolled back. If this persists, contact support before trusting other devices' copies.";

/** The copy waits for changes the service did not send, even when asked again. */
export function missingText(file: string | null): string {
  const what = file ? `changes to “${file}”` : 'some changes';
  return `Sync integrity warning: ${what} did not arrive from the server, so this copy is incomplete and later changes to it stay hidden. Your local copy is intact; reload to ask again. If this persists, contact support before trusting other devices' copies.`;
}

export function rejectedText(reason: number | null, file: string | null): string {
  const subject = file ? `“${file}”` : 'A recent change';
  if (reason === 0) {
    const what = file ? ' is too large' : ' was too large';
    return `${subject}${what} to sync in one change (over the ${perChangeLimit()} per-change limit) and was not shared. It's still in your local copy; split it into smaller files.`;
  }
  if (reason === E2EE_NACK_STORAGE_FULL) {
    return `${subject} was not shared: this workspace has used all the storage the server allows. It's still in your local copy; delete files or ask the server's operator to raise the limit.`;
  }
  return `${subject} couldn't be saved to the server and was not shared. It's still in your local copy.`;
}

export function workspaceBanners(s: BannerInput): Banner[] {
  const out: Banner[] = [];
  if (s.desktop && s.updateAvailable && !s.updateDismissed) out.push({ id: 'update', text: 'Update available' });
  if (!s.online) out.push({ id: 'offline', text: OFFLINE_BANNER });
  if (s.online && !s.connected && s.syncDisabled) out.push({ id: 'sync-off', text: SYNC_OFF_BANNER });
  if (s.decryptFailed) out.push({ id: 'decrypt', text: DECRYPT_BANNER });
  if (s.rollbackDetected) out.push({ id: 'rollback', text: ROLLBACK_BANNER });
  if (s.missingChanges) out.push({ id: 'missing', text: missingText(s.missingChangesFile ?? null) });
  if (s.submitRejected) out.push({ id: 'rejected', text: rejectedText(s.submitRejectedReason, s.submitRejectedFile) });
  return out;
}

// ---- presence --------------------------------------------------------------------------------

export interface FilePeer {
  name: string;
  clientId: number;
  image: string | null;
  color: string | null;
}

/** Who has which file open, by path; markers resolve through the sync client when it can. */
export function presenceByPath(
  states: Iterable<[number, Record<string, unknown>]>,
  ownClientId: number | null,
  resolve: ((marker: string) => string | null) | null,
): Map<string, FilePeer[]> {
  const out = new Map<string, FilePeer[]>();
  for (const [clientId, state] of states) {
    if (clientId === ownClientId || !state) continue;
    const marker = state.activeFile;
    if (typeof marker !== 'string' || !marker) continue;
    const path = resolve ? resolve(marker) : marker;
    if (!path) continue;
    // Peers publish these states: each field is checked before it is shown.
    const user: Record<string, unknown> = state.user && typeof state.user === 'object' ? { ...state.user } : {};
    const name = (typeof user.name === 'string' && user.name) || (typeof user.email === 'string' && user.email) || '';
    const peer: FilePeer = {
      name,
      clientId,
      image: typeof user.image === 'string' ? user.image : null,
      color: typeof user.color === 'string' ? user.color : null,
    };
    const list = out.get(path);
    if (list) list.push(peer);
    else out.set(path, [peer]);
  }
  return out;
}

/** The badges of a file header: at most three, then "+" and the number of the others. */
export function presenceBadges(peers: readonly FilePeer[]): { shown: { label: string; peer: FilePeer; color: string }[]; more: string | null } {
  // A peer that sent no colour gets one by the client's own presence rule, so its badge still stands apart.
  const shown = peers.slice(0, 3).map((peer) => ({
    peer,
    label: peer.name ? peer.name.slice(0, 2).toUpperCase() : '?',
    color: peer.color ?? presenceColors(String(peer.clientId)).color,
  }));
  return { shown, more: peers.length > 3 ? '+' + (peers.length - 3) : null };
}

/** The folder of `path` joined with a new last segment. */
export function renamedPath(path: string, newName: string): string {
  const slash = path.lastIndexOf('/');
  return slash === -1 ? newName : path.slice(0, slash) + '/' + newName;
}

export function isUserFile(path: string): boolean {
  return !path.startsWith('_tq') && !path.endsWith('/.gitkeep') && path !== '.gitkeep';
}
