import { beforeAll, describe, expect, it } from 'vitest';
import { deriveKeyFromPassphrase, sodiumReady, toBase64 } from '../../shared/crypto.ts';
import { derivePassphraseKey, type KdfAnswer, type KdfRequest, type KdfWorker } from './kdf.ts';

type Behaviour = 'derives' | 'answers-error' | 'fails' | 'cannot-start';

/** A worker in this thread that answers a task later as `behaviour` says. */
class FakeWorker implements KdfWorker {
  requests: KdfRequest[] = [];
  terminated = false;
  private onMessage: ((ev: { data: KdfAnswer }) => void)[] = [];
  private onError: (() => void)[] = [];
  constructor(private readonly behaviour: Behaviour) {
    if (behaviour === 'cannot-start') throw new Error('workers are off');
  }
  postMessage(request: KdfRequest): void {
    this.requests.push(request);
    setTimeout(() => {
      if (this.behaviour === 'fails') this.onError.forEach((l) => l());
      else if (this.behaviour === 'answers-error') this.onMessage.forEach((l) => l({ data: { error: 'out of memory' } }));
      else this.onMessage.forEach((l) => l({ data: { key: deriveKeyFromPassphrase(request.passphrase, request.salt, request.limits) } }));
    }, 0);
  }
  addEventListener(type: 'message' | 'error', listener: never): void {
    (type === 'message' ? this.onMessage : this.onError).push(listener);
  }
  terminate(): void {
    this.terminated = true;
  }
}

const salt = new Uint8Array(16).map((_, i) => i * 3 + 1);
const passphrase = 'a long enough passphrase';
let expected: string;
beforeAll(async () => {
  await sodiumReady();
  expected = toBase64(deriveKeyFromPassphrase(passphrase, salt, 'interactive'));
});

describe('the passphrase key off the page thread', () => {
  it.each<[Behaviour, boolean]>([
    ['derives', false],
    ['answers-error', true],
    ['fails', true],
    ['cannot-start', true],
  ])('a worker that %s gives the same key (derived here: %s), and is ended', async (behaviour, here) => {
    const made: FakeWorker[] = [];
    const logs: string[] = [];
    const key = await derivePassphraseKey(
      passphrase,
      salt,
      'interactive',
      () => {
        const w = new FakeWorker(behaviour);
        made.push(w);
        return w;
      },
      (m) => logs.push(m),
    );
    expect(toBase64(key)).toBe(expected);
    expect(logs.length).toBe(here ? 1 : 0);
    if (here) expect(logs[0]).toMatch(/derived on the page's thread/);
    for (const w of made) {
      expect(w.terminated).toBe(true);
      expect(w.requests).toEqual([{ passphrase, salt, limits: 'interactive' }]);
    }
  });

  it('derives in this thread where there are no workers', async () => {
    expect(toBase64(await derivePassphraseKey(passphrase, salt, 'interactive', null))).toBe(expected);
  });

  it('keeps the limits of the record: older ones derive with the moderate limits', async () => {
    const made: FakeWorker[] = [];
    const key = await derivePassphraseKey(passphrase, salt, 'moderate', () => {
      const w = new FakeWorker('derives');
      made.push(w);
      return w;
    });
    expect(made[0].requests[0].limits).toBe('moderate');
    expect(toBase64(key)).not.toBe(expected);
  });
});
