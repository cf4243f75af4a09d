// What the program is, its version and links, and the update controls. The
// updater state belongs to the shell; this tab only asks it to check again
// each time it opens, so a person who comes to look sees a fresh answer.

import { useEffect, type CSSProperties } from 'react';
import { Check, Download, Loader2, RefreshCw } from 'lucide-react';
import appConfig from '../../../../desktop/config/app.json';
import { PRODUCTION_ORIGIN } from '../../auth/desktop-session.ts';
import { useUpdater, type UpdaterState } from '../../lib/updater.tsx';
import { Button } from '../../shell/components/Button.tsx';
import { openExternal } from '../../shell/components/open-external.ts';
import { Field, SectionTitle } from '../FieldLabel.tsx';

export const APP_VERSION: string = (appConfig as { version: string }).version;
export const WEBSITE_URL = PRODUCTION_ORIGIN;

const mono: CSSProperties = { fontFamily: 'var(--tq-mono)' };
const spin: CSSProperties = { animation: 'tq-spin 1s linear infinite' };

export function UpdateControls({ updater }: { updater: UpdaterState }) {
  const { status, info, error } = updater;
  switch (status) {
    case 'checking':
      return (
        <p className="tq-update" style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
          <Loader2 size={14} aria-hidden="true" style={spin} /> Checking for updates...
        </p>
      );
    case 'idle':
      return (
        <p className="tq-update" style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
          <Check size={14} aria-hidden="true" style={{ color: 'var(--tq-ok)' }} /> You’re up to date
          <Button size="sm" variant="secondary" title="Check again" aria-label="Check again" onClick={() => void updater.checkForUpdate()}>
            <RefreshCw size={12} aria-hidden="true" />
          </Button>
        </p>
      );
    case 'available':
      return (
        <div className="tq-update">
          <p>
            Version <span style={mono}>{info?.version ?? ''}</span> is available.
          </p>
          {info?.body ? (
            <div className="tq-release-notes" style={{ whiteSpace: 'pre-wrap', border: '1px solid var(--tq-border)', borderRadius: 6, padding: 10, margin: '8px 0' }}>
              {info.body}
            </div>
          ) : null}
          <Button size="sm" onClick={() => void updater.downloadAndInstall()}>
            <Download size={14} aria-hidden="true" /> Download and install
          </Button>
        </div>
      );
    case 'downloading':
      return (
        <p className="tq-update" style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
          <Loader2 size={14} aria-hidden="true" style={spin} /> Downloading update...
        </p>
      );
    case 'ready':
      return (
        <div className="tq-update">
          <p style={{ color: 'var(--tq-ok)' }}>Update installed. Restart to apply.</p>
          <Button size="sm" onClick={() => void updater.relaunch()}>
            Restart now
          </Button>
        </div>
      );
    case 'error':
      return (
        <div className="tq-update">
          <p style={{ color: 'var(--tq-err)' }}>{error}</p>
          <Button size="sm" variant="secondary" onClick={() => void updater.checkForUpdate()}>
            Try again
          </Button>
        </div>
      );
  }
}

export function AboutTab({ updater: given, open = (url: string) => void openExternal(url) }: { updater?: UpdaterState | null; open?: (url: string) => void }) {
  const context = useUpdater();
  const updater = given === undefined ? context : given;
  const check = updater?.checkForUpdate;
  // Once per opening of the tab: the function itself is stable across renders.
  useEffect(() => {
    void check?.();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  }, []);
  return (
    <div>
      <SectionTitle>About</SectionTitle>
      <Field label="Application">
        <div style={{ fontWeight: 600 }}>Tovrin</div>
        <p>
          Workspaces of plaintext files, synced and alive, with apps that run directly on your own files. Local-first and end-to-end encrypted. Your files stay
          yours.
        </p>
      </Field>
      <Field label="Version">
        <span style={mono}>{APP_VERSION}</span>
      </Field>
      <Field label="Links">
        <div style={{ display: 'flex', gap: 8 }}>
          <Button size="sm" variant="secondary" onClick={() => open(WEBSITE_URL)}>
            Website ↗
          </Button>
          <Button size="sm" variant="secondary" onClick={() => open(WEBSITE_URL + '/terms')}>
            Terms ↗
          </Button>
          <Button size="sm" variant="secondary" onClick={() => open(WEBSITE_URL + '/privacy')}>
            Privacy ↗
          </Button>
        </div>
      </Field>
      <Field label="Updates">{updater ? <UpdateControls updater={updater} /> : null}</Field>
    </div>
  );
}
