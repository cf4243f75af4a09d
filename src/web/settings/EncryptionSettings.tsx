// Encryption after the first unlock: the person's own passphrase, recovery
// key and auto-lock (in Security), and who holds a workspace's key (in the
// workspace's settings). Keys never leave this device unwrapped: granting
// seals the workspace key to the member's published box key here.

import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { Link, useLocation } from 'react-router';
import { Lock } from 'lucide-react';
import { passphraseProblem } from '../lib/passphrase.ts';
import { Button } from '../shell/components/Button.tsx';
import { Select } from '../controls/Select.tsx';
import { FieldLabel, SectionTitle } from './FieldLabel.tsx';
import { useSettingsServices } from './services.tsx';
import { acceptPeerKeys, pinnedRoster, type PeerKeys } from '../../shared/e2ee-client.ts';
import { ENCRYPTION_POLICY_KEY, automaticGrantAllowed, readDocAutoGrant, writeDocAutoGrant } from '../../shared/workspace-access.ts';

export const RELOCK_CHOICES: ReadonlyArray<readonly [number, string]> = [
  [0, 'Never'],
  [15, 'After 15 minutes'],
  [60, 'After 1 hour'],
  [480, 'After 8 hours'],
];
const RELOCK_OPTIONS = RELOCK_CHOICES.map(([value, label]) => ({ value, label }));

export interface EncryptionMember {
  userId: string;
  name?: string | null;
  boxPublicKey?: string | null;
  signPublicKey?: string | null;
  hasGrant?: boolean;
  via?: string;
}

function messageOr(err: unknown, fallback: string): string {
  return err instanceof Error && err.message ? err.message : fallback;
}

/** The current path with its settings part replaced, so links stay inside the workspace they were opened from. */
export function settingsSibling(path: string, rest: string): string {
  const at = path.indexOf('/settings');
  return (at >= 0 ? path.slice(0, at) : '') + '/settings/' + rest;
}

/**
 * The roster of a workspace for the access panel, with the members whose keys
 * changed since this device pinned them, and the approval policy: automatic
 * only when the workspace document (where the service cannot write) and the
 * service both say so. An older document without a policy reads as the
 * service's.
 */
export function useEncryptionMembers(workspaceId: string | null | undefined, enabled: boolean, selfUserId?: string | null) {
  const { api, peerPins, workspaceDoc, workspaceDocStored, workspaceDocSettled } = useSettingsServices();
  const [members, setMembers] = useState<EncryptionMember[]>([]);
  const [changed, setChanged] = useState<Record<string, PeerKeys>>({});
  const [serviceAutoGrant, setServiceAutoGrant] = useState(true);
  const [docAutoGrant, setDocAutoGrant] = useState<boolean | null>(null);
  const [loading, setLoading] = useState(false);
  // Until both the service and the document have answered, the policy shown is a guess.
  const [rosterRead, setRosterRead] = useState(false);
  const [docSettled, setDocSettled] = useState(!workspaceDocSettled);
  const live = useRef({ workspaceId, enabled });
  live.current = { workspaceId, enabled };
  const doc = workspaceId && workspaceDoc ? workspaceDoc(workspaceId) : null;

  useEffect(() => {
    if (!workspaceId || !workspaceDocSettled) return;
    setDocSettled(false);
    const stop = new AbortController();
    void workspaceDocSettled(workspaceId, stop.signal).then(() => setDocSettled(true));
    return () => stop.abort();
  }, [workspaceId, workspaceDocSettled]);

  useEffect(() => {
    if (!doc) {
      setDocAutoGrant(null);
      return;
    }
    const policy = doc.getMap(ENCRYPTION_POLICY_KEY);
    const read = () => setDocAutoGrant(readDocAutoGrant(doc));
    read();
    policy.observe(read);
    return () => policy.unobserve(read);
  }, [doc]);

  const refresh = useCallback(async () => {
    if (!workspaceId || !enabled) return;
    setLoading(true);
    try {
      const roster = await api.listWorkspaceKeys(workspaceId);
      // An answer for a workspace the panel has left must not fill it.
      if (live.current.workspaceId !== workspaceId) return;
      const list = Array.isArray(roster?.participants) ? roster.participants : [];
      const current = list.filter((p: EncryptionMember) => p && p.via !== 'former');
      const swapped: Record<string, PeerKeys> = {};
      for (const c of pinnedRoster({ participants: current, autoGrant: false }, peerPins).changed) swapped[c.participant.userId] = c.pinned;
      setMembers(current);
      setChanged(swapped);
      setServiceAutoGrant(roster?.autoGrant === true);
      setRosterRead(true);
    } catch {
      /* the previous rows stay */
    } finally {
      setLoading(false);
    }
  }, [api, workspaceId, enabled, peerPins]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const setAutoGrant = useCallback(
    async (value: boolean) => {
      if (!workspaceId) return;
      // The document's copy first: it is the one a hostile service cannot
      // turn back to automatic; the service's copy keeps older devices right.
      // It is written once the document holds this device's copy and the
      // service's: written before, it stands beside the policy the copy
      // held, and either may win. The service is told only once this device
      // holds the document's copy: a page closed or reloaded at once would
      // otherwise keep only the service's word, which a hostile service
      // turns back to automatic.
      await workspaceDocSettled?.(workspaceId);
      const settledDoc = workspaceDoc ? workspaceDoc(workspaceId) : null;
      if (settledDoc) {
        writeDocAutoGrant(settledDoc, value, selfUserId ?? '');
        await workspaceDocStored?.(workspaceId);
      }
      setServiceAutoGrant(value);
      await api.setWorkspaceEncryptionPolicy(workspaceId, value);
      await refresh();
    },
    [api, workspaceId, refresh, workspaceDoc, selfUserId, workspaceDocStored, workspaceDocSettled],
  );

  /** After the person compared the new code: pin the member's current keys, then reload. */
  const acceptNewKeys = useCallback(
    async (m: EncryptionMember) => {
      if (!peerPins || !m.boxPublicKey || !m.signPublicKey) return;
      acceptPeerKeys(peerPins, m.userId, { boxPublicKey: m.boxPublicKey, signPublicKey: m.signPublicKey });
      await refresh();
    },
    [peerPins, refresh],
  );

  const autoGrant = automaticGrantAllowed(docAutoGrant, serviceAutoGrant);
  const policyKnown = rosterRead && docSettled;
  return { members, changed, autoGrant, policyKnown, setAutoGrant, acceptNewKeys, loading, refresh };
}

/** The display name of a member whose keys changed, in the warning's words. */
export function codeChangedText(name: string | null | undefined): string {
  return `${name || 'This member'}'s security code changed`;
}

/**
 * The warning for a member whose keys differ from the ones this device pinned:
 * both codes to compare, and the way to accept the new one after comparing.
 */
export function KeyChangedNotice({
  name,
  pinnedCode,
  currentCode,
  busy,
  onAccept,
}: {
  name: string | null | undefined;
  pinnedCode: string | null;
  currentCode: string | null;
  busy?: boolean;
  onAccept: () => void;
}) {
  return (
    <div data-testid="code-changed" role="alert" style={{ border: '1px solid var(--tq-err)', borderRadius: 8, padding: '8px 12px', margin: '6px 0' }}>
      <b>{codeChangedText(name)}</b>
      <span style={{ display: 'block', ...mutedStyle }}>
        They may have reset their passphrase, or someone may be posing as them. Nothing is granted to them or accepted from them
        until you compare the new code with the one they read out from their own Security settings, in person or on a call.
      </span>
      <span style={{ display: 'block', fontFamily: 'var(--tq-mono)', fontSize: 'var(--tq-fz-meta)' }}>Before: {pinnedCode ?? '…'}</span>
      <span style={{ display: 'block', fontFamily: 'var(--tq-mono)', fontSize: 'var(--tq-fz-meta)' }}>Now: {currentCode ?? '…'}</span>
      <Button size="sm" variant="secondary" disabled={busy} onClick={onAccept}>
        Accept new code
      </Button>
    </div>
  );
}

const inputStyle = { display: 'block', width: '100%', maxWidth: 360, marginTop: 6 };
const errorStyle = { color: 'var(--tq-err)', margin: '6px 0 0' };
const okStyle = { color: 'var(--tq-ok)', margin: '6px 0 0' };
const mutedStyle = { color: 'var(--tq-fg-3)' };

export interface PassphraseSettingsProps {
  userId: string;
  relockMinutes: number;
  onChangeRelock: (minutes: number) => void;
}

export function PassphraseSettings({ userId, relockMinutes, onChangeRelock }: PassphraseSettingsProps) {
  const { crypto, RecoveryKeyBox } = useSettingsServices();
  const location = useLocation();
  const [code, setCode] = useState<string | null>(null);
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirmNext, setConfirmNext] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [changed, setChanged] = useState(false);
  const [changing, setChanging] = useState(false);
  const [recoveryCurrent, setRecoveryCurrent] = useState('');
  const [recoveryError, setRecoveryError] = useState<string | null>(null);
  const [regenerating, setRegenerating] = useState(false);
  const [newKey, setNewKey] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    setCode(null);
    crypto.ownVerificationCode(userId).then(
      (c) => alive && setCode(c),
      () => alive && setCode(null),
    );
    return () => {
      alive = false;
    };
  }, [crypto, userId]);

  const changePassphrase = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setChanged(false);
    if (next !== confirmNext) return setError('New passphrases do not match.');
    const problem = passphraseProblem(next);
    if (problem) return setError(problem);
    setChanging(true);
    try {
      await crypto.changePassphrase(userId, current, next);
      setChanged(true);
      setCurrent('');
      setNext('');
      setConfirmNext('');
    } catch (err) {
      setError(messageOr(err, 'Failed to change passphrase.'));
    } finally {
      setChanging(false);
    }
  };

  const regenerate = async (e: FormEvent) => {
    e.preventDefault();
    setRecoveryError(null);
    setRegenerating(true);
    try {
      setNewKey(await crypto.regenerateRecoveryKey(userId, recoveryCurrent));
      setRecoveryCurrent('');
    } catch (err) {
      setRecoveryError(messageOr(err, 'Failed to regenerate recovery key.'));
    } finally {
      setRegenerating(false);
    }
  };

  const relockShown = RELOCK_CHOICES.some(([m]) => m === relockMinutes) ? relockMinutes : 0;

  return (
    <section className="tq-passphrase-settings" style={{ marginTop: 32 }}>
      <SectionTitle>Encryption</SectionTitle>
      <p>
        Your encryption passphrase protects your files and is separate from your login password. We never see it; everything is
        encrypted on your device.
      </p>
      {code ? (
        <div style={{ marginTop: 16 }}>
          <FieldLabel>Your verification code</FieldLabel>
          <pre data-testid="own-code" style={{ fontFamily: 'var(--tq-mono)', margin: 0 }}>
            {code}
          </pre>
          <p>
            Read this to a teammate (in person or on a call) before they grant you access. If it matches what they see next to your
            name, no one has tampered with your keys. Admins grant and revoke access under{' '}
            <Link to={settingsSibling(location.pathname, 'org-encryption')}>Account → Encryption access</Link>.
          </p>
        </div>
      ) : null}

      <form onSubmit={changePassphrase} style={{ marginTop: 24 }} aria-label="Change passphrase">
        <FieldLabel>
          <Lock size={12} aria-hidden="true" /> Change passphrase
        </FieldLabel>
        <input type="password" aria-label="Current passphrase" placeholder="Current passphrase" value={current} onChange={(e) => setCurrent(e.target.value)} style={inputStyle} />
        <input type="password" aria-label="New passphrase" placeholder="New passphrase" value={next} onChange={(e) => setNext(e.target.value)} style={inputStyle} />
        <input type="password" aria-label="Confirm new passphrase" placeholder="Confirm new passphrase" value={confirmNext} onChange={(e) => setConfirmNext(e.target.value)} style={inputStyle} />
        {error ? <p role="alert" style={errorStyle}>{error}</p> : null}
        {changed ? <p style={okStyle}>Passphrase changed.</p> : null}
        <Button type="submit" size="sm" style={{ marginTop: 8 }} disabled={changing || !current || !next || !confirmNext}>
          {changing ? 'Changing…' : 'Change passphrase'}
        </Button>
      </form>

      <div style={{ marginTop: 24 }}>
        <FieldLabel>Recovery key</FieldLabel>
        {newKey !== null ? (
          <div className="tq-new-recovery-key">
            <p>Save your new recovery key. Shown once; the old one no longer works.</p>
            <RecoveryKeyBox recoveryKey={newKey} onDismiss={() => setNewKey(null)} />
          </div>
        ) : (
          <form onSubmit={regenerate} aria-label="Regenerate recovery key">
            <p>Generate a new recovery key and invalidate the old one. Requires your current passphrase.</p>
            <input type="password" aria-label="Current passphrase" placeholder="Current passphrase" value={recoveryCurrent} onChange={(e) => setRecoveryCurrent(e.target.value)} style={inputStyle} />
            {recoveryError ? <p role="alert" style={errorStyle}>{recoveryError}</p> : null}
            <Button type="submit" size="sm" style={{ marginTop: 8 }} disabled={regenerating || !recoveryCurrent}>
              {regenerating ? 'Working…' : 'Regenerate recovery key'}
            </Button>
          </form>
        )}
      </div>

      <div style={{ marginTop: 24 }}>
        <FieldLabel>Auto-lock</FieldLabel>
        <p>Require your passphrase again after a period of inactivity. Applies on every device you’re signed in on.</p>
        <Select ariaLabel="Auto-lock after inactivity" value={relockShown} options={RELOCK_OPTIONS} onChange={onChangeRelock} />
      </div>
    </section>
  );
}

export function EncryptionAccessPanel({ workspaceId, selfUserId }: { workspaceId: string; selfUserId: string }) {
  const services = useSettingsServices();
  const { crypto } = services;
  const location = useLocation();
  const keyState = services.useWorkspaceKey(workspaceId, selfUserId);
  const { members, changed, autoGrant, policyKnown, setAutoGrant, acceptNewKeys, refresh } = useEncryptionMembers(workspaceId, true, selfUserId);
  const [codes, setCodes] = useState<Record<string, string>>({});
  const [pinnedCodes, setPinnedCodes] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    void (async () => {
      const found: Record<string, string> = {};
      for (const m of members) {
        if (!m.boxPublicKey || !m.signPublicKey) continue;
        try {
          found[m.userId] = await crypto.verificationCode({ boxPublicKey: m.boxPublicKey, signPublicKey: m.signPublicKey });
        } catch {
          /* a malformed key shows no code */
        }
      }
      const before: Record<string, string> = {};
      for (const [userId, keys] of Object.entries(changed)) {
        try {
          before[userId] = await crypto.verificationCode(keys);
        } catch {
          /* a malformed pin shows no code */
        }
      }
      if (alive) {
        setCodes(found);
        setPinnedCodes(before);
      }
    })();
    return () => {
      alive = false;
    };
  }, [crypto, members, changed]);

  const mark = (userId: string, on: boolean) => setBusy((b) => ({ ...b, [userId]: on }));

  const grant = async (m: EncryptionMember) => {
    const wsKey = keyState.wsKey;
    if (!wsKey) return;
    mark(m.userId, true);
    setError(null);
    try {
      const identity = await crypto.loadIdentity(selfUserId);
      if (!identity) throw new Error('Your encryption identity is locked. Reload to unlock.');
      await crypto.grantKeyToMember(workspaceId, wsKey, m, identity);
      await refresh();
    } catch (err) {
      setError(messageOr(err, 'Could not grant access.'));
    } finally {
      mark(m.userId, false);
    }
  };

  const accept = async (m: EncryptionMember) => {
    mark(m.userId, true);
    setError(null);
    try {
      await acceptNewKeys(m);
    } finally {
      mark(m.userId, false);
    }
  };

  const revoke = async (m: EncryptionMember) => {
    mark(m.userId, true);
    setError(null);
    try {
      await crypto.revokeWorkspaceKeyGrant(workspaceId, m.userId);
      await refresh();
    } catch (err) {
      setError(messageOr(err, 'Could not revoke access.'));
    } finally {
      mark(m.userId, false);
    }
  };

  const onPolicy = async (manual: boolean) => {
    setError(null);
    try {
      await setAutoGrant(!manual);
    } catch (err) {
      setError(messageOr(err, 'Could not update the policy.'));
    }
  };

  let keyLine: string | null = null;
  if (!keyState.wsKey) {
    if (keyState.status === 'waiting-for-grant') keyLine = 'You don’t hold this workspace’s key yet; another admin must grant you before you can grant others.';
    else if (keyState.status === 'error') keyLine = keyState.message ?? 'Unlocking the workspace key…';
    else keyLine = 'Unlocking the workspace key…';
  }

  return (
    <div className="tq-encryption-access">
      <p>
        People need this workspace’s encryption key to open it. It never touches our servers, so only an admin, on their own device,
        can hand it to someone new. Grant a person who’s waiting (they just joined, or reset their passphrase); revoke to cut someone
        off (this also ends their live sessions). Copies they already downloaded aren’t re-encrypted. Before granting, compare the
        code shown next to their name with the one they read out from their own{' '}
        <Link to={settingsSibling(location.pathname, 'security')}>Security</Link> settings. That confirms you’re handing the key to
        them and not to an imposter.
      </p>
      <label style={{ display: 'flex', gap: 8, alignItems: 'flex-start', marginTop: 16 }}>
        <input type="checkbox" checked={!autoGrant} disabled={!policyKnown} onChange={(e) => void onPolicy(e.target.checked)} />
        <span>
          Require manual approval for everyone
          <span style={{ display: 'block', ...mutedStyle }}>
            <b>Off (default):</b> when you invite someone who already uses Tovrin, they’re granted the key automatically the moment
            they accept. Newcomers still need one manual grant here after they set up (we’ll email you).
          </span>
          <span style={{ display: 'block', ...mutedStyle }}>
            <b>On:</b> everyone, existing or new, waits for you to grant them here after comparing their security code. That closes a
            narrow hole where a compromised server could hand you an imposter’s key, at the cost of a manual step for everyone.
          </span>
        </span>
      </label>
      {keyLine !== null ? (
        <p data-testid="key-line" style={mutedStyle}>
          {keyLine}
        </p>
      ) : (
        <ul style={{ listStyle: 'none', padding: 0, marginTop: 16 }}>
          {members.map((m) => {
            const self = m.userId === selfUserId;
            const isBusy = !!busy[m.userId];
            const status = m.hasGrant ? 'Has access' : m.boxPublicKey ? 'No access' : 'No identity yet';
            const swapped = !!changed[m.userId];
            return (
              <li key={m.userId} data-member={m.userId} style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '8px 0', borderBottom: '1px solid var(--tq-divider)' }}>
                <span style={{ flex: 1 }}>
                  {(m.name ?? '') + (self ? ' · you' : '')}
                  {codes[m.userId] && !swapped ? (
                    <span style={{ display: 'block', fontFamily: 'var(--tq-mono)', fontSize: 'var(--tq-fz-meta)' }}>{codes[m.userId]}</span>
                  ) : null}
                  {swapped ? (
                    <KeyChangedNotice
                      name={m.name}
                      pinnedCode={pinnedCodes[m.userId] ?? null}
                      currentCode={codes[m.userId] ?? null}
                      busy={isBusy}
                      onAccept={() => void accept(m)}
                    />
                  ) : null}
                </span>
                <span style={{ color: m.hasGrant ? 'var(--tq-ok)' : 'var(--tq-fg-3)' }}>{status}</span>
                {!m.hasGrant && m.boxPublicKey && !swapped ? (
                  <Button size="sm" variant="secondary" disabled={isBusy} onClick={() => void grant(m)}>
                    {isBusy ? 'Granting…' : 'Grant'}
                  </Button>
                ) : null}
                {m.hasGrant && !self ? (
                  <Button size="sm" variant="secondary" disabled={isBusy} onClick={() => void revoke(m)}>
                    {isBusy ? 'Revoking…' : 'Revoke'}
                  </Button>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
      {error ? <p role="alert" style={errorStyle}>{error}</p> : null}
    </div>
  );
}

/**
 * The People page's part of encryption access: every member whose keys
 * changed since this device pinned them, with both codes and the way to
 * accept the new one; and, for an admin holding the key (`grant`), the
 * members still waiting for it, each with their code and "Grant". Granting
 * by hand is the admin's decision after comparing the code, whatever the
 * automatic rules would do. Nothing shows while there is nothing to say.
 */
export function KeyChangeNotices({
  workspaceId,
  grant,
}: {
  workspaceId: string;
  grant?: { wsKey: Uint8Array; selfUserId: string } | null;
}) {
  const { crypto } = useSettingsServices();
  const { members, changed, acceptNewKeys, refresh } = useEncryptionMembers(workspaceId, true);
  const [codes, setCodes] = useState<Record<string, { before: string | null; now: string | null }>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const swapped = members.filter((m) => changed[m.userId]);
  const waiting = grant ? members.filter((m) => !m.hasGrant && m.boxPublicKey && !changed[m.userId] && m.userId !== grant.selfUserId) : [];

  useEffect(() => {
    let alive = true;
    void (async () => {
      const out: Record<string, { before: string | null; now: string | null }> = {};
      const code = (k: { boxPublicKey?: string | null; signPublicKey?: string | null }) =>
        k.boxPublicKey && k.signPublicKey ? crypto.verificationCode({ boxPublicKey: k.boxPublicKey, signPublicKey: k.signPublicKey }).catch(() => null) : null;
      for (const m of members) {
        const pinned = changed[m.userId];
        out[m.userId] = { before: pinned ? await code(pinned) : null, now: await code(m) };
      }
      if (alive) setCodes(out);
    })();
    return () => {
      alive = false;
    };
  }, [crypto, members, changed]);

  const grantOne = async (m: EncryptionMember) => {
    if (!grant) return;
    setBusy(m.userId);
    setError(null);
    try {
      const identity = await crypto.loadIdentity(grant.selfUserId);
      if (!identity) throw new Error('Your encryption identity is locked. Reload to unlock.');
      await crypto.grantKeyToMember(workspaceId, grant.wsKey, m, identity);
      await refresh();
    } catch (err) {
      setError(messageOr(err, 'Could not grant access.'));
    } finally {
      setBusy(null);
    }
  };

  if (swapped.length === 0 && waiting.length === 0 && !error) return null;
  return (
    <div className="tq-key-change-notices">
      {swapped.map((m) => (
        <KeyChangedNotice
          key={m.userId}
          name={m.name}
          pinnedCode={codes[m.userId]?.before ?? null}
          currentCode={codes[m.userId]?.now ?? null}
          busy={busy === m.userId}
          onAccept={() => {
            setBusy(m.userId);
            void acceptNewKeys(m).finally(() => setBusy(null));
          }}
        />
      ))}
      {waiting.length > 0 ? (
        <div className="tq-key-waiting" style={{ border: '1px solid var(--tq-border)', borderRadius: 8, padding: '8px 12px', margin: '6px 0' }}>
          <b>Waiting for the workspace key</b>
          <span style={{ display: 'block', ...mutedStyle }}>
            Compare each code with the one the person reads out from their own Security settings before you grant.
          </span>
          <ul style={{ listStyle: 'none', padding: 0, margin: 0 }}>
            {waiting.map((m) => (
              <li key={m.userId} data-waiting={m.userId} style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '6px 0' }}>
                <span style={{ flex: 1 }}>
                  {m.name ?? ''}
                  {codes[m.userId]?.now ? (
                    <span style={{ display: 'block', fontFamily: 'var(--tq-mono)', fontSize: 'var(--tq-fz-meta)' }}>{codes[m.userId]?.now}</span>
                  ) : null}
                </span>
                <Button size="sm" variant="secondary" disabled={busy === m.userId} onClick={() => void grantOne(m)}>
                  {busy === m.userId ? 'Granting…' : 'Grant'}
                </Button>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {error ? <p role="alert" style={errorStyle}>{error}</p> : null}
    </div>
  );
}
