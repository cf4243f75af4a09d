import { beforeAll, describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { newSymmetricKey, sodiumReady } from './crypto.ts';
import { deletedFilesMap, holdsUnseen, keptFileId, removeFileSeen, seenAtDelete } from './delete-conflicts.ts';
import { scopeOfFileId } from './file-id.ts';
import { ensureFileId, fileMetaMap } from './workspace-meta.ts';

beforeAll(async () => {
  await sodiumReady();
});

function textDoc(clientID: number, text: string): Y.Doc {
  const d = new Y.Doc();
  d.clientID = clientID;
  d.getText('content').insert(0, text);
  return d;
}

describe('what a delete had seen', () => {
  const base = textDoc(1, 'first line\n');
  const seen = Y.decodeStateVector(Y.encodeStateVector(base));
  const later = (edit: (d: Y.Doc) => void) => {
    const d = new Y.Doc();
    d.clientID = 2;
    Y.applyUpdate(d, Y.encodeStateAsUpdate(base));
    edit(d);
    return Y.encodeStateAsUpdate(d);
  };
  it.each([
    ['the same text', Y.encodeStateAsUpdate(base), false],
    ['a line typed by another client', later((d) => d.getText('content').insert(0, 'more ')), true],
    ['more typed by the same client', (() => {
      const d = textDoc(1, 'first line\n');
      d.getText('content').insert(0, 'x');
      return Y.encodeStateAsUpdate(d);
    })(), true],
    ['only a deletion', later((d) => d.getText('content').delete(0, 5)), false],
  ] as const)('%s: unseen %s', (_n, state, want) => {
    expect(holdsUnseen(state, seen)).toBe(want);
  });

  it('is recorded with the removal, in one change', () => {
    const doc = new Y.Doc();
    const id = ensureFileId(doc, 'a.md');
    const updates: Uint8Array[] = [];
    doc.on('update', (u: Uint8Array) => updates.push(u));
    removeFileSeen(doc, 'a.md', id, Y.encodeStateVector(base));
    expect(updates).toHaveLength(1);
    expect(fileMetaMap(doc).has('a.md')).toBe(false);
    expect(seenAtDelete(doc, id)).toEqual(seen);
    expect(seenAtDelete(doc, 'other')).toBeNull();
    deletedFilesMap(doc).set('broken', new Uint8Array([255, 255, 255]));
    expect(seenAtDelete(doc, 'broken')).toBeNull();
  });
});

describe('the id of a kept file', () => {
  let key: Uint8Array;
  beforeAll(() => {
    key = newSymmetricKey();
  });
  const plain = '0f3a9c1e-1111-4222-8333-444455556666';
  const scoped = `s.${'ab'.repeat(16)}.${plain}`;
  it.each([
    ['a plain id', plain],
    ['a scoped id', scoped],
  ])('%s gives the same UUID every time, under the same scope', (_n, id) => {
    const kept = keptFileId(key, id);
    expect(kept).toBe(keptFileId(key, id));
    expect(kept).not.toBe(id);
    expect(kept.split('.').pop()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(scopeOfFileId(kept)).toBe(scopeOfFileId(id));
  });

  it('differs between workspaces and between files', () => {
    expect(keptFileId(newSymmetricKey(), plain)).not.toBe(keptFileId(key, plain));
    expect(keptFileId(key, plain.replace('0f', '1f'))).not.toBe(keptFileId(key, plain));
  });
});
