// File history on the client: the service hands out the sealed frames of a
// file, and everything else happens here. Frames are opened with the
// workspace key and replayed into scratch documents, never into the live
// file document, to give the text of any earlier version and who wrote each
// line of it.

import * as Y from 'yjs';
import { fromBase64 } from '../../shared/crypto.ts';
import { isSnapshotKind, openStoredFrame } from '../../shared/e2ee-protocol.ts';
import { FILE_CONTENT_KEY } from '../../shared/workspace-meta.ts';

/** A frame as the history call returns it. */
export interface StoredHistoryFrame {
  seq: number;
  at?: string | null;
  kind: number;
  blob: string;
}

/** A frame that opened: its update and who signed it (null: an unsigned legacy frame). */
export interface OpenedVersion {
  seq: number;
  at: string | null;
  isSnapshot: boolean;
  payload: Uint8Array;
  author: string | null;
}

export interface OpenedHistory {
  frames: OpenedVersion[];
  skipped: number;
}

export const BLAME_HUES = [205, 32, 145, 330, 265, 95, 0, 175, 50, 300] as const;

export function blameColor(authorIndex: number): string {
  return `hsl(${BLAME_HUES[authorIndex % BLAME_HUES.length]} 55% 52%)`;
}

/**
 * Opens every frame under the workspace key with the file id as associated
 * data. A frame that does not decrypt, fails its signature or has an unknown
 * kind is counted and left out, so one bad frame never hides the others.
 */
export function openHistoryFrames(key: Uint8Array, fileId: string, frames: readonly StoredHistoryFrame[]): OpenedHistory {
  const opened: OpenedVersion[] = [];
  let skipped = 0;
  for (const f of frames) {
    try {
      const { payload, signerPub } = openStoredFrame(key, fileId, f.kind, fromBase64(f.blob));
      opened.push({
        seq: f.seq,
        at: typeof f.at === 'string' && f.at ? f.at : null,
        isSnapshot: isSnapshotKind(f.kind),
        payload,
        author: signerPub,
      });
    } catch {
      skipped++;
    }
  }
  opened.sort((a, b) => a.seq - b.seq);
  return { frames: opened, skipped };
}

function contentOf(doc: Y.Doc): string {
  return doc.getText(FILE_CONTENT_KEY).toString();
}

/** Applies one payload; false when it throws (a corrupt update must not take the page down). */
function applySafely(doc: Y.Doc, payload: Uint8Array): boolean {
  try {
    Y.applyUpdate(doc, payload);
    return true;
  } catch {
    return false;
  }
}

export interface ReplayedVersion {
  text: string;
  /** Sequence numbers whose payload failed to apply; the text then lacks their changes. */
  failed: number[];
}

/** The text of the version `seq`: every frame up to it applied in order to a fresh document. */
export function replayVersion(frames: readonly OpenedVersion[], seq: number): ReplayedVersion {
  const doc = new Y.Doc();
  const failed: number[] = [];
  try {
    for (const f of frames) {
      if (f.seq > seq) break;
      if (!applySafely(doc, f.payload)) failed.push(f.seq);
    }
    return { text: contentOf(doc), failed };
  } finally {
    doc.destroy();
  }
}

export function versionText(frames: readonly OpenedVersion[], seq: number): string {
  return replayVersion(frames, seq).text;
}

export interface BlameLine {
  text: string;
  /** The signing key of whoever owns most of the line; null for unsigned, undefined for an empty line. */
  author: string | null | undefined;
}

/**
 * Who wrote each line of version `seq`. After each frame the text is compared
 * with the one before (common prefix, then common suffix); the characters in
 * between are credited to that frame's signer. A line goes to the author of
 * most of its characters, the first met winning a tie.
 */
export function blameLines(frames: readonly OpenedVersion[], seq: number): BlameLine[] {
  const doc = new Y.Doc();
  let prev = '';
  let owners: (string | null)[] = [];
  try {
    for (const f of frames) {
      if (f.seq > seq) break;
      if (!applySafely(doc, f.payload)) continue;
      const next = contentOf(doc);
      if (next === prev) continue;
      const shorter = Math.min(prev.length, next.length);
      let p = 0;
      while (p < shorter && prev.charCodeAt(p) === next.charCodeAt(p)) p++;
      let s = 0;
      while (s < shorter - p && prev.charCodeAt(prev.length - 1 - s) === next.charCodeAt(next.length - 1 - s)) s++;
      const inserted = new Array<string | null>(next.length - p - s).fill(f.author);
      owners = owners.slice(0, p).concat(inserted, owners.slice(prev.length - s));
      prev = next;
    }
  } finally {
    doc.destroy();
  }

  const lines: BlameLine[] = [];
  let offset = 0;
  for (const text of prev.split('\n')) {
    lines.push({ text, author: lineAuthor(owners, offset, offset + text.length) });
    offset += text.length + 1;
  }
  return lines;
}

function lineAuthor(owners: readonly (string | null)[], from: number, to: number): string | null | undefined {
  if (from === to) return undefined;
  // A map keeps its keys in the order they were first met, so a strictly
  // greater count over that order leaves a tie with the earliest author.
  const counts = new Map<string | null, number>();
  for (let i = from; i < to; i++) {
    const a = owners[i] ?? null;
    counts.set(a, (counts.get(a) ?? 0) + 1);
  }
  let best: string | null | undefined;
  let bestCount = 0;
  for (const [a, n] of counts) {
    if (n > bestCount) {
      best = a;
      bestCount = n;
    }
  }
  return best;
}

/** Authors numbered in the order of their first non-empty line; unsigned text takes no number. */
export function authorNumbers(lines: readonly BlameLine[]): Map<string, number> {
  const numbers = new Map<string, number>();
  for (const l of lines) {
    if (typeof l.author === 'string' && l.text.trim() && !numbers.has(l.author)) numbers.set(l.author, numbers.size);
  }
  return numbers;
}

export type RestoreRefusal = 'unsigned' | 'unknown-signer' | 'replay-failed';

/**
 * Why version `seq` may not go back into the live file, or null when it may.
 * Its text is built from the frames up to it, so each of those since the
 * last snapshot a participant signed must itself be signed by a current
 * participant of the workspace: otherwise text that nobody we trust vouched
 * for would be re-signed under this person's name. A replay that failed
 * would restore a text that never existed.
 */
export function restoreRefusal(
  frames: readonly OpenedVersion[],
  seq: number,
  trustedSigners: ReadonlySet<string> | ReadonlyMap<string, unknown>,
): RestoreRefusal | null {
  let refusal: RestoreRefusal | null = null;
  for (const f of frames) {
    if (f.seq > seq) break;
    const trusted = f.author !== null && trustedSigners.has(f.author);
    // A participant's signed snapshot vouches for the whole text at that
    // point, whoever wrote the changes before it.
    if (f.isSnapshot && trusted) refusal = null;
    else if (!refusal && !trusted) refusal = f.author === null ? 'unsigned' : 'unknown-signer';
  }
  if (refusal) return refusal;
  return replayVersion(frames, seq).failed.length > 0 ? 'replay-failed' : null;
}

export const RESTORE_REFUSAL_TEXT: Record<RestoreRefusal, string> = {
  unsigned: 'This version holds unsigned changes, so it can’t be restored.',
  'unknown-signer': 'This version holds changes signed by someone outside this workspace, so it can’t be restored.',
  'replay-failed': 'Some changes of this version could not be read, so it can’t be restored.',
};

/** Signing key (standard base64) to name, for participants that have a key. */
export function participantNames(participants: readonly unknown[]): Map<string, string> {
  const names = new Map<string, string>();
  for (const p of participants) {
    if (!p || typeof p !== 'object') continue;
    const { signPublicKey, name } = p as { signPublicKey?: unknown; name?: unknown };
    if (typeof signPublicKey !== 'string' || !signPublicKey) continue;
    names.set(signPublicKey, typeof name === 'string' ? name : '');
  }
  return names;
}
