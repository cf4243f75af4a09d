// Asking the service to mail the link that verifies the account's address.

import { apiJson } from '../lib/api';

export interface VerificationAnswer {
  /** The account is verified already; nothing was sent. */
  verified: boolean;
  /** The link went out by mail; false when the service keeps it for its operator. */
  mailed: boolean;
}

/** Sends the verification link to the signed-in account's own address; fails with the service's refusal. */
export async function sendVerificationEmail(email: string): Promise<VerificationAnswer> {
  const r = await apiJson<Partial<VerificationAnswer>>('/api/auth/send-verification-email', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email }),
  });
  return { verified: r.verified === true, mailed: r.mailed === true };
}
