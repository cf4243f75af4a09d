// Limits password guessing: failed sign-ins (and failed account creations
// or invitation acceptances) per e-mail address and per client address, in
// a sliding window. An attempt counts as failed from its start and is
// forgiven when it succeeds, so a burst of concurrent guesses cannot slip
// past the count while its hashes are still running.
import type { IncomingMessage } from "node:http";
import type { App } from "./server.ts";

export const TRY_AGAIN_LATER = "Too many failed attempts. Try again later.";

export const LIMITS = {
  windowMs: 15 * 60 * 1000,
  /** Failures for one e-mail address, from anywhere. */
  perAddress: 5,
  /** Failures from one client address, for any e-mail address. */
  perClient: 20,
};

// Past this many tracked keys, those whose window is over are dropped.
const MAX_KEYS = 100_000;

export class FailureWindow {
  readonly max: number;
  readonly windowMs: number;
  private readonly hits = new Map<string, number[]>();

  constructor(max: number, windowMs: number) {
    this.max = max;
    this.windowMs = windowMs;
  }

  private live(key: string, now: number): number[] {
    const list = (this.hits.get(key) ?? []).filter((t) => now - t < this.windowMs);
    if (list.length === 0) this.hits.delete(key);
    else this.hits.set(key, list);
    return list;
  }

  /** Milliseconds until `key` may try again; 0 when it may now. */
  waitFor(key: string, now = Date.now()): number {
    const list = this.live(key, now);
    return list.length < this.max ? 0 : list[list.length - this.max] + this.windowMs - now;
  }

  record(key: string, now = Date.now()): number {
    if (this.hits.size >= MAX_KEYS) for (const k of [...this.hits.keys()]) this.live(k, now);
    const list = this.live(key, now);
    list.push(now);
    this.hits.set(key, list);
    return now;
  }

  forgive(key: string, at: number): void {
    const list = this.hits.get(key);
    const i = list?.indexOf(at) ?? -1;
    if (i >= 0) list!.splice(i, 1);
    if (list && list.length === 0) this.hits.delete(key);
  }
}

interface Limiter {
  address: FailureWindow;
  client: FailureWindow;
}

const limiters = new WeakMap<App, Limiter>();

function limiterOf(app: App): Limiter {
  let l = limiters.get(app);
  if (!l) limiters.set(app, (l = { address: new FailureWindow(LIMITS.perAddress, LIMITS.windowMs), client: new FailureWindow(LIMITS.perClient, LIMITS.windowMs) }));
  return l;
}

/** The key of a client address: IPv4 as it is, IPv6 by its /64, which one host can fill with addresses. */
export function clientKey(address: string | undefined): string {
  const a = (address ?? "").replace(/^::ffff:(?=\d+\.)/, "");
  if (!a.includes(":")) return a;
  const [head, tail] = a.includes("::") ? a.split("::") : [a, null];
  const left = head ? head.split(":") : [];
  const right = tail ? tail.split(":") : [];
  const groups = tail === null ? left : [...left, ...Array(Math.max(0, 8 - left.length - right.length)).fill("0"), ...right];
  return groups.slice(0, 4).map((g) => g.replace(/^0+(?=.)/, "").toLowerCase()).join(":") + "::/64";
}

export type Attempt = { allowed: true; succeeded: () => void } | { allowed: false; retryAfterSeconds: number };

/**
 * Starts a password attempt for `email` (null when the form named none)
 * from the request's client. Refused while either is over its limit;
 * otherwise it counts as a failure until `succeeded()`.
 */
export function startAttempt(app: App, req: IncomingMessage, email: string | null): Attempt {
  const l = limiterOf(app);
  const client = clientKey(req.socket.remoteAddress);
  const address = email?.toLowerCase() ?? null;
  const wait = Math.max(l.client.waitFor(client), address === null ? 0 : l.address.waitFor(address));
  if (wait > 0) return { allowed: false, retryAfterSeconds: Math.ceil(wait / 1000) };
  const at = l.client.record(client);
  const atAddress = address === null ? null : l.address.record(address);
  return {
    allowed: true,
    succeeded: () => {
      l.client.forgive(client, at);
      if (address !== null && atAddress !== null) l.address.forgive(address, atAddress);
    },
  };
}

export function retryAfter(a: { retryAfterSeconds: number }): Record<string, string> {
  return { "retry-after": String(a.retryAfterSeconds) };
}
