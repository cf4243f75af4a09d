import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { generateIdentity, signDetached, sodiumReady, utf8, verifyDetached, type Identity } from '../../../shared/crypto.ts';
import { CHECK_TIMEOUT_MS, workerSignatureCheck, type CheckAnswer, type CheckRequest, type CheckWorker } from './signature-workers.ts';

/** A worker in this thread: answers each message a task later, or as `answer` says. */
class FakeWorker implements CheckWorker {
  messages: CheckRequest[][] = [];
  private onMessage: ((ev: { data: CheckAnswer[] }) => void)[] = [];
  private onError: (() => void)[] = [];
  constructor(private readonly answer: (r: CheckRequest) => boolean | null = (r) => verifyDetached(r.signer, r.signature, r.message)) {}
  postMessage(requests: CheckRequest[]): void {
    this.messages.push(requests);
    setTimeout(() => this.onMessage.forEach((l) => l({ data: requests.map((r) => ({ id: r.id, valid: this.answer(r) })) })), 0);
  }
  addEventListener(type: 'message' | 'error', listener: never): void {
    (type === 'message' ? this.onMessage : this.onError).push(listener);
  }
  fail(): void {
    this.onError.forEach((l) => l());
  }
}

let ALICE: Identity;
let BOB: Identity;
beforeAll(async () => {
  await sodiumReady();
  ALICE = generateIdentity();
  BOB = generateIdentity();
});

function signed(text: string) {
  const message = utf8(text);
  return { signer: ALICE.sign.publicKey, signature: signDetached(ALICE.sign.privateKey, message), message };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('signature checks in workers', () => {
  const cases: [string, () => [Uint8Array, Uint8Array, Uint8Array]][] = [
    ['a valid signature', () => { const s = signed('hello'); return [s.signer, s.signature, s.message]; }],
    ['an altered message', () => { const s = signed('hello'); return [s.signer, s.signature, utf8('hellO')]; }],
    ['another signer', () => { const s = signed('hello'); return [BOB.sign.publicKey, s.signature, s.message]; }],
    ['a signature too short', () => { const s = signed('hello'); return [s.signer, s.signature.subarray(1), s.message]; }],
  ];

  it.each(cases)('answers as the library does: %s', async (_name, make) => {
    const check = workerSignatureCheck(() => new FakeWorker());
    const [signer, signature, message] = make();
    expect(await check(signer, signature, message)).toBe(verifyDetached(signer, signature, message));
  });

  it('sends the checks of one task to one worker as one message, and the next task\'s to the next worker', async () => {
    const workers: FakeWorker[] = [];
    const check = workerSignatureCheck(() => {
      const w = new FakeWorker();
      workers.push(w);
      return w;
    }, 2);
    const s = signed('x');
    const first = [check(s.signer, s.signature, s.message), check(s.signer, s.signature, s.message)];
    await Promise.resolve();
    const second = check(s.signer, s.signature, s.message);
    expect(await Promise.all([...first, second])).toEqual([true, true, true]);
    expect(workers.map((w) => w.messages.map((m) => m.length))).toEqual([[2], [1]]);
  });

  it('checks in this thread what a worker could not, and everything once a worker fails', async () => {
    const s = signed('x');
    const bad = { ...s, message: utf8('y') };
    // The library did not load in the worker: it answers null.
    const unloaded = workerSignatureCheck(() => new FakeWorker(() => null), 1);
    expect([await unloaded(s.signer, s.signature, s.message), await unloaded(bad.signer, bad.signature, bad.message)]).toEqual([true, false]);

    const w = new FakeWorker(() => true);
    const logs: string[] = [];
    const failing = workerSignatureCheck(() => w, 1, (m) => logs.push(m));
    const pending = failing(bad.signer, bad.signature, bad.message);
    await Promise.resolve();
    w.fail();
    // Answered here, not by the broken worker (which would have said true).
    expect(await pending).toBe(false);
    expect(await failing(s.signer, s.signature, s.message)).toBe(true);
    expect(await failing(bad.signer, bad.signature, bad.message)).toBe(false);
    expect(w.messages).toHaveLength(1);
    expect(logs).toEqual(["[sync] frame signatures are checked on the page's thread from now on: a worker failed"]);
  });

  it('gives the workers up when one leaves a check unanswered, and checks here', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const silent = new FakeWorker();
    silent.postMessage = (requests) => void silent.messages.push(requests);
    const logs: string[] = [];
    const check = workerSignatureCheck(() => silent, 1, (m) => logs.push(m));
    const s = signed('x');
    let answer: boolean | null = null;
    void Promise.resolve(check(s.signer, s.signature, utf8('y'))).then((v) => (answer = v));
    await vi.advanceTimersByTimeAsync(CHECK_TIMEOUT_MS / 2);
    expect(answer).toBe(null);
    await vi.advanceTimersByTimeAsync(CHECK_TIMEOUT_MS);
    expect(answer).toBe(false);
    expect(await check(s.signer, s.signature, s.message)).toBe(true);
    expect(silent.messages).toHaveLength(1);
    expect(logs).toEqual([`[sync] frame signatures are checked on the page's thread from now on: a worker left a check unanswered for ${CHECK_TIMEOUT_MS / 1000} s`]);
  });

  it('checks in this thread where no worker can be made', async () => {
    const check = workerSignatureCheck(
      () => {
        throw new Error('no workers here');
      },
      2,
      () => undefined,
    );
    const s = signed('x');
    expect(await check(s.signer, s.signature, s.message)).toBe(true);
    expect(await check(s.signer, s.signature, utf8('z'))).toBe(false);
  });
});
