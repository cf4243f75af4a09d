import { describe, expect, it } from 'vitest';
import { AckLedger } from './ack-ledger.ts';

// Each step is a frame sent (an incremental frame noted with a state, an
// unnoted group, or a whole frame), an answer of the service, or a new
// socket. `learnt` lists, in order, what the ACKs let the client take as held.
type Step =
  | { send: string | null; whole?: boolean }
  | { ack: true }
  | { nack: true }
  | { reconnect: true };

const cases: { name: string; steps: Step[]; learnt: (string | null)[]; pending: number }[] = [
  {
    name: 'acknowledged frames in order',
    steps: [{ send: 'a' }, { send: 'b' }, { ack: true }, { ack: true }],
    learnt: ['a', 'b'],
    pending: 0,
  },
  {
    name: 'an unnoted group proves nothing on its own',
    steps: [{ send: null }, { send: 'b' }, { ack: true }, { ack: true }],
    learnt: [null, 'b'],
    pending: 0,
  },
  {
    name: 'NACK then ACK of a frame already sent',
    steps: [{ send: 'a' }, { send: 'b' }, { nack: true }, { ack: true }],
    learnt: [null],
    pending: 0,
  },
  {
    name: 'NACK then ACK of a frame sent after the refusal',
    steps: [{ send: 'a' }, { nack: true }, { send: 'b' }, { ack: true }],
    learnt: [null],
    pending: 0,
  },
  {
    name: 'two NACKs on one socket, then later frames',
    steps: [{ send: 'a' }, { send: 'b' }, { nack: true }, { nack: true }, { send: 'c' }, { ack: true }],
    learnt: [null],
    pending: 0,
  },
  {
    name: 'a whole frame stored after a refusal closes the gap',
    steps: [{ send: 'a' }, { nack: true }, { send: 'all', whole: true }, { send: 'c' }, { ack: true }, { ack: true }],
    learnt: ['all', 'c'],
    pending: 0,
  },
  {
    name: 'a whole frame that is refused leaves the gap open',
    steps: [{ send: 'a' }, { nack: true }, { send: 'all', whole: true }, { send: 'c' }, { nack: true }, { ack: true }],
    learnt: [null],
    pending: 0,
  },
  {
    name: 'frames before the refused one keep their acknowledgement',
    steps: [{ send: 'a' }, { send: 'b' }, { send: 'c' }, { ack: true }, { nack: true }, { ack: true }],
    learnt: ['a', null],
    pending: 0,
  },
  {
    name: 'reconnect: answers of the old socket are gone and the gap with them',
    steps: [{ send: 'a' }, { nack: true }, { send: 'b' }, { reconnect: true }, { send: 'c' }, { ack: true }],
    learnt: ['c'],
    pending: 0,
  },
  {
    name: 'reconnect with frames unanswered',
    steps: [{ send: 'a' }, { send: 'b' }, { reconnect: true }],
    learnt: [],
    pending: 0,
  },
  {
    name: 'an ACK with nothing pending proves nothing',
    steps: [{ ack: true }, { send: 'a' }],
    learnt: [null],
    pending: 1,
  },
];

describe('AckLedger', () => {
  it.each(cases)('$name', ({ steps, learnt, pending }) => {
    const ledger = new AckLedger<string>();
    const got: (string | null)[] = [];
    for (const s of steps) {
      if ('send' in s) ledger.sent(s.send, s.whole);
      else if ('ack' in s) got.push(ledger.acked());
      else if ('nack' in s) ledger.nacked();
      else ledger.reset();
    }
    expect(got).toEqual(learnt);
    expect(ledger.pending).toBe(pending);
  });
});
