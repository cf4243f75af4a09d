// Who may sign a change that a device applies now, as opposed to who signed
// changes while they belonged. The roster lists former participants with
// their keys so the history can still verify what they wrote; a change that
// arrives for the live documents must come from someone who belongs now.
// The roster is the service's word, so it can only narrow this: a key the
// roster names as a current participant anywhere counts as current.

import type { Participant } from "./e2ee-client";

function isFormer(p: Participant): boolean {
  return p.via === "former";
}

function participantsOf(roster: { participants?: unknown } | null | undefined): Participant[] {
  const list = roster?.participants;
  return Array.isArray(list) ? list.filter((p): p is Participant => !!p && typeof p === "object") : [];
}

/** The signing keys of the current participants: whose new frames are applied. */
export function currentSignKeys(roster: { participants?: unknown } | null | undefined): Set<string> {
  const set = new Set<string>();
  for (const p of participantsOf(roster)) if (!isFormer(p) && typeof p.signPublicKey === "string" && p.signPublicKey) set.add(p.signPublicKey);
  return set;
}

/** The signing keys the roster names only as former participants. */
export function formerSignKeys(roster: { participants?: unknown } | null | undefined): Set<string> {
  const current = currentSignKeys(roster);
  const set = new Set<string>();
  for (const p of participantsOf(roster)) {
    if (isFormer(p) && typeof p.signPublicKey === "string" && p.signPublicKey && !current.has(p.signPublicKey)) set.add(p.signPublicKey);
  }
  return set;
}
