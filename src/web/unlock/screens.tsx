// The screens shown while an encryption gate is closed: the identity gate
// (set a passphrase, save the recovery key, unlock, recover, start fresh), the
// locked workspace, the placeholder sidebar beside the gate, and the box that
// shows a new recovery key once.

import { Check, Copy, Download, Lock, LogOut } from 'lucide-react';
import { useEffect, useRef, useState, type ButtonHTMLAttributes, type CSSProperties, type ReactNode } from 'react';
import { signOut, leaveToRoot } from '../auth/desktop-session.ts';
import { useAuth } from '../auth/auth-context.tsx';
import { sendVerificationEmail, type VerificationAnswer } from '../auth/verification.ts';
import { RestError } from '../lib/api';
import { saveAsDownload } from '../lib/save-download.ts';
import { RECOVERY_KEY_FILE_NAME, RECOVERY_KEY_FILE_TYPE, passphraseProblem, recoveryKeyFileText } from '../lib/passphrase.ts';
import type { EncGate } from '../sessions/registry.ts';
import type { IdentityGate } from './identity.ts';

export const COULD_NOT_CHECK = 'Could not check your encryption identity.';

const panel: CSSProperties = {
  maxWidth: 460,
  width: '100%',
  margin: '0 auto',
  border: '1px solid var(--tq-border-strong)',
  borderRadius: 'var(--tq-r-3)',
  background: 'var(--tq-bg-elev)',
  padding: 24,
  boxShadow: 'var(--tq-shadow-2)',
  color: 'var(--tq-fg)',
  font: 'var(--tq-fz-ui) var(--tq-sans)',
  boxSizing: 'border-box',
};
const heading: CSSProperties = { display: 'flex', alignItems: 'center', gap: 8, fontSize: 17, fontWeight: 600, margin: '0 0 10px' };
const para: CSSProperties = { color: 'var(--tq-fg-2)', lineHeight: 1.5, margin: '0 0 14px' };
const muted: CSSProperties = { color: 'var(--tq-fg-3)', margin: '0 0 12px', lineHeight: 1.5 };
const errorText: CSSProperties = { color: 'var(--tq-err)', margin: '8px 0', lineHeight: 1.4 };
const field: CSSProperties = {
  display: 'block',
  width: '100%',
  boxSizing: 'border-box',
  padding: '8px 10px',
  margin: '0 0 8px',
  border: '1px solid var(--tq-border-strong)',
  borderRadius: 'var(--tq-r-2)',
  background: 'var(--tq-bg)',
  color: 'var(--tq-fg)',
  font: 'inherit',
};
const linkButton: CSSProperties = {
  background: 'none',
  border: 'none',
  padding: 0,
  color: 'var(--tq-fg-2)',
  textDecoration: 'underline',
  cursor: 'pointer',
  font: 'inherit',
};

function Btn({ children, primary, style, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { primary?: boolean }) {
  const base: CSSProperties = {
    display: 'inline-flex',
    alignItems: 'center',
    gap: 6,
    padding: '7px 14px',
    borderRadius: 'var(--tq-r-2)',
    border: primary ? '1px solid transparent' : '1px solid var(--tq-border-strong)',
    background: primary ? 'var(--tq-accent)' : 'var(--tq-bg)',
    color: primary ? 'var(--tq-accent-fg)' : 'var(--tq-fg)',
    font: 'inherit',
    fontWeight: 500,
    cursor: rest.disabled ? 'default' : 'pointer',
    opacity: rest.disabled ? 0.55 : 1,
  };
  return (
    <button type="button" style={{ ...base, ...style }} {...rest}>
      {children}
    </button>
  );
}

/** Saves the recovery key as the plain-text file people keep somewhere safe. */
export function downloadRecoveryKey(recoveryKey: string): void {
  saveAsDownload(RECOVERY_KEY_FILE_NAME, new Blob([recoveryKeyFileText(recoveryKey)], { type: RECOVERY_KEY_FILE_TYPE }));
}

export function RecoveryKeyBox({
  recoveryKey,
  onDismiss,
  forceConfirm = false,
}: {
  recoveryKey: string;
  onDismiss: () => void;
  forceConfirm?: boolean;
}) {
  const [copied, setCopied] = useState(false);
  const [confirmed, setConfirmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(recoveryKey);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 1500);
  };
  return (
    <div>
      <pre
        data-testid="recovery-key"
        style={{
          font: 'var(--tq-fz-mono) var(--tq-mono)',
          background: 'var(--tq-bg-sub)',
          border: '1px solid var(--tq-border)',
          borderRadius: 'var(--tq-r-2)',
          padding: '10px 12px',
          margin: '0 0 10px',
          whiteSpace: 'pre-wrap',
          wordBreak: 'break-all',
          userSelect: 'all',
        }}
      >
        {recoveryKey}
      </pre>
      <div style={{ display: 'flex', gap: 8, marginBottom: 14 }}>
        <Btn onClick={() => void copy()}>
          {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
          {copied ? 'Copied' : 'Copy'}
        </Btn>
        <Btn onClick={() => downloadRecoveryKey(recoveryKey)}>
          <Download size={14} aria-hidden /> Download
        </Btn>
      </div>
      {forceConfirm ? (
        <div>
          <label style={{ display: 'flex', gap: 8, alignItems: 'center', margin: '0 0 12px', color: 'var(--tq-fg-2)' }}>
            <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} />
            I've saved my recovery key somewhere safe.
          </label>
          <Btn primary disabled={!confirmed} onClick={onDismiss}>
            Continue
          </Btn>
        </div>
      ) : (
        <button type="button" style={linkButton} onClick={onDismiss}>
          I've saved it
        </button>
      )}
    </div>
  );
}

export function LockedSidebar() {
  const bar = (width: string, h = 9): ReactNode => (
    <div style={{ width, height: h, borderRadius: 3, background: 'var(--tq-bg-deep)', margin: '0 0 9px' }} />
  );
  return (
    <aside
      aria-label="Locked"
      style={{ opacity: 0.6, padding: '16px 14px', width: 220, flex: '0 0 auto', borderRight: '1px solid var(--tq-divider)', background: 'var(--tq-bg-sub)' }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 6, color: 'var(--tq-fg-3)', font: '500 var(--tq-fz-meta) var(--tq-sans)', marginBottom: 18 }}>
        <Lock size={12} aria-hidden /> Locked
      </div>
      <div style={{ marginBottom: 22 }}>
        {bar('40%', 7)}
        {bar('85%')}
        {bar('70%')}
        {bar('55%')}
      </div>
      <div>
        {bar('35%', 7)}
        {bar('75%')}
        {bar('60%')}
      </div>
    </aside>
  );
}

function SignOutButton({ disabled, onStart }: { disabled?: boolean; onStart?: () => void }) {
  const [busy, setBusy] = useState(false);
  return (
    <Btn
      disabled={disabled || busy}
      onClick={async () => {
        setBusy(true);
        onStart?.();
        try {
          await signOut('desktop');
        } catch {
          /* the page is left either way */
        }
        leaveToRoot();
      }}
    >
      <LogOut size={14} aria-hidden /> Sign out
    </Btn>
  );
}

function SetupBody({ gate }: { gate: IdentityGate }) {
  const [pass, setPass] = useState('');
  const [confirm, setConfirm] = useState('');
  const problem = pass ? passphraseProblem(pass) : null;
  const mismatch = confirm !== '' && confirm !== pass;
  const canSubmit = !gate.busy && pass !== '' && pass === confirm && !passphraseProblem(pass);
  const submit = () => {
    if (canSubmit) void gate.submitPassphrase(pass);
  };
  return (
    <>
      <h2 style={heading}>
        <Lock size={17} aria-hidden /> Set your encryption passphrase
      </h2>
      <p style={para}>
        Your files are end-to-end encrypted. This passphrase unlocks them on your devices and is{' '}
        <b>separate from your login password</b>. Choose one you’ll remember. You’ll get a one-time recovery key next.
      </p>
      {gate.message && <p style={muted}>{gate.message}</p>}
      <input type="password" autoFocus placeholder="encryption passphrase" value={pass} onChange={(e) => setPass(e.target.value)} style={field} />
      <input
        type="password"
        placeholder="confirm passphrase"
        value={confirm}
        onChange={(e) => setConfirm(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') submit();
        }}
        style={field}
      />
      {problem && <p style={errorText}>{problem}</p>}
      {mismatch && <p style={errorText}>Passphrases don’t match.</p>}
      <div style={{ marginTop: 12 }}>
        <Btn primary disabled={!canSubmit} onClick={submit}>
          {gate.busy ? 'Working…' : 'Create & continue'}
        </Btn>
      </div>
    </>
  );
}

function UnlockBody({ gate }: { gate: IdentityGate }) {
  const [recovery, setRecovery] = useState(false);
  const [pass, setPass] = useState('');
  const [key, setKey] = useState('');
  const [newPass, setNewPass] = useState('');
  const unlock = () => {
    if (!gate.busy && pass) void gate.submitPassphrase(pass);
  };
  return (
    <>
      <h2 style={heading}>
        <Lock size={17} aria-hidden /> Unlock Tovrin
      </h2>
      <p style={para}>Enter your encryption passphrase to unlock your files on this device.</p>
      {recovery ? (
        <>
          <input type="text" placeholder="recovery key" value={key} onChange={(e) => setKey(e.target.value)} style={{ ...field, fontFamily: 'var(--tq-mono)' }} />
          <input type="password" placeholder="new passphrase" value={newPass} onChange={(e) => setNewPass(e.target.value)} style={field} />
          <Btn primary disabled={gate.busy || !key || !newPass} onClick={() => void gate.submitRecoveryKey(key, newPass)}>
            {gate.busy ? 'Working…' : 'Recover & set passphrase'}
          </Btn>
        </>
      ) : (
        <>
          <input
            type="password"
            autoFocus
            placeholder="encryption passphrase"
            value={pass}
            onChange={(e) => setPass(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') unlock();
            }}
            style={field}
          />
          <Btn primary disabled={gate.busy || !pass} onClick={unlock}>
            {gate.busy ? 'Working…' : 'Unlock'}
          </Btn>
        </>
      )}
      {gate.message && <p style={errorText}>{gate.message}</p>}
      <div style={{ display: 'flex', gap: 16, marginTop: 16 }}>
        <button type="button" style={linkButton} onClick={() => setRecovery((r) => !r)}>
          {recovery ? 'Use passphrase' : 'Use recovery key'}
        </button>
        <button type="button" style={linkButton} onClick={gate.forgotPassphrase}>
          Lost both (start fresh)
        </button>
      </div>
    </>
  );
}

function GateBody({ gate }: { gate: IdentityGate }) {
  if (gate.recoveryKey) {
    return (
      <>
        <h2 style={heading}>
          <Lock size={17} aria-hidden /> Save your recovery key
        </h2>
        <p style={para}>
          This is shown once. If you forget your passphrase, this key is the only way back into your encrypted files. We can’t recover it for you.
        </p>
        <RecoveryKeyBox recoveryKey={gate.recoveryKey} onDismiss={gate.dismissRecoveryKey} forceConfirm />
      </>
    );
  }
  switch (gate.status) {
    case 'loading':
      return <p style={para}>Checking…</p>;
    case 'needs-setup':
      return <SetupBody gate={gate} />;
    case 'needs-unlock':
      return <UnlockBody gate={gate} />;
    default:
      return (
        <>
          <h2 style={heading}>Something went wrong</h2>
          <p style={errorText}>{gate.message || COULD_NOT_CHECK}</p>
          <Btn onClick={gate.retry}>Retry</Btn>
        </>
      );
  }
}

/**
 * The identity gate in place of every page. The application layout of the
 * shell can wrap it; on its own it draws the locked sidebar beside the panel.
 */
export function EncryptionGateScreen({ gate, withSidebar = true }: { gate: IdentityGate; withSidebar?: boolean }) {
  return (
    <div style={{ display: 'flex', minHeight: '100vh', background: 'var(--tq-bg)' }}>
      {withSidebar && <LockedSidebar />}
      <main style={{ flex: 1, display: 'flex', alignItems: 'center', padding: 24 }}>
        <section style={panel}>
          <GateBody gate={gate} />
          <div style={{ borderTop: '1px solid var(--tq-divider)', marginTop: 20, paddingTop: 14 }}>
            <SignOutButton />
          </div>
        </section>
      </main>
    </div>
  );
}

export function LockedWorkspaceScreen({ state, workspaceName }: { state: EncGate; workspaceName?: string | null }) {
  const [confirming, setConfirming] = useState(false);
  const [leaving, setLeaving] = useState<null | 'signout' | 'reset'>(null);
  const reset = async () => {
    setLeaving('reset');
    try {
      await signOut('desktop', { full: true });
    } catch {
      /* the page is left either way */
    }
    leaveToRoot();
  };
  const isError = state.status === 'error';
  return (
    <div style={{ display: 'flex', alignItems: 'center', minHeight: '100%', padding: 24, boxSizing: 'border-box' }}>
      <section style={panel}>
        <h2 style={heading}>
          <Lock size={17} aria-hidden /> Encrypted workspace
        </h2>
        {workspaceName && <p style={muted}>{workspaceName}</p>}
        {state.status === 'loading' && <p style={para}>Unlocking…</p>}
        {state.status === 'waiting-for-grant' && <p style={para}>{state.message}</p>}
        {isError && <p style={errorText}>{state.message}</p>}
        <div style={{ borderTop: '1px solid var(--tq-divider)', marginTop: 16, paddingTop: 14 }}>
          {confirming ? (
            <div>
              <p style={para}>
                Reset clears <b>all Tovrin data on this device</b> (the session and every cached file) and starts fresh. Your workspaces stay safe on
                the server. This can't be undone.
              </p>
              <div style={{ display: 'flex', gap: 8 }}>
                <Btn primary disabled={leaving !== null} onClick={() => void reset()} style={{ background: 'var(--tq-err)' }}>
                  {leaving === 'reset' ? 'Resetting…' : 'Reset this device'}
                </Btn>
                <Btn disabled={leaving !== null} onClick={() => setConfirming(false)}>
                  Cancel
                </Btn>
              </div>
            </div>
          ) : (
            <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
              {isError && (
                <Btn disabled={leaving !== null} onClick={() => location.reload()}>
                  Reload
                </Btn>
              )}
              <SignOutButton disabled={leaving !== null} onStart={() => setLeaving('signout')} />
              {isError && (
                <Btn disabled={leaving !== null} onClick={() => setConfirming(true)} style={{ marginLeft: 'auto' }}>
                  Reset this device
                </Btn>
              )}
            </div>
          )}
        </div>
      </section>
    </div>
  );
}

/** The service's own sentence for a refused request, else the fallback. */
function refusalText(err: unknown, fallback: string): string {
  if (err instanceof RestError) {
    try {
      const body = JSON.parse(err.message.replace(/^\d+:\s*/, ''));
      if (typeof body?.message === 'string' && body.message) return body.message;
    } catch {
      /* not JSON */
    }
  }
  return fallback;
}

/**
 * In place of a workspace while the account's address is not verified: the
 * program sets up encryption only for a verified address, so without this the
 * person would face a lock with no way out. Says what to do and offers it.
 */
export function UnverifiedEmailScreen({
  email,
  workspaceName,
  resend = sendVerificationEmail,
}: {
  email: string | null;
  workspaceName?: string | null;
  resend?: (email: string) => Promise<VerificationAnswer>;
}) {
  const { refresh, emailVerified } = useAuth();
  const [busy, setBusy] = useState<null | 'resend' | 'check'>(null);
  const [note, setNote] = useState<{ text: string; error?: boolean } | null>(null);
  const [leaving, setLeaving] = useState(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const doResend = async () => {
    if (!email) return;
    setBusy('resend');
    setNote(null);
    try {
      const r = await resend(email);
      if (!live.current) return;
      if (r.verified) {
        await refresh();
        return;
      }
      setNote({
        text: r.mailed
          ? `We sent a new link to ${email}. Open it, then press Check again.`
          : "This service could not mail the link, so its operator holds it. Ask them for it, or to verify your account.",
      });
    } catch (e) {
      if (live.current) setNote({ text: refusalText(e, 'Could not send the link. Check your connection and try again.'), error: true });
    } finally {
      if (live.current) setBusy(null);
    }
  };
  const doCheck = async () => {
    setBusy('check');
    setNote(null);
    try {
      await refresh();
    } finally {
      if (live.current) {
        setBusy(null);
        setNote({ text: 'Your address is not verified yet.' });
      }
    }
  };
  return (
    <div style={{ display: 'flex', alignItems: 'center', minHeight: '100%', padding: 24, boxSizing: 'border-box' }}>
      <section style={panel} data-testid="unverified-email">
        <h2 style={heading}>
          <Lock size={17} aria-hidden /> Verify your e-mail address
        </h2>
        {workspaceName && <p style={muted}>{workspaceName}</p>}
        <p style={para}>
          Your files are end-to-end encrypted, and Tovrin sets up encryption only for a verified address. Verify <b>{email ?? 'your address'}</b>:
          open the verification link mailed to it, then press Check again. No link? Press Resend. Where the service cannot send mail, its operator
          can verify your account.
        </p>
        {note && !(emailVerified && !note.error) && <p style={note.error ? errorText : para}>{note.text}</p>}
        <div style={{ display: 'flex', gap: 8, alignItems: 'center', borderTop: '1px solid var(--tq-divider)', marginTop: 16, paddingTop: 14 }}>
          <Btn primary disabled={busy !== null || leaving || !email} onClick={() => void doResend()}>
            {busy === 'resend' ? 'Sending…' : 'Resend'}
          </Btn>
          <Btn disabled={busy !== null || leaving} onClick={() => void doCheck()}>
            {busy === 'check' ? 'Checking…' : 'Check again'}
          </Btn>
          <SignOutButton disabled={busy !== null || leaving} onStart={() => setLeaving(true)} />
        </div>
      </section>
    </div>
  );
}
