import { beforeAll, describe, expect, it } from 'vitest';
import * as Y from 'yjs';
import { generateIdentity, newSymmetricKey, sodiumReady, toBase64, type Identity } from '../../shared/crypto.ts';
import {
  E2EE_KIND_SNAPSHOT,
  E2EE_KIND_SNAPSHOT_SIGNED,
  E2EE_KIND_UPDATE,
  E2EE_KIND_UPDATE_SIGNED,
  sealEnvelope,
  sealFrame,
  sealSignedFrame,
} from '../../shared/e2ee-protocol.ts';
import { FILE_CONTENT_KEY } from '../../shared/workspace-meta.ts';
import {
  authorNumbers,
  blameColor,
  blameLines,
  openHistoryFrames,
  participantNames,
  replayVersion,
  restoreRefusal,
  versionText,
  type OpenedVersion,
  type StoredHistoryFrame,
} from './replay.ts';

const FILE_ID = 'f_notes';
let key: Uint8Array;
let ann: Identity;
let bob: Identity;
let annKey: string;
let bobKey: string;

beforeAll(async () => {
  await sodiumReady();
  key = newSymmetricKey();
  ann = generateIdentity();
  bob = generateIdentity();
  annKey = toBase64(ann.sign.publicKey);
  bobKey = toBase64(bob.sign.publicKey);
});

/** A live document whose every edit becomes one stored frame, sealed as the sync client seals it. */
class Writer {
  doc = new Y.Doc();
  text = this.doc.getText(FILE_CONTENT_KEY);
  frames: StoredHistoryFrame[] = [];
  seq = 0;

  edit(change: (t: Y.Text) => void, opts: { by?: Identity | null; kind?: number; at?: string | null; wireId?: string } = {}) {
    const before = Y.encodeStateVector(this.doc);
    change(this.text);
    const update = Y.encodeStateAsUpdate(this.doc, before);
    this.push(update, opts);
  }

  snapshot(opts: { by?: Identity | null; at?: string | null } = {}) {
    this.push(Y.encodeStateAsUpdate(this.doc), { ...opts, kind: opts.by === null ? E2EE_KIND_SNAPSHOT : E2EE_KIND_SNAPSHOT_SIGNED });
  }

  push(payload: Uint8Array, opts: { by?: Identity | null; kind?: number; at?: string | null; wireId?: string }) {
    const by = opts.by === undefined ? ann : opts.by;
    const wireId = opts.wireId ?? FILE_ID;
    const kind = opts.kind ?? (by ? E2EE_KIND_UPDATE_SIGNED : E2EE_KIND_UPDATE);
    const sealed = by ? sealSignedFrame(key, wireId, kind, payload, by) : sealFrame(key, wireId, payload);
    this.frames.push({ seq: ++this.seq, at: opts.at === undefined ? `2026-12-0${this.seq}T10:00:00Z` : opts.at, kind, blob: toBase64(sealed) });
  }
}

function open(w: Writer) {
  return openHistoryFrames(key, FILE_ID, w.frames);
}

describe('openHistoryFrames', () => {
  it('opens signed and unsigned frames and counts the ones that fail', () => {
    const w = new Writer();
    w.edit((t) => t.insert(0, 'one'));
    w.edit((t) => t.insert(3, ' two'), { by: null });
    // Signed for kind 2, stored as kind 3: the signature no longer covers it.
    const update = Y.encodeStateAsUpdate(w.doc);
    w.frames.push({ seq: ++w.seq, kind: E2EE_KIND_SNAPSHOT_SIGNED, blob: toBase64(sealFrame(key, FILE_ID, sealEnvelope(bob, FILE_ID, E2EE_KIND_UPDATE_SIGNED, update))) });
    // Sealed for another file: the associated data differs.
    w.edit((t) => t.insert(0, 'x'), { wireId: 'f_other' });
    // A tampered signature byte.
    const env = sealEnvelope(bob, FILE_ID, E2EE_KIND_UPDATE_SIGNED, update);
    env[3] ^= 1;
    w.frames.push({ seq: ++w.seq, kind: E2EE_KIND_UPDATE_SIGNED, blob: toBase64(sealFrame(key, FILE_ID, env)) });
    w.frames.push({ seq: ++w.seq, kind: 9, blob: toBase64(sealFrame(key, FILE_ID, update)) });
    w.snapshot({ by: bob, at: '' });

    const { frames, skipped } = open(w);
    expect(skipped).toBe(4);
    expect(frames.map((f) => [f.seq, f.author, f.isSnapshot, f.at])).toEqual([
      [1, annKey, false, '2026-12-01T10:00:00Z'],
      [2, null, false, '2026-12-02T10:00:00Z'],
      [7, bobKey, true, null],
    ]);
  });

  it('counts a frame under another workspace key as unreadable', () => {
    const w = new Writer();
    w.edit((t) => t.insert(0, 'a'));
    expect(openHistoryFrames(newSymmetricKey(), FILE_ID, w.frames)).toMatchObject({ frames: [], skipped: 1 });
  });
});

describe('versionText', () => {
  it('replays every frame up to the chosen one, snapshots like updates', () => {
    const w = new Writer();
    w.edit((t) => t.insert(0, 'Hello'));
    w.edit((t) => t.insert(5, ' world'), { by: bob });
    w.snapshot();
    w.edit((t) => t.delete(0, 6), { by: null });
    const { frames } = open(w);
    const table: [number, string][] = [
      [0, ''],
      [1, 'Hello'],
      [2, 'Hello world'],
      [3, 'Hello world'],
      [4, 'world'],
      [99, 'world'],
    ];
    for (const [seq, text] of table) expect([seq, versionText(frames, seq)]).toEqual([seq, text]);
  });

  it('survives a payload that does not apply and names it', () => {
    const w = new Writer();
    w.edit((t) => t.insert(0, 'keep'));
    const { frames } = open(w);
    const broken: OpenedVersion = { seq: 2, at: null, isSnapshot: false, payload: new Uint8Array([255, 255, 255, 1]), author: annKey };
    const result = replayVersion([...frames, broken], 2);
    expect(result).toEqual({ text: 'keep', failed: [2] });
  });
});

describe('blameLines', () => {
  const cases: { name: string; build(w: Writer): void; seq?: number; expected: [string, 'ann' | 'bob' | null | undefined][] }[] = [
    {
      name: 'a second author replaces a short middle word: the line stays with the first',
      build(w) {
        w.edit((t) => t.insert(0, 'the quick brown fox\nsecond line'));
        w.edit((t) => {
          t.delete(4, 5);
          t.insert(4, 'slow');
        }, { by: bob });
      },
      expected: [
        ['the slow brown fox', 'ann'],
        ['second line', 'ann'],
      ],
    },
    {
      name: 'a second author replaces most of a line: the line goes to them',
      build(w) {
        w.edit((t) => t.insert(0, 'ab cd'));
        w.edit((t) => {
          t.delete(1, 3);
          t.insert(1, 'xxxxxxxx');
        }, { by: bob });
      },
      expected: [['axxxxxxxxd', 'bob']],
    },
    {
      name: 'empty lines have no author',
      build(w) {
        w.edit((t) => t.insert(0, 'ab\n\n'));
        w.edit((t) => t.insert(4, 'cd'), { by: bob });
        w.edit((t) => t.insert(6, 'ef'), { by: bob });
      },
      expected: [
        ['ab', 'ann'],
        ['', undefined],
        ['cdef', 'bob'],
      ],
    },
    {
      // A B B A: bob reaches two first, but ann was met first in the line.
      name: 'a tie goes to the author met first in the line',
      build(w) {
        w.edit((t) => t.insert(0, 'aa'));
        w.edit((t) => t.insert(1, 'bb'), { by: bob });
      },
      expected: [['abba', 'ann']],
    },
    {
      name: 'unsigned changes count as an author of their own',
      build(w) {
        w.edit((t) => t.insert(0, 'x'));
        w.edit((t) => t.insert(1, 'yyy'), { by: null });
      },
      expected: [['xyyy', null]],
    },
    {
      name: 'an older version is blamed as it was',
      build(w) {
        w.edit((t) => t.insert(0, 'first'));
        w.edit((t) => t.insert(5, '\nsecond'), { by: bob });
      },
      seq: 1,
      expected: [['first', 'ann']],
    },
    {
      name: 'repeated text at the edit point is credited once',
      build(w) {
        w.edit((t) => t.insert(0, 'aaaa'));
        w.edit((t) => t.insert(2, 'a'), { by: bob });
      },
      expected: [['aaaaa', 'ann']],
    },
  ];

  for (const c of cases) {
    it(c.name, () => {
      const w = new Writer();
      c.build(w);
      const { frames } = open(w);
      const who = (a: string | null | undefined) => (a === annKey ? 'ann' : a === bobKey ? 'bob' : a);
      expect(blameLines(frames, c.seq ?? w.seq).map((l) => [l.text, who(l.author)])).toEqual(c.expected);
    });
  }

  it('numbers authors by their first non-blank line and leaves unsigned text uncoloured', () => {
    const lines = [
      { text: '  ', author: 'k3' },
      { text: 'b', author: 'k2' },
      { text: 'c', author: null },
      { text: 'd', author: 'k1' },
      { text: 'e', author: 'k2' },
    ];
    expect([...authorNumbers(lines)]).toEqual([
      ['k2', 0],
      ['k1', 1],
    ]);
    expect([blameColor(0), blameColor(11)]).toEqual(['hsl(205 55% 52%)', 'hsl(32 55% 52%)']);
  });
});

describe('restoreRefusal', () => {
  it('allows only versions built entirely from changes signed by participants', () => {
    const w = new Writer();
    w.edit((t) => t.insert(0, 'a'));
    w.edit((t) => t.insert(1, 'b'), { by: bob });
    w.edit((t) => t.insert(2, 'c'), { by: null });
    w.edit((t) => t.insert(3, 'd'));
    const { frames } = open(w);
    const both = new Set([annKey, bobKey]);
    const annOnly = new Set([annKey]);
    const table: [string, number, Set<string>, string | null][] = [
      ['own change', 1, both, null],
      ['two participants', 2, both, null],
      ['a signer who left the workspace', 2, annOnly, 'unknown-signer'],
      ['no participant list', 1, new Set(), 'unknown-signer'],
      ['an unsigned change earlier in the chain', 3, both, 'unsigned'],
      ['a later signed change does not clear the earlier unsigned one', 4, both, 'unsigned'],
    ];
    for (const [name, seq, trusted, expected] of table) expect([name, restoreRefusal(frames, seq, trusted)]).toEqual([name, expected]);
  });

  it('a snapshot signed by a participant vouches for what came before it', () => {
    const w = new Writer();
    w.edit((t) => t.insert(0, 'legacy'), { by: null });
    w.snapshot({ by: bob });
    w.edit((t) => t.insert(6, '!'));
    w.snapshot({ by: null });
    const { frames } = open(w);
    const both = new Set([annKey, bobKey]);
    const table: [string, number, Set<string>, string | null][] = [
      ['after a participant snapshot', 3, both, null],
      ['the snapshot itself', 2, both, null],
      ['snapshot by someone who left', 3, new Set([annKey]), 'unsigned'],
      ['an unsigned snapshot vouches for nothing', 4, both, 'unsigned'],
    ];
    for (const [name, seq, trusted, expected] of table) expect([name, restoreRefusal(frames, seq, trusted)]).toEqual([name, expected]);
  });

  it('refuses a version whose replay lost a change', () => {
    const w = new Writer();
    w.edit((t) => t.insert(0, 'a'));
    const { frames } = open(w);
    const broken: OpenedVersion = { seq: 2, at: null, isSnapshot: false, payload: new Uint8Array([255, 255, 255, 1]), author: annKey };
    expect(restoreRefusal([...frames, broken], 2, new Set([annKey]))).toBe('replay-failed');
  });
});

describe('participantNames', () => {
  it('maps signing keys to names and ignores participants without a key', () => {
    const names = participantNames([{ signPublicKey: 'k1', name: 'Ann' }, { name: 'No key' }, null, { signPublicKey: 'k2' }, 'junk']);
    expect([...names]).toEqual([
      ['k1', 'Ann'],
      ['k2', ''],
    ]);
  });
});
