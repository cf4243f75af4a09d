// Every change of who may receive a locked scope's frames reaches the
// relay's next decision, also for sockets that stay open.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness.ts";
import { connect, mintSeat, rnd, world, wsUrl, type Client, type World } from "./sync-fixture.ts";
import { grantText, join } from "./fixtures.ts";
import { E2EE_KIND_UPDATE_SIGNED, E2EE_NACK_FORBIDDEN, encodeE2eeSubmit } from "../../src/shared/sync-protocol.ts";

let h: Harness;
const open: Client[] = [];

async function sock(ws: string, token: string): Promise<Client> {
  const c = await connect(wsUrl(h, ws, token));
  open.push(c);
  return c;
}

async function ack(c: Client, fileId: string): Promise<number> {
  c.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, rnd(8)));
  return (await c.next("ack", (g) => g.fileId === fileId)).seq;
}

beforeAll(async () => {
  h = await startHarness();
});

afterAll(async () => {
  for (const c of open) c.ws.terminate();
  await h.close();
});

const SCOPE = "cd".repeat(16);
const LOCKED_FILE = `s.${SCOPE}.00000000-0000-4000-8000-00000000000a`;
const memberEmail = (x: World) => `member-${x.tag}@example.com`;
const lock = (x: World, members: string[]) =>
  h.call(x.owner.token, "PUT", `/api/workspaces/${x.ws}/scopes/${SCOPE}`, { locked: true, members });

/** The member, with a socket subscribed to the file, receives the owner's frames of it. */
async function receiving(x: World, fileId: string): Promise<{ owner: Client; member: Client }> {
  const owner = await sock(x.ws, x.owner.token);
  const member = await sock(x.ws, x.member.token);
  await owner.sub(fileId);
  await member.sub(fileId);
  const seq = await ack(owner, fileId);
  expect((await member.next("deliver", (g) => g.fileId === fileId)).seq).toBe(seq);
  return { owner, member };
}

/** Neither receives nor may submit: a new frame of the owner's does not reach it and its own is refused. */
async function shutOut(owner: Client, member: Client, fileId: string): Promise<void> {
  await ack(owner, fileId);
  member.send(encodeE2eeSubmit(fileId, E2EE_KIND_UPDATE_SIGNED, rnd(4)));
  expect(await member.next("nack", (g) => g.fileId === fileId)).toEqual({ t: "nack", fileId, reason: E2EE_NACK_FORBIDDEN });
  // The refusal is answered in order after anything relayed before it.
  expect(member.got.filter((g) => g.t === "deliver" && g.fileId === fileId)).toEqual([]);
}

describe("relay access follows every change of who may receive a scope", () => {
  it("gives a removed and re-added member nothing of a scope they no longer belong to", async () => {
    const x = await world(h);
    expect((await lock(x, [x.owner.id, x.member.id])).status).toBe(200);
    const { owner, member } = await receiving(x, LOCKED_FILE);
    expect((await h.call(x.owner.token, "DELETE", `/api/workspaces/${x.ws}/people/${encodeURIComponent(memberEmail(x))}`)).status).toBe(200);
    expect((await member.closed).code).toBe(1008);
    await join(h, { ...x.owner, email: `owner-${x.tag}@example.com` }, x.ws, { ...x.member, email: memberEmail(x) });
    const back = await sock(x.ws, x.member.token);
    expect(await back.sub(LOCKED_FILE)).toEqual({ frames: [], synced: 0 });
    await shutOut(owner, back, LOCKED_FILE);
  });

  it.each([
    {
      name: "the scope drops the member",
      fileId: LOCKED_FILE,
      before: (x: World) => lock(x, [x.owner.id, x.member.id]),
      act: (x: World) => lock(x, [x.owner.id]),
    },
    {
      name: "an open file is relabelled into a locked scope without the member",
      fileId: "plain-doc",
      before: (x: World) => lock(x, [x.owner.id]),
      act: (x: World) => h.call(x.owner.token, "POST", `/api/workspaces/${x.ws}/files/scope`, { scopeId: SCOPE, fileIds: ["plain-doc"] }),
    },
  ])("stops a live socket at once when $name", async ({ fileId, before, act }) => {
    const x = await world(h);
    expect((await before(x)).status).toBe(200);
    const { owner, member } = await receiving(x, fileId);
    expect((await act(x)).status).toBe(200);
    await shutOut(owner, member, fileId);
  });

  it("closes the sockets of a seat whose seat is revoked, and of a person whose key grant is revoked (1008)", async () => {
    const x = await world(h);
    const seat = await mintSeat(h, x);
    expect((await lock(x, [x.owner.id, seat.userId])).status).toBe(200);
    const seatSock = await sock(x.ws, seat.token);
    await seatSock.sub(LOCKED_FILE);
    expect((await h.call(x.owner.token, "DELETE", `/api/workspaces/${x.ws}/agent-seats/${seat.id}`)).status).toBe(200);
    expect((await seatSock.closed).code).toBe(1008);

    const stored = await h.call(x.owner.token, "POST", `/api/workspaces/${x.ws}/keygrants`, {
      mint: true,
      grants: [x.owner.id, x.member.id].map((userId) => ({ userId, wrappedKey: grantText(userId) })),
    });
    expect(stored.json).toEqual({ stored: 2 });
    const memberSock = await sock(x.ws, x.member.token);
    await memberSock.sub("doc");
    const r = await h.call(x.owner.token, "POST", `/api/workspaces/${x.ws}/keygrants/revoke`, { userId: x.member.id });
    expect(r.json).toEqual({ ok: true, revoked: true });
    expect(await memberSock.closed).toEqual({ code: 1008, reason: "key grant revoked" });
  });
});
