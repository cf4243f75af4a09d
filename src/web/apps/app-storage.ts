// The local storage the program keeps for an app's frames (its installed
// versions and its draft) goes when the app is deleted on this device.

import { removeAppStorage } from '../lib/desktop.ts';
import { appFrameHost } from './app-origin.ts';

export async function forgetAppStorage(workspaceId: string, app: string, remove: (host: string) => Promise<void> = removeAppStorage): Promise<void> {
  for (const draft of [false, true]) {
    try {
      await remove(await appFrameHost(workspaceId, app, draft));
    } catch {
      /* outside the desktop program, or nothing kept: nothing to forget */
    }
  }
}
