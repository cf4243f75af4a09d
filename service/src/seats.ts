// Agent seats: a credential minted for one workspace. The seat's private
// keys stay with the minting client; the service keeps its public keys, a
// hash of its token and, once a member grants it, its key grant.
import type { App } from "./server.ts";
import { tx } from "./db.ts";
import { fail, readJson } from "./http.ts";
import { events, hashToken, newId, newToken } from "./auth.ts";
import { admin } from "./access.ts";
import { publicKey, text } from "./validate.ts";
import { retireParticipant } from "./participants.ts";

export const SEAT_TOKEN_PREFIX = "tqs_";
const TOKEN_PREFIX_SHOWN = 12;

interface SeatRow {
  id: string;
  user_id: string;
  workspace_id: string;
  name: string;
  token_prefix: string;
  created_at: number;
  last_used_at: number | null;
  has_key: number;
}

function seatRecord(s: SeatRow) {
  return {
    id: s.id,
    name: s.name,
    userId: s.user_id,
    workspaceId: s.workspace_id,
    tokenPrefix: s.token_prefix,
    createdAt: new Date(s.created_at).toISOString(),
    ...(s.last_used_at ? { lastUsedAt: new Date(s.last_used_at).toISOString() } : {}),
    hasKey: s.has_key === 1,
  };
}

export function registerSeats(app: App): void {
  const { router, db } = app;
  const select = `SELECT s.*, EXISTS (SELECT 1 FROM key_grants g WHERE g.workspace_id = s.workspace_id AND g.user_id = s.user_id) AS has_key
                  FROM seats s`;

  router.add("GET", "/api/workspaces/:ws/agent-seats", (ctx) => {
    const ws = ctx.params.ws;
    admin(app, ctx, ws);
    const rows = db.prepare(`${select} WHERE s.workspace_id = ? AND s.revoked_at IS NULL ORDER BY s.created_at`).all(ws) as unknown as SeatRow[];
    return { seats: rows.map(seatRecord) };
  });

  router.add("POST", "/api/workspaces/:ws/agent-seats", async (ctx) => {
    const ws = ctx.params.ws;
    const { principal } = admin(app, ctx, ws);
    const body = await readJson(ctx.req);
    const name = text(body, "name", { max: 100, trim: true, plain: true });
    const boxPublicKey = publicKey(body, "boxPublicKey");
    const signPublicKey = publicKey(body, "signPublicKey");
    const token = SEAT_TOKEN_PREFIX + newToken();
    const id = newId("seat_");
    const userId = newId("su_");
    const t = Date.now();
    tx(db, () => {
      db.prepare(
        `INSERT INTO seats (id, user_id, workspace_id, name, token_hash, token_prefix, created_by, created_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
      ).run(id, userId, ws, name, hashToken(token), token.slice(0, TOKEN_PREFIX_SHOWN), principal.userId, t);
      db.prepare(
        "INSERT INTO identities (user_id, box_public_key, sign_public_key, updated_at) VALUES (?, ?, ?, ?)",
      ).run(userId, boxPublicKey, signPublicKey, t);
    });
    const seat = db.prepare(`${select} WHERE s.id = ?`).get(id) as unknown as SeatRow;
    // The token is shown this once; only its hash is kept.
    return { seat: seatRecord(seat), token };
  });

  router.add("DELETE", "/api/workspaces/:ws/agent-seats/:seat", (ctx) => {
    const ws = ctx.params.ws;
    admin(app, ctx, ws);
    const seat = tx(db, () => {
      const s = db.prepare("SELECT * FROM seats WHERE id = ? AND workspace_id = ? AND revoked_at IS NULL").get(ctx.params.seat, ws) as
        | SeatRow
        | undefined;
      if (!s) fail(404, "no such agent seat");
      db.prepare("UPDATE seats SET revoked_at = ? WHERE id = ?").run(Date.now(), s.id);
      retireParticipant(db, ws, s.user_id, s.name);
      return s;
    });
    events.emit("seat-revoked", { workspaceId: ws, seatId: seat.id, userId: seat.user_id });
    return { ok: true };
  });
}
