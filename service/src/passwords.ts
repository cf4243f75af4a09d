// Argon2id password hashes (libsodium's encoded string form, which carries
// its own salt and cost, so a later change of limits still verifies old ones).
import { Worker } from "node:worker_threads";
import { createRequire } from "node:module";
import { availableParallelism } from "node:os";
import type { Argon2Limits } from "./server.ts";

/**
 * libsodium's interactive limits (crypto_pwhash_OPSLIMIT_INTERACTIVE and
 * _MEMLIMIT_INTERACTIVE). Named here rather than read from libsodium so the
 * event loop never loads the library: all hashing happens in the workers.
 */
export const INTERACTIVE_LIMITS: Argon2Limits = { opsLimit: 2, memLimit: 64 * 1024 * 1024 };

// Argon2id is built to cost time and memory. Run on the event loop it would
// stall every socket and request while a crowd posts wrong passwords, so
// the work is done by a small pool of worker threads.
const WORKER_SOURCE = `
const { parentPort, workerData } = require("node:worker_threads");
const sodium = require(workerData.sodium);
sodium.ready.then(() => {
  parentPort.on("message", (m) => {
    let result;
    try {
      result = m.op === "hash"
        ? sodium.crypto_pwhash_str(m.password, m.opsLimit, m.memLimit)
        : sodium.crypto_pwhash_str_verify(m.hash, m.password);
    } catch (e) {
      parentPort.postMessage({ id: m.id, error: String((e && e.message) || e) });
      return;
    }
    parentPort.postMessage({ id: m.id, result });
  });
});
`;

type Job = { op: "hash"; password: string; opsLimit: number; memLimit: number } | { op: "verify"; password: string; hash: string };

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
}

interface PoolWorker {
  worker: Worker;
  pending: Map<number, Pending>;
}

// Each interactive hash takes 64 MiB while it runs: a few at a time is
// enough to keep sign-ins quick without letting a crowd take the memory.
const POOL_SIZE = Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2)));
const pool: PoolWorker[] = [];
let nextJob = 1;

function spawnWorker(): PoolWorker {
  const worker = new Worker(WORKER_SOURCE, {
    eval: true,
    workerData: { sodium: createRequire(import.meta.url).resolve("libsodium-wrappers-sumo") },
  });
  const w: PoolWorker = { worker, pending: new Map() };
  // Idle workers do not keep the process alive (unref before "online" does not hold).
  worker.unref();
  worker.once("online", () => {
    if (w.pending.size === 0) worker.unref();
  });
  worker.on("message", (m: { id: number; result?: unknown; error?: string }) => {
    const p = w.pending.get(m.id);
    if (!p) return;
    w.pending.delete(m.id);
    if (w.pending.size === 0) worker.unref();
    if (m.error !== undefined) p.reject(new Error(m.error));
    else p.resolve(m.result);
  });
  const lost = (e: Error) => {
    const i = pool.indexOf(w);
    if (i >= 0) pool.splice(i, 1);
    for (const p of w.pending.values()) p.reject(e);
    w.pending.clear();
  };
  worker.on("error", lost);
  worker.on("exit", (code) => lost(new Error(`password worker exited (${code})`)));
  return w;
}

function run(job: Job): Promise<unknown> {
  let w = pool.find((x) => x.pending.size === 0);
  if (!w && pool.length < POOL_SIZE) pool.push((w = spawnWorker()));
  w ??= pool.reduce((a, b) => (b.pending.size < a.pending.size ? b : a));
  const id = nextJob++;
  return new Promise((resolve, reject) => {
    w.pending.set(id, { resolve, reject });
    w.worker.ref();
    w.worker.postMessage({ id, ...job });
  });
}

export async function hashPassword(password: string, limits?: Argon2Limits): Promise<string> {
  const l = limits ?? INTERACTIVE_LIMITS;
  return (await run({ op: "hash", password, opsLimit: l.opsLimit, memLimit: l.memLimit })) as string;
}

export async function verifyPassword(hash: string | null, password: string): Promise<boolean> {
  if (!hash) return false;
  try {
    return (await run({ op: "verify", password, hash })) === true;
  } catch {
    // A malformed stored hash matches nothing.
    return false;
  }
}

export const MIN_PASSWORD_LENGTH = 8;
export const MAX_PASSWORD_LENGTH = 256;

/** A clear reason the password is refused, or null when it is acceptable. */
export function passwordProblem(p: unknown): string | null {
  if (typeof p !== "string") return "password is required";
  if (p.length < MIN_PASSWORD_LENGTH) return `password must be at least ${MIN_PASSWORD_LENGTH} characters`;
  if (p.length > MAX_PASSWORD_LENGTH) return `password must be at most ${MAX_PASSWORD_LENGTH} characters`;
  return null;
}
