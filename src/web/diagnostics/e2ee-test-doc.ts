// The harness of the encryption test page: one scratch document with its
// own socket, sealed presence and a fresh signing identity, and a log of
// every frame on the wire with a verdict on whether it could be read.

import { useEffect, useState } from 'react';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';
import { generateIdentity, identityLabel, sha512Key, sodiumReady, toBase64, utf8 } from '../../shared/crypto.ts';
import {
  E2EE_KIND_UPDATE_SIGNED,
  REMOTE_ORIGIN,
  applyE2eeAwareness,
  applyE2eeDeliver,
  e2eeAwarenessMessage,
  isSnapshotKind,
  openSealedFrame,
  sealSignedFrame,
} from '../../shared/e2ee-protocol.ts';
import {
  ChunkAssembler,
  HEARTBEAT_PING,
  MSG_E2EE_AWARENESS,
  MSG_E2EE_CHUNK,
  MSG_E2EE_DELIVER,
  e2eeSubmitMessages,
  encodeE2eeSub,
  messageKind,
  readE2eeAwareness,
  readE2eeChunk,
  readE2eeDeliver,
} from '../../shared/sync-protocol.ts';
import { FILE_CONTENT_KEY } from '../../shared/workspace-meta.ts';

export const E2EE_TEST_FILE = '_e2ee-test/scratch.md';
export const FRAMES_KEPT = 16;

/** The passphrase the demo key source starts with; a build setting. */
export const DEMO_PASSPHRASE: string =
  ((import.meta as unknown as { env?: Record<string, string | undefined> }).env?.VITE_TQ_E2EE_DEMO_PASSPHRASE ?? '').trim() ||
  'tovrin-e2ee-demo';

/** The demo content key: the first 32 bytes of SHA-512 of the passphrase. */
export function demoKey(passphrase: string): Uint8Array {
  return sha512Key(utf8(passphrase));
}

export const PRESENCE_COLORS: readonly string[] = ['#e5484d', '#f76b15', '#ffc53d', '#30a46c', '#0090ff', '#8e4ec6'];

export function presenceColor(userId: string): string {
  let h = 0;
  for (let i = 0; i < userId.length; i++) h = (Math.imul(h, 31) + userId.charCodeAt(i)) | 0;
  return PRESENCE_COLORS[Math.abs(h) % PRESENCE_COLORS.length];
}

export type FrameKind = 'update' | 'snapshot' | 'presence';
export type FrameVerdict = 'undecryptable' | 'PLAINTEXT LEAK' | 'no plaintext';

export interface WireFrame {
  direction: 'sent' | 'received';
  kind: FrameKind;
  seq: number | null;
  size: number;
  /** The first 12 ciphertext bytes in hex. */
  head: string;
  verdict: FrameVerdict;
}

function contains(haystack: Uint8Array, needle: Uint8Array): boolean {
  if (needle.length === 0) return false;
  outer: for (let i = 0; i + needle.length <= haystack.length; i++) {
    for (let j = 0; j < needle.length; j++) if (haystack[i + j] !== needle[j]) continue outer;
    return true;
  }
  return false;
}

/** One logged frame; `text` is the document's text when a sent update is checked for a leak. */
export function wireFrame(
  direction: WireFrame['direction'],
  kind: FrameKind,
  seq: number | null,
  ciphertext: Uint8Array,
  opts: { opened?: boolean; text?: string } = {},
): WireFrame {
  let verdict: FrameVerdict = 'no plaintext';
  if (direction === 'received' && opts.opened === false) verdict = 'undecryptable';
  else if (direction === 'sent' && kind === 'update' && opts.text && contains(ciphertext, utf8(opts.text))) verdict = 'PLAINTEXT LEAK';
  const head = Array.from(ciphertext.subarray(0, 12), (b) => b.toString(16).padStart(2, '0')).join('');
  return { direction, kind, seq, size: ciphertext.length, head, verdict };
}

/** Newest first, at most FRAMES_KEPT. */
export function pushFrame(list: readonly WireFrame[], frame: WireFrame): WireFrame[] {
  return [frame, ...list].slice(0, FRAMES_KEPT);
}

export interface E2eePeer {
  clientId: number;
  name: string;
  color: string;
}

export interface E2eeTestDocState {
  ready: boolean;
  connected: boolean;
  error: string | null;
  ytext: Y.Text | null;
  awareness: awarenessProtocol.Awareness | null;
  frames: WireFrame[];
  peers: E2eePeer[];
  keyFingerprint: string | null;
  identityFingerprint: string | null;
}

export interface E2eeTestDocOptions {
  workspaceId: string;
  fileId: string;
  key: Uint8Array | null;
  wsUrl: string | null;
  user: { id?: string; name?: string | null; email?: string | null } | null;
  createSocket?: (url: string) => WebSocket;
}

const INITIAL: E2eeTestDocState = {
  ready: false,
  connected: false,
  error: null,
  ytext: null,
  awareness: null,
  frames: [],
  peers: [],
  keyFingerprint: null,
  identityFingerprint: null,
};

export function useE2eeTestDoc({ workspaceId, fileId, key, wsUrl, user, createSocket }: E2eeTestDocOptions): E2eeTestDocState {
  const [state, setState] = useState<E2eeTestDocState>(INITIAL);
  const userId = user?.id ?? '';
  const userName = user?.name || user?.email || 'Someone';
  useEffect(() => {
    setState(INITIAL);
    if (!key || !wsUrl) return;
    let alive = true;
    let socket: WebSocket | null = null;
    let ping: ReturnType<typeof setInterval> | null = null;
    const doc = new Y.Doc();
    const ytext = doc.getText(FILE_CONTENT_KEY);
    const awareness = new awarenessProtocol.Awareness(doc);
    const assembler = new ChunkAssembler();
    let lastSeq = 0;
    let xferId = 1;
    let chain: Promise<void> = Promise.resolve();
    const patch = (p: Partial<E2eeTestDocState> | ((s: E2eeTestDocState) => Partial<E2eeTestDocState>)) => {
      if (alive) setState((s) => ({ ...s, ...(typeof p === 'function' ? p(s) : p) }));
    };
    const log = (f: WireFrame) => patch((s) => ({ frames: pushFrame(s.frames, f) }));
    const send = (m: Uint8Array) => {
      if (socket && socket.readyState === 1) socket.send(m as Uint8Array<ArrayBuffer>);
    };
    const peersOf = (): E2eePeer[] =>
      [...awareness.getStates()]
        .filter(([id]) => id !== awareness.clientID)
        .map(([clientId, st]) => ({ clientId, name: String(st?.user?.name ?? 'Someone'), color: String(st?.user?.color ?? PRESENCE_COLORS[0]) }));

    void (async () => {
      try {
        await sodiumReady();
      } catch (err) {
        patch({ error: err instanceof Error ? err.message : 'Could not load the encryption library' });
        return;
      }
      if (!alive) return;
      const author = generateIdentity();
      const announce = () => {
        const update = awarenessProtocol.encodeAwarenessUpdate(awareness, [awareness.clientID]);
        const msg = e2eeAwarenessMessage(key, fileId, update);
        send(msg);
        log(wireFrame('sent', 'presence', null, readE2eeAwareness(msg).ciphertext));
      };
      doc.on('update', (update: Uint8Array, origin: unknown) => {
        if (origin === REMOTE_ORIGIN) return;
        const sealed = sealSignedFrame(key, fileId, E2EE_KIND_UPDATE_SIGNED, update, author);
        for (const m of e2eeSubmitMessages(fileId, E2EE_KIND_UPDATE_SIGNED, sealed, xferId++)) send(m);
        log(wireFrame('sent', 'update', null, sealed, { text: ytext.toString() }));
      });
      awareness.on('update', (_c: unknown, origin: unknown) => {
        patch({ peers: peersOf() });
        if (origin !== REMOTE_ORIGIN && origin !== 'timeout') announce();
      });
      awareness.setLocalState({ user: { name: userName, color: presenceColor(userId || userName) } });

      const deliver = (d: { fileId: string; kind: number; seq: number; ciphertext: Uint8Array }) => {
        chain = chain.then(async () => {
          const r = await applyE2eeDeliver(key, d, (id) => (id === fileId ? doc : null));
          if (r.status === 'applied') lastSeq = Math.max(lastSeq, r.seq);
          log(wireFrame('received', isSnapshotKind(d.kind) ? 'snapshot' : 'update', d.seq, d.ciphertext, { opened: r.status === 'applied' }));
        });
      };

      const s = (createSocket ?? ((u: string) => new WebSocket(u)))(wsUrl);
      socket = s;
      s.binaryType = 'arraybuffer';
      s.onopen = () => {
        patch({ connected: true });
        send(encodeE2eeSub(fileId, lastSeq));
        announce();
        ping = setInterval(() => s.readyState === 1 && s.send(HEARTBEAT_PING), 10_000);
      };
      s.onclose = () => patch({ connected: false });
      s.onerror = () => patch({ error: 'WebSocket error' });
      s.onmessage = (ev: MessageEvent) => {
        if (!(ev.data instanceof ArrayBuffer)) return;
        const bytes = new Uint8Array(ev.data);
        try {
          switch (messageKind(bytes)) {
            case MSG_E2EE_DELIVER:
              deliver(readE2eeDeliver(bytes));
              break;
            case MSG_E2EE_CHUNK: {
              const r = assembler.accept(readE2eeChunk(bytes));
              if (r.status === 'complete') deliver(r);
              break;
            }
            case MSG_E2EE_AWARENESS: {
              const { ciphertext } = readE2eeAwareness(bytes);
              let opened = true;
              try {
                openSealedFrame(key, fileId, ciphertext);
              } catch {
                opened = false;
              }
              applyE2eeAwareness(key, bytes, () => awareness);
              log(wireFrame('received', 'presence', null, ciphertext, { opened }));
              break;
            }
          }
        } catch {
          // An unreadable message is shown by nothing else; the log keeps going.
        }
      };
      patch({
        ready: true,
        ytext,
        awareness,
        keyFingerprint: toBase64(key.subarray(0, 4)),
        identityFingerprint: identityLabel(toBase64(author.box.publicKey)),
      });
    })();

    return () => {
      alive = false;
      if (ping) clearInterval(ping);
      try {
        awarenessProtocol.removeAwarenessStates(awareness, [awareness.clientID], 'local');
      } catch {
        // already gone
      }
      socket?.close();
      awareness.destroy();
      doc.destroy();
    };
    // The workspace id is part of the address; a new address is a new session.
  }, [workspaceId, fileId, key, wsUrl, userId, userName, createSocket]);
  return state;
}
