// Watches the bytes of a sync socket as they arrive and tells how much of a
// data message is on its way and since when. The socket library holds a
// message until its last frame is in and says nothing before: this reads the
// frame headers alongside it, so the relay can bound what unfinished messages
// hold and how long. It only counts; the library still parses and checks
// every frame, and closes on anything malformed.

const OPCODE_MASK = 0x0f;
const FIN = 0x80;
const MASKED = 0x80;
const LEN_MASK = 0x7f;
const FIRST_CONTROL_OPCODE = 0x8;

export class MessageMeter {
  /** Bytes of the data message under way, frame headers included; 0 between messages. */
  pending = 0;
  /** When the first byte of the message under way arrived (epoch ms); 0 between messages. */
  startedAt = 0;

  private readonly head = new Uint8Array(14);
  private headLen = 0;
  private headNeed = 2;
  private payloadLeft = 0;
  private inPayload = false;
  private dataFrame = false;
  private finalFrame = false;
  private inMessage = false;

  /** Takes the next bytes read from the socket. */
  feed(chunk: Uint8Array, now: number): void {
    let i = 0;
    while (i < chunk.length) {
      if (this.inPayload) {
        const n = Math.min(this.payloadLeft, chunk.length - i);
        i += n;
        this.payloadLeft -= n;
        if (this.inMessage) this.pending += n;
        if (this.payloadLeft === 0) this.endFrame();
        continue;
      }
      const b = chunk[i++];
      this.head[this.headLen++] = b;
      if (this.headLen === 1) {
        this.dataFrame = (b & OPCODE_MASK) < FIRST_CONTROL_OPCODE;
        this.finalFrame = (b & FIN) !== 0;
        if (this.dataFrame && !this.inMessage) {
          this.inMessage = true;
          this.startedAt = now;
          this.pending = 0;
        }
      }
      // Control frames between the fragments of a message count with it.
      if (this.inMessage) this.pending++;
      if (this.headLen === 2) {
        const len7 = b & LEN_MASK;
        this.headNeed = 2 + (len7 === 126 ? 2 : len7 === 127 ? 8 : 0) + (b & MASKED ? 4 : 0);
      }
      if (this.headLen >= 2 && this.headLen === this.headNeed) this.startPayload();
    }
  }

  private startPayload(): void {
    const h = this.head;
    const len7 = h[1] & LEN_MASK;
    let len: number;
    if (len7 === 126) len = (h[2] << 8) | h[3];
    else if (len7 === 127) {
      // Past 2^53 the count is no longer exact; such a frame is far beyond
      // any message the library accepts, and it closes the socket.
      len = (h[2] * 2 ** 24 + (h[3] << 16) + (h[4] << 8) + h[5]) * 2 ** 32 + (h[6] * 2 ** 24 + (h[7] << 16) + (h[8] << 8) + h[9]);
    } else len = len7;
    this.headLen = 0;
    this.headNeed = 2;
    this.payloadLeft = len;
    this.inPayload = true;
    if (len === 0) this.endFrame();
  }

  private endFrame(): void {
    this.inPayload = false;
    if (this.dataFrame && this.finalFrame) {
      this.inMessage = false;
      this.pending = 0;
      this.startedAt = 0;
    }
  }
}
