// @vitest-environment jsdom
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { generateIdentity, newSymmetricKey, sodiumReady, type Identity } from '../../shared/crypto.ts';
import { useWorkspaceSync, type UseWorkspaceSyncOptions, type WorkspaceSyncClient } from './use-workspace-sync.ts';
import { syncSocketAddress } from './workspace-sync.ts';
import { makeWorkspaceFiles } from './workspace-files.ts';
import type { PersistenceFactory } from './sync/persistence.ts';
import { QuietSocket } from '../test-utils/quiet-socket.ts';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let ME: Identity;
beforeAll(async () => {
  await sodiumReady();
  ME = generateIdentity();
});


let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

function mount(id: string | null, options: UseWorkspaceSyncOptions) {
  const seen: WorkspaceSyncClient[] = [];
  function Probe(props: { id: string | null; options: UseWorkspaceSyncOptions }) {
    seen.push(useWorkspaceSync(props.id, { id: 'u1', name: 'U' }, props.options));
    return null;
  }
  const el = document.createElement('div');
  root = createRoot(el);
  act(() => root!.render(<Probe id={id} options={options} />));
  return {
    seen,
    rerender: (nid: string | null, o: UseWorkspaceSyncOptions) => act(() => root!.render(<Probe id={nid} options={o} />)),
  };
}

describe('useWorkspaceSync', () => {
  it('rebuilds the connection on a new key but keeps the workspace document', () => {
    const sockets: QuietSocket[] = [];
    const base = { wsUrl: 'ws://s', persistence: null, pageEvents: null, createSocket: (u: string) => (sockets.push(new QuietSocket(u)), sockets[sockets.length - 1]) };
    const key1 = newSymmetricKey();
    const m = mount('w1', { ...base, encryption: { key: key1, author: ME } });
    expect(sockets).toHaveLength(1);
    act(() => {
      sockets[0].readyState = 1;
      sockets[0].onopen?.({});
    });
    expect(m.seen[m.seen.length - 1].connected).toBe(true);
    const doc = m.seen[m.seen.length - 1].doc;

    // A copy of the same key (same first bytes) is not a new key.
    m.rerender('w1', { ...base, encryption: { key: key1.slice(), author: ME } });
    expect(sockets).toHaveLength(1);

    m.rerender('w1', { ...base, encryption: { key: newSymmetricKey(), author: ME } });
    expect(sockets).toHaveLength(2);
    expect(sockets[0].readyState).toBe(3);
    const last = m.seen[m.seen.length - 1];
    expect(last.doc).toBe(doc);
    expect(last.connected).toBe(false);
    expect((last.awareness!.getLocalState() as any).user.color).toMatch(/^oklch\(0\.62 0\.14 \d+\)$/);
  });

  it('held back, connects nothing, and then connects over the same document, so what was written meanwhile goes with it', () => {
    const sockets: QuietSocket[] = [];
    const base = { wsUrl: 'ws://s', persistence: null, pageEvents: null, createSocket: (u: string) => (sockets.push(new QuietSocket(u)), sockets[sockets.length - 1]) };
    const m = mount('w1', { ...base, start: false });
    expect(sockets).toHaveLength(0);
    const before = m.seen[m.seen.length - 1].doc;
    before.getMap('encryptionPolicy').set('autoGrant', false);
    m.rerender('w1', { ...base, encryption: { key: newSymmetricKey(), author: ME }, start: true });
    expect(sockets).toHaveLength(1);
    const after = m.seen[m.seen.length - 1].doc;
    expect(after).toBe(before);
    expect(after.getMap('encryptionPolicy').get('autoGrant')).toBe(false);
  });

  it("gives a file's presence through a forwarder kept across rebuilds, opening the file on the connection that runs", () => {
    const base = { wsUrl: 'ws://s', persistence: null, pageEvents: null, createSocket: (u: string) => new QuietSocket(u) };
    const m = mount('w1', { ...base, encryption: { key: newSymmetricKey(), author: ME } });
    const first = m.seen[m.seen.length - 1];
    const forward = first.subscribeFileAwareness;
    expect(first.getFileText('a.md')).toBeUndefined();
    const aw = forward('a.md');
    expect(first.getFileText('a.md')).toBe('');
    expect(first.fileAwareness('a.md')).toBe(aw);

    m.rerender('w1', { ...base, encryption: { key: newSymmetricKey(), author: ME } });
    const next = m.seen[m.seen.length - 1];
    expect(next.subscribeFileAwareness).toBe(forward);
    expect(next.getFileText('b.md')).toBeUndefined();
    const other = forward('b.md');
    expect(other).not.toBe(aw);
    expect(next.fileAwareness('b.md')).toBe(other);
  });

  it('gives file access that answers a write only once the copy on this device holds it', async () => {
    // Every copy's writes wait until `keep` is called.
    let keep!: () => void;
    const kept = new Promise<void>((resolve) => (keep = resolve));
    let keptYet = false;
    void kept.then(() => (keptYet = true));
    const persistence: PersistenceFactory = () => ({
      whenSynced: Promise.resolve(),
      get: async () => undefined,
      set: async () => {},
      del: async () => {},
      whenStored: () => (keptYet ? null : kept),
      destroy: () => {},
    });
    const key = newSymmetricKey();
    const sockets: QuietSocket[] = [];
    const m = mount('w1', { wsUrl: 'ws://s', persistence, pageEvents: null, encryption: { key, author: ME }, createSocket: (u) => (sockets.push(new QuietSocket(u)), sockets[sockets.length - 1]) });
    const ticks = () =>
      act(async () => {
        for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
      });
    await ticks();
    // Offline: the write waits for no catch-up, only for the copy.
    act(() => {
      sockets[0].readyState = 3;
      sockets[0].onclose?.({ code: 1006 });
    });
    const files = makeWorkspaceFiles(m.seen[m.seen.length - 1].fileView, 'w1', key, { deleteRemote: async () => {} });
    let answered = false;
    const write = files.writeFile('notes/a.md', 'kept').then(() => (answered = true));
    await ticks();
    expect(m.seen[m.seen.length - 1].getFileText('notes/a.md')).toBe('kept');
    expect(answered).toBe(false);
    keep();
    await act(() => write);
    expect(answered).toBe(true);
  });

  it('does nothing without a workspace id', () => {
    const sockets: QuietSocket[] = [];
    const m = mount(null, { wsUrl: 'ws://s', encryption: { key: newSymmetricKey(), author: ME }, createSocket: (u) => (sockets.push(new QuietSocket(u)), sockets[0]) });
    expect(sockets).toHaveLength(0);
    const c = m.seen[m.seen.length - 1];
    expect(c.connected).toBe(false);
    expect(c.getFilePaths()).toEqual([]);
  });
});

describe('syncSocketAddress', () => {
  it.each([
    ['http://localhost:8787', 'ws://localhost:8787/sync/w1?token=a%2Bb%2F%3D'],
    ['https://svc.example/', 'wss://svc.example/sync/w1?token=a%2Bb%2F%3D'],
  ])('%s', (base, url) => {
    expect(syncSocketAddress(base, 'w1', 'a+b/=')).toBe(url);
  });
});
