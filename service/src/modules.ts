// Every module of the service, in registration order.
import type { Module } from "./server.ts";
import { registerSync } from "./sync/index.ts";

export function allModules(): Module[] {
  return [registerSync];
}
