// The operator's storage limit per workspace (frames and blobs together).
// Summing a workspace's rows on every submit would cost more than the
// submit, so the total is read from the store now and then and counted up
// between reads.
import type { FrameStore } from "./store.ts";

const REFRESH_MS = 10_000;

export const DEFAULT_STORAGE_LIMIT_BYTES = 10 * 1024 ** 3;

export class StorageQuota {
  /** 0 means no limit. */
  readonly limitBytes: number;
  private readonly store: FrameStore;
  private readonly used = new Map<string, { bytes: number; at: number }>();

  constructor(store: FrameStore, limitBytes: number) {
    this.store = store;
    this.limitBytes = limitBytes;
  }

  usedBytes(workspaceId: string, now = Date.now()): number {
    let u = this.used.get(workspaceId);
    if (!u || now - u.at > REFRESH_MS) {
      u = { bytes: this.store.storageBytes(workspaceId), at: now };
      this.used.set(workspaceId, u);
    }
    return u.bytes;
  }

  /** Whether storing `bytes` more (less `freed` it replaces) would pass the limit. */
  wouldExceed(workspaceId: string, bytes: number, freed = 0): boolean {
    return this.limitBytes > 0 && this.usedBytes(workspaceId) + bytes - freed > this.limitBytes;
  }

  add(workspaceId: string, bytes: number): void {
    const u = this.used.get(workspaceId);
    if (u) u.bytes += bytes;
  }

  /** Reads the total from the store next time (after deletions, pruning or a failed write). */
  forget(workspaceId?: string): void {
    if (workspaceId === undefined) this.used.clear();
    else this.used.delete(workspaceId);
  }
}

/** "10G", "500M", "1048576": a size in bytes, binary units; null when not one. */
export function parseSize(text: string): number | null {
  const m = /^(\d+(?:\.\d+)?)\s*([KMGT]?)(?:i?B)?$/i.exec(text.trim());
  if (!m) return null;
  const unit = { "": 1, K: 1024, M: 1024 ** 2, G: 1024 ** 3, T: 1024 ** 4 }[m[2].toUpperCase() as "" | "K" | "M" | "G" | "T"];
  return Math.floor(Number(m[1]) * unit);
}

export function storageFullMessage(limitBytes: number): string {
  return `This workspace has used all the storage this server allows (${formatSize(limitBytes)}). Delete files or ask the operator to raise the limit.`;
}

function formatSize(n: number): string {
  for (const [u, v] of [["TiB", 1024 ** 4], ["GiB", 1024 ** 3], ["MiB", 1024 ** 2], ["KiB", 1024]] as const) {
    if (n >= v) return `${Math.round((n / v) * 10) / 10} ${u}`;
  }
  return `${n} bytes`;
}
