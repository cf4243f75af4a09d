import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { generateIdentity, signDetached, sodiumReady, utf8, verifyDetached, type Identity } from '../../../shared/crypto.ts';
import { CHECK_TIMEOUT_MS, WORKERS_IDLE_MS, workerSignatureCheck, type CheckAnswer, type CheckRequest, type CheckWorker } from './signature-workers.ts';

/** A worker in this thread: answers each message a task later, as `answer` says (the library by default). */
class FakeWorker implements CheckWorker {
  messages: CheckRequest[][] = [];
  terminated = false;
  private onMessage: ((ev: { data: CheckAnswer[] }) => void)[] = [];
  private onError: (() => void)[] = [];
  constructor(private readonly answer: (r: CheckRequest) => boolean | null | 'silent' = (r) => verifyDetached(r.signer, r.signature, r.message)) {}
  postMessage(requests: CheckRequest[]): void {
    this.messages.push(requests);
    if (requests.some((r) => this.answer(r) === 'silent')) return;
    setTimeout(() => this.onMessage.forEach((l) => l({ data: requests.map((r) => ({ id: r.id, valid: this.answer(r) as boolean | null })) })), 0);
  }
  addEventListener(type: 'message' | 'error', listener: never): void {
    (type === 'message' ? this.onMessage : this.onError).push(listener);
  }
  terminate(): void {
    this.terminated = true;
  }
  fail(): void {
    this.onError.forEach((l) => l());
  }
  /** The checks it was sent, without the empty message that asks whether it has loaded. */
  checks(): number[] {
    return this.messages.slice(1).map((m) => m.length);
  }
}

/** A pool of fake workers that remembers the workers it made. */
function pool(answer?: (r: CheckRequest) => boolean | null | 'silent', count = 2) {
  const made: FakeWorker[] = [];
  const logs: string[] = [];
  const check = workerSignatureCheck(
    () => {
      const w = new FakeWorker(answer);
      made.push(w);
      return w;
    },
    count,
    (m) => logs.push(m),
  );
  return { check, made, logs };
}

/** One task: the fake workers answer their messages. */
const tick = () => vi.advanceTimersByTimeAsync(0);

let ALICE: Identity;
let BOB: Identity;
beforeAll(async () => {
  await sodiumReady();
  ALICE = generateIdentity();
  BOB = generateIdentity();
});
afterEach(() => {
  vi.useRealTimers();
});

function signed(text: string) {
  const message = utf8(text);
  return { signer: ALICE.sign.publicKey, signature: signDetached(ALICE.sign.privateKey, message), message };
}

describe('signature checks in workers', () => {
  const cases: [string, () => [Uint8Array, Uint8Array, Uint8Array]][] = [
    ['a valid signature', () => { const s = signed('hello'); return [s.signer, s.signature, s.message]; }],
    ['an altered message', () => { const s = signed('hello'); return [s.signer, s.signature, utf8('hellO')]; }],
    ['another signer', () => { const s = signed('hello'); return [BOB.sign.publicKey, s.signature, s.message]; }],
    ['a signature too short', () => { const s = signed('hello'); return [s.signer, s.signature.subarray(1), s.message]; }],
  ];

  it.each(cases)('answers as the library does, while the workers start and once they have: %s', async (_name, make) => {
    vi.useFakeTimers();
    const { check, made } = pool();
    const [signer, signature, message] = make();
    const expected = verifyDetached(signer, signature, message);
    // The first check starts the workers and does not wait for them.
    expect(check(signer, signature, message)).toBe(expected);
    await tick();
    const answer = check(signer, signature, message);
    expect(answer).toBeInstanceOf(Promise);
    await tick();
    expect(await answer).toBe(expected);
    expect(made.flatMap((w) => w.checks())).toEqual([1]);
  });

  it("sends the checks of one task to one worker as one message, and the next task's to the next worker", async () => {
    vi.useFakeTimers();
    const { check, made } = pool();
    const s = signed('x');
    check(s.signer, s.signature, s.message);
    await tick();
    const first = [check(s.signer, s.signature, s.message), check(s.signer, s.signature, s.message)];
    await Promise.resolve();
    const second = check(s.signer, s.signature, s.message);
    await tick();
    expect(await Promise.all([...first, second])).toEqual([true, true, true]);
    expect(made.map((w) => w.checks())).toEqual([[2], [1]]);
  });

  it('replaces workers idle after a burst with fresh ones, ready for the next', async () => {
    vi.useFakeTimers();
    const { check, made } = pool(undefined, 1);
    const s = signed('x');
    check(s.signer, s.signature, s.message);
    await tick();
    // Checks every second keep them.
    for (let i = 0; i < 5; i++) {
      const answer = check(s.signer, s.signature, s.message);
      await tick();
      expect(await answer).toBe(true);
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(made.map((w) => w.terminated)).toEqual([false]);
    await vi.advanceTimersByTimeAsync(WORKERS_IDLE_MS);
    expect(made.map((w) => w.terminated)).toEqual([true, false]);
    // The fresh one, idle without having checked anything, stays.
    await vi.advanceTimersByTimeAsync(10 * WORKERS_IDLE_MS);
    expect(made).toHaveLength(2);
    const again = check(s.signer, s.signature, utf8('y'));
    expect(again).toBeInstanceOf(Promise);
    await tick();
    expect(await again).toBe(false);
    expect(made.map((w) => [w.terminated, w.checks().length])).toEqual([
      [true, 5],
      [false, 1],
    ]);
  });

  it('checks in this thread what a worker could not, and everything once a worker fails', async () => {
    vi.useFakeTimers();
    const s = signed('x');
    const bad = { ...s, message: utf8('y') };
    // The library did not load in the worker: it answers null.
    const unloaded = pool(() => null, 1);
    unloaded.check(s.signer, s.signature, s.message);
    await tick();
    const answers = [unloaded.check(s.signer, s.signature, s.message), unloaded.check(bad.signer, bad.signature, bad.message)];
    await tick();
    expect(await Promise.all(answers)).toEqual([true, false]);

    const failing = pool(() => true, 1);
    failing.check(s.signer, s.signature, s.message);
    await tick();
    const pending = failing.check(bad.signer, bad.signature, bad.message);
    await Promise.resolve();
    failing.made[0].fail();
    // Answered here, not by the broken worker (which would have said true).
    expect(await pending).toBe(false);
    expect(failing.check(s.signer, s.signature, s.message)).toBe(true);
    expect(failing.check(bad.signer, bad.signature, bad.message)).toBe(false);
    expect(failing.made.map((w) => [w.checks().length, w.terminated])).toEqual([[1, true]]);
    expect(failing.logs).toEqual(["[sync] frame signatures are checked on the page's thread from now on: a worker failed"]);
  });

  it('gives the workers up when one leaves a check unanswered, and checks here', async () => {
    vi.useFakeTimers();
    // It loads, then answers nothing.
    const { check, made, logs } = pool(() => 'silent', 1);
    const s = signed('x');
    check(s.signer, s.signature, s.message);
    await tick();
    let answer: boolean | null = null;
    void Promise.resolve(check(s.signer, s.signature, utf8('y'))).then((v) => (answer = v));
    await vi.advanceTimersByTimeAsync(CHECK_TIMEOUT_MS / 2);
    expect(answer).toBe(null);
    await vi.advanceTimersByTimeAsync(CHECK_TIMEOUT_MS);
    expect(answer).toBe(false);
    expect(check(s.signer, s.signature, s.message)).toBe(true);
    expect(made.map((w) => w.checks().length)).toEqual([1]);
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
