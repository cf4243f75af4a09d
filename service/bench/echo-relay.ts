// Baseline for the relay benchmark: the least a relay can do on the same
// wire format. It numbers frames per wire id in memory, acknowledges them and
// forwards each to the other subscribers; no store, no checks, no limits.
import { WebSocketServer, type WebSocket } from "ws";
import {
  MSG_E2EE_SUB,
  MSG_E2EE_SUBMIT,
  encodeE2eeAck,
  encodeE2eeDeliver,
  encodeE2eeSynced,
  messageKind,
  readE2eeSub,
  readE2eeSubmit,
} from "../../src/shared/sync-protocol.ts";

const port = Number(process.argv[2] ?? "0");
const wss = new WebSocketServer({ port, host: "127.0.0.1", perMessageDeflate: false });
const subs = new Map<string, Set<WebSocket>>();
const seqs = new Map<string, number>();

wss.on("connection", (ws) => {
  ws.on("message", (data: Buffer) => {
    const m = new Uint8Array(data);
    const kind = messageKind(m);
    if (kind === MSG_E2EE_SUB) {
      const { fileId } = readE2eeSub(m);
      let set = subs.get(fileId);
      if (!set) subs.set(fileId, (set = new Set()));
      set.add(ws);
      ws.send(encodeE2eeSynced(fileId, seqs.get(fileId) ?? 0));
    } else if (kind === MSG_E2EE_SUBMIT) {
      const s = readE2eeSubmit(m);
      const seq = (seqs.get(s.fileId) ?? 0) + 1;
      seqs.set(s.fileId, seq);
      ws.send(encodeE2eeAck(s.fileId, seq));
      const out = encodeE2eeDeliver(s.fileId, s.kind, seq, s.ciphertext);
      for (const peer of subs.get(s.fileId) ?? []) if (peer !== ws) peer.send(out);
    }
  });
  ws.on("close", () => {
    for (const set of subs.values()) set.delete(ws);
  });
});

wss.on("listening", () => {
  const a = wss.address();
  process.stdout.write(`echo relay listening on http://127.0.0.1:${typeof a === "object" && a ? a.port : port}\n`);
});
