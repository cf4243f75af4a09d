// Limits that keep one client from holding the HTTP server: a deadline for
// receiving each whole request (headers and body, not per read, so a
// trickle does not extend it) and a bound on the connections one client
// address holds. Sync sockets are long-lived by design: once a connection is
// upgraded it leaves both (the relay bounds sockets per account instead).
import type { IncomingMessage, Server, ServerOptions } from "node:http";
import type { Socket } from "node:net";
import { clientKey } from "./limiter.ts";

export interface HttpLimits {
  /** Time to receive a request's headers. */
  headersMs: number;
  /** Time to receive a whole request, plus the time its declared body needs at `minBytesPerSecond`. */
  requestMs: number;
  minBytesPerSecond: number;
  /** A body sent without a declared length is given the time of this many bytes. */
  undeclaredBodyBytes: number;
  /** Open HTTP connections from one client address; more are closed at once. */
  perClient: number;
}

export const DEFAULT_HTTP_LIMITS: HttpLimits = {
  headersMs: 15_000,
  requestMs: 30_000,
  minBytesPerSecond: 32 * 1024,
  undeclaredBodyBytes: 1024 * 1024,
  perClient: 128,
};

/** How long the whole of this request may take to arrive. */
export function requestDeadlineMs(req: IncomingMessage, l: HttpLimits): number {
  const declared = Number(req.headers["content-length"]);
  const body = Number.isFinite(declared) && declared > 0 ? declared : req.headers["transfer-encoding"] ? l.undeclaredBodyBytes : 0;
  return l.requestMs + Math.ceil((body / l.minBytesPerSecond) * 1000);
}

/** Options of the HTTP server itself: node checks the header deadline on its own timer. */
export function serverOptions(l: HttpLimits): ServerOptions {
  return {
    headersTimeout: l.headersMs,
    // The request deadline of guardConnections replaces node's, which cannot grow with the body.
    requestTimeout: 0,
    connectionsCheckingInterval: Math.max(100, Math.min(1000, Math.floor(l.headersMs / 4))),
  };
}

export function guardConnections(server: Server, l: HttpLimits): void {
  const open = new Map<string, number>();
  const counted = new WeakMap<Socket, string>();
  const release = (socket: Socket) => {
    const key = counted.get(socket);
    if (key === undefined) return;
    counted.delete(socket);
    const n = (open.get(key) ?? 1) - 1;
    if (n <= 0) open.delete(key);
    else open.set(key, n);
  };
  server.on("connection", (socket: Socket) => {
    const key = clientKey(socket.remoteAddress);
    const n = open.get(key) ?? 0;
    if (n >= l.perClient) {
      socket.destroy();
      return;
    }
    open.set(key, n + 1);
    counted.set(socket, key);
    socket.once("close", () => release(socket));
  });
  // Runs before the relay's own upgrade handler.
  server.prependListener("upgrade", (req: IncomingMessage) => release(req.socket as Socket));
  server.prependListener("request", (req: IncomingMessage, res) => {
    if (req.complete) return;
    const timer = setTimeout(() => {
      if (req.complete) return;
      // Cut rather than answer: the client is not reading its side in time anyway.
      req.socket.destroy();
    }, requestDeadlineMs(req, l));
    const done = () => clearTimeout(timer);
    req.once("end", done);
    req.once("close", done);
    res.once("close", done);
  });
}
