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

/** How long a frame waits for the service to say how far a former participant's frames count. */
export const FORMER_BOUND_TIMEOUT_MS = 15_000;

/**
 * How far each former participant's frames count, document by document: up
 * to the seq the document's stream had reached when they left, as the
 * service recorded it. Frames carry no time, so this is what tells what they
 * wrote as a member (still applied, on a fresh device too) from what is
 * signed with their key afterwards (refused). Asked once per person and
 * document; a failed answer is asked again at the next frame.
 */
export class FormerBounds {
  private userOf = new Map<string, string>();
  private bounds = new Map<string, Promise<number>>();

  constructor(
    private readonly fetchBound: (userId: string, wireId: string) => Promise<unknown>,
    private readonly timeoutMs = FORMER_BOUND_TIMEOUT_MS,
  ) {}

  /** Takes who is former from a roster answer; anyone no longer former is forgotten. */
  learn(roster: { participants?: unknown } | null | undefined): void {
    const current = currentSignKeys(roster);
    const next = new Map<string, string>();
    for (const p of participantsOf(roster)) {
      if (isFormer(p) && typeof p.signPublicKey === "string" && p.signPublicKey && !current.has(p.signPublicKey)) {
        next.set(p.signPublicKey, String(p.userId));
      }
    }
    for (const [key, user] of this.userOf) {
      if (next.get(key) === user) continue;
      for (const k of [...this.bounds.keys()]) if (k.startsWith(user + "\n")) this.bounds.delete(k);
    }
    this.userOf = next;
  }

  /** Whether the key belongs to someone the roster names as former. */
  isFormer(signerPub: string): boolean {
    return this.userOf.has(signerPub);
  }

  /** The highest seq of the document up to which the signer's frames count; null when the signer is not a former participant. */
  boundary(signerPub: string, wireId: string): Promise<number> | null {
    const user = this.userOf.get(signerPub);
    if (user === undefined) return null;
    const k = user + "\n" + wireId;
    let p = this.bounds.get(k);
    if (!p) {
      p = this.ask(user, wireId);
      this.bounds.set(k, p);
      p.catch(() => {
        if (this.bounds.get(k) === p) this.bounds.delete(k);
      });
    }
    return p;
  }

  private ask(user: string, wireId: string): Promise<number> {
    return new Promise<number>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("former participant bound timed out")), this.timeoutMs);
      this.fetchBound(user, wireId).then(
        (answer) => {
          clearTimeout(timer);
          const seq = (answer as { seq?: unknown } | null)?.seq;
          resolve(typeof seq === "number" && Number.isFinite(seq) && seq > 0 ? seq : 0);
        },
        (err) => {
          clearTimeout(timer);
          reject(err);
        },
      );
    });
  }
}
