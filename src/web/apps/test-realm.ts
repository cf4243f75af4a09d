// Imported first by jsdom tests that hash text with the crypto library. Under
// jsdom the global Uint8Array and the arrays TextEncoder returns come from
// different realms, and the library refuses the latter; re-wrap them.
import { TextEncoder as NodeTextEncoder } from 'node:util';

class SameRealmTextEncoder extends NodeTextEncoder {
  encode(input?: string): Uint8Array {
    return new Uint8Array(super.encode(input));
  }
}
(globalThis as any).TextEncoder = SameRealmTextEncoder;
