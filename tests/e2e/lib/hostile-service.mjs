// A service that lies: a man-in-the-middle on loopback between the program
// and the project's own service. Everything passes through unchanged until a
// test registers hooks that rewrite JSON answers of the REST calls or drop,
// alter and add binary messages of the sync sockets, as a compromised
// service could. The program is pointed at `url` instead of the service's.
import { createServer, request as httpRequest } from "node:http";
import { WebSocket, WebSocketServer } from "ws";
import { freePort } from "./proc.mjs";

const HOP_HEADERS = new Set([
  "connection",
  "keep-alive",
  "proxy-connection",
  "transfer-encoding",
  "upgrade",
  "te",
  "trailer",
  "content-length",
  "host",
]);

function forwardHeaders(headers, fromOrigin, toOrigin) {
  const out = {};
  for (const [k, v] of Object.entries(headers)) {
    if (HOP_HEADERS.has(k.toLowerCase()) || v === undefined) continue;
    out[k] = typeof v === "string" ? v.split(fromOrigin).join(toOrigin) : v.map((s) => s.split(fromOrigin).join(toOrigin));
  }
  return out;
}

const isText = (type) => /json|text|html|javascript|xml/i.test(type ?? "");

/**
 * @param {{url: string}} svc the service to stand in front of (`startService`'s answer)
 * @returns {Promise<{
 *   url: string, port: number,
 *   rest(hook: (call: {method: string, path: string, status: number, json: any}) => any): () => void,
 *   frames(hook: (msg: {dir: "up"|"down", workspaceId: string, data: Buffer}) => undefined|null|Buffer|Buffer[]): () => void,
 *   inject(workspaceId: string, data: Buffer): number,
 *   sockets(workspaceId?: string): number,
 *   connections(workspaceId: string): number,
 *   drop(workspaceId: string): number,
 *   log: {dir: string, workspaceId: string, size: number, kind: number}[],
 *   stop(): Promise<void>,
 * }>}
 * `rest` hooks see each JSON answer (the parsed body) and may return a
 * replacement; `frames` hooks see each binary sync message in either
 * direction and return undefined to pass it, null to drop it, or the bytes to
 * send instead (an array sends several). Hooks run in the order registered;
 * each returns its remover. `connections` counts the program's sockets of a
 * workspace that have opened so far (a new one shows a reconnect); `drop`
 * cuts the open ones as a network break would and says how many it cut.
 */
export async function startHostileService(svc) {
  const target = new URL(svc.url);
  const port = await freePort();
  const url = `http://localhost:${port}`;
  const restHooks = [];
  const frameHooks = [];
  /** @type {Map<string, Set<WebSocket>>} the program's sockets by workspace */
  const clients = new Map();
  /** @type {Map<string, number>} how many of the program's sockets opened, by workspace */
  const opened = new Map();
  const log = [];

  const addHook = (list, hook) => {
    list.push(hook);
    return () => {
      const i = list.indexOf(hook);
      if (i >= 0) list.splice(i, 1);
    };
  };

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const headers = forwardHeaders(req.headers, url, svc.url);
      headers.host = target.host;
      const up = httpRequest(
        { hostname: "127.0.0.1", port: target.port, method: req.method, path: req.url, headers: { ...headers, "content-length": body.length } },
        (upRes) => {
          const got = [];
          upRes.on("data", (c) => got.push(c));
          upRes.on("end", () => {
            let out = Buffer.concat(got);
            const type = upRes.headers["content-type"];
            if (isText(type)) {
              let text = out.toString("utf8").split(svc.url).join(url);
              if (/json/i.test(type ?? "") && restHooks.length > 0) {
                try {
                  let json = JSON.parse(text);
                  const path = new URL(req.url, url).pathname;
                  for (const hook of restHooks) {
                    const next = hook({ method: req.method, path, status: upRes.statusCode, json });
                    if (next !== undefined) json = next;
                  }
                  text = JSON.stringify(json);
                } catch {
                  /* not JSON after all: passed on as it came */
                }
              }
              out = Buffer.from(text, "utf8");
            }
            const outHeaders = forwardHeaders(upRes.headers, svc.url, url);
            res.writeHead(upRes.statusCode ?? 502, { ...outHeaders, "content-length": out.length });
            res.end(out);
          });
        },
      );
      up.on("error", (e) => {
        res.writeHead(502, { "content-type": "text/plain" });
        res.end(`hostile service: ${e.message}`);
      });
      up.end(body);
    });
  });

  const wss = new WebSocketServer({ noServer: true });
  const passFrame = (dir, workspaceId, data) => {
    let out = [data];
    for (const hook of frameHooks) {
      const next = [];
      for (const d of out) {
        const r = hook({ dir, workspaceId, data: d });
        if (r === undefined) next.push(d);
        else if (r !== null) next.push(...(Array.isArray(r) ? r : [r]));
      }
      out = next;
    }
    for (const d of out) log.push({ dir, workspaceId, size: d.length, kind: d[0] ?? -1 });
    return out;
  };

  server.on("upgrade", (req, socket, head) => {
    const m = /^\/sync\/([^/?]+)/.exec(req.url ?? "");
    if (!m) {
      socket.destroy();
      return;
    }
    const workspaceId = decodeURIComponent(m[1]);
    const protocols = req.headers["sec-websocket-protocol"]?.split(",").map((s) => s.trim());
    const upstream = new WebSocket(`ws://127.0.0.1:${target.port}${req.url}`, protocols, {
      headers: { origin: req.headers.origin ?? svc.url, cookie: req.headers.cookie ?? "" },
    });
    const pending = [];
    upstream.on("unexpected-response", (_req, res) => {
      socket.end(`HTTP/1.1 ${res.statusCode} ${res.statusMessage}\r\nConnection: close\r\n\r\n`);
    });
    upstream.on("error", () => socket.destroy());
    upstream.on("open", () => {
      wss.handleUpgrade(req, socket, head, (client) => {
        let set = clients.get(workspaceId);
        if (!set) clients.set(workspaceId, (set = new Set()));
        set.add(client);
        opened.set(workspaceId, (opened.get(workspaceId) ?? 0) + 1);
        for (const [data, isBinary] of pending) upstream.send(data, { binary: isBinary });
        pending.length = 0;
        client.on("message", (data, isBinary) => {
          const bytes = Buffer.isBuffer(data) ? data : Buffer.from(data);
          if (!isBinary) return upstream.send(bytes, { binary: false });
          for (const d of passFrame("up", workspaceId, bytes)) upstream.send(d, { binary: true });
        });
        upstream.on("message", (data, isBinary) => {
          const bytes = Buffer.isBuffer(data) ? data : Buffer.from(data);
          if (client.readyState !== WebSocket.OPEN) return;
          if (!isBinary) return client.send(bytes, { binary: false });
          for (const d of passFrame("down", workspaceId, bytes)) client.send(d, { binary: true });
        });
        const closeBoth = (code, reason) => {
          set.delete(client);
          const ok = (c) => (c >= 1000 && c <= 1003) || (c >= 3000 && c <= 4999);
          const c = ok(code) ? code : 1000;
          if (client.readyState === WebSocket.OPEN) client.close(c, reason);
          if (upstream.readyState === WebSocket.OPEN) upstream.close(c, reason);
        };
        client.on("close", (code, reason) => closeBoth(code, reason));
        upstream.on("close", (code, reason) => closeBoth(code, reason));
        client.on("error", () => client.terminate());
      });
    });
  });

  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));

  return {
    url,
    port,
    log,
    rest: (hook) => addHook(restHooks, hook),
    frames: (hook) => addHook(frameHooks, hook),
    inject(workspaceId, data) {
      let sent = 0;
      for (const c of clients.get(workspaceId) ?? []) {
        if (c.readyState !== WebSocket.OPEN) continue;
        c.send(data, { binary: true });
        sent++;
      }
      return sent;
    },
    connections(workspaceId) {
      return opened.get(workspaceId) ?? 0;
    },
    drop(workspaceId) {
      let cut = 0;
      for (const c of clients.get(workspaceId) ?? []) {
        if (c.readyState !== WebSocket.OPEN) continue;
        c.terminate();
        cut++;
      }
      return cut;
    },
    sockets(workspaceId) {
      if (workspaceId) return [...(clients.get(workspaceId) ?? [])].filter((c) => c.readyState === WebSocket.OPEN).length;
      let n = 0;
      for (const set of clients.values()) for (const c of set) if (c.readyState === WebSocket.OPEN) n++;
      return n;
    },
    async stop() {
      for (const set of clients.values()) for (const c of set) c.terminate();
      await new Promise((resolve) => {
        wss.close();
        server.close(() => resolve());
        server.closeAllConnections?.();
      });
    },
  };
}
