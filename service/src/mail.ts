// Outgoing mail (invitations). With an SMTP server named at start
// (`--smtp smtp://host:port`) messages go out through it; without one, or
// when it refuses, the message lands in the operator's outbox instead and
// the caller learns that it was not sent, so the link can be handed on.
import nodemailer, { type Transporter } from "nodemailer";
import type { App } from "./server.ts";
import { deliverMail, type OutgoingMail } from "./outbox.ts";

const transports = new WeakMap<App, Transporter>();

function transportOf(app: App): Transporter | null {
  const url = app.config.smtp;
  if (!url) return null;
  let t = transports.get(app);
  if (!t) {
    t = nodemailer.createTransport(url);
    transports.set(app, t);
    app.onClose(() => t!.close());
  }
  return t;
}

/** The sender address: the operator's, else no-reply at the service's public host. */
export function mailFrom(app: App): string {
  if (app.config.mailFrom) return app.config.mailFrom;
  let host = "localhost";
  try {
    host = new URL(app.publicUrl).hostname || host;
  } catch {
    /* keep localhost */
  }
  return `Tovrin <no-reply@${host}>`;
}

/** Sends the message; true only when the SMTP server accepted it. */
export async function sendMail(app: App, mail: OutgoingMail): Promise<boolean> {
  const t = transportOf(app);
  if (t) {
    try {
      await t.sendMail({ from: mailFrom(app), to: mail.to, subject: mail.subject, text: mail.text });
      return true;
    } catch (e) {
      console.error(`[mail] sending to the SMTP server failed: ${(e as Error).message}`);
    }
  }
  deliverMail(app.dataDir, mail);
  return false;
}
