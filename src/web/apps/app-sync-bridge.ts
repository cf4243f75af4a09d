// An app frame's only door to the workspace. The runtime inside the frame
// speaks the broker sync messages and a few requests over window messages;
// the bridge checks each against the app's scopes, relays files, presence and
// the (read-only) workspace document, answers file requests through the
// workspace's file operations, and hands the links the app wants opened to
// the shell.
//
// The bridge talks to the frame's own document only: a message counts when it
// comes from the frame's window and from the frame's origin, and every answer
// is posted to that origin, so a frame that navigated elsewhere gets nothing.
//
// An app is someone else's code. Beyond its scopes the bridge keeps it from
// making files it may only read (opening a path makes its entry), from
// holding the workspace's files, presence and requests open without bound,
// from seeing the index of files outside its scopes, from speaking in
// presence where it may not write or under a name of its choosing, and from
// handing addresses to the system's opener without a person's click.

import * as decoding from 'lib0/decoding';
import { wouldOutgrow } from '../../shared/doc-size.ts';
import * as encoding from 'lib0/encoding';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';
import {
  APP_OPEN_EXTERNAL,
  APP_RPC,
  APP_SYNC_FRAME,
  APP_SYNC_READY,
  RPC_ERRORS,
  SHELL_RPC_RESULT,
  SHELL_SYNC_CONFIG,
  SHELL_SYNC_ERROR,
  SHELL_SYNC_FRAME,
  isBytes,
  messageType,
  toBytes,
  type AppTheme,
  type AppUser,
  type RpcResultMessage,
  type ShellMessage,
} from '../../shared/app-messages.ts';
import { scopesAllow, type AppScope } from '../../shared/app-scope.ts';
import { sizeLimitMessage } from '../../shared/blob-upload.ts';
import { isBlobPath } from '../../shared/ignore.ts';
import { MAX_E2EE_STORED_BYTES, MAX_FILE_BYTES } from '../../shared/limits.ts';
import {
  MSG_FILE_AWARENESS,
  MSG_FILE_SUB,
  MSG_FILE_SYNC,
  MSG_FILE_UNSUB,
  MSG_SYNC,
  answerFileSync,
  decodeFileAwareness,
  decodeFileSub,
  encodeFileAwareness,
  encodeFileExternal,
  encodeFileUpdate,
  encodeWorkspaceUpdate,
  readMessageHead,
  sendFileSyncStart,
  sendWorkspaceSyncStart,
} from '../../shared/sync-protocol.ts';
import { fileMetaMap, patchFileMeta, readFileMeta } from '../../shared/workspace-meta.ts';
import { workspacePathProblem } from '../../shared/workspace-path.ts';
import { isReservedLookAlike } from '../../shared/reserved-look-alike.ts';
import { presenceColors, type FileHold } from '../lib/workspace-sync.ts';
import { perChangeLimit } from '../workspace/view-model.ts';
import { sanitizeExternalUrl } from './app-frame.ts';

/** The part of the workspace sync client an app may reach. */
export interface AppSyncHub {
  doc: Y.Doc;
  /**
   * Opens the file's document for as long as the hold lasts; with `follow`
   * its service subscription stays after, so what was written to it is sent
   * once its catch-up arrives.
   */
  holdFile(path: string, opts?: { follow?: boolean }): FileHold;
  /** The presence of an open file's document; null while it is not open. */
  fileAwareness(path: string): awarenessProtocol.Awareness | null;
  onFileExternal(listener: (path: string) => void): () => void;
}

/** The window the bridge listens on (the shell's own window by default). */
export interface MessageSource {
  addEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
  removeEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
}

export interface FrameWindow {
  postMessage(message: unknown, targetOrigin: string): void;
}

export interface AppSyncBridgeOptions {
  getFrameWindow: () => FrameWindow | null;
  hub: AppSyncHub;
  workspaceId: string;
  dataPrefix: string;
  scopes: readonly AppScope[];
  grants: readonly AppScope[];
  performDelete: (path: string) => Promise<void>;
  readBlob?: (path: string) => Promise<Uint8Array | null>;
  writeBlob?: (path: string, bytes: Uint8Array) => Promise<void>;
  getTheme: () => AppTheme;
  getUser: () => AppUser | null | undefined;
  /** The system's opener; without one (a gallery preview) the app opens nothing. */
  openExternal?: (url: string) => void | Promise<unknown>;
  /**
   * Whether the person is acting in the page right now (a click in the frame
   * gives the shell's window transient activation too); the shell window's
   * `navigator.userActivation` unless given.
   */
  hasUserActivation?: () => boolean;
  /**
   * Ends the shell window's transient activation at once, where the engine
   * lets a page do that; by default through `showPicker()` of a text field
   * in no document (see `endActivation`).
   */
  consumeActivation?: () => void;
  mode?: 'live' | 'demo';
  /** The frame document's origin ("tqapp://<host>"): messages from elsewhere are dropped, answers go only there. */
  expectedOrigin: string;
  /** Where the frame's messages arrive; the shell's window unless given. */
  shellWindow?: MessageSource;
  /** Largest state a file may reach through the app (the largest stored change the sync client accepts). */
  maxFileStateBytes?: number;
  /** Largest blob an app may write. */
  maxBlobBytes?: number;
}

export type AppMessageAction = 'meta' | 'sub' | 'sync' | 'unsub' | 'awareness' | 'ignore';

export interface AppMessageClass {
  action: AppMessageAction;
  path?: string;
  allowed: boolean;
}

/** Marks every change the bridge applies for the app, so the relays never echo it back. */
export interface BridgeOrigin {
  app: string;
}

export const SIZE_DEBOUNCE_MS = 250;
/** Files one frame may have opened in the workspace (each holds a document and its local store). */
export const MAX_FRAME_FILES = 1000;
/** Files one frame may show presence in at a time. */
export const MAX_FRAME_PRESENCE = 64;
/** Requests of one frame that may wait for their file operation at once. */
export const MAX_FRAME_RPCS = 256;
/** How often a spent activation is looked at until it has lapsed. */
export const ACTIVATION_POLL_MS = 100;
/** The same for the host's own activation, which usually lapses within tens of milliseconds. */
export const HOST_ACTIVATION_POLL_MS = 10;
/**
 * The events the desktop shell's bridge fires on the main window's document
 * as the host hands the page a reply to a command or an event of its own.
 */
export const HOST_DELIVERY_EVENTS = ['tq-host-reply', 'tq-host-event'] as const;
export const UNSUB_ORIGIN = 'broker-unsub';
export const DISPOSE_ORIGIN = 'broker-dispose';

/**
 * A page has no call that only ends its window's transient activation, but
 * `showPicker()` consumes it (the HTML standard's "consume user activation")
 * and, on a text field that is in no document, shows nothing. Without an
 * activation it throws, which is the same outcome.
 */
export function endActivation(doc: { createElement?: (tag: 'input') => unknown } | undefined): void {
  const field = doc?.createElement?.('input') as { showPicker?: () => void } | undefined;
  try {
    field?.showPicker?.();
  } catch {
    /* nothing was active */
  }
}

export function textTooLargeMessage(limit = MAX_E2EE_STORED_BYTES): string {
  return `This change would take the file over the ${perChangeLimit(limit)} limit for one stored change.`;
}

export function tooManyFilesMessage(path: string): string {
  return `This app has opened ${MAX_FRAME_FILES} files, the most one app may while it runs; "${path}" was not opened.`;
}

export function tooManyPresenceMessage(path: string): string {
  return `This app shows presence in ${MAX_FRAME_PRESENCE} files, the most one app may at once; its presence in "${path}" was not shown.`;
}

export function tooManyRequestsMessage(): string {
  return `This app has ${MAX_FRAME_RPCS} requests waiting, the most one app may at once; wait for some to finish.`;
}

export function lookAlikeMessage(path: string): string {
  return `"${path}" looks like one of the program's own folders; an app cannot open it.`;
}

/** The entry fields an app's copy of the workspace index carries: what its runtime reads. */
const PROJECTED_FIELDS = ['sizeBytes', 'version', 'kind'] as const;

export function classifyAppMessage(scopes: readonly AppScope[], data: Uint8Array | ArrayBuffer): AppMessageClass {
  let head: { kind: number; filePath?: string };
  try {
    head = readMessageHead(data);
  } catch {
    return { action: 'ignore', allowed: false };
  }
  const { kind, filePath: path } = head;
  if (kind === MSG_SYNC) return { action: 'meta', allowed: true };
  if (path === undefined) return { action: 'ignore', allowed: false };
  const readable = !isBlobPath(path) && scopesAllow(scopes, path, false);
  switch (kind) {
    case MSG_FILE_SUB:
      return { action: 'sub', path, allowed: readable };
    case MSG_FILE_SYNC:
      return { action: 'sync', path, allowed: !isBlobPath(path) && scopesAllow(scopes, path, true) };
    case MSG_FILE_UNSUB:
      return { action: 'unsub', path, allowed: true };
    case MSG_FILE_AWARENESS:
      // Presence is something the app says in the file: it needs the right to write there.
      return { action: 'awareness', path, allowed: !isBlobPath(path) && scopesAllow(scopes, path, true) };
    default:
      return { action: 'ignore', path, allowed: false };
  }
}

export function canAppDelete(scopes: readonly AppScope[], path: string): boolean {
  return !isBlobPath(path) && scopesAllow(scopes, path, true);
}

function errorText(e: unknown, fallback: string): string {
  return e instanceof Error && e.message ? e.message : typeof e === 'string' && e ? e : fallback;
}

interface AwarenessEntry {
  clientID: number;
  clock: number;
  state: string;
}

function decodeAwarenessEntries(update: Uint8Array): AwarenessEntry[] {
  const d = decoding.createDecoder(update);
  const n = decoding.readVarUint(d);
  const out: AwarenessEntry[] = [];
  for (let i = 0; i < n; i++) {
    out.push({ clientID: decoding.readVarUint(d), clock: decoding.readVarUint(d), state: decoding.readVarString(d) });
  }
  return out;
}

function encodeAwarenessEntries(entries: readonly AwarenessEntry[]): Uint8Array {
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, entries.length);
  for (const x of entries) {
    encoding.writeVarUint(e, x.clientID);
    encoding.writeVarUint(e, x.clock);
    encoding.writeVarString(e, x.state);
  }
  return encoding.toUint8Array(e);
}

interface RelayedFile {
  doc: Y.Doc;
  text: Y.Text;
  hold: FileHold;
  off: () => void;
}

interface RelayedPresence {
  awareness: awarenessProtocol.Awareness;
  /** The presence lives with its document: held apart from the file's relay, as an app may show presence alone. */
  hold: FileHold;
  off: () => void;
  controlled: Set<number>;
}

interface PendingSize {
  timer: ReturnType<typeof setTimeout>;
  text: Y.Text;
}

const utf8 = new TextEncoder();

/** Starts relaying between the frame and the workspace; returns the dispose function. */
export function createAppSyncBridge(options: AppSyncBridgeOptions): () => void {
  const { hub, scopes, expectedOrigin } = options;
  const shellWindow: MessageSource = options.shellWindow ?? window;
  const maxState = options.maxFileStateBytes ?? MAX_E2EE_STORED_BYTES;
  const maxBlob = options.maxBlobBytes ?? MAX_FILE_BYTES;
  const origin: BridgeOrigin = { app: options.workspaceId };
  const files = new Map<string, RelayedFile>();
  const presence = new Map<string, RelayedPresence>();
  const pendingSizes = new Map<string, PendingSize>();
  let workspaceRelay: (() => void) | null = null;
  let disposed = false;
  // Every path the hub opened for this frame while it runs, those it let go
  // of too: opening a path may make its entry and its local copy, so the
  // bound is on what the app has touched, not on what it holds now.
  const opened = new Set<string>();
  // Read-only subscriptions of files that do not exist yet: served once
  // someone else makes the file, never made by the app.
  const parked = new Map<string, Uint8Array>();
  let pendingRpcs = 0;
  const canWrite = (path: string) => !isBlobPath(path) && scopesAllow(scopes, path, true);
  const windowActive = () =>
    (shellWindow as { navigator?: { userActivation?: { isActive?: boolean } } }).navigator?.userActivation?.isActive === true;
  // The window's activation alone is not the frame's: the click that opened
  // the app in the sidebar activates the window too, and an app that opened a
  // link at start-up would ride on it. A click inside the frame moves the
  // focus onto the frame's element, so the activation counts for this frame
  // only while that element holds the focus.
  const focusInFrame = () => {
    const focused = (shellWindow as { document?: { activeElement?: unknown } }).document?.activeElement as
      | { contentWindow?: unknown }
      | null
      | undefined;
    const w = options.getFrameWindow();
    return !!w && focused?.contentWindow === w;
  };
  const isActive = options.hasUserActivation ?? (() => windowActive() && focusInFrame());
  // Whether the activation that opened an address has lapsed is the window's
  // own: moving the focus out and back must not make a second one.
  const activationLasts = options.hasUserActivation ?? windowActive;
  let activationSpent: ReturnType<typeof setInterval> | null = null;
  const spendActivation = (pollMs: number) => {
    if (activationSpent) return;
    activationSpent = setInterval(() => {
      if (activationLasts()) return;
      if (activationSpent) clearInterval(activationSpent);
      activationSpent = null;
    }, pollMs);
  };
  // The host hands the page each reply and event by running a script in it,
  // and the engine runs every such script as a gesture: the window turns
  // active, and stays active until the last timer, fetch or posted message
  // that the page's handling set off has run (a few milliseconds to over a
  // second, measured). With the focus in the frame (the app view gives it
  // the focus once the app runs), an app's message in that time would pass
  // for a click. That activation is never the person's, so it is ended as it
  // is given, and a click in the frame after it activates the window anew.
  // Where it cannot be ended it is spent until the window is seen inactive
  // (a timer started here keeps the host's gesture alive only until its
  // first turn, hence the short period).
  const shellDocument = (
    shellWindow as {
      document?: Partial<Pick<Document, 'addEventListener' | 'removeEventListener'>> & {
        createElement?: (tag: 'input') => unknown;
      };
    }
  ).document;
  const consumeActivation = options.consumeActivation ?? (() => endActivation(shellDocument));
  const onHostDelivery = () => {
    consumeActivation();
    if (activationLasts()) spendActivation(HOST_ACTIVATION_POLL_MS);
  };

  const post = (message: ShellMessage) => {
    if (disposed) return;
    const w = options.getFrameWindow();
    if (w) w.postMessage(message, expectedOrigin);
  };
  const sendFrame = (data: Uint8Array) => post({ type: SHELL_SYNC_FRAME, data });
  const refuse = (path: string, error: string, presenceOnly = false) =>
    post({ type: SHELL_SYNC_ERROR, path, error, ...(presenceOnly ? { presence: true as const } : {}) });

  // The app's copy of the workspace index is a projection: only the entries
  // its scopes let it read, with only the fields its runtime reads (size,
  // version, kind). Other apps' files, the program's own and every file's
  // id and content hashes never reach the frame. It is read-only: nothing of
  // the app's kind 0 traffic is ever applied.
  const projection = new Y.Doc();
  const projected = fileMetaMap(projection);
  const project = (path: string) => {
    const entry = scopesAllow(scopes, path, false) ? readFileMeta(hub.doc, path) : null;
    if (!entry) {
      if (projected.has(path)) projected.delete(path);
      return;
    }
    let m = projected.get(path);
    if (!(m instanceof Y.Map)) {
      m = new Y.Map<unknown>();
      projected.set(path, m);
    }
    for (const field of PROJECTED_FIELDS) {
      const value = entry[field];
      if (value === undefined) {
        if (m.has(field)) m.delete(field);
      } else if (m.get(field) !== value) m.set(field, value);
    }
  };

  const startWorkspaceRelay = () => {
    if (workspaceRelay) return;
    projection.transact(() => {
      for (const path of fileMetaMap(hub.doc).keys()) project(path);
    });
    sendWorkspaceSyncStart(projection, sendFrame);
    const onUpdate = (update: Uint8Array) => sendFrame(encodeWorkspaceUpdate(update));
    projection.on('update', onUpdate);
    workspaceRelay = () => projection.off('update', onUpdate);
  };

  // Follows the workspace index: keeps the projection current and serves a
  // parked subscription once its file exists.
  const onIndexChange = (events: Y.YEvent<Y.AbstractType<unknown>>[]) => {
    const changed = new Set<string>();
    for (const e of events) {
      if (e.path.length === 0) for (const key of e.changes.keys.keys()) changed.add(key);
      else if (typeof e.path[0] === 'string') changed.add(e.path[0]);
    }
    if (workspaceRelay) projection.transact(() => changed.forEach(project));
    for (const path of changed) {
      const stateVector = parked.get(path);
      if (stateVector && fileMetaMap(hub.doc).has(path)) {
        parked.delete(path);
        serveSub(path, () => stateVector);
      }
    }
  };

  /**
   * Why the hub may not open `path` for this frame, or null when it may.
   * Opening a path makes its entry, so a path without one is opened only
   * when the app may write it and it is a sound new workspace path.
   */
  const openProblem = (path: string): string | null => {
    if (isReservedLookAlike(path)) return lookAlikeMessage(path);
    if (!fileMetaMap(hub.doc).has(path)) {
      if (!canWrite(path)) return RPC_ERRORS.outOfScope;
      const problem = workspacePathProblem(path);
      if (problem) return problem;
    }
    if (!opened.has(path) && opened.size + parked.size >= MAX_FRAME_FILES) return tooManyFilesMessage(path);
    return null;
  };

  // Each use takes a fresh hold and lets go of the one before it, so the
  // document stays open throughout, and a document the workspace closed
  // meanwhile (its file moved or deleted) is followed by the path's new one.
  // Followed: a write the app let go of at once still reaches the service.
  const relayFile = (path: string): RelayedFile => {
    const existing = files.get(path);
    const hold = hub.holdFile(path, { follow: true });
    opened.add(path);
    existing?.hold.release();
    const { text } = hold;
    if (existing && existing.text === text) {
      existing.hold = hold;
      return existing;
    }
    existing?.off();
    const doc = text.doc!;
    const onUpdate = (update: Uint8Array, updateOrigin: unknown) => {
      if (updateOrigin === origin) return;
      sendFrame(encodeFileUpdate(path, update));
      if (updateOrigin === 'disk') sendFrame(encodeFileExternal(path));
    };
    doc.on('update', onUpdate);
    const relayed = { doc, text, hold, off: () => doc.off('update', onUpdate) };
    files.set(path, relayed);
    return relayed;
  };

  const relayPresence = (path: string): RelayedPresence | null => {
    const existing0 = presence.get(path);
    if (!existing0 && presence.size >= MAX_FRAME_PRESENCE) {
      refuse(path, tooManyPresenceMessage(path), true);
      return null;
    }
    const hold = hub.holdFile(path);
    opened.add(path);
    const awareness = hub.fileAwareness(path);
    if (!awareness) {
      hold.release();
      return null;
    }
    const existing = presence.get(path);
    existing?.hold.release();
    if (existing && existing.awareness === awareness) {
      existing.hold = hold;
      return existing;
    }
    existing?.off();
    const controlled = existing?.controlled ?? new Set<number>();
    const onUpdate = (
      { added, updated, removed }: { added: number[]; updated: number[]; removed: number[] },
      updateOrigin: unknown,
    ) => {
      if (updateOrigin === origin) {
        for (const id of [...added, ...updated]) controlled.add(id);
        for (const id of removed) controlled.delete(id);
        return;
      }
      // The app's own ids go back too: a removal of its own state is how its
      // runtime learns to announce itself again.
      const changed = [...added, ...updated, ...removed];
      if (changed.length) sendFrame(encodeFileAwareness(path, awarenessProtocol.encodeAwarenessUpdate(awareness, changed)));
    };
    awareness.on('update', onUpdate);
    const relayed = { awareness, hold, controlled, off: () => awareness.off('update', onUpdate) };
    presence.set(path, relayed);
    const present = Array.from(awareness.getStates().keys());
    if (present.length) sendFrame(encodeFileAwareness(path, awarenessProtocol.encodeAwarenessUpdate(awareness, present)));
    return relayed;
  };

  const removeControlled = (p: RelayedPresence, why: string) => {
    if (p.controlled.size) awarenessProtocol.removeAwarenessStates(p.awareness, Array.from(p.controlled), why);
    p.controlled.clear();
  };

  const updateSize = (path: string, text: Y.Text) => {
    const entry = fileMetaMap(hub.doc).get(path);
    const recorded = entry?.get('sizeBytes');
    const bytes = utf8.encode(text.toString()).length;
    if (typeof recorded !== 'number' && bytes === 0) return;
    if (recorded !== bytes) patchFileMeta(hub.doc, path, { sizeBytes: bytes });
  };

  const scheduleSize = (path: string, text: Y.Text) => {
    const entry = fileMetaMap(hub.doc).get(path);
    if (typeof entry?.get('sizeBytes') !== 'number') {
      updateSize(path, text);
      return;
    }
    if (pendingSizes.has(path)) return;
    const timer = setTimeout(() => {
      pendingSizes.delete(path);
      if (!disposed) updateSize(path, text);
    }, SIZE_DEBOUNCE_MS);
    pendingSizes.set(path, { timer, text });
  };

  // A size still waiting is written now, while the app's hold keeps its
  // document open: once let go of, the document may close.
  const settleSize = (path: string) => {
    const pending = pendingSizes.get(path);
    if (!pending) return;
    clearTimeout(pending.timer);
    pendingSizes.delete(path);
    updateSize(path, pending.text);
  };

  // The person the app's presence speaks for: the shell's user, whatever the
  // app put in its state, with the colours the person has everywhere else.
  const presenceUser = () => {
    const user = options.getUser();
    if (!user) return null;
    return { id: user.id, name: user.name, ...(user.image ? { image: user.image } : {}), ...presenceColors(user.id) };
  };

  const asShellUser = (entry: AwarenessEntry): AwarenessEntry => {
    let state: unknown;
    try {
      state = JSON.parse(entry.state);
    } catch {
      return { ...entry, state: 'null' };
    }
    if (state === null || typeof state !== 'object' || Array.isArray(state)) return { ...entry, state: 'null' };
    const user = presenceUser();
    const next: Record<string, unknown> = { ...(state as Record<string, unknown>) };
    if (user) next.user = user;
    else delete next.user;
    return { ...entry, state: JSON.stringify(next) };
  };

  // Presence: the app may speak only for client ids that are its own, that
  // is ids it set before or ids no one else holds; entries for anyone else's
  // id (the person's own cursor, other members) are dropped.
  const applyPresence = (p: RelayedPresence, update: Uint8Array) => {
    const mine = decodeAwarenessEntries(update).filter(
      (e) => p.controlled.has(e.clientID) || (e.clientID !== p.awareness.clientID && !p.awareness.meta.has(e.clientID)),
    );
    if (mine.length) awarenessProtocol.applyAwarenessUpdate(p.awareness, encodeAwarenessEntries(mine.map(asShellUser)), origin);
  };

  const serveSub = (path: string, stateVector: () => Uint8Array) => {
    let f: RelayedFile;
    try {
      f = relayFile(path);
    } catch (e) {
      refuse(path, errorText(e, 'The file could not be opened.'));
      return;
    }
    sendFileSyncStart(f.doc, path, sendFrame, stateVector());
    // Only a file the app may write has its size kept by the app's bridge,
    // and not from an empty text: the workspace's copy may not have arrived
    // yet, and its recorded size is then the truth.
    if (canWrite(path) && f.text.length > 0) scheduleSize(path, f.text);
  };

  const handleSyncFrame = (data: Uint8Array) => {
    const c = classifyAppMessage(scopes, data);
    if (!c.allowed || c.action === 'meta' || c.action === 'ignore' || c.path === undefined) return;
    const path = c.path;
    if (c.action === 'unsub') {
      parked.delete(path);
      const f = files.get(path);
      if (f) {
        f.off();
        files.delete(path);
        settleSize(path);
        f.hold.release();
      }
      const p = presence.get(path);
      if (p) {
        p.off();
        presence.delete(path);
        removeControlled(p, UNSUB_ORIGIN);
        p.hold.release();
      }
      return;
    }
    const problem = openProblem(path);
    if (c.action === 'sub') {
      // A file the app may only read and that does not exist yet: wait for
      // someone who may make it, without an answer meanwhile.
      if (problem === RPC_ERRORS.outOfScope) {
        const { stateVector } = decodeFileSub(data);
        if (parked.has(path) || opened.size + parked.size < MAX_FRAME_FILES) parked.set(path, stateVector);
        else refuse(path, tooManyFilesMessage(path));
        return;
      }
      if (problem) return refuse(path, problem);
      serveSub(path, () => decodeFileSub(data).stateVector);
    } else if (c.action === 'sync') {
      if (problem) return refuse(path, problem);
      // A change larger than the largest stored change outgrows any file:
      // refused before the file is opened, since opening a new path makes
      // its entry, and an empty file would stay behind the refusal.
      if (data.length > maxState) {
        post({ type: SHELL_SYNC_ERROR, path, error: textTooLargeMessage(maxState) });
        return;
      }
      let f: RelayedFile;
      try {
        f = relayFile(path);
      } catch (e) {
        return refuse(path, errorText(e, 'The file could not be opened.'));
      }
      // A file whose whole state would not fit in one stored change could
      // never be stored or sent: refuse the change instead of applying it.
      if (wouldOutgrow(f.doc, data.length, maxState)) {
        post({ type: SHELL_SYNC_ERROR, path, error: textTooLargeMessage(maxState) });
        return;
      }
      answerFileSync(data, (p) => (p === path ? f.doc : null), sendFrame, origin);
      scheduleSize(path, f.text);
    } else if (c.action === 'awareness') {
      if (problem) return refuse(path, problem, true);
      let p: RelayedPresence | null;
      try {
        p = relayPresence(path);
      } catch (e) {
        return refuse(path, errorText(e, 'The file could not be opened.'), true);
      }
      if (!p) return;
      applyPresence(p, decodeFileAwareness(data).update);
    }
  };

  const answer = (id: number, result: Omit<RpcResultMessage, 'type' | 'id'>) => post({ type: SHELL_RPC_RESULT, id, ...result });

  const handleRpc = async (id: number, method: unknown, path: unknown, data: unknown) => {
    const fail = (error: string) => answer(id, { ok: false, error });
    // Answered at once: every message before it has been handled.
    if (method === 'flush') return answer(id, { ok: true });
    if (pendingRpcs >= MAX_FRAME_RPCS) return fail(tooManyRequestsMessage());
    pendingRpcs++;
    try {
      return await runRpc(id, method, path, data, fail);
    } finally {
      pendingRpcs--;
    }
  };

  const runRpc = async (id: number, method: unknown, path: unknown, data: unknown, fail: (error: string) => void) => {
    if (method === 'deleteFile' && typeof path === 'string') {
      if (!canAppDelete(scopes, path)) return fail(RPC_ERRORS.outOfScope);
      try {
        await options.performDelete(path);
        return answer(id, { ok: true });
      } catch (e) {
        return fail(errorText(e, RPC_ERRORS.deleteFailed));
      }
    }
    if (method === 'readBlob' && typeof path === 'string') {
      if (!options.readBlob) return fail(RPC_ERRORS.blobsUnavailable);
      if (!scopesAllow(scopes, path, false)) return fail(RPC_ERRORS.outOfScope);
      try {
        const bytes = await options.readBlob(path);
        if (!bytes) return fail(RPC_ERRORS.notFound);
        // A fresh buffer holding exactly the bytes, not a view into a larger one.
        return answer(id, { ok: true, result: bytes.slice().buffer });
      } catch (e) {
        return fail(errorText(e, RPC_ERRORS.readFailed));
      }
    }
    if (method === 'writeBlob' && typeof path === 'string' && isBytes(data)) {
      if (!options.writeBlob) return fail(RPC_ERRORS.blobsUnavailable);
      if (!scopesAllow(scopes, path, true)) return fail(RPC_ERRORS.outOfScope);
      const bytes = toBytes(data);
      if (bytes.length > maxBlob) return fail(sizeLimitMessage());
      try {
        await options.writeBlob(path, bytes);
        return answer(id, { ok: true });
      } catch (e) {
        return fail(errorText(e, RPC_ERRORS.writeFailed));
      }
    }
    return fail(RPC_ERRORS.unknownRpc);
  };

  const onMessage = (event: MessageEvent) => {
    const frame = options.getFrameWindow();
    if (!frame || event.source !== frame || event.origin !== expectedOrigin) return;
    const data = event.data as Record<string, unknown> | null;
    const type = messageType(data);
    if (!type || !data) return;
    if (type === APP_OPEN_EXTERNAL) {
      openOnActivation(data.url);
    } else if (type === APP_SYNC_READY) {
      const user = options.getUser();
      post({
        type: SHELL_SYNC_CONFIG,
        workspaceId: options.workspaceId,
        transport: 'broker',
        dataPrefix: options.dataPrefix,
        grants: [...options.grants],
        mode: options.mode ?? 'live',
        theme: options.getTheme(),
        ...(user ? { user } : {}),
      });
      startWorkspaceRelay();
    } else if (type === APP_SYNC_FRAME && isBytes(data.data)) {
      // A malformed body fails after its file was subscribed; nothing of it
      // is applied or answered, and the shell page gets no stray error.
      try {
        handleSyncFrame(toBytes(data.data));
      } catch {
        /* dropped */
      }
    } else if (type === APP_RPC && typeof data.id === 'number' && Number.isFinite(data.id)) {
      void handleRpc(data.id, data.method, data.path, data.data);
    }
  };

  // An address reaches the system's opener only while the person is acting
  // in the page (a click in the frame), and one address per activation: a
  // script cannot open addresses on its own, nor a burst of them per click.
  // The activation counts as spent until it has lapsed.
  const openOnActivation = (raw: unknown) => {
    const open = options.openExternal;
    const url = sanitizeExternalUrl(raw);
    if (!open || !url || activationSpent || !isActive()) return;
    spendActivation(ACTIVATION_POLL_MS);
    void Promise.resolve(open(url)).catch(() => {});
  };

  const onExternal = (path: string) => {
    if (files.has(path)) sendFrame(encodeFileExternal(path));
  };

  shellWindow.addEventListener('message', onMessage);
  for (const type of HOST_DELIVERY_EVENTS) shellDocument?.addEventListener?.(type, onHostDelivery, true);
  const offExternal = hub.onFileExternal(onExternal);
  const index = fileMetaMap(hub.doc);
  index.observeDeep(onIndexChange);

  return () => {
    if (disposed) return;
    shellWindow.removeEventListener('message', onMessage);
    for (const type of HOST_DELIVERY_EVENTS) shellDocument?.removeEventListener?.(type, onHostDelivery, true);
    offExternal();
    index.unobserveDeep(onIndexChange);
    if (activationSpent) clearInterval(activationSpent);
    activationSpent = null;
    parked.clear();
    for (const path of [...pendingSizes.keys()]) settleSize(path);
    disposed = true;
    workspaceRelay?.();
    workspaceRelay = null;
    for (const f of files.values()) {
      f.off();
      f.hold.release();
    }
    files.clear();
    for (const p of presence.values()) {
      p.off();
      removeControlled(p, DISPOSE_ORIGIN);
      p.hold.release();
    }
    presence.clear();
    projection.destroy();
  };
}
