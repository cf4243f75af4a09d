// Faults a person meets, tried on the client's own sync engine: two or three
// devices of one person, each a `WorkspaceSync` with its own local stores (on
// an in-memory stand-in of the page's storage), against the real service
// in-process on loopback. Each fault runs `--tries N` times, every try with a
// workspace and devices of its own, and the run prints one table: how many
// tries, what was lost across them, and what else was seen. Control rows run
// the same scenario online, where nothing is expected to be lost either.
// Run with: node tests/bench/faults.mjs [--tries 6] [--only NAME]

import 'fake-indexeddb/auto';
import { unreachableSocket } from '../../src/web/lib/sync/test-sockets.ts';
import { parseArgs } from 'node:util';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { performance } from 'node:perf_hooks';
import { generateIdentity, initCrypto, newSymmetricKey } from '../../src/shared/crypto.ts';
import { WorkspaceSync, type SocketFactory } from '../../src/web/lib/workspace-sync.ts';
import { makeWorkspaceFiles, type WorkspaceFiles } from '../../src/web/lib/workspace-files.ts';
import { readFileMeta } from '../../src/shared/workspace-meta.ts';
import { uploadFileList } from '../../src/web/import/import.ts';
import type { Harness } from '../../service/test/harness.ts';

// The service runs from its own sources under Node's type stripping, as in
// production; only the client side is bundled.
const root = (globalThis as { benchRoot?: string }).benchRoot ?? process.cwd();
const load = (path: string) => import(pathToFileURL(join(root, path)).href);
const { startHarness } = await load('service/test/harness.ts');
const { world, wsUrl } = await load('service/test/sync-fixture.ts');

const { values } = parseArgs({ options: { tries: { type: 'string', default: '6' }, only: { type: 'string' } } });
const TRIES = Number(values.tries);
if (!Number.isInteger(TRIES) || TRIES < 1) throw new Error('--tries takes a positive whole number');

/** How long a try may wait for the devices to agree before it is counted as it stands. */
const SETTLE_MS = 20_000;
/** A whole try past this is ended and counted as failed, so one stuck try cannot hold the run. */
const TRY_MS = 60_000;

await initCrypto();

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function within<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout>;
  return Promise.race([
    p.finally(() => clearTimeout(timer)),
    new Promise<T>((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms))),
  ]);
}

// ---- devices ----------------------------------------------------------------------------------

interface GateSocket {
  binaryType: string;
  readyState: number;
  send(data: unknown): void;
  close(): void;
  onopen: ((e: unknown) => void) | null;
  onerror: ((e: unknown) => void) | null;
  onclose: ((e: { code: number }) => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
}

interface Device {
  name: string;
  prefix: string;
  sync: WorkspaceSync;
  files: WorkspaceFiles;
  online: boolean;
  /** The network goes: the open socket drops and new ones fail until `join`. */
  cut(): void;
  /** The network comes back and the device reconnects at once. */
  join(): void;
  stop(): void;
}

interface Ctx {
  h: Harness;
  ws: string;
  token: string;
  key: Uint8Array;
  devices: Device[];
}

let stores = 0;
const newPrefix = () => `faults${++stores}`;

const deadSocket = (): GateSocket => unreachableSocket() as GateSocket;

/** `sent`: told of every message the device sends, once it is on its way. */
function device(ctx: Ctx, name: string, opts: { prefix?: string; online?: boolean; sent?: (data: unknown) => void } = {}): Device {
  const sockets: WebSocket[] = [];
  const d = { name, prefix: opts.prefix ?? newPrefix(), online: opts.online ?? true } as Device;
  const createSocket = (url: string) => {
    if (!d.online) return deadSocket();
    const s = new WebSocket(url);
    sockets.push(s);
    const { sent } = opts;
    if (sent) {
      const send = s.send.bind(s);
      s.send = (data) => {
        send(data);
        sent(data);
      };
    }
    return s;
  };
  const sync = new WorkspaceSync({
    workspaceId: ctx.ws,
    dbPrefix: d.prefix,
    wsUrl: wsUrl(ctx.h, ctx.ws, ctx.token),
    encryption: { key: ctx.key, author: generateIdentity(), trustedSignKeys: null },
    pageEvents: null,
    signatureCheck: null,
    createSocket: createSocket as unknown as SocketFactory,
    log: (m) => process.env.FAULTS_DEBUG && console.log(name, m),
  });
  Object.assign(d, {
    sync,
    files: makeWorkspaceFiles(sync, ctx.ws, ctx.key, { deleteRemote: async () => {} }),
    cut() {
      d.online = false;
      // The socket is dropped as a lost network drops it: no goodbye reaches the service.
      for (const s of sockets.splice(0)) {
        const onclose = s.onclose;
        s.onclose = null;
        s.onmessage = null;
        s.close();
        onclose?.call(s, { code: 1006, reason: '', wasClean: false } as CloseEvent);
      }
    },
    join() {
      d.online = true;
      sync.forceReconnect();
    },
    stop() {
      d.online = false;
      sync.destroy();
      for (const s of sockets.splice(0)) s.close();
    },
  });
  sync.start();
  ctx.devices.push(d);
  return d;
}

async function until(what: string, ok: () => boolean | Promise<boolean>, ms = SETTLE_MS): Promise<boolean> {
  const end = performance.now() + ms;
  while (performance.now() < end) {
    if (await ok()) return true;
    await sleep(50);
  }
  notes.add(`${what} not within ${ms / 1000} s`);
  return false;
}

const loaded = (d: Device) => until(`${d.name} loaded`, () => d.sync.getState().workspaceLoaded && (!d.online || d.sync.getState().connected));

const pathsOf = (d: Device, prefix: string) =>
  d.sync
    .getFilePaths()
    .filter((p) => p.startsWith(prefix))
    .sort();

/** Every path under `prefix` and its text, read as an agent reads it. */
async function textsOf(d: Device, prefix: string): Promise<Record<string, string>> {
  const out: Record<string, string> = {};
  for (const path of pathsOf(d, prefix)) out[path] = await within(d.files.readFile(path), 15_000, `${d.name} reading ${path}`);
  return out;
}

/** Until every online device has sent all it holds, every text is as long as its entry says, and they list the same paths with the same texts. */
async function converge(devices: Device[], prefix: string): Promise<void> {
  const same = async () => {
    if (devices.some((d) => !d.sync.getState().connected || d.sync.pendingSubmits() > 0)) return false;
    const seen = await Promise.all(devices.map((d) => textsOf(d, prefix)));
    // A file whose text is still on its way (a conflict copy's comes after its entry) holds less than its entry says.
    const whole = devices.every((d, k) =>
      Object.entries(seen[k]).every(([p, t]) => new TextEncoder().encode(t).length === (readFileMeta(d.sync.doc, p)?.sizeBytes ?? 0)),
    );
    return whole && seen.every((s) => JSON.stringify(s) === JSON.stringify(seen[0]));
  };
  if (await until('devices agreeing', same)) {
    // Past a late frame still on its way.
    await sleep(300);
    await until('devices agreeing', same, 5_000);
  }
}

/** The workspace as the service holds it: a device that has never been here. */
async function fresh(ctx: Ctx): Promise<Device> {
  const c = device(ctx, 'fresh');
  await loaded(c);
  await until('fresh device caught up', () => c.sync.pendingSubmits() === 0);
  return c;
}

type Order = 'a first' | 'b first' | 'both at once';
const ORDERS: Order[] = ['a first', 'b first', 'both at once'];

async function rejoin(a: Device, b: Device, order: Order) {
  if (order === 'both at once') {
    a.join();
    b.join();
  } else {
    const [first, second] = order === 'a first' ? [a, b] : [b, a];
    first.join();
    await loaded(first);
    await until(`${first.name} sent`, () => first.sync.pendingSubmits() === 0);
    second.join();
  }
  await Promise.all([loaded(a), loaded(b)]);
}

/** A loss goes into the row's note with what the device held, so the scenario can be run again by hand. */
function lossSeen(i: number, how: string, d: Device, seen: Record<string, string>) {
  notes.add(`try ${i + 1} (${how}) ${d.name} held ${JSON.stringify(seen)}`);
}

// ---- faults -----------------------------------------------------------------------------------

interface Count {
  /** What was lost in this try, in the row's unit. */
  lost: number;
  /** The row's second figure (duplicates, resurrections, ...). */
  other?: number;
  /** Characters of lost text, where the row counts texts. */
  chars?: number;
}

interface Fault {
  name: string;
  what: string;
  unit: string;
  otherUnit?: string;
  run(ctx: Ctx, i: number): Promise<Count>;
}

/** The texts of `want` that no file under the prefix holds exactly, on any of the devices. */
async function missingTexts(devices: Device[], prefix: string, want: string[]): Promise<{ lost: number; chars: number; glued: number }> {
  const missing = new Set<string>();
  let glued = 0;
  for (const d of devices) {
    const held = Object.values(await textsOf(d, prefix));
    for (const w of want) if (!held.includes(w)) missing.add(w);
    if (held.some((t) => want.filter((w) => t.includes(w)).length > 1)) glued++;
  }
  return { lost: missing.size, chars: [...missing].reduce((n, w) => n + w.length, 0), glued };
}

function sameNewPath(offline: boolean): Fault['run'] {
  return async (ctx, i) => {
    const a = device(ctx, 'a');
    const b = device(ctx, 'b');
    await Promise.all([loaded(a), loaded(b)]);
    const texts = [`typed on a in try ${i}\n`, `typed on b in try ${i}\n`];
    if (offline) {
      a.cut();
      b.cut();
    }
    await Promise.all([a.files.writeFile('same-new.md', texts[0]), b.files.writeFile('same-new.md', texts[1])]);
    if (offline) await rejoin(a, b, ORDERS[i % ORDERS.length]);
    await converge([a, b], 'same-new');
    const all = [a, b, await fresh(ctx)];
    const m = await missingTexts(all, 'same-new', texts);
    if (m.lost) for (const d of all) lossSeen(i, offline ? ORDERS[i % ORDERS.length] : 'online', d, await textsOf(d, 'same-new'));
    if (m.glued) notes.add('both texts glued into one file');
    return { lost: m.lost, chars: m.chars };
  };
}

function deleteVsEdit(offline: boolean): Fault['run'] {
  return async (ctx, i) => {
    const a = device(ctx, 'a');
    const b = device(ctx, 'b');
    await Promise.all([loaded(a), loaded(b)]);
    await a.files.writeFile('plan.md', 'first line\n');
    await converge([a, b], 'plan');
    const edit = `edited on b in try ${i}\n`;
    if (offline) {
      a.cut();
      b.cut();
    }
    await a.files.deleteFile('plan.md');
    await b.files.writeFile('plan.md', 'first line\n' + edit);
    if (offline) await rejoin(a, b, ORDERS[i % ORDERS.length]);
    await converge([a, b], 'plan');
    let lost = 0;
    for (const d of [a, b, await fresh(ctx)]) {
      const seen = await textsOf(d, 'plan');
      if (Object.values(seen).some((t) => t.includes(edit))) continue;
      lost = 1;
      lossSeen(i, offline ? ORDERS[i % ORDERS.length] : 'online', d, seen);
    }
    // Online, the delete came after the edit was seen only when the edit won the race; either way the edit is wanted.
    return { lost, chars: lost * edit.length };
  };
}

/** Deleted on a, made again at the same path; b held the old file's copy, online or offline meanwhile. */
const recreated: Fault['run'] = async (ctx, i) => {
  const a = device(ctx, 'a');
  const b = device(ctx, 'b');
  await Promise.all([loaded(a), loaded(b)]);
  const old = `the old file's text ${i}\n`;
  const now = `the new file's text ${i}\n`;
  await a.files.writeFile('again.md', old);
  await converge([a, b], 'again');
  // b keeps a copy of the old file in its store.
  if ((await b.files.readFile('again.md')) !== old) notes.add('b never held the old text');
  const bOffline = i % 2 === 1;
  if (bOffline) b.cut();
  const oldId = readFileMeta(a.sync.doc, 'again.md')?.fileId;
  await a.files.deleteFile('again.md');
  await a.files.writeFile('again.md', now);
  if (readFileMeta(a.sync.doc, 'again.md')?.fileId === oldId) notes.add('the made-again file kept the old id');
  if (bOffline) {
    b.join();
    await loaded(b);
  }
  await converge([a, b], 'again');
  let lost = 0;
  let back = 0;
  for (const d of [a, b, await fresh(ctx)]) {
    const t = (await textsOf(d, 'again'))['again.md'] ?? '';
    if (!t.includes(now)) lost++;
    if (t.includes(old.trim())) back++;
  }
  return { lost, other: back };
};

const WRITERS = 4;
const LINES = 15;

/** Agent writes while the socket is down: each writer appends its lines to a file of its own, all at once. */
const agentOffline: Fault['run'] = async (ctx) => {
  const a = device(ctx, 'a');
  const b = device(ctx, 'b');
  await Promise.all([loaded(a), loaded(b)]);
  a.cut();
  let slowest = 0;
  let failed = 0;
  const writer = async (w: number) => {
    const path = `agent/w${w}.md`;
    for (let l = 0; l < LINES; l++) {
      const t = performance.now();
      try {
        const before = await within(a.files.readFile(path).catch(() => ''), 10_000, 'offline read');
        await within(a.files.writeFile(path, before + `writer ${w} line ${l}\n`), 10_000, 'offline write');
      } catch {
        failed++;
      }
      slowest = Math.max(slowest, performance.now() - t);
    }
  };
  await Promise.all(Array.from({ length: WRITERS }, (_, w) => writer(w)));
  if (failed) notes.add(`${failed} offline writes failed or timed out`);
  slowestWrite = Math.max(slowestWrite, slowest);
  a.join();
  await loaded(a);
  await converge([a, b], 'agent/');
  let lost = 0;
  let dup = 0;
  for (const d of [a, b, await fresh(ctx)]) {
    const texts = await textsOf(d, 'agent/');
    for (let w = 0; w < WRITERS; w++) {
      const lines = (texts[`agent/w${w}.md`] ?? '').split('\n');
      for (let l = 0; l < LINES; l++) {
        const n = lines.filter((x) => x === `writer ${w} line ${l}`).length;
        if (n === 0) lost++;
        if (n > 1) dup += n - 1;
      }
    }
  }
  return { lost, other: dup };
};
let slowestWrite = 0;

/** Reads and deletes of paths that do not exist, online and offline: nothing is written. */
const absent: Fault['run'] = async (ctx, i) => {
  const a = device(ctx, 'a');
  const b = device(ctx, 'b');
  await Promise.all([loaded(a), loaded(b)]);
  const offline = i % 2 === 1;
  if (offline) a.cut();
  let changes = 0;
  const count = () => changes++;
  a.sync.doc.on('update', count);
  for (let n = 0; n < 10; n++) {
    await within(a.files.readFile(`absent/r${n}.md`).catch(() => ''), 15_000, 'absent read');
    await within(a.files.deleteFile(`absent/d${n}.md`).catch(() => {}), 15_000, 'absent delete');
  }
  a.sync.doc.off('update', count);
  if (changes) notes.add(`${changes} workspace changes made by absent reads/deletes`);
  if (offline) {
    a.join();
    await loaded(a);
  }
  await converge([a, b], '');
  const c = await fresh(ctx);
  const minted = Math.max(...[a, b, c].map((d) => d.sync.getFilePaths().length));
  return { lost: minted };
};

/**
 * Copies every database of the device's stores, as they stand, under a new
 * prefix: what a crash leaves on the device is what its store had committed.
 */
async function copyStores(from: string, to: string): Promise<void> {
  const names = (await indexedDB.databases()).map((d) => d.name!).filter((n) => n.startsWith(`${from}:`));
  const openDb = (name: string, make?: (db: IDBDatabase) => void) =>
    new Promise<IDBDatabase>((resolve, reject) => {
      const req = indexedDB.open(name);
      req.onupgradeneeded = () => make?.(req.result);
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
  // Every read starts before any copy is written, so the copy is of one moment.
  const read = await Promise.all(
    names.map(async (name) => {
      const db = await openDb(name);
      const storeNames = [...db.objectStoreNames];
      const content = storeNames.length
        ? await new Promise<{ store: string; keys: IDBValidKey[]; vals: unknown[] }[]>((resolve, reject) => {
            const tx = db.transaction(storeNames, 'readonly');
            const out = storeNames.map((store) => {
              const s = tx.objectStore(store);
              const entry = { store, keys: [] as IDBValidKey[], vals: [] as unknown[] };
              s.getAllKeys().onsuccess = (e) => (entry.keys = (e.target as IDBRequest).result);
              s.getAll().onsuccess = (e) => (entry.vals = (e.target as IDBRequest).result);
              return entry;
            });
            tx.oncomplete = () => resolve(out);
            tx.onerror = () => reject(tx.error);
          })
        : [];
      const kp = storeNames.map((s) => db.transaction(s, 'readonly').objectStore(s).keyPath);
      db.close();
      return { name, content, keyPaths: kp };
    }),
  );
  for (const { name, content, keyPaths } of read) {
    const db = await openDb(to + name.slice(from.length), (db) =>
      content.forEach((c, k) => db.createObjectStore(c.store, keyPaths[k] == null ? undefined : { keyPath: keyPaths[k] as string | string[] })),
    );
    if (content.length) {
      await new Promise<void>((resolve, reject) => {
        const tx = db.transaction(content.map((c) => c.store), 'readwrite');
        content.forEach((c, k) => {
          const s = tx.objectStore(c.store);
          c.vals.forEach((v, j) => (keyPaths[k] == null ? s.put(v, c.keys[j]) : s.put(v)));
        });
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error);
      });
    }
    db.close();
  }
}

/** Local writes, then the engine is gone without a stop; its store is opened again, offline. */
const crashed = (waitMs: number): Fault['run'] => async (ctx, i) => {
  const a = device(ctx, 'a');
  await loaded(a);
  const online = i % 2 === 0;
  if (!online) a.cut();
  const want: Record<string, string> = {};
  for (let n = 0; n < 8; n++) {
    const path = `crash/f${n}.md`;
    want[path] = `written before the crash, try ${i} file ${n}\n`;
    await a.files.writeFile(path, want[path]);
  }
  // An edit typed into an open document, the screen's way of writing.
  const typed = a.sync.subscribeFile('crash/f0.md');
  await within(a.sync.whenFileLoaded('crash/f0.md'), 10_000, 'open typed file');
  typed.insert(typed.length, 'typed last\n');
  if (waitMs) await sleep(waitMs);
  // The crash: no more network, and the store as it stands is all that is left.
  a.cut();
  const after = newPrefix();
  await copyStores(a.prefix, after);
  a.stop();
  const back = device(ctx, 'reopened', { prefix: after, online: false });
  await until('reopened device loaded', () => back.sync.getState().workspaceLoaded);
  let lost = 0;
  let chars = 0;
  let typedLost = 0;
  for (const [path, text] of Object.entries(want)) {
    const got = await within(back.files.readFile(path).catch(() => ''), 10_000, 'read after reopen');
    // The keystrokes were answered to no one; they are counted apart from the answered writes.
    if (path === 'crash/f0.md' && got.startsWith(text)) {
      if (got !== text + 'typed last\n') typedLost++;
      continue;
    }
    if (got !== text) {
      lost++;
      chars += Math.max(0, text.length - (text.startsWith(got) ? got.length : 0));
    }
  }
  if (lost) notes.add(`try ${i + 1} (${online ? 'online' : 'offline'}): ${lost} of ${Object.keys(want).length} files not as written, ${back.sync.getFilePaths().length} listed after the reopen`);
  if (typedLost) notes.add(`try ${i + 1} (${online ? 'online' : 'offline'}): the line typed last is missing`);
  return { lost, chars, other: typedLost };
};

const IMPORTED = 48;

/**
 * A folder imported on a while b watches; a is gone right after one of the
 * messages it sends (as with a kill: what is on its way arrives, nothing
 * more), and stays down. Every file b or a fresh device lists must hold its
 * whole text.
 */
const importCut: Fault['run'] = async (ctx, i) => {
  let sends = 0;
  let counting = false;
  const cutAfter = 15 + 35 * i;
  const a: Device = device(ctx, 'a', {
    sent: () => {
      if (counting && ++sends === cutAfter) queueMicrotask(() => a.cut());
    },
  });
  const b = device(ctx, 'b');
  await Promise.all([loaded(a), loaded(b)]);
  counting = true;
  const want = new Map<string, string>();
  const items = Array.from({ length: IMPORTED }, (_, n) => {
    const path = `imported/f${String(n).padStart(2, '0')}.md`;
    want.set(path, `imported in try ${i}, file ${n}\n`.repeat(1 + (n % 4)));
    return { path, file: new Blob([want.get(path)!]) };
  });
  await within(uploadFileList(a.files, items), 30_000, 'the import');
  if (sends < cutAfter) notes.add(`try ${i + 1}: the import sent ${sends} messages, fewer than the ${cutAfter} it was to be cut after`);
  await converge([b], 'imported/');
  let lost = 0;
  let chars = 0;
  let arrived = 0;
  for (const d of [b, await fresh(ctx)]) {
    const seen = await textsOf(d, 'imported/');
    const wrong = Object.entries(seen).filter(([p, t]) => t !== want.get(p));
    if (d === b) arrived = Object.keys(seen).length;
    if (wrong.length) lossSeen(i, `cut after ${cutAfter}`, d, Object.fromEntries(wrong));
    lost += wrong.length;
    chars += wrong.reduce((n, [p]) => n + want.get(p)!.length, 0);
  }
  return { lost, chars, other: arrived };
};

const FAULTS: Fault[] = [
  { name: 'same new path, both offline', what: 'A/B/both reconnect first', unit: 'texts', run: sameNewPath(true) },
  { name: '  control: same path online', what: 'written at one moment', unit: 'texts', run: sameNewPath(false) },
  { name: 'deleted on A, edited on B offline', what: 'A/B/both reconnect first', unit: 'edits', run: deleteVsEdit(true) },
  { name: '  control: the same online', what: 'delete and edit at once', unit: 'edits', run: deleteVsEdit(false) },
  { name: 'deleted and made again', what: 'B online / offline', unit: 'new texts', otherUnit: 'resurrected', run: recreated },
  {
    name: 'agent writes offline',
    what: `${WRITERS} writers x ${LINES} lines`,
    unit: 'lines',
    otherUnit: 'duplicates',
    run: agentOffline,
  },
  { name: 'reads/deletes of absent paths', what: '10 + 10, online / offline', unit: 'entries minted', run: absent },
  {
    name: 'import cut off mid-way',
    what: `${IMPORTED} files, a gone after message 15..190`,
    unit: 'files without their text',
    otherUnit: 'files reached b',
    run: importCut,
  },
  { name: 'crash after local writes', what: '8 writes, 1 line typed, online / offline', unit: 'writes', otherUnit: 'typed lines', run: crashed(0) },
  { name: '  crash one timer turn later', what: 'the same, 1 ms later', unit: 'writes', otherUnit: 'typed lines', run: crashed(1) },
  { name: '  control: crash 3 s later', what: 'the same, the store given time', unit: 'writes', otherUnit: 'typed lines', run: crashed(3_000) },
];

// ---- the run ----------------------------------------------------------------------------------

let notes = new Set<string>();
const h: Harness = await startHarness();
const rows: string[][] = [];
const started = performance.now();
for (const f of FAULTS) {
  if (values.only && !f.name.includes(values.only)) continue;
  notes = new Set();
  slowestWrite = 0;
  let lost = 0;
  let other = 0;
  let chars = 0;
  let failed = 0;
  const t = performance.now();
  for (let i = 0; i < TRIES; i++) {
    const w = await world(h);
    const ctx: Ctx = { h, ws: w.ws, token: w.owner.token, key: newSymmetricKey(), devices: [] };
    try {
      const c = await within(f.run(ctx, i), TRY_MS, `try ${i + 1}`);
      lost += c.lost;
      other += c.other ?? 0;
      chars += c.chars ?? 0;
    } catch (err) {
      failed++;
      notes.add(`try ${i + 1}: ${err instanceof Error ? err.message : String(err)}`);
    } finally {
      for (const d of ctx.devices) d.stop();
    }
  }
  if (slowestWrite) notes.add(`slowest offline write ${slowestWrite.toFixed(0)} ms`);
  if (failed) notes.add(`${failed} tries did not finish`);
  rows.push([
    f.name,
    f.what,
    String(TRIES),
    `${lost} ${f.unit}`,
    chars ? String(chars) : lost ? '?' : '0',
    f.otherUnit ? `${other} ${f.otherUnit}` : '',
    `${((performance.now() - t) / TRIES / 1000).toFixed(1)} s`,
    [...notes].join('; '),
  ]);
  console.error(`${f.name}: done`);
}
const head = ['fault', 'scenario', 'tries', 'lost', 'chars lost', 'also', 'per try', 'note'];
const widths = head.map((x, k) => Math.max(x.length, ...rows.map((r) => r[k].length)));
const line = (r: string[]) =>
  r
    .map((c, k) => (k === 2 || k === 4 ? c.padStart(widths[k]) : c.padEnd(widths[k])))
    .join('  ')
    .trimEnd();
console.log(`Faults on the engine against the real service, ${TRIES} tries each (a fresh workspace and devices per try):`);
console.log(line(head));
for (const r of rows) console.log(line(r));
console.log(`(whole run ${((performance.now() - started) / 1000).toFixed(0)} s)`);
await h.close();
process.exit(0);
