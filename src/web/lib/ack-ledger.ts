// What the service acknowledged of one document's frames on the current socket.
//
// The service answers every frame in the order it was sent, with an ACK
// (stored) or a NACK (refused). Each frame is noted with the state it brings
// the service to once stored. For a frame that only carries the changes made
// since the frame before it, that state holds only while every earlier frame
// was stored: after a refusal, such a note would claim the refused change as
// held, and no catch-up would ever offer it again. A frame built from
// everything the service was not known to hold (a catch-up, a retry, a
// snapshot) closes such a gap by itself.

interface Entry<N> {
  /** The state the service holds once the frame is stored; null when the frame proves nothing on its own. */
  note: N | null;
  /** The frame carries everything the service was not known to hold when it was sent. */
  whole: boolean;
}

export class AckLedger<N> {
  private queue: Entry<N>[] = [];
  /** A frame of this socket was refused and no whole frame has been stored since. */
  private gap = false;

  /** Frames sent and not yet answered. */
  get pending(): number {
    return this.queue.length;
  }

  /** Notes a frame just sent. */
  sent(note: N | null, whole = false): void {
    this.queue.push({ note, whole });
  }

  /**
   * The service stored the oldest unanswered frame: the state it is now known
   * to hold, or null when this acknowledgement proves nothing new.
   */
  acked(): N | null {
    const entry = this.queue.shift();
    if (!entry) return null;
    if (entry.whole) {
      this.gap = false;
      return entry.note;
    }
    return this.gap ? null : entry.note;
  }

  /** The service refused the oldest unanswered frame. */
  nacked(): void {
    this.queue.shift();
    this.gap = true;
  }

  /** A new socket: nothing is pending on it, and its catch-up starts from what the service holds. */
  reset(): void {
    this.queue = [];
    this.gap = false;
  }
}
