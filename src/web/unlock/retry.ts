// The wait for a key grant: an admin has to open the workspace before this
// person gets its key, so the client asks again with a growing pause, and at
// once when the person comes back to the page.

export const RETRY_FIRST_DELAY_MS = 3000;
export const RETRY_MAX_DELAY_MS = 60_000;

export interface RetryEnv {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** Where "visibilitychange" is heard; null when there is no page. */
  visibility: Pick<Document, 'addEventListener' | 'removeEventListener' | 'visibilityState'> | null;
}

function defaultEnv(): RetryEnv {
  return {
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
    visibility: typeof document === 'undefined' ? null : document,
  };
}

/**
 * Runs `attempt` 3 s after the start, then after 6, 12, 24, 48, 60, 60 … s
 * until it gives a result (a rejection counts as none), and hands that result
 * to `onReady`. Gives the stop function.
 */
export function retryUntilReady<T>(
  attempt: () => Promise<T | null | undefined>,
  onReady: (result: T) => void,
  env: RetryEnv = defaultEnv(),
): () => void {
  let stopped = false;
  let delay = RETRY_FIRST_DELAY_MS;
  let timer: unknown = null;

  const clearWait = () => {
    if (timer !== null) env.clearTimeout(timer);
    timer = null;
  };

  const schedule = () => {
    clearWait();
    timer = env.setTimeout(run, delay);
  };

  const run = async () => {
    timer = null;
    if (stopped) return;
    let result: T | null | undefined = null;
    try {
      result = await attempt();
    } catch {
      result = null;
    }
    if (stopped) return;
    if (result !== null && result !== undefined) {
      stop();
      onReady(result);
      return;
    }
    // A visibility-triggered attempt may have scheduled the next wait already.
    if (timer !== null) return;
    delay = Math.min(delay * 2, RETRY_MAX_DELAY_MS);
    schedule();
  };

  const onVisibility = () => {
    if (stopped || env.visibility?.visibilityState !== 'visible') return;
    clearWait();
    delay = RETRY_FIRST_DELAY_MS;
    void run();
  };

  const stop = () => {
    stopped = true;
    clearWait();
    env.visibility?.removeEventListener('visibilitychange', onVisibility);
  };

  env.visibility?.addEventListener('visibilitychange', onVisibility);
  schedule();
  return stop;
}
