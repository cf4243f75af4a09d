import { Lock, Users } from 'lucide-react';
import { accessSummary, accessTitle, type AppAccess } from './summary.ts';

export function AccessBadge({ access, nameOf, className }: { access: AppAccess | null | undefined; nameOf: (userId: string) => string; className?: string }) {
  const locked = !!access?.locked;
  const Icon = locked ? Lock : Users;
  return (
    <span
      className={['tq-access-badge', className].filter(Boolean).join(' ')}
      title={accessTitle(access, nameOf)}
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        gap: 4,
        maxWidth: 220,
        padding: '1px 8px',
        borderRadius: 999,
        border: '1px solid var(--tq-border)',
        fontSize: 'var(--tq-fz-meta)',
        color: 'var(--tq-fg-2)',
        overflow: 'hidden',
        whiteSpace: 'nowrap',
      }}
    >
      <Icon size={12} aria-hidden="true" style={{ flex: 'none' }} />
      <span style={{ overflow: 'hidden', textOverflow: 'ellipsis' }}>{accessSummary(access, nameOf)}</span>
    </span>
  );
}
