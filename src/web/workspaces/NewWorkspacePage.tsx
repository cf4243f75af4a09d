import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { Button } from '../shell/components/Button';
import { useAuth, useShellServices } from '../shell/services';
import { useWorkspaceSync } from '../lib/use-workspace-sync';
import { createWorkspaceOrThrow, workspaceNameLimitText, type WorkspaceRecord } from './records';
import { refreshWorkspaceLists } from '../sessions/workspace-list.ts';

const PLACEHOLDER: WorkspaceRecord = { id: 'new-workspace', name: 'New workspace', slug: null, logo: null, type: 'personal', ownerId: '' };

export function NewWorkspaceForm({ create = createWorkspaceOrThrow }: { create?: (name: string) => Promise<string> }) {
  const navigate = useNavigate();
  const [name, setName] = useState('');
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const trimmed = name.trim();
  const limit = workspaceNameLimitText(name);

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!trimmed || running) return;
    setRunning(true);
    try {
      const id = await create(trimmed);
      void refreshWorkspaceLists();
      navigate('/w/' + id);
    } catch (err) {
      // The form stays as it was, editable again, with the service's reason.
      setError(err instanceof Error ? err.message : String(err));
      setRunning(false);
    }
  };

  return (
    <form className="tq-form-col" onSubmit={submit}>
      <h1 className="tq-page-title">New workspace</h1>
      <label htmlFor="ws-name" className="tq-field-label">
        Name
      </label>
      <input
        id="ws-name"
        ref={input}
        className="tq-input"
        value={name}
        placeholder="e.g. Product, Personal, Research"
        onChange={(e) => {
          setName(e.target.value);
          setError(null);
        }}
        autoComplete="off"
        aria-invalid={error || limit ? true : undefined}
        aria-describedby={error || limit ? 'ws-name-error' : undefined}
      />
      {error || limit ? (
        <p id="ws-name-error" className="tq-field-error" role="alert">
          {[limit, error].filter(Boolean).join(' ')}
        </p>
      ) : null}
      <p className="tq-help">
        A workspace is a folder of files that apps read and write. It has its own people, and it syncs end-to-end
        encrypted to every device you sign in on.
      </p>
      <div className="tq-form-actions">
        <Button type="submit" disabled={!trimmed || running}>
          {running ? 'Creating…' : 'Create workspace'}
        </Button>
        <Button variant="secondary" onClick={() => navigate(-1)}>
          Cancel
        </Button>
      </div>
    </form>
  );
}

export function NewWorkspacePage() {
  const { WorkspaceView } = useShellServices();
  const { user } = useAuth();
  const idle = useWorkspaceSync(null, null);
  return (
    <WorkspaceView
      workspace={PLACEHOLDER}
      currentUser={user}
      sync={idle}
      routePrefix="/new/workspace"
      contentOverride={<NewWorkspaceForm />}
    />
  );
}
