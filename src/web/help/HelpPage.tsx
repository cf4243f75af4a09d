// "/help": the docs reader in the frame of a workspace page, so the chrome,
// sidebar and banners look as they do everywhere else. The frame borrows a
// stand-alone workspace record and an idle sync client: there is no workspace
// behind this page and nothing to sync.

import { useMemo } from 'react';
import { useSearchParams } from 'react-router';
import { useWorkspaceSync } from '../lib/use-workspace-sync';
import { useAuth, useShellServices } from '../shell/services';
import type { WorkspaceRecord } from '../workspaces/records';
import type { FileEntry } from '../../shared/file-entries.ts';
import { DocsPage } from '../docs/DocsPage';

export const HELP_WORKSPACE: WorkspaceRecord = Object.freeze({
  id: 'help',
  name: 'Docs',
  slug: null,
  logo: null,
  memberCount: 0,
  type: 'personal',
  storageBytes: 0,
});

const NO_FILES: FileEntry[] = [];
const refreshNothing = async () => {};

export function HelpPage() {
  const { WorkspaceView } = useShellServices();
  const { user } = useAuth();
  const [params] = useSearchParams();
  const initialSlug = params.get('doc');
  const sync = useWorkspaceSync(null, user);
  const content = useMemo(
    () => (
      <div className="tq-help-scroll" style={{ height: '100%', overflow: 'auto' }}>
        <DocsPage initialSlug={initialSlug} />
      </div>
    ),
    [initialSlug],
  );
  return (
    <WorkspaceView
      workspace={HELP_WORKSPACE}
      files={NO_FILES}
      currentUser={user}
      sync={sync}
      selectedPath={null}
      onRefreshFiles={refreshNothing}
      routePrefix="/help"
      contentOverride={content}
    />
  );
}
