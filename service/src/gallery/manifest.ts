// What the gallery accepts as a version: the manifest's fields it lists
// (checked here, since the listing shows them to everyone) and the bundle's
// paths, encoding and size.
import { fail } from "../http.ts";
import { hasControlChars } from "../validate.ts";
import { isSafeAssetPath, isValidSemver } from "../../../src/shared/app-install.ts";
import { isAppColor, parseAppHosts } from "../../../src/shared/app-scope.ts";
import { isValidSlug } from "../../../src/shared/gallery.ts";
import { MAX_APP_BUNDLE_BYTES } from "../../../src/shared/limits.ts";
import { bundlePathsProblem } from "../../../src/shared/bundle-paths.ts";
import { parseSingleFileManifest, setInlineManifest } from "../../../src/shared/single-file.ts";
import { sanitizeSvg } from "../../../src/shared/svg-icon.ts";

export const MAX_FILES = 2000;
export const MAX_MANIFEST_CHARS = 64 * 1024;
export const MAX_TAGS = 20;
export const TAG_RE = /^[a-z0-9](?:[a-z0-9-]{0,22}[a-z0-9])?$/;
/** The publish body carries the bundle in base64 (4 characters per 3 bytes) plus the manifest. */
export const PUBLISH_BODY_LIMIT = Math.ceil((MAX_APP_BUNDLE_BYTES * 4) / 3) + 4 * 1024 * 1024;

// Linear on purpose: a bundle's value can be 20 MB of text.
const B64_RE = /^[A-Za-z0-9+/]*={0,2}$/;
const isBase64 = (s: string) => s.length % 4 === 0 && B64_RE.test(s);

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);

function optText(m: Obj, key: string, max: number): void {
  const v = m[key];
  if (v === undefined) return;
  if (typeof v !== "string" || v.length > max || hasControlChars(v)) fail(400, `manifest.${key} must be text of at most ${max} characters`);
}

/**
 * Checks a manifest to be published under `slug`: the name is the slug, the
 * version is semver, and what a listing shows is of the expected form.
 * Fields the gallery does not read pass as they are.
 */
export function checkManifest(m: unknown, slug?: string): Obj {
  if (!isObj(m)) fail(400, "manifest must be an object");
  if (JSON.stringify(m).length > MAX_MANIFEST_CHARS) fail(400, "manifest is too large");
  if (!isValidSlug(m.name)) fail(400, "manifest.name must be a slug: lower-case letters, digits and '-', starting with a letter or digit");
  if (slug !== undefined && m.name !== slug) fail(400, `manifest.name must stay "${slug}"`);
  if (!isValidSemver(m.version)) fail(400, "manifest.version must be a version like 1.0.0");
  optText(m, "displayName", 100);
  optText(m, "blurb", 200);
  if (m.repository !== undefined && (typeof m.repository !== "string" || !/^https:\/\/[^\s"'<>]+$/.test(m.repository) || m.repository.length > 500)) {
    fail(400, "manifest.repository must be an https address");
  }
  if (m.color !== undefined && !isAppColor(m.color)) fail(400, "manifest.color must be one of the app colours");
  if (m.icon !== undefined && m.icon !== null && !isObj(m.icon)) fail(400, "manifest.icon must be an object");
  // Every viewer's client would refuse this mark and draw a placeholder: say so to the publisher instead.
  if (isObj(m.icon) && m.icon.kind === "svg" && sanitizeSvg(m.icon.value) === null) {
    fail(400, "manifest.icon: that SVG can't be used (scripts, external refs, or handlers aren't allowed)");
  }
  if (m.tags !== undefined) {
    if (!Array.isArray(m.tags) || m.tags.length > MAX_TAGS) fail(400, `manifest.tags must be a list of at most ${MAX_TAGS} tags`);
    for (const t of m.tags) {
      if (typeof t !== "string" || !TAG_RE.test(t)) fail(400, "manifest.tags: a tag is lower-case letters, digits and '-', at most 24 characters");
    }
    if (new Set(m.tags).size !== m.tags.length) fail(400, "manifest.tags lists a tag twice");
  }
  if (m.extensions !== undefined && (!Array.isArray(m.extensions) || m.extensions.some((e) => typeof e !== "string" || !/^[a-z0-9]{1,16}$/i.test(e)))) {
    fail(400, "manifest.extensions must be a list of file extensions without the dot");
  }
  if (m.hosts !== undefined) {
    // Published apps run on other people's machines: loopback origins mean nothing there.
    const parsed = parseAppHosts(m.hosts);
    if (!parsed.ok) fail(400, "manifest." + parsed.error.replace(/^`hosts`/, "hosts"));
    if (parsed.hosts.length === 0) delete m.hosts;
    else m.hosts = parsed.hosts;
  }
  return m;
}

/** Decodes the bundle: its paths ones every fork can hold, every value strict base64, 15 MiB at most in all. */
export function decodeAssets(raw: unknown): Map<string, Uint8Array> {
  if (!isObj(raw)) fail(400, "assets must map asset paths to base64 text");
  const entries = Object.entries(raw);
  if (entries.length === 0) fail(400, "assets must not be empty");
  if (entries.length > MAX_FILES) fail(400, `at most ${MAX_FILES} files per app`);
  const out = new Map<string, Uint8Array>();
  let total = 0;
  for (const [path, value] of entries) {
    if (!isSafeAssetPath(path) || path.length > 500 || hasControlChars(path)) fail(400, `assets: "${path.slice(0, 100)}" is not a safe asset path`);
    if (typeof value !== "string" || !isBase64(value)) fail(400, `assets: ${path} is not standard base64`);
    const bytes = Buffer.from(value, "base64");
    total += bytes.byteLength;
    if (total > MAX_APP_BUNDLE_BYTES) fail(413, "App exceeds 15MB size limit");
    out.set(path, new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
  }
  // Every forking workspace must be able to hold these files on every disk it is mirrored to.
  const pathProblem = bundlePathsProblem(out.keys());
  if (pathProblem) fail(400, `assets: ${pathProblem}`);
  if (!out.has("index.html")) fail(400, "assets must hold index.html, the page the app opens");
  return out;
}

/** The bundle's own copy of the manifest must agree with the one published. */
export function checkBundleManifest(assets: Map<string, Uint8Array>, m: Obj): void {
  const tq = assets.get("tq.json");
  if (!tq) return;
  let parsed: unknown;
  try {
    parsed = JSON.parse(Buffer.from(tq).toString("utf8"));
  } catch {
    fail(400, "tq.json of the bundle is not valid JSON");
  }
  if (!isObj(parsed) || parsed.name !== m.name || parsed.version !== m.version) {
    fail(400, "tq.json of the bundle must carry the published name and version");
  }
}

export function isSingleFile(assets: Map<string, Uint8Array> | Set<string>, index?: string): boolean {
  if (assets.has("tq.json")) return false;
  return index !== undefined && parseSingleFileManifest(index, { requireVersion: false }).ok;
}

/**
 * A version's files with the manifest written into them: "tq.json" when the
 * app has one, else the inline manifest of "index.html"; otherwise unchanged.
 */
export function rewriteManifest(assets: Map<string, Uint8Array>, m: Obj): Map<string, Uint8Array> {
  const out = new Map(assets);
  if (out.has("tq.json")) {
    out.set("tq.json", new TextEncoder().encode(JSON.stringify(m, null, 2)));
    return out;
  }
  const index = out.get("index.html");
  if (index) {
    const html = Buffer.from(index).toString("utf8");
    if (parseSingleFileManifest(html, { requireVersion: false }).ok) out.set("index.html", new TextEncoder().encode(setInlineManifest(html, m)));
  }
  return out;
}
