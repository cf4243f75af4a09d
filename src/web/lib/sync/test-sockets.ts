// For tests and benchmarks: the socket a device gets while it has no network.
import type { SyncSocket } from './connection.ts';

/** A socket that never opens: the attempt fails on its next turn, as with no network. */
export function unreachableSocket(binaryType = 'arraybuffer'): SyncSocket {
  const s: SyncSocket = {
    binaryType,
    readyState: 0,
    send: () => {
      throw new Error('send on a socket that never opened');
    },
    close: () => {},
    onopen: null,
    onerror: null,
    onclose: null,
    onmessage: null,
  };
  setTimeout(() => {
    s.readyState = 3;
    s.onclose?.({ code: 1006 });
  }, 0);
  return s;
}
