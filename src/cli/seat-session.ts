// The seat session: how `tq` and `tq-mcp` work on a workspace with an agent
// seat, as a client of the service of their own. It opens the seat's one
// workspace on the first op that needs it (key grant, trusted signers, sync
// socket), runs the ops on it, and ends once the service has acknowledged
// every change it made. Arguments are checked before anything is sent, so a
// bad call costs no network traffic.
import type { AgentCredential } from '../shared/agent-seat.ts';
import {
  DRAFT_VERSION,
  INSTALL_RECORD_RE,
  appCodePath,
  appRecordPath,
  draftEntry,
  isValidAppName,
  isValidSemver,
  parseAppRecord,
  savedVersions,
  versionSizes,
  type AppRecord,
} from '../shared/app-install.ts';
import { appActiveHosts } from '../shared/app-scope.ts';
import { initCrypto, publicIdentity } from '../shared/crypto.ts';
import { createApp, diffDraft, discardDraft, nextVersionFor, openDraft, pushDraft, saveDraftAsVersion } from '../shared/draft-assets.ts';
import { forkFromManifest, type InstallManifest } from '../shared/fork-assets.ts';
import { localInstallName } from '../shared/gallery.ts';
import { installAppFromAssets } from '../shared/install-assets.ts';
import { decodeUtf8, encodeUtf8, parseSingleFileManifest, setInlineManifest, type AppFiles, type AppManifest } from '../shared/single-file.ts';
import { readAppDir } from './app-dir.ts';
import { HeadlessHub, type HubOptions } from './headless-hub.ts';
import { HttpError, jsonBody, makeHttp, type Http } from './http.ts';
import { assertSafePath, isReservedPath, type OpSession } from './ops.ts';
import { fetchTrustedKeys, resolveSeatKey } from './seat-keys.ts';
import { fileSeatPins, type SeatPins } from './seat-pins.ts';
import { resolve as resolvePath } from 'node:path';

type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

export interface SeatSessionDeps {
  fetch?: FetchFn;
  /** Passed to the hub (socket implementation, time limits). */
  hub?: Partial<Pick<HubOptions, 'WebSocket' | 'timeoutMs' | 'probeAfterMs' | 'deadAfterMs'>>;
  /** The seat's pinned keys; by default its file in the seats folder. */
  pins?: (workspaceId: string, seatSignPublicKey: string) => Promise<SeatPins>;
}

export interface WorkspaceRow {
  id: string;
  name?: string | null;
  slug?: string | null;
}

const RESERVED_WRITE = 'reserved path (app code / install record): use `tq app draft push <app> <dir>`';

function originOf(url: string): string {
  try {
    return new URL(url).origin;
  } catch {
    return url;
  }
}

/**
 * A fetch that names the service it could not reach. The runtime's own
 * failure is a bare "fetch failed", which tells an agent nothing.
 */
function namedFetch(inner: FetchFn, api: string): FetchFn {
  return async (input, init) => {
    try {
      return await inner(input, init);
    } catch (err) {
      const target = input.startsWith(api) ? api : originOf(input);
      throw new Error(`could not connect to ${target}`, { cause: err });
    }
  };
}

/**
 * A refused token is what a revoked seat meets first; the bare "401: ..." of
 * the service does not say that the seat itself is the problem, so a hint
 * follows it (the message still begins with the service's status and body,
 * as every refusal does).
 */
export const REVOKED_SEAT_HINT =
  'The service no longer accepts this agent seat; it may have been revoked. Ask a workspace admin for a new seat (People → Agent seats)';

function explain(err: unknown): unknown {
  if (err instanceof HttpError && err.status === 401) return new Error(`${err.message}. ${REVOKED_SEAT_HINT}`);
  return err;
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

export class SeatSession implements OpSession {
  readonly cred: AgentCredential;
  readonly http: Http;
  private hub: HeadlessHub | null = null;
  private opening: Promise<HeadlessHub> | null = null;
  private ended = false;
  private readonly running = new Set<Promise<unknown>>();
  /** App ops read and rewrite install records whole, so they take turns. */
  private appTurn: Promise<unknown> = Promise.resolve();
  private readonly deps: SeatSessionDeps;

  constructor(cred: AgentCredential, deps: SeatSessionDeps = {}) {
    this.cred = cred;
    this.deps = deps;
    const base = deps.fetch ?? ((input: string, init?: RequestInit) => fetch(input, init));
    this.http = makeHttp({ api: cred.api, token: cred.token, fetch: namedFetch(base, cred.api.replace(/\/$/, '')) });
  }

  /** The open hub, opening it on first use; callers that arrive meanwhile share one opening. */
  open(): Promise<HeadlessHub> {
    if (this.hub?.connectionLost) {
      // The hub never reconnects by itself. An MCP server lives for hours, and
      // a service restart must not leave every later call failing: the next
      // op opens the workspace afresh (key, signers, file list) instead.
      const old = this.hub;
      this.hub = null;
      void old.close().catch(() => {});
    }
    if (this.hub) return Promise.resolve(this.hub);
    if (!this.opening) {
      const opening = this.openHub();
      this.opening = opening;
      // A failed opening is not kept: the next op starts a new one.
      opening.then(
        (hub) => {
          this.hub = hub;
          this.opening = null;
        },
        () => {
          this.opening = null;
        },
      );
    }
    return this.opening;
  }

  private async openHub(): Promise<HeadlessHub> {
    await initCrypto();
    const { workspaceId, identity, token } = this.cred;
    const pins = await (this.deps.pins ?? fileSeatPins)(workspaceId, publicIdentity(identity).signPublicKey);
    const { key, trusted, former } = await resolveSeatKey(this.http, workspaceId, identity, pins);
    return HeadlessHub.open({
      ...this.deps.hub,
      http: this.http,
      workspaceId,
      socketToken: token,
      key,
      author: identity,
      trustedSignKeys: trusted,
      refreshTrustedKeys: () => fetchTrustedKeys(this.http, workspaceId, former, pins),
      formerBoundary: (signer, wireId) => former.boundary(signer, wireId),
    });
  }

  /**
   * Lets the ops under way finish, waits for every acknowledgement, then
   * closes; a session that never opened does nothing. The MCP server ends its
   * session as soon as its input closes, and a write still on its way must
   * not be cut off by that.
   */
  async end(): Promise<void> {
    this.ended = true;
    while (this.running.size > 0) await Promise.allSettled([...this.running]);
    if (this.opening) await this.opening.catch(() => {});
    const hub = this.hub;
    this.hub = null;
    if (hub) await hub.close();
  }

  whoami(): { workspaceId: string; api: string; signPublicKey: string } {
    return {
      workspaceId: this.cred.workspaceId,
      api: this.cred.api,
      signPublicKey: publicIdentity(this.cred.identity).signPublicKey,
    };
  }

  async workspaceRows(): Promise<WorkspaceRow[]> {
    const answer = await this.http.json<unknown>('/api/workspaces');
    const rows = Array.isArray(answer) ? answer : (answer as { workspaces?: unknown })?.workspaces;
    if (!Array.isArray(rows)) return [];
    return rows.filter((r): r is WorkspaceRow => !!r && typeof r === 'object' && typeof (r as WorkspaceRow).id === 'string');
  }

  /** The link of an app; it carries no token, since a person opens it in their own signed-in browser. */
  appUrl(name: string, version?: string): string {
    const base = `${this.cred.api}/w/${this.cred.workspaceId}/app/${encodeURIComponent(name)}`;
    return version ? `${base}?v=${encodeURIComponent(version)}` : base;
  }

  /** Every app folder whose install record parses, in path order. */
  async appRecords(hub: HeadlessHub): Promise<{ name: string; record: AppRecord }[]> {
    const out: { name: string; record: AppRecord }[] = [];
    for (const path of hub.listPaths()) {
      const m = INSTALL_RECORD_RE.exec(path);
      if (!m) continue;
      const record = parseAppRecord(await hub.files.readFile(path));
      if (record) out.push({ name: m[1], record });
    }
    return out;
  }

  /** The folder of the first record, in path order, forked from that gallery app. */
  async installedFolder(hub: HeadlessHub, galleryId: string): Promise<string | null> {
    for (const { name, record } of await this.appRecords(hub)) if (record.galleryId === galleryId) return name;
    return null;
  }

  /** One asset from the gallery's public, content-addressed store; it goes without the seat's token. */
  async blob(hash: string): Promise<Uint8Array> {
    const res = await this.http.fetch(this.http.api + '/api/gallery/blob/' + hash);
    if (res.status < 200 || res.status > 299) throw new Error(`Gallery blob ${hash} failed (${res.status})`);
    return new Uint8Array(await res.arrayBuffer());
  }

  async record(hub: HeadlessHub, name: string): Promise<AppRecord> {
    const record = parseAppRecord(await hub.files.readFile(appRecordPath(name)));
    if (!record) throw new Error(`No app called "${name}" in this workspace.`);
    return record;
  }

  /** `app-fork`: a gallery app by its coordinates, or a copy of an app already here. */
  private async fork(args: Record<string, unknown>): Promise<{ name: string; version: string; from: string; url: string }> {
    const from = typeof args.from === 'string' ? args.from.trim() : '';
    if (!from) throw new Error('what to fork is required: @handle/slug, or an app here');
    const hub = await this.open();
    const coords = GALLERY_COORDS.exec(from);
    if (coords) {
      const [, handle, slug] = coords;
      const app = await this.http.json<{ id?: unknown }>(`/api/gallery/by-path/${encodeURIComponent(handle)}/${encodeURIComponent(slug)}`);
      if (typeof app?.id !== 'string' || app.id === '') throw new Error(`the gallery has no app at @${handle}/${slug}`);
      const id = app.id;
      const query = nonEmptyText(args.version) ? `?v=${encodeURIComponent(args.version)}` : '';
      const info = await this.http.json<InstallManifest>(`/api/gallery/apps/${encodeURIComponent(id)}/install-manifest${query}`);
      const folder = nonEmptyText(args.as)
        ? assertAppName(args.as)
        : ((await this.installedFolder(hub, id)) ?? localInstallName(handle, slug));
      const r = await forkFromManifest(hub.files, info, (hash) => this.blob(hash), { installName: folder });
      await hub.flush();
      try {
        await this.http.json(`/api/gallery/apps/${encodeURIComponent(id)}/forks`, jsonBody({ workspaceId: this.cred.workspaceId }));
      } catch {
        // The gallery's fork count is a courtesy; the fork itself is done.
      }
      return { name: r.name, version: r.version, from: `@${handle}/${slug}`, url: this.appUrl(r.name) };
    }

    const source = assertAppName(from);
    const name = assertAppName(args.as);
    const record = await this.record(hub, source);
    const version = record.version;
    if (version === DRAFT_VERSION) {
      throw new Error(`${source} has no saved version yet. Save one first, because a copy of a draft would be a copy of work in progress.`);
    }
    const assets: AppFiles = {};
    for (const path of Object.keys(record.versions[version]?.files ?? {})) {
      const bytes = await hub.files.readBlob(appCodePath(source, version, path));
      if (!bytes) throw new Error(`Could not read ${path} from ${source}.`);
      assets[path] = bytes;
    }
    const hosts = appActiveHosts(record, version);
    const manifest: AppManifest = { name, version, displayName: record.displayName || name, ...(hosts.length ? { hosts } : {}) };
    if (assets['index.html']) {
      const html = decodeUtf8(assets['index.html']);
      if (parseSingleFileManifest(html, { requireVersion: false }).ok) assets['index.html'] = encodeUtf8(setInlineManifest(html, manifest));
    }
    const r = await installAppFromAssets(hub.files, manifest, assets, { installName: name });
    await hub.flush();
    return { name: r.name, version: r.version, from: source, url: this.appUrl(r.name) };
  }

  run(op: string, args: Record<string, unknown>): Promise<unknown> {
    if (this.ended) return Promise.reject(new Error('the seat session has ended'));
    const go = () => this.runOp(op, args ?? {}).catch((err) => Promise.reject(explain(err)));
    let result: Promise<unknown>;
    if (!op.startsWith('app-') || op === 'app-url') {
      result = go();
    } else {
      result = this.appTurn.then(go, go);
      this.appTurn = result.catch(() => {});
    }
    this.running.add(result);
    const done = () => {
      this.running.delete(result);
    };
    result.then(done, done);
    return result;
  }

  private async runOp(op: string, args: Record<string, unknown>): Promise<unknown> {
    switch (op) {
      case 'workspaces': {
        const rows = await this.workspaceRows();
        return {
          workspaces: rows.map((row) => ({
            id: row.id,
            name: row.name || 'Workspace',
            ...(row.slug ? { handle: row.slug } : {}),
            attached: row.id === this.cred.workspaceId,
          })),
        };
      }
      case 'status': {
        const hub = await this.open();
        const rows = await this.workspaceRows();
        const row = rows.find((r) => r.id === this.cred.workspaceId);
        return {
          workspaceId: this.cred.workspaceId,
          name: row?.name || 'Workspace',
          ...(row?.slug ? { handle: row.slug } : {}),
          fileCount: hub.listPaths().length,
          seat: this.whoami(),
        };
      }
      case 'list': {
        const hub = await this.open();
        return { workspace: this.cred.workspaceId, paths: hub.listPaths() };
      }
      case 'read': {
        const path = assertSafePath(args.path);
        const hub = await this.open();
        return { path, content: await hub.files.readFile(path) };
      }
      case 'write': {
        const path = assertSafePath(args.path);
        if (isReservedPath(path)) throw new Error(RESERVED_WRITE);
        const content = args.content;
        if (typeof content !== 'string') throw new Error('content (string) required');
        const hub = await this.open();
        await hub.files.writeFile(path, content);
        return { path };
      }
      case 'rm': {
        const path = assertSafePath(args.path);
        if (isReservedPath(path)) throw new Error('reserved path');
        const hub = await this.open();
        await hub.files.deleteFile(path);
        return { path };
      }
      case 'mv': {
        const from = assertSafePath(args.from);
        const to = assertSafePath(args.to);
        if (isReservedPath(from) || isReservedPath(to)) throw new Error('reserved path');
        const hub = await this.open();
        await hub.files.renameFile(from, to);
        return { from, to };
      }
      case 'app-ls': {
        const hub = await this.open();
        const files = hub.listFiles();
        const apps = [];
        for (const { name, record } of await this.appRecords(hub)) {
          const sizes = versionSizes(name, files);
          const draft = draftEntry(record);
          apps.push({
            name,
            displayName: record.displayName || name,
            opens: record.version,
            versions: savedVersions(record),
            ...(draft ? { draft: { files: Object.keys(draft.files ?? {}).length, sizeBytes: sizes[DRAFT_VERSION] ?? 0 } } : {}),
            sizeBytes: Object.values(sizes).reduce((a, b) => a + b, 0),
            hosts: appActiveHosts(record),
            ...(record.publishedAs
              ? { gallery: `@${record.publishedAs.handle}/${record.publishedAs.slug}`, galleryVersions: record.publishedAs.versions }
              : {}),
            ...(record.galleryId ? { forkedFrom: record.galleryId } : {}),
          });
        }
        return { workspace: this.cred.workspaceId, apps };
      }
      case 'app-versions': {
        const name = assertAppName(args.name);
        const hub = await this.open();
        const record = await this.record(hub, name);
        const sizes = versionSizes(name, hub.listFiles());
        const draft = draftEntry(record);
        const published = record.publishedAs?.versions ?? [];
        return {
          name,
          opens: record.version,
          ...(draft ? { draft: { files: Object.keys(draft.files ?? {}).length, sizeBytes: sizes[DRAFT_VERSION] ?? 0 } } : {}),
          versions: savedVersions(record).map((version) => ({
            version,
            files: Object.keys(record.versions[version]?.files ?? {}).length,
            sizeBytes: sizes[version] ?? 0,
            installedAt: record.versions[version]?.installedAt || '',
            hosts: appActiveHosts(record, version),
            published: published.includes(version),
            galleryCurrent: published[0] === version,
          })),
          ...(record.publishedAs ? { gallery: `@${record.publishedAs.handle}/${record.publishedAs.slug}` } : {}),
        };
      }
      case 'app-create': {
        const name = assertAppName(args.name);
        const hub = await this.open();
        await createApp(hub.files, { name, ...(nonEmptyText(args.displayName) ? { displayName: args.displayName } : {}) });
        await hub.flush();
        return { name, url: this.appUrl(name) };
      }
      case 'app-draft-open': {
        const name = assertAppName(args.name);
        const hub = await this.open();
        const r = await openDraft(hub.files, { name, files: hub.listFiles(), copyData: args.noData !== true });
        await hub.flush();
        return { name, seededFrom: r.seededFrom, copied: r.copied, url: this.appUrl(name, DRAFT_VERSION) };
      }
      case 'app-draft-push': {
        const name = assertAppName(args.name);
        if (!nonEmptyText(args.dir)) throw new Error('dir (string) required');
        // The folder is read before the workspace opens, so a bad folder costs no traffic.
        const { manifest, assets } = await readAppDir(resolvePath(args.dir));
        const hub = await this.open();
        const r = await pushDraft(hub.files, { name, assets, manifest });
        await hub.flush();
        return { name, files: r.files, paths: Object.keys(assets).sort(), url: this.appUrl(name, DRAFT_VERSION) };
      }
      case 'app-draft-ls': {
        const name = assertAppName(args.name);
        const hub = await this.open();
        const record = await this.record(hub, name);
        const draft = draftEntry(record);
        if (!draft) throw new Error(`${name} has no draft open. Run \`tq app draft ${name}\`.`);
        return {
          name,
          files: Object.keys(draft.files ?? {}).sort(),
          hosts: appActiveHosts(record, DRAFT_VERSION),
          sizeBytes: versionSizes(name, hub.listFiles())[DRAFT_VERSION] ?? 0,
          diff: diffDraft(record),
          url: this.appUrl(name, DRAFT_VERSION),
        };
      }
      case 'app-draft-discard': {
        const name = assertAppName(args.name);
        const hub = await this.open();
        await discardDraft(hub.files, { name, files: hub.listFiles() });
        await hub.flush();
        return { name };
      }
      case 'app-save': {
        const name = assertAppName(args.name);
        const hub = await this.open();
        const record = await this.record(hub, name);
        const version = nonEmptyText(args.version) ? args.version : nextVersionFor(record);
        if (!isValidSemver(version)) throw new Error(`"${version}" is not a version number`);
        await saveDraftAsVersion(hub.files, { name, version, files: hub.listFiles() });
        await hub.flush();
        return { name, version, url: this.appUrl(name) };
      }
      case 'app-fork':
        return this.fork(args);
      case 'app-url': {
        const name = assertAppName(args.name);
        return { name, url: this.appUrl(name, nonEmptyText(args.version) ? args.version : undefined) };
      }
      default:
        throw new Error(`unknown op: ${op}`);
    }
  }
}

const GALLERY_COORDS = /^@?([^/\s]+)\/([^/\s]+)$/;

export function assertAppName(name: unknown): string {
  if (!nonEmptyText(name)) throw new Error('app name required');
  if (!isValidAppName(name)) throw new Error(`"${name}" is not an app name (lowercase letters, digits, dots, hyphens)`);
  return name;
}
