// A sync socket that never opens and sends nowhere, for tests that need a
// sync client to exist but not to talk to a service.

import type { SyncSocket } from '../lib/workspace-sync.ts';

export class QuietSocket implements SyncSocket {
  binaryType = '';
  readyState = 0;
  onopen: SyncSocket['onopen'] = null;
  onclose: SyncSocket['onclose'] = null;
  onerror: SyncSocket['onerror'] = null;
  onmessage: SyncSocket['onmessage'] = null;
  /** `announceClose`: whether close() tells the client, as a real socket's close event would. */
  constructor(
    readonly url: string,
    private readonly announceClose = true,
  ) {}
  send() {}
  close() {
    this.readyState = 3;
    if (this.announceClose) this.onclose?.({ code: 1000 });
  }
}
