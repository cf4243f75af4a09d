// Throwaway live frames of gallery versions. Each launch gets a listener of
// its own on a fresh loopback port, so every preview is an origin apart from
// the API's and from every other preview: a gallery app can never act at the
// API's origin, and two previews share no storage. A frame serves the
// version's files, the built-in app scripts and the app's content policy,
// and goes away after a while without requests.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { appCsp, DEFAULT_APP_CSP } from "./csp.ts";
import { contentType } from "./types.ts";

export const FRAME_IDLE_MS = 30 * 60 * 1000;
export const MAX_LIVE_FRAMES = 16;
const RUNTIME_TAG = '<script src="/__tq/runtime.js"></script>';
const BUILTINS = ["runtime.js", "yjs.js", "y-protocols-awareness.js"];

/** The built-in scripts' folder of a build (empty scripts when there is none, as in the host). */
export function defaultScriptsDir(): string {
  return resolve(dirname(fileURLToPath(import.meta.url)), "../../../dist/tqapp");
}

export interface FrameContent {
  files: Map<string, string>; // path -> digest
  hosts: string[];
  readBlob: (sha: string) => Uint8Array | null;
}

interface Frame {
  server: Server;
  timer: NodeJS.Timeout;
  port: number;
}

export function injectRuntime(html: string): string {
  if (html.includes("/__tq/runtime.js")) return html;
  const at = html.toLowerCase().indexOf("</head>");
  return at < 0 ? RUNTIME_TAG + html : html.slice(0, at) + RUNTIME_TAG + html.slice(at);
}

export class FrameHost {
  host: string;
  scriptsDir: string;
  idleMs: number;
  frames: Frame[] = [];

  constructor(host: string, scriptsDir: string, idleMs = FRAME_IDLE_MS) {
    this.host = host;
    this.scriptsDir = scriptsDir;
    this.idleMs = idleMs;
  }

  private script(name: string): string {
    try {
      return readFileSync(join(this.scriptsDir, name), "utf8");
    } catch {
      return "";
    }
  }

  /** Starts a frame and answers its address. */
  async launch(content: FrameContent): Promise<string> {
    while (this.frames.length >= MAX_LIVE_FRAMES) this.stop(this.frames[0]);
    const csp = appCsp(content.hosts);
    // The handlers below run only after `frame` is set at the end.
    const server = createServer((req, res) => {
      frame.timer.refresh();
      this.serve(frame.port, content, csp, req, res);
    });
    await new Promise<void>((ok, bad) => {
      server.once("error", bad);
      server.listen(0, this.host, () => ok());
    });
    const port = (server.address() as AddressInfo).port;
    const timer = setTimeout(() => this.stop(frame), this.idleMs);
    timer.unref();
    const frame: Frame = { server, timer, port };
    this.frames.push(frame);
    return `http://localhost:${port}/`;
  }

  private serve(port: number, content: FrameContent, csp: string, req: IncomingMessage, res: ServerResponse): void {
    // Only loopback names reach a frame: a page elsewhere cannot rebind its
    // own name to this port and read the app through it.
    const host = req.headers.host ?? "";
    if (host !== `localhost:${port}` && host !== `127.0.0.1:${port}` && host !== `[::1]:${port}`) return plain(res, 421, "wrong host");
    if (req.method !== "GET" && req.method !== "HEAD") return plain(res, 405, "method not allowed");
    let path: string;
    try {
      path = decodeURIComponent(new URL(req.url ?? "/", "http://frame.invalid").pathname).replace(/^\/+/, "");
    } catch {
      return plain(res, 400, "bad path");
    }
    if (path === "") path = "index.html";
    if (path.startsWith("__tq/")) {
      const name = path.slice(5);
      if (!BUILTINS.includes(name)) return plain(res, 404, "not found");
      return send(req, res, 200, "text/javascript; charset=utf-8", DEFAULT_APP_CSP, Buffer.from(this.script(name)));
    }
    const sha = content.files.get(path);
    const bytes = sha ? content.readBlob(sha) : null;
    if (!bytes) return plain(res, 404, "not found");
    if (path === "index.html") {
      return send(req, res, 200, "text/html; charset=utf-8", csp, Buffer.from(injectRuntime(Buffer.from(bytes).toString("utf8"))));
    }
    send(req, res, 200, contentType(path), csp, Buffer.from(bytes));
  }

  stop(frame: Frame): void {
    clearTimeout(frame.timer);
    frame.server.close();
    frame.server.closeAllConnections();
    this.frames = this.frames.filter((f) => f !== frame);
  }

  closeAll(): void {
    for (const f of [...this.frames]) this.stop(f);
  }
}

function send(req: IncomingMessage, res: ServerResponse, status: number, type: string, csp: string, body: Buffer): void {
  res.writeHead(status, {
    "content-type": type,
    "content-length": body.byteLength,
    "content-security-policy": csp,
    "cache-control": "no-store",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
  });
  res.end(req.method === "HEAD" ? undefined : body);
}

function plain(res: ServerResponse, status: number, text: string): void {
  res.writeHead(status, { "content-type": "text/plain; charset=utf-8", "cache-control": "no-store" });
  res.end(text);
}
