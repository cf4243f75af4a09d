// The docs pages as data: parsed once from their Markdown sources, by the
// client for the in-app reader and by the build for the static pages and the
// guide. Nothing here touches the DOM, so both sides share it.

import { parseFrontMatter } from './front-matter.ts';

export interface DocEntry {
  title: string;
  group: string;
  order: number;
  slug: string;
  /** The body as HTML, without a leading heading that repeats the title. */
  html: string;
  description: string;
  /** Part of the machine-readable guide. */
  llms: boolean;
  /** The body as written (trimmed), for the guide. */
  markdown: string;
}

export interface DocGroup {
  name: string;
  docs: DocEntry[];
}

function text(value: unknown, fallback: string): string {
  return value === undefined || value === null ? fallback : String(value);
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** The body without a first "## <title>" line: the page shows the title itself. */
export function stripTitleHeading(body: string, title: string): string {
  const re = new RegExp(`^##[ \\t]+${escapeRegExp(title)}[ \\t]*(?:\\r?\\n|$)\\s*`);
  return body.replace(re, '');
}

/**
 * Parses every source, in the order of their source paths (the file names),
 * then sorts by `order`. Array sort is stable, so equal orders keep the
 * file-name order.
 */
export function buildDocs(sources: Record<string, string>, toHtml: (markdown: string) => string): DocEntry[] {
  const paths = Object.keys(sources).sort();
  const docs = paths.map((path): DocEntry => {
    const { data, body } = parseFrontMatter(sources[path]);
    const title = text(data.title, 'Untitled');
    const markdown = body.trim();
    return {
      title,
      group: text(data.group, ''),
      order: typeof data.order === 'number' ? data.order : 0,
      slug: text(data.slug, ''),
      html: toHtml(stripTitleHeading(markdown, title)),
      description: text(data.description, ''),
      llms: data.llms === 'true',
      markdown,
    };
  });
  return docs.sort((a, b) => a.order - b.order);
}

/** The groups in order of first appearance, each with its docs in list order. */
export function groupDocs(docs: DocEntry[]): DocGroup[] {
  const groups: DocGroup[] = [];
  const byName = new Map<string, DocGroup>();
  for (const doc of docs) {
    let g = byName.get(doc.group);
    if (!g) {
      g = { name: doc.group, docs: [] };
      byName.set(doc.group, g);
      groups.push(g);
    }
    g.docs.push(doc);
  }
  return groups;
}

export function findDoc(docs: DocEntry[], slug: string | null | undefined): DocEntry | undefined {
  return (slug ? docs.find((d) => d.slug === slug) : undefined) ?? docs[0];
}

export const PRODUCT_NAME = 'Tovrin';

const LLMS_PREFACE = [
  'This file is generated from the Tovrin docs and is the canonical machine-readable guide for agents that build apps and work in workspaces.',
  '',
  'The app model in brief: an app is a small static web frontend that runs sandboxed inside the Tovrin client. It reaches the workspace through one injected global, `window.tq`. An app can read and write its own data folder, can read (never write) the workspace\u2019s Shared Files, and has no network access beyond the origins listed under `hosts` in its manifest.',
].join('\n');

/** The guide served as "/llms.txt": the preface, then the bodies of the docs marked for it. */
export function buildLlmsTxt(docs: DocEntry[]): string {
  const parts = [`# ${PRODUCT_NAME} \u00b7 for LLMs and agents\n\n${LLMS_PREFACE}`];
  for (const doc of docs) if (doc.llms) parts.push(doc.markdown);
  return parts.join('\n\n---\n\n') + '\n';
}
