// The signature checks of delivered frames, run in a few workers. Every
// frame another device sends carries a signature that must hold before the
// frame is applied; when another device writes thousands of files, checking
// them took most of the page's thread (about 0.17 ms each, three frames per
// file), and the page then answered the person, its storage and its disk
// writes late. The checks of frames waiting their turn run side by side
// here while the page applies the frames in order.

import { verifyDetached } from '../../../shared/crypto.ts';
import type { SignatureCheck } from '../../../shared/e2ee-protocol.ts';

export interface CheckRequest {
  id: number;
  signer: Uint8Array;
  signature: Uint8Array;
  message: Uint8Array;
}

/** Whether the signature holds; null when the worker could not check it. */
export interface CheckAnswer {
  id: number;
  valid: boolean | null;
}

/** What the pool needs of a worker (a `Worker`, or a stand-in in tests). */
export interface CheckWorker {
  postMessage(requests: CheckRequest[]): void;
  addEventListener(type: 'message', listener: (ev: { data: CheckAnswer[] }) => void): void;
  addEventListener(type: 'error', listener: () => void): void;
  terminate(): void;
}

const WORKERS = 2;
/**
 * A check unanswered this long means a worker has stopped answering: the
 * frames behind it would wait for ever, so the pool is given up. Two
 * workers check about ten thousand signatures a second.
 */
export const CHECK_TIMEOUT_MS = 10_000;
/**
 * Workers that checked nothing for this long are replaced by fresh ones:
 * after a burst each keeps the memory of its work (tens of MiB), and a
 * worker that has only loaded takes a few. Fresh ones are loaded before the
 * next burst, which would otherwise start on the page's thread while they
 * load (up to seconds while the page is busy).
 */
export const WORKERS_IDLE_MS = 3_000;

interface Waiting {
  request: CheckRequest;
  resolve: (valid: boolean) => void;
  sentAt: number;
}

/**
 * Hands the checks to `count` workers made by `make`, round robin. The first
 * check starts them; until a worker has loaded, checks run in this thread,
 * so a single frame never waits for a worker to start, and a burst moves to
 * the workers once they are ready. The requests made in one task go to a
 * worker as one message. Workers that checked something and then nothing
 * for `WORKERS_IDLE_MS` are replaced by fresh ones. A worker that fails (it could not load,
 * say) or leaves a check unanswered for `CHECK_TIMEOUT_MS` ends the pool:
 * what it still had, and every later check, runs in this thread, so a frame
 * is never dropped or held for it.
 */
export function workerSignatureCheck(make: () => CheckWorker, count = WORKERS, log: (message: string) => void = (m) => console.warn(m)): SignatureCheck {
  const waiting = new Map<number, Waiting>();
  let workers: CheckWorker[] | null = null;
  /** The workers that have answered their first, empty message: loaded. */
  let ready: CheckWorker[] = [];
  let broken = false;
  let nextId = 0;
  let turn = 0;
  let outgoing: CheckRequest[] = [];
  let watchdog: ReturnType<typeof setInterval> | null = null;
  let idleTimer: ReturnType<typeof setTimeout> | null = null;
  let usedAt = 0;
  /** Checks sent to the workers running now. */
  let worked = 0;

  const inThread = (w: Waiting) => w.resolve(verifyDetached(w.request.signer, w.request.signature, w.request.message));
  const letGo = () => {
    for (const w of workers ?? []) w.terminate();
    workers = null;
    ready = [];
    worked = 0;
  };
  const fail = (why: string) => {
    if (broken) return;
    broken = true;
    log(`[sync] frame signatures are checked on the page's thread from now on: ${why}`);
    letGo();
    const left = [...waiting.values()];
    waiting.clear();
    for (const w of left) inThread(w);
    settled();
  };
  const settled = () => {
    if (waiting.size > 0 || watchdog === null) return;
    clearInterval(watchdog);
    watchdog = null;
  };
  // The oldest check waiting is the first in the map.
  const watch = () => {
    watchdog ??= setInterval(() => {
      const oldest = waiting.values().next().value;
      if (oldest && Date.now() - oldest.sentAt > CHECK_TIMEOUT_MS) fail(`a worker left a check unanswered for ${CHECK_TIMEOUT_MS / 1000} s`);
    }, CHECK_TIMEOUT_MS / 4);
  };
  // One timer for the whole burst, moved on from the last use when it fires.
  const armIdle = () => {
    idleTimer ??= setTimeout(() => {
      idleTimer = null;
      if (!workers || broken) return;
      if (waiting.size > 0 || outgoing.length > 0 || Date.now() - usedAt < WORKERS_IDLE_MS) armIdle();
      else if (worked > 0) {
        letGo();
        start();
      }
    }, Math.max(0, usedAt + WORKERS_IDLE_MS - Date.now()));
  };
  const answered = (from: CheckWorker, ev: { data: CheckAnswer[] }) => {
    if (workers?.includes(from) && !ready.includes(from)) ready.push(from);
    for (const a of ev.data) {
      const w = waiting.get(a.id);
      if (!w) continue;
      waiting.delete(a.id);
      if (a.valid === null) inThread(w);
      else w.resolve(a.valid);
    }
    settled();
  };
  const start = () => {
    try {
      workers = Array.from({ length: count }, () => {
        const w = make();
        w.addEventListener('message', (ev) => answered(w, ev));
        w.addEventListener('error', () => fail('a worker failed'));
        w.postMessage([]);
        return w;
      });
    } catch (err) {
      fail(`no worker could be made (${String(err)})`);
    }
  };
  const send = () => {
    const batch = outgoing;
    outgoing = [];
    if (broken || ready.length === 0) {
      for (const r of batch) {
        const w = waiting.get(r.id);
        waiting.delete(r.id);
        if (w) inThread(w);
      }
      settled();
      return;
    }
    try {
      worked += batch.length;
      ready[turn++ % ready.length].postMessage(batch);
    } catch (err) {
      fail(`a worker could not be reached (${String(err)})`);
    }
  };

  return (signer, signature, message) => {
    if (broken) return verifyDetached(signer, signature, message);
    usedAt = Date.now();
    if (!workers) start();
    armIdle();
    if (broken || ready.length === 0) return verifyDetached(signer, signature, message);
    const request = { id: ++nextId, signer, signature, message };
    const answer = new Promise<boolean>((resolve) => waiting.set(request.id, { request, resolve, sentAt: Date.now() }));
    watch();
    if (outgoing.length === 0) queueMicrotask(send);
    outgoing.push(request);
    return answer;
  };
}

let shared: SignatureCheck | null | undefined;

/** The page's checks in workers, shared by every sync client; null where there are no workers (Node). */
export function pageSignatureCheck(): SignatureCheck | null {
  if (shared !== undefined) return shared;
  shared =
    typeof Worker === 'undefined'
      ? null
      : workerSignatureCheck(() => new Worker(new URL('./signature-worker.ts', import.meta.url), { type: 'module' }));
  return shared;
}
