// The client's one way to ask "are you sure?": `confirm` opens the shared
// dialog and resolves to the person's answer, so a destructive action reads
// as straight-line code (`if (!(await confirm(...))) return;`).

import { useCallback, useRef, useState, type ReactNode } from 'react';
import { ConfirmDialog } from '../shell/components/ConfirmDialog.tsx';

export interface ConfirmOptions {
  title: ReactNode;
  body?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  tone?: 'default' | 'danger';
}

interface OpenQuestion extends ConfirmOptions {
  resolve: (answer: boolean) => void;
}

export function useConfirm(): { confirm: (options: ConfirmOptions) => Promise<boolean>; confirmDialog: ReactNode } {
  const [question, setQuestion] = useState<OpenQuestion | null>(null);
  const current = useRef<OpenQuestion | null>(null);

  const confirm = useCallback((options: ConfirmOptions) => {
    return new Promise<boolean>((resolve) => {
      // A new question replaces the open one; the earlier promise is left
      // unsettled so its caller never acts on an answer to another question.
      const q: OpenQuestion = { ...options, resolve };
      current.current = q;
      setQuestion(q);
    });
  }, []);

  const answer = useCallback((value: boolean) => {
    const q = current.current;
    if (!q) return;
    current.current = null;
    setQuestion(null);
    q.resolve(value);
  }, []);
  const onConfirm = useCallback(() => answer(true), [answer]);
  const onCancel = useCallback(() => answer(false), [answer]);

  const confirmDialog = question ? (
    <ConfirmDialog
      title={question.title}
      confirmLabel={question.confirmLabel}
      cancelLabel={question.cancelLabel}
      tone={question.tone}
      onConfirm={onConfirm}
      onCancel={onCancel}
    >
      {question.body}
    </ConfirmDialog>
  ) : null;

  return { confirm, confirmDialog };
}
