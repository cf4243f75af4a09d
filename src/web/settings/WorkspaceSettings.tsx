// One page of one workspace's settings. What may be changed follows the
// person's role in the record the service returns, not the cached list, so a
// role change elsewhere shows here on the next load.

import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { ChevronDown } from 'lucide-react';
import type { AuthUser } from '../auth/auth-context.tsx';
import { errorText } from '../lib/api.ts';
import { setWorkspaceFolder, workspaceFolder, workspaceFolderTaken } from '../lib/prefs.ts';
import { refusalReason, workspaceNameLimitText } from '../workspaces/records.ts';
import { Avatar } from '../shell/components/Avatar.tsx';
import { Button } from '../shell/components/Button.tsx';
import { EncryptionAccessPanel } from './EncryptionSettings.tsx';
import { Field, SectionTitle } from './FieldLabel.tsx';
import { FolderPathField } from './FolderPathField.tsx';
import type { WorkspaceSettingsPage } from './selection.ts';
import { useSettingsServices } from './services.tsx';
import { useConfirm, type ConfirmOptions } from '../shell/components/use-confirm.tsx';
import { SettingsPeoplePage } from '../people/PeoplePage.tsx';

export const WORKSPACE_SETTINGS_TITLES: Record<WorkspaceSettingsPage, string> = {
  details: 'Workspace',
  people: 'People',
  encryption: 'Encryption access',
  folder: 'Folder',
};

export interface WorkspaceItem {
  id: string;
  name: string;
  slug?: string | null;
  logo?: string | null;
  role?: string | null;
}

export interface LoadedWorkspace {
  id: string;
  name?: string | null;
  slug?: string | null;
  logo?: string | null;
  role?: string | null;
  [extra: string]: unknown;
}

export const isAdminRole = (role: unknown) => role === 'owner' || role === 'admin';

/** What a handle may hold: lower-case letters, digits and "-". */
export function cleanHandle(text: string): string {
  return text.toLowerCase().replace(/[^a-z0-9-]/g, '');
}

const errorLine = { color: 'var(--tq-err)', marginTop: 16 };
const mono = { fontFamily: 'var(--tq-mono)' };

// ---- switcher --------------------------------------------------------------------------------

export function SettingsPopover({
  trigger,
  children,
  open,
  setOpen,
}: {
  trigger: ReactNode;
  children?: ReactNode;
  open: boolean;
  setOpen: (open: boolean) => void;
}) {
  return (
    <div style={{ position: 'relative' }}>
      <button type="button" className="tq-link-btn" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {trigger}
      </button>
      {open ? (
        <>
          <div data-testid="popover-layer" style={{ position: 'fixed', inset: 0, background: 'transparent', zIndex: 40 }} onClick={() => setOpen(false)} />
          <div
            role="menu"
            style={{
              position: 'absolute',
              right: 0,
              top: '100%',
              width: '16rem',
              maxHeight: '60vh',
              overflowY: 'auto',
              zIndex: 41,
              background: 'var(--tq-bg-elev)',
              border: '1px solid var(--tq-border)',
              borderRadius: 'var(--tq-r-2)',
              boxShadow: 'var(--tq-shadow-2)',
            }}
          >
            {children}
          </div>
        </>
      ) : null}
    </div>
  );
}

const capitalised = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function WorkspaceSettingsSwitcher({
  workspaces,
  currentId,
  onSelect,
}: {
  workspaces: WorkspaceItem[];
  currentId: string | null;
  onSelect: (id: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const candidates = workspaces.filter((w) => w.id !== currentId);
  if (candidates.length === 0) return null;
  return (
    <SettingsPopover
      open={open}
      setOpen={setOpen}
      trigger={
        <>
          Switch to… <ChevronDown size={12} aria-hidden="true" />
        </>
      }
    >
      {candidates.map((w) => (
        <button
          key={w.id}
          type="button"
          role="menuitem"
          data-ws={w.id}
          style={{ display: 'flex', gap: 8, alignItems: 'center', width: '100%', padding: '8px 12px', background: 'none', border: 'none', textAlign: 'left', font: 'inherit', color: 'var(--tq-fg)', cursor: 'pointer' }}
          onClick={() => {
            setOpen(false);
            onSelect(w.id);
          }}
        >
          <Avatar name={w.name} avatarUrl={w.logo ?? null} size={24} />
          <span style={{ display: 'flex', flexDirection: 'column' }}>
            <span>{w.name}</span>
            <span style={{ color: 'var(--tq-fg-3)', fontSize: 'var(--tq-fz-meta)' }}>{w.slug ? '@' + w.slug : capitalised(w.role || 'member')}</span>
          </span>
        </button>
      ))}
    </SettingsPopover>
  );
}

// ---- sections --------------------------------------------------------------------------------

interface SectionProps {
  workspace: LoadedWorkspace;
  setError: (text: string) => void;
  reload: () => void;
}

export function WorkspacePictureSection({ workspace, setError, reload }: SectionProps) {
  const { api, refreshWorkspaceLists, shrinkImage } = useSettingsServices();
  const admin = isAdminRole(workspace.role);
  const input = useRef<HTMLInputElement>(null);
  const [saving, setSaving] = useState(false);

  const store = async (image: string | null) => {
    try {
      await api.setWorkspaceLogo(workspace.id, image);
      reload();
      refreshWorkspaceLists();
    } catch (err) {
      setError(errorText(err, 'Could not update the picture.'));
    } finally {
      setSaving(false);
    }
  };

  const onFile = async (file: File | undefined) => {
    if (input.current) input.current.value = '';
    if (!file) return;
    setSaving(true);
    setError('');
    let url: string;
    try {
      url = await shrinkImage(file);
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : 'Could not use that image.');
      setSaving(false);
      return;
    }
    await store(url);
  };

  return (
    <Field label="Picture">
      <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
        <Avatar name={workspace.name ?? ''} avatarUrl={workspace.logo ?? null} size={48} />
        {admin ? (
          <>
            <Button size="sm" variant="secondary" disabled={saving} onClick={() => input.current?.click()}>
              {saving ? 'Saving…' : workspace.logo ? 'Change' : 'Upload'}
            </Button>
            {workspace.logo ? (
              <button
                type="button"
                className="tq-link-btn"
                disabled={saving}
                onClick={() => {
                  setSaving(true);
                  setError('');
                  void store(null);
                }}
              >
                Remove
              </button>
            ) : null}
            <input
              ref={input}
              type="file"
              hidden
              accept="image/jpeg,image/png,image/webp,image/gif"
              data-testid="logo-input"
              onChange={(e) => void onFile(e.target.files?.[0])}
            />
          </>
        ) : (
          <span style={{ color: 'var(--tq-fg-3)' }}>Only an admin can change this.</span>
        )}
      </div>
    </Field>
  );
}

/**
 * A one-line setting edited in place: the text starts at the saved value and
 * follows it when the workspace or the value changes; Save is offered for a
 * changed, non-empty value and shows "Saved" once `save` has finished.
 */
function useSavedText(
  saved: string,
  workspaceId: string,
  setError: (message: string) => void,
  failure: string,
  save: (trimmed: string) => Promise<void>,
) {
  const [text, setText] = useState(saved);
  const [saving, setSaving] = useState(false);
  const [done, setDone] = useState(false);
  // The reload after a save brings the saved value back: the field follows
  // it, and "Saved" stays until the person edits again or opens another workspace.
  useEffect(() => {
    setDone(false);
  }, [workspaceId]);
  useEffect(() => {
    setText(saved);
  }, [workspaceId, saved]);

  const trimmed = text.trim();
  const canSave = trimmed !== '' && trimmed !== saved && !saving;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!canSave) return;
    setSaving(true);
    setError('');
    setDone(false);
    try {
      await save(trimmed);
      setDone(true);
    } catch (err) {
      setError(errorText(err, failure));
    } finally {
      setSaving(false);
    }
  };
  return { text, setText, saving, done, setDone, canSave, submit };
}

export function WorkspaceHandleSection({ workspace, setError, reload }: SectionProps) {
  const { api, refreshWorkspaceLists } = useSettingsServices();
  const admin = isAdminRole(workspace.role);
  const saved = workspace.slug ?? '';
  const { text, setText, saving, done, setDone, canSave, submit } = useSavedText(
    saved,
    workspace.id,
    setError,
    'Could not change the handle.',
    async (trimmed) => {
      await api.changeWorkspaceSlug(workspace.id, trimmed);
      reload();
      refreshWorkspaceLists();
    },
  );

  return (
    <Field label="Publisher handle">
      <p>
        Apps this workspace publishes appear at <span style={mono}>{'@' + saved + '/app'}</span>. Renaming keeps old links working.
      </p>
      {admin ? (
        <form onSubmit={submit} aria-label="Publisher handle" style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <span style={mono}>@</span>
          <input
            aria-label="Handle"
            style={mono}
            value={text}
            onChange={(e) => {
              setText(cleanHandle(e.target.value));
              setDone(false);
            }}
          />
          <Button type="submit" size="sm" disabled={!canSave}>
            {saving ? 'Saving…' : 'Save'}
          </Button>
          {done ? <span style={{ color: 'var(--tq-ok)' }}>Saved</span> : null}
        </form>
      ) : (
        <p data-testid="handle-text" style={mono}>
          {'@' + saved}
        </p>
      )}
    </Field>
  );
}

export function WorkspaceDetailsSection({
  workspace,
  setError,
  reload,
  busy,
  onDelete,
}: SectionProps & { busy: boolean; onDelete: () => void }) {
  const { api, refreshWorkspaceLists, writeClipboard } = useSettingsServices();
  const admin = isAdminRole(workspace.role);
  const owner = workspace.role === 'owner';
  const name = workspace.name ?? '';
  // A refused name is explained next to its Save button, not at the top of the page.
  const [nameError, setNameError] = useState('');
  const {
    text,
    setText,
    saving,
    done,
    canSave,
    submit: rename,
  } = useSavedText(name, workspace.id, setNameError, 'Could not rename the workspace.', async (trimmed) => {
    const res = await api.renameWorkspace(workspace.id, trimmed);
    if (!res.ok) throw new Error(await refusalReason(res, 'Could not rename the workspace.'));
    refreshWorkspaceLists();
    reload();
  });
  const nameLimit = workspaceNameLimitText(text);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1200);
    return () => clearTimeout(t);
  }, [copied]);

  const copyId = async () => {
    try {
      await writeClipboard(workspace.id);
      setCopied(true);
    } catch {
      /* a refused clipboard leaves the label as it was */
    }
  };

  return (
    <div>
      <p>
        This workspace's name, picture and <span style={mono}>@handle</span>: how it appears to its people, in the gallery and on
        shared links. Your own name and picture live in You → Profile.
      </p>
      <WorkspacePictureSection workspace={workspace} setError={setError} reload={reload} />
      <Field label="Name">
        {admin ? (
          <form onSubmit={rename} aria-label="Workspace name" style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
            <input
              aria-label="Name"
              value={text}
              aria-invalid={nameError || nameLimit ? true : undefined}
              onChange={(e) => {
                setText(e.target.value);
                setNameError('');
              }}
            />
            <Button type="submit" size="sm" disabled={!canSave}>
              {saving ? 'Saving…' : 'Save'}
            </Button>
            {done ? <span style={{ color: 'var(--tq-ok)' }}>Saved</span> : null}
            {nameError || nameLimit ? (
              <span className="tq-field-error" role="alert">
                {[nameLimit, nameError].filter(Boolean).join(' ')}
              </span>
            ) : null}
          </form>
        ) : (
          <p data-testid="name-text">{name}</p>
        )}
      </Field>
      <WorkspaceHandleSection workspace={workspace} setError={setError} reload={reload} />
      <Field label="Workspace ID">
        <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <code style={mono}>{workspace.id}</code>
          <Button size="sm" variant="secondary" onClick={() => void copyId()}>
            {copied ? 'Copied' : 'Copy'}
          </Button>
        </div>
      </Field>
      {owner ? (
        <Field label="Danger zone">
          <p>Deleting removes every file for everyone, its people lose access.</p>
          <Button size="sm" variant="secondary" className="tq-btn-danger" disabled={busy} onClick={onDelete}>
            Delete workspace
          </Button>
        </Field>
      ) : null}
    </div>
  );
}

export const FOLDER_TAKEN_TEXT = 'Another workspace on this device already keeps its files in this folder; choose a folder of its own for this one.';

export function WorkspaceFolderSection({ workspace }: { workspace: LoadedWorkspace }) {
  const [value, setValue] = useState(() => workspaceFolder(workspace.id, workspace.name || 'Workspace'));
  useEffect(() => {
    setValue(workspaceFolder(workspace.id, workspace.name || 'Workspace'));
  }, [workspace.id, workspace.name]);
  return (
    <Field label="Desktop folder · this device">
      <FolderPathField
        value={value}
        onSave={(folder) => {
          // Two workspaces in one folder write over each other's files.
          if (workspaceFolderTaken(workspace.id, folder)) throw new Error(FOLDER_TAKEN_TEXT);
          setWorkspaceFolder(workspace.id, folder);
          setValue(folder.trim());
        }}
        note="Where this workspace's files are mirrored on this device. The folder is a one-way export: edits made in it by other programs are not read back."
      />
    </Field>
  );
}

// ---- the page --------------------------------------------------------------------------------

export interface WorkspaceSettingsProps {
  page: WorkspaceSettingsPage;
  workspaceId: string | null;
  workspaceItems: WorkspaceItem[];
  defaultWorkspaceId: string | null;
  defaultPending?: boolean;
  onSelectWorkspace: (id: string) => void;
  currentUser: AuthUser | null;
}

export function WorkspaceSettings({
  page,
  workspaceId,
  workspaceItems,
  defaultWorkspaceId,
  defaultPending = false,
  onSelectWorkspace,
  currentUser,
}: WorkspaceSettingsProps) {
  const services = useSettingsServices();
  const { api } = services;
  const { confirm, confirmDialog } = useConfirm();
  const [record, setRecord] = useState<LoadedWorkspace | null>(null);
  const recordRef = useRef<LoadedWorkspace | null>(null);
  recordRef.current = record;
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [reloads, setReloads] = useState(0);
  const reload = () => setReloads((n) => n + 1);

  // A path without a workspace opens the context workspace, or the first one.
  useEffect(() => {
    if (workspaceId !== null || defaultPending) return;
    const pick = workspaceItems.some((w) => w.id === defaultWorkspaceId) ? defaultWorkspaceId : (workspaceItems[0]?.id ?? null);
    if (pick) onSelectWorkspace(pick);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [workspaceId, workspaceItems, defaultWorkspaceId, defaultPending]);

  // Another workspace drops the record at once; a reload after a save keeps
  // it on screen (with the section's "Saved") until the fresh one arrives.
  useEffect(() => {
    setRecord(null);
  }, [workspaceId]);

  useEffect(() => {
    if (!workspaceId) return;
    let alive = true;
    setLoading(true);
    setError('');
    api.getWorkspace(workspaceId).then(
      (ws) => {
        if (!alive) return;
        if (ws && typeof ws === 'object') setRecord(ws as LoadedWorkspace);
        // An empty answer to a reload leaves the record that was loaded.
        else if (recordRef.current?.id !== workspaceId) setRecord(null);
        setLoading(false);
      },
      () => {
        if (!alive) return;
        // The save itself went through; a failed read after it keeps what is shown.
        if (recordRef.current?.id !== workspaceId) setError('Could not load that workspace.');
        setLoading(false);
      },
    );
    return () => {
      alive = false;
    };
  }, [api, workspaceId, reloads]);

  const remove = async (ws: LoadedWorkspace) => {
    const name = ws.name ?? '';
    const question: ConfirmOptions = {
      title: 'Delete workspace?',
      body: `Delete “${name}”? Every file in it is permanently deleted for everyone, its people lose access. This can’t be undone.`,
      confirmLabel: 'Delete',
      tone: 'danger',
    };
    if (!(await confirm(question))) return;
    setBusy(true);
    setError('');
    try {
      const res = await api.deleteWorkspace(ws.id);
      // Already gone on the service: the local copies still go.
      if (!res.ok && res.status !== 404) throw new Error('Could not delete the workspace.');
      await services.forgetWorkspaceLocally(ws.id);
      services.refreshWorkspaceLists();
      const other = workspaceItems.find((w) => w.id !== ws.id);
      if (other) onSelectWorkspace(other.id);
    } catch (err) {
      setError(errorText(err, 'Could not delete the workspace.'));
    } finally {
      setBusy(false);
    }
  };

  let body: ReactNode;
  const current = record && record.id === workspaceId ? record : null;
  if (!workspaceId || (loading && !current)) {
    body = <p>{error || 'Loading…'}</p>;
  } else if (current) {
    body = pageContent();
  } else {
    body = <p>{error || 'No workspace.'}</p>;
  }

  function pageContent(): ReactNode {
    const ws = current!;
    switch (page) {
      case 'details':
        return <WorkspaceDetailsSection workspace={ws} setError={setError} reload={reload} busy={busy} onDelete={() => void remove(ws)} />;
      case 'encryption':
        return isAdminRole(ws.role) && currentUser?.id ? (
          <EncryptionAccessPanel workspaceId={ws.id} selfUserId={currentUser.id} />
        ) : (
          <p>Encryption access is managed by an admin of this workspace.</p>
        );
      case 'people': {
        const People = services.PeoplePage ?? SettingsPeoplePage;
        return <People key={ws.id} workspace={ws} />;
      }
      case 'folder':
        return <WorkspaceFolderSection workspace={ws} />;
    }
  }

  return (
    <div className="tq-workspace-settings">
      <SectionTitle
        aside={workspaceItems.length > 1 ? <WorkspaceSettingsSwitcher workspaces={workspaceItems} currentId={workspaceId} onSelect={onSelectWorkspace} /> : null}
      >
        {WORKSPACE_SETTINGS_TITLES[page]}
      </SectionTitle>
      {body}
      {error ? <p role="alert" style={errorLine}>{error}</p> : null}
      {confirmDialog}
    </div>
  );
}
