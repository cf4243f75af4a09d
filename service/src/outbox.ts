// This service sends no mail. What it would mail (invitations) is written instead as one file
// per message into the data folder's outbox, readable only by the operator, who can hand the
// link on or point a mail relay at the folder.

import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { randomBytes } from "node:crypto";

export interface OutgoingMail {
  to: string;
  subject: string;
  text: string;
}

export function outboxDir(dataDir: string): string {
  return join(dataDir, "outbox");
}

/** Writes the message and returns its file name. */
export function deliverMail(dataDir: string, mail: OutgoingMail): string {
  const dir = outboxDir(dataDir);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  chmodSync(dir, 0o700);
  // The address is outside input: it never becomes part of the file name.
  const name = `${new Date().toISOString().replace(/[:.]/g, "-")}-${randomBytes(6).toString("hex")}.eml`;
  const oneLine = (s: string) => s.replace(/[\r\n]+/g, " ");
  const body = `To: ${oneLine(mail.to)}\nSubject: ${oneLine(mail.subject)}\n\n${mail.text}\n`;
  writeFileSync(join(dir, name), body, { mode: 0o600, flag: "wx" });
  return name;
}
