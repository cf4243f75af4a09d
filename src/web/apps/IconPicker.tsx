// Choosing an app's icon: a glyph of the catalog or a pasted one-colour SVG
// mark, and its colour. What is stored for a custom mark is the sanitiser's
// output, never the pasted text.

import { useEffect, useMemo, useRef, useState } from 'react';
import { APP_COLORS, APP_COLOR_NAMES } from '../../shared/app-scope.ts';
import { sanitizeSvg } from '../shell/components/sanitize-svg';
import { AppIcon } from './AppIcon';
import { ICON_CATALOG, ICON_CATEGORIES, searchIcons, type IconCategory } from './icon-catalog.ts';

export type IconSpec = { kind: 'lucide'; value: string } | { kind: 'svg'; value: string } | { kind: 'asset'; hash: string } | null;

export interface IconPickerProps {
  icon: unknown;
  seed?: string | null;
  name: string;
  color?: string | null;
  onChange(icon: IconSpec): void;
  onColorChange(color: string | null): void;
}

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);
const kindOf = (icon: unknown) => (icon && typeof icon === 'object' ? (icon as { kind?: unknown }).kind : undefined);
const valueOf = (icon: unknown) => (icon && typeof icon === 'object' ? (icon as { value?: unknown }).value : undefined);

export function IconPicker({ icon, seed, name, color, onChange, onColorChange }: IconPickerProps) {
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState<'glyphs' | 'svg'>('glyphs');
  const [query, setQuery] = useState('');
  const [category, setCategory] = useState<IconCategory | 'all'>('all');
  const [svgText, setSvgText] = useState('');
  const root = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const currentColor = typeof color === 'string' && Object.prototype.hasOwnProperty.call(APP_COLORS, color) ? color : null;
  const currentGlyph = kindOf(icon) === 'lucide' ? valueOf(icon) : undefined;

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  useEffect(() => {
    if (open && mode === 'glyphs') search.current?.focus();
  }, [open, mode]);

  const toggle = () => {
    if (!open) setSvgText(kindOf(icon) === 'svg' && typeof valueOf(icon) === 'string' ? (valueOf(icon) as string) : '');
    setOpen((o) => !o);
  };

  const matches = useMemo(() => searchIcons(query, category), [query, category]);
  const trimmed = svgText.trim();
  const admitted = trimmed ? sanitizeSvg(trimmed) : null;

  return (
    <div ref={root} className="tq-icon-picker" style={{ position: 'relative', display: 'inline-block' }}>
      <button type="button" title="Change icon" aria-expanded={open} aria-haspopup="dialog" onClick={toggle} className="tq-icon-picker-trigger" style={{ display: 'inline-flex', alignItems: 'center', gap: 8, background: 'none', border: '1px solid var(--tq-border)', borderRadius: 8, padding: 4, paddingRight: 10, cursor: 'pointer', color: 'var(--tq-fg)', font: 'var(--tq-fz-ui) var(--tq-sans)' }}>
        <AppIcon icon={icon} name={name} seed={seed} color={currentColor} size={40} />
        Change
      </button>
      {open && (
        <div role="dialog" aria-label="Change icon" className="tq-icon-picker-panel" style={{ position: 'absolute', zIndex: 40, top: '100%', left: 0, marginTop: 6, width: 320, padding: 10, background: 'var(--tq-bg)', border: '1px solid var(--tq-border)', borderRadius: 10, boxShadow: 'var(--tq-shadow-2, 0 8px 24px rgba(0,0,0,.18))', font: 'var(--tq-fz-ui) var(--tq-sans)' }}>
          {mode === 'glyphs' ? (
            <>
              <div style={{ display: 'flex', flexWrap: 'wrap', gap: 4, marginBottom: 8 }}>
                <button type="button" title="Auto (from name)" aria-pressed={currentColor === null} onClick={() => onColorChange(null)} style={swatch(currentColor === null, 'var(--tq-bg-2, transparent)')}>
                  A
                </button>
                {APP_COLOR_NAMES.map((c) => (
                  <button key={c} type="button" title={c} aria-pressed={currentColor === c} onClick={() => onColorChange(c)} style={swatch(currentColor === c, `hsl(${APP_COLORS[c]} var(--app-tint-s) var(--app-tint-glyph-l))`)} />
                ))}
              </div>
              <input ref={search} type="search" value={query} onChange={(e) => setQuery(e.target.value)} placeholder={`Search ${ICON_CATALOG.length} icons`} style={{ width: '100%', boxSizing: 'border-box', padding: '4px 8px', marginBottom: 6 }} />
              <div style={{ display: 'flex', flexWrap: 'wrap', gap: 4, marginBottom: 6 }}>
                {(['all', ...ICON_CATEGORIES] as const).map((c) => (
                  <button key={c} type="button" aria-pressed={category === c} onClick={() => setCategory(c)} style={chip(category === c)}>
                    {capital(c)}
                  </button>
                ))}
              </div>
              {matches.length === 0 ? (
                <p style={{ color: 'var(--tq-fg-3)', margin: '12px 0' }}>No icons match your search.</p>
              ) : (
                <div className="tq-icon-grid" style={{ display: 'grid', gridTemplateColumns: 'repeat(6, 1fr)', gap: 4, maxHeight: '12rem', overflowY: 'auto' }}>
                  {matches.map((e) => (
                    <button
                      key={e.name}
                      type="button"
                      title={e.label}
                      data-icon-name={e.name}
                      aria-pressed={currentGlyph === e.name}
                      onClick={() => {
                        onChange({ kind: 'lucide', value: e.name });
                        setOpen(false);
                      }}
                      style={{ display: 'flex', justifyContent: 'center', padding: 3, border: currentGlyph === e.name ? '2px solid var(--tq-accent)' : '2px solid transparent', borderRadius: 8, background: 'none', cursor: 'pointer' }}
                    >
                      <AppIcon icon={{ kind: 'lucide', value: e.name }} name={name} seed={seed} color={currentColor} size={30} />
                    </button>
                  ))}
                </div>
              )}
              <div style={{ display: 'flex', justifyContent: 'space-between', marginTop: 8, font: 'var(--tq-fz-meta) var(--tq-sans)' }}>
                <button type="button" onClick={() => setMode('svg')} style={linkButton}>
                  Paste custom SVG…
                </button>
                {kindOf(icon) === 'svg' && <span style={{ color: 'var(--tq-fg-3)' }}>custom SVG in use</span>}
              </div>
            </>
          ) : (
            <>
              <textarea value={svgText} spellCheck={false} onChange={(e) => setSvgText(e.target.value)} placeholder="Paste an <svg>…</svg>" rows={6} style={{ width: '100%', boxSizing: 'border-box', font: 'var(--tq-fz-meta) var(--tq-mono)' }} />
              <div style={{ display: 'flex', alignItems: 'center', gap: 10, margin: '8px 0' }}>
                <AppIcon icon={admitted ? { kind: 'svg', value: admitted } : null} name={name} seed={seed} color={currentColor} size={40} />
                <span style={{ color: trimmed && !admitted ? 'var(--tq-err)' : 'var(--tq-fg-3)', font: 'var(--tq-fz-meta) var(--tq-sans)' }}>
                  {trimmed && !admitted ? "That SVG can't be used (scripts, external refs, or handlers aren't allowed)." : 'Tinted to the app color. One color; simple line or solid shapes work best.'}
                </span>
              </div>
              <div style={{ display: 'flex', justifyContent: 'space-between' }}>
                <button type="button" onClick={() => setMode('glyphs')} style={linkButton}>
                  ← Icons
                </button>
                <button
                  type="button"
                  className="tq-btn tq-btn-primary tq-btn-sm"
                  disabled={!admitted}
                  onClick={() => {
                    if (!admitted) return;
                    onChange({ kind: 'svg', value: admitted });
                    setMode('glyphs');
                    setOpen(false);
                  }}
                >
                  Use SVG
                </button>
              </div>
            </>
          )}
        </div>
      )}
    </div>
  );
}

const swatch = (marked: boolean, fill: string) => ({
  width: 20,
  height: 20,
  borderRadius: '50%',
  background: fill,
  border: marked ? '2px solid var(--tq-fg)' : '1px solid var(--tq-border)',
  font: '600 10px var(--tq-sans)',
  color: 'var(--tq-fg)',
  cursor: 'pointer',
  padding: 0,
});

const chip = (selected: boolean) => ({
  padding: '1px 8px',
  borderRadius: 999,
  border: '1px solid var(--tq-border)',
  background: selected ? 'var(--tq-accent-soft)' : 'none',
  color: 'var(--tq-fg)',
  font: 'var(--tq-fz-meta) var(--tq-sans)',
  cursor: 'pointer',
});

const linkButton = { background: 'none', border: 'none', padding: 0, color: 'var(--tq-accent)', cursor: 'pointer', font: 'inherit' } as const;
