// The five ways into the "New app" panel, as plain steps over the workspace's
// file operations so that the panel only holds state and shows texts. Every
// step checks what it can before its first write.

import { appCodePath, DRAFT_VERSION, readAppRecord, versionLabel, type AppSyncView } from '../../shared/app-install.ts';
import { isValidAppHost, parseAppHosts, type ParsedHosts } from '../../shared/app-scope.ts';
import { createApp, pushDraft } from '../../shared/draft-assets.ts';
import { installAppFromAssets, type AppFileAccess } from '../../shared/install-assets.ts';
import { appTemplateHtml, decodeUtf8, encodeUtf8, parseSingleFileManifest, setInlineManifest, type AppFiles, type AppManifest } from '../../shared/single-file.ts';

export const ADD_APP_DOORS = ['agent', 'start', 'paste', 'url', 'copy'] as const;
export type AddAppDoor = (typeof ADD_APP_DOORS)[number];

export function addAppDoorFromQuery(value: string | null | undefined): AddAppDoor | null {
  return (ADD_APP_DOORS as readonly string[]).includes(value ?? '') ? (value as AddAppDoor) : null;
}

export const APP_SLUG_MAX = 40;

/** The folder name an app gets from the name a person typed. */
export function appSlugFromName(typed: string): string {
  const slug = typed
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, APP_SLUG_MAX);
  return slug === '' ? 'app' : slug;
}

export const nameTakenText = (name: string) => `There is already an app called "${name}" in this workspace.`;

function assertFree(installed: readonly string[], name: string): void {
  if (installed.includes(name)) throw new Error(nameTakenText(name));
}

/** Start it yourself: a new app with the starter file in its draft. Returns the app's name. */
export async function startApp(fileOps: AppFileAccess, installed: readonly string[], typed: string): Promise<string> {
  const displayName = typed.trim();
  const name = appSlugFromName(displayName);
  assertFree(installed, name);
  await createApp(fileOps, { name, displayName });
  await pushDraft(fileOps, { name, assets: appTemplateHtml(displayName, name), manifest: { name, version: '0.1.0', displayName } });
  return name;
}

export type PasteCheck = { ok: false; error: string } | { ok: true; manifest: AppManifest; hosts: ParsedHosts };

/** What a pasted single file says about itself; null while the text is blank. Pasted files may not reach loopback hosts. */
export function checkPastedApp(text: string): PasteCheck | null {
  if (text.trim() === '') return null;
  const parsed = parseSingleFileManifest(text, { requireVersion: true });
  if (!parsed.ok) return parsed;
  return { ok: true, manifest: parsed.manifest, hosts: parseAppHosts(parsed.manifest.hosts ?? null) };
}

const withHosts = (manifest: AppManifest, hosts: readonly string[]): AppManifest => (hosts.length ? { ...manifest, hosts: [...hosts] } : manifest);

/** Paste a single file: install it as the version its manifest names. Returns the app's name. */
export async function addPastedApp(fileOps: AppFileAccess, text: string): Promise<string> {
  const check = checkPastedApp(text);
  if (!check) throw new Error('Paste an app first.');
  if (!check.ok) throw new Error(check.error);
  if (!check.hosts.ok) throw new Error(check.hosts.error);
  const result = await installAppFromAssets(fileOps, withHosts(check.manifest, check.hosts.hosts), { 'index.html': encodeUtf8(text) });
  return result.name;
}

export interface FetchedApp {
  manifest: AppManifest;
  assets: AppFiles;
  source: string;
  target: { displayName: string; origin: string; version: string; hosts: string[]; folder: string };
  /** Files the page names that the copy will not have, said before the person confirms. */
  warnings: string[];
}

/** Fork from a URL, first half: the bundle and what its confirmation shows. A dev server on this machine is allowed. */
export async function fetchUrlApp(
  address: string,
  load: (address: string) => Promise<{ manifest: AppManifest; assets: AppFiles; source: string; warnings?: string[] }>,
): Promise<FetchedApp> {
  const { manifest, assets, source, warnings = [] } = await load(address.trim());
  const hosts = parseAppHosts(manifest.hosts ?? null, { allowLocal: true });
  if (!hosts.ok) throw new Error(hosts.error);
  const canonical = withHosts(manifest, hosts.hosts);
  // The record keeps such a host as it was fetched, but no frame is let reach this machine.
  const local = hosts.hosts.filter((h) => !isValidAppHost(h));
  const said = [...warnings, ...local.map((h) => `${h} is on this machine: the app's record keeps it, but the installed app runs without it.`)];
  return {
    manifest: canonical,
    assets,
    source,
    target: {
      displayName: (typeof manifest.displayName === 'string' && manifest.displayName) || manifest.name,
      origin: source,
      version: String(manifest.version),
      hosts: hosts.hosts,
      folder: manifest.name,
    },
    warnings: said,
  };
}

/** Fork from a URL, second half, once confirmed. */
export async function installFetchedApp(fileOps: AppFileAccess, app: FetchedApp): Promise<string> {
  const result = await installAppFromAssets(fileOps, app.manifest, app.assets, { source: app.source });
  return result.name;
}

/** Choosing an app to copy fills an empty name field; a typed name stays. */
export function copyNameFill(current: string, app: { name: string; displayName?: string } | null | undefined): string {
  if (!app || current.trim() !== '') return current;
  return `${app.displayName || app.name} copy`;
}

/** Copy one of yours: the source's current version under a new name, without its data. Returns the copy's name. */
export async function copyApp(
  fileOps: AppFileAccess,
  hub: AppSyncView,
  installed: readonly { name: string; version: string }[],
  source: string,
  typed: string,
): Promise<string> {
  const displayName = typed.trim();
  const name = appSlugFromName(displayName);
  assertFree(
    installed.map((a) => a.name),
    name,
  );
  const record = readAppRecord(hub, source);
  const version = record?.version || installed.find((a) => a.name === source)?.version || '';
  const entry = record?.versions[version];
  const paths = entry ? Object.keys(entry.files) : [];
  if (paths.length === 0) throw new Error(`No files recorded for ${source} ${versionLabel(version)}.`);
  const assets: AppFiles = {};
  for (const path of paths) {
    const bytes = await fileOps.readBlob(appCodePath(source, version, path));
    if (!bytes) throw new Error(`Could not read ${path} from ${source}.`);
    assets[path] = bytes;
  }
  const fromDraft = version === DRAFT_VERSION;
  const manifest: AppManifest = { name, version: fromDraft ? '0.0.1' : version, displayName };
  if (entry?.hosts?.length) manifest.hosts = [...entry.hosts];
  const html = assets['index.html'];
  if (html) {
    const text = decodeUtf8(html);
    if (parseSingleFileManifest(text, { requireVersion: false }).ok) assets['index.html'] = encodeUtf8(setInlineManifest(text, manifest));
  }
  if (fromDraft) {
    await createApp(fileOps, { name, displayName });
    await pushDraft(fileOps, { name, assets, manifest });
    return name;
  }
  return (await installAppFromAssets(fileOps, manifest, assets, { installName: name })).name;
}
