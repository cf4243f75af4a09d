// A workspace's roster: members and pending invitations, which apps each of
// them receives, the admin's controls, and the agent seats at the foot. The
// page needs the workspace key on this device: app locks are keyed by it, and
// without it the page could not tell who sees what, so it shows nothing.

import { useCallback, useContext, useEffect, useRef, useState, type CSSProperties, type FormEvent, type ReactNode } from 'react';
import { Clock, Lock, Shield, Trash2, UserPlus, Users } from 'lucide-react';
import { useAuth } from '../auth/auth-context.tsx';
import { apiClient, errorText } from '../lib/api.ts';
import { autoGrantInvitee } from '../lib/workspace-keys.ts';
import { admissionRecords, applyUsed } from '../lib/invitee-granter.ts';
import { recordInvitation, removeInvitationsFor } from '../../shared/workspace-access.ts';
import type * as Y from 'yjs';
import { useAppScopes } from '../apps/app-scopes.ts';
import { AppIcon } from '../apps/AppIcon.tsx';
import { Button } from '../shell/components/Button.tsx';
import { useConfirm } from '../shell/components/use-confirm.tsx';
import { KeyChangeNotices } from '../settings/EncryptionSettings.tsx';
import { getWorkspaceSession, useWorkspaceSession, type WorkspaceSession } from '../sessions/registry.ts';
import type { WorkspaceSyncClient } from '../lib/use-workspace-sync.ts';
import { WorkspaceKeyContext, useHub } from '../workspace/context.tsx';
import { isWorkspaceAdmin } from '../workspaces/records.ts';
import { AgentSeatsPanel, CopyBlock, defaultSeatUi } from '../seats/AgentSeatsPanel.tsx';
import { listInstalledApps, watchAppRecords, type AppEntry, type AppSyncView } from '../../shared/app-install.ts';
import {
  displayNameOf,
  joinWithAnd,
  looksLikeEmail,
  removeError,
  ROLE_DESCRIPTIONS,
  savePerson,
  whatPersonSees,
  type PeopleApi,
  type Person,
  type SentInvitation,
  type Sees,
} from './people.ts';

export const ROLE_ICONS = { owner: Shield, admin: Shield, member: Users } as const;

const muted: CSSProperties = { color: 'var(--tq-fg-3)', fontSize: 'var(--tq-fz-meta)' };
const mono: CSSProperties = { fontFamily: 'var(--tq-mono)' };
const chip: CSSProperties = { display: 'inline-flex', alignItems: 'center', gap: 4, padding: '1px 8px', borderRadius: 999, border: '1px solid var(--tq-border)', fontSize: 'var(--tq-fz-meta)' };
const capitalise = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function PersonForm({
  title,
  busy,
  initialEmail = '',
  initialRole = 'member',
  lockEmail = false,
  onSubmit,
  onCancel,
}: {
  title: string;
  busy: boolean;
  initialEmail?: string;
  initialRole?: 'admin' | 'member';
  lockEmail?: boolean;
  onSubmit: (email: string, role: 'admin' | 'member') => void;
  onCancel: () => void;
}) {
  const [email, setEmail] = useState(initialEmail);
  const [role, setRole] = useState<'admin' | 'member'>(initialRole);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!lockEmail) input.current?.focus();
  }, [lockEmail]);
  const trimmed = email.trim();
  const enabled = !busy && looksLikeEmail(trimmed);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!enabled) return;
    onSubmit(trimmed, role);
  };
  return (
    <form className="tq-person-form" aria-label={title} onSubmit={submit} style={{ border: '1px solid var(--tq-border)', borderRadius: 8, padding: 14, margin: '10px 0' }}>
      <div style={{ fontWeight: 600, marginBottom: 8 }}>{title}</div>
      <label style={{ display: 'block' }}>
        <span style={muted}>Email</span>
        <input
          ref={input}
          aria-label="Email"
          type="email"
          placeholder="name@example.com"
          value={email}
          disabled={lockEmail}
          onChange={(e) => setEmail(e.target.value)}
          style={{ display: 'block', width: '100%', marginTop: 4, opacity: lockEmail ? 0.6 : 1 }}
        />
      </label>
      <div style={{ marginTop: 10 }}>
        <span style={muted}>Role</span>
        <div role="group" aria-label="Role" style={{ display: 'inline-flex', marginLeft: 8 }}>
          {(['admin', 'member'] as const).map((r) => (
            <button
              key={r}
              type="button"
              aria-pressed={role === r}
              onClick={() => setRole(r)}
              className={role === r ? 'tq-btn tq-btn-primary tq-btn-sm' : 'tq-btn tq-btn-secondary tq-btn-sm'}
              style={{ borderRadius: r === 'admin' ? '6px 0 0 6px' : '0 6px 6px 0' }}
            >
              {capitalise(r)}
            </button>
          ))}
        </div>
        <div style={muted}>{ROLE_DESCRIPTIONS[role]}</div>
      </div>
      <div style={{ display: 'flex', gap: 8, marginTop: 12 }}>
        <Button type="submit" size="sm" disabled={!enabled}>
          {busy ? 'Saving…' : lockEmail ? 'Save' : 'Invite'}
        </Button>
        <Button size="sm" variant="secondary" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </form>
  );
}

export function PersonRow({
  person,
  sees,
  appCount,
  label,
  canManage,
  onEdit,
  onRemove,
}: {
  person: Person;
  sees: Sees<AppEntry>;
  appCount: number;
  label: (app: AppEntry) => string;
  canManage: boolean;
  onEdit: () => void;
  onRemove: () => void;
}) {
  const shownName = person.name || person.email;
  const initial = (Array.from(shownName)[0] ?? '?').toUpperCase();
  const RoleIcon = ROLE_ICONS[person.role as keyof typeof ROLE_ICONS] ?? Users;
  const roleName = person.role === 'owner' ? 'admin' : person.role;
  let apps: ReactNode;
  if (appCount === 0) apps = 'No apps yet';
  else if (sees.all) apps = `All ${appCount} ${appCount === 1 ? 'app' : 'apps'}`;
  else if (sees.shared.length + sees.locked.length === 0) apps = 'Only Shared Files';
  else
    apps = (
      <>
        {sees.shared.map((a) => (
          <span key={a.name} style={{ display: 'inline-flex', alignItems: 'center', gap: 3, marginRight: 8 }}>
            <AppIcon icon={a.icon} name={label(a)} seed={a.galleryId || a.name} color={a.color} size={14} radius={3} /> {label(a)}
          </span>
        ))}
        {sees.locked.map((a) => (
          <span key={a.name} style={{ display: 'inline-flex', alignItems: 'center', gap: 3, marginRight: 8 }}>
            <Lock size={12} aria-hidden="true" /> {label(a)}
          </span>
        ))}
      </>
    );
  return (
    <li className="tq-person-row" data-person={person.key} style={{ display: 'flex', alignItems: 'center', gap: 10, padding: '8px 0', borderBottom: '1px solid var(--tq-divider)' }}>
      <span aria-hidden="true" style={{ display: 'inline-flex', alignItems: 'center', justifyContent: 'center', width: 28, height: 28, borderRadius: 14, background: 'var(--tq-bg-sub)', fontWeight: 600 }}>
        {initial}
      </span>
      <span style={{ flex: 1, minWidth: 0 }}>
        <span style={{ display: 'block' }}>
          {shownName}
          {person.self ? ' (you)' : null}
          {person.pending ? (
            <span style={{ ...muted, marginLeft: 6, display: 'inline-flex', alignItems: 'center', gap: 3 }}>
              <Clock size={11} aria-hidden="true" /> Pending
            </span>
          ) : null}
        </span>
        {person.name ? <span style={{ ...muted, display: 'block' }}>{person.email}</span> : null}
        <span className="tq-person-apps" style={{ ...muted, display: 'block' }}>
          {apps}
        </span>
      </span>
      <span style={chip}>
        <RoleIcon size={12} aria-hidden="true" /> {capitalise(roleName)}
      </span>
      {canManage ? (
        <>
          <button type="button" className="tq-link-btn" onClick={onEdit}>
            Edit
          </button>
          <Button
            size="sm"
            variant="secondary"
            title={person.pending ? 'Cancel invitation' : 'Remove'}
            aria-label={person.pending ? 'Cancel invitation' : 'Remove'}
            onClick={onRemove}
          >
            <Trash2 size={14} aria-hidden="true" />
          </Button>
        </>
      ) : null}
    </li>
  );
}

export interface PeoplePageDeps {
  api: PeopleApi;
  /** Writes the invitation's record into the workspace document, then grants where the rules allow. */
  recordInvitation(doc: Y.Doc | null, workspaceId: string, userId: string, invitation: SentInvitation): Promise<unknown>;
  /** Drops the unused records of a cancelled invitation. */
  forgetInvitation?(doc: Y.Doc | null, email: string): void;
  writeClipboard?: (text: string) => Promise<void>;
}

async function recordAndGrant(doc: Y.Doc | null, workspaceId: string, userId: string, invitation: SentInvitation): Promise<unknown> {
  if (!doc) return null;
  recordInvitation(doc, {
    invitationId: invitation.id ?? crypto.randomUUID(),
    email: invitation.email,
    invitedAt: Date.now(),
    invitedBy: userId,
  });
  // A document that has not read this device's copy and caught up may not
  // hold the admin's manual approval yet, and the service's word alone would
  // decide; the open workspace's granter grants once it has.
  if (!settled(workspaceId)) return null;
  const result = await autoGrantInvitee(workspaceId, userId, invitation.email, admissionRecords(doc));
  applyUsed(doc, result);
  return result;
}

function settled(workspaceId: string): boolean {
  return getWorkspaceSession(workspaceId)?.sync?.isDocSettled?.() ?? false;
}

export const defaultPeopleDeps: PeoplePageDeps = {
  api: apiClient,
  recordInvitation: recordAndGrant,
  forgetInvitation: (doc, email) => {
    if (doc) removeInvitationsFor(doc, email);
  },
  writeClipboard: defaultSeatUi.writeClipboard,
};

/** Removal does not change the workspace key: said plainly where the person removes someone. */
export const REMOVAL_KEY_NOTE =
  "The workspace key stays the same, so if they kept a copy of it they can still read what a compromised service hands them.";

/** How often the list is read again while an invitation is pending, so an accepted one shows up as a member. */
export const PENDING_REFRESH_MS = 10_000;

export const NO_MAIL_TEXT = 'No mail was sent. Pass this link on to them so they can join:';

/** What the page says after an invitation: mailed, or the link to hand on. */
export function InvitationNotice({ invitation, onCopy, copied, onClose }: { invitation: SentInvitation; onCopy: () => void; copied: boolean; onClose: () => void }) {
  return (
    <div className="tq-people-invited" role="status" style={{ border: '1px solid var(--tq-border)', borderRadius: 8, padding: '8px 12px', margin: '8px 0' }}>
      {invitation.mailed || !invitation.url ? (
        <p style={{ margin: 0 }}>
          {invitation.mailed ? (
            <>
              An invitation was mailed to <b>{invitation.email}</b>.
            </>
          ) : (
            <>
              <b>{invitation.email}</b> is invited. No mail was sent; they can join from the service's invitation page.
            </>
          )}
        </p>
      ) : (
        <>
          <p style={{ margin: 0 }}>
            <b>{invitation.email}</b> is invited. {NO_MAIL_TEXT}
          </p>
          <CopyBlock label="Invitation link" text={invitation.url} copied={copied} onCopy={onCopy} />
        </>
      )}
      <button type="button" className="tq-link-btn" onClick={onClose}>
        Done
      </button>
    </div>
  );
}

export interface PeoplePageProps {
  workspace: { id: string; name: string; role?: unknown };
  /** The workspace's sync client; without one, no apps are listed. */
  hub?: AppSyncView | null;
  /** The workspace key on this device; when left out, the surrounding workspace view's. */
  wsKey?: Uint8Array | null;
  /**
   * Where the key's resolution stands while there is no key: still under way
   * (the page says so instead of claiming the key was never unlocked here), or
   * failed with the reason. Left out, a missing key means never unlocked here.
   */
  keyStatus?: PeopleKeyStatus;
  deps?: PeoplePageDeps;
  /** The seats section; replaceable so the page can be shown without the seat service. */
  Seats?: typeof AgentSeatsPanel;
  /** The warnings of members whose keys changed; left out, the access panel's. */
  KeyNotices?: typeof KeyChangeNotices;
}

function useInstalledApps(hub: AppSyncView | null | undefined): AppEntry[] {
  const [apps, setApps] = useState<AppEntry[]>([]);
  useEffect(() => {
    if (!hub) {
      setApps([]);
      return;
    }
    const read = () => setApps(listInstalledApps(hub));
    read();
    return watchAppRecords(hub, read);
  }, [hub]);
  return apps;
}

/** The key's resolution as the page tells it: under way, failed (with the reason), or no key on this device. */
export type PeopleKeyStatus = { status: 'loading' } | { status: 'error'; message: string | null } | { status: 'none' };

export const KEY_UNLOCKING_TEXT = 'Unlocking this workspace’s key on this device…';
export const KEY_NOT_UNLOCKED_TEXT = 'This workspace’s key hasn’t been unlocked on this device yet, so its people can’t be shown.';

/** Where the open session's key stands, as the page tells it while there is no key. */
export function peopleKeyStatus(gate: { status: string; message?: string | null } | null | undefined): PeopleKeyStatus {
  if (gate?.status === 'loading') return { status: 'loading' };
  if (gate?.status === 'error') return { status: 'error', message: gate.message ?? null };
  return { status: 'none' };
}

export function PeoplePage({
  workspace,
  hub,
  wsKey,
  keyStatus,
  deps = defaultPeopleDeps,
  Seats = AgentSeatsPanel,
  KeyNotices = KeyChangeNotices,
}: PeoplePageProps) {
  const keyContext = useContext(WorkspaceKeyContext);
  const key = wsKey === undefined ? keyContext?.orgKey ?? null : wsKey;
  const hasKey = !!key;
  const { user } = useAuth();
  const selfUserId = (user?.id as string | undefined) ?? null;
  const admin = isWorkspaceAdmin(workspace);
  const apps = useInstalledApps(hub);
  const scopes = useAppScopes(workspace.id, key, apps.map((a) => a.name), hasKey);
  const [people, setPeople] = useState<Person[] | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [invited, setInvited] = useState<SentInvitation | null>(null);
  const [copied, setCopied] = useState(false);
  const { confirm, confirmDialog } = useConfirm();
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const loadRun = useRef(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      // A counter of load runs, not a rendered node: raising it drops answers still on their way.
      // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
      loadRun.current++;
    };
  }, []);

  // A failed read keeps the rows already shown (a reload on focus or on the
  // timer must not empty the list); its message stays until a read succeeds.
  const [loadError, setLoadError] = useState('');
  const load = useCallback(async () => {
    const n = ++loadRun.current;
    if (!hasKey) {
      setPeople([]);
      setLoadError('');
      return;
    }
    try {
      const r = await depsRef.current.api.getPeople(workspace.id);
      if (n !== loadRun.current) return;
      setPeople(Array.isArray(r?.people) ? (r.people as Person[]) : []);
      setLoadError('');
    } catch (err) {
      if (n !== loadRun.current) return;
      setPeople((rows) => rows ?? []);
      setLoadError(errorText(err, 'Could not load the people in this workspace.'));
    }
  }, [workspace.id, hasKey]);
  // Another workspace, or the key coming or going: the rows shown belong to
  // what was there before, so they go before the fresh read.
  useEffect(() => {
    setPeople(null);
    setLoadError('');
    void load();
  }, [load]);
  // An invitation is accepted elsewhere (on the service's page): read the
  // list again now and then while one is pending, and when the window comes back.
  const pending = (people ?? []).some((p) => p.pending);
  useEffect(() => {
    if (!hasKey) return;
    const again = () => void load();
    window.addEventListener('focus', again);
    const timer = pending ? setInterval(again, PENDING_REFRESH_MS) : null;
    return () => {
      window.removeEventListener('focus', again);
      if (timer) clearInterval(timer);
    };
  }, [load, hasKey, pending]);
  const copyLink = async (url: string) => {
    try {
      await (depsRef.current.writeClipboard ?? defaultSeatUi.writeClipboard)(url);
      if (alive.current) setCopied(true);
    } catch {
      /* no clipboard: the link stays shown to select by hand */
    }
  };

  const save = async (email: string, role: string): Promise<boolean> => {
    setBusy(true);
    setError('');
    try {
      const d = depsRef.current;
      const doc = hub?.doc ?? null;
      const outcome = await savePerson(
        { api: d.api, recordInvitation: (ws, u, inv) => d.recordInvitation(doc, ws, u, inv) },
        { workspaceId: workspace.id, email, role, selfUserId },
      );
      if (!alive.current) return false;
      if (!outcome.ok) {
        if (outcome.error) setError(outcome.error);
        return false;
      }
      if (outcome.invitation) {
        setInvited(outcome.invitation);
        setCopied(false);
      }
      await load();
      return true;
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const remove = async (p: Person) => {
    const ok = await confirm(
      p.pending
        ? {
            title: 'Cancel the invitation?',
            tone: 'danger',
            confirmLabel: 'Cancel invitation',
            body: (
              <>
                Cancel the invitation to <b>{p.email}</b>?
              </>
            ),
          }
        : {
            title: 'Remove from the workspace?',
            tone: 'danger',
            confirmLabel: 'Remove',
            body: (
              <>
                Remove <b>{p.name || p.email}</b> from {workspace.name}? They lose access now; what they already downloaded isn't re-encrypted.{' '}
                {REMOVAL_KEY_NOTE}
              </>
            ),
          },
    );
    if (!ok) return;
    try {
      const res = await depsRef.current.api.removePerson(workspace.id, p.email);
      const failure = await removeError(res);
      if (!alive.current) return;
      if (failure) setError(failure);
      else {
        if (p.pending) depsRef.current.forgetInvitation?.(hub?.doc ?? null, p.email);
        setPeople((list) => (list ?? []).filter((x) => x.key !== p.key));
      }
    } catch {
      /* no answer at all: the row stays */
    }
  };

  const isLocked = (name: string) => !!scopes.byApp.get(name)?.locked;
  const sharedApps = apps.filter((a) => !isLocked(a.name));
  const someLocked = apps.some((a) => isLocked(a.name));
  const members = (people ?? []).filter((p) => !p.pending).length;
  const justYou = people !== null && people.every((p) => p.self);

  return (
    <div className="tq-people-page" style={{ padding: '4px 0' }}>
      <div style={{ display: 'flex', alignItems: 'flex-start', justifyContent: 'space-between', gap: 12 }}>
        <div>
          <h2 style={{ margin: 0, display: 'flex', alignItems: 'center', gap: 10 }}>
            People
            <span style={chip}>
              <Users size={12} aria-hidden="true" /> {members} in {workspace.name}
            </span>
          </h2>
          <div style={{ ...mono, ...muted }}>access to an app is set on the app</div>
        </div>
        {admin && hasKey && !adding ? (
          <Button size="sm" variant="secondary" onClick={() => setAdding(true)}>
            <UserPlus size={14} aria-hidden="true" /> Add person
          </Button>
        ) : null}
      </div>
      {!hasKey ? (
        keyStatus?.status === 'loading' ? (
          <p className="tq-people-key" aria-busy="true">
            {KEY_UNLOCKING_TEXT}
          </p>
        ) : keyStatus?.status === 'error' && keyStatus.message ? (
          <p className="tq-people-key" role="alert">
            {keyStatus.message}
          </p>
        ) : (
          <p className="tq-people-key">{KEY_NOT_UNLOCKED_TEXT}</p>
        )
      ) : (
        <div style={{ maxWidth: '76ch' }}>
          {admin && adding ? (
            <PersonForm
              title="Add someone"
              busy={busy}
              onSubmit={(email, role) =>
                void save(email, role).then((ok) => {
                  if (ok && alive.current) setAdding(false);
                })
              }
              onCancel={() => {
                setAdding(false);
                setError('');
              }}
            />
          ) : null}
          {invited ? (
            <InvitationNotice invitation={invited} copied={copied} onCopy={() => invited.url && void copyLink(invited.url)} onClose={() => setInvited(null)} />
          ) : null}
          <p className="tq-people-summary" style={{ border: '1px solid var(--tq-border)', borderRadius: 8, padding: '8px 12px', background: 'var(--tq-bg-sub)' }}>
            {sharedApps.length > 0 ? (
              <>
                Everyone here can see <b>{joinWithAnd(sharedApps.map(displayNameOf))}</b>, and everything in <b>Shared Files</b>.
              </>
            ) : (
              <>
                Everyone here can see everything in <b>Shared Files</b>.
              </>
            )}
            {someLocked ? ' The locked apps list who has them.' : null}
          </p>
          <KeyNotices workspaceId={workspace.id} grant={admin && key && selfUserId ? { wsKey: key, selfUserId } : null} />
          {people === null ? (
            <p>Loading…</p>
          ) : (
            <>
              <ul style={{ listStyle: 'none', padding: 0, margin: 0 }}>
                {people.map((p) =>
                  editing === p.key ? (
                    <li key={p.key}>
                      <PersonForm
                        title={`Edit ${p.name || p.email}`}
                        busy={busy}
                        initialEmail={p.email}
                        initialRole={p.role === 'admin' ? 'admin' : 'member'}
                        lockEmail
                        onSubmit={(email, role) =>
                          void save(email, role).then((ok) => {
                            if (ok && alive.current) setEditing(null);
                          })
                        }
                        onCancel={() => {
                          setEditing(null);
                          setError('');
                        }}
                      />
                    </li>
                  ) : (
                    <PersonRow
                      key={p.key}
                      person={p}
                      sees={whatPersonSees(apps, isLocked, scopes.canSee, p.pending ? null : p.userId)}
                      appCount={apps.length}
                      label={displayNameOf}
                      canManage={admin && p.role !== 'owner' && !p.self}
                      onEdit={() => {
                        setError('');
                        setEditing(p.key);
                      }}
                      onRemove={() => void remove(p)}
                    />
                  ),
                )}
              </ul>
              {justYou ? <p style={muted}>Just you so far. Invite the people who’ll use these apps · you choose per app who sees what.</p> : null}
            </>
          )}
          {error || loadError ? (
            <p role="alert" style={{ color: 'var(--tq-err)' }}>
              {error || loadError}
            </p>
          ) : null}
          {selfUserId && !admin ? <p style={muted}>An admin invites people and sets who sees each app.</p> : null}
          <Seats workspace={{ id: workspace.id, name: workspace.name }} selfUserId={selfUserId} admin={admin} />
        </div>
      )}
      {confirmDialog}
    </div>
  );
}

export const OPENING_WORKSPACE_TEXT = 'Opening this workspace…';

/**
 * The People page as the workspace settings show it: the workspace's own open
 * session gives the hub (so the apps each person sees are real), the key and
 * where its resolution stands. Settings for a workspace open its session, so
 * until that has registered the page only says it is opening.
 */
export function SettingsPeoplePage({ workspace }: { workspace: { id: string; name?: string | null; role?: unknown; [k: string]: unknown } }) {
  const session = useWorkspaceSession(workspace.id);
  if (!session) return <p className="tq-people-opening">{OPENING_WORKSPACE_TEXT}</p>;
  return <SessionPeoplePage workspace={workspace} session={session} />;
}

function SessionPeoplePage({ workspace, session }: { workspace: { id: string; name?: string | null; role?: unknown }; session: WorkspaceSession }) {
  const hub = useHub(session.sync as WorkspaceSyncClient);
  return (
    <WorkspaceKeyContext.Provider value={session.encValue}>
      <PeoplePage
        workspace={{ id: workspace.id, name: workspace.name ?? '', role: workspace.role }}
        hub={hub}
        keyStatus={peopleKeyStatus(session.encGate)}
      />
    </WorkspaceKeyContext.Provider>
  );
}
