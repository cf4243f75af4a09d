import { describe, expect, it } from 'vitest';
import { DEEP_LINK_EVENT, startDeepLinkIntake, type DeepLinkHost } from './deep-links';

// A host that records the order of calls and lets the test fire events and settle the take.
function fakeHost(pending: unknown) {
  const calls: string[] = [];
  let handler: ((p: unknown) => void) | null = null;
  let settle: (v: unknown) => void = () => {};
  const host: DeepLinkHost = {
    listen(event, cb) {
      calls.push('listen ' + event);
      handler = cb;
      return () => {
        calls.push('unlisten');
        handler = null;
      };
    },
    take() {
      calls.push('take');
      return new Promise((r) => (settle = r));
    },
  };
  return { host, calls, fire: (p: unknown) => handler?.(p), settle: () => settle(pending) };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('deep-link intake', () => {
  it('listens before it takes, opens the pending link and later events', async () => {
    const h = fakeHost('tq://w/abc');
    const seen: string[] = [];
    const stop = startDeepLinkIntake((p) => seen.push(p), h.host);
    expect(h.calls).toEqual(['listen ' + DEEP_LINK_EVENT, 'take']);
    h.settle();
    await tick();
    h.fire('tq://settings');
    h.fire('tq://nowhere');
    h.fire(7);
    expect(seen).toEqual(['/w/abc', '/settings']);
    stop();
    expect(h.calls.at(-1)).toBe('unlisten');
  });

  it('a run cleaned up before the take answers still takes but opens nothing', async () => {
    const h = fakeHost('tq://w/abc');
    const seen: string[] = [];
    const stop = startDeepLinkIntake((p) => seen.push(p), h.host);
    stop();
    h.settle();
    await tick();
    expect(h.calls).toContain('take');
    expect(seen).toEqual([]);
  });

  it('a null take and a failing take open nothing', async () => {
    for (const host of [fakeHost(null), { listen: () => () => {}, take: () => Promise.reject('poisoned') }]) {
      const seen: string[] = [];
      const stop = startDeepLinkIntake((p) => seen.push(p), 'host' in host ? host.host : host);
      if ('settle' in host) host.settle();
      await tick();
      expect(seen).toEqual([]);
      stop();
    }
  });
});
