// Encryption identities and workspace-key grants. The service only ever
// holds public keys, wrapped (passphrase- or recovery-key-encrypted)
// identities and grants sealed to a participant's public key: never a
// workspace key or a private key in the clear.
import type { App } from "./server.ts";
import { tx } from "./db.ts";
import { fail, readJson } from "./http.ts";
import { events } from "./auth.ts";
import { participant, member, admin } from "./access.ts";
import { bool, publicKey, idText } from "./validate.ts";
import { formerBoundary, isParticipant } from "./participants.ts";
import { normalizeEmail } from "./users.ts";

const WRAP_MAX = 16 * 1024;
const GRANT_MAX = 4096;
const GRANTS_PER_REQUEST = 1000;

interface IdentityRow {
  user_id: string;
  box_public_key: string;
  sign_public_key: string;
  wrapped_secret: string | null;
  kdf_salt: string | null;
  recovery_wrapped_secret: string | null;
}

function identityRecord(r: IdentityRow) {
  return {
    boxPublicKey: r.box_public_key,
    signPublicKey: r.sign_public_key,
    wrappedSecret: r.wrapped_secret,
    kdfSalt: r.kdf_salt,
    recoveryWrappedSecret: r.recovery_wrapped_secret,
  };
}

function wrapText(body: Record<string, unknown>, key: string): string {
  const v = body[key];
  if (typeof v !== "string" || v.length === 0 || v.length > WRAP_MAX) fail(400, `${key} must be a non-empty string`);
  return v;
}

/**
 * A grant is stored as the client sent it, but only when it has the signed
 * grant's shape, so a participant never receives something that is not one.
 */
function grantText(v: unknown, i: number): string {
  if (typeof v !== "string" || v.length === 0 || v.length > GRANT_MAX) fail(400, `grants[${i}].wrappedKey must be a grant text`);
  let g: unknown;
  try {
    g = JSON.parse(v);
  } catch {
    fail(400, `grants[${i}].wrappedKey is not a signed grant`);
  }
  const o = g as Record<string, unknown>;
  const b64 = (x: unknown) => typeof x === "string" && x.length > 0 && /^[A-Za-z0-9+/]+={0,2}$/.test(x);
  if (!o || typeof o !== "object" || o.v !== 1 || !b64(o.s) || !b64(o.g) || !b64(o.k)) {
    fail(400, `grants[${i}].wrappedKey is not a signed grant`);
  }
  return v;
}

export function registerKeys(app: App): void {
  const { router, db } = app;
  const identityOf = (userId: string) =>
    db.prepare("SELECT * FROM identities WHERE user_id = ?").get(userId) as IdentityRow | undefined;

  router.add("GET", "/api/keys/identity/mine", (ctx) => {
    const p = app.principal(ctx);
    const r = identityOf(p.userId);
    return { identity: r ? identityRecord(r) : null };
  });

  router.add("POST", "/api/keys/identity", async (ctx) => {
    const p = app.user(ctx);
    const body = await readJson(ctx.req);
    const boxPublicKey = publicKey(body, "boxPublicKey");
    const signPublicKey = publicKey(body, "signPublicKey");
    const wrappedSecret = wrapText(body, "wrappedSecret");
    const kdfSalt = wrapText(body, "kdfSalt");
    const recoveryWrappedSecret = wrapText(body, "recoveryWrappedSecret");
    const expected = body.expectedBoxPublicKey ?? null;
    if (expected !== null && typeof expected !== "string") fail(400, "expectedBoxPublicKey must be a key or null");
    tx(db, () => {
      const cur = identityOf(p.userId);
      if ((cur?.box_public_key ?? null) !== expected) {
        fail(409, "identity changed", "The encryption identity was changed elsewhere; reload and try again.");
      }
      db.prepare(
        `INSERT INTO identities (user_id, box_public_key, sign_public_key, wrapped_secret, kdf_salt, recovery_wrapped_secret, updated_at)
         VALUES (?, ?, ?, ?, ?, ?, ?)
         ON CONFLICT (user_id) DO UPDATE SET box_public_key = excluded.box_public_key, sign_public_key = excluded.sign_public_key,
           wrapped_secret = excluded.wrapped_secret, kdf_salt = excluded.kdf_salt,
           recovery_wrapped_secret = excluded.recovery_wrapped_secret, updated_at = excluded.updated_at`,
      ).run(p.userId, boxPublicKey, signPublicKey, wrappedSecret, kdfSalt, recoveryWrappedSecret, Date.now());
      // Grants are sealed to the old box key, which the new identity cannot
      // open; dropping them lets the others grant the new key again.
      if (cur && cur.box_public_key !== boxPublicKey) {
        db.prepare("DELETE FROM key_grants WHERE user_id = ?").run(p.userId);
      }
    });
    return { ok: true };
  });

  router.add("GET", "/api/workspaces/:ws/key/mine", (ctx) => {
    const ws = ctx.params.ws;
    const { principal } = participant(app, ctx, ws);
    const g = db.prepare("SELECT grant_text FROM key_grants WHERE workspace_id = ? AND user_id = ?").get(ws, principal.userId) as
      | { grant_text: string }
      | undefined;
    const exists = db.prepare("SELECT 1 AS x FROM workspace_keys WHERE workspace_id = ?").get(ws) !== undefined;
    return { grant: g ? g.grant_text : null, keyExists: exists, wrappedKey: null, orgId: null };
  });

  router.add("GET", "/api/workspaces/:ws/keys", (ctx) => {
    const ws = ctx.params.ws;
    participant(app, ctx, ws);
    const rows = db
      .prepare(
        `SELECT p.user_id, p.name, p.via, i.box_public_key, i.sign_public_key,
                EXISTS (SELECT 1 FROM key_grants g WHERE g.workspace_id = ? AND g.user_id = p.user_id) AS has_grant
         FROM (
           SELECT m.user_id, COALESCE(NULLIF(u.name, ''), u.email) AS name, 'member' AS via, m.created_at AS at
             FROM members m JOIN users u ON u.id = m.user_id WHERE m.workspace_id = ?
           UNION ALL
           SELECT s.user_id, s.name, 'member' AS via, s.created_at AS at FROM seats s
             WHERE s.workspace_id = ? AND s.revoked_at IS NULL
           UNION ALL
           SELECT f.user_id, f.name, 'former' AS via, f.left_at AS at FROM former_participants f WHERE f.workspace_id = ?
         ) p LEFT JOIN identities i ON i.user_id = p.user_id
         ORDER BY p.via DESC, p.at`,
      )
      .all(ws, ws, ws, ws) as {
      user_id: string;
      name: string;
      via: string;
      box_public_key: string | null;
      sign_public_key: string | null;
      has_grant: number;
    }[];
    const w = db.prepare("SELECT auto_grant FROM workspaces WHERE id = ?").get(ws) as { auto_grant: number };
    return {
      participants: rows.map((r) => ({
        userId: r.user_id,
        name: r.name,
        ...(r.box_public_key ? { boxPublicKey: r.box_public_key, signPublicKey: r.sign_public_key } : {}),
        hasGrant: r.via !== "former" && r.has_grant === 1,
        via: r.via,
      })),
      autoGrant: w.auto_grant === 1,
    };
  });

  // How far a former participant's frames of one document count: the seq
  // the document's stream had reached when they left.
  router.add("GET", "/api/workspaces/:ws/keys/former/:userId", (ctx) => {
    const ws = ctx.params.ws;
    participant(app, ctx, ws);
    const wireId = ctx.query.get("wireId");
    if (!wireId || wireId.length > 512) fail(400, "wireId is required");
    return { seq: formerBoundary(db, ws, ctx.params.userId, wireId) };
  });

  router.add("POST", "/api/workspaces/:ws/keygrants", async (ctx) => {
    const ws = ctx.params.ws;
    const { principal, role } = member(app, ctx, ws);
    const body = await readJson(ctx.req, 8 * 1024 * 1024);
    const list = body.grants;
    if (!Array.isArray(list) || list.length === 0) fail(400, "grants must be a non-empty list");
    if (list.length > GRANTS_PER_REQUEST) fail(400, `at most ${GRANTS_PER_REQUEST} grants per request`);
    const mint = body.mint === undefined ? false : bool(body, "mint");
    const grants = list.map((g, i) => {
      if (!g || typeof g !== "object") fail(400, `grants[${i}] must be an object`);
      const o = g as Record<string, unknown>;
      return { userId: idText(o.userId, `grants[${i}].userId`), text: grantText(o.wrappedKey, i) };
    });
    const mayReplace = role === "owner" || role === "admin";
    const stored = tx(db, () => {
      const exists = db.prepare("SELECT 1 AS x FROM workspace_keys WHERE workspace_id = ?").get(ws) !== undefined;
      if (mint) {
        if (exists) fail(409, "key already minted", "Another participant made this workspace's key first.");
        // A key nobody can open would leave every participant waiting for good.
        if (!grants.some((g) => g.userId === principal.userId)) fail(400, "a mint must include your own grant");
        db.prepare("INSERT INTO workspace_keys (workspace_id, minted_by, minted_at) VALUES (?, ?, ?)").run(ws, principal.userId, Date.now());
      } else if (!exists) {
        fail(409, "the workspace has no key yet", "Mint the workspace key first.");
      }
      let n = 0;
      for (const g of grants) {
        if (!isParticipant(db, ws, g.userId)) continue;
        const has = db.prepare("SELECT 1 AS x FROM key_grants WHERE workspace_id = ? AND user_id = ?").get(ws, g.userId) !== undefined;
        // A grant in place is replaced only by its holder or an admin, so a
        // member cannot swap another participant's key for one of their own.
        if (has && !(mayReplace || g.userId === principal.userId)) continue;
        db.prepare(
          `INSERT INTO key_grants (workspace_id, user_id, grant_text, granted_by, created_at) VALUES (?, ?, ?, ?, ?)
           ON CONFLICT (workspace_id, user_id) DO UPDATE SET grant_text = excluded.grant_text,
             granted_by = excluded.granted_by, created_at = excluded.created_at`,
        ).run(ws, g.userId, g.text, principal.userId, Date.now());
        n++;
      }
      return n;
    });
    return { stored };
  });

  router.add("POST", "/api/workspaces/:ws/keygrants/revoke", async (ctx) => {
    const ws = ctx.params.ws;
    admin(app, ctx, ws);
    const body = await readJson(ctx.req);
    const userId = idText(body.userId, "userId");
    const r = db.prepare("DELETE FROM key_grants WHERE workspace_id = ? AND user_id = ?").run(ws, userId);
    if (r.changes > 0) events.emit("grant-revoked", { workspaceId: ws, userId });
    return { ok: true, revoked: r.changes > 0 };
  });

  router.add("GET", "/api/workspaces/:ws/invitee-key", (ctx) => {
    const ws = ctx.params.ws;
    member(app, ctx, ws);
    const email = normalizeEmail(ctx.query.get("email"));
    if (!email) fail(400, "email must be a valid e-mail address");
    // Only people this workspace already knows (members and invitees) are
    // looked up, so the call cannot probe which addresses have accounts.
    const r = db
      .prepare(
        `SELECT u.id, i.box_public_key, i.sign_public_key FROM users u JOIN identities i ON i.user_id = u.id
         WHERE u.email = ? AND (
           EXISTS (SELECT 1 FROM members m WHERE m.workspace_id = ? AND m.user_id = u.id)
           OR EXISTS (SELECT 1 FROM invitations v WHERE v.workspace_id = ? AND v.email = u.email AND v.expires_at > ?))`,
      )
      .get(email, ws, ws, Date.now()) as { id: string; box_public_key: string; sign_public_key: string } | undefined;
    if (!r) return { found: false, userId: null, boxPublicKey: null, signPublicKey: null };
    return { found: true, userId: r.id, boxPublicKey: r.box_public_key, signPublicKey: r.sign_public_key };
  });

  router.add("POST", "/api/workspaces/:ws/encryption-policy", async (ctx) => {
    const ws = ctx.params.ws;
    admin(app, ctx, ws);
    const body = await readJson(ctx.req);
    const autoGrant = bool(body, "autoGrant");
    db.prepare("UPDATE workspaces SET auto_grant = ? WHERE id = ?").run(autoGrant ? 1 : 0, ws);
    return { ok: true, autoGrant };
  });

  // Workspaces here never had organisation keys, so there is never a legacy grant.
  router.add("GET", "/api/workspaces/:ws/legacy-org-grant", (ctx) => {
    participant(app, ctx, ctx.params.ws);
    return { grant: null };
  });
}
