// The apps area of a workspace: it reads the route itself and shows the app's
// page, its build page, or the workspace's apps listed plainly with a link to
// each one's page and build page, followed by the gallery's part of the area:
// the installed apps' gallery controls and the board.

import { useLocation } from 'react-router';
import { Link } from 'react-router';
import type { AppSyncView } from '../../shared/app-install.ts';
import { AppIcon } from '../apps/AppIcon.tsx';
import { GalleryAppsArea } from '../gallery/GalleryAppsArea.tsx';
import { useInstalledApps } from '../apps/installed-apps.ts';
import { appBuildHref, appHref, parseWorkspaceRoute } from '../routes/links.ts';
import type { WorkspaceHub } from '../workspace/context.tsx';
import type { WorkspaceRecord } from '../workspaces/records';
import { AppBuildPage, type DraftRunner } from './AppBuildPage.tsx';
import { AppPage } from './AppPage.tsx';
import { LinkArrow } from './parts.tsx';
import './studio.css';

export interface AppsAreaProps {
  workspace: WorkspaceRecord;
  hub: WorkspaceHub & AppSyncView;
  Runner?: DraftRunner;
}

function AppsList({ workspace, hub }: AppsAreaProps) {
  const { apps, settled } = useInstalledApps(hub);
  return (
    <div className="tq-studio tq-studio-page" data-apps-list>
      <h1 style={{ fontSize: 20, margin: '8px 0 14px' }}>Apps</h1>
      {apps.length === 0 ? (
        <p style={{ color: 'var(--tq-fg-3)' }}>{settled ? 'No apps in this workspace yet.' : 'Loading…'}</p>
      ) : (
        apps.map((a) => {
          const label = a.displayName || a.name;
          return (
            <div key={a.name} className="tq-version-row" data-app-row={a.name}>
              <AppIcon icon={a.icon} name={label} seed={a.galleryId || a.name} color={a.color} size={28} />
              <Link to={appHref(workspace.id, a.name)}>
                <strong>{label}</strong>
              </Link>
              <div className="tq-version-actions">
                <LinkArrow to={appBuildHref(workspace.id, a.name)} label="Build" />
              </div>
            </div>
          );
        })
      )}
    </div>
  );
}

export function AppsArea(props: AppsAreaProps) {
  const location = useLocation();
  const info = parseWorkspaceRoute(location.pathname);
  const name = info.appsDetailName;
  if (info.appsView === 'app' && name) return <AppPage key={name} workspace={props.workspace} hub={props.hub} appName={name} />;
  if (info.appsView === 'build' && name) return <AppBuildPage key={name} workspace={props.workspace} hub={props.hub} appName={name} Runner={props.Runner} />;
  return (
    <>
      <AppsList {...props} />
      <div style={{ maxWidth: 1100, margin: '0 auto', padding: '24px 28px 48px' }}>
        <GalleryAppsArea workspace={props.workspace} hub={props.hub} />
      </div>
    </>
  );
}
