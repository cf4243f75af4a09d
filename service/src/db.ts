// The service's embedded store: one SQLite database in the data folder.
//
// Each module declares its own tables with `registerMigration(name, sql)` at
// its top level; `openDb` applies every registered migration that the
// database has not seen yet, in registration order, each in its own
// transaction, and records its name so it never runs twice.
import { DatabaseSync } from "node:sqlite";
import { chmodSync, closeSync, lstatSync, mkdirSync, openSync, readdirSync } from "node:fs";
import { join } from "node:path";

export type Db = DatabaseSync;

interface Migration {
  name: string;
  sql: string;
}

const migrations: Migration[] = [];

export function registerMigration(name: string, sql: string): void {
  if (migrations.some((m) => m.name === name)) {
    throw new Error(`migration registered twice: ${name}`);
  }
  migrations.push({ name, sql });
}

export function openDb(dataDir: string): Db {
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const file = join(dataDir, "service.sqlite");
  // SQLite gives the WAL and shared-memory files the database file's mode,
  // so the file exists private before SQLite first opens it.
  closeSync(openSync(file, "a", 0o600));
  const db = new DatabaseSync(file);
  // WAL lets the relay append frames while REST readers run; FULL makes a
  // commit durable before we answer, so an acknowledged write survives a kill.
  db.exec("PRAGMA journal_mode = WAL");
  makePrivate(dataDir);
  db.exec("PRAGMA synchronous = FULL");
  db.exec("PRAGMA foreign_keys = ON");
  db.exec("PRAGMA busy_timeout = 5000");
  applyMigrations(db);
  return db;
}

/**
 * The data folder holds password hashes, invitation links and session
 * digests: the folder is 0700 and what lies in it 0600 (folders 0700),
 * also when someone else created the folder with looser modes.
 */
export function makePrivate(dataDir: string): void {
  chmodSync(dataDir, 0o700);
  for (const name of readdirSync(dataDir)) {
    const p = join(dataDir, name);
    const st = lstatSync(p);
    if (st.isSymbolicLink()) continue;
    chmodSync(p, st.isDirectory() ? 0o700 : 0o600);
  }
}

/** Applies migrations registered after the database was opened. */
export function applyMigrations(db: Db): void {
  db.exec("CREATE TABLE IF NOT EXISTS _migrations (name TEXT PRIMARY KEY, applied_at INTEGER NOT NULL)");
  const seen = new Set(
    (db.prepare("SELECT name FROM _migrations").all() as { name: string }[]).map((r) => r.name),
  );
  for (const m of migrations) {
    if (seen.has(m.name)) continue;
    tx(db, () => {
      db.exec(m.sql);
      db.prepare("INSERT INTO _migrations (name, applied_at) VALUES (?, ?)").run(m.name, Date.now());
    });
  }
}

const depth = new WeakMap<Db, number>();

/**
 * Runs `fn` inside a transaction and commits only when it returns; any throw
 * rolls everything back, so a refused request never leaves a partial write.
 * Nested calls become savepoints. `fn` must be synchronous: node:sqlite is,
 * and an await inside would let other requests interleave with the open
 * transaction.
 */
export function tx<T>(db: Db, fn: () => T): T {
  const d = depth.get(db) ?? 0;
  const sp = `sp${d}`;
  db.exec(d === 0 ? "BEGIN IMMEDIATE" : `SAVEPOINT ${sp}`);
  depth.set(db, d + 1);
  try {
    const out = fn();
    if (out instanceof Promise) throw new Error("tx() callback must be synchronous");
    db.exec(d === 0 ? "COMMIT" : `RELEASE ${sp}`);
    return out;
  } catch (e) {
    if (d === 0) db.exec("ROLLBACK");
    else db.exec(`ROLLBACK TO ${sp}; RELEASE ${sp}`);
    throw e;
  } finally {
    depth.set(db, d);
  }
}

export function now(): number {
  return Date.now();
}
