// Two devices that each typed a line of their own at the same place while
// apart: the text merge puts both runs side by side, and a line typed
// without its end (the last line of a file, say) is glued to the other.
// The merge tells runs typed apart from each other: a run is anchored to the
// characters beside it when it was typed, so text that now sits between a
// run and its anchor arrived without its writer having seen it. The device
// whose run the service does not hold yet puts a line break between the two
// where neither has one. Only that device does: of two such runs the service
// holds one before the other, and each device learns that its own run is
// held before it receives a run stored after it.

import * as Y from 'yjs';

/** What of a Yjs item this reads (its fields are not in the published types). */
interface ItemView {
  id: Y.ID;
  origin: Y.ID | null;
  rightOrigin: Y.ID | null;
  left: ItemView | null;
  right: ItemView | null;
  deleted: boolean;
  length: number;
  content: unknown;
}

interface Piece {
  item: ItemView;
  /** Index of the piece's first unit in the text. */
  at: number;
  str: string;
  /** Not held by the service yet. */
  unsent: boolean;
}

function holds(item: ItemView, id: Y.ID): boolean {
  return item.id.client === id.client && id.clock >= item.id.clock && id.clock < item.id.clock + item.length;
}

/**
 * Where line breaks go (indices in the text, highest first) so that each
 * run not held by the service (beyond `held`, the service's state vector),
 * typed as a line of its own, and text typed at the same place elsewhere
 * that arrived beside it without a line break between them stay two lines.
 */
export function concurrentLineBreaks(text: Y.Text, held: Map<number, number>): number[] {
  const pieces: Piece[] = [];
  let at = 0;
  for (let it = (text as unknown as { _start: ItemView | null })._start; it; it = it.right) {
    if (it.deleted || !(it.content instanceof Y.ContentString)) continue;
    const str = (it.content as unknown as { str: string }).str;
    pieces.push({ item: it, at, str, unsent: it.id.clock >= (held.get(it.id.client) ?? 0) });
    at += str.length;
  }
  const full = pieces.map((p) => p.str).join('');
  // The index in the text of the visible character with this id; -1 when it is gone.
  const posOf = (id: Y.ID): number => {
    for (const p of pieces) if (holds(p.item, id)) return p.at + (id.clock - p.item.id.clock);
    return -1;
  };
  // Whether every piece over [from, to) is held by the service (text typed elsewhere).
  const heldOver = (from: number, to: number) => pieces.every((p) => p.at + p.str.length <= from || p.at >= to || !p.unsent);
  const breaks = new Set<number>();
  for (let i = 0; i < pieces.length; i++) {
    if (!pieces[i].unsent || (i > 0 && pieces[i - 1].unsent)) continue;
    let j = i;
    while (j + 1 < pieces.length && pieces[j + 1].unsent) j++;
    const start = pieces[i].at;
    const end = pieces[j].at + pieces[j].str.length;
    const { origin, rightOrigin } = pieces[i].item;
    i = j;
    const left = origin === null ? 0 : posOf(origin) + 1;
    const right = rightOrigin === null ? full.length : posOf(rightOrigin);
    // Anchors gone (deleted since): nothing is known of where the run was typed.
    if (left === 0 && origin !== null) continue;
    if (right === -1) continue;
    // Typed as a line of its own: at a line's start, before a line break or the end.
    if ((left > 0 && full[left - 1] !== '\n') || (right < full.length && full[right] !== '\n')) continue;
    // Before the run: what sits between its anchor and it arrived unseen.
    if (left < start && heldOver(left, start) && full[start - 1] !== '\n' && full[start] !== '\n') breaks.add(start);
    // After the run, likewise up to its right anchor.
    if (end < right && heldOver(end, right) && full[end - 1] !== '\n' && full[end] !== '\n') breaks.add(end);
  }
  return [...breaks].sort((a, b) => b - a);
}
