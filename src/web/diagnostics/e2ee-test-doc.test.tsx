// @vitest-environment jsdom
import '../apps/test-realm.ts';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { initCrypto, newSymmetricKey, sha512Key, utf8 } from '../../shared/crypto.ts';
import { E2eeTestPage } from './E2eeTestPage.tsx';
import { webUnlockDeps } from '../unlock/workspace-unlock.ts';
import { fakeRelay } from './fake-relay.ts';
import {
  FRAMES_KEPT,
  PRESENCE_COLORS,
  demoKey,
  presenceColor,
  pushFrame,
  useE2eeTestDoc,
  wireFrame,
  type E2eeTestDocOptions,
  type E2eeTestDocState,
} from './e2ee-test-doc.ts';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;
beforeAll(() => initCrypto());

describe('the wire log', () => {
  const bytes = (text: string) => utf8(text);
  it.each([
    { name: 'a received frame that did not open', dir: 'received', kind: 'update', ct: bytes('xx'), o: { opened: false }, verdict: 'undecryptable' },
    { name: 'a received frame that opened', dir: 'received', kind: 'update', ct: bytes('xx'), o: { opened: true }, verdict: 'no plaintext' },
    { name: 'a sent update holding the text', dir: 'sent', kind: 'update', ct: bytes('..secret words..'), o: { text: 'secret words' }, verdict: 'PLAINTEXT LEAK' },
    { name: 'a sent update without it', dir: 'sent', kind: 'update', ct: bytes('..sealed..'), o: { text: 'secret words' }, verdict: 'no plaintext' },
    { name: 'a sent update of an empty text', dir: 'sent', kind: 'update', ct: bytes('abc'), o: { text: '' }, verdict: 'no plaintext' },
  ] as const)('$name: $verdict', ({ dir, kind, ct, o, verdict }) => {
    expect(wireFrame(dir, kind, 3, ct, o).verdict).toBe(verdict);
  });

  it('shows size and the first 12 bytes in hex', () => {
    const f = wireFrame('received', 'snapshot', 9, new Uint8Array(Array.from({ length: 20 }, (_, i) => i)), { opened: true });
    expect(f).toEqual({ direction: 'received', kind: 'snapshot', seq: 9, size: 20, head: '000102030405060708090a0b', verdict: 'no plaintext' });
  });

  it('keeps the newest 16 frames, newest first', () => {
    let list: ReturnType<typeof pushFrame> = [];
    for (let i = 1; i <= 20; i++) list = pushFrame(list, wireFrame('received', 'update', i, new Uint8Array(1), { opened: true }));
    expect(list).toHaveLength(FRAMES_KEPT);
    expect(list.map((f) => f.seq)).toEqual(Array.from({ length: 16 }, (_, i) => 20 - i));
  });

  it('derives the demo key from SHA-512 and picks one of six colours per user', () => {
    expect(demoKey('pass phrase')).toEqual(sha512Key(utf8('pass phrase')));
    expect(demoKey('a')).not.toEqual(demoKey('b'));
    expect(presenceColor('u1')).toBe(presenceColor('u1'));
    expect(PRESENCE_COLORS).toContain(presenceColor('someone else'));
  });
});

let roots: Root[] = [];
afterEach(() => {
  act(() => roots.forEach((r) => r.unmount()));
  roots = [];
  document.body.innerHTML = '';
});

const settle = async () => {
  for (let i = 0; i < 15; i++) await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
};

function mountHarness(opts: Omit<E2eeTestDocOptions, 'workspaceId' | 'fileId'>): { current: E2eeTestDocState } {
  const out = { current: null as unknown as E2eeTestDocState };
  function Probe() {
    out.current = useE2eeTestDoc({ workspaceId: 'ws1', fileId: '_e2ee-test/scratch.md', ...opts });
    return null;
  }
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  roots.push(root);
  act(() => root.render(<Probe />));
  return out;
}

describe('the test document over a relay', () => {
  it('carries text between two sessions with one key, sealed, and not to a session with another', async () => {
    const relay = fakeRelay();
    const key = newSymmetricKey();
    const socket = relay.createSocket as unknown as E2eeTestDocOptions['createSocket'];
    const a = mountHarness({ key, wsUrl: 'ws://relay/sync/ws1?token=t', user: { id: 'ua', name: 'Ann' }, createSocket: socket });
    const b = mountHarness({ key, wsUrl: 'ws://relay/sync/ws1?token=t', user: { id: 'ub', name: 'Ben' }, createSocket: socket });
    const c = mountHarness({ key: newSymmetricKey(), wsUrl: 'ws://relay/sync/ws1?token=t', user: { id: 'uc', name: 'Cy' }, createSocket: socket });
    await settle();
    expect(a.current.connected && b.current.connected).toBe(true);
    act(() => a.current.ytext!.insert(0, 'hello sealed world'));
    await settle();
    expect(b.current.ytext!.toString()).toBe('hello sealed world');
    expect(c.current.ytext!.toString()).toBe('');
    const sent = a.current.frames.find((f) => f.direction === 'sent' && f.kind === 'update')!;
    expect(sent.verdict).toBe('no plaintext');
    expect(b.current.frames.find((f) => f.direction === 'received' && f.kind === 'update')!.verdict).toBe('no plaintext');
    expect(c.current.frames.find((f) => f.direction === 'received' && f.kind === 'update')!.verdict).toBe('undecryptable');
    expect(a.current.keyFingerprint).toBe(b.current.keyFingerprint);
    expect(a.current.identityFingerprint).not.toBe(b.current.identityFingerprint);
  });

  it('waits without a key or a socket address', async () => {
    const none = mountHarness({ key: null, wsUrl: 'ws://relay', user: null });
    const noUrl = mountHarness({ key: newSymmetricKey(), wsUrl: null, user: null });
    await settle();
    expect([none.current.ready, noUrl.current.ready]).toEqual([false, false]);
  });
});

describe('the test page', () => {
  it.each([
    [{ superAdmin: false }, 'Not available.'],
    [null, 'Not available.'],
  ])('%j sees %s', (user, text) => {
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    roots.push(root);
    act(() => root.render(<E2eeTestPage workspace={{ id: 'ws1' }} currentUser={user} />));
    expect(host.textContent).toBe(text);
  });

  it('waits for the real key while the unlock flow has none, and connects with the demo key', async () => {
    const relay = fakeRelay();
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    roots.push(root);
    act(() =>
      root.render(
        <E2eeTestPage
          workspace={{ id: 'ws1' }}
          currentUser={{ id: 'u1', superAdmin: true }}
          desktopAuth={{ serverUrl: 'http://localhost:1', token: 't' }}
          createSocket={relay.createSocket as unknown as E2eeTestDocOptions['createSocket']}
          hideMembers
          unlockDeps={{ ...webUnlockDeps, getMyIdentity: () => new Promise(() => {}) }}
        />,
      ),
    );
    const status = () => host.querySelector('[data-testid=e2ee-status] strong')!.textContent;
    expect(status()).toBe('Waiting for key…');
    const demo = [...host.querySelectorAll('input[type=radio]')][1] as HTMLInputElement;
    await act(async () => demo.click());
    await settle();
    expect(status()).toBe('Connected');
    expect(relay.urls).toEqual(['ws://localhost:1/sync/ws1?token=t']);
  });
});
