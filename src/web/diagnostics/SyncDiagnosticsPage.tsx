// The sync panel of a workspace: poke one file through the workspace's own
// sync client and compare it with the copy on disk.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { fsRead, fsReadBytes } from '../lib/desktop.ts';
import { workspaceFolder } from '../lib/prefs.ts';
import type { WorkspaceFiles } from '../lib/workspace-files.ts';
import { usePlatform } from '../routes/platform.ts';
import { fileMetaMap } from '../../shared/workspace-meta.ts';
import { mayWriteWorkspace } from './access.ts';
import { LogView } from './LogView.tsx';
import { logLine, type LogLevel, type LogLine } from './self-test.ts';
import { defaultPanelPath, syncPanel, type PanelDeps, type PanelSync } from './sync-panel.ts';

export interface SyncDiagnosticsPageProps {
  workspace: { id: string; name: string; role?: unknown; localPath?: string | null };
  sync: PanelSync;
  isLocal?: boolean;
  /** The view's file access: the marker goes in through it like any edit. */
  files: Pick<WorkspaceFiles, 'writeFile'>;
  /** Reading the disk copy; the host's folder commands by default. */
  disk?: Pick<PanelDeps, 'readDisk' | 'readDiskBytes'>;
}

const hostDisk = { readDisk: fsRead, readDiskBytes: fsReadBytes };

export function SyncDiagnosticsPage(props: SyncDiagnosticsPageProps) {
  if (!mayWriteWorkspace(props.workspace)) return <p style={{ padding: 32 }}>Not available.</p>;
  return <SyncPanel {...props} />;
}

function SyncPanel({ workspace, sync, isLocal = false, files, disk = hostDisk }: SyncDiagnosticsPageProps) {
  const platform = usePlatform();
  const [lines, setLines] = useState<LogLine[]>([]);
  const [path, setPath] = useState(() => defaultPanelPath(sync.getFilePaths()));
  const [busy, setBusy] = useState(false);
  const [, bump] = useState(0);
  const folder = isLocal ? null : workspace.localPath || workspaceFolder(workspace.id, workspace.name);

  // Until the workspace document arrives the field has nothing to offer.
  useEffect(() => {
    if (path) return;
    const meta = fileMetaMap(sync.doc);
    const fill = () => setPath((p) => p || defaultPanelPath(sync.getFilePaths()));
    meta.observe(fill);
    fill();
    return () => meta.unobserve(fill);
  }, [sync, path]);

  const log = useCallback((level: LogLevel, message: string) => setLines((l) => [...l, logLine(level, message)]), []);
  const panel = useMemo(
    () => syncPanel({ sync, writeFile: files.writeFile, folder, ...disk, log, clearLog: () => setLines([]) }),
    [sync, files, folder, disk, log],
  );

  const act = (fn: (p: string) => unknown) => async () => {
    if (!path) return log('warn', 'No file path');
    setBusy(true);
    try {
      await fn(path);
    } catch (err) {
      log('error', err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
      bump((n) => n + 1);
    }
  };

  const actions: [string, (p: string) => unknown][] = [
    ['Subscribe', panel.subscribe],
    ['Unsubscribe', panel.unsubscribe],
    ['Read content', panel.readContent],
    ['Insert marker', panel.insertMarker],
    ['Disk compare', panel.diskCompare],
    ['Hub snapshot', panel.hubSnapshot],
  ];

  return (
    <div style={{ padding: 24, display: 'flex', gap: 24, font: 'var(--tq-fz-ui) var(--tq-sans)', color: 'var(--tq-fg)' }}>
      <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 12 }}>
        <header style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
          <h2 style={{ margin: 0, fontSize: 18 }}>Sync Diagnostics</h2>
          <span
            data-testid="diag-badge"
            style={{
              padding: '1px 8px',
              borderRadius: 999,
              fontSize: 'var(--tq-fz-meta)',
              background: sync.connected ? 'color-mix(in oklab, var(--tq-ok, #2f8f4e) 20%, transparent)' : 'color-mix(in oklab, var(--tq-err) 18%, transparent)',
            }}
          >
            {sync.connected ? 'Connected' : 'Disconnected'}
          </span>
          <span style={{ color: 'var(--tq-fg-3)' }}>{platform}</span>
        </header>
        <label style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
          File path
          <input
            value={path}
            onChange={(e) => setPath(e.target.value)}
            style={{ flex: 1, font: 'var(--tq-fz-ui) var(--tq-mono)', padding: '3px 6px' }}
          />
        </label>
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
          {actions.map(([label, fn]) => (
            <button key={label} type="button" className="tq-btn tq-btn-secondary tq-btn-sm" disabled={busy} onClick={act(fn)}>
              {label}
            </button>
          ))}
          <button type="button" className="tq-btn tq-btn-primary tq-btn-sm" disabled={busy} onClick={act(panel.fullTest)}>
            Full test
          </button>
        </div>
        <LogView lines={lines} />
      </div>
      <aside style={{ width: 220, flexShrink: 0 }}>
        <h3 style={{ margin: '0 0 8px', fontSize: 13 }}>Connection</h3>
        <dl style={{ margin: 0, display: 'grid', gridTemplateColumns: 'auto 1fr', gap: '4px 10px', fontSize: 'var(--tq-fz-meta)' }}>
          <dt>Peers</dt>
          <dd style={{ margin: 0 }}>{sync.peers?.length ?? 0}</dd>
          <dt>Files</dt>
          <dd style={{ margin: 0 }}>{fileMetaMap(sync.doc).size}</dd>
          <dt>Client id</dt>
          <dd style={{ margin: 0 }}>{sync.awareness?.clientID ?? '—'}</dd>
          <dt>Subscribed</dt>
          <dd style={{ margin: 0, wordBreak: 'break-all' }}>{panel.subscribed() ?? '—'}</dd>
        </dl>
      </aside>
    </div>
  );
}
