// The pane of a workspace when nothing is selected: its apps and recent
// files, or, while it is empty, the three ways to get a first app.

import { Bot, Check, FileText, GitFork, Plus, Search, Sparkles } from 'lucide-react';
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import type { FileEntry } from '../../shared/file-entries.ts';
import { formatBytes, plural } from '../../shared/format.ts';
import { AppIcon } from '../apps/AppIcon.tsx';
import { buildAppPrompt } from '../prompts/prompts.ts';
import { appsBrowseHref, appsHref } from '../routes/links.ts';
import { jumpRecents } from './recents.ts';

export const HOME_FILE_ROWS = 6;
export const PROMPT_COPIED_MS = 2_000;

export interface HomeApp {
  name: string;
  displayName?: string;
  icon?: unknown;
  color?: string;
  galleryId?: string;
}

export interface WorkspaceHomeProps {
  wsId: string;
  workspaceName: string;
  userFiles: readonly FileEntry[];
  apps: readonly HomeApp[];
  routePrefix: string;
  onOpenFile(path: string): void;
  onNewFile(): void;
  onOpenJump(): void;
  canAddApps?: boolean;
}

/** The file rows: recently opened files that still exist, else the first files. */
export function homeFiles(wsId: string, userFiles: readonly FileEntry[]): { heading: 'Recent' | 'Shared Files'; rows: FileEntry[] } {
  const byPath = new Map(userFiles.map((f) => [f.path, f]));
  const recent = jumpRecents(wsId)
    .filter((id) => id.startsWith('file:'))
    .map((id) => byPath.get(id.slice(5)))
    .filter((f): f is FileEntry => !!f);
  if (recent.length) return { heading: 'Recent', rows: recent.slice(0, HOME_FILE_ROWS) };
  return { heading: 'Shared Files', rows: userFiles.slice(0, HOME_FILE_ROWS) };
}

/** The badge of a binary file: its extension, or BIN when the name has none. */
export function extensionBadge(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toUpperCase() : 'BIN';
}

const ui: CSSProperties = { font: 'var(--tq-fz-ui) var(--tq-sans)', color: 'var(--tq-fg)' };
const rowButton: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  gap: 10,
  width: '100%',
  padding: '8px 10px',
  border: '1px solid var(--tq-border)',
  borderRadius: 'var(--tq-r-3)',
  background: 'var(--tq-bg-elev)',
  color: 'var(--tq-fg)',
  font: 'inherit',
  textAlign: 'left',
  cursor: 'pointer',
};
const plain: CSSProperties = { background: 'none', border: 'none', padding: 0, color: 'var(--tq-accent)', font: 'inherit', cursor: 'pointer' };

export function WorkspaceHome(props: WorkspaceHomeProps) {
  const { wsId, workspaceName, userFiles, apps, routePrefix, onOpenFile, onNewFile, onOpenJump, canAddApps = true } = props;
  const navigate = useNavigate();
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (copyTimer.current && clearTimeout(copyTimer.current)), []);

  if (userFiles.length === 0 && apps.length === 0) {
    const copyPrompt = async () => {
      try {
        await navigator.clipboard.writeText(buildAppPrompt(workspaceName));
      } catch {
        return;
      }
      setCopied(true);
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), PROMPT_COPIED_MS);
    };
    return (
      <div style={{ ...ui, maxWidth: 640, margin: '0 auto', padding: '48px 24px' }}>
        <h1 style={{ fontSize: 22, margin: '0 0 10px' }}>{workspaceName}</h1>
        <p style={{ color: 'var(--tq-fg-2)', lineHeight: 1.55, margin: '0 0 28px' }}>
          Apps are how you do anything here. Each one owns its folder, reads Shared Files, and syncs to every device you sign in on, encrypted end to end.
        </p>
        <h2 style={{ fontSize: 14, fontWeight: 600, margin: '0 0 10px' }}>Three ways to get your first</h2>
        {canAddApps && (
          <div style={{ display: 'grid', gap: 8 }}>
            <Choice icon={<GitFork size={16} />} title="Fork one from the gallery" text="Someone else’s app, your own copy. You see every host it talks to before it lands." onClick={() => navigate(appsBrowseHref(wsId))} />
            <Choice
              icon={copied ? <Check size={16} /> : <Bot size={16} />}
              title={copied ? 'Prompt copied · hand it to your agent' : 'Have an agent write one'}
              text="It writes the app and pushes it straight here. Needs an agent seat, under People."
              onClick={() => void copyPrompt()}
            />
            <Choice icon={<Sparkles size={16} />} title="Start one yourself" text="A runnable app from a starter file, ready to change in Build." onClick={() => navigate(appsHref(wsId, { new: '1', door: 'start' }))} />
          </div>
        )}
        <p style={{ marginTop: 24, color: 'var(--tq-fg-3)' }}>
          <button type="button" style={plain} onClick={() => navigate(routePrefix + '/shared')}>
            Shared Files
          </button>
        </p>
      </div>
    );
  }

  const { heading, rows } = homeFiles(wsId, userFiles);
  return (
    <div style={{ ...ui, maxWidth: 760, margin: '0 auto', padding: '40px 24px' }}>
      <h1 style={{ fontSize: 22, margin: 0 }}>{workspaceName}</h1>
      <p style={{ color: 'var(--tq-fg-3)', margin: '4px 0 20px' }}>
        {plural(userFiles.length, 'file')} · {plural(apps.length, 'app')}
      </p>
      <button type="button" onClick={onOpenJump} style={{ ...rowButton, color: 'var(--tq-fg-3)', marginBottom: 28 }}>
        <Search size={15} aria-hidden />
        <span style={{ flex: 1 }}>Jump to a file or app, or type a name to create…</span>
        <kbd style={{ font: 'var(--tq-fz-meta) var(--tq-sans)' }}>⌘K</kbd>
      </button>

      <section aria-label="Apps" style={{ marginBottom: 28 }}>
        <div style={{ display: 'flex', alignItems: 'baseline', marginBottom: 10 }}>
          <h2 style={{ fontSize: 14, fontWeight: 600, margin: 0, flex: 1 }}>Apps</h2>
          <button type="button" style={plain} onClick={() => navigate(appsBrowseHref(wsId))}>
            Gallery →
          </button>
        </div>
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8 }}>
          {apps.map((a) => (
            <button key={a.name} type="button" style={{ ...rowButton, width: 'auto' }} onClick={() => navigate(routePrefix + '/app/' + encodeURIComponent(a.name))}>
              <AppIcon icon={a.icon} name={a.displayName || a.name} seed={a.galleryId || a.name} color={a.color} size={22} />
              <span>{a.displayName || a.name}</span>
            </button>
          ))}
          {canAddApps && (
            <button type="button" style={{ ...rowButton, width: 'auto', color: 'var(--tq-fg-2)' }} onClick={() => navigate(appsBrowseHref(wsId))}>
              <Plus size={15} aria-hidden />
              <span>Add app</span>
            </button>
          )}
        </div>
      </section>

      <section aria-label={heading}>
        <h2 style={{ fontSize: 14, fontWeight: 600, margin: '0 0 10px' }}>{heading}</h2>
        <div style={{ display: 'grid', gap: 6 }}>
          {rows.map((f) => {
            const slash = f.path.lastIndexOf('/');
            return (
              <button key={f.path} type="button" style={rowButton} onClick={() => onOpenFile(f.path)}>
                <FileText size={15} aria-hidden style={{ color: 'var(--tq-fg-3)', flexShrink: 0 }} />
                <span style={{ flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
                  {f.path.slice(slash + 1)}
                  {slash > 0 && <span style={{ color: 'var(--tq-fg-3)', marginLeft: 8 }}>{f.path.slice(0, slash)}</span>}
                </span>
                {f.kind === 'blob' && (
                  <span style={{ font: 'var(--tq-fz-meta) var(--tq-sans)', padding: '0 5px', borderRadius: 3, background: 'var(--tq-bg-hover)', color: 'var(--tq-fg-2)' }}>
                    {extensionBadge(f.path)}
                  </span>
                )}
                <span style={{ color: 'var(--tq-fg-3)', fontSize: 'var(--tq-fz-meta)' }}>{formatBytes(f.sizeBytes)}</span>
              </button>
            );
          })}
        </div>
        <button type="button" style={{ ...plain, marginTop: 12 }} onClick={onNewFile}>
          Add to Shared Files
        </button>
      </section>
    </div>
  );
}

function Choice({ icon, title, text, onClick }: { icon: ReactNode; title: string; text: string; onClick(): void }) {
  return (
    <button type="button" onClick={onClick} style={{ ...rowButton, alignItems: 'flex-start', padding: '12px 14px' }}>
      <span style={{ color: 'var(--tq-accent)', marginTop: 1 }}>{icon}</span>
      <span>
        <span style={{ display: 'block', fontWeight: 600 }}>{title}</span>
        <span style={{ display: 'block', color: 'var(--tq-fg-3)', marginTop: 2 }}>{text}</span>
      </span>
    </button>
  );
}
