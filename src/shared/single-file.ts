// How an app describes itself: the manifest carried as "tq.json" by a
// multi-file app, or inline in the "index.html" of a single-file app as a
// <script type="application/tq+json"> element. Also the inline README, the
// page a new app starts from, and the small helpers the studio uses to order
// and classify app files.

import { isValidSemver } from './app-install.ts';
import { isValidSlug } from './gallery.ts';

export type AppFiles = Record<string, Uint8Array>;

export interface AppManifest {
  name: string;
  version?: string;
  displayName?: string;
  icon?: unknown;
  color?: string;
  hosts?: unknown;
  extensions?: string[];
  [extra: string]: unknown;
}

/** The first inline manifest element, wherever it stands; its content runs to the first "</script>". */
export const TQ_JSON_RE = /<script[^>]*type=["']application\/tq\+json["'][^>]*>([\s\S]*?)<\/script>/i;
// `id` must stand as an attribute of its own, so "data-id" does not count.
const TQ_README_RE = /<script[^>]*\sid=["']tq-readme["'][^>]*>([\s\S]*?)<\/script>/i;

export const TEXT_APP_EXTS: readonly string[] = [
  'html', 'htm', 'js', 'mjs', 'css', 'json', 'txt', 'md', 'svg', 'jsonl', 'csv', 'yaml', 'yml', 'xml',
];
export const EDITABLE_EXTS: readonly string[] = [
  'html', 'htm', 'js', 'mjs', 'cjs', 'jsx', 'ts', 'tsx', 'css', 'json', 'md', 'txt', 'svg', 'xml', 'yml', 'yaml',
];

const encoder = new TextEncoder();

/** UTF-8 to text; a leading byte order mark is dropped and invalid bytes become U+FFFD. */
export function decodeUtf8(bytes: Uint8Array): string {
  return new TextDecoder('utf-8').decode(bytes);
}

export function encodeUtf8(text: string): Uint8Array {
  return encoder.encode(text);
}

export type ManifestResult = { ok: true; manifest: AppManifest } | { ok: false; error: string };

export function parseSingleFileManifest(html: string, options: { requireVersion?: boolean } = {}): ManifestResult {
  const m = TQ_JSON_RE.exec(html);
  if (!m) return { ok: false, error: 'No <script type="application/tq+json"> manifest found in the HTML head.' };
  let value: unknown;
  try {
    value = JSON.parse(m[1].trim());
  } catch {
    return { ok: false, error: 'The application/tq+json manifest is not valid JSON.' };
  }
  if (!value || typeof value !== 'object' || Array.isArray(value) || !isValidSlug((value as AppManifest).name)) {
    return { ok: false, error: 'Manifest "name" must be lowercase alphanumeric with hyphens.' };
  }
  const manifest = value as AppManifest;
  const hasVersion = typeof manifest.version === 'string' && manifest.version !== '';
  if ((options.requireVersion !== false || hasVersion) && !(hasVersion && isValidSemver(manifest.version))) {
    return { ok: false, error: 'Manifest "version" must be valid semver (e.g. 1.0.0).' };
  }
  return { ok: true, manifest };
}

/** Text as it may stand in an element's content or a quoted attribute. */
export function escapeHtmlText(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

/**
 * JSON that may stand inside a <script> element: a "<" can only occur inside
 * a string there, and written as \u003c it can neither close the element
 * ("</script>") nor open a comment that changes how the page is parsed; the
 * parsed value is the same.
 */
export function scriptSafeJson(value: unknown, indent: number): string {
  return JSON.stringify(value, null, indent).replace(/</g, '\\u003c');
}

export function setInlineManifest(html: string, manifest: unknown): string {
  const m = TQ_JSON_RE.exec(html);
  if (!m) return html;
  const element = m[0];
  const openTag = element.slice(0, element.indexOf('>') + 1);
  const replacement = openTag + '\n' + scriptSafeJson(manifest, 2) + '\n</script>';
  return html.slice(0, m.index) + replacement + html.slice(m.index + element.length);
}

export function readManifestFromFiles(files: AppFiles): AppManifest | null {
  const tq = files['tq.json'];
  if (tq) {
    try {
      const value = JSON.parse(decodeUtf8(tq));
      if (value && typeof value === 'object' && !Array.isArray(value) && typeof value.name === 'string') return value;
    } catch {
      /* falls back to the inline manifest */
    }
  }
  const index = files['index.html'];
  if (index) {
    const parsed = parseSingleFileManifest(decodeUtf8(index));
    if (parsed.ok) return parsed.manifest;
  }
  return null;
}

export function readInlineReadme(html: string): string | null {
  const m = TQ_README_RE.exec(html);
  const text = m ? m[1].trim() : '';
  return text === '' ? null : text;
}

/** Adds "README.md" from the inline README of "index.html"; a README already present wins. */
export function addReadmeFromIndex(files: AppFiles): AppFiles {
  if (files['README.md'] || !files['index.html']) return files;
  const readme = readInlineReadme(decodeUtf8(files['index.html']));
  if (readme !== null) files['README.md'] = encodeUtf8(readme);
  return files;
}

export function appTemplateHtml(displayName: string, name: string): AppFiles {
  const manifest = scriptSafeJson({ name, version: '0.1.0', displayName }, 6)
    .split('\n')
    .map((line) => '    ' + line)
    .join('\n');
  const html = [
    '<!doctype html>',
    '<html lang="en">',
    '  <head>',
    '    <meta charset="utf-8" />',
    `    <title>${escapeHtmlText(displayName)}</title>`,
    '    <script type="application/tq+json">',
    manifest,
    '    </script>',
    '    <style>',
    '      body { font: 16px/1.5 system-ui, sans-serif; margin: 0; padding: 2rem; }',
    '    </style>',
    '  </head>',
    '  <body>',
    `    <h1>${escapeHtmlText(displayName)}</h1>`,
    '    <p>Edit this file, hand the prompt to an agent, or pull your app from a dev server.</p>',
    '    <script type="module">',
    '      // window.tq is the platform: files, sync, and this app\'s own data folder.',
    '      await window.tq.ready',
    '    </script>',
    '  </body>',
    '</html>',
    '',
  ].join('\n');
  return { 'index.html': encodeUtf8(html) };
}

function fileRank(path: string): number {
  if (path === 'tq.json') return 0;
  if (path === 'README.md' || path === 'tq-readme.md') return 1;
  if (path === 'index.html') return 2;
  return 9;
}

export function sortAppFiles(paths: readonly string[]): string[] {
  return [...paths].sort((a, b) => {
    const rank = fileRank(a) - fileRank(b);
    if (rank !== 0) return rank;
    const nested = Number(a.includes('/')) - Number(b.includes('/'));
    if (nested !== 0) return nested;
    return a.localeCompare(b);
  });
}

function extensionOf(path: string): string {
  const dot = path.lastIndexOf('.');
  return (dot < 0 ? path : path.slice(dot + 1)).toLowerCase();
}

export function isTextAppFile(path: string): boolean {
  return TEXT_APP_EXTS.includes(extensionOf(path));
}

export function isEditableFile(path: string): boolean {
  return EDITABLE_EXTS.includes(extensionOf(path));
}
