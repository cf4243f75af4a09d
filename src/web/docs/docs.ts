/// <reference types="vite/client" />
// The docs built into the client: the Markdown files of content/docs, read at
// build time, parsed once when the client loads.

import { Marked } from 'marked';
import { buildDocs, groupDocs, type DocEntry, type DocGroup } from './docs-core.ts';

export type { DocEntry, DocGroup };

/** Source path to Markdown text, in file-name order. */
export const DOC_SOURCES: Record<string, string> = (() => {
  const found = import.meta.glob('../../../content/docs/*.md', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
  const sorted: Record<string, string> = {};
  for (const path of Object.keys(found).sort()) sorted[path] = found[path];
  return sorted;
})();

const docsMarked = new Marked();

/** Converts trusted Markdown (our own docs) synchronously. */
export function docsMarkdownToHtml(markdown: string): string {
  return docsMarked.parse(markdown, { async: false }) as string;
}

export const DOCS: DocEntry[] = buildDocs(DOC_SOURCES, docsMarkdownToHtml);
export const docGroups: DocGroup[] = groupDocs(DOCS);
