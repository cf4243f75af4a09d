// Verifying an account's e-mail address: the person asks for a link (the
// profile's "Resend", the program's notice for an unverified address), the
// service mails it (or, without a mail server, writes it to the outbox as it
// does invitations), and opening it marks the address verified. The operator
// verifies an account directly where no mail reaches the person
// (`verify-user`, main.ts).
import type { App } from "./server.ts";
import { registerMigration, tx, type Db } from "./db.ts";
import { fail, readJson, sendHtml } from "./http.ts";
import { hashToken, newToken } from "./auth.ts";
import { normalizeEmail, userByEmail, userById } from "./users.ts";
import { sendMail } from "./mail.ts";
import { errorPage, escapeHtml, page } from "./pages.ts";

registerMigration(
  "email-verifications",
  `
  CREATE TABLE email_verifications (
    token_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    email TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
  );
  CREATE INDEX email_verifications_user ON email_verifications(user_id);
  `,
);

export const VERIFICATION_LIFETIME_MS = 24 * 3600 * 1000;
/** A person asks again at most this often, so the button cannot be made to flood a mailbox. */
export const RESEND_INTERVAL_MS = 60 * 1000;
const TOKEN = /^[A-Za-z0-9_-]{43}$/;

export function verificationUrl(app: App, token: string): string {
  return `${app.publicUrl}/verify-email?token=${token}`;
}

/** Marks the account verified and drops its outstanding links. */
function markVerified(db: Db, userId: string): void {
  db.prepare("UPDATE users SET email_verified = 1, updated_at = ? WHERE id = ?").run(Date.now(), userId);
  db.prepare("DELETE FROM email_verifications WHERE user_id = ?").run(userId);
}

/**
 * The operator's verification of the account with `emailRaw`: "verified",
 * "already" when it was, null when there is no such account.
 */
export function verifyAccountByEmail(db: Db, emailRaw: string): "verified" | "already" | null {
  const email = normalizeEmail(emailRaw);
  if (!email) return null;
  return tx(db, () => {
    const u = userByEmail(db, email);
    if (!u) return null;
    const was = u.email_verified === 1;
    markVerified(db, u.id);
    return was ? "already" : "verified";
  });
}

export function registerVerification(app: App): void {
  const { router, db } = app;

  router.add("POST", "/api/auth/send-verification-email", async (ctx) => {
    const p = app.user(ctx);
    const body = await readJson(ctx.req);
    const u = userById(db, p.userId);
    if (!u) fail(401, "unauthorized");
    // Only the account's own address: the call must not mail strangers.
    if (body.email !== undefined && normalizeEmail(body.email) !== u.email) {
      fail(400, "email must be the address of the signed-in account");
    }
    if (u.email_verified === 1) return { status: true, verified: true, mailed: false };
    const t = Date.now();
    const token = newToken();
    tx(db, () => {
      const last = db.prepare("SELECT MAX(created_at) AS at FROM email_verifications WHERE user_id = ?").get(u.id) as { at: number | null };
      if (last.at !== null && t - last.at < RESEND_INTERVAL_MS) {
        fail(429, "too many requests", "A verification link was sent less than a minute ago. Look for it, or try again in a minute.");
      }
      // Only the newest link works: an older one that went astray is void.
      db.prepare("DELETE FROM email_verifications WHERE user_id = ?").run(u.id);
      db.prepare("INSERT INTO email_verifications (token_hash, user_id, email, created_at, expires_at) VALUES (?, ?, ?, ?, ?)").run(
        hashToken(token),
        u.id,
        u.email,
        t,
        t + VERIFICATION_LIFETIME_MS,
      );
    });
    const mailed = await sendMail(app, {
      to: u.email,
      subject: "Verify your address for Tovrin",
      text: `Open this link to verify ${u.email} for your Tovrin account:\n${verificationUrl(app, token)}\n\nIt stays valid until ${new Date(t + VERIFICATION_LIFETIME_MS).toISOString()}. If you did not ask for it, ignore this mail.`,
    });
    // The link itself never goes back to the caller: holding it is the proof.
    return { status: true, verified: false, mailed };
  });

  const invalid = () =>
    errorPage(
      "Verification link not valid",
      "This link was used already, replaced by a newer one or has expired. Ask for a new one in Tovrin (Resend).",
    );

  // Opening the link is the whole act, as in any mailed verification: it
  // proves the mailbox received it and changes nothing but that flag.
  router.add("GET", "/verify-email", (ctx) => {
    const token = ctx.query.get("token") ?? "";
    if (!TOKEN.test(token)) {
      sendHtml(ctx.res, 404, invalid());
      return;
    }
    const email = tx(db, () => {
      const row = db.prepare("SELECT user_id, email, expires_at FROM email_verifications WHERE token_hash = ?").get(hashToken(token)) as
        | { user_id: string; email: string; expires_at: number }
        | undefined;
      if (!row || row.expires_at <= Date.now()) return null;
      const u = userById(db, row.user_id);
      // A link made for another address than the account holds now proves nothing.
      if (!u || u.email !== row.email) return null;
      markVerified(db, u.id);
      return u.email;
    });
    if (!email) {
      sendHtml(ctx.res, 404, invalid());
      return;
    }
    sendHtml(
      ctx.res,
      200,
      page(
        "Address verified",
        `<h1>Address verified</h1><p><strong>${escapeHtml(email)}</strong> is verified. Go back to Tovrin and press <strong>Check again</strong> to set up encryption.</p>`,
      ),
    );
  });
}
