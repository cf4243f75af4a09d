// The `tqapp` host an app frame is served under. Each workspace's app, and
// its draft, gets a host of its own, so two workspaces holding an app of one
// name (or an app and its running draft) never share a registry entry or a
// browser origin with its storage. The host depends only on the workspace id,
// the app name and whether it is the draft, so an app keeps its origin, and
// the browser storage under it, across its versions and across restarts.

import { sha256Hex } from './app-frame.ts';

export const APP_SCHEME = 'tqapp';

/** 32 lower-case hex digits: a valid host label on every webview. */
export async function appFrameHost(workspaceId: string, app: string, draft: boolean): Promise<string> {
  return sha256Hex(new TextEncoder().encode(`${workspaceId}\n${app}\n${draft ? 'draft' : 'installed'}`), 16);
}

/** The address the frame loads. */
export function appFrameUrl(host: string): string {
  return `${APP_SCHEME}://${host}/`;
}

/** The origin the frame's document reports in its messages, and the only one the shell posts to. */
export function appFrameOrigin(host: string): string {
  return `${APP_SCHEME}://${host}`;
}
