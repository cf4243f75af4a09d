// The disk mirror on the real engine and service: a person's second device
// writes a text file and a 3 MiB binary file, and both land byte for byte in
// the first device's workspace folder; a later edit reaches the file; an entry
// whose path climbs out of the folder writes nothing outside it.

import 'fake-indexeddb/auto';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join as joinPath } from 'node:path';
import { FAST_ARGON2 } from '../../service/test/harness.ts';
import { uniqueEmail } from '../../service/test/fixtures.ts';
import { openDb } from '../../service/src/db.ts';
import '../../service/src/modules.ts';
import { createSession, createUser } from '../../service/src/users.ts';
import { sodiumReady, type Identity } from '../../src/shared/crypto.ts';
import { resolveWorkspaceKey, rosterSignKeys } from '../../src/shared/e2ee-client.ts';
import { createBlobStore } from '../../src/shared/blob-upload.ts';
import { patchFileMeta } from '../../src/shared/workspace-meta.ts';
import { serviceClientFor, type ServiceClient } from '../../src/web/lib/api.ts';
import { createIdentity } from '../../src/web/lib/passphrase.ts';
import { WorkspaceSync, syncSocketAddress } from '../../src/web/lib/workspace-sync.ts';
import { makeWorkspaceFiles } from '../../src/web/lib/workspace-files.ts';
import { startDiskMirror, type DiskMirrorDeps } from '../../src/web/mirror/disk-mirror.ts';
import { listeningUrl } from '../../service/test/child-service.ts';

let dataDir: string;
let root: string;
let db: ReturnType<typeof openDb>;
let base = '';
let service: ChildProcess | null = null;
const syncs: WorkspaceSync[] = [];
const stops: (() => void)[] = [];

function startService(): Promise<string> {
  const main = joinPath(import.meta.dirname, '../../service/src/main.ts');
  const child = spawn(process.execPath, [main, 'start', '--data', dataDir, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  service = child;
  return listeningUrl(child);
}

/** The folder commands as the host runs them, over this machine's file system. */
function nodeDisk(logs: unknown[][]): DiskMirrorDeps & { writes: string[] } {
  const writes: string[] = [];
  const at = (b: string, p: string) => joinPath(b, ...p.split('/'));
  return {
    writes,
    writeText: async (b, p, text) => {
      writes.push(p);
      await mkdir(dirname(at(b, p)), { recursive: true });
      await writeFile(at(b, p), text);
    },
    writeBytes: async (b, p, bytes) => {
      writes.push(p);
      await mkdir(dirname(at(b, p)), { recursive: true });
      await writeFile(at(b, p), bytes);
    },
    readBytes: async (b, p) => new Uint8Array(await readFile(at(b, p))),
    remove: (b, p) => rm(at(b, p), { force: true }),
    downloadBlob: () => Promise.resolve(null),
    log: (...a) => void logs.push(a),
  };
}

function bigBytes(n: number): Uint8Array {
  const out = new Uint8Array(n);
  let x = 987654321;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

const until = (fn: () => unknown, timeout = 20_000) => vi.waitFor(fn, { timeout, interval: 25 });

beforeAll(async () => {
  await sodiumReady();
  dataDir = mkdtempSync(joinPath(tmpdir(), 'tq-mirror-it-'));
  root = mkdtempSync(joinPath(tmpdir(), 'tq-mirror-root-'));
  db = openDb(dataDir);
  base = await startService();
});

afterAll(async () => {
  for (const stop of stops) stop();
  for (const s of syncs) s.destroy();
  if (service && service.exitCode === null) {
    const gone = new Promise((r) => service!.once('exit', r));
    service.kill('SIGKILL');
    await gone;
  }
  db?.close();
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(root, { recursive: true, force: true });
});

/** Two devices of one person on a new workspace, the first mirroring into `root`/`name`. */
async function twoDevices(name: string, local: boolean) {
    const email = uniqueEmail('ada');
    const u = await createUser(db, { email, password: 'correct horse', name: 'Ada', emailVerified: true }, FAST_ARGON2);
    const token = createSession(db, u.id, 'desktop').token;
    const token2 = createSession(db, u.id, 'laptop').token;
    const api: ServiceClient = serviceClientFor({ serverUrl: base, token });
    const api2: ServiceClient = serviceClientFor({ serverUrl: base, token: token2 });
    const { identity } = await createIdentity(u.id, 'a long enough passphrase', null, { api: api as any, saveIdentity: async () => {} });
    const ws = (await api.createWorkspace({ name }).then((r) => r.json())).id as string;
    const keyDeps = (a: ServiceClient) => ({ api: a as any, isOnline: () => true, loadCachedKey: async () => null, cacheKey: async () => {}, pinKey: async () => {} });
    const r = await resolveWorkspaceKey(keyDeps(api), ws, u.id, identity);
    const key = (r as { wsKey: Uint8Array }).wsKey;

    const device = (a: ServiceClient, tok: string, id: Identity) => {
      const sync = new WorkspaceSync({
        workspaceId: ws,
        wsUrl: syncSocketAddress(base, ws, tok),
        encryption: { key, author: id, trustedSignKeys: new Set<string>(), refreshTrustedKeys: async () => rosterSignKeys(await a.listWorkspaceKeys(ws)) },
        // A copy on this device lets the client close what nobody holds.
        persistence: local && tok === token ? undefined : null,
        pageEvents: null,
        user: { id: u.id },
      });
      syncs.push(sync);
      const blobs = createBlobStore({
        transport: {
          getFileUploadUrl: a.getFileUploadUrl,
          recordBlob: a.recordBlob,
          getFileDownloadUrl: a.getFileDownloadUrl,
          fetch: (url, o) => fetch(url, o as RequestInit),
        },
        cache: null,
      });
      sync.start();
      return { sync, blobs, files: makeWorkspaceFiles(sync, ws, key, { blobs }) };
    };

    const desktop = device(api, token, identity);
    const laptop = device(api2, token2, identity);
    const folder = joinPath(root, name);
    const logs: unknown[][] = [];
    const disk = nodeDisk(logs);
    disk.downloadBlob = (w, f, k, e) => desktop.blobs.downloadBlob(w, f, k, e);
    stops.push(startDiskMirror(desktop.sync, folder, () => ({ workspaceId: ws, key }), disk));
    await until(() => expect(desktop.sync.getState().connected && laptop.sync.getState().connected).toBe(true));
  return { desktop, laptop, folder, disk, logs };
}

describe('disk mirror on the engine', () => {
  it("mirrors the other device's text and binary files byte for byte, and keeps them current", async () => {
    const { laptop, folder, disk, logs } = await twoDevices('Notes', false);

    const big = bigBytes(3 * 1024 * 1024);
    await laptop.files.writeFile('notes/todo.md', '- buy milk\n');
    await laptop.files.writeBlob('media/scan.pdf', big);
    await until(() => expect(existsSync(joinPath(folder, 'media', 'scan.pdf'))).toBe(true));
    await until(() => expect(readFileSync(joinPath(folder, 'notes', 'todo.md'), 'utf8')).toBe('- buy milk\n'));
    // The file is written in place, so it shows up before all its bytes are there.
    await until(() => expect(Buffer.compare(readFileSync(joinPath(folder, 'media', 'scan.pdf')), Buffer.from(big))).toBe(0));

    await laptop.files.writeFile('notes/todo.md', '- buy milk\n- call Bo\n');
    await until(() => expect(readFileSync(joinPath(folder, 'notes', 'todo.md'), 'utf8')).toBe('- buy milk\n- call Bo\n'));

    // An entry whose path climbs out of the folder is refused, whoever wrote it.
    laptop.sync.doc.transact(() => patchFileMeta(laptop.sync.doc, '../escape.md', { fileId: 'x-escape', sizeBytes: 1 }));
    await laptop.files.writeFile('notes/after.md', 'later');
    await until(() => expect(existsSync(joinPath(folder, 'notes', 'after.md'))).toBe(true));
    expect(readdirSync(root)).toEqual(['Notes']);
    expect(disk.writes).not.toContain('../escape.md');
    expect(logs.some((l) => String(l[0]).startsWith('[disk-mirror]') && l[1] === '../escape.md')).toBe(true);
  });
  it('drains many notes with a copy on this device, holding few documents, and edits of released notes reach their files', async () => {
    const { desktop, laptop, folder } = await twoDevices('Many', true);
    const N = 600;
    const note = (i: number) => `bulk/p${Math.floor(i / 50)}/f${i}.md`;
    for (let i = 0; i < N; i++) await laptop.files.writeFile(note(i), `note ${i}\n`);
    const onDisk = (i: number, text: string) => {
      try {
        return readFileSync(joinPath(folder, ...note(i).split('/')), 'utf8') === text;
      } catch {
        return false;
      }
    };
    const missing = () => [...Array(N).keys()].filter((i) => !onDisk(i, `note ${i}\n`));
    await until(() => expect(missing()).toEqual([]), 120_000);
    // Written and let go: none of them is open any more.
    await until(() => expect([...Array(N).keys()].filter((i) => desktop.sync.isFileOpen(note(i)))).toEqual([]));
    for (const i of [0, 317, N - 1]) await laptop.files.writeFile(note(i), `note ${i}, edited\n`);
    await until(() => expect([0, 317, N - 1].filter((i) => !onDisk(i, `note ${i}, edited\n`))).toEqual([]));
    await until(() => expect([0, 317, N - 1].filter((i) => desktop.sync.isFileOpen(note(i)))).toEqual([]));
  }, 240_000);
});
