// The client's one way to ask "are you sure?": `await confirm({...})` is true for the
// confirm button and false for cancel, Escape, a click beside the dialog, a newer
// question that replaces it, or the owner going away, so a destructive action
// reads as straight-line code and no caller is left waiting.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { ConfirmDialog } from './ConfirmDialog.tsx';

export interface ConfirmOptions {
  title: ReactNode;
  body?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  tone?: 'default' | 'danger';
}

export function useConfirm(): { confirm: (options: ConfirmOptions) => Promise<boolean>; confirmDialog: ReactNode } {
  const [pending, setPending] = useState<{ options: ConfirmOptions; resolve: (ok: boolean) => void } | null>(null);
  const pendingRef = useRef(pending);
  pendingRef.current = pending;

  // A dialog still open when its owner goes answers "no".
  useEffect(() => () => pendingRef.current?.resolve(false), []);

  const confirm = useCallback(
    (options: ConfirmOptions) =>
      new Promise<boolean>((resolve) => {
        pendingRef.current?.resolve(false);
        setPending({ options, resolve });
      }),
    [],
  );
  const settle = useCallback((ok: boolean) => {
    const p = pendingRef.current;
    setPending(null);
    p?.resolve(ok);
  }, []);
  const onConfirm = useCallback(() => settle(true), [settle]);
  const onCancel = useCallback(() => settle(false), [settle]);

  const confirmDialog = pending ? (
    <ConfirmDialog
      title={pending.options.title}
      confirmLabel={pending.options.confirmLabel}
      cancelLabel={pending.options.cancelLabel}
      tone={pending.options.tone}
      onConfirm={onConfirm}
      onCancel={onCancel}
    >
      {pending.options.body}
    </ConfirmDialog>
  ) : null;
  return { confirm, confirmDialog };
}
