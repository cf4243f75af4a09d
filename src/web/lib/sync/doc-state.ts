// What the sync client keeps of each document it syncs (the workspace
// document and every open file document): what the service is known to hold,
// the sequence numbers seen, the frames still unanswered, and the values kept
// beside the document's local copy. `DocStates` holds them by wire id.

import * as Y from 'yjs';
import { REMOTE_ORIGIN } from '../../../shared/e2ee-protocol.ts';
import { MAX_SEQ_KEY, SYNCED_SV_KEY } from '../local-stores.ts';
import { AckLedger } from '../ack-ledger.ts';
import { PERSIST_DEBOUNCE_MS, PersistedValues, type DocPersistence } from './persistence.ts';
import {
  addRanges,
  asBuffer,
  coversRanges,
  decodeRanges,
  decodeSv,
  encodeRanges,
  fullState,
  maxSv,
  rangesOf,
  type Known,
} from './known-state.ts';

/**
 * The known state is written in the task after it changes, not after the
 * debounce. The local copy stores each document update at once, so a page
 * that goes away within the debounce (a reload, the program quitting, where
 * no stop runs) would come back holding updates its stored known state
 * lacks, and offer the service again what it already stores. Changes within
 * one task still cost one write.
 */
export const KNOWN_PERSIST_DELAY_MS = 0;

/**
 * Stored beside the acknowledged state vector: the deletions the service is
 * known to hold, as a flat list of client, clock and length triples. A state
 * vector alone cannot tell an unsent deletion from one already stored.
 */
export const SYNCED_DS_KEY = 'tq:e2ee:syncedDs';

export class DocState {
  appliedSeq = 0;
  maxSeq: number | null = null;
  /** What the service is known to hold; empty when nothing is known. Its deletions grow in place. */
  known: Known = { sv: new Map(), ds: new Map() };
  /** What the service answered of this document's frames on the current socket. */
  readonly acks = new AckLedger<Known>();
  /** Raises `known` with what the service delivered (remote transactions). */
  readonly onTransaction = (tr: Y.Transaction): void => this.remoteApplied(tr);
  synced = false;
  lostRetried = false;
  /** The service was asked again for changes this document waits for, since it last had none missing. */
  gapRetried = false;
  /** The SYNCED still to come answers that second request, not a subscription of a socket's opening. */
  reasking = false;
  persistence: DocPersistence | null = null;
  /** The values kept beside its local copy, written after their debounce. */
  readonly values = new PersistedValues(() => this.persistence);
  /** Callers waiting for the service's catch-up of this document. */
  syncedWaiters: (() => void)[] = [];

  constructor(readonly doc: Y.Doc) {}

  /**
   * Whatever the service delivered is stored there, so it joins the known
   * state: a catch-up after a restart then offers only this device's own
   * unacknowledged changes, not what it received. A client's clock only
   * moves when the new run starts within what is already known, so a local
   * change not yet acknowledged is never counted by accident.
   */
  private remoteApplied(tr: Y.Transaction): void {
    if (tr.origin !== REMOTE_ORIGIN) return;
    let sv: Map<number, number> | null = null;
    for (const [client, after] of tr.afterState) {
      const before = tr.beforeState.get(client) ?? 0;
      const known = this.known.sv.get(client) ?? 0;
      if (after > before && before <= known && after > known) {
        sv ??= new Map(this.known.sv);
        sv.set(client, after);
      }
    }
    const deleted = rangesOf(tr.deleteSet);
    const ds = deleted.size > 0 && addRanges(this.known.ds, deleted);
    if (!sv && !ds) return;
    if (sv) this.known = { sv, ds: this.known.ds };
    this.persistKnown();
  }

  learn(add: Known): void {
    addRanges(this.known.ds, add.ds);
    this.known = { sv: maxSv(this.known.sv, add.sv), ds: this.known.ds };
    this.persistKnown();
  }

  /** The stored known state joins what this run already learnt (both are held by the service). */
  learnStored(sv: unknown, ds: unknown): void {
    addRanges(this.known.ds, decodeRanges(ds));
    this.known = { sv: maxSv(this.known.sv, decodeSv(sv)), ds: this.known.ds };
  }

  forgetKnown(): void {
    this.known = { sv: new Map(), ds: new Map() };
    this.persist(SYNCED_SV_KEY, undefined, KNOWN_PERSIST_DELAY_MS);
    this.persist(SYNCED_DS_KEY, undefined, KNOWN_PERSIST_DELAY_MS);
  }

  private persistKnown(): void {
    // Encoded when written: many deliveries in one task cost one encoding.
    this.persist(SYNCED_SV_KEY, () => asBuffer(Y.encodeStateVector(this.known.sv)), KNOWN_PERSIST_DELAY_MS);
    // The known deletions only grow (a rollback deletes them outright), so
    // while there are none a write would store nothing new: most files never
    // see a deletion, and each write is a request of the page's storage.
    if (this.known.ds.size > 0) this.persist(SYNCED_DS_KEY, () => encodeRanges(this.known.ds), KNOWN_PERSIST_DELAY_MS);
  }

  /** Whether the document holds anything the service is not known to hold. */
  hasUnknown(): boolean {
    const now = fullState(this.doc);
    for (const [client, clock] of now.sv) if (clock > (this.known.sv.get(client) ?? 0)) return true;
    return !coversRanges(this.known.ds, now.ds);
  }

  unknownUpdate(): Uint8Array {
    return Y.encodeStateAsUpdate(this.doc, Y.encodeStateVector(this.known.sv));
  }

  raiseMaxSeq(seq: number): void {
    if (this.maxSeq === null || seq > this.maxSeq) {
      this.maxSeq = seq;
      this.persist(MAX_SEQ_KEY, seq);
    }
  }

  persist(key: string, value: unknown, delayMs = PERSIST_DEBOUNCE_MS): void {
    if (this.persistence) this.values.set(key, value, delayMs);
  }

  /** Writes what waits for its debounce now: the copy is about to close. */
  flushPersisted(): void {
    this.values.flush();
  }

  releaseSyncedWaiters(): void {
    const waiters = this.syncedWaiters;
    this.syncedWaiters = [];
    for (const w of waiters) w();
  }
}

/** The documents being synced, by wire id, and the paths their wire ids were seen at. */
export class DocStates {
  private byWire = new Map<string, DocState>();
  /** Kept after a document closes: presence and refusals still name its path. */
  private paths = new Map<string, string>();
  /**
   * Frames in a row that failed to open or verify, and documents left
   * waiting for changes that did not come, by wire id. Kept after a document
   * closes: a file nobody has open is opened for each frame and closed again,
   * and its troubles must still add up and show.
   */
  private failureCounts = new Map<string, number>();
  private missing = new Set<string>();

  get(wireId: string): DocState | undefined {
    return this.byWire.get(wireId);
  }

  has(wireId: string): boolean {
    return this.byWire.has(wireId);
  }

  values(): IterableIterator<DocState> {
    return this.byWire.values();
  }

  /** The wire id's record (made on first use, for `doc`); `path` is null for the workspace document. */
  register(wireId: string, doc: Y.Doc, path: string | null): DocState {
    let st = this.byWire.get(wireId);
    if (!st) {
      st = new DocState(doc);
      doc.on('afterTransaction', st.onTransaction);
      this.byWire.set(wireId, st);
    }
    if (path !== null) this.paths.set(wireId, path);
    return st;
  }

  unregister(wireId: string): void {
    const st = this.byWire.get(wireId);
    if (!st) return;
    st.doc.off('afterTransaction', st.onTransaction);
    this.byWire.delete(wireId);
  }

  /** The path the wire id was last seen at, if this run has seen it. */
  knownPath(wireId: string): string | undefined {
    return this.paths.get(wireId);
  }

  notePath(wireId: string, path: string): void {
    this.paths.set(wireId, path);
  }

  /** One more failed frame of the wire id; returns how many in a row. */
  noteFailure(wireId: string): number {
    const n = (this.failureCounts.get(wireId) ?? 0) + 1;
    this.failureCounts.set(wireId, n);
    return n;
  }

  /** A frame of the wire id applied: its run of failures ends. */
  noteApplied(wireId: string): void {
    this.failureCounts.delete(wireId);
  }

  anyFailures(): boolean {
    return this.failureCounts.size > 0;
  }

  /** Notes whether the document waits for changes the service did not send; true when that changed. */
  setMissing(wireId: string, missing: boolean): boolean {
    if (missing === this.missing.has(wireId)) return false;
    if (missing) this.missing.add(wireId);
    else this.missing.delete(wireId);
    return true;
  }

  /** The wire ids of documents that wait for changes, in the order they were noted. */
  missingIds(): string[] {
    return [...this.missing];
  }

  /** Lets go of every record (the client stops); whoever waited for a catch-up goes on. */
  clear(): void {
    for (const st of this.byWire.values()) {
      st.doc.off('afterTransaction', st.onTransaction);
      st.releaseSyncedWaiters();
    }
    this.byWire.clear();
    this.paths.clear();
    this.failureCounts.clear();
    this.missing.clear();
  }
}
