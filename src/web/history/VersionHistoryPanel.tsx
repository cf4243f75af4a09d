// The versions of one file: a list, a scrubber, the selected version's text
// or its blame, and restore. Works only on frames already opened; selecting
// and scrubbing replay into scratch documents and send no request.

import { useMemo, useState, type CSSProperties } from 'react';
import {
  RESTORE_REFUSAL_TEXT,
  authorNumbers,
  blameColor,
  blameLines,
  replayVersion,
  restoreRefusal,
  type OpenedVersion,
} from './replay.ts';

export interface VersionHistoryPanelProps {
  frames: OpenedVersion[];
  names: Map<string, string>;
  skipped: number;
  onRestore(text: string): void;
  emptyLabel?: string;
  /**
   * Set when the participant list could not be read: a signer is then not
   * known to be outside the workspace, only not checked, and the person can
   * ask again instead of being told the version is foreign.
   */
  onRetrySigners?: () => void;
}

export const SIGNERS_UNCHECKED_TEXT = 'Couldn’t check who signed this version, so it can’t be restored yet.';

export const UNKNOWN_AUTHOR = 'Unknown author';

export function versionTime(v: Pick<OpenedVersion, 'seq' | 'at'>): string {
  if (v.at) {
    const d = new Date(v.at);
    if (!Number.isNaN(d.getTime())) return d.toLocaleString();
  }
  return '#' + v.seq;
}

export function authorName(names: Map<string, string>, author: string | null | undefined): string {
  return (author && names.get(author)) || UNKNOWN_AUTHOR;
}

export function countLine(versions: number, skipped: number): string {
  return `${versions} ${versions === 1 ? 'version' : 'versions'}${skipped > 0 ? ` · ${skipped} unreadable` : ''}`;
}

const mono: CSSProperties = { font: 'var(--tq-fz-mono) var(--tq-mono)', lineHeight: 1.6, whiteSpace: 'pre-wrap', wordBreak: 'break-word' };

export function VersionHistoryPanel({
  frames,
  names,
  skipped,
  onRestore,
  emptyLabel = 'No edits recorded yet.',
  onRetrySigners,
}: VersionHistoryPanelProps) {
  const [selectedSeq, setSelectedSeq] = useState<number | null>(null);
  const [blame, setBlame] = useState(false);

  const newest = frames.length ? frames[frames.length - 1] : null;
  const selected = (selectedSeq !== null && frames.find((f) => f.seq === selectedSeq)) || newest;
  const isLatest = !!selected && selected === newest;
  const index = selected ? frames.indexOf(selected) : -1;

  const replay = useMemo(() => (selected ? replayVersion(frames, selected.seq) : null), [frames, selected]);
  const lines = useMemo(() => (blame && selected ? blameLines(frames, selected.seq) : null), [blame, frames, selected]);
  const refusal = useMemo(
    () => (selected && !isLatest ? restoreRefusal(frames, selected.seq, names) : null),
    [frames, selected, isLatest, names],
  );

  const unchecked = refusal === 'unknown-signer' && !!onRetrySigners;
  const refusalText = refusal ? (unchecked ? SIGNERS_UNCHECKED_TEXT : RESTORE_REFUSAL_TEXT[refusal]) : undefined;

  const listed = [...frames].reverse();
  return (
    <div style={{ display: 'flex', minHeight: 0, height: '100%', font: 'var(--tq-fz-ui) var(--tq-sans)', color: 'var(--tq-fg)' }}>
      <div style={{ width: 240, flexShrink: 0, borderRight: '1px solid var(--tq-divider)', overflow: 'auto', padding: 8 }}>
        {frames.length === 0 ? (
          <p style={{ color: 'var(--tq-fg-3)', margin: 8 }}>{emptyLabel}</p>
        ) : (
          <>
            <p style={{ color: 'var(--tq-fg-3)', margin: '4px 8px 8px' }}>{countLine(frames.length, skipped)}</p>
            <ul style={{ listStyle: 'none', margin: 0, padding: 0 }} aria-label="Versions">
              {listed.map((v) => {
                const on = v === selected;
                return (
                  <li key={v.seq}>
                    <button
                      type="button"
                      aria-pressed={on}
                      onClick={() => setSelectedSeq(v.seq)}
                      style={{
                        display: 'block',
                        width: '100%',
                        textAlign: 'left',
                        padding: '6px 8px',
                        border: 'none',
                        borderRadius: 'var(--tq-r-2)',
                        background: on ? 'var(--tq-bg-sel)' : 'transparent',
                        color: 'var(--tq-fg)',
                        font: 'inherit',
                        cursor: 'pointer',
                      }}
                    >
                      <span style={{ display: 'block' }}>{versionTime(v)}</span>
                      <span style={{ display: 'block', color: 'var(--tq-fg-3)', fontSize: 'var(--tq-fz-meta)' }}>
                        {authorName(names, v.author)}
                        {v.isSnapshot ? ' · snapshot' : ''}
                      </span>
                    </button>
                  </li>
                );
              })}
            </ul>
          </>
        )}
      </div>
      {selected && replay && (
        <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column' }}>
          <div style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '8px 12px', borderBottom: '1px solid var(--tq-divider)' }}>
            <strong style={{ fontWeight: 600 }}>{isLatest ? 'Latest version' : 'Viewing an older version (read-only)'}</strong>
            <span style={{ flex: 1 }} />
            <button type="button" aria-pressed={blame} onClick={() => setBlame((b) => !b)}>
              Blame
            </button>
            {!isLatest && (
              <button
                type="button"
                disabled={refusal !== null}
                title={refusalText}
                onClick={() => {
                  if (refusal === null) onRestore(replay.text);
                }}
              >
                Restore this version
              </button>
            )}
          </div>
          {refusal && (
            <p role="note" style={{ margin: 0, padding: '6px 12px', color: 'var(--tq-fg-2)', borderBottom: '1px solid var(--tq-divider)' }}>
              {refusalText}
              {unchecked && (
                <>
                  {' '}
                  <button type="button" onClick={onRetrySigners}>
                    Try again
                  </button>
                </>
              )}
            </p>
          )}
          {!refusal && replay.failed.length > 0 && (
            <p role="note" style={{ margin: 0, padding: '6px 12px', color: 'var(--tq-fg-2)' }}>
              Some changes of this version could not be read; the text below lacks them.
            </p>
          )}
          {frames.length > 1 && (
            <label style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '6px 12px', color: 'var(--tq-fg-3)' }}>
              <span>Oldest</span>
              <input
                type="range"
                aria-label="Scrub through version history"
                min={0}
                max={frames.length - 1}
                value={index < 0 ? frames.length - 1 : index}
                onChange={(e) => {
                  const v = frames[Number(e.currentTarget.value)];
                  if (v) setSelectedSeq(v.seq);
                }}
                style={{ flex: 1 }}
              />
              <span>Latest</span>
            </label>
          )}
          <div style={{ flex: 1, overflow: 'auto', padding: 16 }} data-testid="version-text">
            {lines ? <BlameRows lines={lines} names={names} /> : replay.text ? <pre style={{ ...mono, margin: 0 }}>{replay.text}</pre> : <p style={{ color: 'var(--tq-fg-3)' }}>(empty)</p>}
          </div>
        </div>
      )}
    </div>
  );
}

function BlameRows({ lines, names }: { lines: ReturnType<typeof blameLines>; names: Map<string, string> }) {
  const numbers = authorNumbers(lines);
  return (
    <div role="table" aria-label="Blame" style={mono}>
      {lines.map((l, i) => {
        const shown = l.text.trim() !== '';
        const name = authorName(names, l.author);
        const n = typeof l.author === 'string' ? numbers.get(l.author) : undefined;
        return (
          <div role="row" key={i} style={{ display: 'flex' }}>
            <span
              role="cell"
              title={shown ? name : undefined}
              style={{
                width: '9rem',
                flexShrink: 0,
                overflow: 'hidden',
                textOverflow: 'ellipsis',
                whiteSpace: 'nowrap',
                paddingRight: 8,
                color: n !== undefined ? blameColor(n) : 'var(--tq-fg-4)',
                fontFamily: 'var(--tq-sans)',
              }}
            >
              {shown ? name : ''}
            </span>
            <span role="cell" style={{ flex: 1, minWidth: 0 }}>
              {l.text || ' '}
            </span>
          </div>
        );
      })}
    </div>
  );
}
