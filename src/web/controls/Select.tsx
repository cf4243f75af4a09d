// The client's drop-down choice: a button showing the chosen option and a
// floating list. The list is fixed-positioned from the button's rectangle and
// drawn in the page body, so it escapes scrolling containers and clipped
// panes; since that rectangle goes stale on any scroll or resize, the list
// closes then instead of drifting away from its button.

import { Fragment, useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { Check, ChevronDown } from 'lucide-react';

export interface SelectOption<T> {
  value: T;
  label: string;
  group?: string;
  disabled?: boolean;
}

export interface SelectClasses {
  trigger?: string;
  listbox?: string;
  option?: string;
  optionSelected?: string;
  optionHover?: string;
}

export interface SelectProps<T> {
  value: T;
  options: readonly SelectOption<T>[];
  onChange: (value: T) => void;
  disabled?: boolean;
  id?: string;
  ariaLabel?: string;
  size?: 'md' | 'sm';
  className?: string;
  classes?: SelectClasses;
}

/** Group headings to draw before each option: a heading wherever the group changes to a set one. */
export function groupHeadings(options: readonly { group?: string }[]): (string | null)[] {
  let previous: string | undefined;
  return options.map((o) => {
    const heading = o.group && o.group !== previous ? o.group : null;
    previous = o.group;
    return heading;
  });
}

/** The enabled option after (or before) `from`, wrapping; the first enabled one when `from` is on none. */
export function nextEnabled(options: readonly { disabled?: boolean }[], from: number, step: 1 | -1): number {
  const n = options.length;
  if (n === 0) return -1;
  if (from < 0 || from >= n || options[from].disabled) return options.findIndex((o) => !o.disabled);
  for (let i = 1; i <= n; i++) {
    const j = (((from + step * i) % n) + n) % n;
    if (!options[j].disabled) return j;
  }
  return -1;
}

const MAX_LIST_HEIGHT = 320;

export function Select<T>({
  value,
  options,
  onChange,
  disabled = false,
  id,
  ariaLabel,
  size = 'md',
  className,
  classes = {},
}: SelectProps<T>) {
  const [open, setOpen] = useState(false);
  const [rect, setRect] = useState<DOMRect | null>(null);
  const [hover, setHover] = useState(-1);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const optionRefs = useRef<(HTMLButtonElement | null)[]>([]);

  const selectedIndex = options.findIndex((o) => o.value === value);
  const current = selectedIndex >= 0 ? options[selectedIndex] : null;

  const openList = () => {
    if (disabled || !button.current) return;
    setRect(button.current.getBoundingClientRect());
    setOpen(true);
  };
  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  }, []);

  // Focus follows the current value each time the list opens or its contents change.
  // A disabled option (a placeholder such as "Which app…") cannot hold the
  // focus, and the keys would then never reach the list: the first enabled
  // option takes it instead.
  useLayoutEffect(() => {
    if (!open) return;
    const target = selectedIndex >= 0 && !options[selectedIndex].disabled ? selectedIndex : nextEnabled(options, -1, 1);
    optionRefs.current[target]?.focus();
  }, [open, options, value, selectedIndex]);

  useEffect(() => {
    if (!open) return;
    const onScroll = (e: Event) => {
      if (list.current && e.target instanceof Node && list.current.contains(e.target)) return;
      close(false);
    };
    const onResize = () => close(false);
    window.addEventListener('scroll', onScroll, true);
    window.addEventListener('resize', onResize);
    return () => {
      window.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('resize', onResize);
    };
  }, [open, close]);

  const onButtonKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (open) return;
    if (e.key === 'ArrowDown' || e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      openList();
    }
  };

  const onListKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close(true);
      return;
    }
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const focused = optionRefs.current.findIndex((el) => el === document.activeElement);
    const next = nextEnabled(options, focused, e.key === 'ArrowDown' ? 1 : -1);
    if (next >= 0) optionRefs.current[next]?.focus();
  };

  const choose = (o: SelectOption<T>) => {
    if (o.disabled) return;
    onChange(o.value);
    close(true);
  };

  const small = size === 'sm';
  const fontSize = small ? 'var(--tq-fz-meta)' : 'var(--tq-fz-ui)';
  const triggerStyle: CSSProperties = {
    display: 'inline-flex',
    alignItems: 'center',
    gap: 6,
    maxWidth: '100%',
    padding: small ? '2px 6px' : '5px 10px',
    fontSize,
    cursor: disabled ? 'default' : 'pointer',
  };
  const listStyle: CSSProperties | undefined = rect
    ? {
        position: 'fixed',
        left: rect.left,
        top: rect.bottom + 4,
        minWidth: rect.width,
        maxHeight: `min(${MAX_LIST_HEIGHT}px, 60vh)`,
        overflowY: 'auto',
        zIndex: 1001,
        background: 'var(--tq-bg-elev)',
        border: '1px solid var(--tq-border)',
        borderRadius: 'var(--tq-radius, 6px)',
        boxShadow: '0 6px 24px rgba(0,0,0,0.18)',
        padding: 4,
      }
    : undefined;
  // While open, the button sits above the click-away layer so a click on it closes the list.
  const raised: CSSProperties = { position: 'relative', zIndex: 1001 };
  const headings = groupHeadings(options);
  optionRefs.current.length = options.length;

  return (
    <>
      <button
        ref={button}
        type="button"
        id={id}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={ariaLabel}
        disabled={disabled}
        className={['tq-select', small ? 'tq-select-sm' : 'tq-select-md', classes.trigger, className].filter(Boolean).join(' ')}
        style={{ ...(classes.trigger ? {} : triggerStyle), ...(open ? raised : {}) }}
        onClick={() => (open ? close(true) : openList())}
        onKeyDown={onButtonKey}
      >
        <span className="tq-select-label" style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
          {current ? current.label : ''}
        </span>
        <ChevronDown size={small ? 12 : 14} aria-hidden="true" />
      </button>
      {open && typeof document !== 'undefined'
        ? createPortal(
        <>
          <div className="tq-select-layer" data-testid="select-layer" style={{ position: 'fixed', inset: 0, zIndex: 1000 }} onMouseDown={() => close(false)} />
          <div ref={list} role="listbox" className={classes.listbox} style={classes.listbox ? { position: 'fixed', left: rect?.left, top: (rect?.bottom ?? 0) + 4, minWidth: rect?.width } : listStyle} onKeyDown={onListKey}>
            {options.map((o, i) => {
              const selected = i === selectedIndex;
              const cls = [classes.option, selected ? classes.optionSelected : null, hover === i ? classes.optionHover : null].filter(Boolean).join(' ');
              return (
                <Fragment key={i}>
                  {headings[i] !== null ? (
                    <div className="tq-select-group" role="presentation" style={{ fontSize: 'var(--tq-fz-meta)', color: 'var(--tq-fg-3)', padding: '6px 8px 2px' }}>
                      {headings[i]}
                    </div>
                  ) : null}
                  <button
                    ref={(el) => {
                      optionRefs.current[i] = el;
                    }}
                    type="button"
                    role="option"
                    aria-selected={selected}
                    disabled={o.disabled}
                    className={cls || undefined}
                    style={
                      classes.option
                        ? undefined
                        : {
                            display: 'flex',
                            alignItems: 'center',
                            gap: 8,
                            width: '100%',
                            textAlign: 'left',
                            border: 'none',
                            borderRadius: 4,
                            padding: small ? '3px 8px' : '6px 8px',
                            fontSize,
                            background: hover === i ? 'var(--tq-bg-sub)' : 'transparent',
                            color: o.disabled ? 'var(--tq-fg-3)' : 'var(--tq-fg)',
                            cursor: o.disabled ? 'default' : 'pointer',
                          }
                    }
                    onMouseEnter={() => setHover(i)}
                    onMouseLeave={() => setHover((h) => (h === i ? -1 : h))}
                    onClick={() => choose(o)}
                  >
                    <span style={{ flex: 1, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{o.label}</span>
                    {selected ? <Check size={small ? 12 : 14} aria-hidden="true" /> : null}
                  </button>
                </Fragment>
              );
            })}
          </div>
        </>,
            // In the body, so no transformed or clipping ancestor moves the fixed list away from its button.
            document.body,
          )
        : null}
    </>
  );
}
