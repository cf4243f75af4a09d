import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness.ts";
import { team, key } from "./fixtures.ts";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const S = "0123456789abcdef0123456789abcdef";
const T = "fedcba9876543210fedcba9876543210";

describe("scopes", () => {
  it("lock with members, read back, unlock; delivery follows the lock", async () => {
    const t = await team(h);
    const seat = (await h.call(t.owner.token, "POST", `/api/workspaces/${t.ws}/agent-seats`, { name: "bot", boxPublicKey: key("1"), signPublicKey: key("2") })).json.seat;
    const app = h.running.app;
    const file = `s.${S}.6f1c1a52-3a38-4c4e-9a51-3f1f0f2b8f11`;
    expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/scopes`)).json).toEqual({ scopes: [] });
    expect(app.scopeMembersOf(t.ws, S)).toBeNull();

    const changed: unknown[] = [];
    const on = (e: unknown) => changed.push(e);
    app.events.on("scope-changed", on);
    try {
      const r = await h.call(t.admin.token, "PUT", `/api/workspaces/${t.ws}/scopes/${S}`, { locked: true, members: [t.member.id, seat.userId, t.member.id] });
      expect(r.status).toBe(200);
      expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/scopes`)).json).toEqual({
        scopes: [{ scopeId: S, locked: true, members: [t.member.id, seat.userId] }],
      });
      expect([...app.scopeMembersOf(t.ws, S)!].sort()).toEqual([t.member.id, seat.userId].sort());
      const { mayReceiveFile } = await import("../src/auth.ts");
      const receive = (u: string, f = file) => mayReceiveFile(app.db, t.ws, f, u);
      expect([t.member.id, seat.userId, t.owner.id, t.admin.id].map((u) => receive(u))).toEqual([true, true, false, false]);
      expect(receive(t.owner.id, "plain-uuid")).toBe(true);
      expect(receive(t.owner.id, `s.${T}.x`)).toBe(true);

      expect((await h.call(t.admin.token, "PUT", `/api/workspaces/${t.ws}/scopes/${S}`, { locked: false })).status).toBe(200);
      expect((await h.call(t.member.token, "GET", `/api/workspaces/${t.ws}/scopes`)).json.scopes).toEqual([{ scopeId: S, locked: false, members: [] }]);
      expect(receive(t.owner.id)).toBe(true);
    } finally {
      app.events.off("scope-changed", on);
    }
    expect(changed).toEqual([{ workspaceId: t.ws, scopeId: S }, { workspaceId: t.ws, scopeId: S }]);
  });

  it("a locked scope with no members reaches nobody", async () => {
    const t = await team(h);
    await h.call(t.owner.token, "PUT", `/api/workspaces/${t.ws}/scopes/${S}`, { locked: true, members: [] });
    expect(h.running.app.scopeMembersOf(t.ws, S)!.size).toBe(0);
  });

  it.each([
    ["member locks", "member", S, { locked: true, members: [] }, 403],
    ["bad scope id", "admin", "ABC", { locked: true, members: [] }, 400],
    ["no locked", "admin", S, { members: [] }, 400],
    ["locked without members", "admin", S, { locked: true }, 400],
    ["member from outside", "admin", S, { locked: true, members: ["__outsider__"] }, 400],
    ["member id not text", "admin", S, { locked: true, members: [7] }, 400],
  ])("setScope refused: %s, nothing stored", async (_n, actor, scope, body, status) => {
    const t = await team(h);
    const other = await team(h);
    const b = JSON.parse(JSON.stringify(body).replace("__outsider__", other.member.id));
    const r = await h.call((t as any)[actor].token, "PUT", `/api/workspaces/${t.ws}/scopes/${scope}`, b);
    expect(r.status).toBe(status);
    expect((await h.call(t.owner.token, "GET", `/api/workspaces/${t.ws}/scopes`)).json.scopes).toEqual([]);
  });

  it("relabelled plain file ids follow their scope's lock", async () => {
    const t = await team(h);
    const { mayReceiveFile, scopeOfFile } = await import("../src/auth.ts");
    const db = h.running.app.db;
    await h.call(t.admin.token, "PUT", `/api/workspaces/${t.ws}/scopes/${S}`, { locked: true, members: [t.member.id] });
    expect(mayReceiveFile(db, t.ws, "old-1", t.owner.id)).toBe(true);
    const r = await h.call(t.admin.token, "POST", `/api/workspaces/${t.ws}/files/scope`, { fileIds: ["old-1", "old-2"], scopeId: S });
    expect(r.status).toBe(200);
    expect(scopeOfFile(db, t.ws, "old-2")).toBe(S);
    expect(mayReceiveFile(db, t.ws, "old-1", t.owner.id)).toBe(false);
    expect(mayReceiveFile(db, t.ws, "old-1", t.member.id)).toBe(true);
    // The label belongs to this workspace only.
    expect(scopeOfFile(db, (await team(h)).ws, "old-1")).toBeNull();
  });

  it.each([
    ["member relabels", "member", { fileIds: ["a"], scopeId: S }, 403],
    ["no ids", "admin", { fileIds: [], scopeId: S }, 400],
    ["bad scope", "admin", { fileIds: ["a"], scopeId: "nope" }, 400],
    ["scoped id", "admin", { fileIds: [`s.${T}.x`], scopeId: S }, 400],
    ["id not text", "admin", { fileIds: [{}], scopeId: S }, 400],
  ])("relabel refused: %s", async (_n, actor, body, status) => {
    const t = await team(h);
    const r = await h.call((t as any)[actor].token, "POST", `/api/workspaces/${t.ws}/files/scope`, body);
    expect(r.status).toBe(status);
    const n = h.running.app.db.prepare("SELECT COUNT(*) AS n FROM file_scopes WHERE workspace_id = ?").get(t.ws) as { n: number };
    expect(n.n).toBe(0);
  });

  it("removing a member takes them out of every scope", async () => {
    const t = await team(h);
    await h.call(t.admin.token, "PUT", `/api/workspaces/${t.ws}/scopes/${S}`, { locked: true, members: [t.member.id, t.admin.id] });
    await h.call(t.owner.token, "DELETE", `/api/workspaces/${t.ws}/people/${encodeURIComponent(t.member.email)}`);
    expect([...h.running.app.scopeMembersOf(t.ws, S)!]).toEqual([t.admin.id]);
  });
});
