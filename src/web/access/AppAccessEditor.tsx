// Who receives an app's files. A lock is a delivery filter the service
// applies by scope id; files written before the workspace key existed carry
// no scope id, so locking an app for the first time files them under the
// scope before the lock is stored, or they would still reach everyone.
//
// The editor stays disabled until the workspace's scopes were read from the
// service at least once: the shared store reads a failed first load as "no
// locks", and an editor built on that would invite an admin to "save" an
// open app that is in fact locked, or miss that it is.

import { useCallback, useEffect, useMemo, useState, type CSSProperties } from 'react';
import { apiClient, errorText } from '../lib/api.ts';
import { refreshScopes } from '../apps/app-scopes.ts';
import { Button } from '../shell/components/Button.tsx';
import { APPS_ROOT } from '../../shared/app-install.ts';
import { scopeOfFileId } from '../../shared/file-id.ts';
import { fileMetaMap } from '../../shared/workspace-meta.ts';
import type * as Y from 'yjs';
import type { Principal } from './principals.ts';
import type { AppAccess } from './summary.ts';

export const SAVE_ACCESS_FALLBACK = 'Could not save who can see this app.';
export const LOAD_ACCESS_FAILED = 'Could not load who can see this app.';

/** The file ids under the app's folder that were minted without a scope id. */
export function unscopedAppFileIds(hub: { doc: Y.Doc }, appName: string): string[] {
  const prefix = `${APPS_ROOT}/${appName}/`;
  const out: string[] = [];
  fileMetaMap(hub.doc).forEach((value, path) => {
    if (!path.startsWith(prefix)) return;
    // Older documents hold plain objects where newer ones hold maps.
    const raw = value as unknown;
    const fileId =
      raw && typeof (raw as { get?: unknown }).get === 'function'
        ? (raw as Y.Map<unknown>).get('fileId')
        : (raw as { fileId?: unknown } | null | undefined)?.fileId;
    if (typeof fileId === 'string' && fileId && !scopeOfFileId(fileId)) out.push(fileId);
  });
  return out;
}

/** The selection an editor starts from: the stored members when locked, else everyone. */
export function initialSelection(access: AppAccess | null | undefined, principals: readonly Principal[]): string[] {
  return access?.locked ? [...access.members] : principals.map((p) => p.userId);
}

export function accessChanged(access: AppAccess | null | undefined, locked: boolean, selection: readonly string[]): boolean {
  const storedLocked = !!access?.locked;
  if (locked !== storedLocked) return true;
  if (!locked) return false;
  const a = [...selection].sort();
  const b = [...(access?.members ?? [])].sort();
  return a.length !== b.length || a.some((id, i) => id !== b[i]);
}

export interface AccessApi {
  getScopes(workspaceId: string): Promise<{ scopes: unknown[] }>;
  setScope(workspaceId: string, scopeId: string, body: { locked: boolean; members?: string[] }): Promise<unknown>;
  relabelFiles(workspaceId: string, fileIds: string[], scopeId: string): Promise<unknown>;
}

export interface SaveAccessDeps {
  api: Pick<AccessApi, 'setScope' | 'relabelFiles'>;
  refreshScopes(workspaceId: string): Promise<unknown>;
}

/** Relabel (when first locking), store the scope, then reload the shared list. */
export async function saveAppAccess(
  deps: SaveAccessDeps,
  input: { workspaceId: string; appName: string; hub: { doc: Y.Doc }; access: AppAccess; locked: boolean; members: string[] },
): Promise<void> {
  const { workspaceId, access, locked } = input;
  if (locked && !access.locked) {
    const ids = unscopedAppFileIds(input.hub, input.appName);
    if (ids.length > 0) await deps.api.relabelFiles(workspaceId, ids, access.scopeId);
  }
  await deps.api.setScope(workspaceId, access.scopeId, locked ? { locked: true, members: [...input.members] } : { locked: false });
  await deps.refreshScopes(workspaceId);
}

/**
 * Whether the workspace's scopes have been read successfully since the editor
 * opened: one load of the shared store per mount (and per "Try again"), so
 * what the editor shows is no older than the answer it trusted.
 */
export function useScopesConfirmed(
  workspaceId: string | null | undefined,
  refresh: (workspaceId: string) => Promise<boolean | void>,
): { confirmed: boolean; failed: boolean; retry(): void } {
  const [state, setState] = useState<{ ws: string | null; confirmed: boolean; failed: boolean }>({ ws: null, confirmed: false, failed: false });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!workspaceId) return;
    let live = true;
    setState({ ws: workspaceId, confirmed: false, failed: false });
    refresh(workspaceId).then(
      (ok) => {
        if (live) setState({ ws: workspaceId, confirmed: ok !== false, failed: ok === false });
      },
      () => {
        if (live) setState({ ws: workspaceId, confirmed: false, failed: true });
      },
    );
    return () => {
      live = false;
    };
    // Keyed on the workspace and the attempt only: the store's function is stable.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  }, [workspaceId, attempt]);
  const current = state.ws === workspaceId;
  return { confirmed: current && state.confirmed, failed: current && state.failed, retry: () => setAttempt((n) => n + 1) };
}

export interface AppAccessEditorProps {
  workspace: { id: string; name?: string | null };
  appName: string;
  appDisplayName: string;
  hub: { doc: Y.Doc };
  access: AppAccess | null | undefined;
  principals: readonly Principal[];
  /** The service calls; the running client's by default. */
  api?: AccessApi;
  /** Loads the workspace's scopes into the shared store; resolves false when the service failed. */
  refresh?: (workspaceId: string) => Promise<boolean | void>;
}

const warn: CSSProperties = { color: 'var(--tq-warn)' };
const muted: CSSProperties = { color: 'var(--tq-fg-3)', fontSize: 'var(--tq-fz-meta)' };

export function AppAccessEditor({ workspace, appName, appDisplayName, hub, access, principals, api = apiClient, refresh = refreshScopes }: AppAccessEditorProps) {
  const storedLocked = !!access?.locked;
  const membersKey = (access?.members ?? []).join('\n');
  const idsKey = principals.map((p) => p.userId).join('\n');
  const [locked, setLocked] = useState(storedLocked);
  const [selection, setSelection] = useState<string[]>(() => initialSelection(access, principals));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const scopes = useScopesConfirmed(workspace.id, refresh);

  useEffect(() => {
    setLocked(storedLocked);
    setSelection(initialSelection(access, principals));
    // Reset only when what is stored or who can be named changes, not on every new array.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  }, [storedLocked, membersKey, idsKey]);

  const changed = accessChanged(access, locked, selection);
  const selected = useMemo(() => new Set(selection), [selection]);
  const wsName = workspace.name ?? '';
  const people = principals.filter((p) => p.kind === 'person');
  const seats = principals.filter((p) => p.kind === 'seat');
  const ready = scopes.confirmed;
  const inert = !ready || saving;

  const toggleEveryone = (everyone: boolean) => {
    if (everyone) {
      setLocked(false);
    } else {
      setLocked(true);
      // Locking starts from everyone selected; the admin then takes people away.
      setSelection(principals.map((p) => p.userId));
    }
  };
  const toggle = (userId: string, on: boolean) =>
    setSelection((s) => (on ? (s.includes(userId) ? s : [...s, userId]) : s.filter((id) => id !== userId)));

  const save = useCallback(async () => {
    if (!access) return;
    setSaving(true);
    setError('');
    try {
      await saveAppAccess({ api, refreshScopes: refresh }, { workspaceId: workspace.id, appName, hub, access, locked, members: selection });
    } catch (err) {
      setError(errorText(err, SAVE_ACCESS_FALLBACK));
    } finally {
      setSaving(false);
    }
  }, [access, api, refresh, workspace.id, appName, hub, locked, selection]);

  const row = (p: Principal) => {
    const checked = !locked || selected.has(p.userId);
    return (
      <label key={p.userId} className="tq-access-row" style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '3px 0' }}>
        <input type="checkbox" checked={checked} disabled={inert || !locked} onChange={(e) => toggle(p.userId, e.target.checked)} />
        <span>{p.label}</span>
        {p.self ? <span style={muted}>you</span> : null}
        {p.kind === 'seat' ? <span style={muted}>agent seat</span> : null}
        {p.self && locked && !selected.has(p.userId) ? <span style={warn}>you won’t see it either</span> : null}
      </label>
    );
  };

  return (
    <div className="tq-access-editor" style={{ display: 'grid', gridTemplateColumns: 'minmax(0, 1fr) minmax(0, 1fr)', gap: 24 }}>
      <div>
        <h3 style={{ margin: '0 0 6px' }}>Who can see {appDisplayName}</h3>
        <p>
          {locked
            ? `Not everyone in ${wsName}, so it carries a lock. Check everyone and the lock goes away.`
            : `Everyone in ${wsName}. Uncheck someone and the app carries a lock.`}
        </p>
        <label style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <input type="checkbox" aria-label={`Everyone in ${wsName}`} checked={!locked} disabled={inert} onChange={(e) => toggleEveryone(e.target.checked)} />
          <span>Everyone in {wsName}</span>
        </label>
        <p style={muted}>
          {appDisplayName} reads its own folder and Shared Files. It writes its own folder. Nothing else, ever. Removing someone stops delivery from now on; it
          cannot recall what already synced to their device, and file names stay visible to every member.
        </p>
      </div>
      <div>
        <div style={muted}>People · {people.length}</div>
        {people.map(row)}
        {seats.length > 0 ? (
          <>
            <div style={{ ...muted, marginTop: 10 }}>Agent seats · {seats.length}</div>
            {seats.map(row)}
          </>
        ) : null}
        <div style={{ marginTop: 12, display: 'flex', alignItems: 'center', gap: 10, flexWrap: 'wrap' }}>
          {!ready ? (
            scopes.failed ? (
              <>
                <span role="alert" style={{ color: 'var(--tq-err)' }}>
                  {LOAD_ACCESS_FAILED}
                </span>
                <Button size="sm" variant="secondary" onClick={scopes.retry}>
                  Try again
                </Button>
              </>
            ) : (
              <span style={muted}>Loading…</span>
            )
          ) : null}
          {error ? (
            <span role="alert" style={{ color: 'var(--tq-err)' }}>
              {error}
            </span>
          ) : null}
          {locked && selection.length === 0 ? <span style={warn}>Nobody would see it.</span> : null}
          <Button size="sm" disabled={inert || !changed || !access || (locked && selection.length === 0)} onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save'}
          </Button>
        </div>
      </div>
    </div>
  );
}
