// Shown in place of an app's frame while its selected version has no files:
// the app exists (name, folder, record) but there is nothing to run yet.

import { useEffect, useRef, useState } from 'react';
import { systemClipboard } from '../lib/clipboard.ts';
import { Link } from 'react-router';
import { Check, Copy } from 'lucide-react';
import { AppIcon } from '../apps/AppIcon.tsx';
import { appBuildHref } from '../routes/links.ts';
import { Button } from '../shell/components/Button.tsx';
import type { AppEntry } from '../../shared/app-install.ts';
import { buildAppPrompt } from './prompts.ts';

export interface AppNotBuiltScreenProps {
  workspaceId: string;
  workspaceName: string;
  appName: string;
  entry?: AppEntry | null;
  /** The clipboard; absent where the webview offers none. */
  writeClipboard?: ((text: string) => Promise<void>) | null;
}

export function AppNotBuiltScreen({ workspaceId, workspaceName, appName, entry, writeClipboard }: AppNotBuiltScreenProps) {
  const displayName = entry?.displayName || appName;
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = () => {
    const write = writeClipboard === undefined ? systemClipboard() : writeClipboard;
    if (!write) return;
    write(buildAppPrompt(workspaceName, displayName)).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1500);
      },
      () => {
        /* the clipboard refused: nothing changes */
      },
    );
  };
  return (
    <div className="tq-app-not-built" style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', textAlign: 'center', gap: 12, padding: 48, minHeight: '100%' }}>
      <AppIcon icon={entry?.icon} name={displayName} seed={entry?.galleryId || appName} color={entry?.color} size={76} radius={18} />
      <h2 style={{ margin: 0 }}>{displayName}</h2>
      <p style={{ maxWidth: 460, color: 'var(--tq-fg-2)' }}>
        Nothing has been written into {displayName} yet, so there is nothing to run. It is a real app with a real folder that just needs its first version.
      </p>
      <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <Link to={appBuildHref(workspaceId, appName)}>Open Build</Link>
        <Button size="sm" variant="secondary" onClick={copy}>
          {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />} {copied ? 'Copied' : 'Copy a prompt for an agent'}
        </Button>
      </div>
    </div>
  );
}
