// Desktop file bridge: one function per folder command and one for
// registering an app, each a direct call of the host command. The module's
// exports are exactly these seven because the bootstrap publishes the module
// object itself as `window.tqFs`; helpers live elsewhere.
import { base64ToBytes, bytesToBase64 } from "./bytes";
import { invoke } from "./host";

/** One file of a folder listing: path relative to the listed folder, size in bytes. */
export interface FsEntry {
  path: string;
  size: number;
}

export function fsRead(base: string, path: string): Promise<string> {
  return invoke<string>("tq_fs_read", { base, path });
}

export function fsWrite(base: string, path: string, content: string): Promise<void> {
  return invoke("tq_fs_write", { base, path, content }).then(() => undefined);
}

export function fsReadBytes(base: string, path: string): Promise<Uint8Array> {
  return invoke<string>("tq_fs_read_bytes", { base, path }).then(base64ToBytes);
}

export function fsWriteBytes(base: string, path: string, bytes: Uint8Array): Promise<void> {
  let contentB64: string;
  try {
    contentB64 = bytesToBase64(bytes);
  } catch (e) {
    return Promise.reject(e);
  }
  return invoke("tq_fs_write_bytes", { base, path, contentB64 }).then(() => undefined);
}

export function fsDelete(base: string, path: string): Promise<void> {
  return invoke("tq_fs_delete", { base, path }).then(() => undefined);
}

export function fsList(base: string): Promise<FsEntry[]> {
  return invoke<FsEntry[]>("tq_fs_list", { base });
}

export function registerApp(
  host: string,
  dir: string,
  app: string,
  version: string,
  csp: string | null,
): Promise<void> {
  return invoke("tq_register_app", { host, dir, app, version, csp }).then(() => undefined);
}
