// The workspace's presence object as one file's editor should see it: only
// this client and the people who have the same file open. Without the
// filter, every open editor would draw the cursors of people in other files
// at meaningless positions.

import type * as Y from 'yjs';

/** The part of a y-protocols awareness object the editor binding uses. */
export interface PresenceSource {
  clientID: number;
  doc: Y.Doc;
  getLocalState(): Record<string, unknown> | null;
  setLocalStateField(field: string, value: unknown): void;
  getStates(): Map<number, Record<string, unknown>>;
  on(event: string, handler: (...args: unknown[]) => void): void;
  off(event: string, handler: (...args: unknown[]) => void): void;
}

export class FileAwarenessView implements PresenceSource {
  constructor(
    private readonly inner: PresenceSource,
    readonly path: string,
    readonly marker?: string | null,
  ) {}

  get clientID(): number {
    return this.inner.clientID;
  }

  get doc(): Y.Doc {
    return this.inner.doc;
  }

  getLocalState() {
    return this.inner.getLocalState();
  }

  setLocalStateField(field: string, value: unknown): void {
    this.inner.setLocalStateField(field, value);
  }

  getStates(): Map<number, Record<string, unknown>> {
    const kept = new Map<number, Record<string, unknown>>();
    const own = this.inner.clientID;
    for (const [id, state] of this.inner.getStates()) {
      const active = state?.activeFile;
      if (id === own || (typeof active === 'string' && (active === this.path || (!!this.marker && active === this.marker)))) {
        kept.set(id, state);
      }
    }
    return kept;
  }

  on(event: string, handler: (...args: unknown[]) => void): void {
    this.inner.on(event, handler);
  }

  off(event: string, handler: (...args: unknown[]) => void): void {
    this.inner.off(event, handler);
  }
}
