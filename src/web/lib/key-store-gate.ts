// Whether this page may still use the device key store. A wipe shuts the
// store before it deletes the database: opening the database re-creates it,
// so an operation of the signed-out session that opened it after the deletion
// (a key resolution, an unlock, a read at the sign-in screen) would leave a
// store behind, with a fresh device key or the person's sealed keys in it.
//
// Each operation notes the generation it began in. Shutting the store starts
// a new generation, so an operation begun before the wipe never touches the
// store again, even once a sign-in has reopened it; operations begun while
// the store is shut fail at once.

let generation = 0;
let shut = false;

export class KeyStoreShutError extends Error {
  constructor() {
    super('the key store is shut: this session signed out');
    this.name = 'KeyStoreShutError';
  }
}

/** The generation an operation that begins now belongs to. */
export function keyStoreGeneration(): number {
  return generation;
}

/** Whether an operation begun in `since` may still open the store. */
export function keyStoreOpenFor(since: number): boolean {
  return !shut && since === generation;
}

/** Called by the wipes, before they delete the database. */
export function shutKeyStore(): void {
  generation++;
  shut = true;
}

/** A sign-in: the new session may create the store again. */
export function reopenKeyStore(): void {
  shut = false;
}
