// Helpers for the relay's contract tests: a workspace with people and seats,
// and a sync socket client that queues what the service sends.
import WebSocket from "ws";
import { randomBytes } from "node:crypto";
import type { Harness } from "./harness.ts";
import {
  ChunkAssembler,
  MSG_AWARENESS,
  MSG_E2EE_ACK,
  MSG_E2EE_AWARENESS,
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
  readAwarenessMessage,
  readE2eeAwareness,
} from "../../src/shared/sync-protocol.ts";

export type Got =
  | { t: "deliver"; fileId: string; kind: number; seq: number; data: Uint8Array; chunked: boolean }
  | { t: "ack"; fileId: string; seq: number }
  | { t: "nack"; fileId: string; reason: number }
  | { t: "synced"; fileId: string; seq: number }
  | { t: "snapshot-req"; fileId: string }
  | { t: "awareness"; update: Uint8Array }
  | { t: "file-awareness"; fileId: string; data: Uint8Array }
  | { t: "text"; text: string }
  | { t: "lost"; reason: string };

export interface Client {
  ws: WebSocket;
  got: Got[];
  send: (m: Uint8Array | string) => void;
  sendAll: (ms: Uint8Array[]) => void;
  /** Waits for the first queued message matching `pred` and takes it off the queue. */
  next: <T extends Got["t"]>(t: T, pred?: (g: Extract<Got, { t: T }>) => boolean, timeoutMs?: number) => Promise<Extract<Got, { t: T }>>;
  /** Subscribes and collects deliveries until SYNCED; returns both. */
  sub: (fileId: string, sinceSeq?: number) => Promise<{ frames: Extract<Got, { t: "deliver" }>[]; synced: number }>;
  closed: Promise<{ code: number; reason: string }>;
  close: () => void;
}

export function wsUrl(h: Harness, workspaceId: string, token: string): string {
  return `${h.url.replace(/^http/, "ws")}/sync/${encodeURIComponent(workspaceId)}?token=${encodeURIComponent(token)}`;
}

/** Opens a socket; rejects with the HTTP status when the upgrade is refused. */
export function connect(url: string): Promise<Client> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
    const got: Got[] = [];
    const waiters: (() => void)[] = [];
    const assembler = new ChunkAssembler();
    const push = (g: Got) => {
      got.push(g);
      for (const w of waiters.splice(0)) w();
    };
    let closedResolve!: (v: { code: number; reason: string }) => void;
    const closed = new Promise<{ code: number; reason: string }>((r) => (closedResolve = r));
    ws.on("close", (code, reason) => {
      closedResolve({ code, reason: reason.toString() });
      for (const w of waiters.splice(0)) w();
    });
    ws.on("unexpected-response", (_req, res) => reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode })));
    ws.on("error", (e) => reject(e));
    ws.on("message", (data: Buffer, isBinary) => {
      if (!isBinary) return push({ t: "text", text: data.toString() });
      const m = new Uint8Array(data);
      switch (messageKind(m)) {
        case MSG_E2EE_DELIVER: {
          const d = readE2eeDeliver(m);
          return push({ t: "deliver", fileId: d.fileId, kind: d.kind, seq: d.seq, data: d.ciphertext.slice(), chunked: false });
        }
        case MSG_E2EE_CHUNK: {
          const r = assembler.accept(readE2eeChunk(m));
          if (r.status === "complete") push({ t: "deliver", fileId: r.fileId, kind: r.kind, seq: r.seq, data: r.ciphertext, chunked: true });
          else if (r.status === "lost") push({ t: "lost", reason: r.reason });
          return;
        }
        case MSG_E2EE_ACK:
          return push({ t: "ack", ...readE2eeAck(m) });
        case MSG_E2EE_NACK:
          return push({ t: "nack", ...readE2eeNack(m) });
        case MSG_E2EE_SYNCED:
          return push({ t: "synced", ...readE2eeSynced(m) });
        case MSG_E2EE_SNAPSHOT_REQ:
          return push({ t: "snapshot-req", ...readE2eeSnapshotReq(m) });
        case MSG_AWARENESS:
          return push({ t: "awareness", update: readAwarenessMessage(m).slice() });
        case MSG_E2EE_AWARENESS: {
          const a = readE2eeAwareness(m);
          return push({ t: "file-awareness", fileId: a.fileId, data: a.ciphertext.slice() });
        }
      }
    });
    ws.on("open", () => {
      const client: Client = {
        ws,
        got,
        closed,
        send: (msg) => ws.send(msg, { binary: typeof msg !== "string" }),
        sendAll: (ms) => ms.forEach((msg) => ws.send(msg)),
        close: () => ws.close(),
        next: (t, pred, timeoutMs = 10_000) =>
          new Promise((res, rej) => {
            const timer = setTimeout(() => rej(new Error(`timed out waiting for ${t}; queue: ${got.map((g) => g.t).join(",")}`)), timeoutMs);
            const look = () => {
              const i = got.findIndex((g) => g.t === t && (!pred || pred(g as never)));
              if (i >= 0) {
                clearTimeout(timer);
                const [g] = got.splice(i, 1);
                res(g as never);
                return;
              }
              if (ws.readyState === WebSocket.CLOSED) {
                clearTimeout(timer);
                rej(new Error(`socket closed while waiting for ${t}`));
                return;
              }
              waiters.push(look);
            };
            look();
          }),
        sub: (fileId, sinceSeq) => catchUp(fileId, sinceSeq),
      };
      resolve(client);
    });
    // Subscribing keeps the deliveries of that wire id that precede its SYNCED.
    const catchUp = (fileId: string, sinceSeq = 0) =>
        new Promise<{ frames: Extract<Got, { t: "deliver" }>[]; synced: number }>((res, rej) => {
          const frames: Extract<Got, { t: "deliver" }>[] = [];
          const timer = setTimeout(() => rej(new Error(`timed out catching up ${fileId}`)), 30_000);
          const look = () => {
            for (let i = 0; i < got.length; i++) {
              const g = got[i];
              if (g.t === "deliver" && g.fileId === fileId) {
                frames.push(g);
                got.splice(i--, 1);
              } else if (g.t === "synced" && g.fileId === fileId) {
                got.splice(i, 1);
                clearTimeout(timer);
                res({ frames, synced: g.seq });
                return;
              }
            }
            if (ws.readyState === WebSocket.CLOSED) {
              clearTimeout(timer);
              rej(new Error("socket closed while catching up"));
              return;
            }
            waiters.push(look);
          };
          ws.send(encodeE2eeSub(fileId, sinceSeq));
          look();
        });
  });
}

export interface World {
  ws: string;
  tag: string;
  owner: { id: string; token: string };
  member: { id: string; token: string };
  outsider: { id: string; token: string };
}

/** A workspace with its owner, a second member and an account that belongs elsewhere. */
export async function world(h: Harness, tag = randomBytes(4).toString("hex")): Promise<World> {
  const owner = await h.user(`owner-${tag}@example.com`);
  const member = await h.user(`member-${tag}@example.com`);
  const outsider = await h.user(`outsider-${tag}@example.com`);
  const r = await h.call(owner.token, "POST", "/api/workspaces", { name: `Relay ${tag}` });
  if (r.status !== 200) throw new Error(`workspace create failed: ${r.status} ${r.text}`);
  const ws = r.json.id as string;
  h.running.app.db
    .prepare("INSERT INTO members (workspace_id, user_id, role, created_at) VALUES (?, ?, 'member', ?)")
    .run(ws, member.id, Date.now());
  const other = await h.call(outsider.token, "POST", "/api/workspaces", { name: `Elsewhere ${tag}` });
  if (other.status !== 200) throw new Error("second workspace create failed");
  return { ws, tag, owner, member, outsider };
}

export async function mintSeat(h: Harness, w: World, name = "agent"): Promise<{ id: string; userId: string; token: string }> {
  const key = () => randomBytes(32).toString("base64");
  const r = await h.call(w.owner.token, "POST", `/api/workspaces/${w.ws}/agent-seats`, { name, boxPublicKey: key(), signPublicKey: key() });
  if (r.status !== 200) throw new Error(`seat mint failed: ${r.status} ${r.text}`);
  return { id: r.json.seat.id, userId: r.json.seat.userId, token: r.json.token };
}

export const rnd = (n: number) => new Uint8Array(randomBytes(n));
