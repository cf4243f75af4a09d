// Adds the prerendered docs site ("/docs/…/index.html") and the agents' guide
// ("/llms.txt") to the web build, so they land in dist/web and the program
// carries them in its asset table. The dev server answers the same paths.

import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Marked } from 'marked';
import type { Plugin } from 'vite';
import { buildDocs, type DocEntry } from '../src/web/docs/docs-core.ts';
import { staticDocFiles } from '../src/web/docs/static-pages.ts';

export function readDocSources(dir: string): Record<string, string> {
  const sources: Record<string, string> = {};
  for (const name of readdirSync(dir).sort()) {
    if (name.endsWith('.md')) sources[name] = readFileSync(join(dir, name), 'utf8');
  }
  return sources;
}

export function buildDocFiles(dir: string): Map<string, string> {
  const marked = new Marked();
  const docs: DocEntry[] = buildDocs(readDocSources(dir), (md) => marked.parse(md, { async: false }) as string);
  return staticDocFiles(docs);
}

/** The build-output file name that serves a request path, as the program's asset lookup resolves it. */
function devFileFor(files: Map<string, string>, urlPath: string): string | null {
  const p = urlPath.replace(/^\//, '').replace(/\/$/, '');
  for (const candidate of [p, `${p}.html`, `${p}/index.html`]) if (files.has(candidate)) return candidate;
  return null;
}

export default function docsPlugin(options: { dir?: string } = {}): Plugin {
  let root = process.cwd();
  const dir = () => options.dir ?? join(root, 'content', 'docs');
  return {
    name: 'tq-docs',
    configResolved(config) {
      root = config.root;
    },
    buildStart() {
      for (const name of Object.keys(readDocSources(dir()))) this.addWatchFile(join(dir(), name));
    },
    generateBundle() {
      for (const [fileName, source] of buildDocFiles(dir())) {
        this.emitFile({ type: 'asset', fileName, source });
      }
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const path = (req.url ?? '').split('?')[0];
        if (path !== '/llms.txt' && !path.startsWith('/docs')) return next();
        const files = buildDocFiles(dir());
        let file: string | null = null;
        try {
          file = devFileFor(files, decodeURIComponent(path));
        } catch {
          return next();
        }
        if (!file) return next();
        res.setHeader('Content-Type', file.endsWith('.txt') ? 'text/plain; charset=utf-8' : 'text/html; charset=utf-8');
        res.end(files.get(file));
      });
    },
  };
}
