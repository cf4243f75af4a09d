import { useEffect, type ReactNode } from 'react';
import { Button } from './Button';

export function ConfirmDialog({
  title,
  children,
  confirmLabel = 'Confirm',
  cancelLabel = 'Cancel',
  tone = 'default',
  busy = false,
  onConfirm,
  onCancel,
}: {
  title: ReactNode;
  children?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  tone?: 'default' | 'danger';
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  // While busy the step is already running: closing the dialog then would
  // not stop it, only hide its outcome, so Escape and the backdrop wait too.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !busy) onCancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onCancel, busy]);
  return (
    <div className="tq-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !busy && onCancel()}>
      <div className="tq-dialog" role="dialog" aria-modal="true" aria-label={typeof title === 'string' ? title : undefined}>
        <h2 className="tq-dialog-title">{title}</h2>
        <div className="tq-dialog-body">{children}</div>
        <div className="tq-dialog-actions">
          <Button variant="secondary" size="sm" disabled={busy} onClick={onCancel}>
            {cancelLabel}
          </Button>
          <Button
            size="sm"
            variant={tone === 'danger' ? 'secondary' : 'primary'}
            className={tone === 'danger' ? 'tq-btn-danger' : undefined}
            disabled={busy}
            onClick={onConfirm}
          >
            {busy ? 'Working…' : confirmLabel}
          </Button>
        </div>
      </div>
    </div>
  );
}
