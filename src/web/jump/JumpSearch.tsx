// The keyboard-first finder over a workspace's files and apps. It can also
// create the typed file when no file by that name exists.

import { FileText, Layers, LayoutGrid, Plus } from 'lucide-react';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactElement } from 'react';
import { useNavigate } from 'react-router';
import './jump.css';
import { pushJumpRecent } from './recents.ts';
import { jumpEntries, prepareFileIndex, type EntryType, type JumpApp, type JumpEntry, type JumpWorkspace } from './search.ts';

export interface JumpSearchProps {
  wsId: string;
  files: readonly { path: string }[];
  apps: readonly JumpApp[];
  routePrefix: string;
  workspaces: readonly JumpWorkspace[];
  onClose(): void;
  onCreateFile?(path: string): void;
  fullScreen?: boolean;
  autoFocus?: boolean;
  focusSignal?: number;
}

// One element per kind and size, made once: a row whose kind did not change does not draw its icon again.
const icons = (size: number): Record<EntryType, ReactElement> => ({
  file: <FileText size={size} className="tq-jump-icon" aria-hidden />,
  app: <LayoutGrid size={size} className="tq-jump-icon" aria-hidden />,
  workspace: <Layers size={size} className="tq-jump-icon" aria-hidden />,
  create: <Plus size={size} className="tq-jump-icon" aria-hidden />,
});
const ICONS = icons(14);
const FULL_SCREEN_ICONS = icons(17);

/**
 * The rows drawn before the list has been laid out once: more than it shows
 * before it scrolls in a window of common height. From then on it draws the
 * rows it shows, so a key costs the same frame in a workspace of ten files
 * and in one of forty thousand.
 */
export const FIRST_ROWS = 12;
/** A row's height until one has been measured. */
const ROW_PX_GUESS = 44;

interface RowProps {
  entry: JumpEntry;
  index: number;
  on: boolean;
  fullScreen: boolean;
  onRun(e: JumpEntry): void;
  onHover(i: number): void;
}

/** Two entries that draw the same row and do the same when chosen. */
function sameEntry(a: JumpEntry, b: JumpEntry): boolean {
  return (
    a === b ||
    (a.type === b.type &&
      a.target === b.target &&
      a.label === b.label &&
      a.detail === b.detail &&
      a.wsName === b.wsName &&
      a.fromCurrent === b.fromCurrent &&
      a.recent?.wsId === b.recent?.wsId &&
      a.recent?.id === b.recent?.id)
  );
}

const sameRow = (a: RowProps, b: RowProps) => a.index === b.index && a.on === b.on && a.fullScreen === b.fullScreen && a.onRun === b.onRun && a.onHover === b.onHover && sameEntry(a.entry, b.entry);

// Each key makes new entries: a row is drawn again only when what it shows or does changed.
const JumpRow = memo(function JumpRow({ entry: e, index: i, on, fullScreen, onRun, onHover }: RowProps) {
  const right = e.type === 'workspace' ? 'Workspace' : e.fromCurrent ? null : e.wsName;
  return (
    <li role="option" aria-selected={on}>
      <button type="button" className="tq-jump-row" onClick={() => onRun(e)} onMouseEnter={() => onHover(i)}>
        {(fullScreen ? FULL_SCREEN_ICONS : ICONS)[e.type]}
        <span className="tq-jump-text">
          <span className="tq-jump-label">{e.label}</span>
          {e.detail && <span className="tq-jump-detail">{e.detail}</span>}
        </span>
        {right && <span className="tq-jump-where">{right}</span>}
      </button>
    </li>
  );
}, sameRow);

export function JumpSearch({ wsId, files, apps, routePrefix, workspaces, onClose, onCreateFile, fullScreen = false, autoFocus = true, focusSignal = 0 }: JumpSearchProps) {
  const navigate = useNavigate();
  const [input, setInput] = useState('');
  const [highlight, setHighlight] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);

  const entries = useMemo(
    () => jumpEntries({ wsId, files, apps, routePrefix, workspaces, canCreate: !!onCreateFile }, input),
    [wsId, files, apps, routePrefix, workspaces, onCreateFile, input],
  );

  useEffect(() => {
    if (autoFocus) inputRef.current?.focus();
    // Focus on mount only; later focus comes through `focusSignal`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (focusSignal) inputRef.current?.focus();
  }, [focusSignal]);
  // The file index is made in a task after the frame that shows the field, so neither opening nor the first key waits for it.
  useEffect(() => {
    let task: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => (task = setTimeout(() => prepareFileIndex(files))));
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(task);
    };
  }, [files]);

  const run = (e: JumpEntry) => {
    if (e.type === 'create') onCreateFile?.(e.target);
    else {
      if (e.recent) pushJumpRecent(e.recent.wsId, e.recent.id);
      navigate(e.target);
    }
    onClose();
  };
  // The rows take one function for all renders; it runs the latest `run`.
  const runRef = useRef(run);
  runRef.current = run;
  const onRun = useCallback((e: JumpEntry) => runRef.current(e), []);

  const onKeyDown = (ev: KeyboardEvent<HTMLInputElement>) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      onClose();
    } else if (ev.key === 'ArrowDown') {
      ev.preventDefault();
      setHighlight((h) => Math.min(h + 1, Math.max(entries.length - 1, 0)));
    } else if (ev.key === 'ArrowUp') {
      ev.preventDefault();
      setHighlight((h) => Math.max(h - 1, 0));
    } else if (ev.key === 'Enter') {
      const e = entries[highlight];
      if (e) {
        ev.preventDefault();
        run(e);
      }
    }
  };

  // Only the rows in view are laid out; one empty item stands for the rest,
  // so the list scrolls as far as if every row were there, and scrolling
  // draws the rows it reaches. Rows are kept by position: a row of the last
  // key takes the text of this key's entry at its place instead of being
  // made again, and one whose entry is the same is not drawn again.
  const listRef = useRef<HTMLUListElement>(null);
  const [view, setView] = useState({ rows: FIRST_ROWS, rowPx: ROW_PX_GUESS });
  const fit = useCallback(() => {
    const ul = listRef.current;
    const rowPx = (ul?.querySelector('[role="option"]') as HTMLElement | null)?.offsetHeight;
    // A list that is not laid out (hidden, or no layout at all) keeps what it draws.
    if (!ul || !rowPx || !ul.clientHeight) return;
    const rows = Math.ceil((ul.scrollTop + ul.clientHeight) / rowPx) + 1;
    setView((v) => (v.rows === rows && v.rowPx === rowPx ? v : { rows, rowPx }));
  }, []);
  const shown = entries.length > 0;
  useLayoutEffect(() => {
    if (!shown) return;
    window.addEventListener('resize', fit);
    return () => window.removeEventListener('resize', fit);
  }, [shown, fit]);
  // A list of a few results is only as tall as they are: measured then, it
  // would draw as few once more results came. Measured again whenever their
  // number changes, and it seldom does past the first keys.
  useLayoutEffect(() => {
    if (shown) fit();
  }, [shown, entries.length, fullScreen, fit]);
  // The highlighted row is drawn too, when the arrows have moved it past the rows in view.
  const drawn = entries.slice(0, Math.max(view.rows, highlight + 1));
  const rest = entries.length - drawn.length;
  const list = shown && (
    <ul ref={listRef} role="listbox" aria-label="Results" className={fullScreen ? 'tq-jump-list is-full' : 'tq-jump-list'} onScroll={fit}>
      {drawn.map((e, i) => (
        <JumpRow key={i} entry={e} index={i} on={i === highlight} fullScreen={fullScreen} onRun={onRun} onHover={setHighlight} />
      ))}
      {rest > 0 && <li role="presentation" aria-hidden style={{ height: rest * view.rowPx }} />}
    </ul>
  );

  const field = (
    <input
      ref={inputRef}
      type="text"
      value={input}
      placeholder="Search this workspace, or type to create..."
      aria-label="Jump to"
      onChange={(e) => {
        setInput(e.currentTarget.value);
        setHighlight(0);
      }}
      onKeyDown={onKeyDown}
      style={{
        width: '100%',
        boxSizing: 'border-box',
        padding: fullScreen ? '12px 14px' : '10px 12px',
        border: 'none',
        borderBottom: '1px solid var(--tq-divider)',
        background: 'transparent',
        color: 'var(--tq-fg)',
        font: 'var(--tq-fz-ui) var(--tq-sans)',
        outline: 'none',
      }}
    />
  );
  const empty = input.trim() !== '' && entries.length === 0 && (
    <p style={{ margin: 0, padding: '12px 14px', color: 'var(--tq-fg-3)', font: 'var(--tq-fz-ui) var(--tq-sans)' }}>No results for “{input}”</p>
  );

  if (fullScreen) {
    return (
      <div
        role="dialog"
        aria-label="Jump to"
        style={{
          position: 'fixed',
          inset: 0,
          display: 'flex',
          flexDirection: 'column',
          background: 'var(--tq-bg)',
          paddingTop: 'env(safe-area-inset-top)',
          paddingLeft: 'env(safe-area-inset-left)',
          paddingRight: 'env(safe-area-inset-right)',
          zIndex: 50,
        }}
      >
        {field}
        {list}
        {empty}
      </div>
    );
  }
  return (
    <div
      role="dialog"
      aria-label="Jump to"
      data-testid="jump-backdrop"
      onClick={onClose}
      style={{ position: 'fixed', inset: 0, background: '#0006', display: 'flex', alignItems: 'flex-start', justifyContent: 'center', paddingTop: '15vh', zIndex: 50 }}
    >
      <div
        onClick={(e) => e.stopPropagation()}
        style={{ width: 'min(560px, 92vw)', background: 'var(--tq-bg-elev)', borderRadius: 'var(--tq-r-3)', boxShadow: 'var(--tq-shadow-2)', overflow: 'hidden' }}
      >
        {field}
        {list}
        {empty}
      </div>
    </div>
  );
}
