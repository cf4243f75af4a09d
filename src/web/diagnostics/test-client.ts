// A bare sync client for the self-tests: its own socket, its own documents
// and its own signing identity, and counters of everything that came back,
// so a check can tell exactly what the service relayed, refused or let
// through, independently of the workspace's real sync client.

import * as Y from 'yjs';
import { generateIdentity, type Identity } from '../../shared/crypto.ts';
import { REMOTE_ORIGIN, applyE2eeDeliver, e2eeUpdateMessages, type DeliverResult } from '../../shared/e2ee-protocol.ts';
import {
  ChunkAssembler,
  MSG_E2EE_ACK,
  MSG_E2EE_CHUNK,
  MSG_E2EE_DELIVER,
  MSG_E2EE_NACK,
  MSG_E2EE_SNAPSHOT_REQ,
  MSG_E2EE_SYNCED,
  encodeE2eeSub,
  messageKind,
  readE2eeAck,
  readE2eeChunk,
  readE2eeDeliver,
  readE2eeNack,
  readE2eeSnapshotReq,
  readE2eeSynced,
} from '../../shared/sync-protocol.ts';
import { FILE_CONTENT_KEY } from '../../shared/workspace-meta.ts';

export const SENT_KEPT = 64;

/** The part of a WebSocket the client uses; tests hand in their own. */
export interface TestSocket {
  binaryType: string;
  readyState: number;
  send(data: Uint8Array): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

export interface TestClientOptions {
  wsUrl: string;
  key: Uint8Array;
  author?: Identity;
  trustedSignKeys?: ReadonlySet<string> | null;
  createSocket?: (url: string) => TestSocket;
}

export interface TestClient {
  readonly author: Identity;
  subscribe(fileId: string): Y.Doc;
  doc(fileId: string): Y.Doc | undefined;
  text(fileId: string): string;
  sendRaw(bytes: Uint8Array): void;
  whenOpen(): Promise<void>;
  close(): void;
  /** The last SENT_KEPT messages sent, oldest first. */
  readonly sent: readonly Uint8Array[];
  readonly deliverResults: readonly DeliverResult[];
  readonly applied: number;
  readonly decryptFailures: number;
  readonly verifyFailures: number;
  readonly nacks: readonly { fileId: string; reason: number }[];
  readonly snapshotReqs: readonly string[];
  readonly syncedFiles: ReadonlySet<string>;
  /** Document changes sent that the service has neither acknowledged nor refused yet. */
  readonly unanswered: number;
}

const toBytes = (data: unknown): Uint8Array | null =>
  data instanceof Uint8Array ? data : data instanceof ArrayBuffer ? new Uint8Array(data) : null;

export function createTestClient(opts: TestClientOptions): TestClient {
  const author = opts.author ?? generateIdentity();
  const make = opts.createSocket ?? ((url: string) => new WebSocket(url) as unknown as TestSocket);
  const socket = make(opts.wsUrl);
  socket.binaryType = 'arraybuffer';
  const docs = new Map<string, Y.Doc>();
  const lastSeq = new Map<string, number>();
  const sent: Uint8Array[] = [];
  const deliverResults: DeliverResult[] = [];
  const nacks: { fileId: string; reason: number }[] = [];
  const snapshotReqs: string[] = [];
  const syncedFiles = new Set<string>();
  const assembler = new ChunkAssembler();
  const counts = { applied: 0, decryptFailures: 0, verifyFailures: 0, submitted: 0, answered: 0 };
  let xferId = 1;
  let closed = false;
  // Frames are handled in arrival order, even when one waits on a check.
  let chain: Promise<void> = Promise.resolve();

  const opened = new Promise<void>((resolve, reject) => {
    socket.onopen = () => resolve();
    socket.onerror = () => reject(new Error('WebSocket error'));
  });
  opened.catch(() => undefined);

  const send = (bytes: Uint8Array) => {
    if (closed) return;
    sent.push(bytes);
    if (sent.length > SENT_KEPT) sent.splice(0, sent.length - SENT_KEPT);
    socket.send(bytes);
  };

  const deliver = (d: { fileId: string; kind: number; seq: number; ciphertext: Uint8Array }) => {
    chain = chain.then(async () => {
      const r = await applyE2eeDeliver(opts.key, d, (id) => docs.get(id), { trustedSignKeys: opts.trustedSignKeys ?? null });
      deliverResults.push(r);
      if (r.status === 'applied') {
        counts.applied++;
        lastSeq.set(r.fileId, Math.max(lastSeq.get(r.fileId) ?? 0, r.seq));
      } else if (r.status === 'decrypt-failed') counts.decryptFailures++;
      else if (r.status === 'verify-failed') counts.verifyFailures++;
    });
  };

  socket.onmessage = (ev) => {
    const bytes = toBytes(ev.data);
    if (!bytes) return;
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
        case MSG_E2EE_NACK:
          nacks.push(readE2eeNack(bytes));
          counts.answered++;
          break;
        case MSG_E2EE_SYNCED: {
          const s = readE2eeSynced(bytes);
          syncedFiles.add(s.fileId);
          break;
        }
        case MSG_E2EE_ACK: {
          const a = readE2eeAck(bytes);
          counts.answered++;
          lastSeq.set(a.fileId, Math.max(lastSeq.get(a.fileId) ?? 0, a.seq));
          break;
        }
        case MSG_E2EE_SNAPSHOT_REQ:
          snapshotReqs.push(readE2eeSnapshotReq(bytes).fileId);
          break;
      }
    } catch {
      // A message this client cannot read is not what any check looks at.
    }
  };

  function subscribe(fileId: string): Y.Doc {
    let doc = docs.get(fileId);
    if (!doc) {
      const fresh = new Y.Doc();
      fresh.on('update', (update: Uint8Array, origin: unknown) => {
        if (origin === REMOTE_ORIGIN) return;
        counts.submitted++;
        for (const m of e2eeUpdateMessages(opts.key, fileId, update, author, xferId++)) send(m);
      });
      docs.set(fileId, fresh);
      doc = fresh;
    }
    send(encodeE2eeSub(fileId, lastSeq.get(fileId) ?? 0));
    return doc;
  }

  return {
    author,
    subscribe,
    doc: (fileId) => docs.get(fileId),
    text: (fileId) => docs.get(fileId)?.getText(FILE_CONTENT_KEY).toString() ?? '',
    sendRaw: send,
    whenOpen: () => opened,
    close() {
      if (closed) return;
      closed = true;
      try {
        socket.close();
      } catch {
        // already gone
      }
      for (const d of docs.values()) d.destroy();
    },
    get sent() {
      return sent;
    },
    get deliverResults() {
      return deliverResults;
    },
    get applied() {
      return counts.applied;
    },
    get decryptFailures() {
      return counts.decryptFailures;
    },
    get verifyFailures() {
      return counts.verifyFailures;
    },
    get nacks() {
      return nacks;
    },
    get snapshotReqs() {
      return snapshotReqs;
    },
    get syncedFiles() {
      return syncedFiles;
    },
    get unanswered() {
      return Math.max(0, counts.submitted - counts.answered);
    },
  };
}
