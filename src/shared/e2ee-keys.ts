// Key grants, wrapped keys and the passphrase wraps of an identity: the pure
// part of key handling, shared by the web client and the tools (a grant made by
// one is opened by the other, so every context prefix here is fixed for good).

import {
  type Identity,
  type KdfLimits,
  type PublicIdentity,
  concatBytes,
  decryptBlob,
  deriveKeyFromPassphrase,
  deserializeIdentity,
  encryptBlob,
  fromBase64,
  fromUtf8,
  openSealedKey,
  sealKey,
  serializeIdentity,
  signDetached,
  toBase64,
  utf8,
  verifyDetached,
} from "./crypto";

// ---- contexts -------------------------------------------------------------
// Each signature and wrap names what it is for and which workspace it belongs
// to, so a grant for one workspace cannot be replayed as a grant for another,
// and no signature of one kind verifies as another kind.

/** Prefix of the signed message of a workspace-key grant (15 characters). */
export const WS_GRANT_CONTEXT_PREFIX = "tq-wskey-grant:";
/** Prefix of the signed message of an organisation-key grant (16 characters). */
export const ORG_GRANT_CONTEXT_PREFIX = "tq-orgkey-grant:";
/** Prefix of the associated data of a workspace key wrapped under an organisation key (13 characters). */
export const WS_WRAP_CONTEXT_PREFIX = "tq-wskey-wrap";

export function workspaceGrantContext(workspaceId: string): string {
  return WS_GRANT_CONTEXT_PREFIX + workspaceId + ":";
}

export function orgGrantContext(orgId: string): string {
  return ORG_GRANT_CONTEXT_PREFIX + orgId + ":";
}

export function workspaceWrapContext(workspaceId: string): string {
  return WS_WRAP_CONTEXT_PREFIX + workspaceId;
}

// ---- signed grants --------------------------------------------------------

export interface SignedGrant {
  v: 1;
  s: string;
  g: string;
  k: string;
}

/** The bytes a granter signs: the context's UTF-8 bytes, then the raw sealed box. */
export function grantMessage(context: string, sealed: Uint8Array): Uint8Array {
  return concatBytes(utf8(context), sealed);
}

export function makeSignedGrant(key: Uint8Array, recipient: PublicIdentity, context: string, granter: Identity): string {
  const sealed = sealKey(fromBase64(recipient.boxPublicKey), key);
  const signature = signDetached(granter.sign.privateKey, grantMessage(context, sealed));
  const grant: SignedGrant = { v: 1, s: toBase64(sealed), g: toBase64(granter.sign.publicKey), k: toBase64(signature) };
  return JSON.stringify(grant);
}

export function makeWorkspaceKeyGrant(wsKey: Uint8Array, recipient: PublicIdentity, workspaceId: string, granter: Identity): string {
  return makeSignedGrant(wsKey, recipient, workspaceGrantContext(workspaceId), granter);
}

export function makeOrgKeyGrant(orgKey: Uint8Array, recipient: PublicIdentity, orgId: string, granter: Identity): string {
  return makeSignedGrant(orgKey, recipient, orgGrantContext(orgId), granter);
}

const nonEmptyText = (v: unknown): v is string => typeof v === "string" && v.length > 0;

/**
 * Opens a parsed grant: the signature over context and sealed box must verify
 * under the key named in it before the box is opened. Whether that key belongs
 * to someone allowed to grant is the caller's check.
 */
export function openSignedGrantParsed(
  identity: Identity,
  parsed: unknown,
  context: string,
  label: string,
): { key: Uint8Array; granterSignPub: string } {
  const malformed = () => new Error("Malformed " + label.toLowerCase() + ".");
  const obj = parsed as Record<string, unknown> | null;
  if (!obj || typeof obj !== "object" || obj.v !== 1 || !nonEmptyText(obj.s) || !nonEmptyText(obj.g) || !nonEmptyText(obj.k)) {
    throw malformed();
  }
  let sealed: Uint8Array;
  let granter: Uint8Array;
  let signature: Uint8Array;
  try {
    sealed = fromBase64(obj.s);
    granter = fromBase64(obj.g);
    signature = fromBase64(obj.k);
  } catch {
    throw malformed();
  }
  if (!verifyDetached(granter, signature, grantMessage(context, sealed))) {
    throw new Error(label + " failed signature verification.");
  }
  const key = openSealedKey(identity.box, sealed);
  return { key, granterSignPub: obj.g };
}

export function openWorkspaceKeyGrant(identity: Identity, text: string, workspaceId: string): { wsKey: Uint8Array; granterSignPub: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error("Malformed workspace-key grant.");
  }
  const { key, granterSignPub } = openSignedGrantParsed(identity, parsed, workspaceGrantContext(workspaceId), "Workspace-key grant");
  return { wsKey: key, granterSignPub };
}

/** Organisation grants of old workspaces: a signed grant, or a bare sealed box from before grants were signed. */
export function openOrgKeyGrant(
  identity: Identity,
  text: string,
  orgId: string,
): { orgKey: Uint8Array; granterSignPub: string | null; legacy: boolean } {
  let parsed: unknown = null;
  if (text.startsWith("{")) {
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = null;
    }
  }
  if (!parsed || typeof parsed !== "object") {
    return { orgKey: openSealedKey(identity.box, fromBase64(text)), granterSignPub: null, legacy: true };
  }
  const { key, granterSignPub } = openSignedGrantParsed(identity, parsed, orgGrantContext(orgId), "Org-key grant");
  return { orgKey: key, granterSignPub, legacy: false };
}

/** Legacy: a workspace key wrapped under its organisation's key, bound to the workspace id. */
export function wrapWorkspaceKey(orgKey: Uint8Array, wsKey: Uint8Array, workspaceId: string): string {
  return toBase64(encryptBlob(orgKey, wsKey, workspaceWrapContext(workspaceId)));
}

export function unwrapWorkspaceKey(orgKey: Uint8Array, text: string, workspaceId: string): Uint8Array {
  return decryptBlob(orgKey, fromBase64(text), workspaceWrapContext(workspaceId));
}

// ---- passphrase and recovery key ------------------------------------------

export const MIN_PASSPHRASE_LENGTH = 8;
const PASSPHRASE_TOO_SHORT = "Passphrase must be at least 8 characters.";

/** Counted in UTF-16 code units, as the text length the person sees in the field. */
export function passphraseProblem(passphrase: string): string | null {
  return passphrase.length < MIN_PASSPHRASE_LENGTH ? PASSPHRASE_TOO_SHORT : null;
}

export function assertPassphrase(passphrase: string): void {
  const problem = passphraseProblem(passphrase);
  if (problem) throw new Error(problem);
}

/** "i1:" marks a salt made with the interactive limits; bare salts of older records used the moderate ones. */
export const KDF_SALT_PREFIX = "i1:";

export function formatKdfSalt(salt: Uint8Array): string {
  return KDF_SALT_PREFIX + toBase64(salt);
}

export function parseKdfSalt(text: string): { salt: Uint8Array; limits: KdfLimits } {
  if (text.startsWith(KDF_SALT_PREFIX)) return { salt: fromBase64(text.slice(KDF_SALT_PREFIX.length)), limits: "interactive" };
  return { salt: fromBase64(text), limits: "moderate" };
}

export function deriveUnlockKey(passphrase: string, saltText: string): Uint8Array {
  const { salt, limits } = parseKdfSalt(saltText);
  return deriveKeyFromPassphrase(passphrase, salt, limits);
}

export function wrapIdentity(identity: Identity, key: Uint8Array): string {
  return toBase64(encryptBlob(key, utf8(serializeIdentity(identity))));
}

export function unwrapIdentity(text: string, key: Uint8Array): Identity {
  return deserializeIdentity(fromUtf8(decryptBlob(key, fromBase64(text))));
}

/** A pasted recovery key: white space around it is dropped; anything but 32 bytes of base64 is refused. */
export function parseRecoveryKey(text: string): Uint8Array {
  const key = fromBase64(text.trim());
  if (key.length !== 32) throw new Error("Invalid recovery key.");
  return key;
}

export const RECOVERY_KEY_FILE_NAME = "tovrin-recovery-key.txt";
export const RECOVERY_KEY_FILE_TYPE = "text/plain";

export function recoveryKeyFileText(recoveryKey: string): string {
  return [
    "Tovrin encryption recovery key",
    "",
    recoveryKey,
    "",
    "Keep this somewhere safe. It restores access to your encrypted files if you forget your passphrase. We cannot recover it for you.",
  ]
    .map((line) => line + "\n")
    .join("");
}
