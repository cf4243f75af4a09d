// The editor of the person's own theme: one row per palette token for the mode
// being edited, plus copy and import of the whole definition as JSON. Every
// edit is applied at once; the theme state debounces the account update.

import { useEffect, useRef, useState } from 'react';
import { Button } from '../shell/components/Button';
import { PALETTE_TOKENS, type ThemeDefinition, type ThemeMode } from './tokens';

export const NOT_A_THEME = 'That doesn’t look like a theme. Paste the JSON from Copy theme.';
const HEX6 = /^#[0-9a-fA-F]{6}$/;

const hex2 = (n: number) => Math.max(0, Math.min(255, Math.round(n))).toString(16).padStart(2, '0');

/**
 * A value the colour picker accepts (#rrggbb). The page's colour parser
 * resolves it: a computed rgb() or rgba() colour gives its numbers exactly,
 * but a computed colour keeps its own space (WebKit answers
 * "oklch(0.62 0.13 152)" for an oklch token), and those numbers are not red,
 * green and blue; such a colour is painted as one pixel, which is always
 * sRGB. Without either the picker shows black.
 */
export function pickerValue(value: string, doc: Document | null = typeof document === 'undefined' ? null : document): string {
  if (!value) return '#000000';
  if (HEX6.test(value)) return value;
  if (!doc) return '#000000';
  let computed = '';
  if (doc.body) {
    const probe = doc.createElement('span');
    probe.style.display = 'none';
    probe.style.color = value;
    doc.body.appendChild(probe);
    computed = doc.defaultView?.getComputedStyle(probe).color ?? '';
    probe.remove();
  }
  const rgb = /^rgba?\(\s*(-?[\d.]+)[\s,]+(-?[\d.]+)[\s,]+(-?[\d.]+)/.exec(computed);
  if (rgb) return '#' + [rgb[1], rgb[2], rgb[3]].map((n) => hex2(Number(n))).join('');
  return paintedColor(value, doc) ?? '#000000';
}

function paintedColor(value: string, doc: Document): string | null {
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    const canvas = doc.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    ctx = canvas.getContext('2d', { willReadFrequently: true });
  } catch {
    return null;
  }
  if (!ctx) return null;
  // A value the parser does not take leaves the fill at black.
  ctx.fillStyle = '#000000';
  ctx.fillStyle = value;
  ctx.fillRect(0, 0, 1, 1);
  const [r, g, b] = ctx.getImageData(0, 0, 1, 1).data;
  return '#' + hex2(r) + hex2(g) + hex2(b);
}

export function parseThemeJson(text: string): ThemeDefinition | null {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) && v.light && v.dark ? (v as ThemeDefinition) : null;
  } catch {
    return null;
  }
}

export function CustomThemeEditor({
  mode,
  baseDef,
  onApply,
}: {
  mode: ThemeMode;
  /** The definition edits start from: the custom theme, or the named theme in use. */
  baseDef: ThemeDefinition;
  onApply: (def: ThemeDefinition) => void;
}) {
  const base = baseDef;
  const [copied, setCopied] = useState(false);
  const [importOpen, setImportOpen] = useState(false);
  const [importText, setImportText] = useState('');
  const [importError, setImportError] = useState('');
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (copyTimer.current) clearTimeout(copyTimer.current);
  }, []);

  const edit = (token: string, value: string) => {
    const copy = JSON.parse(JSON.stringify(base)) as ThemeDefinition;
    copy[mode] = { ...(copy[mode] ?? {}), [token]: value };
    onApply(copy);
  };

  const copyTheme = async () => {
    try {
      await navigator.clipboard.writeText(JSON.stringify(base, null, 2));
    } catch {
      /* clipboard refused: nothing to tell */
    }
    setCopied(true);
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(false), 1500);
  };

  const applyImport = () => {
    const def = parseThemeJson(importText);
    if (!def) {
      setImportError(NOT_A_THEME);
      return;
    }
    onApply(def);
    setImportText('');
    setImportError('');
    setImportOpen(false);
  };

  return (
    <div className="tq-theme-editor">
      <div className="tq-theme-editor-head">
        <h3>Customize</h3>
        <span className="tq-muted">Editing {mode}</span>
      </div>
      <p className="tq-muted">
        Adjust the active theme’s colors; edits save as your Custom theme, synced to your account. Switch Light/Dark
        above to tune the other mode.
      </p>
      <div className="tq-theme-rows">
        {PALETTE_TOKENS.map(({ token, label }) => {
          const value = base[mode]?.[token] ?? '';
          return (
            <div className="tq-theme-row" key={token}>
              <label className="tq-theme-swatch" style={{ background: value || 'transparent' }}>
                <input
                  type="color"
                  aria-label={label}
                  value={pickerValue(value)}
                  onChange={(e) => edit(token, e.target.value)}
                />
              </label>
              <span className="tq-theme-label" title={`${label} (${token})`}>
                {label}
              </span>
              <input
                className="tq-theme-value"
                type="text"
                value={value}
                spellCheck={false}
                onChange={(e) => edit(token, e.target.value)}
              />
            </div>
          );
        })}
      </div>
      <div className="tq-theme-actions">
        <Button variant="secondary" size="sm" onClick={copyTheme}>
          {copied ? 'Copied' : 'Copy theme'}
        </Button>
        <Button variant="secondary" size="sm" onClick={() => setImportOpen((o) => !o)}>
          Import JSON
        </Button>
      </div>
      {importOpen && (
        <div className="tq-theme-import">
          <textarea
            value={importText}
            placeholder={'Paste a theme JSON ({ "light": { … }, "dark": { … } })'}
            onChange={(e) => setImportText(e.target.value)}
            rows={6}
          />
          {importError && <p className="tq-error">{importError}</p>}
          <div className="tq-theme-actions">
            <Button size="sm" disabled={importText.trim() === ''} onClick={applyImport}>
              Apply
            </Button>
            <Button variant="secondary" size="sm" onClick={() => setImportOpen(false)}>
              Cancel
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
