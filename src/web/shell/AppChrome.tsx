// The chrome around every signed-in page. Pages publish the layout they want;
// the chrome owns what they share: the ordered workspace list with its sync
// status, the current workspace, the search counter, the workspace shortcuts
// and, on touch phones, the floating bubble that opens the sidebar as a sheet.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router';
import { Home } from 'lucide-react';
import { AppShellLayout } from './AppShellLayout';
import { Sidebar } from './Sidebar';
import { Logo } from './components/Logo';
import { sameLayout, ShellStatusContext, type ShellLayoutOptions, type ShellStatus } from './shell-status';
import { getShellNudge, onShellNudge, onShellOpen, setShellChrome } from './shell-chrome';
import { useIsMobile, useIsTouch } from './media';
import { useAuth, useShellServices } from './services';
import { parseWorkspaceRoute } from '../routes/links';
import {
  emitWorkspaceOrderChange,
  hiddenWorkspacesPref,
  onWorkspaceOrderChange,
  storedHiddenWorkspaces,
  storedWorkspaceOrder,
  toWorkspaceRow,
  tildePath,
  visibleWorkspaces,
  workspaceOrderPref,
  workspacePrefsSignature,
  type WorkspaceRow,
} from '../workspaces/records';
import { appGroupsPref, appOrderPref, emitAppOrderChange, hiddenAppsPref } from '../apps/arrangement';
import { getSyncFolder, workspaceFolder } from '../lib/prefs';

/** Ctrl or Meta with 1..9, no Alt, no Shift: the index of the workspace row, else null. */
export function workspaceShortcutIndex(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }): number | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return null;
  if (!/^[1-9]$/.test(e.key)) return null;
  return Number(e.key) - 1;
}

/** The workspace the chrome treats as current. */
export function pickCurrentId(
  routeId: string | null,
  settingsId: string | null,
  lastId: string | null,
  rows: readonly { id: string }[],
): string | null {
  if (routeId) return routeId;
  if (settingsId) return settingsId;
  if (lastId && rows.some((r) => r.id === lastId)) return lastId;
  return rows[0]?.id ?? null;
}

function routeIds(pathname: string): { routeId: string | null; settingsId: string | null } {
  let routeId: string | null = null;
  try {
    routeId = parseWorkspaceRoute(pathname).wsId;
  } catch {
    routeId = /^\/w\/([^/]+)/.exec(pathname)?.[1] ?? null;
  }
  if (routeId === 'blank' || routeId === 'home') routeId = null;
  const settingsId = /^\/settings\/ws\/([^/]+)/.exec(pathname)?.[1] ?? null;
  return { routeId, settingsId };
}

export function Fleuron({ home, sidebar }: { home: string | null; sidebar: (onNavigate: () => void) => React.ReactNode }) {
  const navigate = useNavigate();
  const ref = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const nudge = useSyncExternalStore(onShellNudge, getShellNudge, getShellNudge);

  useEffect(() => onShellOpen(() => setOpen(true)), []);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  const measure = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setShellChrome({
      size: Math.round(r.width),
      inset: { right: Math.round(window.innerWidth - r.right), bottom: Math.round(window.innerHeight - r.bottom) },
    });
  }, []);
  useLayoutEffect(() => {
    measure();
  });
  useEffect(() => {
    window.addEventListener('resize', measure);
    return () => {
      window.removeEventListener('resize', measure);
      setShellChrome(null);
    };
  }, [measure]);

  const homeState = open && !!home;
  const label = homeState ? 'Workspace home' : open ? 'Close' : 'Apps and workspace';
  const right = 14 + (nudge?.right ?? 0);
  const bottom = 16 + (nudge?.bottom ?? 0);
  return (
    <>
      {open && (
        <div className="tq-sheet-layer">
          <div className="tq-sheet-backdrop" onClick={() => setOpen(false)} />
          <div
            className="tq-sheet"
            role="dialog"
            aria-label="Workspace"
            style={{ bottom: `calc(${bottom + 58}px + env(safe-area-inset-bottom))` }}
          >
            {sidebar(() => setOpen(false))}
          </div>
        </div>
      )}
      <button
        ref={ref}
        type="button"
        className={homeState ? 'tq-fleuron tq-fleuron-home' : 'tq-fleuron'}
        aria-label={label}
        title={label}
        style={{ right, bottom: `calc(${bottom}px + env(safe-area-inset-bottom))` }}
        onClick={() => {
          if (open && home) {
            setOpen(false);
            navigate(home);
          } else setOpen((o) => !o);
        }}
      >
        <span className="tq-fleuron-swap">
          <span data-on={homeState ? 'false' : 'true'}>
            <Logo size={20} />
          </span>
          <span data-on={homeState ? 'true' : 'false'}>
            <Home size={20} />
          </span>
        </span>
      </button>
    </>
  );
}

export function AppChrome() {
  const services = useShellServices();
  const { user } = useAuth();
  const prefs = user?.preferences ?? null;
  const location = useLocation();
  const navigate = useNavigate();
  const mobile = useIsMobile();
  const touch = useIsTouch();

  const { routeId, settingsId } = routeIds(location.pathname);
  const { workspaces } = services.useWorkspaceList(prefs);
  const prefsSig = useSyncExternalStore(onWorkspaceOrderChange, workspacePrefsSignature, workspacePrefsSignature);
  const visible = useMemo(
    () =>
      visibleWorkspaces(workspaces, {
        order: storedWorkspaceOrder(),
        hidden: storedHiddenWorkspaces(),
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [workspaces, prefsSig],
  );
  const syncStatus = services.useSyncStatusMap(visible);
  const rows = useMemo(() => visible.map((w) => toWorkspaceRow(w, syncStatus[w.id])), [visible, syncStatus]);

  // Account preferences that arrive (sign-in, a fresh account fetch) are adopted as a whole.
  const prefsKey = JSON.stringify(prefs ?? null);
  useEffect(() => {
    if (!prefs) return;
    workspaceOrderPref(prefs);
    hiddenWorkspacesPref(prefs);
    emitWorkspaceOrderChange();
    appOrderPref(prefs, '');
    hiddenAppsPref(prefs, '');
    appGroupsPref(prefs, '');
    emitAppOrderChange();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [prefsKey]);

  const lastId = useRef<string | null>(null);
  const currentId = pickCurrentId(routeId, settingsId, lastId.current, rows);
  useEffect(() => {
    if (routeId) lastId.current = routeId;
  }, [routeId]);
  const current: WorkspaceRow | null = useMemo(() => {
    if (!currentId) return null;
    const row = rows.find((r) => r.id === currentId);
    if (row) return row;
    // A hidden workspace that is open stays the current one.
    const rec = workspaces.find((w) => w.id === currentId);
    return rec ? toWorkspaceRow(rec, syncStatus[rec.id]) : null;
  }, [currentId, rows, workspaces, syncStatus]);

  const folderFor = useCallback(
    (row: WorkspaceRow) => (getSyncFolder() ? tildePath(workspaceFolder(row.id, row.name)) : null),
    [],
  );
  const onNewWorkspace = useCallback(() => navigate('/new/workspace'), [navigate]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const i = workspaceShortcutIndex(e);
      if (i === null) return;
      const row = rows[i];
      if (!row) return;
      e.preventDefault();
      navigate('/w/' + row.id);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [rows, navigate]);

  const [layout, setLayout] = useState<ShellLayoutOptions | null>(null);
  const publish = useCallback((next: ShellLayoutOptions | null) => {
    setLayout((prev) => (sameLayout(prev, next) ? prev : next));
  }, []);
  const [searchTick, setSearchTick] = useState(0);
  const openSearch = useCallback(() => setSearchTick((n) => n + 1), []);
  const status: ShellStatus = useMemo(
    () => ({ active: true, publish, workspaceSyncStatus: syncStatus, searchTick, openSearch }),
    [publish, syncStatus, searchTick, openSearch],
  );

  const sidebarFor = (sheet: boolean, onNavigate?: () => void) => (
    <Sidebar
      current={current}
      workspaces={rows}
      touchMobile={touch && mobile}
      folderFor={folderFor}
      onOpenSearch={openSearch}
      onNewWorkspace={onNewWorkspace}
      sheet={sheet}
      onNavigate={onNavigate}
    />
  );

  const { SessionKeeper } = services;
  const { contentKey: _k, contentAnimates: _a, rail: _r, ...rest } = layout ?? {};
  const body = (
    <AppShellLayout {...rest} frameless={!layout} sidebar={layout ? sidebarFor(false) : undefined}>
      <Outlet />
    </AppShellLayout>
  );
  return (
    <ShellStatusContext.Provider value={status}>
      <SessionKeeper routedId={routeId ?? settingsId} />
      {body}
      {touch && mobile && current && layout && !layout.mobileSidebarAsContent && (
        <Fleuron home={'/w/' + current.id} sidebar={(close) => sidebarFor(true, close)} />
      )}
    </ShellStatusContext.Provider>
  );
}
