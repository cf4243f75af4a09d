// A kill at any moment loses no acknowledged frame, and numbering goes on
// after a restart. The service runs as a child process so SIGKILL is real.
import { afterAll, describe, expect, it } from "vitest";
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openDb } from "../src/db.ts";
import "../src/modules.ts";
import { createSession, createUser } from "../src/users.ts";
import { FAST_ARGON2 } from "./harness.ts";
import { connect, rnd, type Client } from "./sync-fixture.ts";
import { listeningUrl } from "./child-service.ts";
import { E2EE_KIND_UPDATE_SIGNED, encodeE2eeSubmit } from "../../src/shared/sync-protocol.ts";

const dataDir = mkdtempSync(join(tmpdir(), "tq-relay-restart-"));
const children: ChildProcess[] = [];
const clients: Client[] = [];

function startChild(): Promise<{ child: ChildProcess; url: string }> {
  const child = spawn(process.execPath, [join(import.meta.dirname, "../src/main.ts"), "start", "--data", dataDir, "--port", "0"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  children.push(child);
  return listeningUrl(child, { exited: "service exited early", stderr: false }).then((url) => ({ child, url }));
}

afterAll(() => {
  for (const c of clients) c.ws.terminate();
  for (const c of children) c.kill("SIGKILL");
  rmSync(dataDir, { recursive: true, force: true });
});

describe("kill and restart", () => {
  it("keeps every acknowledged frame and keeps seq growing", async () => {
    const db = openDb(dataDir);
    const u = await createUser(db, { email: "kill@example.com", password: "correct horse", emailVerified: true }, FAST_ARGON2);
    const { token } = createSession(db, u.id);
    const ws = "w_restart";
    db.prepare("INSERT INTO workspaces (id, name, owner_id, created_at) VALUES (?, 'Restart', ?, ?)").run(ws, u.id, Date.now());
    db.prepare("INSERT INTO members (workspace_id, user_id, role, created_at) VALUES (?, ?, 'owner', ?)").run(ws, u.id, Date.now());
    db.close();
    const sockUrl = (base: string) => `${base.replace(/^http/, "ws")}/sync/${ws}?token=${encodeURIComponent(token)}`;
    const fileId = "doc-kill";

    const first = await startChild();
    const a = await connect(sockUrl(first.url));
    clients.push(a);
    await a.sub(fileId);
    const sent = Array.from({ length: 400 }, () => rnd(64));
    for (const d of sent) a.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, d));
    const acked: number[] = [];
    while (acked.length < 60) acked.push((await a.next("ack")).seq);
    // Kill while the rest of the submits are still in flight.
    first.child.kill("SIGKILL");
    await new Promise((r) => first.child.once("exit", r));
    for (const g of a.got) if (g.t === "ack") acked.push(g.seq);
    expect(acked).toEqual(acked.map((_, i) => i + 1));

    const second = await startChild();
    const b = await connect(sockUrl(second.url));
    clients.push(b);
    const { frames, synced } = await b.sub(fileId);
    // What is stored is the submits of that socket in order, every acknowledged one included.
    expect(frames.map((f) => f.seq)).toEqual(frames.map((_, i) => i + 1));
    expect(frames.length).toBeGreaterThanOrEqual(acked.length);
    frames.forEach((f, i) => expect(Buffer.compare(f.data, sent[i]), `frame ${f.seq}`).toBe(0));
    expect(synced).toBe(frames.length);

    b.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, rnd(8)));
    expect((await b.next("ack")).seq).toBe(frames.length + 1);
  });
});
