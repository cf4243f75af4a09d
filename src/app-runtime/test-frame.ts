// For the runtime's tests: a page in a fresh jsdom window inside a fake parent
// window, and a small shell that answers the handshake and the file sync the
// way the shell's bridge does. Timers of the page run on the test's clock.

import { JSDOM } from 'jsdom';
import * as decoding from 'lib0/decoding';
import * as Y from 'yjs';
import { SHELL_RPC_RESULT, SHELL_SYNC_CONFIG, SHELL_SYNC_FRAME } from '../shared/app-messages.ts';
import { SHARED_READ_SCOPE, appDataPrefix, type AppScope } from '../shared/app-scope.ts';
import {
  FILE_CONTENT_KEY,
  MSG_FILE_SUB,
  MSG_FILE_SYNC,
  answerFileSync,
  decodeFileSub,
  encodeFileUpdate,
  encodeWorkspaceUpdate,
  sendFileSyncStart,
} from '../shared/sync-protocol.ts';
import { patchFileMeta } from '../shared/workspace-meta.ts';

export interface Posted {
  type: string;
  [field: string]: unknown;
}

export class FakeParent {
  readonly posted: Posted[] = [];
  onPost: ((message: Posted) => void) | null = null;
  postMessage(message: unknown, _targetOrigin: string): void {
    this.posted.push(message as Posted);
    this.onPost?.(message as Posted);
  }
  ofType(type: string): Posted[] {
    return this.posted.filter((m) => m.type === type);
  }
  clear(): void {
    this.posted.length = 0;
  }
}

export interface TestPage {
  dom: JSDOM;
  win: Window;
  parent: FakeParent;
  /** Delivers a message to the page as if its parent (or `source`) posted it. */
  send(data: unknown, source?: unknown): void;
}

/**
 * A page at "tqapp://app-host/", embedded in a fake parent (or at top level
 * with `embedded` false). Its timers are the global ones, so the test's fake
 * clock drives them.
 */
export function makePage(options: { embedded?: boolean; name?: string; html?: string } = {}): TestPage {
  const dom = new JSDOM(options.html ?? '<!doctype html><html><head></head><body></body></html>', {
    url: 'tqapp://app-host/',
    pretendToBeVisual: true,
  });
  const win = dom.window as unknown as Window;
  const w = win as unknown as Record<string, unknown>;
  w.setTimeout = (fn: () => void, ms?: number) => setTimeout(fn, ms);
  w.clearTimeout = (id: ReturnType<typeof setTimeout>) => clearTimeout(id);
  w.setInterval = (fn: () => void, ms?: number) => setInterval(fn, ms);
  w.clearInterval = (id: ReturnType<typeof setInterval>) => clearInterval(id);
  w.requestAnimationFrame = (fn: (t: number) => void) => setTimeout(() => fn(0), 16);
  if (options.name) win.name = options.name;
  const parent = new FakeParent();
  const send = (data: unknown, source: unknown = parent) => {
    win.dispatchEvent(new dom.window.MessageEvent('message', { data, source: source as never }));
  };
  return { dom, win, parent: options.embedded === false ? (win as unknown as FakeParent) : parent, send };
}

/** Runs the test's clock until `promise` settles (the fake shell answers on timers). */
export async function until<T>(promise: Promise<T>, advance: (ms: number) => Promise<unknown>, steps = 100): Promise<T> {
  let settled = false;
  promise.then(
    () => (settled = true),
    () => (settled = true),
  );
  for (let i = 0; i < steps && !settled; i++) await advance(1);
  return promise;
}

export interface ShellOptions {
  app?: string;
  draft?: boolean;
  grants?: AppScope[];
  /** When false, subscriptions are held until `release` (the file's state "has not arrived"). */
  answerSubscriptions?: boolean;
}

/** The shell's side of one frame: a workspace document, file documents and the sync answers. */
export class FakeShell {
  readonly workspace = new Y.Doc();
  readonly files = new Map<string, Y.Doc>();
  readonly held: { path: string; stateVector: Uint8Array }[] = [];
  readonly dataPrefix: string;
  /** Paths the frame subscribed to, in order. */
  readonly subscribed: string[] = [];
  /** Kind 2 updates the frame sent, as (path, update) in order. */
  readonly updates: { path: string; update: Uint8Array }[] = [];
  private relaying = false;
  /** Paths whose subscription was answered: later changes are relayed to the frame. */
  private readonly live = new Set<string>();
  rpc: (message: Posted) => { ok: boolean; result?: ArrayBuffer; error?: string } | null = () => ({ ok: true });

  constructor(
    private readonly page: TestPage,
    private readonly options: ShellOptions = {},
  ) {
    const app = options.app ?? 'notes';
    this.dataPrefix = appDataPrefix(app, { draft: options.draft });
    page.parent.onPost = (message) => this.receive(message);
  }

  file(path: string): Y.Doc {
    let doc = this.files.get(path);
    if (!doc) {
      doc = new Y.Doc();
      this.files.set(path, doc);
      doc.on('update', (update: Uint8Array, origin: unknown) => {
        if (origin !== 'frame' && this.live.has(path)) this.toFrame(encodeFileUpdate(path, update));
      });
    }
    return doc;
  }

  /** Puts a file in the workspace: its entry in `fileMeta` and its text. */
  put(path: string, text: string, meta: { kind?: 'blob'; sizeBytes?: number } = {}): void {
    patchFileMeta(this.workspace, path, { sizeBytes: meta.sizeBytes ?? text.length, ...meta });
    if (meta.kind !== 'blob') this.file(path).getText(FILE_CONTENT_KEY).insert(0, text);
  }

  text(path: string): string {
    return this.file(path).getText(FILE_CONTENT_KEY).toString();
  }

  /** Answers the held subscriptions (step 1 and step 2), as the bridge does on a subscription. */
  release(): void {
    for (const { path, stateVector } of this.held.splice(0)) {
      this.live.add(path);
      sendFileSyncStart(this.file(path), path, (m) => this.toFrame(m), stateVector);
    }
  }

  /** Messages reach the page as a task of their own, as window messages do. */
  private later(data: unknown): void {
    setTimeout(() => this.page.send(data), 0);
  }

  private toFrame(bytes: Uint8Array): void {
    this.later({ type: SHELL_SYNC_FRAME, data: bytes });
  }

  private receive(message: Posted): void {
    if (message.type === 'tq-sync-ready') {
      this.later({
        type: SHELL_SYNC_CONFIG,
        workspaceId: 'ws-1',
        transport: 'broker',
        dataPrefix: this.dataPrefix,
        grants: this.options.grants ?? [SHARED_READ_SCOPE],
        mode: 'live',
        theme: { mode: 'light', vars: {} },
      });
      if (this.relaying) return;
      this.relaying = true;
      this.toFrame(encodeWorkspaceUpdate(Y.encodeStateAsUpdate(this.workspace)));
      this.workspace.on('update', (update: Uint8Array) => this.toFrame(encodeWorkspaceUpdate(update)));
      return;
    }
    if (message.type === 'tq-rpc') {
      const answer = this.rpc(message);
      if (answer) this.later({ type: SHELL_RPC_RESULT, id: message.id, ...answer });
      return;
    }
    if (message.type !== 'tq-sync-frame') return;
    const bytes = message.data as Uint8Array;
    const kind = decoding.readVarUint(decoding.createDecoder(bytes));
    if (kind === MSG_FILE_SUB) {
      const sub = decodeFileSub(bytes);
      this.subscribed.push(sub.path);
      if (this.options.answerSubscriptions === false) this.held.push(sub);
      else {
        this.live.add(sub.path);
        sendFileSyncStart(this.file(sub.path), sub.path, (m) => this.toFrame(m), sub.stateVector);
      }
    } else if (kind === MSG_FILE_SYNC) {
      const d = decoding.createDecoder(bytes);
      decoding.readVarUint(d);
      const path = decoding.readVarString(d);
      if (decoding.readVarUint(d) === 2) this.updates.push({ path, update: decoding.readVarUint8Array(d) });
      answerFileSync(bytes, (p) => this.file(p), (m) => this.toFrame(m), 'frame');
    }
  }
}
