// The object published as `window.tqFs`: the bridge module as a plain module
// object (no prototype, tagged "Module", frozen), built by hand so that it is
// the same whether or not the bundler keeps a namespace object around.
import * as desktop from "./desktop";

export type DesktopFsModule = Readonly<
  Pick<typeof desktop, "fsRead" | "fsWrite" | "fsReadBytes" | "fsWriteBytes" | "fsDelete" | "fsList" | "registerApp">
>;

export function desktopFsModule(): DesktopFsModule {
  const obj = Object.create(null) as Record<string | symbol, unknown>;
  obj.fsRead = desktop.fsRead;
  obj.fsWrite = desktop.fsWrite;
  obj.fsReadBytes = desktop.fsReadBytes;
  obj.fsWriteBytes = desktop.fsWriteBytes;
  obj.fsDelete = desktop.fsDelete;
  obj.fsList = desktop.fsList;
  obj.registerApp = desktop.registerApp;
  Object.defineProperty(obj, Symbol.toStringTag, { value: "Module" });
  return Object.freeze(obj) as unknown as DesktopFsModule;
}
