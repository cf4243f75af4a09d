// The data folder holds password hashes and invitation links: private to
// the operator whoever made the folder, and with whatever modes it had.
import { afterAll, describe, expect, it } from "vitest";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHarness, type Harness } from "./harness.ts";

const made: string[] = [];
let h: Harness | undefined;
afterAll(async () => {
  await h?.close();
  for (const d of made) rmSync(d, { recursive: true, force: true });
});

const mode = (p: string) => (statSync(p).mode & 0o777).toString(8);

describe("the data folder", () => {
  it("is 0700 with every file in it 0600 after a start in a 0755 folder", async () => {
    const parent = mkdtempSync(join(tmpdir(), "tq-service-modes-"));
    made.push(parent);
    const dataDir = join(parent, "data");
    mkdirSync(dataDir, { mode: 0o755 });
    chmodSync(dataDir, 0o755);
    writeFileSync(join(dataDir, "left-over.txt"), "x", { mode: 0o644 });
    mkdirSync(join(dataDir, "outbox"), { mode: 0o755 });
    chmodSync(join(dataDir, "outbox"), 0o755);

    h = await startHarness({ dataDir });
    const owner = await h.user("modes@x.io");
    const ws = (await h.call(owner.token, "POST", "/api/workspaces", { name: "Modes" })).json.id;
    expect((await h.call(owner.token, "POST", "/api/auth/organization/invite-member", { email: "m2@x.io", organizationId: ws })).status).toBe(200);

    const entries = readdirSync(dataDir);
    expect(entries).toEqual(expect.arrayContaining(["service.sqlite", "service.sqlite-wal", "service.sqlite-shm", "outbox"]));
    expect(mode(dataDir)).toBe("700");
    for (const name of entries) {
      const p = join(dataDir, name);
      expect([name, mode(p)]).toEqual([name, statSync(p).isDirectory() ? "700" : "600"]);
    }
    for (const f of readdirSync(join(dataDir, "outbox"))) expect(mode(join(dataDir, "outbox", f))).toBe("600");
  });
});
