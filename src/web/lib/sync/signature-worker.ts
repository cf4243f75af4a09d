// Checks the signatures of delivered frames off the page's thread: the
// page's side is signature-workers.ts. Each request is answered with whether
// the signature holds, or null when the library could not load here (the
// page then checks it itself). A message is answered only once the library
// has loaded or failed to, so the answer to the first, empty one tells the
// page the worker is ready.

import { sodiumReady, verifyDetached } from '../../../shared/crypto.ts';
import type { CheckAnswer, CheckRequest } from './signature-workers.ts';

const scope = self as unknown as {
  onmessage: ((ev: MessageEvent<CheckRequest[]>) => void) | null;
  postMessage(answers: CheckAnswer[]): void;
};
const ready = sodiumReady().then(
  () => true,
  () => false,
);

scope.onmessage = (ev) => {
  const requests = ev.data;
  void ready.then((loaded) => {
    scope.postMessage(requests.map((r) => ({ id: r.id, valid: loaded ? verifyDetached(r.signer, r.signature, r.message) : null })));
  });
};
