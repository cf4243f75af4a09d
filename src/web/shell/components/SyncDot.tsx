import { Cloud } from 'lucide-react';
import type { SyncStatus } from '../../workspaces/records';

export const SYNC_LABELS: Record<SyncStatus, string> = {
  connected: 'Synced · live',
  connecting: 'Synced · connecting…',
  offline: 'Synced · offline',
  incomplete: 'Not up to date · changes missing',
};

export function SyncDot({ state, size = 9 }: { state: SyncStatus; size?: number }) {
  const ring = Math.max(1.25, size / 6);
  const label = SYNC_LABELS[state] ?? SYNC_LABELS.offline;
  const base = {
    width: size,
    height: size,
    borderRadius: '50%',
    boxSizing: 'border-box' as const,
    display: 'inline-flex',
    alignItems: 'center',
    justifyContent: 'center',
    flex: 'none' as const,
  };
  if (state === 'connected') {
    return <span role="img" aria-label={label} title={label} style={{ ...base, background: 'var(--tq-ok)' }} />;
  }
  if (state === 'incomplete') {
    return <span role="img" aria-label={label} title={label} style={{ ...base, background: 'var(--tq-err)' }} />;
  }
  if (state === 'connecting') {
    const inner = Math.max(3, Math.round(0.45 * size));
    return (
      <span role="img" aria-label={label} title={label} style={{ ...base, border: `${ring}px solid var(--tq-warn)` }}>
        <span
          className="tq-dot-breathe"
          style={{ width: inner, height: inner, borderRadius: '50%', background: 'var(--tq-warn)', flex: 'none' }}
        />
      </span>
    );
  }
  return <span role="img" aria-label={label} title={label} style={{ ...base, border: `${ring}px solid var(--tq-fg-4)` }} />;
}

export function SyncBadge() {
  return (
    <span className="tq-sync-badge">
      <Cloud size={12} aria-hidden="true" />
      Synced
    </span>
  );
}
