// The modal of an import: the preview of a dropped folder, the progress of
// the copy, or what failed.

import { Button } from '../shell/components/Button.tsx';
import { importSummary, previewLines, type ImportItem, type UploadFailure } from './import.ts';

export type ImportState =
  | { step: 'idle' }
  | { step: 'preview'; folderName: string; files: ImportItem[] }
  | { step: 'uploading'; folderName: string; progress: number; total: number }
  | { step: 'error'; message: string; failures?: UploadFailure[] };

export const IDLE: ImportState = { step: 'idle' };

export interface ImportDialogProps {
  state: ImportState;
  workspaceName: string;
  busy?: boolean;
  onCreateWorkspace(): void;
  onCopyInto(): void;
  onClose(): void;
}

/** A bar's fill, 0 to 1; 0 when there is nothing to do. */
export function progressFraction(progress: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(1, Math.max(0, progress / total));
}

export function ImportDialog({ state, workspaceName, busy = false, onCreateWorkspace, onCopyInto, onClose }: ImportDialogProps) {
  if (state.step === 'idle') return null;
  let title: string;
  let body;
  let actions;
  if (state.step === 'preview') {
    const { paths, more } = previewLines(state.files);
    title = `Import "${state.folderName}"`;
    body = (
      <>
        <p style={{ margin: '0 0 8px' }}>{importSummary(state.files)}</p>
        <div
          data-testid="import-paths"
          style={{ maxHeight: 240, overflow: 'auto', font: 'var(--tq-fz-meta) var(--tq-mono)', color: 'var(--tq-fg-2)', whiteSpace: 'pre' }}
        >
          {paths.map((p) => (
            <div key={p}>{p}</div>
          ))}
          {more && <div>{more}</div>}
        </div>
      </>
    );
    actions = (
      <>
        <Button variant="secondary" size="sm" onClick={onClose}>
          Cancel
        </Button>
        <Button variant="secondary" size="sm" disabled={busy} onClick={onCreateWorkspace}>
          Create new workspace
        </Button>
        <Button size="sm" disabled={busy} onClick={onCopyInto}>
          {`Copy into "${workspaceName}"`}
        </Button>
      </>
    );
  } else if (state.step === 'uploading') {
    title = `Importing "${state.folderName}"…`;
    const pct = progressFraction(state.progress, state.total) * 100;
    body = (
      <>
        <div
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={state.total}
          aria-valuenow={state.progress}
          style={{ height: 6, borderRadius: 3, background: 'var(--tq-bg-sel)', overflow: 'hidden', margin: '4px 0 8px' }}
        >
          <div style={{ width: `${pct}%`, height: '100%', background: 'var(--tq-accent)' }} />
        </div>
        <p style={{ margin: 0 }}>{`${state.progress} / ${state.total} files`}</p>
      </>
    );
    actions = null;
  } else {
    title = 'Import failed';
    body = (
      <>
        <p style={{ margin: 0 }}>{state.message}</p>
        {state.failures && state.failures.length > 0 && (
          // Why each file was refused (too large, upload refused) matters more
          // to the person than the count alone.
          <ul style={{ margin: '8px 0 0', paddingLeft: 18, font: 'var(--tq-fz-meta) var(--tq-sans)', color: 'var(--tq-fg-2)' }}>
            {state.failures.slice(0, 3).map((f) => (
              <li key={f.path}>{`${f.path}: ${f.error}`}</li>
            ))}
          </ul>
        )}
      </>
    );
    actions = (
      <Button size="sm" onClick={onClose}>
        Close
      </Button>
    );
  }
  return (
    <div className="tq-dialog-backdrop">
      <div className="tq-dialog" role="dialog" aria-modal="true" aria-label={title}>
        <h2 className="tq-dialog-title">{title}</h2>
        <div className="tq-dialog-body">{body}</div>
        {actions && <div className="tq-dialog-actions">{actions}</div>}
      </div>
    </div>
  );
}
