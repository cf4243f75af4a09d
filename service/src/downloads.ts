// The files a seat's set-up line and the agent prompts fetch from the
// service: the two agent tools and the machine-readable guide, the same bytes
// the desktop program carries (it embeds the tools from the tools build and
// serves the guide from the web build). A machine with only a seat and Node
// gets the tool from here.
import { statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { App, Config } from "./server.ts";
import { fail, sendFile } from "./http.ts";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

/** Where the tools build (scripts/build-tools.mjs) puts tq.mjs and tq-mcp.mjs. */
export function defaultToolsDir(): string {
  return join(repo, "dist", "cli");
}

/** Where the web build puts the docs pages and llms.txt. */
export function defaultWebDir(): string {
  return join(repo, "dist", "web");
}

export interface Download {
  /** The path it answers at. */
  path: string;
  file: string;
  contentType: string;
  /** What makes the file, for the operator when it is missing. */
  build: string;
}

export function downloadsOf(config: Pick<Config, "toolsDir" | "webDir">): Download[] {
  const tools = config.toolsDir ?? defaultToolsDir();
  const web = config.webDir ?? defaultWebDir();
  const script = "text/javascript; charset=utf-8";
  const buildTools = "node scripts/build-tools.mjs";
  return [
    { path: "/tq.mjs", file: join(tools, "tq.mjs"), contentType: script, build: buildTools },
    { path: "/tq-mcp.mjs", file: join(tools, "tq-mcp.mjs"), contentType: script, build: buildTools },
    { path: "/llms.txt", file: join(web, "llms.txt"), contentType: "text/plain; charset=utf-8", build: "the web build (scripts/build.sh)" },
  ];
}

function sizeOf(file: string): number | null {
  try {
    const st = statSync(file);
    return st.isFile() ? st.size : null;
  } catch {
    return null;
  }
}

/** The downloads whose file is not there: the service says so at start and answers 503 for them. */
export function missingDownloads(config: Pick<Config, "toolsDir" | "webDir">): Download[] {
  return downloadsOf(config).filter((d) => sizeOf(d.file) === null);
}

export function registerDownloads(app: App): void {
  for (const d of downloadsOf(app.config)) {
    app.router.add("GET", d.path, (ctx) => {
      // Looked up on every request: a build after the start is served without a restart.
      const size = sizeOf(d.file);
      if (size === null) fail(503, `${d.path.slice(1)} is not built on this service`, `the operator builds it with ${d.build} and it is served at once`);
      sendFile(ctx, d.file, {
        "content-type": d.contentType,
        "content-length": size,
        "cache-control": "no-cache",
        "x-content-type-options": "nosniff",
        // Fetched by tools, never rendered: nothing of it runs at the service's origin.
        "content-security-policy": "sandbox; default-src 'none'",
      });
    });
  }
}
