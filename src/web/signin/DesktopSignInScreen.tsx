// What a person sees without a session: one button that opens the service's
// sign-in page in the system browser, and the wait until it calls back.

import { useRef, useState } from 'react';
import { ExternalLink } from 'lucide-react';
import { Button } from '../shell/components/Button';
import { Logo } from '../shell/components/Logo';
import { openExternal } from '../shell/components/open-external';
import { useAuth, useShellServices } from '../shell/services';

export const SIGN_IN_FAILED = 'Could not sign in.';

/** The sentence shown for a failed sign-in: the client's own Errors as they are, host failures generically. */
export function signInErrorText(err: unknown): string {
  return err instanceof Error && err.message ? err.message : SIGN_IN_FAILED;
}

export function DesktopSignInScreen() {
  const { refresh } = useAuth();
  const { session } = useShellServices();
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState('');
  const syncFolder = session.getDesktopAuth().syncFolder ?? '';

  // A retry starts a second flow beside the first; only the latest one decides
  // what the screen shows, so an abandoned flow timing out later cannot re-enable
  // the button or show an error while the person is still signing in.
  const attempt = useRef(0);
  const signIn = async () => {
    const mine = ++attempt.current;
    setError('');
    setWaiting(true);
    try {
      await session.desktopSignIn(syncFolder);
      await refresh();
    } catch (err) {
      if (mine === attempt.current) setError(signInErrorText(err));
    } finally {
      if (mine === attempt.current) setWaiting(false);
    }
  };

  const register = () => {
    openExternal(session.resolveServerUrl() + '/register').catch(() => {});
  };

  return (
    <div className="tq-signin">
      <div className="tq-signin-col">
        <div className="tq-signin-brand">
          <span className="tq-signin-badge">
            <Logo size={20} />
          </span>
          <h1 className="tq-signin-title">Tovrin</h1>
        </div>
        <p className="tq-signin-lead">Sign in to open your workspaces. They sync to this device and keep working offline.</p>
        <Button className="tq-signin-button" disabled={waiting} onClick={signIn}>
          {waiting ? 'Waiting for your browser…' : 'Sign in in your browser'}
        </Button>
        <p className="tq-signin-note">
          Your browser opens the sign-in page, where your password manager works. When you finish there, this window signs
          in on its own.
        </p>
        {waiting && (
          <button type="button" className="tq-link-btn" onClick={signIn}>
            Nothing opened? Try again
          </button>
        )}
        {error && (
          <p className="tq-signin-error" role="alert">
            {error}
          </p>
        )}
        <p className="tq-signin-foot">
          New here?{' '}
          <button type="button" className="tq-link-btn" onClick={register}>
            Create an account on the web <ExternalLink size={11} aria-hidden="true" />
          </button>
        </p>
      </div>
    </div>
  );
}
