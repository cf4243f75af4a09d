// The disk mirror on the engine and the real service (a child process):
//   1. latency from another device's text write to the file on this device's
//      disk, p50 and p99 over 50 writes, beside the sync latency alone (the
//      text arriving in this device's document) measured on the same writes,
//      and beside the 350 ms the mirror waits by design;
//   2. time to drain a workspace of 1,000 small files (or --files N) into an
//      empty folder with a fresh connection, beside the same connection's
//      catch-up of the workspace's file list alone. A drain in which no
//      file reaches the disk for 120 s, or a write of the mirror fails, ends
//      the run with how many files are missing and how many of those the
//      engine's documents hold;
//   3. a start over the drained folder, every file already in place: with
//      the record of what was written kept in the page's storage (2,000
//      rows for --files 2000) beside the same start without it, in turns.
// Run with: node tests/bench/disk-mirror.mjs [--files N]

// The writing device keeps its copies in an in-memory stand-in of the
// page's storage, so it can let go of the documents it wrote.
import 'fake-indexeddb/auto';
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { mkdir, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { sha256Hex, sodiumReady, type Identity } from '../../src/shared/crypto.ts';
import { resolveWorkspaceKey, rosterSignKeys } from '../../src/shared/e2ee-client.ts';
import { createBlobStore } from '../../src/shared/blob-upload.ts';
import { serviceClientFor, type ServiceClient } from '../../src/web/lib/api.ts';
import { createIdentity } from '../../src/web/lib/passphrase.ts';
import { WorkspaceSync, syncSocketAddress, type PersistenceFactory } from '../../src/web/lib/workspace-sync.ts';
import { defaultPersistence } from '../../src/web/lib/sync/persistence.ts';
import { makeWorkspaceFiles } from '../../src/web/lib/workspace-files.ts';
import { TEXT_WRITE_DELAY_MS, startDiskMirror, type DiskMirrorDeps } from '../../src/web/mirror/disk-mirror.ts';
import { indexedDbMirrorRecord } from '../../src/web/mirror/mirror-record.ts';
import { listeningUrl } from '../../service/test/child-service.ts';

const REPO = process.env.TQ_REPO ?? process.cwd();
const WRITES = 50;
const filesAt = process.argv.indexOf('--files');
const FILES = filesAt === -1 ? 1000 : Number(process.argv[filesAt + 1]);
if (!Number.isInteger(FILES) || FILES < 1) throw new Error('--files takes a positive whole number');

function startService(dataDir: string): Promise<{ url: string; child: ChildProcess }> {
  const main = join(REPO, 'service', 'src', 'main.ts');
  const child = spawn(process.execPath, [main, 'start', '--data', dataDir, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  return listeningUrl(child).then((url) => ({ url, child }));
}

async function signIn(server: string, email: string, password: string): Promise<string> {
  const page = await fetch(server + '/desktop-auth?port=45678&state=bench');
  const cookie = (page.headers.get('set-cookie') ?? '').split(';')[0];
  const csrf = /name="csrf" value="([^"]+)"/.exec(await page.text())![1];
  const form = new URLSearchParams({ csrf, port: '45678', state: 'bench', email, password, action: 'sign-in' });
  const res = await fetch(server + '/desktop-auth', { method: 'POST', headers: { cookie, 'content-type': 'application/x-www-form-urlencoded' }, body: form, redirect: 'manual' });
  return new URL(res.headers.get('location')!).searchParams.get('token')!;
}

interface Device {
  sync: WorkspaceSync;
  files: ReturnType<typeof makeWorkspaceFiles>;
  blobs: ReturnType<typeof createBlobStore>;
}

function device(
  server: string,
  ws: string,
  token: string,
  api: ServiceClient,
  identity: Identity,
  key: Uint8Array,
  persistence: PersistenceFactory | null = null,
): Device {
  const sync = new WorkspaceSync({
    workspaceId: ws,
    wsUrl: syncSocketAddress(server, ws, token),
    encryption: { key, author: identity, trustedSignKeys: new Set<string>(), refreshTrustedKeys: async () => rosterSignKeys(await api.listWorkspaceKeys(ws)) },
    persistence,
    pageEvents: null,
    log: () => {},
  });
  const blobs = createBlobStore({
    transport: { getFileUploadUrl: api.getFileUploadUrl, recordBlob: api.recordBlob, getFileDownloadUrl: api.getFileDownloadUrl, fetch: (u, o) => fetch(u, o as RequestInit) },
    cache: null,
  });
  sync.start();
  return { sync, blobs, files: makeWorkspaceFiles(sync, ws, key, { blobs }) };
}

/**
 * Folder commands of the stand-in disk that may run at once. The program's
 * host runs each folder command to its end before the next, so it holds one
 * descriptor at a time. Run all at once, the writes of a fresh connection
 * that keeps every document open (tens of thousands within a moment) each
 * held a descriptor, and past the process's limit they failed (EMFILE); the
 * mirror writes a file again only at its next change, so the drain waited
 * for files that would never come. A few at a time keep the disk off the
 * engine's critical path without that.
 */
const DISK_CONCURRENCY = 16;

/** What went wrong on the stand-in disk or in the mirror; the run fails on it rather than waiting. */
const diskFailures: string[] = [];

/** The folder commands over this machine's file system, a few at a time, reporting each finished write. */
function nodeDisk(onWrite: (path: string, content: string) => void, onRead: (path: string) => void = () => {}): DiskMirrorDeps {
  const at = (b: string, p: string) => join(b, ...p.split('/'));
  let running = 0;
  const waiting: (() => void)[] = [];
  const limited = async <T>(op: () => Promise<T>): Promise<T> => {
    if (running >= DISK_CONCURRENCY) await new Promise<void>((r) => waiting.push(r));
    else running++;
    try {
      return await op();
    } finally {
      // The slot passes straight to the next waiting command.
      const next = waiting.shift();
      if (next) next();
      else running--;
    }
  };
  const failed = (what: string) => (err: unknown) => {
    diskFailures.push(`${what}: ${String(err)}`);
    throw err;
  };
  return {
    writeText: (b, p, text) =>
      limited(async () => {
        await mkdir(dirname(at(b, p)), { recursive: true });
        await writeFile(at(b, p), text);
      }).then(() => onWrite(p, text), failed('write ' + p)),
    writeBytes: (b, p, bytes) =>
      limited(async () => {
        await mkdir(dirname(at(b, p)), { recursive: true });
        await writeFile(at(b, p), bytes);
      }).catch(failed('write ' + p)),
    readBytes: (b, p) => limited(async () => new Uint8Array(await readFile(at(b, p)))).finally(() => onRead(p)),
    // As the host lists: every file below the folder with its size, names beginning with "." left out.
    list: (b) =>
      limited(async () => {
        const out: { path: string; size: number }[] = [];
        const walk = async (rel: string) => {
          for (const e of await readdir(rel ? at(b, rel) : b, { withFileTypes: true })) {
            if (e.name.startsWith('.')) continue;
            const p = rel ? rel + '/' + e.name : e.name;
            if (e.isDirectory()) await walk(p);
            else if (e.isFile()) out.push({ path: p, size: (await stat(at(b, p))).size });
          }
        };
        await walk('');
        return out;
      }),
    remove: (b, p) => limited(() => rm(at(b, p), { force: true })),
    downloadBlob: async () => null,
    log: (message, ...rest) => console.error(message, ...rest.map(String)),
  };
}

const until = async (cond: () => boolean, ms = 60_000, what = 'a condition') => {
  const end = Date.now() + ms;
  while (!cond()) {
    if (diskFailures.length > 0) throw new Error(`the mirror could not write (${diskFailures.length} failures), first: ${diskFailures[0]}`);
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 2));
  }
};

/** Waits for `count()` to reach `goal`, failing once it has not moved for `stallMs`. */
const untilCount = async (count: () => number, goal: number, stallMs: number, what: string, why: () => string) => {
  let last = -1;
  let movedAt = Date.now();
  await until(() => {
    const n = count();
    if (n !== last) {
      last = n;
      movedAt = Date.now();
    }
    if (n < goal && Date.now() - movedAt > stallMs) throw new Error(`${what}: ${n} of ${goal}, none for ${stallMs / 1000} s; ${why()}`);
    return n >= goal;
  }, Infinity, what);
};

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const ms = (x: number) => `${x.toFixed(1)} ms`;
const started = performance.now();
/** Where a long run is, on stderr (the figures go to stdout). */
const phase = (what: string) => console.error(`[${((performance.now() - started) / 1000).toFixed(1)} s] ${what}`);

async function main() {
  await sodiumReady();
  const dataDir = mkdtempSync(join(tmpdir(), 'tq-bench-mirror-'));
  const root = mkdtempSync(join(tmpdir(), 'tq-bench-root-'));
  const email = 'bench@example.com';
  const password = 'correct horse battery';
  const made = spawnSync(process.execPath, [join(REPO, 'service', 'src', 'main.ts'), 'create-user', '--data', dataDir, '--email', email, '--password', password, '--email-verified'], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error('create-user failed: ' + made.stderr);
  const { url, child } = await startService(dataDir);
  const devices: Device[] = [];
  try {
    const tokens = [await signIn(url, email, password), await signIn(url, email, password), await signIn(url, email, password)];
    const apis = tokens.map((token) => serviceClientFor({ serverUrl: url, token }));
    const me = (await apis[0].getMe()) as { id: string };
    const { identity } = await createIdentity(me.id, 'a long enough passphrase', null, { api: apis[0] as any, saveIdentity: async () => {} });
    const ws = (await apis[0].createWorkspace({ name: 'Bench' }).then((r) => r.json())).id as string;
    const keyDeps = { api: apis[0] as any, isOnline: () => true, loadCachedKey: async () => null, cacheKey: async () => {}, pinKey: async () => {} };
    const key = ((await resolveWorkspaceKey(keyDeps, ws, me.id, identity)) as { wsKey: Uint8Array }).wsKey;

    // 1. Write-to-disk latency.
    const desktop = device(url, ws, tokens[0], apis[0], identity, key);
    // Without copies of its own, the writer would keep every file it wrote open.
    const other = device(url, ws, tokens[1], apis[1], identity, key, defaultPersistence(ws, 'tq-bench-writer'));
    devices.push(desktop, other);
    let onDisk: string | null = null;
    let diskAt = 0;
    const stopMirror = startDiskMirror(desktop.sync, join(root, 'Bench'), () => ({ workspaceId: ws, key }), nodeDisk((p, text) => {
      if (p === 'notes/latency.md') {
        onDisk = text;
        diskAt = performance.now();
      }
    }));
    // Both devices have caught up, and settled, before anything is written.
    await until(() => desktop.sync.getState().workspaceLoaded && other.sync.getState().workspaceLoaded, 60_000, 'both devices to connect');
    await new Promise((r) => setTimeout(r, 1000));
    await other.files.writeFile('notes/latency.md', 'warm-up');
    await until(() => onDisk === 'warm-up', 60_000, 'the warm-up write on disk');
    const mirrorLat: number[] = [];
    const syncLat: number[] = [];
    for (let i = 0; i < WRITES; i++) {
      const want = `write ${i}\n`;
      let arrivedAt = 0;
      const t0 = performance.now();
      await other.files.writeFile('notes/latency.md', want);
      await until(() => {
        if (!arrivedAt && desktop.sync.getFileText('notes/latency.md') === want) arrivedAt = performance.now();
        return onDisk === want;
      }, 60_000, 'write ' + i + ' on disk');
      syncLat.push(arrivedAt - t0);
      mirrorLat.push(diskAt - t0);
      // Quiet time so the next write is the first change of a quiet document again.
      await new Promise((r) => setTimeout(r, 50));
    }
    stopMirror();

    // 2. Draining the small files with a fresh connection.
    phase(`writing ${FILES} files`);
    for (let i = 0; i < FILES; i++) await other.files.writeFile(`drain/f${String(i).padStart(5, '0')}.txt`, `file ${i}\n`);
    phase('written; waiting for the acknowledgements');
    await until(() => other.sync.pendingSubmits() === 0, Math.max(120_000, FILES * 60), 'the small files acknowledged');
    phase('acknowledged; a fresh connection catches up');
    // Closed before the drain, so nothing of it weighs on the fresh connection.
    other.sync.destroy();
    devices.splice(devices.indexOf(other), 1);
    const drained = new Set<string>();
    const t1 = performance.now();
    const fresh = device(url, ws, tokens[2], apis[2], identity, key);
    devices.push(fresh);
    await until(() => fresh.sync.getState().workspaceLoaded && fresh.sync.getFilePaths().length >= FILES + 1, Math.max(120_000, FILES * 60), 'the file list');
    const listAt = performance.now() - t1;
    phase('file list caught up; the files go to disk');
    const stopDrain = startDiskMirror(fresh.sync, join(root, 'Drained'), () => ({ workspaceId: ws, key }), nodeDisk((p, text) => {
      if (p.startsWith('drain/') && text !== '') drained.add(p);
    }));
    // Where the missing files are: not yet in the engine's documents, or there and not written.
    const missing = () => {
      const paths = fresh.sync.getFilePaths().filter((p) => p.startsWith('drain/') && !drained.has(p));
      const arrived = paths.filter((p) => fresh.sync.getFileText(p)).length;
      return `${paths.length} missing, ${arrived} of them arrived in the engine's documents`;
    };
    await untilCount(() => drained.size, FILES, 120_000, 'the drained files on disk', missing);
    const drainAt = performance.now() - t1;
    stopDrain();

    // A restart (or a reload) over the drained folder: every file is already
    // there with its bytes, so none needs writing again. Started without and
    // with the record of what was written kept in the page's storage (the
    // stand-in here), in turns, after one start that fills the record.
    // Without the record every file is read back and compared; with it, a
    // file whose text is what the record says was written is left alone
    // once its text is hashed (one hash for each of the FILES + 1 files).
    const restart = async (withRecord: boolean, filling = false) => {
      let rewritten = 0;
      let readBack = 0;
      let hashed = 0;
      const t = performance.now();
      const disk = nodeDisk(
        (p) => void (p.startsWith('drain/') && rewritten++),
        (p) => void (p.startsWith('drain/') && readBack++),
      );
      const hash = (b: Uint8Array) => sha256Hex(b).finally(() => void hashed++);
      const stopAgain = startDiskMirror(
        fresh.sync,
        join(root, 'Drained'),
        () => ({ workspaceId: ws, key }),
        withRecord ? { ...disk, hash, record: (w, f) => indexedDbMirrorRecord(w, f) } : { ...disk, hash },
      );
      const done = () => (withRecord && !filling ? Math.min(hashed, FILES + 1) - 1 + rewritten : rewritten + readBack);
      await untilCount(done, FILES, 120_000, 'every drained file looked at again', () => `${rewritten} written, ${readBack} read back, ${hashed} hashed`);
      const at = performance.now() - t;
      stopAgain();
      return { at, rewritten, readBack, hashed };
    };
    phase('starts again over the drained folder');
    // The first start with the record reads every file back, as without it, and fills the record.
    await restart(true, true);
    // Long enough for the record's save to end before the turns begin.
    await new Promise((r) => setTimeout(r, 2000));
    const starts: { without: number[]; with: number[] } = { without: [], with: [] };
    let again = { at: 0, rewritten: 0, readBack: 0, hashed: 0 };
    let withIt = again;
    for (let i = 0; i < 3; i++) {
      again = await restart(false);
      starts.without.push(again.at);
      withIt = await restart(true);
      starts.with.push(withIt.at);
      if (withIt.rewritten > 0) throw new Error(`a start with the record wrote ${withIt.rewritten} files again`);
    }
    const recordRows = (await indexedDbMirrorRecord(ws, join(root, 'Drained')).load()).size;

    const p50 = pct(mirrorLat, 50);
    const p99 = pct(mirrorLat, 99);
    console.log(`disk mirror: other device's write to this device's disk, ${WRITES} writes`);
    console.log(`  to disk      p50 ${ms(p50)}   p99 ${ms(p99)}`);
    console.log(`  sync alone   p50 ${ms(pct(syncLat, 50))}   p99 ${ms(pct(syncLat, 99))}   (text in this device's document)`);
    console.log(`  design wait  ${TEXT_WRITE_DELAY_MS} ms   ratio to disk/design p50 ${(p50 / TEXT_WRITE_DELAY_MS).toFixed(2)}   p99 ${(p99 / TEXT_WRITE_DELAY_MS).toFixed(2)}`);
    console.log(`disk mirror: drain of ${FILES} small files by a fresh connection`);
    console.log(`  file list caught up  ${ms(listAt)}`);
    console.log(`  all files on disk    ${ms(drainAt)}   ratio ${(drainAt / listAt).toFixed(2)}`);
    console.log(`disk mirror: started again over the drained folder`);
    console.log(`  ${again.rewritten} of ${FILES} files written again, ${again.readBack} read back and left alone, in ${ms(again.at)}`);
    const med = (xs: number[]) => pct(xs, 50);
    console.log(`  start without the kept record  ${starts.without.map(ms).join(', ')}   median ${ms(med(starts.without))}`);
    console.log(`  start with it (${recordRows} rows)     ${starts.with.map(ms).join(', ')}   median ${ms(med(starts.with))}   ratio ${(med(starts.with) / med(starts.without)).toFixed(2)}   (${withIt.readBack} read back)`);
  } finally {
    for (const d of devices) d.sync.destroy();
    child.kill('SIGKILL');
    // A failure here must not hide the one that ended the run.
    for (const dir of [dataDir, root]) {
      try {
        rmSync(dir, { recursive: true, force: true });
      } catch (err) {
        console.error(`could not remove ${dir}: ${String(err)}`);
      }
    }
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
