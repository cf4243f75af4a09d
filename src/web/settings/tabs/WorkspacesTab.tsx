// The person's workspaces: create one, put them in order, hide some from the
// sidebar, and see where each is mirrored on this device. Order and hiding
// live in local preferences shared with the sidebar, so a change on either
// side shows on the other at once.

import { useEffect, useMemo, useRef, useState, type CSSProperties, type FormEvent, type ReactNode } from 'react';
import { Link, useNavigate } from 'react-router';
import { Eye, EyeOff, GripVertical } from 'lucide-react';
import { useDragAndDrop } from '@formkit/drag-and-drop/react';
import { apiClient } from '../../lib/api.ts';
import { workspaceFolder } from '../../lib/prefs.ts';
import { refreshWorkspaceLists } from '../../sessions/workspace-list.ts';
import { Button } from '../../shell/components/Button.tsx';
import { WorkspaceAvatar } from '../../shell/components/WorkspaceAvatar.tsx';
import {
  createWorkspaceOrThrow,
  hiddenWorkspacesPref,
  onWorkspaceOrderChange,
  orderById,
  setHiddenWorkspaces,
  setWorkspaceOrder,
  visibleWorkspaces,
  workspaceOrderPref,
  workspacePrefsSignature,
} from '../../workspaces/records.ts';
import { SectionTitle } from '../FieldLabel.tsx';
import { useSettingsServices } from '../services.tsx';

export interface WorkspaceTabRow {
  id: string;
  name: string;
  logo: string | null;
  role?: string;
  localPath: string;
  connected?: boolean;
  syncing?: boolean;
}

/** A workspace as the list or a test hands it in; only the fields a row shows. */
export interface WorkspaceTabSource {
  id: string;
  name?: string | null;
  logo?: string | null;
  role?: string | null;
  localPath?: string;
  connected?: boolean;
  syncing?: boolean;
}

export function toTabRow(record: WorkspaceTabSource): WorkspaceTabRow {
  const id = String(record.id);
  const name = String(record.name ?? '');
  const row: WorkspaceTabRow = {
    id,
    name,
    logo: typeof record.logo === 'string' ? record.logo : null,
    role: typeof record.role === 'string' ? record.role : undefined,
    localPath: typeof record.localPath === 'string' && record.localPath ? record.localPath : workspaceFolder(id, name),
  };
  if (typeof record.connected === 'boolean') row.connected = record.connected;
  if (typeof record.syncing === 'boolean') row.syncing = record.syncing;
  return row;
}

/** "⌘<n> · " for the first nine workspaces shown in the sidebar, in their order; nothing otherwise. */
export function shortcutPrefixes(items: readonly { id: string }[], order: readonly string[], hidden: readonly string[]): Map<string, string> {
  const out = new Map<string, string>();
  visibleWorkspaces(items, { order, hidden }).forEach((w, i) => {
    if (i < 9) out.set(w.id, `\u2318${i + 1} \u00b7 `);
  });
  return out;
}

export function toggleHidden(hidden: readonly string[], id: string, hide: boolean): string[] {
  if (hide) return hidden.includes(id) ? [...hidden] : [...hidden, id];
  return hidden.filter((h) => h !== id);
}

function OrderRows<T extends { id: string }>({
  rows,
  hidden,
  onReorder,
  onToggleHide,
  onOpen,
  children,
}: {
  rows: T[];
  hidden: readonly string[];
  onReorder: (ids: string[]) => void;
  onToggleHide: (id: string, hide: boolean) => void;
  onOpen: (row: T) => void;
  children: (row: T) => ReactNode;
}) {
  // The list starts afresh through its key.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  const initial = useMemo(() => rows.map((r) => r.id), []);
  const [parent, ids] = useDragAndDrop<HTMLUListElement, string>(initial, { dragHandle: '.tq-ws-handle', draggingClass: 'opacity-60' });
  const reported = useRef(initial.join(','));
  useEffect(() => {
    const now = ids.join(',');
    if (now === reported.current) return;
    reported.current = now;
    onReorder([...ids]);
  }, [ids, onReorder]);
  const byId = new Map(rows.map((r) => [r.id, r] as const));
  return (
    <ul ref={parent} className="tq-ws-order" style={{ listStyle: 'none', padding: 0, margin: 0 }}>
      {ids.map((id) => {
        const row = byId.get(id);
        if (!row) return null;
        const isHidden = hidden.includes(id);
        return (
          <li
            key={id}
            data-ws={id}
            onClick={() => onOpen(row)}
            style={{ display: 'flex', alignItems: 'center', gap: 10, padding: '8px 4px', borderBottom: '1px solid var(--tq-divider)', opacity: isHidden ? 0.55 : 1, cursor: 'pointer' }}
          >
            <span className="tq-ws-handle" title="Drag to reorder" onClick={(e) => e.stopPropagation()} style={{ cursor: 'grab', display: 'inline-flex' }}>
              <GripVertical size={14} aria-hidden="true" />
            </span>
            <span style={{ flex: 1, minWidth: 0 }}>{children(row)}</span>
            <button
              type="button"
              className="tq-link-btn"
              title={isHidden ? 'Show in sidebar' : 'Hide from sidebar'}
              aria-label={isHidden ? 'Show in sidebar' : 'Hide from sidebar'}
              onClick={(e) => {
                e.stopPropagation();
                onToggleHide(id, !isHidden);
              }}
            >
              {isHidden ? <EyeOff size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
            </button>
          </li>
        );
      })}
    </ul>
  );
}

export function WorkspaceOrderList<T extends { id: string }>({
  items,
  order,
  hidden,
  onReorderWorkspaces,
  onToggleHide,
  onOpen,
  children,
}: {
  items: readonly T[];
  order: readonly string[];
  hidden: readonly string[];
  onReorderWorkspaces: (ids: string[]) => void;
  onToggleHide: (id: string, hide: boolean) => void;
  onOpen: (row: T) => void;
  children: (row: T) => ReactNode;
}) {
  const rows = orderById(items, order);
  const setKey = items.map((i) => i.id).sort().join(',');
  const orderKey = rows.map((r) => r.id).join(',');
  // A new set of workspaces, or an order changed elsewhere, starts the list afresh.
  return (
    <OrderRows key={setKey + '|' + orderKey} rows={rows} hidden={hidden} onReorder={onReorderWorkspaces} onToggleHide={onToggleHide} onOpen={onOpen}>
      {children}
    </OrderRows>
  );
}

export interface WorkspacesTabDeps {
  listWorkspaces(): Promise<WorkspaceTabSource[]>;
  createWorkspace(body: { name: string }): Promise<{ ok: boolean; json(): Promise<unknown> }>;
  refreshWorkspaceLists(): void;
}

export const defaultWorkspacesTabDeps: WorkspacesTabDeps = {
  listWorkspaces: () => apiClient.listWorkspaces(),
  createWorkspace: (body) => apiClient.createWorkspace(body),
  refreshWorkspaceLists,
};

const mono: CSSProperties = { fontFamily: 'var(--tq-mono)', fontSize: 'var(--tq-fz-meta)', color: 'var(--tq-fg-3)' };

function dotColour(row: WorkspaceTabRow): string {
  if (row.connected) return 'var(--tq-ok)';
  if (row.syncing) return 'var(--tq-warn)';
  return 'var(--tq-fg-4, var(--tq-fg-3))';
}

/**
 * `rows`: the workspaces the settings page read when it opened (null while
 * that read runs); without it the tab reads them itself.
 */
export function WorkspacesTab({ deps = defaultWorkspacesTabDeps, rows: given }: { deps?: WorkspacesTabDeps; rows?: WorkspaceTabSource[] | null }) {
  const services = useSettingsServices();
  const navigate = useNavigate();
  const [rows, setRows] = useState<WorkspaceTabRow[]>([]);
  const [order, setOrder] = useState<string[]>(() => workspaceOrderPref());
  const [hidden, setHidden] = useState<string[]>(() => hiddenWorkspacesPref());
  const [formOpen, setFormOpen] = useState(false);
  const [name, setName] = useState('');
  const [creating, setCreating] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const signature = useRef(workspacePrefsSignature());

  const own = given === undefined;
  useEffect(() => {
    if (!own) return;
    let live = true;
    deps.listWorkspaces().then(
      (list) => {
        if (live && Array.isArray(list)) setRows(list.filter((r) => r && r.id).map(toTabRow));
      },
      () => {
        /* an empty list reads as no workspaces */
      },
    );
    return () => {
      live = false;
    };
  }, [deps, own]);
  useEffect(() => {
    if (given) setRows(given.filter((r) => r && r.id).map(toTabRow));
  }, [given]);

  useEffect(
    () =>
      onWorkspaceOrderChange(() => {
        const now = workspacePrefsSignature();
        if (now === signature.current) return;
        signature.current = now;
        setOrder(workspaceOrderPref());
        setHidden(hiddenWorkspacesPref());
      }),
    [],
  );
  useEffect(() => {
    if (formOpen) input.current?.focus();
  }, [formOpen]);

  const signedIn = services.getDesktopAuth().signedIn;
  const tellAccount = (partial: Record<string, unknown>) => {
    if (!signedIn) return;
    Promise.resolve()
      .then(() => services.api.updatePreferences(partial))
      .catch(() => {});
  };
  const reorder = (ids: string[]) => {
    setOrder(ids);
    setWorkspaceOrder(ids);
    signature.current = workspacePrefsSignature();
    tellAccount({ workspaceOrder: ids });
  };
  const toggleHide = (id: string, hide: boolean) => {
    const next = toggleHidden(hidden, id, hide);
    setHidden(next);
    setHiddenWorkspaces(next);
    signature.current = workspacePrefsSignature();
    tellAccount({ hiddenWorkspaces: next });
  };

  const create = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = name.trim();
    if (!trimmed || creating) return;
    setCreating(true);
    try {
      const id = await createWorkspaceOrThrow(trimmed, deps.createWorkspace);
      deps.refreshWorkspaceLists();
      navigate('/w/' + id);
    } catch {
      /* the form stays as it was */
    } finally {
      setCreating(false);
    }
  };

  const prefixes = shortcutPrefixes(rows, order, hidden);
  return (
    <div>
      <SectionTitle
        aside={
          <Button size="sm" variant="secondary" onClick={() => setFormOpen((o) => !o)}>
            New workspace
          </Button>
        }
      >
        Workspaces
      </SectionTitle>
      {formOpen ? (
        <form onSubmit={create} aria-label="New workspace" style={{ display: 'flex', gap: 8, margin: '8px 0 14px' }}>
          <input ref={input} aria-label="Workspace name" placeholder="Workspace name" value={name} onChange={(e) => setName(e.target.value)} />
          <Button type="submit" size="sm" disabled={creating}>
            {creating ? 'Creating...' : 'Create'}
          </Button>
        </form>
      ) : null}
      {rows.length === 0 ? (
        <p>No workspaces yet. Create one to get started.</p>
      ) : (
        <WorkspaceOrderList items={rows} order={order} hidden={hidden} onReorderWorkspaces={reorder} onToggleHide={toggleHide} onOpen={(row) => navigate('/w/' + row.id)}>
          {(row) => (
            <span style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
              <span style={{ position: 'relative', display: 'inline-flex' }}>
                <WorkspaceAvatar name={row.name} size={26} />
                <span className="tq-ws-dot" data-state={row.connected ? 'connected' : row.syncing ? 'syncing' : 'idle'} style={{ position: 'absolute', right: -1, bottom: -1, width: 8, height: 8, borderRadius: 4, background: dotColour(row), border: '1.5px solid var(--tq-bg)' }} />
              </span>
              <span style={{ flex: 1, minWidth: 0 }}>
                <span style={{ display: 'block' }}>{row.name}</span>
                <span className="tq-ws-path" style={{ ...mono, display: 'block', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
                  {(prefixes.get(row.id) ?? '') + (row.localPath || 'Not mirrored on this device yet')}
                </span>
              </span>
              <Link to={'/settings/ws/' + row.id + '/details'} onClick={(e) => e.stopPropagation()}>
                Settings
              </Link>
            </span>
          )}
        </WorkspaceOrderList>
      )}
    </div>
  );
}
