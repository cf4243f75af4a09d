// The live preview of a gallery version: the service runs the version on a
// throwaway origin of its own, and the app's workspace calls land in an
// in-memory workspace made for this frame and dropped with it.
//
// The version is someone else's code, run merely because a person opened its
// listing: it learns nothing of the viewer (a demo user stands in) and can
// hand no address to the system's opener.

import { useEffect, useRef, useState } from 'react';
import { apiClient, errorText } from '../lib/api';
import { allowFrameOrigin } from '../lib/frame-origin.ts';
import { appDataPrefix, defaultAppScopes, SHARED_READ_SCOPE } from '../../shared/app-scope.ts';
import { localInstallName } from '../../shared/gallery.ts';
import type { AppUser } from '../../shared/app-messages.ts';
import { useAppTheme } from '../theme/theme';
import { createAppSyncBridge } from '../apps/app-sync-bridge.ts';
import { createDemoWorkspace, type DemoWorkspace } from './demo-workspace.ts';

/** Who a preview is told is using it: never the viewer. */
export const DEMO_USER: AppUser = Object.freeze({ id: 'demo', name: 'Demo user', image: null });

export function DemoAppFrame({ id, handle, slug, version, title }: { id: string; handle: string; slug: string; version: string; title: string }) {
  const theme = useAppTheme();
  const themeRef = useRef(theme);
  themeRef.current = theme;
  const frame = useRef<HTMLIFrameElement | null>(null);
  const [workspace, setWorkspace] = useState<DemoWorkspace | null>(null);
  const [src, setSrc] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  // One throwaway workspace per frame, gone with it.
  useEffect(() => {
    const ws = createDemoWorkspace();
    setWorkspace(ws);
    return () => ws.destroy();
  }, []);

  useEffect(() => {
    let live = true;
    setSrc(null);
    setError(null);
    apiClient
      .galleryLaunch(id, version)
      .then(async (r) => {
        if (typeof r?.frameSrc !== 'string') throw new Error('Could not start the demo');
        // The window loads a preview only on the launch origin it was named.
        await allowFrameOrigin(new URL(r.frameSrc).origin);
        return r.frameSrc;
      })
      .then(
        (frameSrc) => live && setSrc(frameSrc),
        (e) => live && setError(errorText(e, 'Could not start the demo')),
      );
    return () => {
      live = false;
    };
  }, [id, version]);

  useEffect(() => {
    const hub = workspace;
    if (!src || !hub) return;
    let origin: string;
    try {
      origin = new URL(src).origin;
    } catch {
      setError('Could not start the demo');
      return;
    }
    const name = localInstallName(handle, slug);
    return createAppSyncBridge({
      getFrameWindow: () => frame.current?.contentWindow ?? null,
      hub,
      workspaceId: 'demo',
      dataPrefix: appDataPrefix(name),
      scopes: defaultAppScopes(null, name),
      grants: [SHARED_READ_SCOPE],
      performDelete: (p) => hub.deleteFile(p),
      getTheme: () => themeRef.current,
      getUser: () => ({ ...DEMO_USER }),
      mode: 'demo',
      expectedOrigin: origin,
    });
  }, [src, workspace, handle, slug]);

  if (error) return <p className="tq-error tq-gallery-demo-msg">{error}</p>;
  if (!src) return <p className="tq-muted tq-gallery-demo-msg">Starting demo…</p>;
  return (
    <iframe
      ref={frame}
      data-app-frame=""
      src={src}
      sandbox="allow-scripts allow-same-origin allow-downloads"
      title={`${title} demo`}
      style={{ width: '100%', height: '100%', border: 0, background: 'var(--tq-bg)' }}
    />
  );
}
