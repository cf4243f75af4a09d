// The service's own web pages: the desktop sign-in page, the invitation
// page and account creation. Plain HTML forms with no script. Every form
// carries a CSRF token that must equal the one in the page's cookie
// (double submit), so another site cannot post credentials or accept an
// invitation through a visitor's browser.
import type { IncomingMessage } from "node:http";
import type { App } from "./server.ts";
import { tx } from "./db.ts";
import { readForm, redirect, sendHtml, type Ctx } from "./http.ts";
import { newToken, safeEqual } from "./auth.ts";
import { createSession, createUser, normalizeEmail, userByEmail, UserInputError, type UserRow } from "./users.ts";
import { verifyPassword, hashPassword } from "./passwords.ts";
import { acceptInvitation, pendingInvitation, type InvitationRow } from "./people.ts";
import { retryAfter, startAttempt, TRY_AGAIN_LATER } from "./limiter.ts";

const CSRF_COOKIE = "tq_csrf";
const STATE_MAX = 1024;

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

/** A loopback callback port: digits only, 1024-65535. */
export function parsePort(v: string | null): number | null {
  if (v === null || !/^[0-9]{1,5}$/.test(v)) return null;
  const n = Number(v);
  return n >= 1024 && n <= 65535 ? n : null;
}

/** The sign-in's state passes through unchanged; it only has to be present and of sane size. */
export function validState(v: string | null): v is string {
  return v !== null && v.length > 0 && v.length <= STATE_MAX;
}

export function callbackUrl(port: number, params: Record<string, string>): string {
  return `http://127.0.0.1:${port}/cb?${new URLSearchParams(params).toString()}`;
}

/** Where a desktop sign-in returns to: the program's loopback port and its state. */
interface SignInReturn {
  port: number;
  state: string;
}

/** The sign-in's return when both values pass the checks, else null. */
function signInReturn(port: string | null, state: string | null): SignInReturn | null {
  const p = parsePort(port);
  return p !== null && validState(state) ? { port: p, state } : null;
}

/** `path` with the sign-in's return in its query, so the next page can finish the sign-in. */
function withReturn(path: string, back: SignInReturn): string {
  return `${path}?${new URLSearchParams({ port: String(back.port), state: back.state }).toString()}`;
}

function cookieValue(req: IncomingMessage, name: string): string | null {
  const h = req.headers.cookie;
  if (!h) return null;
  for (const part of h.split(";")) {
    const i = part.indexOf("=");
    if (i > 0 && part.slice(0, i).trim() === name) return part.slice(i + 1).trim();
  }
  return null;
}

/** The page's CSRF token: the visitor's cookie when it has a sane one, else a fresh one to set. */
function csrfForOrigin(ctx: Ctx, secure: boolean): { token: string; setCookie: Record<string, string> } {
  const have = cookieValue(ctx.req, CSRF_COOKIE);
  if (have && /^[A-Za-z0-9_-]{43}$/.test(have)) return { token: have, setCookie: {} };
  const token = newToken();
  const flags = `Path=/; HttpOnly; SameSite=Strict${secure ? "; Secure" : ""}`;
  return { token, setCookie: { "set-cookie": `${CSRF_COOKIE}=${token}; ${flags}` } };
}

function csrfOk(ctx: Ctx, form: URLSearchParams): boolean {
  const cookie = cookieValue(ctx.req, CSRF_COOKIE);
  const field = form.get("csrf");
  return !!cookie && !!field && safeEqual(cookie, field);
}

export function page(title: string, body: string): string {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>${escapeHtml(title)} · Tovrin</title>
<style>body{font-family:system-ui,sans-serif;background:#f6f4ef;color:#222;margin:0;padding:3rem 1rem}
main{max-width:22rem;margin:0 auto;background:#fff;border:1px solid #ddd;border-radius:8px;padding:1.5rem 1.75rem}
h1{font-size:1.25rem;margin:0 0 1rem}label{display:block;margin:.75rem 0 .25rem;font-size:.9rem}
input{width:100%;box-sizing:border-box;padding:.5rem;border:1px solid #bbb;border-radius:4px;font:inherit}
button{margin-top:1rem;padding:.5rem 1rem;border:0;border-radius:4px;background:#333;color:#fff;font:inherit;cursor:pointer}
button.secondary{background:#e6e3dc;color:#222;margin-left:.5rem}.error{color:#a11;margin:.5rem 0}.note{color:#555;font-size:.9rem}</style>
</head><body><main>${body}</main></body></html>`;
}

export function errorPage(title: string, message: string): string {
  return page(title, `<h1>${escapeHtml(title)}</h1><p>${escapeHtml(message)}</p>`);
}

function hidden(name: string, value: string): string {
  return `<input type="hidden" name="${escapeHtml(name)}" value="${escapeHtml(value)}">`;
}

// Verifying against a fixed hash when the account does not exist keeps the
// answer time the same, so the form does not reveal which addresses exist.
let dummyHash: Promise<string> | null = null;

async function checkCredentials(app: App, emailRaw: string | null, password: string | null): Promise<UserRow | null> {
  dummyHash ??= hashPassword("not a password of anyone", app.config.argon2);
  const email = normalizeEmail(emailRaw);
  const u = email ? userByEmail(app.db, email) : undefined;
  const ok = await verifyPassword(u?.password_hash ?? (await dummyHash), password ?? "");
  return u && ok ? u : null;
}

function clientInfo(ctx: Ctx): { ua: string; ip: string } {
  return { ua: String(ctx.req.headers["user-agent"] ?? ""), ip: ctx.req.socket.remoteAddress ?? "" };
}

export function registerPages(app: App): void {
  const { router, db } = app;
  const csrfFor = (ctx: Ctx) => csrfForOrigin(ctx, app.publicUrl.startsWith("https:"));
  const registrationOpen = app.config.registration !== "closed";
  const badSignInLink = (ctx: Ctx) =>
    sendHtml(ctx.res, 400, errorPage("Sign-in link not valid", "Start the sign-in again from the Tovrin desktop program."));

  const signInForm = (csrf: string, port: number, state: string, email: string, error: string) =>
    page(
      "Sign in",
      `<h1>Sign in to Tovrin</h1>
<p class="note">Signing in here connects the Tovrin desktop program on this computer.</p>
${error ? `<p class="error" role="alert">${escapeHtml(error)}</p>` : ""}
<form method="post" action="/desktop-auth">
${hidden("csrf", csrf)}${hidden("port", String(port))}${hidden("state", state)}
<label for="email">E-mail</label><input id="email" name="email" type="email" autocomplete="username" required value="${escapeHtml(email)}">
<label for="password">Password</label><input id="password" name="password" type="password" autocomplete="current-password" required>
<button type="submit" name="action" value="sign-in">Sign in</button><button class="secondary" type="submit" name="action" value="cancel" formnovalidate>Cancel</button>
</form>
${registrationOpen ? `<p class="note">New here? <a href="${escapeHtml(withReturn("/register", { port, state }))}">Create an account</a></p>` : ""}`,
    );

  router.add("GET", "/desktop-auth", (ctx) => {
    const port = parsePort(ctx.query.get("port"));
    const state = ctx.query.get("state");
    if (port === null || !validState(state)) {
      badSignInLink(ctx);
      return;
    }
    const { token, setCookie } = csrfFor(ctx);
    sendHtml(ctx.res, 200, signInForm(token, port, state, "", ""), setCookie);
  });

  router.add("POST", "/desktop-auth", async (ctx) => {
    const form = await readForm(ctx.req);
    const port = parsePort(form.get("port"));
    const state = form.get("state");
    if (port === null || !validState(state)) {
      badSignInLink(ctx);
      return;
    }
    if (!csrfOk(ctx, form)) {
      sendHtml(ctx.res, 403, errorPage("Sign-in expired", "This form was not opened here, or it expired. Start the sign-in again from Tovrin."));
      return;
    }
    if (form.get("action") === "cancel") {
      redirect(ctx.res, callbackUrl(port, { state, error: "access_denied" }));
      return;
    }
    const attempt = startAttempt(app, ctx.req, normalizeEmail(form.get("email")));
    if (!attempt.allowed) {
      const { token } = csrfFor(ctx);
      sendHtml(ctx.res, 429, signInForm(token, port, state, form.get("email") ?? "", TRY_AGAIN_LATER), retryAfter(attempt));
      return;
    }
    const user = await checkCredentials(app, form.get("email"), form.get("password"));
    if (!user) {
      const { token } = csrfFor(ctx);
      sendHtml(ctx.res, 401, signInForm(token, port, state, form.get("email") ?? "", "Wrong e-mail address or password."));
      return;
    }
    attempt.succeeded();
    const { ua, ip } = clientInfo(ctx);
    const s = createSession(db, user.id, ua, ip);
    redirect(ctx.res, callbackUrl(port, { state, token: s.token }));
  });

  // Opened from the sign-in page, the form carries the sign-in's return and a
  // new account ends signed in, as a sign-in does; opened on its own it only
  // makes the account.
  const registerForm = (csrf: string, back: SignInReturn | null, error: string, values: { email?: string; name?: string } = {}) =>
    page(
      "Create an account",
      `<h1>Create a Tovrin account</h1>
${error ? `<p class="error" role="alert">${escapeHtml(error)}</p>` : ""}
<form method="post" action="/register">${hidden("csrf", csrf)}${back ? hidden("port", String(back.port)) + hidden("state", back.state) : ""}
<label for="email">E-mail</label><input id="email" name="email" type="email" autocomplete="username" required value="${escapeHtml(values.email ?? "")}">
<label for="name">Your name</label><input id="name" name="name" autocomplete="name" value="${escapeHtml(values.name ?? "")}">
<label for="password">Password (at least 8 characters)</label><input id="password" name="password" type="password" autocomplete="new-password" required minlength="8">
<label for="confirm">Confirm the password</label><input id="confirm" name="confirm" type="password" autocomplete="new-password" required>
<button type="submit">Create account</button>
</form>
${back ? `<p class="note">Already have an account? <a href="${escapeHtml(withReturn("/desktop-auth", back))}">Sign in</a></p>` : ""}`,
    );

  const registrationClosed = (ctx: Ctx) =>
    sendHtml(
      ctx.res,
      403,
      errorPage("Accounts are made by the operator", "This service does not take sign-ups. Ask its operator for an account, then sign in from the Tovrin desktop program."),
    );

  /** The sign-in's return a registration carries: null when it has none, undefined when it is not valid. */
  const registrationReturn = (get: (name: string) => string | null): SignInReturn | null | undefined => {
    const port = get("port");
    const state = get("state");
    if (port === null && state === null) return null;
    return signInReturn(port, state) ?? undefined;
  };

  router.add("GET", "/register", (ctx) => {
    if (!registrationOpen) return registrationClosed(ctx);
    const back = registrationReturn((n) => ctx.query.get(n));
    if (back === undefined) return badSignInLink(ctx);
    const { token, setCookie } = csrfFor(ctx);
    sendHtml(ctx.res, 200, registerForm(token, back, ""), setCookie);
  });

  router.add("POST", "/register", async (ctx) => {
    if (!registrationOpen) return registrationClosed(ctx);
    const form = await readForm(ctx.req);
    const back = registrationReturn((n) => form.get(n));
    if (back === undefined) return badSignInLink(ctx);
    if (!csrfOk(ctx, form)) {
      sendHtml(ctx.res, 403, errorPage("Form expired", "Open the page again and retry."));
      return;
    }
    const { token } = csrfFor(ctx);
    const values = { email: form.get("email") ?? "", name: (form.get("name") ?? "").trim() };
    const password = form.get("password") ?? "";
    if (password !== (form.get("confirm") ?? "")) {
      sendHtml(ctx.res, 400, registerForm(token, back, "The passwords do not match.", values));
      return;
    }
    const attempt = startAttempt(app, ctx.req, normalizeEmail(values.email));
    if (!attempt.allowed) {
      sendHtml(ctx.res, 429, registerForm(token, back, TRY_AGAIN_LATER, values), retryAfter(attempt));
      return;
    }
    let user: UserRow;
    try {
      // This service sends no mail, so it has no proof of any address to wait
      // for: the program opens encryption only for a verified account, and an
      // unverified one made here could never open a workspace. An operator
      // who does not trust sign-ups closes registration instead.
      user = await createUser(db, { email: values.email, password, name: values.name, emailVerified: true }, app.config.argon2);
    } catch (e) {
      if (!(e instanceof UserInputError)) throw e;
      sendHtml(ctx.res, 400, registerForm(token, back, e.message, values));
      return;
    }
    attempt.succeeded();
    if (back) {
      const { ua, ip } = clientInfo(ctx);
      const s = createSession(db, user.id, ua, ip);
      redirect(ctx.res, callbackUrl(back.port, { state: back.state, token: s.token }));
      return;
    }
    sendHtml(ctx.res, 200, page("Account created", `<h1>Account created</h1><p>Sign in from the Tovrin desktop program as <strong>${escapeHtml(user.email)}</strong>.</p>`));
  });

  const inviteForm = (inv: InvitationRow, csrf: string, error: string, values: { name?: string } = {}) => {
    const w = db.prepare("SELECT name FROM workspaces WHERE id = ?").get(inv.workspace_id) as { name: string };
    const hasAccount = userByEmail(db, inv.email) !== undefined;
    const fields = hasAccount
      ? `<label for="password">Password</label><input id="password" name="password" type="password" autocomplete="current-password" required>
<button type="submit">Sign in and join</button>`
      : `<label for="name">Your name</label><input id="name" name="name" autocomplete="name" value="${escapeHtml(values.name ?? "")}">
<label for="password">Choose a password (at least 8 characters)</label><input id="password" name="password" type="password" autocomplete="new-password" required minlength="8">
<label for="confirm">Confirm the password</label><input id="confirm" name="confirm" type="password" autocomplete="new-password" required>
<button type="submit">Create account and join</button>`;
    return page(
      "Invitation",
      `<h1>Join ${escapeHtml(w.name)}</h1>
<p>You were invited as <strong>${escapeHtml(inv.role)}</strong> with the address <strong>${escapeHtml(inv.email)}</strong>.</p>
${error ? `<p class="error" role="alert">${escapeHtml(error)}</p>` : ""}
<form method="post" action="/invite/${encodeURIComponent(inv.id)}">${hidden("csrf", csrf)}
${fields}
</form>`,
    );
  };

  const goneInvitation = () => errorPage("Invitation not found", "This invitation was cancelled, used already or has expired. Ask for a new one.");

  router.add("GET", "/invite/:id", (ctx) => {
    const inv = pendingInvitation(db, ctx.params.id);
    if (!inv) {
      sendHtml(ctx.res, 404, goneInvitation());
      return;
    }
    const { token, setCookie } = csrfFor(ctx);
    sendHtml(ctx.res, 200, inviteForm(inv, token, ""), setCookie);
  });

  router.add("POST", "/invite/:id", async (ctx) => {
    const form = await readForm(ctx.req);
    const inv = pendingInvitation(db, ctx.params.id);
    if (!inv) {
      sendHtml(ctx.res, 404, goneInvitation());
      return;
    }
    if (!csrfOk(ctx, form)) {
      sendHtml(ctx.res, 403, errorPage("Form expired", "Open the invitation link again and retry."));
      return;
    }
    const { token } = csrfFor(ctx);
    const attempt = startAttempt(app, ctx.req, inv.email);
    if (!attempt.allowed) {
      sendHtml(ctx.res, 429, inviteForm(inv, token, TRY_AGAIN_LATER), retryAfter(attempt));
      return;
    }
    const password = form.get("password") ?? "";
    let user = userByEmail(db, inv.email);
    if (user) {
      if (!(await verifyPassword(user.password_hash, password))) {
        sendHtml(ctx.res, 401, inviteForm(inv, token, "Wrong password."));
        return;
      }
    } else {
      const name = (form.get("name") ?? "").trim();
      if (password !== (form.get("confirm") ?? "")) {
        sendHtml(ctx.res, 400, inviteForm(inv, token, "The passwords do not match.", { name }));
        return;
      }
      try {
        // Verified, as an account made on the sign-up page is: the address
        // is the one the admin invited, and the program sets up encryption
        // only for a verified account, so an unverified one made here could
        // never open the workspace it was invited to.
        user = await createUser(db, { email: inv.email, password, name, emailVerified: true }, app.config.argon2);
      } catch (e) {
        if (!(e instanceof UserInputError)) throw e;
        sendHtml(ctx.res, 400, inviteForm(inv, token, e.message, { name }));
        return;
      }
    }
    attempt.succeeded();
    const accepted = tx(db, () => {
      const again = pendingInvitation(db, inv.id);
      if (!again) return false;
      acceptInvitation(db, again, user.id);
      return true;
    });
    if (!accepted) {
      sendHtml(ctx.res, 404, goneInvitation());
      return;
    }
    const w = db.prepare("SELECT name FROM workspaces WHERE id = ?").get(inv.workspace_id) as { name: string } | undefined;
    sendHtml(
      ctx.res,
      200,
      page(
        "Joined",
        `<h1>You joined ${escapeHtml(w?.name ?? "the workspace")}</h1><p>Open Tovrin and sign in as <strong>${escapeHtml(inv.email)}</strong> to find it in your workspaces.</p>`,
      ),
    );
  });
}
