// Input checks shared by the REST modules. Each throws a 400 with a
// sentence naming the field, so callers never act on a half-valid body.
import { fail } from "./http.ts";

export function hasControlChars(s: string): boolean {
  // eslint-disable-next-line no-control-regex -- control characters are what this looks for
  return /[\u0000-\u001f\u007f]/.test(s);
}

export interface TextRule {
  min?: number;
  max: number;
  trim?: boolean;
  /** Refuse control characters (names, labels). */
  plain?: boolean;
}

export function text(body: Record<string, unknown>, key: string, rule: TextRule): string {
  const v = body[key];
  if (typeof v !== "string") fail(400, `${key} must be a string`);
  const s = rule.trim ? v.trim() : v;
  const min = rule.min ?? 1;
  if (s.length < min) fail(400, min === 1 ? `${key} is required` : `${key} must be at least ${min} characters`);
  if (s.length > rule.max) fail(400, `${key} must be at most ${rule.max} characters`);
  if (rule.plain && hasControlChars(s)) fail(400, `${key} must not contain control characters`);
  return s;
}

export function optionalText(body: Record<string, unknown>, key: string, rule: TextRule): string | null {
  const v = body[key];
  if (v === undefined || v === null) return null;
  return text(body, key, rule);
}

export function bool(body: Record<string, unknown>, key: string): boolean {
  const v = body[key];
  if (typeof v !== "boolean") fail(400, `${key} must be true or false`);
  return v;
}

const B64_32 = /^[A-Za-z0-9+/]{43}=$/;

/** A 32-byte public key in standard base64 with padding (44 characters). */
export function publicKey(body: Record<string, unknown>, key: string): string {
  const v = body[key];
  if (typeof v !== "string" || !B64_32.test(v)) fail(400, `${key} must be a 32-byte key in base64`);
  return v;
}

/** An id we hand out or a client mints: short, printable, no "/" surprises. */
export function idText(v: unknown, what: string, max = 200): string {
  if (typeof v !== "string" || v.length === 0 || v.length > max || hasControlChars(v)) fail(400, `${what} is not valid`);
  return v;
}
