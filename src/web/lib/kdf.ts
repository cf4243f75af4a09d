// The passphrase's key derivation (Argon2id over 64 MiB, 256 MiB for records
// made before the interactive limits) in a worker of its own, ended once it
// has answered. In the page's own crypto library the memory it took stayed
// for as long as the page (the library's memory only grows), and the page
// could not draw while it ran. The worker loads its library each time, about
// a tenth of a second more, once per unlock.

import { deriveKeyFromPassphrase, type KdfLimits } from '../../shared/crypto.ts';

export interface KdfRequest {
  passphrase: string;
  salt: Uint8Array;
  limits: KdfLimits;
}

/** The key, or why the worker could not derive it. */
export type KdfAnswer = { key: Uint8Array } | { error: string };

/** What a derivation needs of a worker (a `Worker`, or a stand-in in tests). */
export interface KdfWorker {
  postMessage(request: KdfRequest): void;
  addEventListener(type: 'message', listener: (ev: { data: KdfAnswer }) => void): void;
  addEventListener(type: 'error', listener: () => void): void;
  terminate(): void;
}

const pageWorker = (): KdfWorker => new Worker(new URL('./kdf-worker.ts', import.meta.url), { type: 'module' });

/**
 * The key `deriveKeyFromPassphrase` gives, derived in a worker made by
 * `make`. Where there are no workers (Node), or the worker cannot be made,
 * fails or answers with an error, the key is derived in this thread, as
 * without a worker: the person is never kept out by the worker. The crypto
 * library must be loaded here for that (`initCrypto`).
 */
export function derivePassphraseKey(
  passphrase: string,
  salt: Uint8Array,
  limits: KdfLimits,
  make: (() => KdfWorker) | null = typeof Worker === 'undefined' ? null : pageWorker,
  log: (message: string) => void = (m) => console.warn(m),
): Promise<Uint8Array> {
  const here = () => deriveKeyFromPassphrase(passphrase, salt, limits);
  if (!make) return Promise.resolve().then(here);
  return new Promise<Uint8Array>((resolve, reject) => {
    let worker: KdfWorker | null = null;
    let done = false;
    const finish = (key: Uint8Array | null, why?: string) => {
      if (done) return;
      done = true;
      worker?.terminate();
      if (key) return resolve(key);
      log(`[unlock] the passphrase's key is derived on the page's thread: ${why}`);
      try {
        resolve(here());
      } catch (err) {
        reject(err);
      }
    };
    try {
      worker = make();
      worker.addEventListener('message', (ev) => ('key' in ev.data ? finish(ev.data.key) : finish(null, ev.data.error)));
      worker.addEventListener('error', () => finish(null, 'the worker failed'));
      worker.postMessage({ passphrase, salt, limits });
    } catch (err) {
      finish(null, `no worker could be made (${String(err)})`);
    }
  });
}
