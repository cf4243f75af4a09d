// What a batch of workspace-document changes means for the lists built from
// it: whether files came or went, and whether the installed apps may differ.

import type * as Y from 'yjs';
import { INSTALL_RECORD_RE } from '../../shared/app-install.ts';
import { changedMetaPaths, oncePerBatch } from '../../shared/workspace-meta.ts';
import type { FileEntry } from '../../shared/file-entries.ts';

export interface MetaMarks {
  /** A path was added to or removed from `fileMeta`. */
  readonly membership: boolean;
  /** A change touched the platform folder or an app's install record. */
  readonly apps: boolean;
}

export function touchesApps(path: string): boolean {
  return path.startsWith('_tq/') || INSTALL_RECORD_RE.test(path);
}

/** Reads the events of one `observeDeep` batch on `fileMeta`, once for all its watchers. */
export const metaChangeMarks = oncePerBatch((events, meta): MetaMarks => {
  let membership = false;
  let apps = false;
  for (const ev of events) {
    if (ev.target === meta) {
      for (const [key, change] of ev.changes.keys) {
        if (change.action === 'add' || change.action === 'delete') membership = true;
        if (touchesApps(key)) apps = true;
      }
    } else {
      const key = ev.path[0];
      if (typeof key === 'string' && touchesApps(key)) apps = true;
    }
  }
  return { membership, apps };
});

/** Path, size and kind of every entry, sorted: equal exactly when the file list would look the same. */
export function filesSignature(files: readonly FileEntry[]): string {
  return files
    .map((f) => f.path + ':' + f.sizeBytes + ':' + (f.kind ?? ''))
    .sort()
    .join('|');
}

/**
 * How long after handing on one burst the next waits, for a map of `size`
 * entries: what reads the whole list costs time and memory in proportion to
 * it (about 20 ms for 10,000 files, with the file tree drawn again after
 * it, and each reading's copy of the list left for the collector), so a
 * workspace that another device keeps filling is read again about ten times
 * a second at 1,000 files and once a second at most (from 10,000), not for
 * every file, and the page keeps time for the person and for writing the
 * files. A change after a quiet moment is handed on at once at any size.
 */
export function burstGapMs(size: number): number {
  return Math.min(MAX_BURST_GAP_MS, size / ENTRIES_PER_GAP_MS);
}
export const MAX_BURST_GAP_MS = 1_000;
const ENTRIES_PER_GAP_MS = 10;

/**
 * Watches `fileMeta` and hands the changes of one burst to `handle` once, on
 * the next turn of the event loop, with their marks merged. Another device
 * filling a workspace delivers every new file as a change of its own; reading
 * the whole list again for each one made the work grow with the square of the
 * number of files. A burst that follows another closely waits out the gap of
 * `burstGapMs`. `handle` also gets the paths whose entry came, went or
 * changed in the burst; a change made while it runs is handed on with the
 * next burst. Returns the function that stops watching.
 */
export function watchMetaBursts<E>(meta: Y.AbstractType<E> & { size?: number }, handle: (marks: MetaMarks, paths: ReadonlySet<string>) => void): () => void {
  let pending: MetaMarks | null = null;
  // The paths of each batch of the burst, shared with the other watchers:
  // joined only when the burst had more than one.
  let parts: ReadonlySet<string>[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  let handedAt = -Infinity;
  const flush = () => {
    timer = null;
    const marks = pending;
    const changed = parts.length === 1 ? parts[0] : new Set(parts.flatMap((p) => [...p]));
    pending = null;
    parts = [];
    handedAt = Date.now();
    if (marks) handle(marks, changed);
  };
  const onEvents = (events: Y.YEvent<Y.AbstractType<unknown>>[]) => {
    const marks = metaChangeMarks(events, meta);
    parts.push(changedMetaPaths(events, meta));
    pending = pending ? { membership: pending.membership || marks.membership, apps: pending.apps || marks.apps } : marks;
    if (timer !== null) return;
    // A Y.Map counts its entries by walking every one of them (and a copy of
    // each pair): after a quiet moment the burst goes at once whatever the
    // size, so a save after a pause in typing does not read the whole list.
    const since = Date.now() - handedAt;
    timer = setTimeout(flush, since >= MAX_BURST_GAP_MS ? 0 : Math.max(0, burstGapMs(meta.size ?? 0) - since));
  };
  meta.observeDeep(onEvents);
  return () => {
    meta.unobserveDeep(onEvents);
    if (timer !== null) clearTimeout(timer);
    timer = null;
    pending = null;
    parts = [];
  };
}
