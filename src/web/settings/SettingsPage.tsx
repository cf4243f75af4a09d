// The person's own settings, one tab at a time. "Signed in on this device"
// is the stored desktop sign-in, read once when the page opens; the account
// record itself comes from the auth context.

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Camera, Trash2, X } from 'lucide-react';
import { useAuth, type AuthUser } from '../auth/auth-context.tsx';
import { errorText } from '../lib/api.ts';
import { PREF_KEYS, writePref } from '../lib/prefs.ts';
import { relockMinutes } from '../lib/passphrase.ts';
import { Button } from '../shell/components/Button.tsx';
import { PassphraseSettings } from './EncryptionSettings.tsx';
import { Field, NotYetHere, SectionTitle } from './FieldLabel.tsx';
import type { AccountSettingsTab } from './selection.ts';
import { useSettingsServices } from './services.tsx';
import { StorageSettings, useStorageSettingsState } from './StorageSettings.tsx';
import { describeUserAgent } from './user-agent.ts';
import { AboutTab } from './tabs/AboutTab.tsx';
import { AppearanceTab } from './tabs/AppearanceTab.tsx';
import { defaultWorkspacesTabDeps, WorkspacesTab, type WorkspacesTabDeps, type WorkspaceTabSource } from './tabs/WorkspacesTab.tsx';
import { MyPublishedApps } from '../gallery/PublishedApps.tsx';

const NOT_YET_TITLES: Partial<Record<AccountSettingsTab, string>> = {};

const mono = { fontFamily: 'var(--tq-mono)' };
const inputStyle = { display: 'block', width: '100%', maxWidth: 360, marginTop: 6 };

function initialOf(user: AuthUser | null, name: string): string {
  const source = name || (user?.name as string | undefined) || (user?.email as string | undefined) || '';
  const first = Array.from(source)[0];
  return first ? first.toUpperCase() : '?';
}

function ProfileTab({ signedIn }: { signedIn: boolean }) {
  const { user, refresh } = useAuth();
  const services = useSettingsServices();
  const userName = (user?.name as string | null | undefined) ?? '';
  const userImage = (user?.image as string | null | undefined) ?? null;
  const [name, setName] = useState(userName);
  const [picture, setPicture] = useState<string | null>(userImage);
  const [waiting, setWaiting] = useState<File | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [pictureChanged, setPictureChanged] = useState(false);
  const [brokenPicture, setBrokenPicture] = useState(false);
  const [hover, setHover] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState('');
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    setName(userName);
    setPicture(userImage);
  }, [user, userName, userImage]);
  useEffect(() => {
    if (!saved) return;
    const t = setTimeout(() => setSaved(false), 2000);
    return () => clearTimeout(t);
  }, [saved]);
  useEffect(() => {
    if (!preview) return;
    return () => {
      try {
        URL.revokeObjectURL(preview);
      } catch {
        /* not an object URL */
      }
    };
  }, [preview]);

  const shown = preview ?? picture;
  useEffect(() => setBrokenPicture(false), [shown]);

  const choose = (file: File | undefined) => {
    if (input.current) input.current.value = '';
    if (!file) return;
    setWaiting(file);
    let url: string | null = null;
    try {
      url = URL.createObjectURL(file);
    } catch {
      /* no preview; the file is still uploaded on Save */
    }
    setPreview(url);
    setPictureChanged(true);
  };

  const removePicture = () => {
    setWaiting(null);
    setPreview(null);
    setPicture(null);
    setPictureChanged(true);
  };

  const trimmed = name.trim();
  const changed = pictureChanged || trimmed !== userName;

  const save = async () => {
    if (!user) return;
    setSaving(true);
    setSaveError('');
    try {
      if (waiting) {
        const res = await services.api.uploadAvatar(waiting);
        setPicture(res?.image ?? null);
        setWaiting(null);
        setPreview(null);
      } else if (pictureChanged && picture === null && userImage) {
        await refusalThrows(await services.api.removeAvatar(), 'Could not remove your picture.');
      }
      if (trimmed !== '' && trimmed !== userName) {
        // Stored here only once the service has taken the new name.
        await refusalThrows(await services.api.updateProfile(trimmed), 'Could not save your name.');
        writePref(PREF_KEYS.displayName, trimmed);
      }
      await refresh();
      setSaved(true);
      setPictureChanged(false);
    } catch (err) {
      console.error('Profile save failed:', err);
      setSaveError(errorText(err, 'Could not save your profile.'));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div>
      <SectionTitle
        aside={
          signedIn ? (
            <Button size="sm" disabled={saving || !changed} onClick={() => void save()}>
              {saving ? 'Saving...' : saved ? 'Saved!' : 'Save'}
            </Button>
          ) : null
        }
      >
        Profile
      </SectionTitle>
      <p>
        You, as a person: your name and picture, shown across every account you belong to. An account's own name and{' '}
        <span style={mono}>@handle</span> live in that account's Identity.
      </p>
      {saveError && (
        <p role="alert" style={{ color: 'var(--tq-err)' }}>
          {saveError}
        </p>
      )}
      {!signedIn ? (
        <p>Sign in on the Account tab to edit your profile.</p>
      ) : !user ? (
        <div>
          <p>This device looks signed in, but the server couldn't verify the session. It may have expired or been revoked.</p>
          <div style={{ display: 'flex', gap: 8 }}>
            <Button size="sm" variant="secondary" onClick={() => void refresh()}>
              Check again
            </Button>
            <Button size="sm" variant="secondary" onClick={() => void services.signOutAndLeave()}>
              Sign out
            </Button>
          </div>
          <p style={{ color: 'var(--tq-fg-3)' }}>
            Signing out only clears this device's session. Your files and workspaces stay put. Sign back in to reconnect.
          </p>
        </div>
      ) : (
        <>
          <Field label="Name">
            <input aria-label="Name" placeholder="Your name" value={name} onChange={(e) => setName(e.target.value)} style={inputStyle} />
          </Field>
          <Field label="Avatar">
            <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
              <button
                type="button"
                className="tq-avatar-pick"
                aria-label="Choose a picture"
                onClick={() => input.current?.click()}
                onMouseEnter={() => setHover(true)}
                onMouseLeave={() => setHover(false)}
                style={{ position: 'relative', width: 64, height: 64, borderRadius: 32, overflow: 'hidden', border: 'none', padding: 0, background: 'var(--tq-bg-sub)', cursor: 'pointer' }}
              >
                {shown && !brokenPicture ? (
                  <img src={shown} alt="" width={64} height={64} style={{ objectFit: 'cover' }} onError={() => setBrokenPicture(true)} />
                ) : (
                  <span data-testid="avatar-initial" style={{ fontSize: 24, fontWeight: 600 }}>
                    {initialOf(user, name)}
                  </span>
                )}
                {hover ? (
                  <span
                    className="tq-avatar-camera"
                    aria-hidden="true"
                    style={{ position: 'absolute', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center', background: 'rgba(0,0,0,0.35)', color: '#fff' }}
                  >
                    <Camera size={18} />
                  </span>
                ) : null}
              </button>
              <Button size="sm" variant="secondary" onClick={() => input.current?.click()}>
                {waiting ? 'Change' : 'Upload'}
              </Button>
              {shown ? (
                <Button size="sm" variant="secondary" aria-label="Remove picture" onClick={removePicture}>
                  <Trash2 size={14} aria-hidden="true" />
                </Button>
              ) : null}
              <input
                ref={input}
                type="file"
                hidden
                accept="image/jpeg,image/png,image/webp,image/gif"
                data-testid="avatar-input"
                onChange={(e) => choose(e.target.files?.[0])}
              />
            </div>
            {waiting ? <p style={{ color: 'var(--tq-fg-3)' }}>New avatar selected. Click Save to apply.</p> : null}
          </Field>
        </>
      )}
    </div>
  );
}

interface SessionRecord {
  id: string;
  token: string;
  userAgent?: string | null;
  ipAddress?: string | null;
  createdAt?: string | number | null;
}

/** The service's `error` text of a refused answer, else the fallback. */
async function answerError(res: { text(): Promise<string> }, fallback: string): Promise<string> {
  try {
    const body = JSON.parse(await res.text());
    if (body && typeof body.error === 'string' && body.error) return body.error;
  } catch {
    /* not JSON */
  }
  return fallback;
}

/** A refused answer becomes a failure, so nothing after it runs as if it had been taken. */
async function refusalThrows(res: { status: number; text(): Promise<string> }, fallback: string): Promise<void> {
  if (res.status >= 200 && res.status < 300) return;
  throw new Error(await answerError(res, fallback));
}

const passwordError = (res: { text(): Promise<string> }) => answerError(res, 'Failed to change password');

function localDate(v: SessionRecord['createdAt']): string {
  if (v === null || v === undefined) return '';
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? String(v) : d.toLocaleDateString();
}

function SecurityTab({
  sessions,
  sessionsLoading,
  onRevoked,
}: {
  sessions: SessionRecord[];
  sessionsLoading: boolean;
  onRevoked: (token: string) => void;
}) {
  const { user, emailVerified, refresh } = useAuth();
  const services = useSettingsServices();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirmNext, setConfirmNext] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [changed, setChanged] = useState(false);
  const [busy, setBusy] = useState(false);
  const [revoking, setRevoking] = useState<Record<string, boolean>>({});

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setChanged(false);
    if (next !== confirmNext) return setError('Passwords do not match');
    if (next.length < 8) return setError('Password must be at least 8 characters');
    setBusy(true);
    try {
      const res = await services.api.changePassword(current, next);
      if (res.status >= 200 && res.status < 300) {
        setChanged(true);
        setCurrent('');
        setNext('');
        setConfirmNext('');
      } else {
        setError(await passwordError(res));
      }
    } catch {
      setError('Failed to change password');
    } finally {
      setBusy(false);
    }
  };

  const revoke = async (token: string) => {
    setRevoking((r) => ({ ...r, [token]: true }));
    try {
      await services.api.revokeSession(token);
      onRevoked(token);
    } catch {
      /* the row stays */
    } finally {
      setRevoking((r) => ({ ...r, [token]: false }));
    }
  };

  const email = user?.email as string | null | undefined;
  return (
    <div>
      <SectionTitle>Security</SectionTitle>
      {user ? (
        <Field label="Email">
          <span style={mono}>{email}</span>
          {!emailVerified ? (
            <>
              {' '}
              <span style={{ color: 'var(--tq-warn)' }}>Not verified</span>{' '}
              <Button size="sm" variant="secondary" onClick={() => email && void Promise.resolve(services.sendVerificationEmail(email)).catch(() => {})}>
                Resend
              </Button>
            </>
          ) : null}
        </Field>
      ) : null}
      <Field label="Password">
        <form onSubmit={submit} aria-label="Change password">
          <input type="password" placeholder="Current password" aria-label="Current password" value={current} onChange={(e) => setCurrent(e.target.value)} style={inputStyle} />
          <input type="password" placeholder="New password" aria-label="New password" value={next} onChange={(e) => setNext(e.target.value)} style={inputStyle} />
          <input type="password" placeholder="Confirm new password" aria-label="Confirm new password" value={confirmNext} onChange={(e) => setConfirmNext(e.target.value)} style={inputStyle} />
          {error ? <p role="alert" style={{ color: 'var(--tq-err)' }}>{error}</p> : null}
          {changed ? <p style={{ color: 'var(--tq-ok)' }}>Password changed.</p> : null}
          <Button type="submit" size="sm" style={{ marginTop: 8 }} disabled={busy || !current || !next}>
            {busy ? 'Changing...' : 'Change password'}
          </Button>
        </form>
      </Field>
      {user?.id ? (
        <PassphraseSettings
          userId={user.id}
          relockMinutes={relockMinutes((user.preferences as Record<string, unknown> | null | undefined)?.e2eeRelockMinutes)}
          onChangeRelock={(minutes) => {
            void (async () => {
              try {
                await services.api.updatePreferences({ e2eeRelockMinutes: minutes });
                await refresh();
              } catch {
                /* the choice shown stays what the preferences hold */
              }
            })();
          }}
        />
      ) : null}
      <Field label="Sessions">
        {sessionsLoading ? (
          <p>Loading...</p>
        ) : sessions.length === 0 ? (
          <p>No active sessions found.</p>
        ) : (
          <ul style={{ listStyle: 'none', padding: 0, margin: 0 }}>
            {sessions.map((s) => (
              <li key={s.id} data-session={s.id} style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '8px 0', borderBottom: '1px solid var(--tq-divider)' }}>
                <span style={{ flex: 1 }}>
                  <span style={{ display: 'block' }}>{describeUserAgent(s.userAgent)}</span>
                  <span style={{ ...mono, fontSize: 'var(--tq-fz-meta)', color: 'var(--tq-fg-3)' }}>
                    {(s.ipAddress || 'Unknown IP') + ' · ' + localDate(s.createdAt)}
                  </span>
                </span>
                <Button size="sm" variant="secondary" title="Revoke session" aria-label="Revoke session" disabled={!!revoking[s.token]} onClick={() => void revoke(s.token)}>
                  <X size={14} aria-hidden="true" />
                </Button>
              </li>
            ))}
          </ul>
        )}
      </Field>
      <div style={{ marginTop: 24 }}>
        <Button variant="secondary" onClick={() => void services.signOutAndLeave()}>
          Sign out
        </Button>
      </div>
    </div>
  );
}

export function SettingsPage({ tab, workspacesDeps = defaultWorkspacesTabDeps }: { tab: AccountSettingsTab; workspacesDeps?: WorkspacesTabDeps }) {
  const services = useSettingsServices();
  const [signedIn] = useState(() => services.getDesktopAuth().signedIn);
  const storage = useStorageSettingsState();
  // The workspaces tab's rows are read once for the page, not again at each
  // visit of the tab; a failed read reads as no workspaces.
  const [workspaceRows, setWorkspaceRows] = useState<WorkspaceTabSource[] | null>(null);
  useEffect(() => {
    let alive = true;
    workspacesDeps.listWorkspaces().then(
      (list) => alive && setWorkspaceRows(Array.isArray(list) ? list : []),
      () => alive && setWorkspaceRows([]),
    );
    return () => {
      alive = false;
    };
  }, [workspacesDeps]);
  const [sessions, setSessions] = useState<SessionRecord[]>([]);
  const [sessionsLoading, setSessionsLoading] = useState(false);

  useEffect(() => {
    if (tab !== 'security' || !signedIn) return;
    let alive = true;
    setSessionsLoading(true);
    services.api.listSessions().then(
      (list) => {
        if (alive && Array.isArray(list)) setSessions(list as SessionRecord[]);
      },
      () => {
        /* the list stays as it was */
      },
    ).finally(() => {
      if (alive) setSessionsLoading(false);
    });
    return () => {
      alive = false;
    };
  }, [tab, signedIn, services]);

  switch (tab) {
    case 'profile':
      return <ProfileTab signedIn={signedIn} />;
    case 'security':
      return signedIn ? (
        <SecurityTab sessions={sessions} sessionsLoading={sessionsLoading} onRevoked={(token) => setSessions((l) => l.filter((s) => s.token !== token))} />
      ) : null;
    case 'storage':
      return <StorageSettings state={storage} />;
    case 'workspaces':
      return <WorkspacesTab deps={workspacesDeps} rows={workspaceRows} />;
    case 'appearance':
      return <AppearanceTab />;
    case 'about':
      return <AboutTab />;
    case 'published':
      return <MyPublishedApps />;
    default:
      return <NotYetHere title={NOT_YET_TITLES[tab] ?? tab} />;
  }
}
