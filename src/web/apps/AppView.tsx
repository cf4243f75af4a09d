// Shows one app of an open workspace in its sandboxed frame: waits for the
// install record, registers the app's own `tqapp` host, waits until the
// version's files lie in the workspace's folder, then mounts the frame with
// its loading cover and the sync bridge, and keeps the frame in step with
// the shell's theme, chrome and address.
//
// Every message to the frame goes to its own origin, and only messages from
// the frame's window at that origin count: a frame that navigated elsewhere
// hears nothing and is not heard.

import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { useLocation, useNavigate } from 'react-router';
import {
  APP_LOCATION,
  APP_READY,
  APP_SHELL_NUDGE,
  APP_SHELL_OPEN,
  SHELL_CHROME,
  SHELL_LOCATION,
  SHELL_THEME,
  frameWindowName,
  messageType,
  type AppTheme,
  type ShellMessage,
} from '../../shared/app-messages.ts';
import { appRecordPath, DRAFT_VERSION, parseAppRecord, type AppEntry, type AppRecord } from '../../shared/app-install.ts';
import { appActiveHosts, appDataPrefix, defaultAppScopes, SHARED_READ_SCOPE } from '../../shared/app-scope.ts';
import { useAuth } from '../auth/auth-context.tsx';
import { fsReadBytes, registerApp } from '../lib/desktop.ts';
import type { Platform } from '../routes/platform.ts';
import { openExternal } from '../shell/components/open-external.ts';
import { getShellChrome, onShellChrome, requestShellOpen, setShellNudge } from '../shell/shell-chrome.ts';
import { useWorkspaceFiles } from '../workspace/context.tsx';
import { appSyncHubOf, type WorkspaceHub } from '../workspace/hub.ts';
import { AppIcon } from './AppIcon.tsx';
import { appCsp } from './app-csp.ts';
import { NO_FOLDER_MESSAGE, START_FAILED_MESSAGE, sanitizeLocationPath, waitForAppFiles } from './app-frame.ts';
import { appFrameHost, appFrameOrigin, appFrameUrl } from './app-origin.ts';
import { createAppSyncBridge, type AppSyncHub } from './app-sync-bridge.ts';

export interface AppViewProps {
  wsId: string;
  appName: string;
  entry: AppEntry | null;
  /** The workspace view's hub, or any object with the frame's own holds. */
  hub: WorkspaceHub | AppSyncHub;
  theme: AppTheme;
  platform: Platform;
  isDemo?: boolean;
  localPath?: string | null;
  version?: string;
}

export function AppView(props: AppViewProps) {
  const { entry } = props;
  const sync = useMemo(() => appSyncHubOf(props.hub), [props.hub]);
  return (
    <LocalAppFrame
      wsId={props.wsId}
      appName={props.appName}
      localPath={props.localPath}
      sync={sync}
      theme={props.theme}
      platform={props.platform}
      appDisplayName={entry?.displayName}
      appIcon={entry?.icon}
      appColor={entry?.color}
      appSeed={entry?.galleryId ?? entry?.name}
      version={props.version}
    />
  );
}

export interface LocalAppFrameProps {
  wsId: string;
  appName: string;
  localPath?: string | null;
  sync: AppSyncHub;
  theme: AppTheme;
  platform: Platform;
  appDisplayName?: string;
  appIcon?: unknown;
  appColor?: string;
  appSeed?: string;
  version?: string;
}

interface Started {
  url: string;
  origin: string;
}

type RecordLook = Pick<AppRecord, 'displayName' | 'icon' | 'color' | 'galleryId'>;

type FrameRef = RefObject<HTMLIFrameElement | null>;

function postToFrame(frame: FrameRef, origin: string | null, message: ShellMessage): void {
  const w = frame.current?.contentWindow;
  if (w && origin) w.postMessage(message, origin);
}

/** Listens to the messages of the frame's own document while `origin` is set. */
function useFrameMessages(frame: FrameRef, origin: string | null, handle: (type: string, data: Record<string, unknown>) => void): void {
  const current = useRef(handle);
  current.current = handle;
  useEffect(() => {
    if (!origin) return;
    const onMessage = (event: MessageEvent) => {
      const w = frame.current?.contentWindow;
      if (!w || event.source !== w || event.origin !== origin) return;
      const type = messageType(event.data);
      if (type) current.current(type, event.data as Record<string, unknown>);
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [frame, origin]);
}

export function LocalAppFrame(props: LocalAppFrameProps) {
  const { wsId, appName, localPath, sync: hub, theme, platform, version } = props;
  const fileOps = useWorkspaceFiles();
  const { user } = useAuth();
  const frameRef = useRef<HTMLIFrameElement | null>(null);
  const [started, setStarted] = useState<Started | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [ready, setReady] = useState(false);
  const [look, setLook] = useState<RecordLook>({});
  const themeRef = useRef(theme);
  themeRef.current = theme;
  const userRef = useRef(user);
  userRef.current = user;

  useEffect(() => {
    if (!localPath) {
      setStarted(null);
      setError(NO_FOLDER_MESSAGE);
      return;
    }
    let cancelled = false;
    let disposeBridge: (() => void) | null = null;
    let stopObserving = () => {};
    setStarted(null);
    setError(null);
    setReady(false);

    const start = async (record: AppRecord) => {
      const chosen = version ?? record.version;
      const draft = chosen === DRAFT_VERSION;
      setLook({ displayName: record.displayName, icon: record.icon, color: record.color, galleryId: record.galleryId });
      try {
        const host = await appFrameHost(wsId, appName, draft);
        if (cancelled) return;
        await registerApp(host, localPath, appName, chosen, appCsp(appActiveHosts(record, chosen)));
        await waitForAppFiles({
          folder: localPath,
          app: appName,
          version: chosen,
          files: record.versions[chosen]?.files ?? {},
          cancelled: () => cancelled,
          readBytes: fsReadBytes,
        });
        if (cancelled) return;
        const origin = appFrameOrigin(host);
        disposeBridge = createAppSyncBridge({
          getFrameWindow: () => frameRef.current?.contentWindow ?? null,
          hub,
          workspaceId: wsId,
          dataPrefix: appDataPrefix(appName, { draft }),
          scopes: defaultAppScopes(record, appName, { draft }),
          grants: [SHARED_READ_SCOPE],
          performDelete: (p) => fileOps.deleteFile(p),
          readBlob: (p) => fileOps.readBlob(p),
          writeBlob: (p, b) => fileOps.writeBlob(p, b),
          getTheme: () => themeRef.current,
          getUser: () => {
            const u = userRef.current;
            if (!u || typeof u.id !== 'string') return null;
            return { id: u.id, name: typeof u.name === 'string' ? u.name : '', image: typeof u.image === 'string' ? u.image : null };
          },
          openExternal: (url) => openExternal(url, platform),
          expectedOrigin: origin,
        });
        setStarted({ url: appFrameUrl(host), origin });
      } catch (e) {
        if (cancelled) return;
        const message = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
        setError(message || START_FAILED_MESSAGE);
      }
    };

    // The record is read once: a later change (a new version) does not restart a running app.
    const record = hub.holdFile(appRecordPath(appName));
    const { text } = record;
    let taken = false;
    const tryRecord = () => {
      if (taken) return;
      const record = parseAppRecord(text.toString(), { allowLocal: false });
      if (!record?.version) return;
      taken = true;
      stopObserving();
      void start(record);
    };
    const observer = () => tryRecord();
    text.observe(observer);
    stopObserving = () => text.unobserve(observer);
    tryRecord();

    return () => {
      cancelled = true;
      stopObserving();
      disposeBridge?.();
      record.release();
    };
  }, [wsId, appName, version, localPath, hub, fileOps, platform]);

  const origin = started?.origin ?? null;
  useFrameMessages(frameRef, origin, (type) => {
    if (type === APP_READY) setReady(true);
  });
  useAppLocation(frameRef, origin);
  useShellChromeRelay(frameRef, origin);

  useEffect(() => {
    postToFrame(frameRef, origin, { type: SHELL_THEME, theme });
  }, [theme, origin]);

  useEffect(() => {
    if (ready && started) frameRef.current?.focus();
  }, [ready, started]);

  if (error) {
    return (
      <div role="alert" style={{ padding: 32, color: 'var(--tq-err)', font: 'var(--tq-fz-ui) var(--tq-sans)' }}>
        {error}
      </div>
    );
  }
  return (
    <div data-tq-app-host={appName} style={{ position: 'relative', width: '100%', height: '100%', minHeight: 0, background: 'var(--tq-bg)' }}>
      {started && (
        <iframe
          ref={frameRef}
          data-tq-app-frame=""
          src={started.url}
          name={frameWindowName(theme.mode)}
          sandbox="allow-scripts allow-same-origin allow-downloads"
          title={appName}
          onLoad={() => setReady(true)}
          style={{ position: 'absolute', inset: 0, width: '100%', height: '100%', border: 'none', background: 'var(--tq-bg)' }}
        />
      )}
      <AppLoadingOverlay
        name={props.appDisplayName ?? look.displayName ?? appName}
        icon={props.appIcon ?? look.icon}
        seed={props.appSeed ?? look.galleryId ?? appName}
        color={props.appColor ?? look.color}
        done={ready && !!started}
      />
    </div>
  );
}

export function AppLoadingOverlay({ name, icon, seed, color, done }: { name: string; icon?: unknown; seed?: string; color?: string; done: boolean }) {
  return (
    <div
      data-tq-app-loading={done ? 'done' : 'loading'}
      aria-hidden="true"
      style={{
        position: 'absolute',
        inset: 0,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 14,
        background: 'var(--tq-bg)',
        color: 'var(--tq-fg-2)',
        font: 'var(--tq-fz-ui) var(--tq-sans)',
        pointerEvents: 'none',
        opacity: done ? 0 : 1,
        transition: 'opacity 200ms ease',
      }}
    >
      <AppIcon icon={icon} name={name} seed={seed} color={color} size={76} radius={18} />
      <div style={{ color: 'var(--tq-fg)', fontSize: 15 }}>{name}</div>
      <div>Loading…</div>
    </div>
  );
}

/**
 * Keeps the app's own location and the shell's address fragment in step: the
 * app's announcements become "#<path>" on the route, and a fragment the person
 * reaches (back, forward, a link) goes to the app.
 */
export function useAppLocation(frame: FrameRef, origin: string | null): void {
  const location = useLocation();
  const navigate = useNavigate();
  const routePath = useRef(location.pathname);
  const lastPath = useRef<string | null>(null);
  const current = useRef(location);
  current.current = location;

  useFrameMessages(frame, origin, (type, data) => {
    if (type === APP_READY) {
      const fragment = current.current.hash.replace(/^#/, '');
      const path = sanitizeLocationPath(fragment);
      if (fragment && path) postToFrame(frame, origin, { type: SHELL_LOCATION, path });
    } else if (type === APP_LOCATION) {
      const path = sanitizeLocationPath(data.path);
      const here = current.current;
      if (!path || here.pathname !== routePath.current) return;
      lastPath.current = path;
      navigate({ pathname: here.pathname, search: here.search, hash: '#' + path }, { replace: data.push !== true });
    }
  });

  useEffect(() => {
    let path = location.hash.replace(/^#/, '');
    if (!path && lastPath.current) path = '/';
    if (!path || path === lastPath.current || !sanitizeLocationPath(path)) return;
    lastPath.current = path;
    postToFrame(frame, origin, { type: SHELL_LOCATION, path });
    // Only a change of the fragment counts; the frame's origin arriving does not resend it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [location.hash]);
}

/** Passes the shell's chrome to the app, and the app's open request and nudge to the shell. */
export function useShellChromeRelay(frame: FrameRef, origin: string | null): void {
  useFrameMessages(frame, origin, (type, data) => {
    if (type === APP_READY) postToFrame(frame, origin, { type: SHELL_CHROME, chrome: getShellChrome() });
    else if (type === APP_SHELL_OPEN) requestShellOpen();
    else if (type === APP_SHELL_NUDGE) setShellNudge(data.inset && typeof data.inset === 'object' ? data.inset : null);
  });
  useEffect(() => {
    if (!origin) return;
    const off = onShellChrome(() => postToFrame(frame, origin, { type: SHELL_CHROME, chrome: getShellChrome() }));
    return () => {
      off();
      setShellNudge(null);
    };
  }, [frame, origin]);
}
