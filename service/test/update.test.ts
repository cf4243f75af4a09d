import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startHarness, type Harness } from "./harness.ts";
import { compareVersions } from "../src/updates/index.ts";

let h: Harness;

function release(target: string, arch: string, version: string, files: Record<string, string>): void {
  const dir = join(h.dataDir, "updates", target, arch, version);
  mkdirSync(dir, { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
}

beforeAll(async () => {
  h = await startHarness();
  const signed = (v: string) => ({ [`tovrin-${v}.zip`]: `package ${v}`, [`tovrin-${v}.zip.minisig`]: `signature ${v}\n` });
  release("linux", "x86_64", "1.2.0", signed("1.2.0"));
  release("linux", "x86_64", "1.10.0", { ...signed("1.10.0"), "notes.md": "Faster sync." });
  release("linux", "x86_64", "1.10.0-beta.1", signed("1.10.0-beta.1"));
  // Newer, but its signature has not been copied yet: not offered.
  release("linux", "x86_64", "2.0.0", { "tovrin-2.0.0.zip": "half" });
  release("linux", "x86_64", "not-a-version", signed("9.9.9"));
  release("linux", "aarch64", "1.0.0", { "a.zip": "x", "a.zip.minisig": "s", "b.zip.minisig": "s" });
});
afterAll(() => h.close());

describe("update endpoint", () => {
  it("offers the newest complete signed package", async () => {
    const r = await h.call(null, "GET", "/api/desktop/update?target=linux&arch=x86_64");
    expect(r.status).toBe(200);
    expect(r.json).toMatchObject({ version: "1.10.0", notes: "Faster sync.", signature: "signature 1.10.0\n" });
    expect(Number.isNaN(Date.parse(r.json.pub_date))).toBe(false);
    const pkg = await fetch(h.url + new URL(r.json.url).pathname);
    expect([pkg.status, await pkg.text()]).toEqual([200, "package 1.10.0"]);
  });

  it.each([
    { name: "a target with no packages", q: "target=windows&arch=x86_64", status: 204 },
    { name: "a folder with two signatures", q: "target=linux&arch=aarch64", status: 204 },
    { name: "a missing arch", q: "target=linux", status: 400 },
    { name: "a target that climbs out of the folder", q: "target=..&arch=x86_64", status: 400 },
    { name: "an upper-case target", q: "target=Linux&arch=x86_64", status: 400 },
  ])("answers $status for $name", async ({ q, status }) => {
    const r = await h.call(null, "GET", `/api/desktop/update?${q}`);
    expect(r.status).toBe(status);
    if (status === 204) expect(r.text).toBe("");
  });

  it.each([
    { path: "linux/x86_64/2.0.0", status: 404 },
    { path: "linux/x86_64/..%2F..", status: 400 },
    { path: "linux/x86_64/1.2.0", status: 200 },
  ])("package $path answers $status", async ({ path, status }) => {
    expect((await fetch(`${h.url}/api/desktop/update/package/${path}`)).status).toBe(status);
  });

  it.each([
    ["1.2.0", "1.10.0", -1],
    ["1.10.0-beta.1", "1.10.0", -1],
    ["1.10.0-beta.2", "1.10.0-beta.10", -1],
    ["1.0.0-alpha", "1.0.0-alpha.1", -1],
    ["1.0.0-1", "1.0.0-alpha", -1],
    ["2.0.0", "2.0.0", 0],
    ["3.0.0", "2.9.9", 1],
  ] as const)("orders %s against %s as %i", (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
    expect(compareVersions(b, a)).toBe(-want || 0);
  });
});
