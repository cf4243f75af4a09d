// The real key of the encryption test page: the identity and workspace key
// through the page's own unlock flow (set up, unlock, recover, re-key, change
// the passphrase), and the workspace's members with their key state, granted
// and revoked from here.

import { useState, type CSSProperties, type FormEvent } from 'react';
import { passphraseProblem } from '../lib/passphrase.ts';
import { Button } from '../shell/components/Button.tsx';
import { useEncryptionMembers, type EncryptionMember } from '../settings/EncryptionSettings.tsx';
import { useSettingsServices } from '../settings/services.tsx';
import { RecoveryKeyBox } from '../unlock/screens.tsx';
import { WAITING_FOR_GRANT_MESSAGE } from '../unlock/workspace-key.ts';
import { PASSPHRASE_CHANGED, UNLOCK_REKEY_MESSAGE, type WorkspaceUnlockState } from '../unlock/workspace-unlock.ts';

const NOTICES = new Set([WAITING_FOR_GRANT_MESSAGE, PASSPHRASE_CHANGED, UNLOCK_REKEY_MESSAGE]);

export interface OrgUnlock extends WorkspaceUnlockState {
  submitPassphrase(passphrase: string): Promise<void>;
  submitRecoveryKey(recoveryKey: string, newPassphrase: string): Promise<void>;
  changePassphrase(current: string, next: string): Promise<void>;
  forgotPassphrase(): void;
  dismissRecoveryKey(): void;
}

const row: CSSProperties = { display: 'flex', gap: 8, alignItems: 'center', flexWrap: 'wrap' };
const field: CSSProperties = { padding: '3px 6px', minWidth: 200 };
const muted: CSSProperties = { margin: 0, color: 'var(--tq-fg-3)', fontSize: 'var(--tq-fz-meta)' };
const errorStyle: CSSProperties = { margin: 0, color: 'var(--tq-err)' };

function SetupForm({ unlock }: { unlock: OrgUnlock }) {
  const [pass, setPass] = useState('');
  const [confirm, setConfirm] = useState('');
  const problem = pass ? passphraseProblem(pass) : null;
  const mismatch = confirm !== '' && confirm !== pass;
  const ok = !unlock.busy && pass !== '' && pass === confirm && !passphraseProblem(pass);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (ok) void unlock.submitPassphrase(pass);
  };
  return (
    <form aria-label="Set passphrase" onSubmit={submit} style={row}>
      <input type="password" aria-label="encryption passphrase" placeholder="encryption passphrase" value={pass} onChange={(e) => setPass(e.target.value)} style={field} />
      <input type="password" aria-label="confirm passphrase" placeholder="confirm passphrase" value={confirm} onChange={(e) => setConfirm(e.target.value)} style={field} />
      <Button type="submit" size="sm" disabled={!ok}>
        {unlock.busy ? 'Working…' : 'Create & continue'}
      </Button>
      {problem ? <span style={errorStyle}>{problem}</span> : null}
      {mismatch ? <span style={errorStyle}>Passphrases don’t match.</span> : null}
    </form>
  );
}

function UnlockForms({ unlock }: { unlock: OrgUnlock }) {
  const [pass, setPass] = useState('');
  const [recovery, setRecovery] = useState('');
  const [fresh, setFresh] = useState('');
  return (
    <>
      <form
        aria-label="Unlock"
        style={row}
        onSubmit={(e) => {
          e.preventDefault();
          if (!unlock.busy && pass) void unlock.submitPassphrase(pass);
        }}
      >
        <input type="password" aria-label="encryption passphrase" placeholder="encryption passphrase" value={pass} onChange={(e) => setPass(e.target.value)} style={field} />
        <Button type="submit" size="sm" disabled={unlock.busy || !pass}>
          {unlock.busy ? 'Working…' : 'Unlock'}
        </Button>
      </form>
      <form
        aria-label="Recover"
        style={row}
        onSubmit={(e) => {
          e.preventDefault();
          if (!unlock.busy && recovery && fresh) void unlock.submitRecoveryKey(recovery, fresh);
        }}
      >
        <input aria-label="recovery key" placeholder="recovery key" value={recovery} onChange={(e) => setRecovery(e.target.value)} style={field} />
        <input type="password" aria-label="new passphrase" placeholder="new passphrase" value={fresh} onChange={(e) => setFresh(e.target.value)} style={field} />
        <Button type="submit" size="sm" disabled={unlock.busy || !recovery || !fresh}>
          {unlock.busy ? 'Working…' : 'Recover & set passphrase'}
        </Button>
      </form>
      <div style={row}>
        <Button size="sm" variant="secondary" disabled={unlock.busy} onClick={() => unlock.forgotPassphrase()}>
          Lost both (start fresh)
        </Button>
      </div>
    </>
  );
}

function ChangePassphraseForm({ unlock }: { unlock: OrgUnlock }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const problem = next ? passphraseProblem(next) : null;
  const ok = !unlock.busy && current !== '' && next !== '' && !problem;
  return (
    <form
      aria-label="Change passphrase"
      style={row}
      onSubmit={(e) => {
        e.preventDefault();
        if (!ok) return;
        void unlock.changePassphrase(current, next).then(() => {
          setCurrent('');
          setNext('');
        });
      }}
    >
      <input type="password" aria-label="current passphrase" placeholder="current passphrase" value={current} onChange={(e) => setCurrent(e.target.value)} style={field} />
      <input type="password" aria-label="new passphrase" placeholder="new passphrase" value={next} onChange={(e) => setNext(e.target.value)} style={field} />
      <Button type="submit" size="sm" disabled={!ok}>
        {unlock.busy ? 'Working…' : 'Change passphrase'}
      </Button>
      {problem ? <span style={errorStyle}>{problem}</span> : null}
    </form>
  );
}

/** The identity and key forms of the real hierarchy, by the state of the unlock flow. */
export function OrgKeyForms({ unlock }: { unlock: OrgUnlock }) {
  // The flow's own notices read as notes; anything else it says is a failure.
  const failed = unlock.status === 'error' || (!!unlock.message && !NOTICES.has(unlock.message));
  return (
    <section aria-label="Org key" style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
      {unlock.recoveryKey ? (
        <div data-testid="recovery-notice">
          <p style={{ margin: 0, fontWeight: 600 }}>Save your recovery key</p>
          <p style={muted}>This is shown once. If you forget your passphrase, this key is the only way back into your encrypted files.</p>
          <RecoveryKeyBox recoveryKey={unlock.recoveryKey} onDismiss={unlock.dismissRecoveryKey} />
        </div>
      ) : null}
      {unlock.status === 'loading' ? <p style={muted}>Checking…</p> : null}
      {unlock.status === 'needs-setup' ? <SetupForm unlock={unlock} /> : null}
      {unlock.status === 'needs-unlock' ? <UnlockForms unlock={unlock} /> : null}
      {unlock.status === 'ready' ? (
        <>
          <p style={muted}>Unlocked · identity {unlock.fingerprint}</p>
          <ChangePassphraseForm unlock={unlock} />
        </>
      ) : null}
      {unlock.message ? (
        <p role={failed ? 'alert' : 'status'} style={failed ? errorStyle : muted}>
          {unlock.message}
        </p>
      ) : null}
    </section>
  );
}

/** The members with their key state; "Grant access" needs this device to hold the key. */
export function OrgMembers({ workspaceId, selfUserId, wsKey }: { workspaceId: string; selfUserId: string; wsKey: Uint8Array | null }) {
  const { crypto } = useSettingsServices();
  const { members, changed, refresh } = useEncryptionMembers(workspaceId, true, selfUserId);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const run = async (m: EncryptionMember, work: () => Promise<unknown>, fallback: string) => {
    setBusy(m.userId);
    setError(null);
    try {
      await work();
      await refresh();
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : fallback);
    } finally {
      setBusy(null);
    }
  };
  const grant = (m: EncryptionMember) =>
    run(
      m,
      async () => {
        if (!wsKey) throw new Error('This device does not hold the workspace key yet.');
        const identity = await crypto.loadIdentity(selfUserId);
        if (!identity) throw new Error('Your encryption identity is locked. Reload to unlock.');
        await crypto.grantKeyToMember(workspaceId, wsKey, m, identity);
      },
      'Could not grant access.',
    );
  const revoke = (m: EncryptionMember) => run(m, () => crypto.revokeWorkspaceKeyGrant(workspaceId, m.userId), 'Could not revoke access.');

  return (
    <section>
      <h3 style={{ margin: '8px 0', fontSize: 14 }}>Members in this org</h3>
      <ul style={{ listStyle: 'none', padding: 0, margin: 0 }}>
        {members.map((m) => {
          const swapped = !!changed[m.userId];
          const state = m.hasGrant ? 'has a grant' : m.boxPublicKey ? 'no grant' : 'no identity yet';
          return (
            <li key={m.userId} data-member={m.userId} style={{ ...row, padding: '6px 0', borderBottom: '1px solid var(--tq-divider)' }}>
              <span style={{ flex: 1 }}>
                {(m.name ?? m.userId) + (m.userId === selfUserId ? ' · you' : '')}
                <span style={{ ...muted, display: 'block' }}>{swapped ? 'security code changed: accept it in the encryption settings first' : state}</span>
              </span>
              {!m.hasGrant && m.boxPublicKey && !swapped ? (
                <Button size="sm" variant="secondary" disabled={busy !== null || !wsKey} onClick={() => void grant(m)}>
                  {busy === m.userId ? 'Granting…' : 'Grant access'}
                </Button>
              ) : null}
              <Button size="sm" variant="secondary" disabled={busy !== null} onClick={() => void revoke(m)}>
                {busy === m.userId ? 'Revoking…' : 'Revoke'}
              </Button>
            </li>
          );
        })}
      </ul>
      {error ? <p role="alert" style={errorStyle}>{error}</p> : null}
    </section>
  );
}
