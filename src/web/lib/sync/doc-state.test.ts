import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { REMOTE_ORIGIN } from '../../../shared/e2ee-protocol.ts';
import { SYNCED_SV_KEY } from '../local-stores.ts';
import { DocState, SYNCED_DS_KEY } from './doc-state.ts';
import { decodeRanges, fullState } from './known-state.ts';
import type { DocPersistence } from './persistence.ts';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** A document state whose copy notes every value written. */
function tracked() {
  const doc = new Y.Doc();
  const st = new DocState(doc);
  doc.on('afterTransaction', st.onTransaction);
  const written: string[] = [];
  const persistence: DocPersistence = {
    whenSynced: Promise.resolve(),
    get: async () => undefined,
    set: async (key: string) => void written.push(key),
    del: async (key: string) => void written.push(key),
    destroy: () => undefined,
  };
  st.persistence = persistence;
  return { doc, st, written };
}

/** An update made on another device: "hello", then with `cut` letters deleted. */
function remoteUpdate(cut: number): Uint8Array {
  const other = new Y.Doc();
  other.getText('content').insert(0, 'hello');
  if (cut > 0) other.getText('content').delete(0, cut);
  return Y.encodeStateAsUpdate(other);
}

describe('what the service is known to hold, kept beside the copy', () => {
  it.each([
    ['without deletions, only the clocks are written', 0, [SYNCED_SV_KEY]],
    ['with deletions, the deletions too', 2, [SYNCED_SV_KEY, SYNCED_DS_KEY]],
  ])('a change that arrives %s', async (_name, cut, keys) => {
    const { doc, st, written } = tracked();
    Y.applyUpdate(doc, remoteUpdate(cut), REMOTE_ORIGIN);
    await vi.advanceTimersByTimeAsync(0);
    expect(written.sort()).toEqual([...keys].sort());
    expect(st.hasUnknown()).toBe(false);
  });

  it('hands the deletions to a store that makes values when it writes them, and they read back whole', async () => {
    const { doc, st } = tracked();
    const later = new Map<string, () => unknown>();
    st.persistence!.setLater = async (key, make) => void later.set(key, make);
    // Deletions that arrive in many tasks, while the store writes nothing.
    const other = new Y.Doc();
    const text = other.getText('content');
    for (let i = 0; i < 50; i++) {
      text.insert(text.length, 'ab');
      const before = Y.encodeStateVector(doc);
      text.delete(text.length - 2, 1);
      Y.applyUpdate(doc, Y.encodeStateAsUpdate(other, before), REMOTE_ORIGIN);
      await vi.advanceTimersByTimeAsync(0);
    }
    const ds = decodeRanges(later.get(SYNCED_DS_KEY)!());
    expect(ds).toEqual(fullState(doc).ds);
    expect(ds.get(other.clientID)).toHaveLength(50);
    expect(st.hasUnknown()).toBe(false);
  });
});
