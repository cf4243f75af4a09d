// Every module of the service, in registration order.
import type { Module } from "./server.ts";
import { registerAccounts } from "./accounts.ts";
import { registerPages } from "./pages.ts";
import { registerWorkspaces } from "./workspaces.ts";
import { registerPeople } from "./people.ts";
import { registerSeats } from "./seats.ts";
import { registerKeys } from "./keys.ts";
import { registerScopes } from "./scopes.ts";
import { registerSync } from "./sync/index.ts";
import { registerGallery } from "./gallery/index.ts";
import { registerDownloads } from "./downloads.ts";
import { registerVerification } from "./verification.ts";

export function allModules(): Module[] {
  return [registerAccounts, registerPages, registerWorkspaces, registerPeople, registerSeats, registerKeys, registerScopes, registerSync, registerGallery, registerDownloads, registerVerification];
}
