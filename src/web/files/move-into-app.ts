// Moving a Shared File into one app's data folder narrows who can see it, so
// the move asks first and never lands on a file the app already has.

import type { AppEntry } from '../../shared/app-install.ts';
import { scopeOfFileId } from '../../shared/file-id.ts';
import { scopeIdForApp } from '../../shared/scope-id.ts';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';
import { lastSegment, type FileEntry } from './tree.ts';

export function appLabel(app: Pick<AppEntry, 'name' | 'displayName'>): string {
  return app.displayName || app.name;
}

export function moveDestination(entry: Pick<FileEntry, 'path'>, app: Pick<AppEntry, 'name'>): string {
  return `_tqApps/${app.name}/data/${lastSegment(entry.path)}`;
}

export interface MoveDeps {
  files: readonly FileEntry[];
  fileOps: Pick<WorkspaceFiles, 'renameFile'>;
  /** The viewers' key context: needed to file a moved blob under the app's scope. */
  keyContext: { orgKey: Uint8Array; fileId: (path: string) => string | null | undefined } | null;
  wsId: string;
  relabelFiles: (wsId: string, fileIds: string[], scopeId: string) => Promise<unknown>;
  scopeFor?: (key: Uint8Array, app: string) => string;
}

/** Moves the entry; resolves with the page's error line, or null when the move went through. */
export async function moveIntoApp(entry: FileEntry, app: AppEntry, deps: MoveDeps): Promise<string | null> {
  const dest = moveDestination(entry, app);
  const name = lastSegment(entry.path);
  if (deps.files.some((f) => f.path === dest)) return `${appLabel(app)} already has a file named ${name}. Rename one first.`;
  try {
    await deps.fileOps.renameFile(entry.path, dest);
    if (entry.kind === 'blob' && deps.keyContext) {
      const id = deps.keyContext.fileId(dest);
      // The service keeps a blob under the scope it was filed with; without
      // the relabel, members who cannot see the app would still fetch it.
      if (id && !scopeOfFileId(id)) {
        await deps.relabelFiles(deps.wsId, [id], (deps.scopeFor ?? scopeIdForApp)(deps.keyContext.orgKey, app.name));
      }
    }
    return null;
  } catch (err) {
    return err instanceof Error && err.message ? err.message : 'Could not move the file.';
  }
}
