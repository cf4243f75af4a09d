// How much one workspace stores on the service and how many sync writes it
// caused, per file and grouped by what the files are.

import { ChevronDown, ChevronRight, RefreshCw } from 'lucide-react';
import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { apiClient, errorText, formatBytes } from '../lib/api.ts';
import { Button } from '../shell/components/Button.tsx';
import { groupUsage, type UsageRecord } from './usage.ts';

export interface UsagePageProps {
  workspace: { id: string; name: string };
  sync: { fileUsageIndex(): { path: string; fileId: string }[] };
  /** The service call; replaceable for tests. */
  loadUsage?: (workspaceId: string) => Promise<unknown>;
}

const digits = (n: number) => n.toLocaleString();
const when = (t: number | null) => (t === null ? '—' : new Date(t).toLocaleString());
const cell = { padding: '6px 10px', borderBottom: '1px solid var(--tq-border)' } as const;
const right = { ...cell, textAlign: 'right' as const, whiteSpace: 'nowrap' as const };

export function UsagePage({ workspace, sync, loadUsage = (id) => apiClient.workspaceUsage(id) }: UsagePageProps) {
  const [records, setRecords] = useState<UsageRecord[] | null>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(false);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const load = useRef(loadUsage);
  load.current = loadUsage;
  const run = useRef(0);

  const refresh = useCallback(async () => {
    const n = ++run.current;
    setLoading(true);
    setError('');
    try {
      const answer = await load.current(workspace.id);
      if (n !== run.current) return;
      setRecords(Array.isArray(answer) ? (answer as UsageRecord[]) : []);
    } catch (e) {
      if (n === run.current) setError(errorText(e, 'Could not load usage.'));
    } finally {
      if (n === run.current) setLoading(false);
    }
  }, [workspace.id]);

  useEffect(() => {
    setRecords(null);
    void refresh();
  }, [refresh]);

  const summary = useMemo(() => groupUsage(records ?? [], sync.fileUsageIndex()), [records, sync]);
  const toggle = (label: string) =>
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(label)) next.delete(label);
      else next.add(label);
      return next;
    });

  return (
    <div className="tq-usage" style={{ maxWidth: 920, margin: '0 auto', padding: '24px 28px 48px', font: 'var(--tq-fz-ui) var(--tq-sans)' }}>
      <div style={{ display: 'flex', alignItems: 'baseline', gap: 10 }}>
        <h1 style={{ margin: 0, fontSize: 20 }}>Usage</h1>
        <span style={{ font: 'var(--tq-fz-meta) var(--tq-sans)', color: 'var(--tq-fg-3)' }}>{workspace.name}</span>
        <Button size="sm" variant="secondary" title="Refresh" disabled={loading} onClick={() => void refresh()} style={{ marginLeft: 'auto' }}>
          <RefreshCw size={13} aria-hidden="true" className={loading ? 'tq-spin' : undefined} /> Refresh
        </Button>
      </div>
      <div style={{ display: 'flex', gap: 32, margin: '18px 0 10px' }}>
        <div>
          <div style={{ color: 'var(--tq-fg-3)', font: 'var(--tq-fz-meta) var(--tq-sans)' }}>Stored</div>
          <div data-usage-figure="stored" style={{ fontSize: 22, fontWeight: 600 }}>{formatBytes(summary.sizeBytes)}</div>
        </div>
        <div>
          <div style={{ color: 'var(--tq-fg-3)', font: 'var(--tq-fz-meta) var(--tq-sans)' }}>Sync writes</div>
          <div data-usage-figure="writes" style={{ fontSize: 22, fontWeight: 600 }}>{digits(summary.framesWritten)}</div>
        </div>
      </div>
      <p style={{ color: 'var(--tq-fg-3)', font: 'var(--tq-fz-meta) var(--tq-sans)', maxWidth: 640 }}>
        App and file names are computed on your device from the encrypted workspace index. The server only ever stores opaque ids and counts. “Sync writes” counts stored edit frames (the main driver of sync cost) and updates within ~30s of editing.
      </p>
      {error && (
        <div role="alert" style={{ border: '1px solid var(--tq-err)', color: 'var(--tq-err)', borderRadius: 6, padding: '8px 12px', margin: '10px 0' }}>
          {error}
        </div>
      )}
      {records === null && !error && <p>Loading usage…</p>}
      {records !== null && summary.groups.length === 0 && !error && <p>No usage recorded yet.</p>}
      {summary.groups.length > 0 && (
        <table style={{ width: '100%', borderCollapse: 'collapse', marginTop: 8 }}>
          <thead>
            <tr style={{ color: 'var(--tq-fg-3)', font: 'var(--tq-fz-meta) var(--tq-sans)' }}>
              <th style={{ ...cell, textAlign: 'left' }}>Name</th>
              <th style={right}>Stored</th>
              <th style={right}>Writes</th>
              <th style={right}>Last write</th>
            </tr>
          </thead>
          <tbody>
            {summary.groups.map((g) => {
              const open = expanded.has(g.label);
              return (
                <Fragment key={g.label}>
                  <tr
                    role="button"
                    tabIndex={0}
                    aria-expanded={open}
                    data-usage-group={g.label}
                    data-bytes={g.sizeBytes}
                    onClick={() => toggle(g.label)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter' || e.key === ' ') {
                        e.preventDefault();
                        toggle(g.label);
                      }
                    }}
                    style={{ cursor: 'pointer' }}
                  >
                    <td style={cell}>
                      <span style={{ display: 'inline-flex', alignItems: 'center', gap: 4 }}>
                        {open ? <ChevronDown size={13} aria-hidden="true" /> : <ChevronRight size={13} aria-hidden="true" />}
                        {g.label} <span style={{ color: 'var(--tq-fg-3)' }}>({g.files.length})</span>
                      </span>
                    </td>
                    <td style={right}>{formatBytes(g.sizeBytes)}</td>
                    <td style={right}>{digits(g.framesWritten)}</td>
                    <td style={right}>{when(g.lastWriteAt)}</td>
                  </tr>
                  {open &&
                    g.files.map((f) => (
                      <tr key={f.fileId} data-usage-file={f.displayName} data-file-id={f.fileId} data-bytes={f.sizeBytes} style={{ font: 'var(--tq-fz-meta) var(--tq-mono)' }}>
                        <td style={{ ...cell, paddingLeft: 30 }} title={f.path ?? f.fileId}>{f.displayName}</td>
                        <td style={right}>{formatBytes(f.sizeBytes)}</td>
                        <td style={right}>{digits(f.framesWritten)}</td>
                        <td style={right}>{when(f.lastWriteAt)}</td>
                      </tr>
                    ))}
                </Fragment>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
