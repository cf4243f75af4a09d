// The gallery's records and its blob store. A published version is frozen:
// its manifest and the digest of every file are rows, and the bytes live once
// per digest under gallery/blobs/, shared by every version that holds them.
// A blob is deleted only when no version of any app names it any more.
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { registerMigration, tx, type Db } from "../db.ts";
import { compareSemver } from "../../../src/shared/app-install.ts";

registerMigration(
  "gallery-1",
  `CREATE TABLE gallery_apps (
     id TEXT PRIMARY KEY,
     workspace_id TEXT NOT NULL,
     handle TEXT NOT NULL,
     slug TEXT NOT NULL,
     visibility TEXT NOT NULL DEFAULT 'private',
     created_at INTEGER NOT NULL,
     updated_at INTEGER NOT NULL
   );
   CREATE INDEX gallery_apps_ws ON gallery_apps (workspace_id);
   CREATE TABLE gallery_versions (
     app_id TEXT NOT NULL,
     version TEXT NOT NULL,
     manifest TEXT NOT NULL,
     size_bytes INTEGER NOT NULL,
     created_at INTEGER NOT NULL,
     PRIMARY KEY (app_id, version)
   );
   CREATE TABLE gallery_files (
     app_id TEXT NOT NULL,
     version TEXT NOT NULL,
     path TEXT NOT NULL,
     sha TEXT NOT NULL,
     size_bytes INTEGER NOT NULL,
     PRIMARY KEY (app_id, version, path)
   );
   CREATE INDEX gallery_files_sha ON gallery_files (sha);
   CREATE TABLE gallery_paths (
     handle TEXT NOT NULL,
     slug TEXT NOT NULL,
     app_id TEXT NOT NULL,
     PRIMARY KEY (handle, slug)
   );
   CREATE TABLE gallery_stars (
     app_id TEXT NOT NULL,
     user_id TEXT NOT NULL,
     PRIMARY KEY (app_id, user_id)
   );
   CREATE TABLE gallery_forks (
     app_id TEXT NOT NULL,
     workspace_id TEXT NOT NULL,
     PRIMARY KEY (app_id, workspace_id)
   );`,
);

export type Visibility = "private" | "pending" | "public";

export interface AppRow {
  id: string;
  workspace_id: string;
  handle: string;
  slug: string;
  visibility: Visibility;
  created_at: number;
  updated_at: number;
}

export interface VersionRow {
  app_id: string;
  version: string;
  manifest: string;
  size_bytes: number;
  created_at: number;
}

export interface FileRow {
  path: string;
  sha: string;
  size_bytes: number;
}

export function sha256Hex(bytes: Uint8Array): string {
  return createHash("sha256").update(bytes).digest("hex");
}

export class GalleryStore {
  db: Db;
  blobDir: string;

  constructor(db: Db, dataDir: string) {
    this.db = db;
    this.blobDir = join(dataDir, "gallery", "blobs");
    // Like everything else in the data folder, for the service's own user only.
    mkdirSync(join(this.blobDir, "tmp"), { recursive: true, mode: 0o700 });
  }

  // ---- blobs ----

  /** The file of a digest; the caller has checked that it is 64 hex digits. */
  blobPath(sha: string): string {
    return join(this.blobDir, sha.slice(0, 2), sha);
  }

  /** Stores bytes under their digest (atomically; an existing blob is kept as it is). */
  putBlob(bytes: Uint8Array): string {
    const sha = sha256Hex(bytes);
    const file = this.blobPath(sha);
    if (existsSync(file)) return sha;
    mkdirSync(join(this.blobDir, sha.slice(0, 2)), { recursive: true, mode: 0o700 });
    const tmp = join(this.blobDir, "tmp", randomBytes(8).toString("hex"));
    writeFileSync(tmp, bytes, { mode: 0o600 });
    renameSync(tmp, file);
    return sha;
  }

  /** Deletes the blobs of these digests that no version names any more. */
  freeUnreferenced(digests: Iterable<string>): void {
    const used = this.db.prepare("SELECT 1 FROM gallery_files WHERE sha = ? LIMIT 1");
    for (const sha of new Set(digests)) {
      if (used.get(sha)) continue;
      rmSync(this.blobPath(sha), { force: true });
    }
  }

  // ---- records ----

  app(id: string): AppRow | undefined {
    return this.db.prepare("SELECT * FROM gallery_apps WHERE id = ?").get(id) as AppRow | undefined;
  }

  appsOfWorkspaces(workspaceIds: string[]): AppRow[] {
    if (workspaceIds.length === 0) return [];
    const marks = workspaceIds.map(() => "?").join(",");
    return this.db
      .prepare(`SELECT * FROM gallery_apps WHERE workspace_id IN (${marks}) ORDER BY updated_at DESC, id`)
      .all(...workspaceIds) as unknown as AppRow[];
  }

  publicApps(): AppRow[] {
    return this.db.prepare("SELECT * FROM gallery_apps WHERE visibility = 'public' ORDER BY updated_at DESC, id").all() as unknown as AppRow[];
  }

  /** Apps submitted for public listing, the longest waiting first: what the operator reviews. */
  pendingApps(): AppRow[] {
    return this.db.prepare("SELECT * FROM gallery_apps WHERE visibility = 'pending' ORDER BY updated_at, id").all() as unknown as AppRow[];
  }

  setVisibility(appId: string, visibility: Visibility, now: number): void {
    this.db.prepare("UPDATE gallery_apps SET visibility = ?, updated_at = ? WHERE id = ?").run(visibility, now, appId);
  }

  /** The name a listing shows: the current version's display name, else the slug. */
  displayName(a: AppRow): string {
    const cur = this.currentVersion(a.id);
    const m = cur ? (JSON.parse(cur.manifest) as Record<string, unknown>) : {};
    return typeof m.displayName === "string" && m.displayName ? m.displayName : a.slug;
  }

  /** The app that answers at a place: the one that lives there now, else the last one that did. */
  appAtPath(handle: string, slug: string): AppRow | undefined {
    const live = this.db.prepare("SELECT * FROM gallery_apps WHERE handle = ? AND slug = ?").get(handle, slug) as AppRow | undefined;
    if (live) return live;
    const alias = this.db.prepare("SELECT app_id FROM gallery_paths WHERE handle = ? AND slug = ?").get(handle, slug) as
      | { app_id: string }
      | undefined;
    return alias ? this.app(alias.app_id) : undefined;
  }

  liveAppAt(handle: string, slug: string): AppRow | undefined {
    return this.db.prepare("SELECT * FROM gallery_apps WHERE handle = ? AND slug = ?").get(handle, slug) as AppRow | undefined;
  }

  claimPath(handle: string, slug: string, appId: string): void {
    this.db
      .prepare("INSERT INTO gallery_paths (handle, slug, app_id) VALUES (?, ?, ?) ON CONFLICT (handle, slug) DO UPDATE SET app_id = excluded.app_id")
      .run(handle, slug, appId);
  }

  versions(appId: string): VersionRow[] {
    const rows = this.db.prepare("SELECT * FROM gallery_versions WHERE app_id = ?").all(appId) as unknown as VersionRow[];
    return rows.sort((a, b) => compareSemver(b.version, a.version) || b.created_at - a.created_at);
  }

  version(appId: string, version: string): VersionRow | undefined {
    return this.db.prepare("SELECT * FROM gallery_versions WHERE app_id = ? AND version = ?").get(appId, version) as VersionRow | undefined;
  }

  currentVersion(appId: string): VersionRow | undefined {
    return this.versions(appId)[0];
  }

  files(appId: string, version: string): FileRow[] {
    return this.db
      .prepare("SELECT path, sha, size_bytes FROM gallery_files WHERE app_id = ? AND version = ? ORDER BY path")
      .all(appId, version) as unknown as FileRow[];
  }

  starCount(appId: string): number {
    return (this.db.prepare("SELECT COUNT(*) AS n FROM gallery_stars WHERE app_id = ?").get(appId) as { n: number }).n;
  }

  forkCount(appId: string): number {
    return (this.db.prepare("SELECT COUNT(*) AS n FROM gallery_forks WHERE app_id = ?").get(appId) as { n: number }).n;
  }

  /**
   * Adds one frozen version. The bytes are stored first (a blob without a
   * row is harmless and freed below when the rows cannot be written).
   */
  addVersion(appId: string, version: string, manifest: Record<string, unknown>, assets: Map<string, Uint8Array>, now: number, before?: () => void): void {
    const digests: string[] = [];
    const rows: FileRow[] = [];
    for (const [path, bytes] of assets) {
      const sha = this.putBlob(bytes);
      digests.push(sha);
      rows.push({ path, sha, size_bytes: bytes.byteLength });
    }
    const size = rows.reduce((n, r) => n + r.size_bytes, 0);
    try {
      tx(this.db, () => {
        before?.();
        this.db
          .prepare("INSERT INTO gallery_versions (app_id, version, manifest, size_bytes, created_at) VALUES (?, ?, ?, ?, ?)")
          .run(appId, version, JSON.stringify(manifest), size, now);
        const ins = this.db.prepare("INSERT INTO gallery_files (app_id, version, path, sha, size_bytes) VALUES (?, ?, ?, ?, ?)");
        for (const r of rows) ins.run(appId, version, r.path, r.sha, r.size_bytes);
        this.db.prepare("UPDATE gallery_apps SET updated_at = ? WHERE id = ?").run(now, appId);
      });
    } catch (e) {
      this.freeUnreferenced(digests);
      throw e;
    }
  }

  removeVersion(appId: string, version: string): void {
    const digests = this.files(appId, version).map((f) => f.sha);
    tx(this.db, () => {
      this.db.prepare("DELETE FROM gallery_files WHERE app_id = ? AND version = ?").run(appId, version);
      this.db.prepare("DELETE FROM gallery_versions WHERE app_id = ? AND version = ?").run(appId, version);
      this.db.prepare("UPDATE gallery_apps SET updated_at = ? WHERE id = ?").run(Date.now(), appId);
    });
    this.freeUnreferenced(digests);
  }

  removeApp(appId: string): void {
    const digests = (this.db.prepare("SELECT sha FROM gallery_files WHERE app_id = ?").all(appId) as { sha: string }[]).map((r) => r.sha);
    tx(this.db, () => {
      for (const t of ["gallery_files", "gallery_versions", "gallery_stars", "gallery_forks", "gallery_paths"]) {
        this.db.prepare(`DELETE FROM ${t} WHERE app_id = ?`).run(appId);
      }
      this.db.prepare("DELETE FROM gallery_apps WHERE id = ?").run(appId);
    });
    this.freeUnreferenced(digests);
  }
}
