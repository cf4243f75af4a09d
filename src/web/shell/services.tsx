// What the shell takes from the parts built on top of it: the desktop session
// and sign-in, the unlock gate, workspace sessions, background connections,
// local agent access and the workspace view. The shell reads them from one
// context, so a test (or a part that is not finished) can hand the bootstrap
// another implementation without the shell knowing.

import { Suspense, createContext, lazy, useContext, type ComponentType, type ReactNode } from 'react';
import type { WorkspaceSyncClient } from '../lib/use-workspace-sync';
import type { AccountPreferences } from '../lib/prefs';
import type { SyncStatus, WorkspaceRecord } from '../workspaces/records';
import type { WorkspaceViewProps as ViewProps, WorkspaceViewSettingsContext } from '../workspace/WorkspaceView.tsx';
import { useAuth, type AuthUser } from '../auth/auth-context.tsx';
import { desktopSignIn, getDesktopAuth, resolveServerUrl, signOutAndLeave, type DesktopAuth } from '../auth/desktop-session.ts';
import { useIdentity, type IdentityGate } from '../unlock/identity.ts';
import { EncryptionGateScreen, LockedWorkspaceScreen, UnverifiedEmailScreen } from '../unlock/screens.tsx';
import { SessionKeeper } from '../sessions/keeper.tsx';
import { useWorkspaceSession, type EncGate, type WorkspaceSession } from '../sessions/registry.ts';
import { useSyncStatusMap } from '../sessions/status.ts';
import { useWorkspaceList } from '../sessions/workspace-list.ts';
import { AgentSessionsHost, BackgroundSyncManager } from '../background/BackgroundSync.tsx';
import { WorkspaceKeyWarmer } from '../lib/workspace-keys.ts';

export { useAuth };
export type { AuthUser, DesktopAuth, IdentityGate, EncGate, WorkspaceSession };

export interface SessionServices {
  getDesktopAuth(): DesktopAuth;
  desktopSignIn(syncFolder: string): Promise<{ ok: true; serverUrl: string }>;
  resolveServerUrl(): string;
  signOutAndLeave(): Promise<void>;
}

/** What the settings route tells the settings pane about the workspace behind it. */
export type SettingsContextValue = WorkspaceViewSettingsContext;

/** The view's own props, with the sync view of a workspace session accepted as its sync client. */
export type WorkspaceViewProps = Omit<ViewProps, 'sync'> & { sync: WorkspaceSyncClient | WorkspaceSession['sync'] };

export interface ShellServices {
  session: SessionServices;
  /** The identity state machine behind the gate of every page. */
  useIdentity(userId: string | null, enabled: boolean, relockMinutes: number): IdentityGate;
  EncryptionGateScreen: ComponentType<{ gate: IdentityGate }>;
  LockedWorkspaceScreen: ComponentType<{ state: EncGate; workspaceName: string }>;
  /** In place of a locked workspace while the account's address is not verified. */
  UnverifiedEmailScreen: ComponentType<{ email: string | null; workspaceName: string }>;
  /** Keeps the recently viewed workspaces' sessions mounted. */
  SessionKeeper: ComponentType<{ routedId: string | null }>;
  useWorkspaceSession(wsId: string | null | undefined): WorkspaceSession | undefined;
  useSyncStatusMap(workspaces: readonly { id: string }[]): Record<string, SyncStatus>;
  useWorkspaceList(prefs: AccountPreferences | null | undefined): { workspaces: WorkspaceRecord[]; refresh: () => Promise<void> };
  /** Headless parts beside the routes: background drains, agent pins, the key warm-up. */
  RouteParts: ComponentType<{ userId: string | null }>;
  WorkspaceView: ComponentType<WorkspaceViewProps>;
}

// The workspace view (files, editor, apps, settings) is most of the client's
// code; the sign-in screen needs none of it. It loads on demand, in its own
// chunks, the first time a page shows it.
const LazyWorkspaceView = lazy(() => import('../workspace/WorkspaceView.tsx').then((m) => ({ default: m.WorkspaceView })));

function WorkspaceViewOnDemand(props: WorkspaceViewProps) {
  return (
    <Suspense fallback={<div className="tq-blank" />}>
      <LazyWorkspaceView {...(props as ViewProps)} />
    </Suspense>
  );
}

function DesktopRouteParts({ userId }: { userId: string | null }) {
  return (
    <>
      <WorkspaceKeyWarmer userId={userId} />
      <BackgroundSyncManager />
      <AgentSessionsHost />
    </>
  );
}

export const defaultShellServices: ShellServices = {
  session: {
    getDesktopAuth,
    desktopSignIn,
    resolveServerUrl,
    signOutAndLeave: () => signOutAndLeave('desktop'),
  },
  useIdentity: (userId, enabled, relock) => useIdentity(userId, enabled, relock),
  EncryptionGateScreen,
  LockedWorkspaceScreen,
  UnverifiedEmailScreen,
  SessionKeeper,
  useWorkspaceSession,
  useSyncStatusMap,
  useWorkspaceList,
  RouteParts: DesktopRouteParts,
  // The shell hands it sessions' sync views, which carry every member the view reads.
  WorkspaceView: WorkspaceViewOnDemand,
};

const ServicesContext = createContext<ShellServices>(defaultShellServices);

export function ShellServicesProvider({ services, children }: { services: ShellServices; children?: ReactNode }) {
  return <ServicesContext.Provider value={services}>{children}</ServicesContext.Provider>;
}

export function useShellServices(): ShellServices {
  return useContext(ServicesContext);
}
