// @vitest-environment jsdom
import { act } from 'react';
import { renderedPerTest } from '../test-utils/react-host.ts';
import { describe, expect, it, vi } from 'vitest';
import type { IdentityGate } from './identity.ts';
import { EncryptionGateScreen, LockedWorkspaceScreen, RecoveryKeyBox, UnverifiedEmailScreen } from './screens.tsx';
import { AuthContext } from '../auth/auth-context.tsx';
import { RestError } from '../lib/api';

const dom = renderedPerTest();


const render = (el: React.ReactElement) => dom.render(el);

function gate(over: Partial<IdentityGate> = {}): IdentityGate {
  return {
    status: 'needs-setup',
    message: null,
    recoveryKey: null,
    busy: false,
    submitPassphrase: vi.fn(async () => {}),
    submitRecoveryKey: vi.fn(async () => {}),
    forgotPassphrase: vi.fn(),
    dismissRecoveryKey: vi.fn(),
    retry: vi.fn(),
    ...over,
  };
}

const byText = (root: HTMLElement, text: string) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('passphrase setup', () => {
  const rows: { name: string; pass: string; confirm: string; enabled: boolean; problems: string[] }[] = [
    { name: 'seven characters', pass: 'abcdefg', confirm: 'abcdefg', enabled: false, problems: ['Passphrase must be at least 8 characters.'] },
    { name: 'two different entries', pass: 'long enough one', confirm: 'long enough two', enabled: false, problems: ['Passphrases don’t match.'] },
    { name: 'confirmation still empty', pass: 'long enough one', confirm: '', enabled: false, problems: [] },
    { name: 'equal and long enough', pass: 'long enough one', confirm: 'long enough one', enabled: true, problems: [] },
  ];
  it.each(rows)('$name', ({ pass, confirm, enabled, problems }) => {
    const g = gate();
    const el = render(<EncryptionGateScreen gate={g} />);
    const [p, c] = [...el.querySelectorAll('input[type=password]')] as HTMLInputElement[];
    expect(p.placeholder).toBe('encryption passphrase');
    expect(c.placeholder).toBe('confirm passphrase');
    type(p, pass);
    type(c, confirm);
    const button = byText(el, 'Create & continue')!;
    expect(button.disabled).toBe(!enabled);
    const text = el.textContent ?? '';
    for (const want of problems) expect(text.toLowerCase()).toContain(want.toLowerCase());
    act(() => c.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    expect(g.submitPassphrase).toHaveBeenCalledTimes(enabled ? 1 : 0);
  });

  it('shows the re-keying message above the fields and "Working…" while busy', () => {
    const el = render(<EncryptionGateScreen gate={gate({ message: 'Re-keying: choose a new passphrase.', busy: true })} />);
    expect(el.textContent).toContain('Re-keying: choose a new passphrase.');
    expect(byText(el, 'Working…')?.disabled).toBe(true);
  });
});

describe('recovery key', () => {
  it('holds the gate until the box is ticked and Continue pressed', () => {
    const g = gate({ recoveryKey: 'UkVDT1ZFUlk=' });
    const el = render(<EncryptionGateScreen gate={g} />);
    expect(el.textContent).toContain('Save your recovery key');
    expect(el.querySelector('[data-testid=recovery-key]')?.textContent).toBe('UkVDT1ZFUlk=');
    const cont = byText(el, 'Continue')!;
    expect(cont.disabled).toBe(true);
    const box = el.querySelector('input[type=checkbox]') as HTMLInputElement;
    act(() => box.click());
    expect(cont.disabled).toBe(false);
    act(() => cont.click());
    expect(g.dismissRecoveryKey).toHaveBeenCalledTimes(1);
  });

  it('downloads the key as tovrin-recovery-key.txt holding the key', async () => {
    const blobs: Blob[] = [];
    const names: string[] = [];
    URL.createObjectURL = (b: Blob) => {
      blobs.push(b);
      return 'blob:x';
    };
    URL.revokeObjectURL = () => {};
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
    });
    const el = render(<RecoveryKeyBox recoveryKey="S3kr1t+key==" onDismiss={() => {}} />);
    act(() => byText(el, 'Download')!.click());
    click.mockRestore();
    expect(names).toEqual(['tovrin-recovery-key.txt']);
    const text = await new Promise<string>((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result));
      r.readAsText(blobs[0]);
    });
    expect(text).toContain('S3kr1t+key==');
    expect(blobs[0].type).toBe('text/plain');
  });

  it('without forceConfirm a link dismisses it', () => {
    const onDismiss = vi.fn();
    const el = render(<RecoveryKeyBox recoveryKey="k" onDismiss={onDismiss} />);
    act(() => byText(el, "I've saved it")!.click());
    expect(onDismiss).toHaveBeenCalled();
  });
});

describe('unlock', () => {
  it('switches to the recovery key and keeps what was typed', () => {
    const g = gate({ status: 'needs-unlock', message: 'Wrong passphrase.' });
    const el = render(<EncryptionGateScreen gate={g} />);
    expect(el.textContent).toContain('Unlock Tovrin');
    expect(el.textContent).toContain('Wrong passphrase.');
    const pass = el.querySelector('input[type=password]') as HTMLInputElement;
    expect(byText(el, 'Unlock')!.disabled).toBe(true);
    type(pass, 'my passphrase');
    act(() => byText(el, 'Use recovery key')!.click());
    const key = el.querySelector('input[placeholder="recovery key"]') as HTMLInputElement;
    const np = el.querySelector('input[placeholder="new passphrase"]') as HTMLInputElement;
    expect(byText(el, 'Recover & set passphrase')!.disabled).toBe(true);
    type(key, 'RK');
    type(np, 'new passphrase');
    act(() => byText(el, 'Recover & set passphrase')!.click());
    expect(g.submitRecoveryKey).toHaveBeenCalledWith('RK', 'new passphrase');
    act(() => byText(el, 'Use passphrase')!.click());
    expect((el.querySelector('input[type=password]') as HTMLInputElement).value).toBe('my passphrase');
    act(() => byText(el, 'Unlock')!.click());
    expect(g.submitPassphrase).toHaveBeenCalledWith('my passphrase');
    act(() => byText(el, 'Lost both (start fresh)')!.click());
    expect(g.forgotPassphrase).toHaveBeenCalled();
  });

  const others: { status: IdentityGate['status']; message: string | null; want: string }[] = [
    { status: 'loading', message: null, want: 'Checking…' },
    { status: 'error', message: null, want: 'Could not check your encryption identity.' },
    { status: 'error', message: "You're offline. Reconnect once to unlock encryption on this device.", want: "You're offline." },
  ];
  it.each(others)('$status $message', ({ status, message, want }) => {
    const el = render(<EncryptionGateScreen gate={gate({ status, message })} />);
    expect(el.textContent).toContain(want);
    expect(byText(el, 'Sign out')).toBeTruthy();
  });

  it('Retry on the error runs the check again in place', () => {
    const g = gate({ status: 'error', message: 'Checking your encryption identity is taking too long.' });
    const el = render(<EncryptionGateScreen gate={g} />);
    act(() => byText(el, 'Retry')!.click());
    expect(g.retry).toHaveBeenCalledTimes(1);
  });
});

describe('locked workspace', () => {
  const rows: { state: { status: any; message?: string | null }; text: string; buttons: string[] }[] = [
    { state: { status: 'loading' }, text: 'Unlocking…', buttons: ['Sign out'] },
    { state: { status: 'waiting-for-grant', message: 'An admin needs to approve.' }, text: 'An admin needs to approve.', buttons: ['Sign out'] },
    { state: { status: 'error', message: 'Encryption is locked. Reload to unlock.' }, text: 'Encryption is locked.', buttons: ['Reload', 'Sign out', 'Reset this device'] },
  ];
  it.each(rows)('$state.status', ({ state, text, buttons }) => {
    const el = render(<LockedWorkspaceScreen state={state} workspaceName="Notes" />);
    expect(el.textContent).toContain('Encrypted workspace');
    expect(el.textContent).toContain('Notes');
    expect(el.textContent).toContain(text);
    expect([...el.querySelectorAll('button')].map((b) => b.textContent?.trim())).toEqual(buttons);
  });

  it('asks before resetting the device', () => {
    const el = render(<LockedWorkspaceScreen state={{ status: 'error', message: 'x' }} workspaceName={null} />);
    act(() => byText(el, 'Reset this device')!.click());
    expect(el.textContent).toContain('all Tovrin data on this device');
    expect([...el.querySelectorAll('button')].map((b) => b.textContent?.trim())).toEqual(['Reset this device', 'Cancel']);
    act(() => byText(el, 'Cancel')!.click());
    expect(byText(el, 'Reload')).toBeTruthy();
  });
});

describe('an address not verified', () => {
  const flush = () => act(async () => await new Promise((r) => setTimeout(r, 0)));
  function show(resend: (email: string) => Promise<{ verified: boolean; mailed: boolean }>) {
    const refresh = vi.fn(async () => {});
    const el = render(
      <AuthContext.Provider value={{ user: { id: 'u1', email: 'bo@example.com' } as any, emailVerified: false, loading: false, refresh }}>
        <UnverifiedEmailScreen email="bo@example.com" workspaceName="Notes" resend={resend} />
      </AuthContext.Provider>,
    );
    return { el, refresh };
  }

  it.each([
    { name: 'mailed', answer: async () => ({ verified: false, mailed: true }), says: 'We sent a new link to bo@example.com. Open it, then press Check again.', refreshes: 0 },
    { name: 'kept for the operator', answer: async () => ({ verified: false, mailed: false }), says: 'its operator holds it', refreshes: 0 },
    { name: 'verified meanwhile', answer: async () => ({ verified: true, mailed: false }), says: null, refreshes: 1 },
    {
      name: 'refused by the service',
      answer: async () => {
        throw new RestError(429, JSON.stringify({ error: 'too many requests', message: 'A verification link was sent less than a minute ago.' }));
      },
      says: 'A verification link was sent less than a minute ago.',
      refreshes: 0,
    },
    {
      name: 'unreachable',
      answer: async () => {
        throw new Error('offline');
      },
      says: 'Could not send the link. Check your connection and try again.',
      refreshes: 0,
    },
  ])('Resend: $name', async ({ answer, says, refreshes }) => {
    const resend = vi.fn(answer);
    const { el, refresh } = show(resend);
    expect(el.textContent).toContain('Verify your e-mail address');
    expect(el.textContent).not.toContain('Reload to unlock');
    act(() => byText(el, 'Resend')!.click());
    await flush();
    expect(resend).toHaveBeenCalledWith('bo@example.com');
    expect(refresh).toHaveBeenCalledTimes(refreshes);
    if (says) expect(el.textContent).toContain(says);
    expect(byText(el, 'Resend')!.disabled).toBe(false);
  });

  it('Check again asks the service for the account and says when it is not verified yet', async () => {
    const { el, refresh } = show(vi.fn());
    act(() => byText(el, 'Check again')!.click());
    await flush();
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(el.textContent).toContain('Your address is not verified yet.');
  });
});
