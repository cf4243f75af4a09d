// The agent credential: one line of text that carries everything a seat needs
// to reach its workspace without the desktop program (service address,
// workspace, bearer token and the seat's own key pairs). The web client
// encodes it when a seat is minted; the tools decode it. Both sides must agree
// byte for byte, so the codec lives here and nowhere else. The seat's keys
// are read and written by the shared identity codec, so `initCrypto` must have
// finished before a credential is decoded or encoded.
import { deserializeIdentity, serializeIdentity, toBase64, type Identity } from './crypto.ts';

/**
 * Every seat token the service issues begins with this text. The service's
 * seat minting must use the same value: the tools refuse a credential whose
 * token lacks it, which catches a pasted session token or a truncated line.
 */
export const AGENT_TOKEN_PREFIX = 'tqs_';

/** What a credential holds once decoded. */
export interface AgentCredential {
  v: 1;
  /** Base URL of the service that issued the seat, without a trailing "/". */
  api: string;
  workspaceId: string;
  token: string;
  identity: Identity;
}

const NOT_A_CREDENTIAL = 'Not an agent credential.';

export function isAgentToken(value: unknown): boolean {
  return typeof value === 'string' && value.startsWith(AGENT_TOKEN_PREFIX);
}

// Plain base64 of the credential's own bytes, kept free of the crypto library
// so the text form can be handled before it has loaded.
function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/** Standard base64, then the URL-safe alphabet, padding dropped. */
export function base64UrlEncode(bytes: Uint8Array): string {
  return bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/**
 * The inverse of `base64UrlEncode`. It also takes padded text and text in the
 * standard alphabet, since people paste credentials from many places.
 */
export function unb64url(text: string): Uint8Array {
  let std = text.replace(/-/g, '+').replace(/_/g, '/');
  while (std.length % 4 !== 0) std += '=';
  return base64ToBytes(std);
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === 'string' && value.length > 0;
}

export function decodeAgentCredential(text: string): AgentCredential {
  let record: Record<string, unknown>;
  try {
    const bytes = unb64url(String(text).trim());
    // fatal: a credential cut in the middle of a character is not one.
    const json = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    record = JSON.parse(json);
  } catch {
    throw new Error(NOT_A_CREDENTIAL);
  }
  if (
    !record ||
    typeof record !== 'object' ||
    record.v !== 1 ||
    !nonEmptyText(record.api) ||
    !nonEmptyText(record.ws) ||
    !nonEmptyText(record.id) ||
    !isAgentToken(record.tok)
  ) {
    throw new Error(NOT_A_CREDENTIAL);
  }
  const identity = deserializeIdentity(record.id);
  return {
    v: 1,
    api: record.api.endsWith('/') ? record.api.slice(0, -1) : record.api,
    workspaceId: record.ws,
    token: record.tok as string,
    identity,
  };
}

export function encodeAgentCredential(cred: {
  v: 1;
  api: string;
  workspaceId: string;
  token: string;
  identity: Identity;
}): string {
  const json = JSON.stringify({
    v: cred.v,
    api: cred.api,
    ws: cred.workspaceId,
    tok: cred.token,
    id: serializeIdentity(cred.identity),
  });
  return base64UrlEncode(new TextEncoder().encode(json));
}

/** A short line that tells a person which seat this is, without showing any secret. */
export function describeSeat(cred: AgentCredential): string {
  const signer = toBase64(cred.identity.sign.publicKey).slice(0, 12);
  return `${cred.api} · workspace ${cred.workspaceId} · signer ${signer}…`;
}

/** File-name-safe form of a name: lower case, runs of other characters as one "-". */
export function seatSlug(text: string): string {
  const slug = text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-/, '')
    .replace(/-$/, '');
  return slug || 'agent';
}
