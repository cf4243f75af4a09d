// Builds workspaces with people in given roles straight through the REST
// calls and the invitation acceptance, for the people, key and scope tests.
import type { Harness } from "./harness.ts";
import { acceptInvitation, type InvitationRow } from "../src/people.ts";

export interface Person {
  id: string;
  token: string;
  email: string;
}

let n = 0;
export function uniqueEmail(tag: string): string {
  n += 1;
  return `${tag}-${n}-${Math.random().toString(36).slice(2, 8)}@x.io`;
}

export async function person(h: Harness, tag: string): Promise<Person> {
  const email = uniqueEmail(tag);
  const u = await h.user(email);
  return { ...u, email };
}

/** A workspace owned by a fresh person, with one admin and one member who accepted their invitations. */
export async function team(h: Harness) {
  const owner = await person(h, "owner");
  const admin = await person(h, "admin");
  const member = await person(h, "member");
  const ws = (await h.call(owner.token, "POST", "/api/workspaces", { name: "Team" })).json.id as string;
  for (const [p, role] of [[admin, "admin"], [member, "member"]] as const) {
    await join(h, owner, ws, p, role);
  }
  return { ws, owner, admin, member };
}

export async function join(h: Harness, inviter: Person, ws: string, p: Person, role = "member") {
  const r = await h.call(inviter.token, "POST", "/api/auth/organization/invite-member", { email: p.email, role, organizationId: ws });
  if (r.status !== 200) throw new Error(`invite failed: ${r.text}`);
  const db = h.running.app.db;
  const inv = db.prepare("SELECT * FROM invitations WHERE id = ?").get(r.json.id) as unknown as InvitationRow;
  acceptInvitation(db, inv, p.id);
}

export function key(fill: string): string {
  return Buffer.alloc(32, fill).toString("base64");
}

/** A grant text of the signed-grant shape (the service checks shape, not cryptography). */
export function grantText(tag: string): string {
  return JSON.stringify({ v: 1, s: Buffer.from(`sealed-${tag}`).toString("base64"), g: key("g"), k: Buffer.from(`sig-${tag}`).toString("base64") });
}

export function identityBody(fill: string, expected: string | null) {
  return {
    boxPublicKey: key(fill),
    signPublicKey: key(fill + "s"),
    wrappedSecret: `wrapped-${fill}`,
    kdfSalt: `i1:${Buffer.from("salt-" + fill).toString("base64")}`,
    recoveryWrappedSecret: `recovery-${fill}`,
    expectedBoxPublicKey: expected,
  };
}
