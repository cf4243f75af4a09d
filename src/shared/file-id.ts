// File ids: the wire id of a file's document and the id of its blob.

const SCOPED_RE = /^s\.([0-9a-f]{32})\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/** A fresh lower-case UUID, or "s." + scope id + "." + UUID for a file of an app's folder. */
export function mintFileId(scopeId?: string | null): string {
  const uuid = crypto.randomUUID().toLowerCase();
  return scopeId ? `s.${scopeId}.${uuid}` : uuid;
}

/** The 32 hex digits of a scoped file id's scope, else null. */
export function scopeOfFileId(fileId: string): string | null {
  const m = SCOPED_RE.exec(fileId);
  return m ? m[1] : null;
}
