// Roster refreshes of the frame reader, each with a time limit.

/** Longest wait for a roster refresh before the frame that asked for it is refused. */
export const ROSTER_REFRESH_TIMEOUT_MS = 15_000;

type Refresh = () => Promise<ReadonlySet<string>>;
const boundedRefreshes = new WeakMap<Refresh, Refresh>();

/**
 * Incoming messages are handled in order, so a roster fetch that never
 * answers would hold up the socket for good. The bounded form is made once
 * per function: the frame reader coalesces refreshes by function identity.
 */
export function bounded(refresh: Refresh | null | undefined): Refresh | null {
  if (!refresh) return null;
  let b = boundedRefreshes.get(refresh);
  if (!b) {
    b = () =>
      new Promise<ReadonlySet<string>>((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('roster refresh timed out')), ROSTER_REFRESH_TIMEOUT_MS);
        refresh().then(
          (set) => {
            clearTimeout(timer);
            resolve(set);
          },
          (err) => {
            clearTimeout(timer);
            reject(err);
          },
        );
      });
    boundedRefreshes.set(refresh, b);
  }
  return b;
}
