// Frames of the program's window may load only the origins it gave them: an
// app's host once it is registered, and a gallery preview's launch origin
// once it is named here. The host refuses every other loopback or app
// address a frame tries, so a preview cannot take itself to a local service.
import { hasHost, invoke } from "./host";

/** Names a preview's launch origin to the host before the frame loads it; without a host there is nothing to tell. */
export function allowFrameOrigin(origin: string): Promise<void> {
  if (!hasHost()) return Promise.resolve();
  return invoke("tq_allow_frame", { origin }).then(() => undefined);
}
