// Faults of the page's storage for the tests of the local copies.

import { vi } from 'vitest';

/**
 * Makes the next `n` writing transactions fail once they have been given
 * their requests; with `close`, the connection is closed under them as the
 * browser does when its storage process ends. Answers the undo.
 */
export function failNextWrites(n: number, close: boolean): () => void {
  const real = IDBDatabase.prototype.transaction;
  let left = n;
  const spy = vi.spyOn(IDBDatabase.prototype, 'transaction').mockImplementation(function (this: IDBDatabase, ...args) {
    const tx = real.apply(this, args as Parameters<typeof real>);
    if (left > 0 && args[1] === 'readwrite') {
      left--;
      queueMicrotask(() => {
        tx.abort();
        if (close) {
          this.close();
          this.onclose?.(new Event('close'));
        }
      });
    }
    return tx;
  });
  return () => spy.mockRestore();
}
