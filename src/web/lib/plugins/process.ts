// Page side of the shell's process plugin. Loaded on first use.
import { invoke } from "../host";

/** Restarts the program; the promise only settles if the restart fails. */
export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}
