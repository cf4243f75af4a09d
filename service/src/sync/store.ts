// The frame store: sealed frames per workspace and wire id, numbered by the
// service. Frames are opaque ciphertext; the store knows only their kind,
// size and when they arrived.
//
// Sequence numbers live in `sync_streams.last_seq`, not in MAX(seq) of the
// frames, so pruning or deleting a file never lets a number be handed out a
// second time: a client that resumes after seq N must never miss a later
// frame that reused a smaller number.
import { registerMigration, tx, type Db } from "../db.ts";
import { isSnapshotKind } from "../../../src/shared/sync-protocol.ts";
import { SYNC_HISTORY_RETENTION_MS } from "../../../src/shared/limits.ts";

registerMigration(
  "sync-frames",
  `
  CREATE TABLE sync_streams (
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    wire_id TEXT NOT NULL,
    last_seq INTEGER NOT NULL DEFAULT 0,
    frames_written INTEGER NOT NULL DEFAULT 0,
    last_write_at INTEGER,
    -- Bytes of updates stored since the newest snapshot; past a threshold
    -- the relay asks a subscriber for a fresh snapshot.
    bytes_since_snapshot INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (workspace_id, wire_id)
  );
  CREATE TABLE sync_frames (
    id INTEGER PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    wire_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    kind INTEGER NOT NULL,
    at INTEGER NOT NULL,
    size INTEGER NOT NULL,
    data BLOB NOT NULL,
    FOREIGN KEY (workspace_id, wire_id) REFERENCES sync_streams(workspace_id, wire_id) ON DELETE CASCADE
  );
  CREATE UNIQUE INDEX sync_frames_seq ON sync_frames(workspace_id, wire_id, seq);
  CREATE TABLE sync_blobs (
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    file_id TEXT NOT NULL,
    hash TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    uploaded_at INTEGER NOT NULL,
    recorded_at INTEGER,
    PRIMARY KEY (workspace_id, file_id)
  );
  `,
);

// How many frames a stream holds since its newest snapshot (the relay asks
// for a snapshot past a count as well as past a size), and the snapshot a
// fresh subscriber may start from: `base_seq` is a stored snapshot that holds
// every frame up to `base_covers`, so a catch-up from below `base_covers`
// starts there. Existing streams start with the frames they already hold
// since their newest snapshot counted.
registerMigration(
  "sync-frames-snapshot-base",
  `
  ALTER TABLE sync_streams ADD COLUMN frames_since_snapshot INTEGER NOT NULL DEFAULT 0;
  ALTER TABLE sync_streams ADD COLUMN base_seq INTEGER NOT NULL DEFAULT 0;
  ALTER TABLE sync_streams ADD COLUMN base_covers INTEGER NOT NULL DEFAULT 0;
  UPDATE sync_streams SET frames_since_snapshot = (
    SELECT COUNT(*) FROM sync_frames f WHERE f.workspace_id = sync_streams.workspace_id AND f.wire_id = sync_streams.wire_id
      AND f.seq > COALESCE((SELECT MAX(g.seq) FROM sync_frames g WHERE g.workspace_id = f.workspace_id AND g.wire_id = f.wire_id
        AND g.kind IN (1, 3)), 0)
  );
  `,
);

// Where each stream stood when a participant left: the highest seq stored
// then. Devices apply a former participant's frame of a stream only up to it,
// so what they wrote as members still arrives on a fresh device while what is
// signed with their key afterwards changes nothing. A stream made after they
// left has no row: none of their frames count there. People who left before
// this table existed get the stream's last frame stored by the time they left.
/** The bounds of the people who left before the table existed, from the times their frames were stored. */
export const FORMER_BOUNDARIES_BACKFILL = `
  INSERT INTO former_boundaries (workspace_id, user_id, wire_id, seq)
    SELECT p.workspace_id, p.user_id, s.wire_id,
           COALESCE((SELECT MAX(f.seq) FROM sync_frames f WHERE f.workspace_id = s.workspace_id AND f.wire_id = s.wire_id
                       AND f.at <= p.left_at), 0)
      FROM former_participants p JOIN sync_streams s ON s.workspace_id = p.workspace_id
      WHERE true
    ON CONFLICT DO NOTHING;
`;

registerMigration(
  "former-participant-boundaries",
  `
  CREATE TABLE former_boundaries (
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL,
    wire_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    PRIMARY KEY (workspace_id, user_id, wire_id)
  );
  ${FORMER_BOUNDARIES_BACKFILL}
  `,
);

export interface NewFrame {
  workspaceId: string;
  wireId: string;
  kind: number;
  data: Uint8Array;
}

export interface StoredFrame {
  seq: number;
  kind: number;
  at: number;
  data: Uint8Array;
}

export interface AppendResult {
  seq: number;
  /** Bytes and number of the frames stored since the newest snapshot, this one included (0 for a snapshot). */
  bytesSinceSnapshot: number;
  framesSinceSnapshot: number;
}

interface StreamRow {
  last_seq: number;
  bytes_since_snapshot: number;
  frames_since_snapshot: number;
}

export class FrameStore {
  readonly db: Db;
  private readonly q;

  constructor(db: Db) {
    this.db = db;
    this.q = {
      stream: db.prepare(
        "SELECT last_seq, bytes_since_snapshot, frames_since_snapshot FROM sync_streams WHERE workspace_id = ? AND wire_id = ?",
      ),
      createStream: db.prepare("INSERT INTO sync_streams (workspace_id, wire_id) VALUES (?, ?) ON CONFLICT DO NOTHING"),
      bumpStream: db.prepare(
        `UPDATE sync_streams SET last_seq = ?, frames_written = frames_written + 1, last_write_at = ?,
           bytes_since_snapshot = ?, frames_since_snapshot = ? WHERE workspace_id = ? AND wire_id = ?`,
      ),
      setBase: db.prepare(
        "UPDATE sync_streams SET base_seq = ?, base_covers = ? WHERE workspace_id = ? AND wire_id = ? AND base_covers < ?",
      ),
      baseSeq: db.prepare("SELECT base_seq AS seq FROM sync_streams WHERE workspace_id = ? AND wire_id = ?"),
      dropSnapshot: db.prepare("DELETE FROM sync_frames WHERE workspace_id = ? AND wire_id = ? AND seq = ? AND kind IN (1, 3)"),
      // The base counts only while its snapshot is still stored.
      base: db.prepare(
        `SELECT s.base_covers AS covers, f.seq AS seq, f.kind AS kind, f.at AS at, f.data AS data FROM sync_streams s
           JOIN sync_frames f ON f.workspace_id = s.workspace_id AND f.wire_id = s.wire_id AND f.seq = s.base_seq
           WHERE s.workspace_id = ? AND s.wire_id = ? AND s.base_seq > 0`,
      ),
      insert: db.prepare("INSERT INTO sync_frames (workspace_id, wire_id, seq, kind, at, size, data) VALUES (?, ?, ?, ?, ?, ?, ?)"),
      latest: db.prepare("SELECT MAX(seq) AS seq FROM sync_frames WHERE workspace_id = ? AND wire_id = ?"),
      page: db.prepare(
        `SELECT seq, kind, at, data FROM sync_frames WHERE workspace_id = ? AND wire_id = ? AND seq > ?
         ORDER BY seq LIMIT ?`,
      ),
      pageBytes: db.prepare(
        `SELECT seq, size FROM sync_frames WHERE workspace_id = ? AND wire_id = ? AND seq > ? ORDER BY seq LIMIT ?`,
      ),
      history: db.prepare(
        `SELECT seq, kind, at, data FROM sync_frames WHERE workspace_id = ? AND wire_id = ? AND seq >= ?
         ORDER BY seq LIMIT ?`,
      ),
      dropFrames: db.prepare("DELETE FROM sync_frames WHERE workspace_id = ? AND wire_id = ?"),
      resetStream: db.prepare(
        `UPDATE sync_streams SET frames_written = 0, last_write_at = NULL, bytes_since_snapshot = 0, frames_since_snapshot = 0,
           base_seq = 0, base_covers = 0 WHERE workspace_id = ? AND wire_id = ?`,
      ),
      usage: db.prepare(
        `SELECT hex(s.wire_id) AS fileIdHex, s.frames_written AS framesWritten, s.last_write_at AS lastWriteAt,
                COALESCE((SELECT SUM(f.size) FROM sync_frames f WHERE f.workspace_id = s.workspace_id AND f.wire_id = s.wire_id), 0)
                + COALESCE((SELECT b.size_bytes FROM sync_blobs b WHERE b.workspace_id = s.workspace_id AND b.file_id = s.wire_id), 0) AS sizeBytes
         FROM sync_streams s WHERE s.workspace_id = ? AND (s.frames_written > 0 OR EXISTS
           (SELECT 1 FROM sync_blobs b WHERE b.workspace_id = s.workspace_id AND b.file_id = s.wire_id))
         UNION ALL
         SELECT hex(b.file_id), 0, b.uploaded_at, b.size_bytes FROM sync_blobs b WHERE b.workspace_id = ? AND NOT EXISTS
           (SELECT 1 FROM sync_streams s WHERE s.workspace_id = b.workspace_id AND s.wire_id = b.file_id)
         ORDER BY 1`,
      ),
      frameBytes: db.prepare("SELECT COALESCE(SUM(size), 0) AS n FROM sync_frames WHERE workspace_id = ?"),
      blobBytes: db.prepare("SELECT COALESCE(SUM(size_bytes), 0) AS n FROM sync_blobs WHERE workspace_id = ?"),
      // Wire ids go out and back as blobs: read as text, the workspace
      // document's id (it begins with a NUL character) would come back empty.
      newestSnapshots: db.prepare(
        `SELECT workspace_id, CAST(wire_id AS BLOB) AS wire_id, MAX(seq) AS seq FROM sync_frames WHERE kind IN (1, 3)
         GROUP BY workspace_id, wire_id`,
      ),
      prune: db.prepare(
        "DELETE FROM sync_frames WHERE workspace_id = ? AND wire_id = CAST(? AS TEXT) AND seq < ? AND at < ?",
      ),
    };
  }

  /**
   * Stores frames in one transaction and gives each its seq, in order. When
   * this returns, every frame is committed; on a throw none is.
   */
  appendAll(frames: NewFrame[], at = Date.now()): AppendResult[] {
    return tx(this.db, () => {
      const touched = new Map<string, StreamRow>();
      return frames.map((f) => {
        const k = f.workspaceId + "\n" + f.wireId;
        let row = touched.get(k);
        if (!row) {
          this.q.createStream.run(f.workspaceId, f.wireId);
          row = { ...(this.q.stream.get(f.workspaceId, f.wireId) as unknown as StreamRow) };
          touched.set(k, row);
        }
        const seq = row.last_seq + 1;
        row.last_seq = seq;
        const snapshot = isSnapshotKind(f.kind);
        row.bytes_since_snapshot = snapshot ? 0 : row.bytes_since_snapshot + f.data.length;
        row.frames_since_snapshot = snapshot ? 0 : row.frames_since_snapshot + 1;
        this.q.insert.run(f.workspaceId, f.wireId, seq, f.kind, at, f.data.length, f.data);
        this.q.bumpStream.run(seq, at, row.bytes_since_snapshot, row.frames_since_snapshot, f.workspaceId, f.wireId);
        return { seq, bytesSinceSnapshot: row.bytes_since_snapshot, framesSinceSnapshot: row.frames_since_snapshot };
      });
    });
  }

  /**
   * Records that the stored snapshot `seq` holds every frame up to `covers`;
   * a base only ever moves forward. The snapshot of the base it replaces is
   * dropped; gives whether one was (the stored bytes changed).
   */
  setBase(workspaceId: string, wireId: string, seq: number, covers: number): boolean {
    return tx(this.db, () => {
      const before = this.q.baseSeq.get(workspaceId, wireId) as { seq: number } | undefined;
      if (Number(this.q.setBase.run(seq, covers, workspaceId, wireId, covers).changes) === 0) return false;
      // The base it replaces was a snapshot the relay asked for: nobody was
      // sent it live, and the new one holds all it held.
      if (!before || before.seq === 0 || before.seq >= seq) return false;
      return Number(this.q.dropSnapshot.run(workspaceId, wireId, before.seq).changes) > 0;
    });
  }

  /**
   * The stored snapshot of the wire id that holds every frame up to `covers`,
   * or null when there is none: frames up to `covers` need not be replayed
   * one by one.
   */
  base(workspaceId: string, wireId: string): (StoredFrame & { covers: number }) | null {
    const r = this.q.base.get(workspaceId, wireId) as (StoredFrame & { covers: number }) | undefined;
    return r ? { covers: r.covers, seq: r.seq, kind: r.kind, at: r.at, data: r.data } : null;
  }

  /** Highest seq among the stored frames of a wire id; 0 when none is stored. */
  latestSeq(workspaceId: string, wireId: string): number {
    const r = this.q.latest.get(workspaceId, wireId) as { seq: number | null };
    return r.seq ?? 0;
  }

  /**
   * Frames after `afterSeq` in ascending seq, at most `maxRows` rows and,
   * beyond the first row, at most `maxBytes` of ciphertext, so a catch-up
   * never pulls a whole history into memory at once.
   */
  framesAfter(workspaceId: string, wireId: string, afterSeq: number, maxRows: number, maxBytes: number): StoredFrame[] {
    const sizes = this.q.pageBytes.all(workspaceId, wireId, afterSeq, maxRows) as { seq: number; size: number }[];
    let rows = 0;
    let bytes = 0;
    for (const r of sizes) {
      if (rows > 0 && bytes + r.size > maxBytes) break;
      rows++;
      bytes += r.size;
    }
    if (rows === 0) return [];
    return (this.q.page.all(workspaceId, wireId, afterSeq, rows) as { seq: number; kind: number; at: number; data: Uint8Array }[]).map(
      (r) => ({ seq: r.seq, kind: r.kind, at: r.at, data: r.data }),
    );
  }

  /** History of a wire id from `fromSeq` on (inclusive), ascending. */
  history(workspaceId: string, wireId: string, fromSeq: number, limit: number): StoredFrame[] {
    return this.q.history.all(workspaceId, wireId, fromSeq, limit) as unknown as StoredFrame[];
  }

  /** Drops a file's frames; its seq counter stays so numbers keep growing. */
  dropFrames(workspaceId: string, wireId: string): void {
    tx(this.db, () => {
      this.q.dropFrames.run(workspaceId, wireId);
      this.q.resetStream.run(workspaceId, wireId);
    });
  }

  usage(workspaceId: string): { fileId: string; sizeBytes: number; framesWritten: number; lastWriteAt: number | null }[] {
    // The workspace document's wire id begins with a NUL character, and text
    // read back from the database ends at the first NUL: the ids travel as
    // hex so the document's record keeps its name.
    const rows = this.q.usage.all(workspaceId, workspaceId) as { fileIdHex: string; sizeBytes: number; framesWritten: number; lastWriteAt: number | null }[];
    return rows.map(({ fileIdHex, ...rest }) => ({ fileId: Buffer.from(fileIdHex, "hex").toString("utf8"), ...rest }));
  }

  storageBytes(workspaceId: string): number {
    const f = this.q.frameBytes.get(workspaceId) as { n: number };
    const b = this.q.blobBytes.get(workspaceId) as { n: number };
    return f.n + b.n;
  }

  /**
   * Removes frames older than the retention window, but only those that a
   * newer stored snapshot covers: a device that starts from nothing can
   * always rebuild the document from what is left. Returns how many went.
   */
  prune(now = Date.now()): number {
    const cutoff = now - SYNC_HISTORY_RETENTION_MS;
    const snaps = this.q.newestSnapshots.all() as { workspace_id: string; wire_id: Uint8Array; seq: number }[];
    let removed = 0;
    tx(this.db, () => {
      for (const s of snaps) removed += Number(this.q.prune.run(s.workspace_id, s.wire_id, s.seq, cutoff).changes);
    });
    return removed;
  }
}
