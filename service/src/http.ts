// A small router on node:http: method + path pattern with named parameters,
// bounded body reading, and one place where failures become JSON answers.
import { createReadStream } from "node:fs";
import type { IncomingMessage, ServerResponse } from "node:http";

export interface Ctx {
  req: IncomingMessage;
  res: ServerResponse;
  url: URL;
  query: URLSearchParams;
  /** Path parameters, already percent-decoded. */
  params: Record<string, string>;
}

export type Handler = (ctx: Ctx) => unknown | Promise<unknown>;

/** A refusal that the router turns into `{error, message?}` with `status`. */
export class HttpError extends Error {
  status: number;
  error: string;
  detail: string | undefined;
  constructor(status: number, error: string, detail?: string) {
    super(error);
    this.status = status;
    this.error = error;
    this.detail = detail;
  }
}

export function fail(status: number, error: string, message?: string): never {
  throw new HttpError(status, error, message);
}

export function sendJson(res: ServerResponse, status: number, body: unknown): void {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    "content-type": "application/json; charset=utf-8",
    "content-length": Buffer.byteLength(text),
    "cache-control": "no-store",
    "x-content-type-options": "nosniff",
  });
  res.end(text);
}

/**
 * Answers 200 with a file's bytes under the given headers; a HEAD request
 * gets the headers alone. A read error cuts the connection, since the
 * headers have already promised the length.
 */
export function sendFile(ctx: Ctx, file: string, headers: Record<string, string | number>): void {
  ctx.res.writeHead(200, headers);
  if (ctx.req.method === "HEAD") {
    ctx.res.end();
    return;
  }
  const stream = createReadStream(file);
  stream.on("error", () => ctx.res.destroy());
  stream.pipe(ctx.res);
}

export function sendHtml(res: ServerResponse, status: number, html: string, headers: Record<string, string> = {}): void {
  res.writeHead(status, {
    "content-type": "text/html; charset=utf-8",
    "content-length": Buffer.byteLength(html),
    "cache-control": "no-store",
    // Our pages are plain forms: no script, no framing (clickjacking of the
    // sign-in form), no third-party loads.
    "content-security-policy": "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
    "x-frame-options": "DENY",
    "referrer-policy": "no-referrer",
    ...headers,
  });
  res.end(html);
}

export function redirect(res: ServerResponse, location: string, headers: Record<string, string | string[]> = {}): void {
  res.writeHead(303, { location, "cache-control": "no-store", "referrer-policy": "no-referrer", ...headers });
  res.end();
}

export const DEFAULT_JSON_LIMIT = 1024 * 1024;

/** Reads the whole body, refusing (413) anything over `limit` bytes. */
export function readBody(req: IncomingMessage, limit: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers["content-length"] ?? "0");
    if (declared > limit) {
      // Unread: the refusal closes the connection (sendError).
      reject(new HttpError(413, "body too large"));
      return;
    }
    const chunks: Buffer[] = [];
    let size = 0;
    let done = false;
    req.on("data", (c: Buffer) => {
      if (done) return;
      size += c.length;
      if (size > limit) {
        done = true;
        // Read no further: the refusal closes the connection (sendError).
        req.pause();
        reject(new HttpError(413, "body too large"));
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => {
      if (!done) {
        done = true;
        resolve(Buffer.concat(chunks));
      }
    });
    req.on("error", () => {
      // The client went away or was cut mid-body: not a fault of ours.
      if (!done) {
        done = true;
        reject(new HttpError(400, "request body incomplete"));
      }
    });
  });
}

/** Reads a JSON object body; an empty body reads as `{}`. */
export async function readJson(req: IncomingMessage, limit = DEFAULT_JSON_LIMIT): Promise<Record<string, unknown>> {
  const buf = await readBody(req, limit);
  if (buf.length === 0) return {};
  let v: unknown;
  try {
    v = JSON.parse(buf.toString("utf8"));
  } catch {
    fail(400, "body is not valid JSON");
  }
  if (v === null || typeof v !== "object" || Array.isArray(v)) fail(400, "body must be a JSON object");
  return v as Record<string, unknown>;
}

/** Reads an `application/x-www-form-urlencoded` body (our HTML forms). */
export async function readForm(req: IncomingMessage, limit = 64 * 1024): Promise<URLSearchParams> {
  const buf = await readBody(req, limit);
  return new URLSearchParams(buf.toString("utf8"));
}

interface Route {
  method: string;
  parts: string[];
  handler: Handler;
}

/**
 * Patterns are "/"-separated; ":name" matches one segment, "*name" as the
 * last part matches the rest of the path (one or more segments, each
 * decoded, joined with "/").
 */
export class Router {
  routes: Route[] = [];

  add(method: string, pattern: string, handler: Handler): void {
    this.routes.push({ method: method.toUpperCase(), parts: pattern.split("/").filter(Boolean), handler });
  }

  /** Finds the handler for a request; `null` when no pattern matches the path. */
  match(method: string, pathname: string): { handler: Handler; params: Record<string, string> } | { methodNotAllowed: true } | null {
    const segs = pathname.split("/").filter(Boolean);
    let pathMatched = false;
    for (const r of this.routes) {
      const params = matchParts(r.parts, segs);
      if (!params) continue;
      pathMatched = true;
      if (r.method === method || (method === "HEAD" && r.method === "GET")) return { handler: r.handler, params };
    }
    return pathMatched ? { methodNotAllowed: true } : null;
  }

  /** Serves a request; answers 404 JSON when nothing matches. */
  async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    let url: URL;
    try {
      url = new URL(req.url ?? "/", "http://service.invalid");
    } catch {
      sendJson(res, 400, { error: "bad request URL" });
      return;
    }
    try {
      const m = this.match(req.method ?? "GET", url.pathname);
      if (m === null) fail(404, "not found");
      if ("methodNotAllowed" in m) fail(405, "method not allowed");
      const out = await m.handler({ req, res, url, query: url.searchParams, params: m.params });
      if (!res.headersSent && !res.writableEnded) {
        sendJson(res, 200, out === undefined ? { ok: true } : out);
      }
    } catch (e) {
      sendError(res, e);
    }
  }
}

function matchParts(parts: string[], segs: string[]): Record<string, string> | null {
  const params: Record<string, string> = {};
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i];
    if (p.startsWith("*")) {
      if (i >= segs.length) return null;
      const rest = segs.slice(i).map(decodeSeg);
      if (rest.some((s) => s === null)) return null;
      params[p.slice(1)] = rest.join("/");
      return params;
    }
    if (i >= segs.length) return null;
    if (p.startsWith(":")) {
      const v = decodeSeg(segs[i]);
      if (v === null) return null;
      params[p.slice(1)] = v;
    } else if (p !== segs[i]) {
      return null;
    }
  }
  return segs.length === parts.length ? params : null;
}

function decodeSeg(s: string): string | null {
  try {
    return decodeURIComponent(s);
  } catch {
    return null;
  }
}

/**
 * Whether the request has a body that has not all arrived yet and that
 * nobody reads. A handler that drains a body it refuses (`req.resume()`, so
 * that a client which sends its whole body before it reads the answer still
 * gets the answer) keeps the connection.
 */
function bodyUnread(req: IncomingMessage): boolean {
  if (req.complete || req.readableFlowing === true) return false;
  return Number(req.headers["content-length"] ?? "0") > 0 || req.headers["transfer-encoding"] !== undefined;
}

/** How long, and how much more of a refused body, is read after the answer before the connection is cut. */
export const LINGER_MS = 2000;
export const LINGER_BYTES = 1024 * 1024;

/**
 * Answers with "connection: close" and then ends the connection gently: the
 * answer goes out with our end of the connection, and whatever the client
 * still sends is read and dropped for a moment before it is cut. Cutting at
 * once, with the client's bytes unread, resets the connection, and a client
 * still sending can lose the answer it was about to read.
 */
function closeAfterAnswer(res: ServerResponse): void {
  res.setHeader("connection", "close");
  const socket = res.req.socket;
  // Node ends a closing connection with destroySoon once the answer is written.
  socket.destroySoon = () => {
    socket.end();
    let read = 0;
    const cut = () => socket.destroy();
    const timer = setTimeout(cut, LINGER_MS);
    timer.unref();
    socket.once("close", () => clearTimeout(timer));
    socket.on("data", (d: Buffer) => {
      read += d.length;
      if (read > LINGER_BYTES) cut();
    });
    socket.resume();
  };
}

export function sendError(res: ServerResponse, e: unknown): void {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  // A refusal before the body was read ends the connection: the rest of the
  // body is not buffered, and read only briefly, so an anonymous client
  // cannot make the service take in megabytes it will never use.
  if (res.req && bodyUnread(res.req)) closeAfterAnswer(res);
  if (e instanceof HttpError) {
    const body: Record<string, string> = { error: e.error };
    if (e.detail !== undefined) body.message = e.detail;
    sendJson(res, e.status, body);
    return;
  }
  console.error("[service] request failed:", e);
  sendJson(res, 500, { error: "internal error" });
}
