// When the editor saves: a pause of two seconds after the last change, at
// once on Mod-s, and at once when the editor goes with a save still pending.
// The text itself is already in the shared document; a save only brings the
// file's metadata (its size) up to date.

export type SaveStatus = 'saved' | 'dirty' | 'saving';

export const AUTOSAVE_DELAY_MS = 2_000;

export const SAVE_STATUS_LABEL: Record<SaveStatus, string> = {
  saved: 'Saved',
  dirty: 'Unsaved',
  saving: 'Saving…',
};

export interface AutosaveOptions {
  onStatus?(status: SaveStatus): void;
  onSaved?(): void;
  delayMs?: number;
}

export type SaveFn = () => Promise<void>;

export class Autosave {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pending: SaveFn | null = null;
  private changes = 0;
  private current: SaveStatus = 'saved';

  constructor(private readonly opts: AutosaveOptions = {}) {}

  get status(): SaveStatus {
    return this.current;
  }

  /** A change to the text: mark it unsaved and save after the pause. */
  change(save: SaveFn): void {
    this.cancelTimer();
    this.changes++;
    this.pending = save;
    this.setStatus('dirty');
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run();
    }, this.opts.delayMs ?? AUTOSAVE_DELAY_MS);
  }

  /** Mod-s: save now, and drop the pending timer so no second save follows. */
  saveNow(save: SaveFn): Promise<void> {
    this.cancelTimer();
    this.pending = save;
    return this.run();
  }

  /** The editor goes: a pending save runs at once. */
  flush(): Promise<void> {
    if (!this.timer) return Promise.resolve();
    this.cancelTimer();
    return this.run();
  }

  private cancelTimer() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private async run(): Promise<void> {
    const save = this.pending;
    this.pending = null;
    if (!save) return;
    const startedAt = this.changes;
    this.setStatus('saving');
    try {
      await save();
      // A change typed while the save was under way is not in what it
      // measured; it stays unsaved and its own timer saves it.
      if (this.changes === startedAt) {
        this.setStatus('saved');
      } else {
        this.setStatus('dirty');
      }
      this.opts.onSaved?.();
    } catch {
      this.setStatus('dirty');
    }
  }

  private setStatus(s: SaveStatus) {
    if (this.current === s) return;
    this.current = s;
    this.opts.onStatus?.(s);
  }
}
