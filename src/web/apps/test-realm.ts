// Imported first by jsdom tests that hash text with the crypto library. Under
// jsdom the global Uint8Array and the arrays TextEncoder returns come from
// different realms, and the library refuses the latter; re-wrap them.
import { TextEncoder as NodeTextEncoder } from 'node:util';

const node = new NodeTextEncoder();
(globalThis as any).TextEncoder = class {
  readonly encoding = 'utf-8';
  encode(input?: string): Uint8Array {
    return new Uint8Array(node.encode(input));
  }
};
