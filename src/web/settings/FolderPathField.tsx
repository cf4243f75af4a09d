// Picks a folder with the system's dialog and saves it only when the person
// confirms, so an accidental pick never moves where files are mirrored.

import { useState } from 'react';
import { Button } from '../shell/components/Button.tsx';
import { Note } from './FieldLabel.tsx';
import { useSettingsServices } from './services.tsx';

export interface FolderPathFieldProps {
  value: string;
  onSave: (folder: string) => Promise<unknown> | unknown;
  note?: string;
}

const pathStyle = {
  fontFamily: 'var(--tq-mono)',
  fontSize: 'var(--tq-fz-mono)',
  overflow: 'hidden',
  textOverflow: 'ellipsis',
  whiteSpace: 'nowrap' as const,
  minWidth: 0,
};

export function FolderPathField({ value, onSave, note }: FolderPathFieldProps) {
  const { chooseFolder } = useSettingsServices();
  const [chosen, setChosen] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const pick = async () => {
    if (opening || saving) return;
    setOpening(true);
    try {
      const folder = await chooseFolder(value);
      // The folder already in use is no change: the field stays as it was.
      if (folder && folder !== value) {
        setChosen(folder);
        setError(null);
      }
    } catch {
      /* a dialog that fails to open leaves the field as it was */
    } finally {
      setOpening(false);
    }
  };

  const save = async () => {
    if (chosen === null || saving) return;
    setSaving(true);
    setError(null);
    try {
      await onSave(chosen);
      setChosen(null);
    } catch (err) {
      // Kept in editing with the choice, so Save can be pressed again or another folder chosen.
      setError(err instanceof Error && err.message ? err.message : 'The folder could not be saved.');
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="tq-folder-field">
      {chosen === null ? (
        <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
          <span style={pathStyle} title={value} data-testid="folder-value">
            {value}
          </span>
          <button type="button" className="tq-link-btn" style={{ textDecoration: 'underline' }} disabled={opening} onClick={() => void pick()}>
            {opening ? 'Opening…' : 'Change'}
          </button>
        </div>
      ) : (
        <div>
          <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
            <span style={pathStyle} title={chosen} data-testid="folder-chosen">
              {chosen}
            </span>
            <button type="button" className="tq-link-btn" disabled={opening} onClick={() => void pick()}>
              {opening ? 'Opening…' : 'Choose a different folder'}
            </button>
          </div>
          <div style={{ display: 'flex', gap: 8, marginTop: 8 }}>
            <Button size="sm" disabled={saving} onClick={() => void save()}>
              {saving ? 'Saving...' : 'Save'}
            </Button>
            <Button
              size="sm"
              variant="secondary"
              onClick={() => {
                setChosen(null);
                setError(null);
              }}
            >
              Cancel
            </Button>
          </div>
          {error ? (
            <p className="tq-field-error" role="alert" style={{ color: 'var(--tq-err)', margin: '6px 0 0' }}>
              {error}
            </p>
          ) : null}
        </div>
      )}
      {note ? <Note>{note}</Note> : null}
    </div>
  );
}
