// What a workspace stores on the service, put into groups a person can read.
// The service knows only opaque file ids; the names come from the workspace's
// own index on this device.

export const META_PREFIX = '\u0000meta:';

export interface UsageRecord {
  fileId: string;
  sizeBytes: number;
  framesWritten: number;
  lastWriteAt?: string | number | null;
}

export interface UsageFileRow {
  fileId: string;
  path: string | null;
  displayName: string;
  sizeBytes: number;
  framesWritten: number;
  lastWriteAt: number | null;
}

export interface UsageGroup {
  label: string;
  sizeBytes: number;
  framesWritten: number;
  lastWriteAt: number | null;
  files: UsageFileRow[];
}

export function usageGroupLabel(fileId: string, path: string | null | undefined): string {
  if (fileId.startsWith(META_PREFIX) || (path ?? '').startsWith(META_PREFIX)) return 'Workspace metadata';
  if (!path) return 'Other / unmapped';
  const app = /^_tqApps\/([^/]+)\//.exec(path);
  if (app) return 'App · ' + app[1];
  return 'Workspace files';
}

function timeOf(value: unknown): number {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (typeof value === 'string' && value) {
    const t = Date.parse(value);
    return Number.isFinite(t) ? t : 0;
  }
  return 0;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function rowName(fileId: string, path: string | null): string {
  if (fileId.startsWith(META_PREFIX)) return 'workspace index';
  if (path) return path;
  return fileId.slice(0, 8) + '… (opaque)';
}

/** Groups in order of their writes, largest first; equal counts keep their order. */
export function groupUsage(records: readonly UsageRecord[], index: readonly { path: string; fileId: string }[]): { groups: UsageGroup[]; sizeBytes: number; framesWritten: number } {
  const pathOf = new Map<string, string>();
  for (const e of index) pathOf.set(e.fileId, e.path);
  const groups: UsageGroup[] = [];
  const byLabel = new Map<string, UsageGroup>();
  for (const r of records) {
    const fileId = String(r.fileId ?? '');
    const path = pathOf.get(fileId) ?? null;
    const label = usageGroupLabel(fileId, path);
    let g = byLabel.get(label);
    if (!g) {
      g = { label, sizeBytes: 0, framesWritten: 0, lastWriteAt: null, files: [] };
      byLabel.set(label, g);
      groups.push(g);
    }
    const size = num(r.sizeBytes);
    const frames = num(r.framesWritten);
    const at = timeOf(r.lastWriteAt);
    g.sizeBytes += size;
    g.framesWritten += frames;
    const later = Math.max(g.lastWriteAt ?? 0, at);
    g.lastWriteAt = later === 0 ? null : later;
    g.files.push({ fileId, path, displayName: rowName(fileId, path), sizeBytes: size, framesWritten: frames, lastWriteAt: at === 0 ? null : at });
  }
  // Array sort is stable, so equal counts keep the order they arrived in.
  for (const g of groups) g.files.sort((a, b) => b.framesWritten - a.framesWritten);
  groups.sort((a, b) => b.framesWritten - a.framesWritten);
  return {
    groups,
    sizeBytes: groups.reduce((s, g) => s + g.sizeBytes, 0),
    framesWritten: groups.reduce((s, g) => s + g.framesWritten, 0),
  };
}
