// Giving the event loop its turn in the middle of long work (blob
// encryption, hashing), so that the page keeps answering input and painting.

/**
 * The longest slice of such work between two turns of the event loop. A
 * page that answers within about 50 ms feels immediate; a slice of this
 * length leaves room for the work that arrives meanwhile.
 */
export const SLICE_MS = 10;

// A timer of 0 ms waits at least 1 ms (4 ms once nested in a page), which
// at this speed is a tenth of the work; a message to ourselves (or Node's
// setImmediate) gives the event loop its turn without that floor.
export const yieldToLoop: () => Promise<void> =
  typeof setImmediate === "function"
    ? () => new Promise<void>((resolve) => setImmediate(resolve))
    : typeof MessageChannel === "function"
      ? (() => {
          const channel = new MessageChannel();
          const waiting: (() => void)[] = [];
          channel.port1.onmessage = () => waiting.shift()?.();
          return () =>
            new Promise<void>((resolve) => {
              waiting.push(resolve);
              channel.port2.postMessage(null);
            });
        })()
      : () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** A clock of one slice: `due()` says when the slice has run its time; `next()` yields and starts the next one. */
export function sliceClock(ms = SLICE_MS) {
  let start = performance.now();
  return {
    due: () => performance.now() - start >= ms,
    async next() {
      await yieldToLoop();
      start = performance.now();
    },
  };
}
