// The agent tools and the guide served to machines that have only a seat:
// the bytes of the build, and a 503 that names the missing build instead of
// a bare 404.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness.ts";
import { missingDownloads } from "../src/downloads.ts";

const FILES: [string, string, string][] = [
  ["/tq.mjs", "#!/usr/bin/env node\nconsole.log('tq');\n", "text/javascript; charset=utf-8"],
  ["/tq-mcp.mjs", "#!/usr/bin/env node\nconsole.log('mcp \u2014 \u00e9');\n", "text/javascript; charset=utf-8"],
  ["/llms.txt", "# Tovrin\n\nThe guide.\n", "text/plain; charset=utf-8"],
];

let root: string;
let built: Harness;
let bare: Harness;
beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), "tq-downloads-"));
  const toolsDir = join(root, "cli");
  const webDir = join(root, "web");
  mkdirSync(toolsDir);
  mkdirSync(webDir);
  writeFileSync(join(toolsDir, "tq.mjs"), FILES[0][1]);
  writeFileSync(join(toolsDir, "tq-mcp.mjs"), FILES[1][1]);
  writeFileSync(join(webDir, "llms.txt"), FILES[2][1]);
  built = await startHarness({ toolsDir, webDir });
  bare = await startHarness({ toolsDir: join(root, "none"), webDir: join(root, "none") });
});
afterAll(async () => {
  await built?.close();
  await bare?.close();
  rmSync(root, { recursive: true, force: true });
});

describe("downloads", () => {
  it.each(FILES)("%s answers the built bytes without a token", async (path, text, type) => {
    const r = await fetch(built.url + path);
    expect([r.status, r.headers.get("content-type"), r.headers.get("content-length")]).toEqual([200, type, String(Buffer.byteLength(text))]);
    expect(Buffer.from(await r.arrayBuffer()).equals(Buffer.from(text))).toBe(true);
  });

  it.each(FILES.map(([p]) => p))("%s answers 503 naming what to build when it was not built", async (path) => {
    const r = await bare.call(null, "GET", path);
    expect(r.status).toBe(503);
    expect(r.json.error).toBe(`${path.slice(1)} is not built on this service`);
    expect(r.json.message).toMatch(path === "/llms.txt" ? /web build/ : /node scripts\/build-tools\.mjs/);
  });

  it("tells the start which files are missing", () => {
    expect(missingDownloads(bare.running.app.config).map((d) => d.path)).toEqual(["/tq.mjs", "/tq-mcp.mjs", "/llms.txt"]);
    expect(missingDownloads(built.running.app.config)).toEqual([]);
  });

  it("serves a file built after the start", async () => {
    const late = mkdtempSync(join(tmpdir(), "tq-downloads-late-"));
    const h = await startHarness({ toolsDir: late, webDir: late });
    try {
      expect((await fetch(h.url + "/tq.mjs")).status).toBe(503);
      writeFileSync(join(late, "tq.mjs"), "late");
      const r = await fetch(h.url + "/tq.mjs");
      expect([r.status, await r.text()]).toEqual([200, "late"]);
    } finally {
      await h.close();
      rmSync(late, { recursive: true, force: true });
    }
  });
});
