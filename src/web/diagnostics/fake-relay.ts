// An in-memory stand-in for the sync service's relay, for the self-test
// tests: it stores submitted frames per file, delivers them to the other
// subscribers, acknowledges the sender and refuses what the real one
// refuses. Each refusal can be switched off to play a faulty service.

import { MAX_E2EE_STORED_BYTES } from '../../shared/limits.ts';
import {
  ChunkAssembler,
  CHUNK_LOST_TOO_LARGE,
  E2EE_NACK_TOO_LARGE,
  E2EE_NACK_TRANSFER_LOST,
  E2EE_NACK_UNSIGNED,
  MSG_E2EE_CHUNK,
  MSG_E2EE_SUB,
  MSG_E2EE_SUBMIT,
  encodeE2eeAck,
  encodeE2eeDeliver,
  encodeE2eeNack,
  encodeE2eeSynced,
  isSignedKind,
  messageKind,
  readE2eeChunk,
  readE2eeSub,
  readE2eeSubmit,
  workspaceOfWireId,
} from '../../shared/sync-protocol.ts';
import type { TestSocket } from './test-client.ts';

export interface RelayFaults {
  acceptUnsigned?: boolean;
  acceptOversized?: boolean;
  /** Frames are stored but never reach other clients. */
  dropDeliveries?: boolean;
  /** Sockets fail instead of opening. */
  refuseOpen?: boolean;
  /** A file's catch-up (not the workspace document's) is answered this much later, as by a busy service. */
  fileCatchUpDelayMs?: number;
}

interface Conn {
  socket: TestSocket;
  subs: Set<string>;
  assembler: ChunkAssembler;
}

export function fakeRelay(faults: RelayFaults = {}) {
  const frames = new Map<string, { kind: number; seq: number; data: Uint8Array }[]>();
  const conns = new Set<Conn>();
  const urls: string[] = [];

  const push = (conn: Conn, bytes: Uint8Array) => {
    // Answers arrive on a later turn, as they would over a socket.
    setTimeout(() => conn.socket.onmessage?.({ data: bytes.slice().buffer }), 0);
  };

  const store = (from: Conn, fileId: string, kind: number, data: Uint8Array) => {
    let reason: number | null = null;
    if (!isSignedKind(kind) && !faults.acceptUnsigned) reason = E2EE_NACK_UNSIGNED;
    else if (data.length > MAX_E2EE_STORED_BYTES && !faults.acceptOversized) reason = E2EE_NACK_TOO_LARGE;
    if (reason !== null) return push(from, encodeE2eeNack(fileId, reason));
    const list = frames.get(fileId) ?? [];
    const seq = list.length + 1;
    list.push({ kind, seq, data });
    frames.set(fileId, list);
    push(from, encodeE2eeAck(fileId, seq));
    if (faults.dropDeliveries) return;
    for (const c of conns) if (c !== from && c.subs.has(fileId)) push(c, encodeE2eeDeliver(fileId, kind, seq, data));
  };

  const catchUp = (conn: Conn, fileId: string, sinceSeq: number) => {
    if (!faults.dropDeliveries) {
      for (const f of frames.get(fileId) ?? []) if (f.seq > sinceSeq) push(conn, encodeE2eeDeliver(fileId, f.kind, f.seq, f.data));
    }
    push(conn, encodeE2eeSynced(fileId, frames.get(fileId)?.length ?? 0));
  };

  const receive = (conn: Conn, bytes: Uint8Array) => {
    switch (messageKind(bytes)) {
      case MSG_E2EE_SUB: {
        const { fileId, sinceSeq } = readE2eeSub(bytes);
        conn.subs.add(fileId);
        const delay = faults.fileCatchUpDelayMs;
        if (delay && workspaceOfWireId(fileId) === null) setTimeout(() => catchUp(conn, fileId, sinceSeq), delay);
        else catchUp(conn, fileId, sinceSeq);
        return;
      }
      case MSG_E2EE_SUBMIT: {
        const m = readE2eeSubmit(bytes);
        return store(conn, m.fileId, m.kind, m.ciphertext);
      }
      case MSG_E2EE_CHUNK: {
        const r = conn.assembler.accept(readE2eeChunk(bytes));
        if (r.status === 'complete') store(conn, r.fileId, r.kind, r.ciphertext);
        else if (r.status === 'lost') push(conn, encodeE2eeNack(r.fileId, r.reason === CHUNK_LOST_TOO_LARGE ? E2EE_NACK_TOO_LARGE : E2EE_NACK_TRANSFER_LOST));
        return;
      }
    }
  };

  function createSocket(url: string): TestSocket {
    urls.push(url);
    const socket: TestSocket = {
      binaryType: 'blob',
      readyState: 0,
      send: (data) => receive(conn, data),
      close: () => {
        conns.delete(conn);
        socket.readyState = 3;
      },
      onopen: null,
      onerror: null,
      onclose: null,
      onmessage: null,
    };
    const maxFrame = faults.acceptOversized ? Number.MAX_SAFE_INTEGER : MAX_E2EE_STORED_BYTES;
    const conn: Conn = { socket, subs: new Set(), assembler: new ChunkAssembler(maxFrame, Number.MAX_SAFE_INTEGER) };
    setTimeout(() => {
      if (faults.refuseOpen) return socket.onerror?.({});
      conns.add(conn);
      socket.readyState = 1;
      socket.onopen?.({});
    }, 0);
    return socket;
  }

  return { createSocket, frames, urls, faults, openSockets: () => conns.size };
}
