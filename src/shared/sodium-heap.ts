// Direct access to the crypto library's own memory, for the two hot paths
// that go through it at volume: blob streams and sealed frames. The library's
// wrapper functions copy every input into its memory, allocate there, and copy
// every output into a fresh array; at 64 KiB a frame that was five fresh
// allocations of its size, and fresh memory (first-touch page faults, the
// allocator handing pages back) is what made sealing slow on some runs. Here
// the callers lay their bytes out in the library's memory themselves and call
// the compiled functions on those addresses, as a C caller would.
//
// The functions take 64-bit lengths as two 32-bit halves (low, high); every
// length here is far below 4 GiB, so the high half is always 0.

import { requireSodium } from "./crypto";

export interface SodiumHeap {
  HEAPU8: Uint8Array;
  _malloc(bytes: number): number;
  _free(address: number): void;
  _crypto_secretstream_xchacha20poly1305_push(
    state: unknown, c: number, clenP: number, m: number, mlen: number, mlenHigh: number,
    ad: number, adlen: number, adlenHigh: number, tag: number,
  ): number;
  _crypto_secretstream_xchacha20poly1305_pull(
    state: unknown, m: number, mlenP: number, tagP: number, c: number, clen: number, clenHigh: number,
    ad: number, adlen: number, adlenHigh: number,
  ): number;
  _crypto_sign_detached(sig: number, siglenP: number, m: number, mlen: number, mlenHigh: number, sk: number): number;
  _crypto_aead_xchacha20poly1305_ietf_encrypt(
    c: number, clenP: number, m: number, mlen: number, mlenHigh: number,
    ad: number, adlen: number, adlenHigh: number, nsec: number, npub: number, k: number,
  ): number;
}

const NEEDED = [
  "_malloc",
  "_free",
  "_crypto_secretstream_xchacha20poly1305_push",
  "_crypto_secretstream_xchacha20poly1305_pull",
  "_crypto_sign_detached",
  "_crypto_aead_xchacha20poly1305_ietf_encrypt",
] as const;

/** The loaded library's memory and compiled functions; throws when the build does not expose them. */
export function sodiumHeap(): SodiumHeap {
  const lib = (requireSodium() as unknown as { libsodium?: SodiumHeap }).libsodium;
  if (!lib || !(lib.HEAPU8 instanceof Uint8Array) || NEEDED.some((name) => typeof lib[name] !== "function")) {
    throw new Error("crypto library without direct access to its memory");
  }
  return lib;
}

/** Allocates in the library's memory; its view of that memory may be a new array afterwards. */
export function heapAlloc(lib: SodiumHeap, bytes: number): number {
  const at = lib._malloc(Math.max(1, bytes));
  if (!at) throw new Error("out of memory in the crypto library");
  return at;
}

let scratchAt = 0;
let scratchCap = 0;
// A rare large frame (a snapshot of a big document) does not keep its area.
const SCRATCH_KEEP_BYTES = 4 * 1_048_576;

/**
 * One work area in the library's memory, kept between calls and grown when
 * a caller needs more. Only for synchronous work (nothing else can run in
 * between); the caller wipes what it wrote there before returning.
 */
export function heapScratch(lib: SodiumHeap, bytes: number): number {
  if (bytes > scratchCap) {
    const cap = Math.max(bytes, scratchCap * 2, 4096);
    const at = heapAlloc(lib, cap);
    if (scratchAt) lib._free(scratchAt);
    scratchAt = at;
    scratchCap = cap;
  }
  return scratchAt;
}

/** Gives the work area back when a large frame grew it past what is kept. */
export function heapScratchDone(lib: SodiumHeap): void {
  if (scratchCap <= SCRATCH_KEEP_BYTES) return;
  lib._free(scratchAt);
  scratchAt = 0;
  scratchCap = 0;
}
