import { describe, expect, it } from 'vitest';
import { DEEP_LINK_EVENT, deepLinkTarget, startDeepLinkIntake, type DeepLinkHost } from './deep-links';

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

  it('takes the link it was told of from the host, once per event, and opens it once', async () => {
    const h = fakeHost(null);
    const seen: string[] = [];
    const stop = startDeepLinkIntake((p) => seen.push(p), h.host);
    h.settle();
    await tick();
    h.fire('tq://w/abc');
    h.fire('tq://unknown');
    // The take after an event answers what the host still holds; it opens nothing itself.
    h.settle();
    await tick();
    expect(h.calls).toEqual(['listen ' + DEEP_LINK_EVENT, 'take', 'take', 'take']);
    expect(seen).toEqual(['/w/abc']);
    stop();
  });

  it('a refused link is reported and the next link still opens', async () => {
    const h = fakeHost('tq://w/abc/f/..%2f..%2f.bashrc');
    const seen: string[] = [];
    const refused: string[] = [];
    const stop = startDeepLinkIntake((p) => seen.push(p), h.host, (r) => refused.push(r));
    h.settle();
    await tick();
    h.fire('tq://nowhere/at/all');
    h.fire('tq://w/abc/f/notes/a.md');
    expect(seen).toEqual(['/w/abc/f/notes/a.md']);
    expect(refused).toEqual(['"../../.bashrc" holds ".." as a name, which a workspace path cannot.', '"tq://nowhere/at/all" is not a link to a place in Tovrin.']);
    stop();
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

describe('where a link leads', () => {
  it.each<[string, string, { path: string } | { refused: RegExp }]>([
    ['a workspace', 'tq://w/abc', { path: '/w/abc' }],
    ['a file, its query and fragment kept', 'tq://w/abc/f/notes/a%20b.md?line=2#x', { path: '/w/abc/f/notes/a%20b.md?line=2#x' }],
    ['an app', 'tq://w/abc/app/notes?v=1.2.0', { path: '/w/abc/app/notes?v=1.2.0' }],
    ['an app page', 'tq://w/abc/apps/acme.notes/build', { path: '/w/abc/apps/acme.notes/build' }],
    ['the settings', 'tq://settings/ws/a/details', { path: '/settings/ws/a/details' }],
    ['a prefix alone', 'tq://w', { path: '/w' }],
    ['a file path climbing out', 'tq://w/abc/f/..%2f..%2f.bashrc', { refused: /"\.\.\/\.\.\/\.bashrc" holds "\.\."/ }],
    ['a file path climbing out unencoded', 'tq://w/abc/f/../x', { refused: /holds "\.\."/ }],
    ['an absolute file path', 'tq://w/abc/f/%2Fetc%2Fpasswd', { refused: /starts with "\/"/ }],
    ['a control character in the file path', 'tq://w/abc/f/a%00b', { refused: /control character/ }],
    ['an empty file path', 'tq://w/abc/f/', { refused: /cannot be empty/ }],
    ['a broken escape', 'tq://w/abc/f/%E0%A4', { refused: /broken "%" escape/ }],
    ['a broken escape in an app name', 'tq://w/abc/app/%ZZ', { refused: /broken "%" escape/ }],
    ['an app name with a slash', 'tq://w/abc/app/a%2F..%2Fb', { refused: /is not the name of an app/ }],
    ['an app page name climbing out', 'tq://w/abc/apps/..', { refused: /is not the name of an app/ }],
    ['an unknown prefix', 'tq://unknown/x', { refused: /"tq:\/\/unknown\/x" is not a link to a place in Tovrin/ }],
    ['another scheme', 'https://example.com/w/x', { refused: /is not a link to a place in Tovrin/ }],
    ['a long link, shortened', 'tq://x' + 'y'.repeat(200), { refused: /^"tq:\/\/xy{71}\.\.\." is not/ }],
  ])('%s', (_n, link, expected) => {
    const got = deepLinkTarget(link);
    if ('path' in expected) expect(got).toEqual(expected);
    else expect('refused' in got && got.refused).toMatch(expected.refused);
  });
});
