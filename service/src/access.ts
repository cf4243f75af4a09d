// Workspace access checks shared by the REST modules. A workspace the caller
// does not belong to answers exactly like one that does not exist (404), so
// ids of other people's workspaces cannot be probed.
import type { App } from "./server.ts";
import type { Ctx } from "./http.ts";
import { fail } from "./http.ts";
import { isAdminRole, type Principal, type Role, type UserPrincipal } from "./auth.ts";

export interface Access {
  principal: Principal;
  role: Role;
}

export function participant(app: App, ctx: Ctx, workspaceId: string): Access {
  const principal = app.principal(ctx);
  const role = app.membership(workspaceId, principal);
  if (!role) fail(404, "workspace not found");
  return { principal, role };
}

/** A person (not a seat) who belongs to the workspace. */
export function member(app: App, ctx: Ctx, workspaceId: string): { principal: UserPrincipal; role: Role } {
  const a = participant(app, ctx, workspaceId);
  if (a.principal.kind !== "user") fail(403, "agent seats cannot use this call");
  return { principal: a.principal, role: a.role };
}

export function admin(app: App, ctx: Ctx, workspaceId: string): { principal: UserPrincipal; role: Role } {
  const a = member(app, ctx, workspaceId);
  if (!isAdminRole(a.role)) fail(403, "only an owner or admin of the workspace can do this");
  return a;
}

export function owner(app: App, ctx: Ctx, workspaceId: string): { principal: UserPrincipal; role: Role } {
  const a = member(app, ctx, workspaceId);
  if (a.role !== "owner") fail(403, "only the owner of the workspace can do this");
  return a;
}
