// The editor of the person's own theme: one row per palette token for the mode
// being edited, plus copy and import of the whole definition as JSON. Every
// edit is applied at once; the theme state debounces the account update.

import { useEffect, useRef, useState } from 'react';
import { Button } from '../shell/components/Button';
import { PALETTE_TOKENS, type ThemeDefinition, type ThemeMode } from './tokens';

export const NOT_A_THEME = 'That doesn’t look like a theme. Paste the JSON from Copy theme.';
const HEX6 = /^#[0-9a-fA-F]{6}$/;

/** A value the colour picker accepts (#rrggbb), resolved by the page's own colour parser. */
export function pickerValue(value: string, doc: Document | null = typeof document === 'undefined' ? null : document): string {
  if (!value) return '#000000';
  if (HEX6.test(value)) return value;
  if (!doc || !doc.body) return '#000000';
  const probe = doc.createElement('span');
  probe.style.display = 'none';
  probe.style.color = value;
  doc.body.appendChild(probe);
  const computed = doc.defaultView?.getComputedStyle(probe).color ?? '';
  probe.remove();
  const nums = computed.match(/-?\d+(\.\d+)?/g);
  if (!nums || nums.length < 3) return '#000000';
  return '#' + nums.slice(0, 3).map((n) => Math.max(0, Math.min(255, Math.round(Number(n)))).toString(16).padStart(2, '0')).join('');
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
  base,
  onApply,
}: {
  mode: ThemeMode;
  base: ThemeDefinition;
  onApply: (def: ThemeDefinition) => void;
}) {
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
