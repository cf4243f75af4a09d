// The frame a workspace page sits in until the full workspace view replaces
// it: it publishes the toolbar and pane sizes to the chrome like the real view
// does, and in place of each pane that is not built yet it says so plainly.

import { useCallback, useEffect, useLayoutEffect, useState } from 'react';
import { Link } from 'react-router';
import { readLeftCollapsed, readLeftWidth, PREF_KEYS, writePref } from '../lib/prefs';
import { useShellStatus } from './shell-status';
import { Notice } from './components/Notice';
import type { WorkspaceViewProps } from './services';

function paneNotice(p: WorkspaceViewProps): { title: string; text: string } | null {
  if (p.isBlank && !p.isDocs && !p.isSettings) return null;
  if (p.isDocs) return { title: 'Docs', text: 'The workspace’s docs are not here yet.' };
  if (p.isApps) return { title: 'Apps', text: 'The apps library, the studio and the gallery are not here yet.' };
  if (p.isPeople) return { title: 'People', text: 'Members and invitations are not here yet.' };
  if (p.isShared) return { title: 'Shared Files', text: 'The file browser is not here yet.' };
  if (p.isDiagnostics) return { title: 'Diagnostics', text: 'Sync diagnostics are not here yet.' };
  if (p.isUsage) return { title: 'Storage use', text: 'Storage use per file is not here yet.' };
  if (p.isE2eeTest || p.isE2eeVerify) return { title: 'Encryption checks', text: 'The encryption self-tests are not here yet.' };
  if (p.appName) return { title: p.appName, text: 'Running apps is not here yet.' };
  if (p.isSettings) return { title: 'Settings', text: 'This settings page is not here yet.' };
  if (p.selectedPath) return { title: p.selectedPath, text: 'Viewing and editing files is not here yet.' };
  return { title: p.workspace.name || 'Workspace', text: 'The workspace’s files and home page are not here yet.' };
}

export function PlaceholderWorkspaceView(props: WorkspaceViewProps) {
  const shell = useShellStatus();
  const [leftCollapsed, setLeftCollapsed] = useState(readLeftCollapsed);
  const [leftWidth, setLeftWidth] = useState(readLeftWidth);

  const onToggleLeft = useCallback(() => {
    setLeftCollapsed((c) => {
      writePref(PREF_KEYS.leftCollapsed, String(!c));
      return !c;
    });
  }, []);
  const onLeftResize = useCallback((w: number) => {
    setLeftWidth(w);
    writePref(PREF_KEYS.leftWidth, String(Math.round(w)));
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'b') {
        e.preventDefault();
        onToggleLeft();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onToggleLeft]);

  const { publish } = shell;
  const prefix = props.routePrefix;
  useLayoutEffect(() => {
    publish({
      headerLeft: (
        <Link to={prefix} className="tq-toolbar-title">
          Tovrin
        </Link>
      ),
      leftWidth,
      leftCollapsed,
      onToggleLeft,
      onLeftResize,
    });
  }, [publish, prefix, leftWidth, leftCollapsed, onToggleLeft, onLeftResize]);

  if (props.contentOverride !== undefined && props.contentOverride !== null) {
    return <div className="tq-pane">{props.contentOverride}</div>;
  }
  const notice = paneNotice(props);
  return <div className="tq-pane">{notice ? <Notice title={notice.title}>{notice.text}</Notice> : null}</div>;
}
