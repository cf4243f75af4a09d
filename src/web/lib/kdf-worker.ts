// Derives one passphrase key off the page's thread; the page's side is
// kdf.ts, which ends this worker once it has answered, and with it the
// memory the derivation took.

import { deriveKeyFromPassphrase, sodiumReady } from '../../shared/crypto.ts';
import type { KdfAnswer, KdfRequest } from './kdf.ts';

const scope = self as unknown as {
  onmessage: ((ev: MessageEvent<KdfRequest>) => void) | null;
  postMessage(answer: KdfAnswer): void;
};

scope.onmessage = (ev) => {
  const { passphrase, salt, limits } = ev.data;
  sodiumReady()
    .then(() => scope.postMessage({ key: deriveKeyFromPassphrase(passphrase, salt, limits) }))
    .catch((err: unknown) => scope.postMessage({ error: String(err) }));
};
