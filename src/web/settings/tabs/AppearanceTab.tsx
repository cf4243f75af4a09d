// Light or dark, and the colour theme. A custom theme exists only as the
// person's own colours, so switching away from it asks first: it is thrown
// away, not kept aside.

import type { CSSProperties } from 'react';
import { Moon, Sun } from 'lucide-react';
import { useAuth } from '../../auth/auth-context.tsx';
import { useTheme, type ThemePrefs } from '../../theme/theme.ts';
import { CUSTOM_THEME_NAME, THEMES, type ThemeDefinition, type ThemeMode } from '../../theme/tokens.ts';
import { CustomThemeEditor } from '../../theme/CustomThemeEditor.tsx';
import { Field, SectionTitle } from '../FieldLabel.tsx';
import { useConfirm } from '../../shell/components/use-confirm.tsx';

const SWATCHES = ['--tq-bg', '--tq-bg-sub', '--tq-fg', '--tq-accent', '--tq-bg-deep'] as const;

function ThemeTile({ name, def, mode, current, onPick }: { name: string; def: ThemeDefinition; mode: ThemeMode; current: boolean; onPick: () => void }) {
  const vars = def[mode] ?? {};
  const style: CSSProperties = {
    background: vars['--tq-bg-elev'] ?? vars['--tq-bg'],
    color: vars['--tq-fg'],
    border: '1px solid var(--tq-border)',
    borderRadius: 8,
    padding: 10,
    textAlign: 'left',
    cursor: 'pointer',
    boxShadow: current ? '0 0 0 2px var(--tq-accent)' : undefined,
  };
  return (
    <button type="button" className="tq-theme-tile" data-theme-name={name} aria-pressed={current} style={style} onClick={onPick}>
      <span style={{ display: 'flex', gap: 4, marginBottom: 6 }}>
        {SWATCHES.map((t) => (
          <span key={t} style={{ width: 14, height: 14, borderRadius: 7, background: vars[t], border: `1px solid ${vars['--tq-border'] ?? 'transparent'}` }} />
        ))}
      </span>
      <span>{name}</span>
    </button>
  );
}

export function AppearanceTab() {
  const { user } = useAuth();
  const theme = useTheme((user?.preferences as ThemePrefs | null | undefined) ?? null);
  const { confirm, confirmDialog } = useConfirm();
  const isCustom = theme.colorTheme === CUSTOM_THEME_NAME;

  const pickNamed = async (name: string) => {
    if (isCustom) {
      const ok = await confirm({
        title: 'Discard custom theme?',
        body: `Switching to ${name} will discard your custom colors. You can’t undo this.`,
        confirmLabel: 'Discard & switch',
        tone: 'danger',
      });
      if (!ok) return;
      theme.clearCustomTheme();
    }
    theme.setColorTheme(name);
  };

  const baseDef = isCustom ? theme.customTheme : (THEMES[theme.colorTheme] ?? null);
  const modeTile = (mode: ThemeMode, label: string, Icon: typeof Sun) => {
    const current = theme.mode === mode;
    return (
      <button
        type="button"
        className="tq-mode-tile"
        aria-pressed={current}
        onClick={() => {
          if (!current) theme.toggleMode();
        }}
        style={{
          display: 'inline-flex',
          alignItems: 'center',
          gap: 8,
          padding: '10px 16px',
          borderRadius: 8,
          border: '1px solid var(--tq-border)',
          background: current ? 'var(--tq-accent-soft)' : 'transparent',
          boxShadow: current ? '0 0 0 2px var(--tq-accent)' : undefined,
          cursor: 'pointer',
          color: 'var(--tq-fg)',
        }}
      >
        <Icon size={16} aria-hidden="true" /> {label}
      </button>
    );
  };

  return (
    <div>
      <SectionTitle>Appearance</SectionTitle>
      <Field label="Mode">
        <div style={{ display: 'flex', gap: 10 }}>
          {modeTile('light', 'Light', Sun)}
          {modeTile('dark', 'Dark', Moon)}
        </div>
      </Field>
      <Field label="Color Theme">
        <div style={{ display: 'grid', gridTemplateColumns: 'repeat(3, minmax(0, 1fr))', gap: 10 }}>
          {Object.entries(THEMES).map(([name, def]) => (
            <ThemeTile key={name} name={name} def={def} mode={theme.mode} current={theme.colorTheme === name} onPick={() => void pickNamed(name)} />
          ))}
          {theme.customTheme ? (
            <ThemeTile name={CUSTOM_THEME_NAME} def={theme.customTheme} mode={theme.mode} current={isCustom} onPick={() => theme.setColorTheme(CUSTOM_THEME_NAME)} />
          ) : null}
        </div>
        {baseDef ? <CustomThemeEditor mode={theme.mode} baseDef={baseDef} onApply={theme.setCustomTheme} /> : null}
      </Field>
      {confirmDialog}
    </div>
  );
}
