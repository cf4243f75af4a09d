// Freezing the draft into a saved version: the number, what differs from the
// newest saved version, the hosts it newly asks for, and what saving means.

import { FileDiff, Minus, Plus, TriangleAlert } from 'lucide-react';
import { Fragment, useEffect, useMemo, useState } from 'react';
import { diffDraft, nextVersionChoices, type DraftDiff } from '../../shared/draft-assets.ts';
import type { AppRecord } from '../../shared/app-install.ts';
import { Button } from '../shell/components/Button.tsx';
import { checkVersionText, diffCountText, diffRows, newHostsHeadline, saveButtonLabel } from './build-model.ts';

export function DraftDiffList({ diff }: { diff: DraftDiff }) {
  const { rows, more } = diffRows(diff);
  if (rows.length === 0) {
    return (
      <p style={{ color: 'var(--tq-fg-3)' }}>
        {diff.against ? `Nothing differs from v${diff.against}. Saving would freeze the same bytes under a new number.` : 'Nothing in the draft yet.'}
      </p>
    );
  }
  return (
    <ul className="tq-diff-list">
      {rows.map((r) => (
        <li key={r.kind + r.path} className={'tq-diff-' + r.kind} data-diff={r.kind}>
          {r.kind === 'removed' ? <Minus size={12} aria-hidden="true" /> : r.kind === 'added' ? <Plus size={12} aria-hidden="true" /> : <FileDiff size={12} aria-hidden="true" />}
          {r.path}
        </li>
      ))}
      {more > 0 && <li>…and {more} more</li>}
    </ul>
  );
}

export interface SaveVersionDialogProps {
  record: AppRecord;
  label: string;
  busy: boolean;
  error: string;
  onSave(version: string): void;
  onCancel(): void;
}

export function SaveVersionDialog({ record, label, busy, error, onSave, onCancel }: SaveVersionDialogProps) {
  const choices = useMemo(() => nextVersionChoices(record), [record]);
  const diff = useMemo(() => diffDraft(record), [record]);
  const [text, setText] = useState(choices[0].version);
  const [typed, setTyped] = useState(false);
  const check = checkVersionText(text, record);
  const canSave = !busy && check.valid && !check.notNewer;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !busy) onCancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [busy, onCancel]);

  const title = `Save ${label} as a version`;
  const shown = check.valid ? text : '…';
  const count = diffCountText(diff);
  return (
    <div className="tq-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !busy && onCancel()}>
      <div className="tq-dialog tq-save-dialog" role="dialog" aria-modal="true" aria-label={title}>
        <h2 className="tq-dialog-title">{title}</h2>
        <p>{diff.against ? `Freezes the draft on top of v${diff.against}.` : 'Freezes the draft as this app’s first version.'}</p>

        <h3 style={{ fontSize: 13, margin: '12px 0 6px' }}>Version</h3>
        <div style={{ display: 'flex', gap: 6, flexWrap: 'wrap' }}>
          {choices.map((c) => (
            <button
              key={c.kind}
              type="button"
              className="tq-version-choice"
              aria-pressed={!typed && text === c.version}
              onClick={() => {
                setText(c.version);
                setTyped(false);
              }}
            >
              v{c.version}
              <span style={{ font: 'var(--tq-fz-meta) var(--tq-sans)', color: 'var(--tq-fg-3)' }}>{c.meaning}</span>
            </button>
          ))}
        </div>
        <label style={{ display: 'flex', alignItems: 'center', gap: 8, marginTop: 8 }}>
          Version number
          <input
            value={text}
            onChange={(e) => {
              setText(e.target.value.trim());
              setTyped(true);
            }}
            style={{ font: 'var(--tq-fz-ui) var(--tq-mono)', width: 140 }}
          />
        </label>
        {check.message && (
          <p className="tq-studio-error" data-version-message>
            {check.message}
          </p>
        )}

        <h3 style={{ fontSize: 13, margin: '14px 0 4px' }}>{diff.against ? `Against v${diff.against}` : 'In this version'}</h3>
        {count && <p style={{ margin: '0 0 4px', color: 'var(--tq-fg-3)' }}>{count}</p>}
        <DraftDiffList diff={diff} />

        {(diff.newHosts.length > 0 || diff.droppedHosts.length > 0) && (
          <div className={'tq-hosts-box' + (diff.newHosts.length > 0 ? ' tq-warn-border' : '')} data-hosts-box>
            {diff.newHosts.length > 0 && (
              <p style={{ margin: 0 }}>
                <TriangleAlert size={13} aria-hidden="true" /> {newHostsHeadline(diff.newHosts.length)} Once saved, {label} can talk to{' '}
                {diff.newHosts.map((h, i) => (
                  <Fragment key={h}>
                    {i > 0 && ', '}
                    <code>{h}</code>
                  </Fragment>
                ))}{' '}
                for everyone who opens it. The sandbox admits exactly the declared list and nothing else.
              </p>
            )}
            {diff.droppedHosts.length > 0 && <p style={{ margin: diff.newHosts.length ? '6px 0 0' : 0 }}>It no longer asks for {diff.droppedHosts.join(', ')}, so the sandbox narrows.</p>}
          </div>
        )}

        <h3 style={{ fontSize: 13, margin: '14px 0 4px' }}>After saving</h3>
        <ul style={{ margin: 0, paddingLeft: 18 }}>
          <li>
            <strong>v{shown} is what {label} opens.</strong> It is the newest, and newest is what a click on the app gets, so there is nothing to activate.
          </li>
          <li>
            <strong>The draft is spent.</strong> Opening one again starts from this version, so you carry on from what is live.
          </li>
          <li>The draft’s copy of the data is discarded and {label} goes back to its real files.</li>
          <li style={{ color: 'var(--tq-fg-3)' }}>
            It is <em>not</em> published: the gallery is a separate act, per version, on the app’s page. And nobody else’s fork moves.
          </li>
        </ul>

        <div className="tq-dialog-actions" style={{ alignItems: 'center' }}>
          {error && (
            <span role="alert" className="tq-studio-error" style={{ marginRight: 'auto' }}>
              {error}
            </span>
          )}
          <Button variant="secondary" size="sm" disabled={busy} onClick={onCancel}>
            Cancel
          </Button>
          <Button size="sm" disabled={!canSave} onClick={() => onSave(text.trim())}>
            {saveButtonLabel(busy, text, check.valid)}
          </Button>
        </div>
      </div>
    </div>
  );
}
