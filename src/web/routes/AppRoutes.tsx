// The route table and the pieces around it: the gate in front of every page,
// the sign-in decision at "/", the workspace route wrappers, the settings
// route and the error boundary.

import { Component, Suspense, lazy, useEffect, useMemo, useRef, useState, type ErrorInfo, type ReactNode } from 'react';
import { Link, Navigate, Route, Routes, useLocation, useNavigate, useParams } from 'react-router';
import { AppChrome } from '../shell/AppChrome';
import { useAuth, useShellServices, type SettingsContextValue } from '../shell/services';
import { DesktopSignInScreen } from '../signin/DesktopSignInScreen';
import { NewWorkspacePage } from '../workspaces/NewWorkspacePage';
import { normalizeWorkspaces, orderById, workspaceOrderPref, type WorkspaceRecord } from '../workspaces/records';
import { useTheme } from '../theme/theme';
import { startDeepLinkIntake, useDeepLinks } from './deep-links';
import { parseWorkspaceRoute, workspacePrefix } from './links';
import { parseSettingsPath } from '../settings/selection.ts';
import { AgentBridge } from '../agent/AgentBridge.tsx';
import { usePlatform } from './platform';
import { apiClient } from '../lib/api';
import { readWorkspaceListCache } from '../lib/local-stores';
import { getSyncFolder, workspaceFolder } from '../lib/prefs';
import { useWorkspaceSync } from '../lib/use-workspace-sync';
import { WorkspaceKeyContext } from '../workspace/context.tsx';
import { appJumpKey, fileJumpKey, pushJumpRecent } from '../jump/recents.ts';
import { GalleryHandoff } from '../gallery/fork.tsx';
import { relockMinutes } from '../lib/passphrase.ts';

// ---- error boundary ------------------------------------------------------------------------

export class ErrorBoundary extends Component<{ children?: ReactNode }, { error: Error | null }> {
  state: { error: Error | null } = { error: null };
  static getDerivedStateFromError(error: unknown) {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }
  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error('[shell] render error', error, info.componentStack);
  }
  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="tq-error-page" role="alert">
        <LinksWhileBroken onOpen={() => this.setState({ error: null })} />
        <h1>Something went wrong</h1>
        <p>{this.state.error.message}</p>
        <button
          type="button"
          className="tq-btn tq-btn-primary tq-btn-md"
          onClick={() => {
            this.setState({ error: null });
            window.location.assign('/');
          }}
        >
          Back to home
        </button>
      </div>
    );
  }
}

/**
 * While the error page stands in for the routes, their link intake is gone
 * with them; this one hears the next link, opens it and lets the routes
 * render again, so one broken page does not stop every later link. The
 * desktop build marks its document at start, before any provider exists.
 */
function LinksWhileBroken({ onOpen }: { onOpen: () => void }) {
  const navigate = useNavigate();
  const latest = useRef({ navigate, onOpen });
  latest.current = { navigate, onOpen };
  useEffect(() => {
    if (!document.documentElement.classList.contains('tq-desktop')) return;
    return startDeepLinkIntake((path) => {
      latest.current.navigate(path);
      latest.current.onOpen();
    });
  }, []);
  return null;
}

// ---- small pages -----------------------------------------------------------------------------

// The help pages carry the docs and their markdown renderer; they load when opened.
const HelpPage = lazy(() => import('../help/HelpPage').then((m) => ({ default: m.HelpPage })));

export function NotFoundPage({ backHref = '/', backLabel = 'Back to home' }: { backHref?: string; backLabel?: string }) {
  return (
    <div className="tq-not-found">
      <h1>404</h1>
      <p>Page not found.</p>
      <Link to={backHref}>{backLabel}</Link>
    </div>
  );
}

/** An empty full-window page in the background colour, while something loads. */
export function BlankPage() {
  return <div className="tq-blank" />;
}


// ---- the gate --------------------------------------------------------------------------------


export function AuthGate({ children }: { children?: ReactNode }) {
  const { user, emailVerified, loading } = useAuth();
  const services = useShellServices();
  useTheme(user?.preferences ?? null);
  const verified = !!user && emailVerified;
  const relock = relockMinutes(user?.preferences?.e2eeRelockMinutes);
  const identity = services.useIdentity(user?.id ?? null, verified, relock);
  if (loading && !user) return <BlankPage />;
  if (!user) return <DesktopSignInScreen />;
  if (verified && identity.status !== 'ready') {
    const { EncryptionGateScreen } = services;
    return <EncryptionGateScreen gate={identity} />;
  }
  return <>{children}</>;
}

// ---- "/" -------------------------------------------------------------------------------------

export function DesktopHome() {
  const { user, loading } = useAuth();
  const { session } = useShellServices();
  const navigate = useNavigate();
  const signedIn = session.getDesktopAuth().signedIn && (!!user || loading);
  const prefsKey = JSON.stringify(user?.preferences ?? null);

  useEffect(() => {
    if (!signedIn) return;
    let live = true;
    const prefs = user?.preferences ?? null;
    apiClient
      .listWorkspaces()
      .catch(() => [])
      .then((list) => {
        // A link opened meanwhile (one waiting at start) has already moved the
        // page. The router shows a move only once its render commits, which a
        // large page can delay past this answer, so ask the address itself.
        if (!live || window.location.pathname !== '/') return;
        const ordered = orderById(normalizeWorkspaces(Array.isArray(list) ? list : []), workspaceOrderPref(prefs));
        navigate(ordered.length > 0 ? '/w/' + ordered[0].id : '/new/workspace', { replace: true });
      });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [signedIn, prefsKey]);

  if (!signedIn) return <DesktopSignInScreen />;
  return <BlankPage />;
}

// ---- workspace routes ------------------------------------------------------------------------

export function WorkspaceRoute() {
  const { id } = useParams();
  if (id === 'blank' || id === 'home') return <Navigate to="/" replace />;
  return <WorkspaceShell />;
}

export function WorkspaceShell() {
  const services = useShellServices();
  const { user, emailVerified } = useAuth();
  const location = useLocation();
  const info = parseWorkspaceRoute(location.pathname);
  const wsId = info.wsId as string;
  const session = services.useWorkspaceSession(wsId);
  const idle = useWorkspaceSync(null, null);
  const { WorkspaceView, LockedWorkspaceScreen, UnverifiedEmailScreen } = services;

  const workspace: WorkspaceRecord = session?.workspace ?? { id: wsId, name: '', slug: null, logo: null, type: 'personal', ownerId: '' };
  let override: ReactNode = undefined;
  if (!session || (!session.workspace && !session.notFound)) {
    override = <div className="tq-blank-pane" />;
  } else if (session.notFound) {
    override = (
      <div className="tq-notice">
        <p>Workspace not found.</p>
        <Link to="/">Back to workspaces</Link>
      </div>
    );
  } else if (!session.encReady) {
    // Without a verified address this device never gets an identity, so the
    // lock would never open: say what opens it instead.
    override =
      user && !emailVerified ? (
        <UnverifiedEmailScreen email={typeof user.email === 'string' ? user.email : null} workspaceName={workspace.name} />
      ) : (
        <LockedWorkspaceScreen state={session.encGate} workspaceName={workspace.name} />
      );
  }
  const live = !!session?.workspace && !session.notFound && session.encReady;

  // Every file or app opened by its address counts as recently opened, as in
  // the jump search; the platform's own files do not.
  const openedFile = info.selectedPath && !info.selectedPath.startsWith('_tq') ? info.selectedPath : null;
  const openedApp = info.appName;
  useEffect(() => {
    if (openedFile) pushJumpRecent(wsId, fileJumpKey(openedFile));
  }, [wsId, openedFile]);
  useEffect(() => {
    if (openedApp) pushJumpRecent(wsId, appJumpKey(openedApp));
  }, [wsId, openedApp]);

  return (
    <WorkspaceKeyContext.Provider value={live ? session!.encValue : null}>
    <WorkspaceView
      workspace={workspace}
      files={session?.files}
      currentUser={user}
      sync={live ? session!.sync : idle}
      selectedPath={info.selectedPath}
      appName={info.appName}
      isDiagnostics={info.isDiagnostics}
      isUsage={info.isUsage}
      isE2eeTest={info.isE2eeTest}
      isE2eeVerify={info.isE2eeVerify}
      isDocs={info.isDocs}
      isApps={info.isApps}
      isPeople={info.isPeople}
      isShared={info.isShared}
      onRefreshFiles={session?.refreshWorkspace ?? (() => {})}
      routePrefix={workspacePrefix(wsId)}
      desktopAuth={session?.desktopAuth ?? null}
      fileOps={session?.fileOps}
      contentOverride={override}
    />
    </WorkspaceKeyContext.Provider>
  );
}

/** Where an old "/w/<id>/settings/…" address leads now. */
export function workspaceSettingsTarget(id: string | null, sub: string, search: string): string {
  if (sub === 'apps' || sub === 'build') return id ? '/w/' + id + '/apps' + search : '/settings';
  if (sub === '' || sub === 'details' || sub === 'sync') return id ? '/settings/ws/' + id + '/details' : '/settings';
  if (sub === 'sharing') return id ? '/w/' + id + '/people' : '/settings';
  return '/settings/' + sub;
}

/** A hand-edited or cut-off link can carry a broken % escape; it must not throw out of the render. */
function decodePiece(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

export function WorkspaceSettingsRoute() {
  const { id: rawId } = useParams();
  const location = useLocation();
  const id = rawId && rawId !== 'blank' ? rawId : null;
  const m = /^\/w\/[^/]+\/settings\/?(.*)$/.exec(location.pathname);
  const sub = decodePiece(m?.[1] ?? '');
  return (
    <Navigate
      to={workspaceSettingsTarget(id, sub, location.search)}
      replace
      state={id ? { fromWorkspace: id } : undefined}
    />
  );
}

// ---- settings --------------------------------------------------------------------------------

export function useSettingsWorkspace(id: string | null): { workspace: WorkspaceRecord | null; loading: boolean } {
  const [state, setState] = useState<{ id: string | null; workspace: WorkspaceRecord | null }>({ id: null, workspace: null });
  useEffect(() => {
    if (!id) return;
    let live = true;
    apiClient
      .getWorkspace(id)
      .then((w) => {
        const rec = normalizeWorkspaces([w])[0] ? ({ ...w, ...normalizeWorkspaces([w])[0] } as WorkspaceRecord) : null;
        if (rec && getSyncFolder()) rec.localPath = workspaceFolder(rec.id, rec.name);
        return rec;
      })
      .catch(() => null)
      .then((workspace) => {
        if (live) setState({ id, workspace });
      });
    return () => {
      live = false;
    };
  }, [id]);
  return { workspace: state.id === id ? state.workspace : null, loading: !!id && state.id !== id };
}

export function SettingsRoute() {
  const services = useShellServices();
  const { user } = useAuth();
  const location = useLocation();
  const idle = useWorkspaceSync(null, null);
  const rest = location.pathname.replace(/^\/settings\/?/, '');
  const selection = useMemo(() => parseSettingsPath(rest), [rest]);

  const [list, setList] = useState<{ items: WorkspaceRecord[]; loaded: boolean }>(() => ({
    items: normalizeWorkspaces(readWorkspaceListCache()),
    loaded: false,
  }));
  useEffect(() => {
    let live = true;
    apiClient
      .listWorkspaces()
      .then((l) => live && setList({ items: normalizeWorkspaces(l), loaded: true }))
      .catch(() => live && setList((cur) => ({ ...cur, loaded: true })));
    return () => {
      live = false;
    };
  }, []);

  const fromWorkspace = (location.state as { fromWorkspace?: string } | null)?.fromWorkspace ?? null;
  const selectionWs = selection.kind === 'workspace' ? selection.workspaceId : null;
  const [contextId, setContextId] = useState<string | null>(null);
  useEffect(() => {
    if (selectionWs) setContextId(selectionWs);
  }, [selectionWs]);
  // Reading the order with the account's preferences stores them and tells
  // every listener, so that happens after the render; the first render reads
  // what this device already holds.
  const [order, setOrder] = useState<string[]>(() => workspaceOrderPref());
  const prefs = user?.preferences ?? null;
  useEffect(() => {
    setOrder(workspaceOrderPref(prefs));
  }, [prefs]);
  const firstOrdered = useMemo(() => orderById(list.items, order)[0]?.id ?? null, [list.items, order]);
  const ctxId = selectionWs ?? contextId ?? fromWorkspace ?? firstOrdered;
  const { workspace } = useSettingsWorkspace(ctxId);

  const settingsContext: SettingsContextValue = {
    wsId: ctxId,
    pending: !selectionWs && !ctxId && !list.loaded,
    workspace,
    workspaceItems: list.items,
  };
  const { WorkspaceView } = services;
  return (
    <WorkspaceView
      workspace={workspace ?? { id: ctxId ?? 'home', name: '', slug: null, logo: null, type: 'personal', ownerId: '' }}
      currentUser={user}
      sync={idle}
      isSettings
      settingsSelection={selection}
      settingsContext={settingsContext}
      isBlank={!ctxId}
      routePrefix={'/w/' + (ctxId ?? 'home')}
    />
  );
}

// ---- the table -------------------------------------------------------------------------------

/** How long the notice of a refused link stays unless dismissed. */
export const LINK_NOTICE_MS = 10_000;

function DeepLinkIntake() {
  const [refused, setRefused] = useState<{ reason: string; n: number } | null>(null);
  useDeepLinks(undefined, (reason) => setRefused((cur) => ({ reason, n: (cur?.n ?? 0) + 1 })));
  useEffect(() => {
    if (!refused) return;
    const t = setTimeout(() => setRefused(null), LINK_NOTICE_MS);
    return () => clearTimeout(t);
  }, [refused]);
  if (!refused) return null;
  return (
    <div className="tq-link-notice" role="alert">
      <p>
        <strong>This link could not be opened.</strong> {refused.reason}
      </p>
      <button type="button" aria-label="Dismiss" onClick={() => setRefused(null)}>
        ×
      </button>
    </div>
  );
}

export function AppRoutes() {
  const { RouteParts } = useShellServices();
  const { user } = useAuth();
  const platform = usePlatform();
  const gated = (
    <AuthGate>
      <AppChrome />
    </AuthGate>
  );
  return (
    <>
      {/* Before any route: local agent access answers whatever page is open,
          and comes back on by itself when the person had turned it on. */}
      <AgentBridge platform={platform} />
      <RouteParts userId={user?.id ?? null} />
      <DeepLinkIntake />
      <Routes>
        <Route path="/" element={<DesktopHome />} />
        <Route element={gated}>
          <Route path="/settings/*" element={<SettingsRoute />} />
          <Route path="/builder" element={<GalleryHandoff view="library" />} />
          <Route path="/help" element={<Suspense fallback={<BlankPage />}><HelpPage /></Suspense>} />
          <Route path="/library" element={<GalleryHandoff view="gallery" />} />
          <Route path="/new/workspace" element={<NewWorkspacePage />} />
          <Route path="/w/:id">
            <Route index element={<WorkspaceRoute />} />
            <Route path="f/*" element={<WorkspaceRoute />} />
            <Route path="app/:name" element={<WorkspaceRoute />} />
            <Route path="diagnostics" element={<WorkspaceRoute />} />
            <Route path="usage" element={<WorkspaceRoute />} />
            <Route path="e2ee-test" element={<WorkspaceRoute />} />
            <Route path="e2ee-verify" element={<WorkspaceRoute />} />
            <Route path="docs" element={<WorkspaceRoute />} />
            <Route path="apps" element={<WorkspaceRoute />} />
            <Route path="apps/browse" element={<WorkspaceRoute />} />
            <Route path="apps/studio" element={<WorkspaceRoute />} />
            <Route path="apps/:appName" element={<WorkspaceRoute />} />
            <Route path="apps/:appName/build" element={<WorkspaceRoute />} />
            <Route path="people" element={<WorkspaceRoute />} />
            <Route path="shared" element={<WorkspaceRoute />} />
            <Route path="settings" element={<WorkspaceSettingsRoute />} />
            <Route path="settings/*" element={<WorkspaceSettingsRoute />} />
          </Route>
        </Route>
        <Route path="*" element={<NotFoundPage />} />
      </Routes>
    </>
  );
}
