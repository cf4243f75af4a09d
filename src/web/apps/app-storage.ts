// The local storage the program keeps for an app's frames (its installed
// versions and its draft) goes when the app is deleted on this device.

import { invoke } from '../lib/host';
import { appFrameHost } from './app-origin.ts';

/** The host command that forgets what it keeps for one frame host. */
const removeAppStorage = (host: string): Promise<void> => invoke('tq_app_storage_remove', { host }).then(() => undefined);

export async function forgetAppStorage(workspaceId: string, app: string, remove: (host: string) => Promise<void> = removeAppStorage): Promise<void> {
  for (const draft of [false, true]) {
    try {
      await remove(await appFrameHost(workspaceId, app, draft));
    } catch {
      /* outside the desktop program, or nothing kept: nothing to forget */
    }
  }
}
