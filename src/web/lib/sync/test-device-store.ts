// Devices for tests of the sync client: copies of documents that outlive a
// client, keeping every update of their document as it happens (as the local
// copy does) and its key-value entries, and two such devices on one stand-in
// service.

import { expect, vi } from 'vitest';
import * as Y from 'yjs';
import { generateIdentity } from '../../../shared/crypto.ts';
import { fakeRelay } from '../../diagnostics/fake-relay.ts';
import { makeWorkspaceFiles } from '../workspace-files.ts';
import { RELEASE_IDLE_MS, WorkspaceSync, type SocketFactory } from '../workspace-sync.ts';
import type { PersistenceFactory } from './persistence.ts';

export function deviceStore(): PersistenceFactory {
  const dbs = new Map<string, { state: Uint8Array | null; kv: Map<string, unknown> }>();
  return (name, doc) => {
    let db = dbs.get(name);
    if (!db) dbs.set(name, (db = { state: null, kv: new Map() }));
    const entry = db;
    const origin = {};
    const onUpdate = (u: Uint8Array) => {
      entry.state = entry.state ? Y.mergeUpdates([entry.state, u]) : u;
    };
    doc.on('update', onUpdate);
    return {
      whenSynced: Promise.resolve().then(() => {
        if (entry.state) Y.applyUpdate(doc, entry.state, origin);
      }),
      get: async (k) => entry.kv.get(k),
      set: async (k, v) => void entry.kv.set(k, v),
      del: async (k) => void entry.kv.delete(k),
      destroy: () => doc.off('update', onUpdate),
    };
  };
}

/**
 * Two devices with copies of their own on one stand-in service, both caught
 * up; `settle` runs past the idle time with what it sets off (closing copies,
 * answers). Fake timers stay on for the caller.
 */
export async function twoRelayedDevices(key: Uint8Array) {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
  const relay = fakeRelay();
  const device = () => {
    const sync = new WorkspaceSync({
      workspaceId: 'w',
      wsUrl: 'ws://svc/sync/w?token=t',
      encryption: { key, author: generateIdentity(), trustedSignKeys: null },
      persistence: deviceStore(),
      pageEvents: null,
      createSocket: relay.createSocket as SocketFactory,
      log: () => {},
    });
    sync.start();
    return { sync, files: makeWorkspaceFiles(sync, 'w', key, { deleteRemote: async () => {} }) };
  };
  const writer = device();
  const reader = device();
  await vi.advanceTimersByTimeAsync(50);
  expect([writer.sync.getState().workspaceLoaded, reader.sync.getState().workspaceLoaded]).toEqual([true, true]);
  const settle = () => vi.advanceTimersByTimeAsync(RELEASE_IDLE_MS + 500);
  const stop = () => {
    writer.sync.stop();
    reader.sync.stop();
  };
  return { relay, writer, reader, settle, stop };
}

/** Runs the clock until the promise settles: the page's storage answers on turns of its own. */
export async function done<T>(p: Promise<T>): Promise<T> {
  let over = false;
  const out = p.finally(() => (over = true));
  for (let i = 0; i < 2_000 && !over; i++) await vi.advanceTimersByTimeAsync(50);
  return out;
}

/** Lets every idle document go and the service answer what is on its way. */
export const settle = () => vi.advanceTimersByTimeAsync(RELEASE_IDLE_MS + 20_000);
