// The build page's rules that do not need a screen: which draft contents the
// page has loaded, when the draft can be saved, what the save dialog says,
// and how a picked icon is written into the app's manifest.

import { draftEntry, compareSemver, isValidSemver, newestVersion, savedVersions, type AppRecord } from '../../shared/app-install.ts';
import { decodeUtf8, encodeUtf8, parseSingleFileManifest, setInlineManifest } from '../../shared/single-file.ts';
import type { DraftDiff } from '../../shared/draft-assets.ts';
import { plural } from '../lib/api.ts';

export const DRAFT_READ_RETRIES = 4;
export const DRAFT_READ_RETRY_MS = 400;
export const DIFF_LIST_LIMIT = 12;

export type WorkingCopy = Record<string, Uint8Array>;

/** The draft's files as "<path>:<hash>" sorted by path and joined with "|"; empty without a draft. */
export function draftSignature(record: Pick<AppRecord, 'versions'> | null | undefined): string {
  const draft = record ? draftEntry(record) : null;
  if (!draft) return '';
  return Object.keys(draft.files)
    .sort()
    .map((p) => p + ':' + draft.files[p])
    .join('|');
}

/** What one read attempt decides: install the copy, try again, or give up. */
export function readOutcome(allRead: boolean, attempt: number): 'install' | 'retry' | 'give-up' {
  if (allRead) return 'install';
  return attempt >= DRAFT_READ_RETRIES ? 'give-up' : 'retry';
}

export function workingCopyComplete(record: AppRecord | null, copy: WorkingCopy | null, filesMissing: boolean): boolean {
  const draft = record ? draftEntry(record) : null;
  return !!copy && !!draft && Object.keys(copy).length === Object.keys(draft.files).length && !filesMissing;
}

/** Whether the page shows the open card in place of the editor. */
export function openCardShown(o: { hasRecord: boolean; hasDraft: boolean; dataFiles: number; draftDataFiles: number; skippedCopy: boolean }): boolean {
  if (!o.hasRecord) return false;
  if (!o.hasDraft) return true;
  return o.dataFiles > 0 && o.draftDataFiles === 0 && !o.skippedCopy;
}

export interface VersionCheck {
  valid: boolean;
  notNewer: boolean;
  message: string;
}

export function checkVersionText(text: string, record: Pick<AppRecord, 'versions'>): VersionCheck {
  const valid = isValidSemver(text);
  const newest = savedVersions(record)[0] ?? null;
  const notNewer = valid && !!newest && compareSemver(text, newest) <= 0;
  let message = '';
  if (!valid) message = `A version is a semver, like 1.2.0. “${text === '' ? 'nothing' : text}” is not one.`;
  else if (notNewer) message = `v${text} is not newer than v${newest}, and a saved version's bytes never change, so the number has to move forward.`;
  return { valid, notNewer, message };
}

export function saveButtonLabel(busy: boolean, text: string, valid: boolean): string {
  if (busy) return 'Saving…';
  return valid ? `Save v${text}` : 'Save v…';
}

/** "1 file differs", "3 files differ", with ", <n> the same" when some are unchanged. */
export function diffCountText(diff: Pick<DraftDiff, 'added' | 'changed' | 'removed' | 'unchanged'>): string {
  const n = diff.added.length + diff.changed.length + diff.removed.length;
  const parts: string[] = [];
  if (n > 0) parts.push(plural(n, 'file') + (n === 1 ? ' differs' : ' differ'));
  if (diff.unchanged > 0) parts.push(`${diff.unchanged} the same`);
  return parts.join(', ');
}

export interface DiffRow {
  kind: 'removed' | 'added' | 'changed';
  path: string;
}

export function diffRows(diff: Pick<DraftDiff, 'added' | 'changed' | 'removed'>): { rows: DiffRow[]; more: number } {
  const all: DiffRow[] = [
    ...diff.removed.map((path) => ({ kind: 'removed' as const, path })),
    ...diff.added.map((path) => ({ kind: 'added' as const, path })),
    ...diff.changed.map((path) => ({ kind: 'changed' as const, path })),
  ];
  return { rows: all.slice(0, DIFF_LIST_LIMIT), more: Math.max(0, all.length - DIFF_LIST_LIMIT) };
}

export function newHostsHeadline(n: number): string {
  return `This version asks to reach ${plural(n, 'new host')}.`;
}

/** The newest saved version, for the texts that name what the app goes back to. */
export function newestSaved(record: Pick<AppRecord, 'versions'>): string | null {
  const v = newestVersion(record);
  return v && v !== 'draft' ? v : null;
}

function withLook(manifest: Record<string, unknown>, icon: unknown, color: string | null | undefined): Record<string, unknown> {
  const next: Record<string, unknown> = { ...manifest };
  if (icon !== undefined) next.icon = icon;
  if (color !== undefined) {
    if (color === null) delete next.color;
    else next.color = color;
  }
  return next;
}

/**
 * The working copy with a new icon or colour in the app's manifest: its
 * tq.json when that parses, else the inline manifest of its index.html.
 * Null when the copy has no manifest to carry it.
 */
export function withManifestLook(copy: WorkingCopy, change: { icon?: unknown; color?: string | null }): WorkingCopy | null {
  const tq = copy['tq.json'];
  if (tq) {
    try {
      const value = JSON.parse(decodeUtf8(tq));
      if (value && typeof value === 'object' && !Array.isArray(value)) {
        return { ...copy, 'tq.json': encodeUtf8(JSON.stringify(withLook(value, change.icon, change.color), null, 2) + '\n') };
      }
    } catch {
      /* an unreadable tq.json is left to the person; the inline manifest may still carry the look */
    }
  }
  const index = copy['index.html'];
  if (index) {
    const html = decodeUtf8(index);
    const parsed = parseSingleFileManifest(html, { requireVersion: false });
    if (parsed.ok) return { ...copy, 'index.html': encodeUtf8(setInlineManifest(html, withLook(parsed.manifest as unknown as Record<string, unknown>, change.icon, change.color))) };
  }
  return null;
}
