import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness.ts";
import { connect, rnd, world, wsUrl, type Client } from "./sync-fixture.ts";
import { E2EE_KIND_UPDATE_SIGNED, encodeE2eeSubmit, workspaceWireId } from "../../src/shared/sync-protocol.ts";

let h: Harness;
const open: Client[] = [];
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  for (const c of open) c.ws.terminate();
  await h.close();
});

async function store(token: string, ws: string, fileId: string, n: number): Promise<number> {
  const c = await connect(wsUrl(h, ws, token));
  open.push(c);
  let seq = 0;
  for (let i = 0; i < n; i++) {
    c.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, rnd(8)));
    seq = (await c.next("ack", (g) => g.fileId === fileId)).seq;
  }
  c.close();
  return seq;
}

const boundary = async (token: string, ws: string, userId: string, wireId: string) =>
  h.call(token, "GET", `/api/workspaces/${ws}/keys/former/${encodeURIComponent(userId)}?wireId=${encodeURIComponent(wireId)}`);

describe("where a former participant's frames end", () => {
  it("is each stream's seq at the removal, 0 for a stream made after it, and gone once they join again", async () => {
    const w = await world(h);
    const meta = workspaceWireId(w.ws);
    await store(w.owner.token, w.ws, meta, 2);
    await store(w.member.token, w.ws, "doc-a", 3);
    const removed = await h.call(w.owner.token, "DELETE", `/api/workspaces/${w.ws}/people/${encodeURIComponent(`member-${w.tag}@example.com`)}`);
    expect(removed.status).toBe(200);
    // Frames stored after the removal do not move the bound.
    await store(w.owner.token, w.ws, "doc-a", 2);
    await store(w.owner.token, w.ws, "doc-new", 1);
    const rows: [string, number][] = [
      [meta, 2],
      ["doc-a", 3],
      ["doc-new", 0],
      ["never-written", 0],
    ];
    for (const [wireId, seq] of rows) {
      const r = await boundary(w.owner.token, w.ws, w.member.id, wireId);
      expect([wireId, r.status, r.json]).toEqual([wireId, 200, { seq }]);
    }
    // A removal recorded again (the same person removed twice) keeps the first bounds.
    const { retireParticipant } = await import("../src/participants.ts");
    retireParticipant(h.running.app.db, w.ws, w.member.id, "again");
    expect((await boundary(w.owner.token, w.ws, w.member.id, "doc-a")).json).toEqual({ seq: 3 });
    const { rejoinParticipant } = await import("../src/participants.ts");
    rejoinParticipant(h.running.app.db, w.ws, w.member.id);
    expect((await boundary(w.owner.token, w.ws, w.member.id, "doc-a")).json).toEqual({ seq: 0 });
  });

  it("for people who left before the bounds were kept, counts the frames stored by the time they left", async () => {
    const w = await world(h);
    await store(w.member.token, w.ws, "doc-old", 2);
    const db = h.running.app.db;
    const leftAt = Date.now();
    await new Promise((r) => setTimeout(r, 5));
    await store(w.owner.token, w.ws, "doc-old", 2);
    await store(w.owner.token, w.ws, "doc-later", 1);
    // A removal recorded as an older service did: the former row alone.
    db.prepare("INSERT INTO former_participants (workspace_id, user_id, name, left_at) VALUES (?, ?, 'Old', ?)").run(w.ws, w.member.id, leftAt);
    db.prepare("DELETE FROM former_boundaries WHERE workspace_id = ?").run(w.ws);
    const { FORMER_BOUNDARIES_BACKFILL } = await import("../src/sync/store.ts");
    db.exec(FORMER_BOUNDARIES_BACKFILL);
    const rows: [string, number][] = [
      ["doc-old", 2],
      ["doc-later", 0],
    ];
    for (const [wireId, seq] of rows) expect([wireId, (await boundary(w.owner.token, w.ws, w.member.id, wireId)).json]).toEqual([wireId, { seq }]);
  });

  it.each([
    ["an outsider asks", "outsider", "doc-a", 404],
    ["no wire id is given", "owner", "", 400],
  ])("is refused when %s", async (_name, who, wireId, status) => {
    const w = await world(h);
    const token = who === "owner" ? w.owner.token : w.outsider.token;
    const r = await boundary(token, w.ws, w.member.id, wireId);
    expect(r.status).toBe(status);
  });
});
