// A device's copies of documents for tests: they outlive a client, keep every
// update of their document as it happens (as the local copy does) and its
// key-value entries.

import * as Y from 'yjs';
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
