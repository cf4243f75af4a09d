// The presence the editor binding reads and writes: the file document's own,
// which holds only the people who have that file open and travels sealed
// like the file's content.

import type * as Y from 'yjs';

/** The part of a y-protocols awareness object the editor binding uses. */
export interface PresenceSource {
  clientID: number;
  doc: Y.Doc;
  getLocalState(): Record<string, unknown> | null;
  setLocalState(state: Record<string, unknown> | null): void;
  setLocalStateField(field: string, value: unknown): void;
  getStates(): Map<number, Record<string, unknown>>;
  on(event: string, handler: (...args: unknown[]) => void): void;
  off(event: string, handler: (...args: unknown[]) => void): void;
}

/** What the others' editors show of a person at their cursor. */
export interface PresenceUser {
  name: string;
  color: string;
  colorLight: string;
}
